#include "gateway/control_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace obgw {
namespace {

// Both the size of the stack buffer and the upper limit of one read in CmtpMessage::readBody.
constexpr std::int32_t kBodyReadPiece = 512;
constexpr char kLineEnds[] = "\r\n";

// A position just past the line end at pos: one character, plus one more
// when the next is LF (so CR LF, and also LF LF, count as one line end).
std::size_t StepOverLineEnd(const std::string& text, std::size_t pos) {
  ++pos;
  if (pos < text.size() && text[pos] == '\n') {
    ++pos;
  }
  return pos;
}

// The value of Content-Length read the way atoi reads it (leading blanks,
// a sign, leading digits; 0 when there are none), held within 32 bits.
bool GetContentLength(ControlConnection& connection, std::int32_t& out) {
  out = 0;
  SharedString value;
  if (!connection.getHeader("Content-Length", value)) {
    return false;
  }
  out = leadingNumber(value.c_str());
  return true;
}

}  // namespace

// The result holds no raw CR or LF, so a value cannot end its own line. A null value gives an
// empty text.
std::string escapeControlValue(const char* value) {
  std::string out;
  if (value == nullptr) {
    return out;
  }
  out.reserve(std::strlen(value));
  for (const char* p = value; *p != '\0'; ++p) {
    switch (*p) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// One pass from left to right, each backslash taking the next byte with it: two backslashes
// followed by n give a backslash and an n, not a line feed.
std::string unescapeControlValue(const char* value, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == length) {
      break;  // a lone trailing backslash is dropped
    }
    const char escaped = value[i];
    out += escaped == 'r' ? '\r' : escaped == 'n' ? '\n' : escaped;
  }
  return out;
}

bool sendControlError(ControlConnection& connection, const char* status) {
  // Comes before endHeaders, which writes "Connection: close" only when keep-alive is already off.
  connection.disableKeepAlive();
  if (!connection.sendStatusHead(status)) {
    return false;
  }
  if (!connection.sendBytes(kControlServerInfoHeader, std::strlen(kControlServerInfoHeader))) {
    return false;
  }
  return connection.endHeaders();
}

// The headers are checked before any body byte is read; each refusal turns keep-alive off, as the
// unread body would otherwise stand before the next request.
std::unique_ptr<CmtpMessage> openControlMessage(ControlConnection& connection, std::uint32_t maxLength) {
  std::int32_t announced = 0;
  if (!GetContentLength(connection, announced)) {
    sendControlError(connection, "411 Length Required");
    return nullptr;
  }
  // Taken unsigned, a negative length is above any limit.
  if (static_cast<std::uint32_t>(announced) > maxLength) {
    sendControlError(connection, "413 Request Entity Too Large");
    return nullptr;
  }
  SharedString type;
  if (!connection.getHeader("Content-Type", type) || !type.startsWith(kControlContentType, true)) {
    sendControlError(connection, "415 Unsupported Media Type");
    return nullptr;
  }
  auto message = std::make_unique<CmtpMessage>(connection);
  // A body cut short still yields a message: the caller gets non-null, and parseStartLine and
  // getField then answer false.
  message->readBody(static_cast<std::uint32_t>(announced));
  return message;
}

void CmtpMessage::readBody(std::uint32_t announced) {
  body_.clear();
  bodyComplete_ = false;
  // An announced length of 0 leaves bodyComplete_ false, so an empty body is refused like one cut
  // short.
  if (announced == 0) {
    return;
  }
  char piece[kBodyReadPiece];
  while (body_.size() < announced) {
    // Never asks for more than is still missing: 1200 announced bytes are read as at most 512, 512
    // and 176 when each read is filled.
    const auto missing =
        static_cast<std::int32_t>(std::min<std::size_t>(announced - body_.size(), kBodyReadPiece));
    const std::int32_t got = connection_.readBody(piece, missing);
    if (got <= 0) {
      break;
    }
    body_.append(piece, static_cast<std::size_t>(std::min(got, missing)));
  }
  // Compared before the cut at the first NUL, or a fully received body with a NUL in it would
  // count as incomplete.
  bodyComplete_ = body_.size() == announced;
  // The body is text: a NUL byte ends it, as it would end a C string.
  body_.resize(std::strlen(body_.c_str()));
}

void CmtpMessage::setBody(std::string body, bool complete) {
  body_ = std::move(body);
  body_.resize(std::strlen(body_.c_str()));
  bodyComplete_ = complete;
  // Drops the parsed parts and fieldsStart_ of an earlier body, whose offsets would not fit the
  // new one.
  startLineParsed_ = false;
}

