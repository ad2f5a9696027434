// How the relay reads the messages it passes on: where a response body ends,
// whether a connection may carry another request, a response's status and a
// chunk's size. Plain functions of the bytes, without sockets.
#pragma once

#include <cstdint>
#include <string>

#include "http/message_framing.h"

namespace obgw {

// A decimal length the way atoi reads it (blanks, a sign, digits), but in
// 64 bits, so that bodies beyond 2 GiB keep their length. Negative values
// come back as 0.
std::uint64_t relayLengthValue(const char* text);

// The leading hex digits of a chunk-size line; the rest (extensions, CR LF)
// is ignored. A size that does not fit 64 bits reads as 0, an illegal size.
std::uint64_t relayChunkSize(const std::string& line);

// How the body of a relayed response is delimited.
enum class ResponseFraming {
  HeadOnly,    // no body: HEAD, 1xx, 204, 304, or a Content-Length below 1
  Chunked,     // Transfer-Encoding exactly "chunked"
  Length,      // a positive Content-Length
  UntilClose,  // neither: the body runs until the target closes
};

// Whether a response has no body whatever its head says: the answer to a
// HEAD request, a 1xx, 204 or 304.
bool relayResponseIsBodiless(bool headRequest, int status);

// The framing of a response from the request method (HEAD or not), the
// status and the values of Transfer-Encoding and Content-Length (null or
// empty when missing).
ResponseFraming relayResponseFraming(bool headRequest, int status, const char* transferEncoding,
                                     const char* contentLength);

// Why a response head cannot be passed on as it came (checkResponseHead's
// fault, which framing is filled by), or None: a head the client could frame
// otherwise than the relay would make it take the rest of the body, or the
// next response, for something else. A response without a body may name any
// length.
FramingFault relayHeadRefusal(const char* head, std::int32_t length, bool headRequest, int status,
                              BodyFraming& framing);

// Whether a message with this start line (a request line or a status line)
// and Connection value lets its connection carry another request: not with
// a "close" token; HTTP/1.1 otherwise, any other version only with
// "keep-alive". Tokens in any letter case.
bool relayHeadAllowsReuse(const char* startLine, const char* connectionValue);

// The status code of a response head ("HTTP/1.1 206 Partial Content"), or 0
// when it does not start with one.
int relayStatusOfHead(const char* head, std::int32_t length);

}  // namespace obgw
