// Whether a request or response head says one thing to every reader. The
// gateway forwards heads as they came, so a head that two HTTP parsers could
// read differently (RFC 9112 sections 2.2, 3.2, 5.1, 5.2, 6.1 and 6.3) would
// let the media server or the client see a message the gateway never
// checked: a second request inside a body, a body cut where the gateway did
// not cut it. Such heads are refused instead of guessed at.
#pragma once

#include <cstdint>

namespace obgw {

enum class FramingFault {
  None,
  LengthAndTransferEncoding,  // requests: both give the body's end
  LengthsDiffer,              // Content-Length fields or list members not all alike
  LengthNotDigits,            // "12, 13", "1e3", "-1", "+12", "12abc", empty
  LengthTooLarge,             // plain digits beyond 2^63 - 1
  LineFold,                   // a line that begins with a space or a tab
  BlankBeforeColon,           // "Host : x"
  MalformedFieldLine,         // requests: no token and colon at the start
  ControlInLine,              // a NUL, or a CR or LF that is not a CR LF
  SeveralHosts,
  AuthorityNotHost,  // an absolute-form target naming another authority than Host
};

// The fault as the events name it ("Content-Length values that differ").
const char* framingFaultText(FramingFault fault);

// How a head frames its body, as far as the check got.
struct BodyFraming {
  // A Transfer-Encoding field, whatever its value.
  bool transferEncoding = false;
  // Content-Length fields: how many, and the one length they all give
  // (hasLength only when they are valid and Transfer-Encoding is absent).
  std::uint32_t lengthFields = 0;
  bool hasLength = false;
  std::uint64_t length = 0;
};

// A request head (its request line and fields up to headEnd, the offset past
// its CR LF CR LF): every field line a token, a colon and a value free of
// NUL, CR and LF, no line folded, at most one Host, at most one length in
// plain digits and never with Transfer-Encoding, and an absolute-form target
// only with the authority of Host. The first fault found, or None.
FramingFault checkRequestHead(const char* data, std::uint32_t headEnd, BodyFraming& framing);

// A response head: no line with NUL, a lone CR or LF, no folded line, no
// blank before the colon of Content-Length or Transfer-Encoding, and one
// length in plain digits unless Transfer-Encoding is there, which overrides
// any Content-Length (the relay then drops the length). Other field lines
// are left alone: they are not the gateway's to read.
FramingFault checkResponseHead(const char* data, std::uint32_t headEnd, BodyFraming& framing);

// Whether the fault concerns only the value of Content-Length (which a
// response without a body, to HEAD or a 204 or 304, may carry freely).
bool isLengthFault(FramingFault fault);

}  // namespace obgw
