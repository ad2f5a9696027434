// Reports events under the source names that the configuration gives
// ("EventSource", and "AccessEventSource" for access-log entries). The names
// are read at every report; the reporter keeps no other state, so any thread
// may make one and report at any time.
#pragma once

#include <cstdint>

namespace obgw {

class ConfigStore;
class EventSink;
struct EventRecord;

enum EventType : std::uint16_t {
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4,
};

class EventReporter {
 public:
  // Reports to the process's sinks (journal, JSON files, console echo).
  explicit EventReporter(ConfigStore& config);
  // Reports to the given sink instead (tests).
  EventReporter(ConfigStore& config, EventSink& sink) : config_(config), sink_(sink) {}
  virtual ~EventReporter() = default;

  // count insertion strings (const char*, null counts as "") follow count.
  // False when "EventSource" is missing or empty or no sink took the event.
  bool Report(std::uint16_t type, std::uint16_t category, std::uint32_t id, int count, ...);
  // Message 1001, category 6, the text as its one string.
  bool ReportText(std::uint16_t type, const char* text);
  // As ReportText, the text formatted through at most 1999 characters.
  bool ReportFormatted(std::uint16_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Message 1001, category 0, to "AccessEventSource"; false, and nothing
  // reported, when that parameter is missing or empty.
  bool ReportAccess(std::uint16_t type, const char* text);

  bool ReportStartedOnPort(std::uint16_t port);
  bool ReportStarted();
  bool ReportStopped();
  bool ReportRouterDetected();
  // A router found by PCP or NAT-PMP (protocol), where UPnP found none.
  bool ReportRouterDetectedBy(const char* protocol);
  bool ReportParleyLogin();
  bool ReportParleyLoginFailed(std::int32_t code);
  bool ReportParleyNetworkLogout();
  bool ReportParleyStandbyLogout();
  bool ReportParleyRelogin();
  bool ReportParameterMissing(const char* name);
  bool ReportParameterInvalid(const char* name);
  // A value that does not fit (message 6003): problem quotes it and says what the gateway uses instead.
  bool ReportParameterValueInvalid(const char* name, const char* problem);
  // A reload of the settings (information 115): what it changed, and the parameters changed in the key
  // that only a restart applies ("none" for either when empty).
  bool ReportSettingsReloaded(const char* changed, const char* waitingForRestart);
  bool ReportSocketError(const char* operation);
  bool ReportRouterPortFailed(std::int32_t code);
  bool ReportFirewallPortFailed(std::int32_t code);
  // A bind that failed for a reason other than the mapping (message 9004):
  // reason names the port or range and why, in words.
  bool ReportPortFailed(std::int32_t code, const char* reason);

  // The audit trail of logins (information, category 3 Access): who logged
  // in, from where, with which session; its logout; its session's lapse.
  bool ReportClientLogin(const char* clientName, const char* address, const char* sessionId, bool resumed);
  bool ReportClientLogout(const char* clientName, const char* address, const char* sessionId);
  bool ReportSessionLapsed(const char* clientName, const char* address, const char* sessionId);
  // A session ended with its connections: its client was removed from the
  // registration database (7105), or `by` ended it (7106, the user who
  // asked, "user root (uid 0)").
  bool ReportSessionRevoked(const char* clientName, const char* address, const char* sessionId);
  bool ReportSessionEnded(const char* clientName, const char* address, const char* sessionId, const char* by);
  // One relayed request, to "AccessEventSource" (message 7110, category 64
  // Access Log): the request line, the target's status, the body bytes
  // relayed and the milliseconds it took. False, and nothing reported, when
  // that parameter is missing or empty.
  bool ReportRelayed(const char* address, const char* requestLine, const char* clientName, int status,
                     std::uint64_t bytes, std::uint64_t milliseconds);

 private:
  ConfigStore& config_;
  EventSink& sink_;
};

// Fills what follows from an event's category, id and strings: the English
// message, the message and category name in the locale's language, and
// whether it belongs to the audit trail (IsAuditEvent).
void RenderEventTexts(EventRecord& event);

// The audit trail: logins, logouts, lapses and ended sessions (7101 to
// 7106) and the
// warnings of failed or refused logins (message 1001, category 6, with the
// texts the control commands report for them). The event files keep these
// apart as well, where lines that anyone can cause without logging in
// cannot push them out.
bool IsAuditEvent(const EventRecord& event);

}  // namespace obgw
