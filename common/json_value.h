// A small JSON reader and the one string quoting of the project: nftables
// rulesets, status reports, service records, event files and credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obgw {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // False on malformed text or nesting deeper than 64 levels; value is then
  // null. A lone surrogate escape reads as U+FFFD.
  static bool Parse(std::string_view text, JsonValue& value);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isObject() const { return kind_ == Kind::kObject; }

  // The text of a string, else empty.
  const std::string& text() const;
  double number() const { return number_; }
  // A number written as digits only (no sign, fraction or exponent) and no
  // larger than limit; false, out untouched, for any other value.
  bool wholeNumber(std::uint64_t limit, std::uint64_t& out) const;
  bool boolean() const { return boolean_; }
  // The elements of an array, else none.
  const std::vector<JsonValue>& items() const { return items_; }
  // The members of an object in their order, else none.
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
  // The member of that name, or a shared null value.
  const JsonValue& operator[](std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Appends text to out as the contents of a JSON string (without quotes).
// Control characters and DEL are escaped; bytes that are not valid UTF-8
// become U+FFFD, so the result is always valid JSON whatever the text.
void AppendJsonEscaped(std::string& out, std::string_view text);
// The same with the quotes.
void AppendJsonQuoted(std::string& out, std::string_view text);
// text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace obgw
