/*
 * Builds HTTP responses out of small pieces of text and passes them to a stream. Each piece goes
 * through sendBytes, which counts it and then either appends it to the held head or hands it to
 * transmit. A status line starts the holding and releaseHead ends it, so a head leaves in one
 * write. A failed write sets a flag that nothing here clears, turns keep-alive off and makes later
 * non-empty sends fail at once. startResponse has to come before each further response, since a
 * status line is refused while the byte count is above zero.
 */
#include "http/response_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "net/stream.h"
#include "tls/tls_channel.h"

namespace obgw {

const char kInternalErrorPage[] =
    "<html><head><title>Internal Server Error</title></head><body>\n"
    "<h2>Internal Server Error</h2>\n"
    "The server encountered an unexpected condition which prevented it from fulfilling the request.<br>\n"
    "<em>HTTP Status Code:</em> 500 Internal Server Error<br>\n"
    "</body>\n";
// sizeof counts the terminating zero, hence the minus one. The constant is sent as Content-Length,
// so a page edited without it stops the build instead of misframing the response.
static_assert(sizeof kInternalErrorPage - 1 == kInternalErrorPageLength);

SharedString formatHttpDate(std::time_t when) {
  // Fixed English names: the HTTP date never follows the locale.
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  SharedString text;
  // gmtime_r fails when the year does not fit its int field; the result is then an empty text. The
  // range checks keep the two table lookups in bounds.
  if (::gmtime_r(&when, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
      parts.tm_mon > 11) {
    return text;
  }
  text.format("%s, %02d %s %4d %02d:%02d:%02d GMT", kWeekdays[parts.tm_wday], parts.tm_mday,
              kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

SharedString formatHttpDate() { return formatHttpDate(std::time(nullptr)); }

void ResponseWriter::setStream(Stream* stream, TlsChannel* channel) {
  stream_ = stream;
  channel_ = channel;
}

// sendBroken_ and keepAlive_ carry over: they describe the connection, not one response.
void ResponseWriter::startResponse() {
  responseBytes_ = 0;
  headBytes_ = 0;
  inHead_ = false;
}

// --- bytes -------------------------------------------------------------------

bool ResponseWriter::sendBytes(const void* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  if (sendBroken_) {
    return false;
  }
  // Counted before the write, held bytes included, so a second status line is refused even while
  // the first is still in memory.
  responseBytes_ += static_cast<std::uint64_t>(length);
  if (inHead_) {
    headBytes_ += static_cast<std::uint64_t>(length);
  }
  if (holdingHead_) {
    heldHead_.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return true;
  }
  return transmit(data, length);
}

bool ResponseWriter::sendText(const char* text) {
  if (text == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  return sendBytes(text, static_cast<std::int32_t>(length));
}

bool ResponseWriter::sendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool sent = sendFormatList(format, args);
  va_end(args);
  return sent;
}

bool ResponseWriter::sendFormatList(const char* format, va_list args) {
  if (format == nullptr) {
    return false;
  }
  std::vector<char> buffer(FormatLimit);
  const int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  if (written < 0) {
    return false;
  }
  // vsnprintf returns the length the whole text would have had. A longer text is cut to
  // FormatLimit - 1 characters and is not reported as a failure.
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(written), FormatLimit - 1);
  return sendBytes(buffer.data(), static_cast<std::int32_t>(length));
}

bool ResponseWriter::transmit(const void* data, std::int32_t length) {
  // The channel encrypts from its own buffer, so the caller's bytes are
  // never changed and need no copy.
  const bool sent = stream_ != nullptr && stream_->Write(data, length);
  if (!sent) {
    sendBroken_ = true;
    disableKeepAlive();
  }
  return sent;
}

bool ResponseWriter::releaseHead() {
  if (!holdingHead_) {
    return true;
  }
  // The flag is cleared and the text swapped out before the write, so the head goes out at most
  // once and later bytes go straight to the stream.
  holdingHead_ = false;
  std::string head;
  head.swap(heldHead_);
  if (head.empty()) {
    return true;
  }
  if (sendBroken_) {
    return false;
  }
  return transmit(head.data(), static_cast<std::int32_t>(head.size()));
}

void ResponseWriter::holdAnswer() {
  if (channel_ != nullptr) {
    channel_->HoldWrites(true);
  }
}

bool ResponseWriter::streamResponse() {
  if (channel_ == nullptr) {
    return true;
  }
  channel_->HoldWrites(false);
  if (!sendBroken_ && !channel_->Flush()) {
    sendBroken_ = true;
    disableKeepAlive();
  }
  return !sendBroken_;
}

// --- heads and status pages ----------------------------------------------------

bool ResponseWriter::mayBeginResponse() {
  if (responseBytes_ == 0) {
    return true;
  }
  disableKeepAlive();
  return false;
}

const char* ResponseWriter::statusProtocol() const {
  return statusProtocol_.isEmpty() ? "HTTP/1.1" : statusProtocol_.c_str();
}

bool ResponseWriter::sendStatusLine(const char* status) {
  if (!mayBeginResponse()) {
    return false;
  }
  // Both flags are set before the line is formatted, so that its own bytes are held and counted as
  // head.
  holdingHead_ = true;
  inHead_ = true;
  return sendFormat("%s %s \r\n", statusProtocol(), status != nullptr ? status : "");
}

bool ResponseWriter::sendDate() { return sendFormat("Date: %s\r\n", formatHttpDate().c_str()); }

bool ResponseWriter::sendStatusHead(const char* status) { return sendStatusLine(status) && sendDate(); }

bool ResponseWriter::sendContentType(const char* type) {
  return sendFormat("Content-Type: %s\r\n", type != nullptr ? type : "");
}

bool ResponseWriter::sendContentLength(std::int32_t n) { return sendFormat("Content-Length: %d\r\n", n); }

// Sets inHead_ itself because a block may be closed without a status line before it. Clearing it
// makes what follows count as body, even while the head is still held.
bool ResponseWriter::closeHeaderBlock() {
  inHead_ = true;
  const bool closed = (keepAlive_ || sendText("Connection: close\r\n")) && sendText("\r\n");
  inHead_ = false;
  return closed;
}

bool ResponseWriter::endHeaders() {
  const bool closed = closeHeaderBlock();
  // releaseHead stands first so that it runs, and holding ends, even when closing the block
  // failed.
  return releaseHead() && closed;
}

bool ResponseWriter::sendBodylessResponse(const char* status) {
  // Without a Content-Length the client finds the end by the close. Keep-alive goes off first
  // because the head's last lines depend on it.
  disableKeepAlive();
  return sendStatusHead(status) && endHeaders();
}

bool ResponseWriter::sendEmptyResponse(const char* status) {
  if (!mayBeginResponse()) {
    return false;
  }
  inHead_ = true;
  const bool sent = sendFormat("%s %s \r\nDate: %s\r\nContent-Length: 0\r\n%s\r\n", statusProtocol(),
                               status != nullptr ? status : "", formatHttpDate().c_str(),
                               keepAlive_ ? "" : "Connection: close\r\n");
  inHead_ = false;
  return sent;
}

bool ResponseWriter::sendInternalError() {
  disableKeepAlive();
  if (!sendStatusHead("500 Internal Server Error") || !sendContentType("text/html")) {
    return false;
  }
  // Head and page in one write.
  const bool written = sendContentLength(static_cast<std::int32_t>(kInternalErrorPageLength)) &&
                       closeHeaderBlock() && sendText(kInternalErrorPage);
  // The block was closed without endHeaders, so the page joined the held head and both leave here;
  // bodyBytes() still gives 257.
  return releaseHead() && written;
}

}  // namespace obgw
