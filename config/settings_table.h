// Every configuration parameter of the gateway in one table: its name, form, default, bounds and meaning,
// and the one rule by which a stored text is read (ParseSetting). The gateway's readers (GatewaySettings,
// the connection limits, the relay) and "obgwctl check" / "obgwctl reg set" all read through it, so what
// check says of a value is what the gateway does with it; the gateway's screen (SettingsScreen) refuses by
// it too. docs/configuration.md lists the same rows (a test keeps them equal).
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

class NameValueList;

enum class SettingForm {
  kDecimal,
  kText,
  kScrambledText,
  kScrambledNumber,
};

enum class SettingNeed {
  kOptional,
  kRequired,
  // Required when presence publishing is on ("UseParley" set and not exactly "0").
  kRequiredWithPresence,
  // Written back by the gateway; never to be set by hand.
  kWrittenBack,
};

// What the gateway does with a stored value that does not fit.
enum class SettingMisfit {
  // Reports it once (event 6003, naming the value) and goes on as if the parameter were missing: its
  // default. An empty text counts as missing.
  kUsesDefault,
  // Its reader's own rule: the gateway does not start, the presence login fails, or the text is used as
  // it stands.
  kOwnRule,
};

// What the gateway makes of one stored text.
enum class SettingOutcome {
  // The value, read by the parameter's rule.
  kUsed,
  // The default: the parameter is missing, empty, or a misfit the gateway goes on without.
  kDefault,
  // What needs the parameter fails: the gateway does not start, or the presence login fails.
  kRefused,
};

struct SettingReading {
  SettingOutcome outcome = SettingOutcome::kDefault;
  // The number the gateway goes on with, for a parameter read as one (a decimal; a scrambled number; a
  // flag, 1 on and 0 off): the stored one when used, else the default's (0 when that is no number).
  std::int64_t number = 0;
  // The stored text when used (never the unscrambled one), else empty.
  std::string text;
  // Empty when the gateway uses the text as it stands; else what is wrong with it and what the gateway
  // does instead, as one sentence without the name.
  std::string problem;
};

struct SettingRow {
  const char* name;
  SettingForm form;
  // What the gateway uses when the parameter is missing, in words; a decimal default is its number.
  const char* byDefault;
  // The values it accepts, in words ("1 to 65535"); empty when it checks none beyond its form.
  const char* bounds;
  SettingNeed need;
  const char* meaning;
  // The parameter's rule (through ParseSetting): a stored text, never null, maybe empty.
  SettingReading (*parse)(const SettingRow& row, const std::string& text);
  SettingMisfit misfit;
  // A decimal parameter's range: "bounds" in numbers, or the range its reader can hold when "bounds" is
  // empty. 0 and 0 for the other forms.
  std::int64_t low;
  std::int64_t high;
};

std::span<const SettingRow> SettingsTable();

// The row of a name, letter case ignored as the registry does; null for a name that is no parameter.
const SettingRow* FindSetting(std::string_view name);

// What the gateway makes of a stored text of row's parameter; null text: missing.
SettingReading ParseSetting(const SettingRow& row, const char* text);

// The typed readers of the gateway: the parameter's value in config, read by its row. name must be a
// parameter of the table (a reader's own name: anything else is a fault of the program, and aborts).
SettingReading ReadSetting(NameValueList& config, const char* name);
// A decimal parameter: the stored number when it fits, else its default.
std::int64_t ReadDecimalSetting(NameValueList& config, const char* name);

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

// The parameters a reload (SIGHUP, `systemctl reload`) reads again and applies while the gateway runs:
// the connection limits, "RelayAllowedPorts", the login throttle, the device discovery and the event file
// caps. Every other parameter is read at the start and needs a restart.
std::span<const char* const> ReloadableSettingNames();
bool IsReloadableSetting(std::string_view name);

// The gateway's screen of the values it reads (ConfigStore::SetScreen): a value of a kUsesDefault
// parameter that does not fit is held as missing and told to refused with its problem, once.
ValueScreen SettingsScreen(std::function<void(const char* name, const std::string& problem)> refused);

}  // namespace obgw
