#include "config/gateway_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport/map_config.h"

namespace obgw {
namespace {

using testsupport::MapConfig;

// Each field is its parameter read by the settings table: a stored text that
// fits means what it always meant, and one that does not is the default even
// where nothing screened it first (obgwctl reads the key unscreened).
TEST(GatewaySettingsTest, EachFieldIsItsParameterReadByTheTable) {
  using Check = std::function<std::string(const GatewaySettings&)>;
  const Check maxConnections = [](const GatewaySettings& s) { return std::to_string(s.maxConnections); };
  const Check keepAwake = [](const GatewaySettings& s) { return s.keepAwake ? "awake" : "may sleep"; };
  const Check presence = [](const GatewaySettings& s) { return s.presence ? "on" : "off"; };
  const Check reopen = [](const GatewaySettings& s) { return std::to_string(s.portReopenSeconds); };
  const Check overwrite = [](const GatewaySettings& s) { return s.portOverwrite ? "yes" : "no"; };
  const Check discovery = [](const GatewaySettings& s) { return std::to_string(s.deviceDiscoveryWaitMs); };
  const Check ping = [](const GatewaySettings& s) {
    return s.parleyPingInvalid ? "invalid" : s.parleyPingMs ? std::to_string(*s.parleyPingMs) : "library's";
  };
  const Check session = [](const GatewaySettings& s) {
    return s.sessionTimeoutSeconds ? std::to_string(*s.sessionTimeoutSeconds) : "table's";
  };
  const Check throttle = [](const GatewaySettings& s) {
    return s.loginFailureLimit ? std::to_string(*s.loginFailureLimit) : "default";
  };
  const Check presenceResume = [](const GatewaySettings& s) {
    return std::to_string(s.presenceResumeWaitSeconds);
  };
  const Check resume = [](const GatewaySettings& s) { return std::to_string(s.resumeWaitSeconds); };
  const struct {
    const char* name;
    const char* text;  // null: not stored
    const Check& check;
    const char* expected;
  } cases[] = {
      // A whole number from 1 to 100000, else the default.
      {"MaxConnections", nullptr, maxConnections, "200"},
      {"MaxConnections", "", maxConnections, "200"},
      {"MaxConnections", "1", maxConnections, "1"},
      {"MaxConnections", "100000", maxConnections, "100000"},
      {"MaxConnections", "0", maxConnections, "200"},
      {"MaxConnections", "-5", maxConnections, "200"},
      {"MaxConnections", "12x", maxConnections, "200"},
      {"MaxConnections", " 12", maxConnections, "200"},
      {"MaxConnections", "100001", maxConnections, "200"},
      // Only a used 0 lets the PC sleep; a misfit is missing (atoi once read "x" as 0).
      {"DenySuspendRequest", nullptr, keepAwake, "awake"},
      {"DenySuspendRequest", "0", keepAwake, "may sleep"},
      {"DenySuspendRequest", "x", keepAwake, "awake"},
      {"DenySuspendRequest", "1", keepAwake, "awake"},
      // Set and not exactly "0".
      {"UseParley", nullptr, presence, "off"},
      {"UseParley", "0", presence, "off"},
      {"UseParley", "00", presence, "on"},
      {"UseParley", "", presence, "on"},
      // Digits, with "-" where the bounds allow it; else the default.
      {"PeriodicPortReopen", nullptr, reopen, "300"},
      {"PeriodicPortReopen", "60s", reopen, "300"},
      {"PeriodicPortReopen", "-1", reopen, "-1"},
      {"ExternalPortOverwrite", "1", overwrite, "yes"},
      {"ExternalPortOverwrite", "01", overwrite, "no"},
      {"SessionTimeout", nullptr, session, "table's"},
      {"SessionTimeout", "90", session, "90"},
      // Within its bounds (100 to 10000), else the default.
      {"DeviceDiscoveryWait", nullptr, discovery, "1500"},
      {"DeviceDiscoveryWait", "250", discovery, "250"},
      {"DeviceDiscoveryWait", "250ms", discovery, "1500"},
      {"DeviceDiscoveryWait", "-4", discovery, "1500"},
      {"DeviceDiscoveryWait", "999999", discovery, "1500"},
      {"ParleyPingInterval", nullptr, ping, "library's"},
      {"ParleyPingInterval", "", ping, "library's"},
      {"ParleyPingInterval", "100", ping, "100"},
      {"ParleyPingInterval", "99", ping, "invalid"},
      {"ParleyPingInterval", "5000ms", ping, "invalid"},
      {"LoginFailureLimit", "0", throttle, "0"},
      {"LoginFailureLimit", "ten", throttle, "default"},
      // The same parameter, held by the run and by the presence client.
      {"ResumeWaitTime", nullptr, resume, "60"},
      {"ResumeWaitTime", "30", resume, "30"},
      {"ResumeWaitTime", "30", presenceResume, "30"},
      {"ResumeWaitTime", nullptr, presenceResume, "60"},
  };
  for (const auto& c : cases) {
    MapConfig config;
    if (c.text != nullptr) {
      config.values[c.name] = c.text;
    }
    EXPECT_EQ(c.check(GatewaySettings::Read(config)), c.expected)
        << c.name << " = " << (c.text != nullptr ? c.text : "(missing)");
  }
}

}  // namespace
}  // namespace obgw
