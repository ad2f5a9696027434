#include "config/gateway_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/name_value_list.h"
#include "common/text.h"
#include "platform/devices/device_list.h"

namespace obgw {

namespace {

// A whole number from low to high, else nothing.
std::optional<std::uint64_t> WholeNumber(NameValueList& config, const char* name, std::uint64_t low,
                                         std::uint64_t high) {
  std::uint64_t value = 0;
  if (parseWholeNumber(config.get(name), low, high, value)) {
    return value;
  }
  return std::nullopt;
}

std::optional<std::int32_t> AtoiValue(NameValueList& config, const char* name) {
  const char* text = config.get(name);
  if (text == nullptr) {
    return std::nullopt;
  }
  return leadingNumber(text);
}

// A decimal number and nothing after it (strtol's sign and leading blanks
// allowed), else nothing; absent and empty texts are nothing too.
std::optional<long> WholeDecimal(NameValueList& config, const char* name) {
  const char* text = config.get(name);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0') {
    return std::nullopt;
  }
  return value;
}

std::uint32_t StrtoulValue(NameValueList& config, const char* name, std::uint32_t fallback) {
  const char* text = config.get(name);
  return text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

}  // namespace

GatewaySettings::GatewaySettings() : deviceDiscoveryWaitMs(kDeviceDiscoveryWaitDefaultMs) {}

GatewaySettings GatewaySettings::Read(NameValueList& config) {
  GatewaySettings s;
  const std::optional<std::int32_t> denySuspend = AtoiValue(config, "DenySuspendRequest");
  s.keepAwake = !(denySuspend.has_value() && *denySuspend == 0);
  const char* useParley = config.get("UseParley");
  s.presence = useParley != nullptr && std::string(useParley) != "0";
  s.sessionTimeoutSeconds = AtoiValue(config, "SessionTimeout");
  if (const char* address = config.get("ExternalIPAddress"); address != nullptr) {
    s.externalAddress = address;
  }
  s.initialWaitSeconds = AtoiValue(config, "InitialWaitTime");
  s.resumeWaitSeconds = AtoiValue(config, "ResumeWaitTime").value_or(kDefaultResumeWaitSeconds);
  if (const char* protocols = config.get("RouterProtocols"); protocols != nullptr) {
    s.routerProtocols = protocols;
  }
  s.eventFileMaxKilobytes = WholeNumber(config, "EventFileMaxKB", 0, std::uint64_t{1} << 30);
  if (const auto kept = WholeNumber(config, "EventFilesKept", 0, 100)) {
    s.eventFilesKept = static_cast<std::uint32_t>(*kept);
  }

  s.maxConnections =
      static_cast<std::int32_t>(WholeNumber(config, "MaxConnections", 1, kMaxConnectionsLimit)
                                    .value_or(static_cast<std::uint64_t>(kDefaultMaxConnections)));
  s.connectionThreads =
      static_cast<std::int32_t>(WholeNumber(config, "ConnectionThreads", 1, kMaxConnectionThreads)
                                    .value_or(static_cast<std::uint64_t>(kDefaultConnectionThreads)));
  s.portReopenSeconds = AtoiValue(config, "PeriodicPortReopen").value_or(kDefaultPortReopenSeconds);
  const char* overwrite = config.get("ExternalPortOverwrite");
  s.portOverwrite = overwrite != nullptr && std::string(overwrite) == "1";

  const long wait = WholeDecimal(config, "DeviceDiscoveryWait").value_or(kDeviceDiscoveryWaitDefaultMs);
  s.deviceDiscoveryWaitMs = static_cast<std::int32_t>(std::clamp(wait, 0L, 100000L));
  if (const char* interfaceName = config.get("DeviceDiscoveryInterface"); interfaceName != nullptr) {
    s.deviceDiscoveryInterface = interfaceName;
  }
  if (const auto limit = WholeNumber(config, "LoginFailureLimit", 0, 1000000)) {
    s.loginFailureLimit = static_cast<std::uint32_t>(*limit);
  }
  if (const auto window = WholeNumber(config, "LoginFailureWindow", 1, 86400)) {
    s.loginFailureWindowSeconds = static_cast<std::int64_t>(*window);
  }
  if (const auto cooldown = WholeNumber(config, "LoginCooldown", 1, 86400)) {
    s.loginCooldownSeconds = static_cast<std::int64_t>(*cooldown);
  }

  if (const char* ping = config.get("ParleyPingInterval"); ping != nullptr && *ping != '\0') {
    const std::optional<long> milliseconds = WholeDecimal(config, "ParleyPingInterval");
    if (!milliseconds || *milliseconds < 100 || *milliseconds > 3600000) {
      s.parleyPingInvalid = true;
    } else {
      s.parleyPingMs = static_cast<std::int32_t>(*milliseconds);
    }
  }
  s.parleyTimeoutMs = StrtoulValue(config, "ParleyTimeout", 5000);
  s.parleyReconnectIntervalMs = StrtoulValue(config, "ParleyReconnectInterval", 200);
  s.parleySuspendReconnectSeconds = StrtoulValue(config, "ParleySuspendReconnectInterval", 15);
  s.presenceResumeWaitSeconds = StrtoulValue(config, "ResumeWaitTime", kDefaultResumeWaitSeconds);
  return s;
}

}  // namespace obgw
