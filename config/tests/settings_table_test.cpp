#include "config/settings_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/scrambler.h"

namespace obgw {
namespace {

// Each parameter has a row of the table in docs/configuration.md that names it in its first column, and
// the table has no row for a name that is no parameter.
TEST(SettingsTable, DocsListEveryRow) {
  const char* source = std::getenv("OBGW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/docs/configuration.md");
  ASSERT_TRUE(in.good());
  std::set<std::string> documented;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| \"", 0) != 0) {
      continue;
    }
    const std::string first = line.substr(2, line.find(" |", 2) - 2);
    // A row may name several parameters: "ParleyID", "ParleyPasswd".
    for (std::size_t open = first.find('"'); open != std::string::npos; open = first.find('"', open)) {
      const std::size_t close = first.find('"', open + 1);
      documented.insert(first.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  std::set<std::string> inTable;
  for (const auto& row : SettingsTable()) {
    inTable.insert(row.name);
    EXPECT_TRUE(documented.count(row.name) == 1) << row.name << " is not in docs/configuration.md";
    EXPECT_NE(std::string(row.meaning), "") << row.name;
  }
  for (const auto& name : documented) {
    EXPECT_TRUE(inTable.count(name) == 1) << name << " is documented but not in the settings table";
  }
}

// The docs' row of each parameter gives the default the gateway applies and the bounds it checks, and a
// decimal's or a scrambled one's form: the table is their one source. (A row may name several parameters:
// "ParleyID", "ParleyPasswd".)
TEST(SettingsTable, DocsGiveEachParameterItsFormBoundsAndDefault) {
  const char* source = std::getenv("OBGW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/docs/configuration.md");
  std::map<std::string, std::vector<std::string>> rows;  // name -> the columns after the names
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| \"", 0) != 0 || line.size() < 4) {
      continue;
    }
    std::string inner;
    for (const char c : line.substr(2, line.size() - 4)) {
      if (c != '`') {  // code spans are markup, not words
        inner += c;
      }
    }
    std::vector<std::string> columns;
    for (std::size_t at = 0;;) {
      const std::size_t bar = inner.find(" | ", at);
      columns.push_back(inner.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) {
        break;
      }
      at = bar + 3;
    }
    if (columns.size() < 4) {
      continue;
    }
    for (std::size_t open = columns[0].find('"'); open != std::string::npos;
         open = columns[0].find('"', open)) {
      const std::size_t close = columns[0].find('"', open + 1);
      rows[columns[0].substr(open + 1, close - open - 1)] = {columns[1], columns[2], columns[3]};
      open = close + 1;
    }
  }
  for (const auto& row : SettingsTable()) {
    const auto found = rows.find(row.name);
    ASSERT_NE(found, rows.end()) << row.name;
    const std::string& form = found->second[0];
    const std::string& byDefault = found->second[1];
    const std::string formAndMeaning = form + " | " + found->second[2];
    EXPECT_NE(byDefault.find(row.byDefault), std::string::npos) << row.name << ": " << byDefault;
    EXPECT_NE(formAndMeaning.find(row.bounds), std::string::npos) << row.name << ": " << formAndMeaning;
    if (row.need == SettingNeed::kWrittenBack) {
      continue;
    }
    const char* formWord = row.form == SettingForm::kDecimal           ? "decimal"
                           : row.form == SettingForm::kScrambledText   ? "scrambled text"
                           : row.form == SettingForm::kScrambledNumber ? "scrambled number"
                                                                       : "";
    EXPECT_EQ(form.rfind(formWord, 0), 0U) << row.name << ": " << form;
    if (row.form == SettingForm::kDecimal && row.bounds[0] != '\0') {
      EXPECT_EQ(std::string(row.bounds), std::to_string(row.low) + " to " + std::to_string(row.high))
          << row.name;
    }
  }
}

TEST(SettingsTable, FindsNamesInAnyCaseAndSuggestsNearOnes) {
  ASSERT_NE(FindSetting("staticexternalport"), nullptr);
  EXPECT_STREQ(FindSetting("staticexternalport")->name, "StaticExternalPort");
  EXPECT_EQ(FindSetting("StaticExternalPorts"), nullptr);
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"StaticExtrnalPort", "StaticExternalPort"},
      {"MaxClients", "MaxClient"},
      {"sessiontimeout ", "SessionTimeout"},
      {"ParleyPassword", "ParleyPasswd"},
      {"Colour", ""},
      {"X", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearestSettingName(c.typed), c.nearest) << c.typed;
  }
}

