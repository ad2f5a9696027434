/*
 * Turns each gateway event into an EventRecord and writes it to the reporter's sink. The
 * event-specific methods fix type, category and message id and pass their arguments as insertion
 * strings, through Report or, for access-log entries, straight to Deliver with another source
 * name. Deliver fills the record, lets RenderEventTexts derive the texts and the audit mark from
 * it, and writes it last. The source name is looked up in the configuration at every report, so an
 * event without one is dropped and the caller gets false.
 */
#include "events/event_reporter.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_string.h"
#include "config/config_store.h"
#include "events/message_table.h"
#include "platform/os/event_log.h"

namespace obgw {

namespace {

// The category numbers are the keys of kCategories in events/message_table.cpp, so a change here
// needs the same change there or the event loses its category name.
constexpr std::uint16_t kStatusCategory = 1;
constexpr std::uint16_t kConfigurationCategory = 2;
constexpr std::uint16_t kRuntimeCategory = 5;
constexpr std::uint16_t kAccessCategory = 3;
constexpr std::uint16_t kApplicationCategory = 6;
constexpr std::uint16_t kAccessLogCategory = 64;
// Has no row in the category table, so the record's localCategory ends up empty.
constexpr std::uint16_t kNoCategory = 0;
// The text of this message is just "%1" in both languages, so the rendered message is the inserted
// string itself.
constexpr std::uint32_t kTextMessage = 1001;

// Builds the record and hands it to the sink. An absent or empty source name
// means the event has nowhere to go.
bool Deliver(EventSink& sink, const char* source, std::uint16_t type, std::uint16_t category,
             std::uint32_t id, std::vector<std::string> strings) {
  if (source == nullptr || source[0] == '\0') {
    return false;
  }
  EventRecord event;
  event.source = source;
  event.type = type;
  event.category = category;
  event.id = id;
  event.strings = std::move(strings);
  // Has to follow the assignments above, because it reads category, id and strings, and precede
  // Write, so that the sink gets the finished texts.
  RenderEventTexts(event);
  return sink.Write(event);
}

// Returns a temporary. Callers pass Decimal(code).c_str() straight to Report, which works because
// the temporary lives until the whole call expression ends and Report copies the characters before
// that.
std::string Decimal(std::int32_t code) { return std::to_string(code); }

// The beginnings of the control commands' warnings about logins
// (gateway/control_commands.cpp): an unknown digest, a wrong proof, a
// registered client refused, and the login throttle's refusals.
constexpr const char* kFailedLoginTexts[] = {
    "Login attempted from unregistered host: ",
    "Invalid client authentication attempted from host: ",
    "Login attempted from already logined host: ",
    "Exceeds the limits of maximum number of clients login from host: ",
    "Login refused: ",
};

}  // namespace

// Decides from id, category and the raw strings, not from the rendered message, so the result does
// not depend on the locale.
bool IsAuditEvent(const EventRecord& event) {
  // 7110, the relayed request, lies outside the range, so access-log lines stay out of the audit
  // trail.
  if (event.id >= 7101 && event.id <= 7106) {
    return true;
  }
  // ReportAccess uses the same message id with category 0, so the category test keeps its texts
  // out. The size test also makes strings[0] below valid.
  if (event.id != kTextMessage || event.category != kApplicationCategory || event.strings.size() != 1) {
    return false;
  }
  for (const char* text : kFailedLoginTexts) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The match is exact, blanks and colon included: a warning reworded in one place only would
    // drop out of the audit trail without any error.
    if (event.strings[0].rfind(text, 0) == 0) {
      return true;
    }
  }
  return false;
}

void RenderEventTexts(EventRecord& event) {
  event.message = RenderMessage(event.id, MessageLanguage::English, event.strings);
  // Asked again for each event, from the environment.
  const MessageLanguage local = LocaleLanguage();
  // In an English locale the finished message is copied rather than rendered a second time.
  event.localMessage =
      local == MessageLanguage::English ? event.message : RenderMessage(event.id, local, event.strings);
  const char* category = CategoryName(event.category, local);
  // CategoryName gives null for a number without a row, such as kNoCategory.
  event.localCategory = category != nullptr ? category : "";
  event.audit = IsAuditEvent(event);
}

