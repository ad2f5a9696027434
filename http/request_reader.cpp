#include "http/request_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/name_value_list.h"
#include "common/text.h"
#include "http/uri.h"
#include "net/socket_stream.h"

namespace obgw {

namespace {

using Clock = std::chrono::steady_clock;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) without its leading and trailing spaces and tabs.
void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) {
    ++begin;
  }
  while (end > begin && IsBlank(end[-1])) {
    --end;
  }
}

void LimitReceives(SocketStream& stream, std::int32_t seconds) {
  stream.LimitReceives(seconds > 0 ? seconds : 0);
}

}  // namespace

// --- RequestHead ---------------------------------------------------------

char* RequestHead::reserve(std::uint32_t count) {
  if (capacity - length < count) {
    // Doubling: a head read in many pieces is copied a few times, not once
    // per piece.
    std::uint32_t grown = std::max<std::uint32_t>(capacity, kInitialCapacity);
    while (grown - length < count) {
      grown *= 2;
    }
    std::unique_ptr<char[]> bigger(new char[static_cast<std::size_t>(grown) + 2]);
    if (length > 0) {
      std::memcpy(bigger.get(), data.get(), length);
    }
    data = std::move(bigger);
    capacity = grown;
  }
  return data.get() + length;
}

void RequestHead::commit(std::uint32_t count) {
  if (count == 0) {
    return;
  }
  const std::uint32_t previous = length;
  length += count;
  data[length] = '\0';
  data[length + 1] = '\0';
  // The blank line may straddle the old and the new bytes.
  findEnd(previous >= 3 ? previous - 3 : 0);
}

void RequestHead::findEnd(std::uint32_t from) {
  if (headEnd != 0) {
    return;
  }
  for (std::uint32_t i = from; i + 4 <= length; ++i) {
    if (std::memcmp(data.get() + i, "\r\n\r\n", 4) == 0) {
      headEnd = i + 4;
      bodyPosition = headEnd;
      break;
    }
  }
}

void RequestHead::append(const void* bytes, std::uint32_t count) {
  if (count == 0) {
    return;
  }
  std::memcpy(reserve(count), bytes, count);
  commit(count);
}

void RequestHead::discard() {
  // A buffer of the usual size serves the next head; a larger one is not
  // kept by a connection that may stay idle for long.
  if (capacity > kInitialCapacity) {
    data.reset();
    capacity = 0;
  }
  if (data != nullptr) {
    data[0] = '\0';
    data[1] = '\0';
  }
  length = 0;
  bodyPosition = 0;
  headEnd = 0;
}

void RequestHead::keepFrom(std::uint32_t offset) {
  if (offset >= length) {
    discard();
    return;
  }
  const std::uint32_t rest = length - offset;
  if (capacity > kInitialCapacity && rest <= kInitialCapacity) {
    // As discard: a large buffer is not kept for a small next head.
    std::unique_ptr<char[]> smaller(new char[static_cast<std::size_t>(kInitialCapacity) + 2]);
    std::memcpy(smaller.get(), data.get() + offset, rest);
    data = std::move(smaller);
    capacity = kInitialCapacity;
  } else {
    std::memmove(data.get(), data.get() + offset, rest);
  }
  length = rest;
  data[length] = '\0';
  data[length + 1] = '\0';
  bodyPosition = 0;
  headEnd = 0;
  findEnd(0);
}

// --- header fields -------------------------------------------------------

bool findHeaderField(const char* data, std::uint32_t headEnd, const char* name, SharedString& out) {
  out.clear();
  if (name == nullptr || data == nullptr) {
    return false;
  }
  const std::size_t nameLength = std::strlen(name);
  const std::uint32_t end = headEnd;
  std::uint32_t start = 0;
  while (start < end) {
    std::uint32_t lineEnd = findLineEnd(data, start, end);
    const std::uint32_t lineLength = lineEnd - start;
    if (lineLength > nameLength && data[start + nameLength] == ':' &&
        equalsIgnoringCase(data + start, name, nameLength)) {
      const char* begin = data + start + nameLength + 1;
      const char* stop = data + lineEnd;
      Trim(begin, stop);
      out.assign(begin, static_cast<std::size_t>(stop - begin));
      // Folded continuation lines belong to this value.
      while (lineEnd + 2 < end && IsBlank(data[lineEnd + 2])) {
        const std::uint32_t next = lineEnd + 2;
        lineEnd = findLineEnd(data, next, end);
        begin = data + next;
        stop = data + lineEnd;
        Trim(begin, stop);
        out.append(" ");
        out.append(begin, static_cast<std::size_t>(stop - begin));
      }
    }
    start = lineEnd + 2;
  }
  return !out.isEmpty();
}

// --- the request line ------------------------------------------------------

