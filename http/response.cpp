// Response writers of HttpConnection and the access log.
#include "http/response.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "events/event_reporter.h"
#include "http/http_connection.h"

namespace obgw {

// Goes out as the body of sendInternalError, so any edit to the page also needs
// kInternalErrorPageLength changed.
const char kInternalErrorPage[] =
    "<html><head><title>Internal Server Error</title></head><body>\n"
    "<h2>Internal Server Error</h2>\n"
    "The server encountered an unexpected condition which prevented it from fulfilling the request.<br>\n"
    "<em>HTTP Status Code:</em> 500 Internal Server Error<br>\n"
    "</body>\n";
// sizeof counts the terminating NUL, which sendText does not send. A page that no longer matches
// the announced Content-Length stops the build here.
static_assert(sizeof kInternalErrorPage - 1 == kInternalErrorPageLength);

SharedString formatHttpDate(std::time_t when) {
  // Fixed English names: the HTTP date never follows the locale.
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  SharedString text;
  // gmtime_r gives null when the year does not fit, and the two ranges guard the table lookups.
  // The caller then gets an empty text.
  if (::gmtime_r(&when, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
      parts.tm_mon > 11) {
    return text;
  }
  // tm_year counts from 1900 and tm_mon from 0: 784111777 gives weekday 0, month 10 and year 94,
  // hence "Sun, 06 Nov 1994 08:49:37 GMT".
  text.format("%s, %02d %s %4d %02d:%02d:%02d GMT", kWeekdays[parts.tm_wday], parts.tm_mday,
              kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

SharedString formatHttpDate() { return formatHttpDate(std::time(nullptr)); }

bool HttpConnection::sendStatusLine(const char* status) {
  if (!mayBeginResponse()) {
    return false;
  }
  // The variable outlives its request, so a request without a version is answered with the last
  // version this connection saw.
  const char* protocol = variables_.get("SERVER_PROTOCOL");
  if (protocol == nullptr || *protocol == '\0') {
    protocol = "HTTP/1.1";
  }
  // Set before the status line is formatted, so that this line is held too. Nothing reaches the
  // peer until releaseHead.
  holdingHead_ = true;
  return sendFormat("%s %s \r\n", protocol, status != nullptr ? status : "");
}

bool HttpConnection::sendDate() { return sendFormat("Date: %s\r\n", formatHttpDate().c_str()); }

bool HttpConnection::sendStatusHead(const char* status) { return sendStatusLine(status) && sendDate(); }

bool HttpConnection::sendContentType(const char* type) {
  return sendFormat("Content-Type: %s\r\n", type != nullptr ? type : "");
}

bool HttpConnection::sendContentLength(std::int32_t n) { return sendFormat("Content-Length: %d\r\n", n); }

// Leaves the head held, so that sendInternalError can add its page to the same write; endHeaders
// does the release.
bool HttpConnection::closeHeaderBlock() {
  if (!keepAlive_ && !sendText("Connection: close\r\n")) {
    return false;
  }
  return sendText("\r\n");
}

bool HttpConnection::endHeaders() {
  const bool closed = closeHeaderBlock();
  // releaseHead comes first: behind a failed closeHeaderBlock, && would skip it and the head would
  // stay held.
  return releaseHead() && closed;
}

bool HttpConnection::sendBodylessResponse(const char* status) {
  // Must precede endHeaders, which reads the flag for "Connection: close". It also stays off when
  // the status line is refused.
  disableKeepAlive();
  return sendStatusHead(status) && endHeaders();
}

bool HttpConnection::sendEmptyResponse(const char* status) {
  if (!mayBeginResponse()) {
    return false;
  }
  const char* protocol = variables_.get("SERVER_PROTOCOL");
  // One write without holding the head. The zero length tells the client where the response ends,
  // so the connection can stay open.
  return sendFormat("%s %s \r\nDate: %s\r\nContent-Length: 0\r\n%s\r\n",
                    protocol != nullptr && *protocol != '\0' ? protocol : "HTTP/1.1",
                    status != nullptr ? status : "", formatHttpDate().c_str(),
                    keepAlive_ ? "" : "Connection: close\r\n");
}

bool HttpConnection::sendInternalError() {
  disableKeepAlive();
  if (!sendStatusHead("500 Internal Server Error") || !sendContentType("text/html")) {
    return false;
  }
  // Head and page in one write.
  const bool written = sendContentLength(static_cast<std::int32_t>(kInternalErrorPageLength)) &&
                       closeHeaderBlock() && sendText(kInternalErrorPage);
  return releaseHead() && written;
}

bool HttpConnection::getContentLength(std::int32_t& out) const {
  out = 0;
  SharedString value;
  if (!getHeader("Content-Length", value)) {
    return false;
  }
  // Presence and value are separate answers: "abc" returns true with 0, and "-5" returns true with
  // -5, so callers must check the sign.
  out = leadingNumber(value.c_str());
  return true;
}

void HttpConnection::buildAccessLine(SharedString& out, std::int32_t status, std::int32_t bytes,
                                     const char* note) {
  SharedString address;
  SharedString requestLine;
  getVariable("REMOTE_ADDR", address);
  getVariable("REQUEST_LINE", requestLine);
  out.format("%s %s %s \"", address.c_str(), "-", isSecure() ? "https" : "http");
  // Appended, not formatted, so that only the cut below bounds it.
  if (requestLine.length() > kAccessLogRequestLineLimit) {
    out.append(requestLine.c_str(), kAccessLogRequestLineLimit);
    out.append("...(snip)");
  } else {
    out.append(requestLine.c_str());
  }
  out.appendFormat("\" %d %d", status, bytes);
  SharedString range;
  if (getHeader("Range", range)) {
    // Appended whole: a long value cut by the formatter would lose its quote.
    out.append(" \"");
    out.append(range.c_str());
    out.append("\"");
  }
  if (note != nullptr && *note != '\0') {
    out.append(" ");
    out.append(note);
  }
}

void HttpConnection::writeAccessLine(const char* line, std::int32_t status) {
  // Integer division: 404 gives 4 and is an error, while 600 gives 6 and 0 gives 0, both
  // information.
  const std::int32_t kind = status / 100;
  const std::uint16_t type = kind == 4 || kind == 5 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  EventReporter(config_, eventSink()).ReportAccess(type, line);
}

void HttpConnection::logAccess(std::int32_t status, std::int32_t bytes, const char* note) {
  SharedString line;
  buildAccessLine(line, status, bytes, note);
  writeAccessLine(line.c_str(), status);
}

}  // namespace obgw
