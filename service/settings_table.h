// Every configuration parameter of the gateway in one table: its name, form, default, bounds and meaning,
// and the rule by which the gateway reads a stored text today, so that "obgwctl check" says what the gateway
// will do with a value before it runs. docs/configuration.md lists the same rows (a test keeps them equal).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry_hive.h"

namespace obgw {

enum class SettingForm {
  kDecimal,
  kText,
  kScrambledText,
  kScrambledNumber,
};

const char* SettingFormName(SettingForm form);

enum class SettingNeed {
  kOptional,
  kRequired,
  // Required when presence publishing is on ("UseParley" set and not exactly "0").
  kRequiredWithPresence,
  // Written back by the gateway; never to be set by hand.
  kWrittenBack,
};

struct SettingRow {
  const char* name;
  SettingForm form;
  // What the gateway uses when the parameter is missing.
  const char* byDefault;
  // The values it accepts, in words ("0 to 65535"); empty when it checks none.
  const char* bounds;
  SettingNeed need;
  const char* meaning;
  // Reads a stored text as the gateway does: empty when the gateway uses it as it stands, else the problem
  // and what the gateway uses instead, as one sentence without the name.
  std::string (*check)(const std::string& text);
};

std::span<const SettingRow> SettingsTable();

// The row of a name, letter case ignored as the registry does; null for a name that is no parameter.
const SettingRow* FindSetting(std::string_view name);

// The parameter name nearest to a misspelt one (edit distance, letter case ignored), or empty when none is
// near enough to be meant.
std::string NearestSettingName(std::string_view name);

// One line per problem of the values of a configuration key, each starting with the parameter's name and
// ": ". keyPath goes into the commands the lines suggest.
std::vector<std::string> CheckSettingValues(const std::vector<RegistryValue>& values,
                                            const std::string& keyPath);

}  // namespace obgw