RegistryValue Text(const std::string& name, const std::string& text) {
  RegistryValue value;
  value.name = name;
  value.type = REG_SZ;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  return value;
}

RegistryValue Dword(const std::string& name, std::uint32_t number) {
  RegistryValue value;
  value.name = name;
  value.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) {
    value.data.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  }
  return value;
}

std::string ScrambledNumber(std::uint32_t number) { return EncodeScrambledNumber(number, 0x1234); }

std::string ScrambledText(const std::string& plain) { return EncodeScrambledText(plain, 0x1234); }

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) {
    all += line + "\n";
  }
  return all;
}

// The reading rules of the values whose gateway readers live elsewhere: what check predicts must be what
// they do (each case names the rule it pins).
TEST(SettingsTable, PredictsWhatTheGatewayMakesOfAValue) {
  const std::vector<RegistryValue> base = {Text("EventSource", "gw"), Text("MaxClient", ScrambledNumber(8))};
  const struct {
    RegistryValue value;
    const char* expected;  // the one line, or "" for none
  } cases[] = {
      {Text("StaticExternalPort", "59400"), ""},
      {Dword("StaticExternalPort", 59400), ""},
      // Never atoi's reading, nor a port the system chooses: the default.
      {Text("StaticExternalPort", "abc"),
       "StaticExternalPort: \"abc\" is not a whole number from 1 to 65535; the gateway uses 59392"},
      {Text("StaticExternalPort", "12x"),
       "StaticExternalPort: \"12x\" is not a whole number from 1 to 65535; the gateway uses 59392"},
      {Text("StaticExternalPort", "0"),
       "StaticExternalPort: \"0\" is not a whole number from 1 to 65535; the gateway uses 59392"},
      {Text("DynamicExternalPort", "60000-60010"), ""},
      {Text("DynamicExternalPort", "60000-70000"),
       "DynamicExternalPort: \"60000-70000\" is not a port or a range a-b of ports (1 to 65535, a <= b); the "
       "gateway uses 59392-59519"},
      {Text("DynamicExternalPort", "60010-60000"),
       "DynamicExternalPort: \"60010-60000\" is not a port or a range a-b of ports (1 to 65535, a <= b); the "
       "gateway uses 59392-59519"},
      {Text("FirstReadTimeout", "86400"), ""},
      {Text("FirstReadTimeout", "86401"),
       "FirstReadTimeout: \"86401\" is not a whole number from 0 to 86400; the gateway uses 10"},
      {Text("IdleTimeout", " 5"),
       "IdleTimeout: \" 5\" is not a whole number from 0 to 86400; the gateway uses 60"},
      {Text("MaxConnections", "1000"), ""},
      {Text("MaxConnections", "0"),
       "MaxConnections: \"0\" is not a whole number from 1 to 100000; the gateway uses 200"},
      {Text("DeviceDiscoveryWait", "50"),
       "DeviceDiscoveryWait: \"50\" is not a whole number from 100 to 10000; the gateway uses 1500"},
      {Text("ParleyPingInterval", "99"),
       "ParleyPingInterval: \"99\" is not a number of milliseconds from 100 to 3600000; with presence on the "
       "gateway does not start"},
      {Text("SessionTimeout", "ten"), "SessionTimeout: \"ten\" is not a decimal number; the gateway uses 60"},
      {Text("SessionTimeout", "-30"), ""},
      {Text("DenySuspendRequest", "no"),
       "DenySuspendRequest: \"no\" is not a decimal number; the gateway goes on as if it were missing (keep "
       "the "
       "system awake)"},
      {Text("ParleyTimeout", "-5"),
       "ParleyTimeout: \"-5\" is not a whole number from 0 to 4294967295; the gateway uses 5000"},
      {Text("PeriodicPortReopen", "9999999999"),
       "PeriodicPortReopen: \"9999999999\" is out of range (-2147483648 to 2147483647); the gateway uses "
       "300"},
      {Text("ExternalPortOverwrite", "yes"),
       "ExternalPortOverwrite: \"yes\" leaves it off (only exactly \"1\" turns it on)"},
      {Text("ExternalIPAddress", "203.0.113.300"),
       "ExternalIPAddress: \"203.0.113.300\" is not a dotted IPv4 address; the gateway goes on as if it were "
       "missing (learned; the router is probed)"},
      {Text("ExternalIPAddress", ""), ""},
      {Text("ParleyServer", "[::1"),
       "ParleyServer: \"[::1\" is not host, host:port or [v6]:port; with presence on the gateway does not "
       "start"},
      {Text("AddressRecordSeedKey", ScrambledText("00112233445566778899aabbccddeeff")), ""},
      {Text("AddressRecordSeedKey", ScrambledText("0011")),
       "AddressRecordSeedKey: does not hold 32 hex digits; the gateway answers every address request "
       "Error_CannotOpenPort"},
      {Text("RelayAllowedPorts", "8200, 8096-8099"), ""},
      {Text("RelayAllowedPorts", "*"), ""},
      {Text("RelayAllowedPorts", "8200-80"),
       "RelayAllowedPorts: \"8200-80\" is not a list of ports and ranges (e.g. 8200,8096-8099) or *; the "
       "gateway goes on as if it were missing (none: only the media servers found)"},
      {Text("$ExternalPort", "whatever"), ""},
      {RegistryValue{"HostsAllow", REG_BINARY, {1, 2}},
       "HostsAllow: a REG_BINARY value has no text; the gateway takes it as missing"},
  };
  for (const auto& c : cases) {
    std::vector<RegistryValue> values = base;
    values.push_back(c.value);
    EXPECT_EQ(Joined(CheckSettingValues(values, "K")),
              c.expected[0] == '\0' ? "" : std::string(c.expected) + "\n")
        << c.value.name;
  }
}