// Both members are references, so the store and the sink must outlive the reporter.
EventReporter::EventReporter(ConfigStore& config) : config_(config), sink_(SystemEventSink()) {}

// count must equal the number of arguments after it, and each must be a const char*. The compiler
// checks neither, and a wrong count or an int among them is undefined behaviour.
bool EventReporter::Report(std::uint16_t type, std::uint16_t category, std::uint32_t id, int count, ...) {
  std::vector<std::string> strings;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    const char* text = va_arg(args, const char*);
    // The characters are copied here, so callers may pass pointers to temporaries. A null still
    // takes its place as an empty string, which keeps the later strings at their numbers: with a
    // null first argument, the second one is still %2.
    strings.emplace_back(text != nullptr ? text : "");
  }
  va_end(args);
  return Deliver(sink_, config_.get("EventSource"), type, category, id, std::move(strings));
}

// The text goes in as an insertion string and is not scanned for marks, so percent signs in it
// come out unchanged.
bool EventReporter::ReportText(std::uint16_t type, const char* text) {
  return Report(type, kApplicationCategory, kTextMessage, 1, text);
}

// Text that may hold percent signs belongs in an argument for %s or in ReportText, not in format.
bool EventReporter::ReportFormatted(std::uint16_t type, const char* format, ...) {
  // The same buffer limit as SharedString::format, which takes no va_list.
  char buffer[FormatLimit];
  va_list args;
  va_start(args, format);
  // Writes at most the buffer's size including the final zero, so a longer line is cut. The
  // returned length is ignored, so the caller does not learn of the cut.
  static_cast<void>(std::vsnprintf(buffer, sizeof buffer, format, args));
  va_end(args);
  return ReportText(type, buffer);
}

// Calls Deliver itself because Report uses the "EventSource" name. That also bypasses Report's
// null handling, so null is replaced here.
bool EventReporter::ReportAccess(std::uint16_t type, const char* text) {
  return Deliver(sink_, config_.get("AccessEventSource"), type, kNoCategory, kTextMessage,
                 {text != nullptr ? text : ""});
}

bool EventReporter::ReportStartedOnPort(std::uint16_t port) {
  const std::string text = std::to_string(static_cast<unsigned>(port));
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 100, 1, text.c_str());
}

bool EventReporter::ReportStarted() { return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 106, 0); }

bool EventReporter::ReportStopped() { return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 101, 0); }

bool EventReporter::ReportRouterDetected() {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 102, 0);
}

bool EventReporter::ReportRouterDetectedBy(const char* protocol) {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 110, 1, protocol);
}

bool EventReporter::ReportParleyLogin() { return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 104, 0); }

// A code of -5 becomes the string "-5" and gives "PARLEY login failed (error status:-5)".
bool EventReporter::ReportParleyLoginFailed(std::int32_t code) {
  return Report(EVENTLOG_ERROR_TYPE, kStatusCategory, 105, 1, Decimal(code).c_str());
}

bool EventReporter::ReportParleyNetworkLogout() {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 107, 0);
}

bool EventReporter::ReportParleyStandbyLogout() {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 108, 0);
}

bool EventReporter::ReportParleyRelogin() {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 109, 0);
}

// A configuration fault also goes to standard error (the journal under
// systemd), unless events are echoed there anyway: it is what stops the
// gateway, and the event log may be the thing that is misconfigured.
bool EventReporter::ReportParameterMissing(const char* name) {
  // Printed before Report and whatever its result, so the fault is visible even when the missing
  // parameter is "EventSource" itself and Report returns false.
  if (!EventEcho()) {
    (void)std::fprintf(stderr, "obgw: configuration parameter \"%s\" is missing or empty (obgwctl check)\n",
                       name != nullptr ? name : "");
  }
  return Report(EVENTLOG_ERROR_TYPE, kConfigurationCategory, 6001, 1, name);
}

bool EventReporter::ReportParameterInvalid(const char* name) {
  if (!EventEcho()) {
    (void)std::fprintf(stderr, "obgw: configuration parameter \"%s\" is invalid (obgwctl check)\n",
                       name != nullptr ? name : "");
  }
  return Report(EVENTLOG_ERROR_TYPE, kConfigurationCategory, 6002, 1, name);
}

