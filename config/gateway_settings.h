// The gateway's settings as one typed object, read from its configuration key
// at start and again at each resume, so that the listener, the control
// handler, the run and the presence client use the values of one reading.
// Each field keeps the reading rule its parameter always had, so that stored
// values keep their meaning; docs/configuration.md lists every parameter.
// (The connection read limits, "RelayKeepTarget" and "RelayAllowedPorts" are
// read where a connection or a relay starts, by rules of their own.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace obgw {

class NameValueList;

inline constexpr std::int32_t kDefaultResumeWaitSeconds = 60;
inline constexpr std::int32_t kDefaultPortReopenSeconds = 300;
// "MaxConnections": client connections open at once. An idle one costs its
// socket and TLS state, no thread (net/connection_loop.h), so a household's
// worth of media apps fits many times over.
inline constexpr std::int32_t kDefaultMaxConnections = 200;
inline constexpr std::int32_t kMaxConnectionsLimit = 100000;
// "ConnectionThreads": the most threads that serve connections' requests.
inline constexpr std::int32_t kDefaultConnectionThreads = 64;
inline constexpr std::int32_t kMaxConnectionThreads = 1000;

struct GatewaySettings {
  // The run.
  // "DenySuspendRequest": the PC is kept awake unless the value reads as 0
  // (as atoi reads it).
  bool keepAwake = true;
  // "UseParley": presence publishing, on when set and not exactly "0".
  bool presence = false;
  // "SessionTimeout" as atoi reads it; unset leaves the session table's.
  std::optional<std::int32_t> sessionTimeoutSeconds;
  // "ExternalIPAddress": the external address the administrator set; empty
  // when none (the router is asked then).
  std::string externalAddress;
  // "InitialWaitTime" as atoi reads it: how long after boot a router that
  // does not answer is asked again; unset, it is asked once.
  std::optional<std::int32_t> initialWaitSeconds;
  // "ResumeWaitTime" as atoi reads it: how long after a resume the router
  // is waited for.
  std::int32_t resumeWaitSeconds = kDefaultResumeWaitSeconds;
  // "RouterProtocols" as stored; unset keeps the default order.
  std::optional<std::string> routerProtocols;
  // "EventFileMaxKB" (0: never roll over) and "EventFilesKept": whole
  // numbers up to 2^30 and 100; unset or malformed keeps the default.
  std::optional<std::uint64_t> eventFileMaxKilobytes;
  std::optional<std::uint32_t> eventFilesKept;

  // The listener.
  // "MaxConnections": a whole number from 1 to kMaxConnectionsLimit, else
  // the default.
  std::int32_t maxConnections = kDefaultMaxConnections;
  // "ConnectionThreads": a whole number from 1 to kMaxConnectionThreads,
  // else the default; never fewer than the pool's minimum.
  std::int32_t connectionThreads = kDefaultConnectionThreads;
  // "PeriodicPortReopen" as atoi reads it: seconds between refreshes of the
  // router mapping; 0 or less, none.
  std::int32_t portReopenSeconds = kDefaultPortReopenSeconds;
  // "ExternalPortOverwrite" exactly "1": a mapping of the port for another
  // host is replaced.
  bool portOverwrite = false;

  // The control commands.
  // "DeviceDiscoveryWait": milliseconds the device list waits for answers,
  // a decimal number and nothing else (else the default), clamped to 0 to
  // 100000; "DeviceDiscoveryInterface": where its search is sent from.
  std::int32_t deviceDiscoveryWaitMs;
  std::string deviceDiscoveryInterface;
  // "LoginFailureLimit" (0 to 1000000), "LoginFailureWindow" and
  // "LoginCooldown" (seconds, 1 to 86400): whole numbers; unset or
  // malformed keeps the throttle's default.
  std::optional<std::uint32_t> loginFailureLimit;
  std::optional<std::int64_t> loginFailureWindowSeconds;
  std::optional<std::int64_t> loginCooldownSeconds;

  // The presence client.
  // "ParleyPingInterval": milliseconds from 100 to 3600000, a decimal
  // number and nothing else; unset or empty, the library's own. A value that
  // breaks the rule makes the presence login fail (parleyPingInvalid).
  std::optional<std::int32_t> parleyPingMs;
  bool parleyPingInvalid = false;
  // "ParleyTimeout" (ms), "ParleyReconnectInterval" (ms),
  // "ParleySuspendReconnectInterval" (s) and "ResumeWaitTime" (s) as strtoul
  // reads them, as the presence client always has.
  std::uint32_t parleyTimeoutMs = 5000;
  std::uint32_t parleyReconnectIntervalMs = 200;
  std::uint32_t parleySuspendReconnectSeconds = 15;
  std::uint32_t presenceResumeWaitSeconds = kDefaultResumeWaitSeconds;

  GatewaySettings();
  static GatewaySettings Read(NameValueList& config);
};

}  // namespace obgw
