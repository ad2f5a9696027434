// The gateway's settings as one typed object, read from its configuration key
// at start and again at each resume, so that the listener, the control
// handler, the run and the presence client use the values of one reading.
// Each field is its parameter read through the settings table
// (config/settings_table.h), which holds the rule, the bounds and the default;
// docs/configuration.md lists every parameter. (The connection read limits,
// "RelayKeepTarget" and "RelayAllowedPorts" are read, through the same table,
// where a connection or a relay starts.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace obgw {

class NameValueList;

// A field that is optional is unset when the parameter's default applies and
// the code that uses it keeps a default of its own; every other field holds
// the value used, the table's default included. "Used" below: the stored
// value fits the table's rule (else the default, or as noted).
struct GatewaySettings {
  // The run.
  // "DenySuspendRequest": the PC is kept awake unless a used value is 0.
  bool keepAwake = true;
  // "UseParley": presence publishing, on when set and not exactly "0" (the
  // empty text too).
  bool presence = false;
  // "SessionTimeout"; unset leaves the session table's.
  std::optional<std::int32_t> sessionTimeoutSeconds;
  // "ExternalIPAddress": the external address the administrator set; empty
  // when none (the router is asked then).
  std::string externalAddress;
  // "InitialWaitTime": how long after boot a router that does not answer is
  // asked again; unset, it is asked once.
  std::optional<std::int32_t> initialWaitSeconds;
  // "ResumeWaitTime": how long after a resume the router is waited for.
  std::int32_t resumeWaitSeconds = 0;
  // "RouterProtocols" as stored; unset keeps the default order.
  std::optional<std::string> routerProtocols;
  // "EventFileMaxKB" (0: never roll over) and "EventFilesKept"; unset keeps
  // the event log's default.
  std::optional<std::uint64_t> eventFileMaxKilobytes;
  std::optional<std::uint32_t> eventFilesKept;

  // The listener.
  // "MaxConnections".
  std::int32_t maxConnections = 0;
  // "ConnectionThreads": the most threads that serve connections' requests.
  std::int32_t connectionThreads = 0;
  // "PeriodicPortReopen": seconds between refreshes of the router mapping;
  // 0 or less, none.
  std::int32_t portReopenSeconds = 0;
  // "ExternalPortOverwrite" exactly "1": a mapping of the port for another
  // host is replaced.
  bool portOverwrite = false;

  // The control commands.
  // "DeviceDiscoveryWait": milliseconds the device list waits for answers;
  // "DeviceDiscoveryInterface": where its search is sent from.
  std::int32_t deviceDiscoveryWaitMs = 0;
  std::string deviceDiscoveryInterface;
  // "LoginFailureLimit", "LoginFailureWindow" and "LoginCooldown" (seconds);
  // unset keeps the throttle's default.
  std::optional<std::uint32_t> loginFailureLimit;
  std::optional<std::int64_t> loginFailureWindowSeconds;
  std::optional<std::int64_t> loginCooldownSeconds;

  // The presence client.
  // "ParleyPingInterval": milliseconds; unset or empty, the library's own. A
  // value the table refuses makes the presence login fail (parleyPingInvalid).
  std::optional<std::int32_t> parleyPingMs;
  bool parleyPingInvalid = false;
  // "ParleyTimeout" (ms), "ParleyReconnectInterval" (ms),
  // "ParleySuspendReconnectInterval" (s) and "ResumeWaitTime" (s), as the
  // presence client holds them.
  std::uint32_t parleyTimeoutMs = 0;
  std::uint32_t parleyReconnectIntervalMs = 0;
  std::uint32_t parleySuspendReconnectSeconds = 0;
  std::uint32_t presenceResumeWaitSeconds = 0;

  // The defaults: the reading of a configuration that holds nothing.
  GatewaySettings();
  static GatewaySettings Read(NameValueList& config);

 private:
  void readFrom(NameValueList& config);
};

}  // namespace obgw
