// The response side of one connection: status lines and heads gathered and
// sent in one write, the fixed status pages, bodies written as they come or
// held until the request is done, and the count of what each response sent.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/shared_string.h"

namespace obgw {

class Stream;
class TlsChannel;

// The body of the "500 Internal Server Error" response: 257 bytes, no
// closing html tag.
extern const char kInternalErrorPage[];
inline constexpr std::size_t kInternalErrorPageLength = 257;

// "Sun, 06 Nov 1994 08:49:37 GMT": English names and GMT in every locale.
SharedString formatHttpDate(std::time_t when);
SharedString formatHttpDate();

class ResponseWriter {
 public:
  // Where the bytes go: the stream, and the TLS channel when the stream is
  // one (whose records are held until the request is done). Null stops
  // every write.
  void setStream(Stream* stream, TlsChannel* channel);

  // A new request: nothing of its response written yet.
  void startResponse();
  // The status lines' protocol ("HTTP/1.0"); empty answers "HTTP/1.1".
  void setStatusProtocol(const SharedString& protocol) { statusProtocol_ = protocol; }

  // Whether the connection stays open after this response; a head written
  // while it is off says "Connection: close".
  bool keepAlive() const { return keepAlive_; }
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  void disableKeepAlive() { keepAlive_ = false; }

  // True when every byte was written (or held to go with the rest).
  bool sendBytes(const void* data, std::int32_t length);
  bool sendText(const char* text);
  bool sendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // As sendFormat, the arguments already taken; at most FormatLimit - 1
  // characters.
  bool sendFormatList(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Each answers true when all it wrote was sent.
  // "<protocol> <status> \r\n" (the space before CR LF is part of the
  // format); the head is gathered from here to its end.
  bool sendStatusLine(const char* status);
  bool sendDate();
  bool sendStatusHead(const char* status);
  bool sendContentType(const char* type);
  bool sendContentLength(std::int32_t n);
  // "Connection: close" when keep-alive is off, then the empty line. The
  // head, gathered from the status line on, goes out here in one write.
  bool endHeaders();
  bool sendBodylessResponse(const char* status);
  // Status line, Date, "Content-Length: 0" (and "Connection: close" when
  // keep-alive is off) in one write.
  bool sendEmptyResponse(const char* status);
  // "500 Internal Server Error" with its 257-byte page, in one write;
  // closes.
  bool sendInternalError();

  // Sends what a head gathered (one a writer began and left unfinished);
  // true when there was nothing to send.
  bool releaseHead();
  // Holds the TLS records of this request's answer, so that a short answer
  // leaves in one send (with the close notification when the connection
  // ends after it).
  void holdAnswer();
  // From here to the end of the request every write goes out as it is made,
  // and what was held goes now. False when that could not be sent.
  bool streamResponse();

  // Bytes of the current response written: once there are any, no status
  // line may follow.
  bool started() const { return responseBytes_ > 0; }
  // Bytes of the current response after its head: what the access line
  // reports. Bytes the writer wrote without a head of its own (a response
  // passed on as it came) all count.
  std::uint64_t bodyBytes() const { return responseBytes_ - headBytes_; }
  // A write failed (the client stalled or went): the close neither says
  // goodbye nor lingers, it resets.
  bool broken() const { return sendBroken_; }

 private:
  // False, with keep-alive off, when a response has started: a status line
  // inside a body would be taken for body bytes.
  bool mayBeginResponse();
  // The end of the header block, still held.
  bool closeHeaderBlock();
  const char* statusProtocol() const;
  bool transmit(const void* data, std::int32_t length);

  Stream* stream_ = nullptr;
  TlsChannel* channel_ = nullptr;
  SharedString statusProtocol_;
  bool keepAlive_ = true;
  bool sendBroken_ = false;
  std::uint64_t responseBytes_ = 0;
  std::uint64_t headBytes_ = 0;
  // Bytes written now belong to a head.
  bool inHead_ = false;
  // A response head in the making: its lines are gathered from the status
  // line to the empty line and sent as one record, not one record (and one
  // send) per line.
  bool holdingHead_ = false;
  std::string heldHead_;
};

}  // namespace obgw