RequestLine RequestLine::parse(const RequestHead& head) {
  RequestLine line;
  const char* data = head.data.get();
  std::uint32_t lineLength = 0;
  if (data != nullptr) {
    lineLength = findLineEnd(data, 0, head.length);
    // The line is text: it ends at a zero byte as well.
    lineLength = static_cast<std::uint32_t>(strnlen(data, lineLength));
  }
  line.text.assign(data != nullptr ? data : "", lineLength);
  const char* text = line.text.c_str();
  const char* firstSpace = std::strchr(text, ' ');
  if (firstSpace == nullptr || firstSpace[1] == '\0') {
    line.method.assign(text);
    return line;
  }
  const char* targetStart = firstSpace + 1;
  const char* secondSpace = std::strchr(targetStart, ' ');
  SharedString token;
  if (secondSpace == nullptr) {
    token.assign(targetStart);
  } else {
    token.assign(targetStart, static_cast<std::size_t>(secondSpace - targetStart));
    const char* third = secondSpace + 1;
    if (std::strncmp(third, "HTTP/", 5) == 0) {
      if (std::strncmp(third + 5, "1.1", 3) == 0) {
        line.version = HttpVersion::Http11;
      } else if (std::strncmp(third + 5, "1.0", 3) == 0) {
        line.version = HttpVersion::Http10;
      } else {
        line.version = HttpVersion::Unsupported;
      }
      if (line.version != HttpVersion::Unsupported) {
        line.protocol.assign(third);
      }
    }
  }
  ParsedTarget parsed;
  SharedString composed;
  parseRequestTarget(token.c_str(), parsed, composed);
  if (parsed.kind == ParsedTarget::Absolute || parsed.kind == ParsedTarget::Path) {
    line.target = std::move(composed);
  } else {
    line.target = std::move(token);
  }
  line.method.assign(text, static_cast<std::size_t>(firstSpace - text));
  return line;
}

void RequestLine::publish(NameValueList& variables) const {
  // Set for every request, a line of one token too: the access line of a
  // refused request names that request, not the one before it.
  variables.set("REQUEST_LINE", text.c_str());
  variables.set("REQUEST_METHOD", method.c_str());
  if (!protocol.isEmpty()) {
    variables.set("SERVER_PROTOCOL", protocol.c_str());
  }
}

// --- RequestReader ---------------------------------------------------------

RequestReader::HeadResult RequestReader::readHead(SocketStream& stream, std::int32_t headLimitSeconds) {
  Clock::time_point deadline{};
  if (head_.length > 0) {
    // The start of this head came with the last request: its time runs from
    // now.
    deadline = Clock::now() + std::chrono::seconds(headLimitSeconds);
  }
  while (!head_.isComplete()) {
    if (head_.length > MaxHeadLength) {
      return HeadResult::TooLong;
    }
    if (head_.length > 0 && headLimitSeconds > 0) {
      // The rest of a head must come within the head limit of its first
      // bytes, however slowly it trickles in.
      const Clock::time_point now = Clock::now();
      if (deadline <= now) {
        return HeadResult::Ended;
      }
      LimitReceives(
          stream, static_cast<std::int32_t>(std::chrono::ceil<std::chrono::seconds>(deadline - now).count()));
    }
    // Straight into the head's buffer, at most one 512-byte piece past the
    // limit: the read that crosses it may still bring the blank line, as
    // reads of 512-byte pieces did.
    char* free = head_.reserve(static_cast<std::uint32_t>(ReadPieceSize));
    const std::uint32_t room =
        std::min({head_.capacity - head_.length, HeadReadSize,
                  MaxHeadLength + static_cast<std::uint32_t>(ReadPieceSize) - head_.length});
    const std::int32_t count = stream.Read(free, static_cast<std::int32_t>(room));
    if (count <= 0) {
      return HeadResult::Ended;
    }
    if (head_.length == 0) {
      deadline = Clock::now() + std::chrono::seconds(headLimitSeconds);
    }
    head_.commit(static_cast<std::uint32_t>(count));
  }
  return HeadResult::Complete;
}

FramingFault RequestReader::frameBody() {
  bodyLength_ = 0;
  bodyReceived_ = 0;
  BodyFraming framing;
  const FramingFault fault = checkRequestHead(head_.data.get(), head_.headEnd, framing);
  // A chunked body's end is not the connection's to find (the relay does not
  // forward it), and a refused head's body is never read.
  bodyFramed_ = fault == FramingFault::None && !framing.transferEncoding;
  if (bodyFramed_ && framing.hasLength) {
    bodyLength_ = framing.length;
  }
  return fault;
}

bool RequestReader::bodyReadWhole() const {
  const std::uint64_t read = head_.bodyPosition - head_.headEnd + bodyReceived_;
  return bodyFramed_ && read == bodyLength_;
}

std::int32_t RequestReader::readBody(SocketStream& stream, void* buffer, std::int32_t maximum,
                                     std::int32_t bodyLimitSeconds) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  if (head_.isComplete() && head_.bodyPosition < head_.length) {
    const std::uint32_t count =
        std::min(static_cast<std::uint32_t>(maximum), head_.length - head_.bodyPosition);
    std::memcpy(buffer, head_.data.get() + head_.bodyPosition, count);
    head_.bodyPosition += count;
    return static_cast<std::int32_t>(count);
  }
  return receive(stream, buffer, maximum, bodyLimitSeconds);
}

std::int32_t RequestReader::receive(SocketStream& stream, void* buffer, std::int32_t maximum,
                                    std::int32_t bodyLimitSeconds) {
  LimitReceives(stream, bodyLimitSeconds);
  const std::int32_t count = stream.Read(buffer, maximum);
  if (count > 0) {
    bodyReceived_ += static_cast<std::uint64_t>(count);
  }
  return count;
}

void RequestReader::finishRequest(bool keep) {
  if (keep) {
    // Bytes past this request's body that came with it begin the next
    // request: pipelined requests are answered in order.
    head_.keepFrom(head_.bodyPosition);
  } else {
    head_.discard();
  }
}

bool RequestReader::getHeader(const char* name, SharedString& out) const {
  return findHeaderField(head_.data.get(), head_.headEnd, name, out);
}

}  // namespace obgw
