#include "http/uri.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace obgw {

namespace {

// Character tests on raw bytes; ASCII only, whatever the locale. Bytes above
// 127 belong to no class.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isMark(char c) { return c != '\0' && std::strchr("-_.!~*'()", c) != nullptr; }
bool isUnreserved(char c) { return isAlnum(c) || isMark(c); }
bool isOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return 0;
}

// Length of the escape at s: 3 for "%" and two hex digits, 2 for "%%", else
// 0. Reads past s[0] only while the bytes are not the terminating NUL.
std::size_t escapeLength(const char* s) {
  if (s[0] != '%') {
    return 0;
  }
  if (s[1] == '%') {
    return 2;
  }
  return isHex(s[1]) && isHex(s[2]) ? 3 : 0;
}

// Length of one character of a class (unreserved, escape, or one of `extra`)
// at s, or 0 when s does not start one.
std::size_t classLength(const char* s, const char* extra) {
  if (isUnreserved(s[0]) || isOneOf(s[0], extra)) {
    return 1;
  }
  return escapeLength(s);
}

constexpr const char* PcharExtra = ":@&=+$,";
constexpr const char* UricExtra = ";/?:@&=+$,";
constexpr const char* OpaqueExtra = ";?:@&=+$,";
constexpr const char* UserinfoExtra = ";:&=+$,";

// One shared cursor; each rule either advances it over what it matched or
// leaves it where the rule started.
class TargetParser {
 public:
  TargetParser(const char* text, ParsedTarget& result) : text_(text), cur_(text), result_(result) {}

  void parse() {
    if (scheme() && *cur_ == ':') {
      result_.scheme.assign(text_, static_cast<std::size_t>(cur_ - text_));
      ++cur_;
      const char* afterColon = cur_;
      if (!hierPart()) {
        cur_ = afterColon;
        opaquePart();
      }
      result_.kind = ParsedTarget::Absolute;  // scheme and colon alone suffice
      return;
    }
    cur_ = text_;
    if (absPath()) {
      result_.path.assign(text_, static_cast<std::size_t>(cur_ - text_));
      result_.kind = ParsedTarget::Path;
      if (*cur_ == '?') {
        ++cur_;
        record(result_.query, &TargetParser::uricRun);
      }
      if (*cur_ == '#') {
        ++cur_;
        record(result_.fragment, &TargetParser::uricRun);
      }
      return;
    }
    cur_ = text_;
    if (authority()) {
      result_.kind = ParsedTarget::Authority;
      return;
    }
    if (std::strcmp(text_, "*") == 0) {
      result_.kind = ParsedTarget::Asterisk;
    }
  }

 private:
  // Matches a rule that may match empty and stores its text in field.
  void record(SharedString& field, void (TargetParser::*rule)()) {
    const char* start = cur_;
    (this->*rule)();
    field.assign(start, static_cast<std::size_t>(cur_ - start));
  }

  void run(const char* extra) {
    while (const std::size_t n = classLength(cur_, extra)) {
      cur_ += n;
    }
  }
  void uricRun() { run(UricExtra); }
  void digitRun() {
    while (isDigit(*cur_)) {
      ++cur_;
    }
  }

  bool scheme() {
    if (!isAlpha(*cur_)) {
      return false;
    }
    ++cur_;
    while (isAlnum(*cur_) || isOneOf(*cur_, "+-.")) {
      ++cur_;
    }
    return true;
  }

  // "/" then segments of pchar, each with ";" parameters, separated by "/".
  // Empty segments and a trailing "/" belong to the path.
  bool absPath() {
    if (*cur_ != '/') {
      return false;
    }
    ++cur_;
    for (;;) {
      run(PcharExtra);
      if (*cur_ != ';' && *cur_ != '/') {
        return true;
      }
      ++cur_;
    }
  }

  bool hierPart() {
    const char* start = cur_;
    if (!netPath()) {
      if (!absPath()) {
        cur_ = start;
        return false;
      }
      result_.path.assign(start, static_cast<std::size_t>(cur_ - start));
    }
    // An absolute URI has no fragment: "#" simply ends the query.
    if (cur_ != start && *cur_ == '?') {
      ++cur_;
      record(result_.query, &TargetParser::uricRun);
    }
    return true;
  }

  bool netPath() {
    if (cur_[0] != '/' || cur_[1] != '/') {
      return false;
    }
    const char* start = cur_;
    cur_ += 2;
    if (!authority()) {
      cur_ = start;
      return false;
    }
    if (*cur_ != '\0') {
      const char* pathStart = cur_;
      if (absPath()) {
        result_.path.assign(pathStart, static_cast<std::size_t>(cur_ - pathStart));
      }
    }
    return true;
  }