// Parses once and answers from the stored parts afterwards. For "Request RMAP/1.0" CR LF
// "Method:", the protocol starts at 8, the slash is at 12, the version ends at 16, the method line
// starts at 18 and its value at 25.
bool CmtpMessage::parseStartLine(SharedString& protocol, SharedString& version, SharedString& method) {
  if (!bodyComplete_) {
    return false;
  }
  if (!startLineParsed_) {
    static constexpr char kRequest[] = "Request ";
    static constexpr char kMethod[] = "Method:";
    if (body_.compare(0, sizeof kRequest - 1, kRequest) != 0) {
      return false;
    }
    const std::size_t protocolStart = sizeof kRequest - 1;
    // Looking for the slash and the line ends together keeps the slash on the first line; a slash
    // further down does not count.
    const std::size_t slash = body_.find_first_of("/\r\n", protocolStart);
    if (slash == std::string::npos || body_[slash] != '/') {
      return false;
    }
    const std::size_t versionEnd = body_.find_first_of(kLineEnds, slash + 1);
    if (versionEnd == std::string::npos) {
      return false;
    }
    const std::size_t methodLine = StepOverLineEnd(body_, versionEnd);
    // methodLine is at most body_.size(), where compare sees an empty rest; a larger position
    // would throw.
    if (body_.compare(methodLine, sizeof kMethod - 1, kMethod) != 0) {
      return false;
    }
    const std::size_t methodStart = methodLine + sizeof kMethod - 1;
    const std::size_t methodEnd = body_.find_first_of(kLineEnds, methodStart);
    if (methodEnd == std::string::npos) {
      return false;
    }
    // Stored only after all checks have passed, so a failed parse leaves no partial result.
    protocol_.assign(body_.data() + protocolStart, slash - protocolStart);
    version_.assign(body_.data() + slash + 1, versionEnd - slash - 1);
    method_.assign(body_.data() + methodStart, methodEnd - methodStart);
    fieldsStart_ = StepOverLineEnd(body_, methodEnd);
    startLineParsed_ = true;
  }
  protocol = protocol_;
  version = version_;
  method = method_;
  return true;
}

bool CmtpMessage::getField(const char* name, SharedString& value) {
  if (!bodyComplete_ || name == nullptr) {
    return false;
  }
  if (!startLineParsed_) {
    SharedString protocol;
    SharedString version;
    SharedString method;
    if (!parseStartLine(protocol, version, method)) {
      return false;
    }
  }
  const std::size_t nameLength = std::strlen(name);
  std::size_t line = fieldsStart_;
  if (line >= body_.size()) {
    return false;
  }
  for (;;) {
    // The key ends at the colon or the line end, so the whole key must match: "Nonce" does not
    // find "Nonce2:x". An empty name matches nothing, because a key needs at least one character.
    std::size_t keyEnd = body_.find_first_of(":\r\n", line);
    if (keyEnd == std::string::npos) {
      keyEnd = body_.size();
    }
    const std::size_t keyLength = keyEnd - line;
    if (keyLength >= 1 && keyLength == nameLength && body_.compare(line, keyLength, name) == 0) {
      break;
    }
    const std::size_t lineEnd = body_.find_first_of(kLineEnds, line);
    if (lineEnd == std::string::npos) {
      return false;
    }
    line = StepOverLineEnd(body_, lineEnd);
    if (line >= body_.size()) {
      return false;
    }
  }
  // The first line with this key decides, even when it has no colon.
  const std::size_t colon = line + nameLength;
  if (colon >= body_.size() || body_[colon] != ':') {
    return false;
  }
  const std::size_t valueStart = colon + 1;
  std::size_t valueEnd = body_.find_first_of(kLineEnds, valueStart);
  if (valueEnd == std::string::npos) {
    valueEnd = body_.size();
  }
  if (valueEnd == valueStart) {
    return true;
  }
  // Unescaped only after the line was cut out, so an escaped CR or LF in the value cannot be taken
  // for the line end.
  const std::string unescaped = unescapeControlValue(body_.data() + valueStart, valueEnd - valueStart);
  value.assign(unescaped.c_str(), unescaped.size());
  return true;
}

bool CmtpMessage::beginResponse(const char* protocol, const char* version, const char* method,
                                const char* result) {
  if (responseState_ != 0) {
    return false;
  }
  // Lines are built whole rather than formatted, so no length limit applies.
  response_ = "Response ";
  response_ += protocol != nullptr ? protocol : "";
  response_ += '/';
  response_ += version != nullptr ? version : "";
  response_ += "\r\nResult:";
  response_ += result != nullptr ? result : "";
  response_ += "\r\n";
  if (method != nullptr) {
    response_ += "Method:";
    response_ += method;
    response_ += "\r\n";
  }
  responseState_ = 1;
  return true;
}

// Only the value is escaped; the name goes in as given.
bool CmtpMessage::addField(const char* name, const char* value) {
  if (responseState_ != 1) {
    return false;
  }
  response_ += name != nullptr ? name : "";
  response_ += ':';
  response_ += escapeControlValue(value);
  response_ += "\r\n";
  return true;
}

bool CmtpMessage::send() {
  if (responseState_ != 1) {
    return false;
  }
  // The final empty line; kept out of response_ until the write succeeds,
  // so that a retry after a failed write sends the same bytes.
  const std::size_t bodyLength = response_.size() + 2;
  SharedString protocol;
  std::string out;
  out.reserve(bodyLength + 256);
  out += connection_.getVariable("SERVER_PROTOCOL", protocol) ? protocol.c_str() : "HTTP/1.1";
  out += " 200 OK\r\nDate: ";
  out += connection_.httpDate();
  out += "\r\nContent-Length: ";
  out += std::to_string(bodyLength);
  out += "\r\nContent-Type: application/x-cmtp; charset=UTF-8\r\n";
  out += kControlServerInfoHeader;
  // The header block ends as every other answer's does.
  if (connection_.willClose()) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  out += response_;
  out += "\r\n";
  if (!connection_.sendBytes(out.data(), out.size())) {
    return false;
  }
  response_ += "\r\n";
  responseState_ = 2;
  return true;
}

}  // namespace obgw
