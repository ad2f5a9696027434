/*
 * Works out where a relayed response ends and whether its connections may carry another request.
 * The relay reads the status first, since both the refusal check and the choice of framing depend
 * on it, and the framing then decides how the body is measured. The reuse check comes last, for
 * the response head and then for the request line. Nothing is kept between calls, and a status or
 * chunk size that cannot be read comes back as 0.
 */
#include "gateway/relay_framing.h"

#include <cstring>
#include <limits>

#include "common/text.h"

namespace obgw {

std::uint64_t relayLengthValue(const char* text) {
  const std::int64_t value = leadingNumber64(text);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Stops at the first character that is no hex digit, so "1a\r\n" gives 1, then 1 * 16 + 10 = 26.
// No digits and overflow also give 0: relayChunked handles the "0\r\n" line before calling and
// takes every 0 from here as illegal.
std::uint64_t relayChunkSize(const std::string& line) {
  std::uint64_t size = 0;
  for (const char c : line) {
    const int digit = hexDigitValue(c);
    if (digit < 0) {
      break;
    }
    // Sixteen significant digits fit, a seventeenth would shift set bits out and leave a wrong,
    // smaller size.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      return 0;
    }
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
  return size;
}

bool relayResponseIsBodiless(bool headRequest, int status) {
  return headRequest || (status >= 100 && status < 200) || status == 204 || status == 304;
}

ResponseFraming relayResponseFraming(bool headRequest, int status, const char* transferEncoding,
                                     const char* contentLength) {
  // These have no body whatever their head says.
  if (relayResponseIsBodiless(headRequest, status)) {
    return ResponseFraming::HeadOnly;
  }
  if (transferEncoding != nullptr && *transferEncoding != '\0') {
    // Only plain chunked framing is read; any other coding runs to the close.
    return std::strcmp(transferEncoding, "chunked") == 0 ? ResponseFraming::Chunked
                                                         : ResponseFraming::UntilClose;
  }
  if (contentLength != nullptr && *contentLength != '\0') {
    // A length of 0 needs no body read, and unlike UntilClose it still lets the connections be
    // kept.
    return relayLengthValue(contentLength) >= 1 ? ResponseFraming::Length : ResponseFraming::HeadOnly;
  }
  return ResponseFraming::UntilClose;
}

FramingFault relayHeadRefusal(const char* head, std::int32_t length, bool headRequest, int status,
                              BodyFraming& framing) {
  const FramingFault fault = checkResponseHead(head, static_cast<std::uint32_t>(length), framing);
  // A length fault is harmless where no body follows, as with a 304; other faults still refuse the
  // head.
  if (fault != FramingFault::None && relayResponseIsBodiless(headRequest, status) && isLengthFault(fault)) {
    return FramingFault::None;
  }
  return fault;
}

bool relayHeadAllowsReuse(const char* startLine, const char* connectionValue) {
  bool close = false;
  bool keepAlive = false;
  const char* p = connectionValue != nullptr ? connectionValue : "";
  // A comma-separated list of tokens, in any letter case.
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') {
      ++p;
    }
    const char* begin = p;
    while (*p != '\0' && *p != ',') {
      ++p;
    }
    const char* end = p;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) {
      --end;
    }
    const auto length = static_cast<std::size_t>(end - begin);
    close = close || (length == 5 && equalsIgnoringCase(begin, "close", 5));
    keepAlive = keepAlive || (length == 10 && equalsIgnoringCase(begin, "keep-alive", 10));
  }
  // Close wins over keep-alive when both are listed, whatever their order.
  if (close) {
    return false;
  }
  // HTTP/1.1 stays open unless closed; 1.0 (and anything else) only when asked.
  const char* version = startLine != nullptr ? startLine : "";
  if (std::strncmp(version, "HTTP/", 5) != 0) {
    // A request line: the version is its third token.
    const char* space = std::strchr(version, ' ');
    space = space != nullptr ? std::strchr(space + 1, ' ') : nullptr;
    version = space != nullptr ? space + 1 : "";
  }
  // Compares a prefix because a response head runs on after its version.
  return std::strncmp(version, "HTTP/1.1", 8) == 0 || keepAlive;
}

int relayStatusOfHead(const char* head, std::int32_t length) {
  // "HTTP/x.y NNN ..."
  if (head == nullptr || length < 12 || std::strncmp(head, "HTTP/", 5) != 0) {
    return 0;
  }
  const char* space = static_cast<const char*>(std::memchr(head, ' ', static_cast<std::size_t>(length)));
  // The three digits after the space must lie within length, as the loop reads space[1] to
  // space[3].
  if (space == nullptr || space + 4 > head + length) {
    return 0;
  }
  int status = 0;
  for (int i = 1; i <= 3; ++i) {
    if (space[i] < '0' || space[i] > '9') {
      return 0;
    }
    status = status * 10 + (space[i] - '0');
  }
  return status;
}

}  // namespace obgw