bool EventReporter::ReportParameterValueInvalid(const char* name, const char* problem) {
  if (!EventEcho()) {
    (void)std::fprintf(stderr, "obgw: configuration parameter \"%s\" is invalid: %s (obgwctl check)\n",
                       name != nullptr ? name : "", problem != nullptr ? problem : "");
  }
  // The order matters: name fills %1 and problem fills %2 of message 6003.
  return Report(EVENTLOG_ERROR_TYPE, kConfigurationCategory, 6003, 2, name, problem);
}

bool EventReporter::ReportSettingsReloaded(const char* changed, const char* waitingForRestart) {
  return Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, 115, 2, changed, waitingForRestart);
}

bool EventReporter::ReportSocketError(const char* operation) {
  return Report(EVENTLOG_ERROR_TYPE, kRuntimeCategory, 9001, 1, operation);
}

bool EventReporter::ReportRouterPortFailed(std::int32_t code) {
  return Report(EVENTLOG_ERROR_TYPE, kRuntimeCategory, 9002, 1, Decimal(code).c_str());
}

bool EventReporter::ReportFirewallPortFailed(std::int32_t code) {
  return Report(EVENTLOG_ERROR_TYPE, kRuntimeCategory, 9003, 1, Decimal(code).c_str());
}

// Also on standard error (the journal under systemd) unless events are echoed
// there anyway: in service-owned listening it is what stops the gateway.
bool EventReporter::ReportPortFailed(std::int32_t code, const char* reason) {
  // Replaced once for both uses, since fprintf must not get a null for %s.
  const char* text = reason != nullptr ? reason : "";
  if (!EventEcho()) {
    (void)std::fprintf(stderr, "obgw: cannot listen: %s (error status:%d)\n", text, code);
  }
  return Report(EVENTLOG_ERROR_TYPE, kRuntimeCategory, 9004, 2, Decimal(code).c_str(), text);
}

bool EventReporter::ReportClientLogin(const char* clientName, const char* address, const char* sessionId,
                                      bool resumed) {
  // resumed changes only the message id. Both messages take the same strings in the same order,
  // and both ids are in the audit range.
  return Report(EVENTLOG_INFORMATION_TYPE, kAccessCategory, resumed ? 7102 : 7101, 3, clientName, address,
                sessionId);
}

bool EventReporter::ReportClientLogout(const char* clientName, const char* address, const char* sessionId) {
  return Report(EVENTLOG_INFORMATION_TYPE, kAccessCategory, 7103, 3, clientName, address, sessionId);
}

bool EventReporter::ReportSessionLapsed(const char* clientName, const char* address, const char* sessionId) {
  // Strings are matched by number, not by their place in the sentence: the English text of 7104
  // begins with %3, the session, yet sessionId is still passed third.
  return Report(EVENTLOG_INFORMATION_TYPE, kAccessCategory, 7104, 3, clientName, address, sessionId);
}

bool EventReporter::ReportSessionRevoked(const char* clientName, const char* address, const char* sessionId) {
  return Report(EVENTLOG_INFORMATION_TYPE, kAccessCategory, 7105, 3, clientName, address, sessionId);
}

bool EventReporter::ReportSessionEnded(const char* clientName, const char* address, const char* sessionId,
                                       const char* by) {
  // by becomes %4, so the first three strings keep the numbers they have in the other session
  // messages.
  return Report(EVENTLOG_INFORMATION_TYPE, kAccessCategory, 7106, 4, clientName, address, sessionId, by);
}

bool EventReporter::ReportRelayed(const char* address, const char* requestLine, const char* clientName,
                                  int status, std::uint64_t bytes, std::uint64_t milliseconds) {
  // The six strings fill %1 to %6 of message 7110 in this order. Status 200, 512 bytes and 30
  // milliseconds end the English text with "status 200, 512 bytes, 30 ms".
  return Deliver(sink_, config_.get("AccessEventSource"), EVENTLOG_INFORMATION_TYPE, kAccessLogCategory, 7110,
                 {address != nullptr ? address : "", requestLine != nullptr ? requestLine : "",
                  clientName != nullptr ? clientName : "", std::to_string(status), std::to_string(bytes),
                  std::to_string(milliseconds)});
}

}  // namespace obgw
