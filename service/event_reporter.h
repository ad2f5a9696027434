// Reports events under the source names that the configuration gives
// ("EventSource", and "AccessEventSource" for access-log entries).
#pragma once

#include <cstdint>

namespace obgw {

class ConfigStore;

// The values are those of the Windows event log. The enum is unscoped, so its members convert to
// the std::uint16_t type parameter without a cast.
enum EventType : std::uint16_t {
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4,
};

// Holds only a reference to the configuration, so the store must outlive the reporter; copies
// share the same store.
class EventReporter {
 public:
  explicit EventReporter(ConfigStore& config) : config_(config) {}
  virtual ~EventReporter() = default;

  bool Report(std::uint16_t type, std::uint16_t category, std::uint32_t id, int count, ...);
  bool ReportText(std::uint16_t type, const char* text);
  // The attribute lets the compiler check arguments against the format. The implicit object counts
  // as parameter 1, so the format is the third and its arguments start at the fourth.
  bool ReportFormatted(std::uint16_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool ReportAccess(std::uint16_t type, const char* text);

  bool ReportStartedOnPort(std::uint16_t port);
  bool ReportStarted();
  bool ReportStopped();
  bool ReportRouterDetected();
  bool ReportParleyLogin();
  bool ReportParleyLoginFailed(std::int32_t code);
  bool ReportParleyNetworkLogout();
  bool ReportParleyStandbyLogout();
  bool ReportParleyRelogin();
  bool ReportParameterMissing(const char* name);
  bool ReportParameterInvalid(const char* name);
  bool ReportSocketError(const char* operation);
  bool ReportRouterPortFailed(std::int32_t code);
  bool ReportFirewallPortFailed(std::int32_t code);
  bool ReportPortFailed(std::int32_t code);

 private:
  ConfigStore& config_;
};

}  // namespace obgw
