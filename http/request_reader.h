// Reading the requests of a connection: each head into one growing buffer
// within the head time limit, its request line, its fields, and the body its
// head frames.
#pragma once

#include <cstdint>
#include <memory>

#include "common/shared_string.h"
#include "http/message_framing.h"

namespace obgw {

class NameValueList;
class SocketStream;

// The value of header name in a head ending at headEnd: names without letter
// case, folded lines joined, the last occurrence winning. The head is only
// read. True when the value is not empty.
bool findHeaderField(const char* data, std::uint32_t headEnd, const char* name, SharedString& out);

enum class HttpVersion : std::int32_t {
  None,         // no third token, or one that does not begin with "HTTP/"
  Http10,       // "HTTP/1.0..."
  Http11,       // "HTTP/1.1..." (so HTTP/1.15 counts as 1.1)
  Unsupported,  // "HTTP/" followed by anything else
};

// The bytes of the current request head and the body bytes that came with it,
// in one buffer that grows as bytes come.
struct RequestHead {
  // The buffer a head starts with, and the most that discard keeps.
  static constexpr std::uint32_t kInitialCapacity = 4096;

  // Always followed by two zero bytes that are not counted; null before the
  // first bytes.
  std::unique_ptr<char[]> data;
  std::uint32_t length = 0;
  // Offset of the next buffered body byte; 0 until the head is complete.
  std::uint32_t bodyPosition = 0;
  // Offset just past the first CR LF CR LF; 0 until the head is complete.
  std::uint32_t headEnd = 0;
  // Bytes data has room for, the two zero bytes not counted.
  std::uint32_t capacity = 0;

  void append(const void* bytes, std::uint32_t count);
  // Room for at least count more bytes at data.get() + length, for a read
  // straight into the buffer; commit then counts what the read wrote.
  char* reserve(std::uint32_t count);
  void commit(std::uint32_t count);
  void discard();
  // Keeps the bytes from offset on as the start of the next head (a
  // pipelined request) and drops the rest.
  void keepFrom(std::uint32_t offset);
  bool isComplete() const { return headEnd != 0; }

 private:
  // Sets headEnd and bodyPosition at the first CR LF CR LF at or after from.
  void findEnd(std::uint32_t from);
};

// The first line of a request head.
struct RequestLine {
  // The line as it came, up to its CR LF (or a zero byte before it).
  SharedString text;
  // The first token; the whole line when it has no second one.
  SharedString method;
  // Composed by the request-target parser for absolute and path targets,
  // else the second token as it came.
  SharedString target;
  HttpVersion version = HttpVersion::None;
  // The line from its third token on when that names HTTP/1.0 or HTTP/1.1
  // (what status lines answer with), else empty.
  SharedString protocol;

  static RequestLine parse(const RequestHead& head);
  // REQUEST_LINE and REQUEST_METHOD, and SERVER_PROTOCOL when the line names
  // a version served: the variables a request leaves for those after it.
  void publish(NameValueList& variables) const;
};

// The request side of one connection: the head being read and the body it
// frames. Each read goes to the stream it is given (the TLS channel, or the
// plain socket).
class RequestReader {
 public:
  static constexpr std::uint32_t MaxHeadLength = 32768;
  // The piece a request head grows by.
  static constexpr std::int32_t ReadPieceSize = 512;
  // The most one read of a request head asks for: one TLS record.
  static constexpr std::uint32_t HeadReadSize = 16384;

  enum class HeadResult {
    Complete,
    // The client closed, failed or was too slow: nothing is to be answered.
    Ended,
    // More than MaxHeadLength bytes without the blank line.
    TooLong,
  };
  // Reads until the current head is complete. The wait for its first bytes
  // is bounded by the receive limit already on the stream; from them on the
  // whole head must come within headLimitSeconds (0: no limit).
  HeadResult readHead(SocketStream& stream, std::int32_t headLimitSeconds);

  // Checks the current head (http/message_framing.h) and takes its body's
  // length from it: known from a Content-Length or its absence, unknown with
  // Transfer-Encoding or a fault. The fault, or None.
  FramingFault frameBody();
  // Whether the head says where its body ends (no Transfer-Encoding, no
  // fault).
  bool bodyFramed() const { return bodyFramed_; }
  // Whether the current request's body was read to its end and no further,
  // so that what follows it is the next request.
  bool bodyReadWhole() const;

  // Body bytes: first those that came with the head, then one receive.
  // 0 or less when the stream ended or failed.
  std::int32_t readBody(SocketStream& stream, void* buffer, std::int32_t maximum,
                        std::int32_t bodyLimitSeconds);
  // One read of the stream within bodyLimitSeconds, counted as body.
  std::int32_t receive(SocketStream& stream, void* buffer, std::int32_t maximum,
                       std::int32_t bodyLimitSeconds);

  // Ends the current request: the bytes past its body begin the next head
  // (pipelined requests) when keep is true; all is dropped otherwise.
  void finishRequest(bool keep);

  bool getHeader(const char* name, SharedString& out) const;
  RequestHead& head() { return head_; }
  const RequestHead& head() const { return head_; }

 private:
  RequestHead head_;
  // The current request's body: whether its head says how long it is, that
  // length, and the bytes of it received past those that came with the head.
  bool bodyFramed_ = true;
  std::uint64_t bodyLength_ = 0;
  std::uint64_t bodyReceived_ = 0;
};

}  // namespace obgw
