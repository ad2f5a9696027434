/*
 * Reads JSON text into a tree of JsonValue and writes text as JSON strings. Parse empties the
 * value, then a JsonParser moves through the text by recursive descent with position_ as its one
 * cursor: ParseValue picks a routine by the first character, and arrays and objects call it again
 * for their contents. A failure at any step passes straight up, and Parse then drops the
 * half-built tree. The lookups read the finished tree without changing it. The writing side keeps
 * no state: JsonQuote builds on AppendJsonQuoted, which puts quotes around what AppendJsonEscaped
 * appends.
 */
#include "common/json_value.h"

#include <cstdlib>

#include "common/text.h"

namespace obgw {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  bool ParseDocument(JsonValue& value) {
    if (!ParseValue(value, 0)) {
      return false;
    }
    // Nothing but white space may follow the top value, so "{} x" is refused although the object
    // itself parsed.
    SkipSpace();
    return position_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r')) {
      ++position_;
    }
  }

  bool Consume(std::string_view word) {
    // position_ stays at or below the size, so substr cannot throw; at the very end it gives an
    // empty view, which matches none of the words asked for.
    if (text_.substr(position_, word.size()) != word) {
      return false;
    }
    position_ += word.size();
    return true;
  }

  // Fills value, which must be freshly constructed, since the branches set just the fields of
  // their own kind. The top value has depth 0 and contents get depth + 1; the check bounds the
  // recursion, and with it the stack that hostile nesting could use.
  bool ParseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) {
      return false;
    }
    SkipSpace();
    if (position_ >= text_.size()) {
      return false;
    }
    const char c = text_[position_];
    if (c == '{') {
      return ParseObject(value, depth);
    }
    if (c == '[') {
      return ParseArray(value, depth);
    }
    if (c == '"') {
      value.kind_ = JsonValue::Kind::kString;
      return ParseString(value.text_);
    }
    if (Consume("null")) {
      value.kind_ = JsonValue::Kind::kNull;
      return true;
    }
    if (Consume("true")) {
      value.kind_ = JsonValue::Kind::kBool;
      value.boolean_ = true;
      return true;
    }
    if (Consume("false")) {
      // boolean_ keeps its default of false, which holds because value arrives fresh.
      value.kind_ = JsonValue::Kind::kBool;
      return true;
    }
    // Whatever is left must be a number; a character that cannot be part of one makes ParseNumber
    // fail with nothing taken.
    return ParseNumber(value);
  }

  bool ParseNumber(JsonValue& value) {
    const size_t start = position_;
    // Gathers the longest run of characters that can occur in a number, in whatever order; strtod
    // judges the order below.
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++position_;
      } else {
        break;
      }
    }
    if (position_ == start) {
      return false;
    }
    // The number keeps its text, for readers that want it whole.
    value.text_ = text_.substr(start, position_ - start);
    char* end = nullptr;
    value.number_ = std::strtod(value.text_.c_str(), &end);
    value.kind_ = JsonValue::Kind::kNumber;
    // strtod must have used the whole run. For "1-2" it stops at the minus sign, so *end is not
    // the NUL and the text is refused.
    return end != nullptr && *end == '\0';
  }

  // Reads four hex digits at the cursor, shifting the earlier ones up by four bits each time:
  // "00e9" gives 0xe9. On failure code may hold a partial value.
  bool ParseHex4(unsigned& code) {
    if (position_ + 4 > text_.size()) {
      return false;
    }
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Decodes a string into out, with the cursor on its opening quote. Serves both string values and
  // member names. Running out of text before the closing quote is a failure.
  bool ParseString(std::string& out) {
    ++position_;  // the opening quote
    out.clear();
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') {
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (position_ >= text_.size()) {
        return false;
      }
      const char e = text_[position_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!ParseHex4(code)) {
            return false;
          }
          if (code >= 0xd800 && code < 0xdc00 && Consume("\\u")) {
            unsigned low = 0;
            if (!ParseHex4(low) || low < 0xdc00 || low > 0xdfff) {
              return false;
            }
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          } else if (code >= 0xd800 && code <= 0xdfff) {
            // A lone surrogate has no UTF-8 form: what it stood for is lost.
            code = 0xfffd;
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ParseArray(JsonValue& value, int depth) {
    ++position_;
    value.kind_ = JsonValue::Kind::kArray;
    SkipSpace();
    if (Consume("]")) {
      return true;
    }
    for (;;) {
      // The element is parsed in place. The reference from back() stays valid because the nested
      // call adds to the element's own vectors, not to this one.
      value.items_.emplace_back();
      if (!ParseValue(value.items_.back(), depth + 1)) {
        return false;
      }
      SkipSpace();
      if (Consume("]")) {
        return true;
      }
      // After a comma the loop demands another value, so "[1,]" fails when ParseValue meets the
      // bracket.
      if (!Consume(",")) {
        return false;
      }
    }
  }

  bool ParseObject(JsonValue& value, int depth) {
    ++position_;
    value.kind_ = JsonValue::Kind::kObject;
    SkipSpace();
    if (Consume("}")) {
      return true;
    }
    for (;;) {
      SkipSpace();
      // Checked before ParseString, which skips one character without looking at it. This also
      // refuses a comma right before the closing brace.
      if (position_ >= text_.size() || text_[position_] != '"') {
        return false;
      }
      std::string name;
      if (!ParseString(name)) {
        return false;
      }
      SkipSpace();
      if (!Consume(":")) {
        return false;
      }
      // A repeated name is kept as a further member; lookups return the first, so {"a":1,"a":2}
      // reads as 1 for "a".
      value.members_.emplace_back(std::move(name), JsonValue());
      if (!ParseValue(value.members_.back().second, depth + 1)) {
        return false;
      }
      SkipSpace();
      if (Consume("}")) {
        return true;
      }
      if (!Consume(",")) {
        return false;
      }
    }
  }

  // A view, not a copy: the caller's text must stay alive while the parser runs.
  std::string_view text_;
  size_t position_ = 0;
};

bool JsonValue::Parse(std::string_view text, JsonValue& value) {
  // The parser appends to items_ and members_ and relies on defaults, so anything left from an
  // earlier use has to go first.
  value = JsonValue();
  JsonParser parser(text);
  if (!parser.ParseDocument(value)) {
    value = JsonValue();
    return false;
  }
  return true;
}

const std::string& JsonValue::text() const {
  static const std::string kNone;
  // text_ also holds the digits of a number, so the kind decides. The static empty string keeps
  // the returned reference valid.
  return kind_ == Kind::kString ? text_ : kNone;
}

// Works on the kept text instead of the double, which cannot hold every integer above 2^53
// exactly.
bool JsonValue::wholeNumber(std::uint64_t limit, std::uint64_t& out) const {
  if (kind_ != Kind::kNumber) {
    return false;
  }
  std::uint64_t value = 0;
  for (const char c : text_) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value can neither pass limit nor overflow. With limit 65535 and
    // value 6553, the digit 5 passes as (65535 - 5) / 10 is 6553, while 6 fails as (65535 - 6) /
    // 10 is 6552.
    if (digit > limit || value > (limit - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// A missing name, or a value that is not an object, gives the shared null, so lookups can be
// chained without checking each step. The search is linear.
const JsonValue& JsonValue::operator[](std::string_view name) const {
  static const JsonValue kNullValue;
  for (const auto& member : members_) {
    if (member.first == name) {
      return member.second;
    }
  }
  return kNullValue;
}

// Tells a member whose value is null from one that is absent, which operator[] cannot.
bool JsonValue::has(std::string_view name) const {
  for (const auto& member : members_) {
    if (member.first == name) {
      return true;
    }
  }
  return false;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, or cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Needs i below the size. The length tests come before the continuation tests so that no byte
  // past the end is read.
  const std::size_t left = text.size() - i;
  const unsigned char b0 = byte(i);
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && continuation(i + 1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) {
      return 0;
    }
    const unsigned char b1 = byte(i + 1);
    // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one above 0x9F encodes a
    // surrogate, as in ED A0 80 for U+D800.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
      return 0;
    }
    const unsigned char b1 = byte(i + 1);
    // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F lies beyond
    // U+10FFFF.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\\ufffd";
        // Moves on by a single byte, so that a valid sequence right after a bad one is still
        // found. ED A0 80 therefore becomes three replacement characters.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendJsonEscaped(out, text);
  out += '"';
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  AppendJsonQuoted(out, text);
  return out;
}

}  // namespace obgw
