#include "config/gateway_settings.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/name_value_list.h"
#include "config/settings_table.h"

namespace obgw {

namespace {

// The number of a used value; nothing when the default applies.
std::optional<std::int64_t> UsedNumber(NameValueList& config, const char* name) {
  const SettingReading reading = ReadSetting(config, name);
  if (reading.outcome != SettingOutcome::kUsed) {
    return std::nullopt;
  }
  return reading.number;
}

std::optional<std::string> UsedText(NameValueList& config, const char* name) {
  SettingReading reading = ReadSetting(config, name);
  if (reading.outcome != SettingOutcome::kUsed) {
    return std::nullopt;
  }
  return std::move(reading.text);
}

template <typename T>
std::optional<T> Narrowed(const std::optional<std::int64_t>& number) {
  if (!number) {
    return std::nullopt;
  }
  return static_cast<T>(*number);
}

}  // namespace

GatewaySettings::GatewaySettings() {
  NameValueList nothing;
  readFrom(nothing);
}

GatewaySettings GatewaySettings::Read(NameValueList& config) {
  GatewaySettings s;
  s.readFrom(config);
  return s;
}

void GatewaySettings::readFrom(NameValueList& config) {
  const std::optional<std::int64_t> denySuspend = UsedNumber(config, "DenySuspendRequest");
  keepAwake = !(denySuspend.has_value() && *denySuspend == 0);
  const SettingReading useParley = ReadSetting(config, "UseParley");
  presence = useParley.outcome == SettingOutcome::kUsed && useParley.number != 0;
  sessionTimeoutSeconds = Narrowed<std::int32_t>(UsedNumber(config, "SessionTimeout"));
  externalAddress = UsedText(config, "ExternalIPAddress").value_or("");
  initialWaitSeconds = Narrowed<std::int32_t>(UsedNumber(config, "InitialWaitTime"));
  resumeWaitSeconds = static_cast<std::int32_t>(ReadDecimalSetting(config, "ResumeWaitTime"));
  routerProtocols = UsedText(config, "RouterProtocols");
  eventFileMaxKilobytes = Narrowed<std::uint64_t>(UsedNumber(config, "EventFileMaxKB"));
  eventFilesKept = Narrowed<std::uint32_t>(UsedNumber(config, "EventFilesKept"));

  maxConnections = static_cast<std::int32_t>(ReadDecimalSetting(config, "MaxConnections"));
  connectionThreads = static_cast<std::int32_t>(ReadDecimalSetting(config, "ConnectionThreads"));
  portReopenSeconds = static_cast<std::int32_t>(ReadDecimalSetting(config, "PeriodicPortReopen"));
  portOverwrite = ReadSetting(config, "ExternalPortOverwrite").number == 1;

  deviceDiscoveryWaitMs = static_cast<std::int32_t>(ReadDecimalSetting(config, "DeviceDiscoveryWait"));
  deviceDiscoveryInterface = UsedText(config, "DeviceDiscoveryInterface").value_or("");
  loginFailureLimit = Narrowed<std::uint32_t>(UsedNumber(config, "LoginFailureLimit"));
  loginFailureWindowSeconds = UsedNumber(config, "LoginFailureWindow");
  loginCooldownSeconds = UsedNumber(config, "LoginCooldown");

  const SettingReading ping = ReadSetting(config, "ParleyPingInterval");
  parleyPingInvalid = ping.outcome == SettingOutcome::kRefused;
  parleyPingMs = ping.outcome == SettingOutcome::kUsed
                     ? std::optional<std::int32_t>(static_cast<std::int32_t>(ping.number))
                     : std::nullopt;
  parleyTimeoutMs = static_cast<std::uint32_t>(ReadDecimalSetting(config, "ParleyTimeout"));
  parleyReconnectIntervalMs =
      static_cast<std::uint32_t>(ReadDecimalSetting(config, "ParleyReconnectInterval"));
  parleySuspendReconnectSeconds =
      static_cast<std::uint32_t>(ReadDecimalSetting(config, "ParleySuspendReconnectInterval"));
  presenceResumeWaitSeconds = static_cast<std::uint32_t>(ReadDecimalSetting(config, "ResumeWaitTime"));
}

}  // namespace obgw