  // "server" always counts as matched, so the "reg_name" alternative is never
  // reached; the authority has matched only when the server consumed text.
  bool authority() {
    const char* start = cur_;
    server();
    return cur_ != start;
  }

  void server() {
    const char* start = cur_;
    run(UserinfoExtra);
    const char* userinfoEnd = cur_;
    const bool hasUserinfo = *cur_ == '@';
    if (hasUserinfo) {
      ++cur_;
    } else {
      cur_ = start;
    }
    if (!host()) {
      cur_ = start;
      return;
    }
    if (hasUserinfo) {
      result_.userinfo.assign(start, static_cast<std::size_t>(userinfoEnd - start));
    }
    if (*cur_ == ':') {
      ++cur_;
      record(result_.port, &TargetParser::digitRun);
    }
  }

  bool host() {
    const char* start = cur_;
    if (hostname()) {
      result_.host.assign(start, static_cast<std::size_t>(cur_ - start));
      return true;
    }
    return ipv4Address();
  }

  // A letter or digit, then letters, digits, and "-" where a letter or digit
  // follows it. A top label must begin with a letter.
  bool label(bool top) {
    if (top ? !isAlpha(*cur_) : !isAlnum(*cur_)) {
      return false;
    }
    ++cur_;
    for (;;) {
      if (isAlnum(*cur_)) {
        ++cur_;
      } else if (*cur_ == '-' && isAlnum(cur_[1])) {
        cur_ += 2;
      } else {
        return true;
      }
    }
  }

  // Labels each followed by "." (while something follows the "."), then a top
  // label, then an optional ".". A dotted numeric host fails here, since the
  // top label needs a letter.
  bool hostname() {
    const char* start = cur_;
    const char* afterLastDot = cur_;
    while (label(false) && cur_[0] == '.' && cur_[1] != '\0') {
      ++cur_;
      afterLastDot = cur_;
    }
    cur_ = afterLastDot;
    if (!label(true)) {
      cur_ = start;
      return false;
    }
    if (*cur_ == '.') {
      ++cur_;
    }
    return true;
  }

  // Digits, then up to three times "." and digits (possibly none).
  bool ipv4Address() {
    if (!isDigit(*cur_)) {
      return false;
    }
    digitRun();
    for (int i = 0; i < 3 && *cur_ == '.'; ++i) {
      ++cur_;
      digitRun();
    }
    return true;
  }

  bool opaquePart() {
    const char* start = cur_;
    run(OpaqueExtra);
    return cur_ != start;
  }

  const char* const text_;
  const char* cur_;
  ParsedTarget& result_;
};

void decodeInPlace(SharedString& part) { part = percentDecode(part.get(), false); }

}  // namespace

SharedString percentDecode(const char* text, bool plusAsSpace) {
  SharedString decoded;
  if (text == nullptr) {
    return decoded;
  }
  std::string out;
  const char* s = text;
  while (*s != '\0') {
    if (*s == '%') {
      if (s[1] == '%') {
        out += '%';
        s += 2;
        continue;
      }
      if (s[1] == '\0' || s[2] == '\0') {
        break;  // a truncated escape ends the text
      }
      const char byte = static_cast<char>(hexValue(s[1]) * 16 + hexValue(s[2]));
      if (byte == '\0') {
        break;  // decoded parts are NUL-terminated: %00 ends the part
      }
      out += byte;
      s += 3;
      continue;
    }
    out += (plusAsSpace && *s == '+') ? ' ' : *s;
    ++s;
  }
  decoded.assign(out.data(), out.size());
  return decoded;
}

void composeTarget(const ParsedTarget& result, SharedString& sink) {
  if (result.path.get() != nullptr) {
    sink.append(result.path.get());
    if (result.query.get() != nullptr) {
      sink.append("?");
      sink.append(result.query.get());
    }
  }
  if (result.fragment.get() != nullptr) {
    sink.append("#");
    sink.append(result.fragment.get());
  }
}

bool parseRequestTarget(const char* text, ParsedTarget& result, SharedString& composed) {
  result = ParsedTarget{};
  if (text == nullptr) {
    return false;
  }
  TargetParser(text, result).parse();
  if (result.kind == ParsedTarget::Unparsed) {
    return false;
  }
  decodeInPlace(result.scheme);
  decodeInPlace(result.userinfo);
  decodeInPlace(result.host);
  decodeInPlace(result.port);
  decodeInPlace(result.path);
  decodeInPlace(result.fragment);
  composed.clear();
  composeTarget(result, composed);
  return true;
}

}  // namespace obgw
