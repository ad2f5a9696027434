#include "http/access_log.h"

#include <cinttypes>
#include <cstring>

#include "events/event_reporter.h"

namespace obgw {

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

SharedString formatAccessLine(const AccessRecord& record) {
  SharedString out;
  out.format("%s %s %s \"", OrEmpty(record.address), "-", record.secure ? "https" : "http");
  // Appended, not formatted, so that only the cut below bounds it.
  const char* requestLine = OrEmpty(record.requestLine);
  if (std::strlen(requestLine) > kAccessLogRequestLineLimit) {
    out.append(requestLine, kAccessLogRequestLineLimit);
    out.append("...(snip)");
  } else {
    out.append(requestLine);
  }
  out.appendFormat("\" %d %" PRId64, record.status, record.bytes);
  if (*OrEmpty(record.range) != '\0') {
    // Appended whole: a long value cut by the formatter would lose its quote.
    out.append(" \"");
    out.append(record.range);
    out.append("\"");
  }
  if (*OrEmpty(record.note) != '\0') {
    out.append(" ");
    out.append(record.note);
  }
  return out;
}

void writeAccessLine(ConfigStore& config, EventSink& sink, const char* line, std::int32_t status) {
  const std::int32_t kind = status / 100;
  const std::uint16_t type = kind == 4 || kind == 5 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  EventReporter(config, sink).ReportAccess(type, line);
}

}  // namespace obgw