// The gateway's screen refuses what check says it replaces by its default, and nothing else: a parameter
// with a rule of its own (it stops the gateway, fails the presence login, or is read as it stands) reaches
// its reader.
TEST(SettingsTable, TheGatewayScreensOffWhatFallsBackToTheDefault) {
  std::vector<std::string> told;
  const ValueScreen screen = SettingsScreen([&told](const char* name, const std::string& problem) {
    told.push_back(std::string(name) + ": " + problem);
  });
  const struct {
    const char* name;
    const char* text;
    ScreenVerdict verdict;
  } cases[] = {
      {"StaticExternalPort", "59400", ScreenVerdict::kUse},
      {"StaticExternalPort", "abc", ScreenVerdict::kRefused},
      {"staticexternalport", "0", ScreenVerdict::kRefused},  // names ignore case, as the registry's do
      {"StaticExternalPort", "", ScreenVerdict::kAsMissing},
      {"SessionTimeout", "12x", ScreenVerdict::kRefused},
      {"RelayAllowedPorts", "80-", ScreenVerdict::kRefused},
      {"ExternalIPAddress", "gateway.example", ScreenVerdict::kRefused},
      {"MaxClient", "8", ScreenVerdict::kUse},  // stored plain: the run refuses to start, event 6002
      {"ParleyPingInterval", "99", ScreenVerdict::kUse},
      {"ParleyCertFingerprint", "ab:cd", ScreenVerdict::kUse},  // a pin never falls back to the system's CAs
      {"UseParley", "off", ScreenVerdict::kUse},
      {"NoSuchParameter", "x", ScreenVerdict::kUse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen.judge(c.name, c.text), c.verdict) << c.name << "=" << c.text;
  }
  screen.refused("staticexternalport", "abc");
  EXPECT_EQ(told,
            std::vector<std::string>{"StaticExternalPort: \"abc\" is not a whole number from 1 to 65535; "
                                     "the gateway uses 59392"});
}

TEST(SettingsTable, PresenceMakesItsAccountRequired) {
  std::vector<RegistryValue> values = {Text("EventSource", "gw"), Text("MaxClient", ScrambledNumber(8)),
                                       Text("UseParley", "1"),
                                       Text("ParleyID", ScrambledText("gw@home.example"))};
  EXPECT_EQ(
      Joined(CheckSettingValues(values, "K")),
      "ParleyPasswd: missing; required with presence publishing on (obgwctl reg set 'K' ParleyPasswd VALUE "
      "--scramble)\n"
      "AddressRecordKey: missing; required with presence publishing on (obgwctl reg set 'K' AddressRecordKey "
      "VALUE --scramble)\n");
  values[2] = Text("UseParley", "0");
  EXPECT_EQ(Joined(CheckSettingValues(values, "K")), "");
}

}  // namespace
}  // namespace obgw
