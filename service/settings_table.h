// Every configuration parameter of the gateway in one table: its name, form, default, bounds and meaning,
// and the rule by which the gateway reads a stored text, so that "obgwctl check" and "obgwctl reg set" say
// what the gateway will do with a value before it runs, and the gateway itself refuses what does not fit
// (SettingsScreen). docs/configuration.md lists the same rows (a test keeps them equal).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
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

// What the gateway does with a stored value that its check refuses.
enum class SettingMisfit {
  // Reports it once (event 6003, naming the value) and goes on as if the parameter were missing: its
  // default. An empty text counts as missing.
  kUsesDefault,
  // Its reader's own rule: the gateway does not start, the presence login fails, or the text is used as
  // it stands; the check only says which.
  kOwnRule,
};

struct SettingRow {
  const char* name;
  SettingForm form;
  // What the gateway uses when the parameter is missing.
  const char* byDefault;
  // The values it accepts, in words ("1 to 65535"); empty when it checks none beyond its form.
  const char* bounds;
  SettingNeed need;
  const char* meaning;
  // Reads a stored text as the gateway does: empty when the gateway uses it as it stands, else the problem
  // and what the gateway uses instead, as one sentence without the name.
  std::string (*check)(const SettingRow& row, const std::string& text);
  SettingMisfit misfit;
  // A decimal parameter's range: "bounds" in numbers, or the range its reader can hold when "bounds" is
  // empty. 0 and 0 for the other forms.
  std::int64_t low;
  std::int64_t high;
};

std::span<const SettingRow> SettingsTable();

// The row of a name, letter case ignored as the registry does; null for a name that is no parameter.
const SettingRow* FindSetting(std::string_view name);

// The parameter name nearest to a misspelt one (edit distance, letter case ignored), or empty when none is
// near enough to be meant.
std::string NearestSettingName(std::string_view name);

// The problem line of one stored value ("Name: problem"), empty when there is none; a name that is no
// parameter has none here (CheckSettingValues names it).
std::string CheckSettingValue(const RegistryValue& value);

// One line per problem of the values of a configuration key, each starting with the parameter's name and
// ": ". keyPath goes into the commands the lines suggest.
std::vector<std::string> CheckSettingValues(const std::vector<RegistryValue>& values,
                                            const std::string& keyPath);

// The gateway's screen of the values it reads (ConfigStore::SetScreen): a value of a kUsesDefault
// parameter that does not fit is held as missing and told to refused with the check's sentence, once.
// The parameters a reload (SIGHUP, `systemctl reload`) reads again and applies while the gateway runs:
// the connection limits, "RelayAllowedPorts", the login throttle, the device discovery and the event file
// caps. Every other parameter is read at the start and needs a restart.
std::span<const char* const> ReloadableSettingNames();
bool IsReloadableSetting(std::string_view name);

ValueScreen SettingsScreen(std::function<void(const char* name, const std::string& problem)> refused);

}  // namespace obgw
