/*
 * Small text helpers that keep no state: comparing, parsing numbers, and building or trimming
 * strings. Those taking a lone C string handle null themselves, while the ones with a length or
 * range trust the caller's bounds. Strict parsing reports failure and leaves its output alone; the
 * lenient kind returns 0 or the nearest limit instead. Case is folded in two ways: some helpers
 * change only A to Z, others use the C library's locale-dependent functions.
 */
#include "common/text.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

namespace obgw {

bool startsWith(const char* text, const char* prefix, bool caseSensitive) {
  if (text == nullptr || prefix == nullptr) {
    return text == nullptr && prefix == nullptr;
  }
  // No length check is needed: a text shorter than the prefix differs at its NUL and the
  // comparison stops there. An empty prefix compares 0 characters and matches.
  const std::size_t n = std::strlen(prefix);
  return caseSensitive ? std::strncmp(text, prefix, n) == 0 : strncasecmp(text, prefix, n) == 0;
}

bool endsWith(const char* text, const char* suffix, bool caseSensitive) {
  // Two nulls do not match here, unlike in startsWith. appendPathComponent relies on a null text
  // ending with nothing.
  if (text == nullptr || suffix == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  const std::size_t n = std::strlen(suffix);
  // Must come before the subtraction below, which would wrap for a suffix longer than the text.
  if (length < n) {
    return false;
  }
  const char* tail = text + (length - n);
  return caseSensitive ? std::strcmp(tail, suffix) == 0 : strcasecmp(tail, suffix) == 0;
}

// Compares exactly n bytes and does not stop at a NUL, so both sides need n readable bytes. With n
// of 0 they are equal.
bool equalsIgnoringCase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Counts the fewest insertions, deletions and replacements that turn a into b, keeping one row of
// the table instead of all. Before pass i, row[j] is the distance from the first i - 1 characters
// of a to the first j of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the result is
// 1.
std::size_t editDistanceIgnoringCase(std::string_view a, std::string_view b) {
  // The cast matters: tolower is undefined for negative values, which a plain char can have.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool parseWholeNumber(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  std::uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    // Checked before each step, so the value never passes high (nor wraps).
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // With high 65535, "65536" reaches 6553, which passes, and becomes 65530. The next check then
    // refuses the digit 6 because only 5 is left.
    if (value > high / 10) {
      return false;
    }
    value *= 10;
    if (digit > high - value) {
      return false;
    }
    value += digit;
  }
  if (value < low) {
    return false;
  }
  // Written only on success, so callers can keep a default in out.
  out = value;
  return true;
}

std::int64_t leadingNumber64(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // The magnitude stops one past the largest value, which is the smallest
  // negative one.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const auto digit = static_cast<std::uint64_t>(*text - '0');
    // The test runs before the multiplication, so nothing wraps. Once value is kLimit it stays
    // there, however many digits follow.
    value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
  }
  if (negative) {
    // kLimit does not fit in a signed 64-bit integer, so it is mapped to the minimum directly and
    // not converted and negated.
    return value == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  return value == kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

std::int32_t leadingNumber(const char* text) {
  // Narrowed from the saturated 64-bit value, so even a number too long for 64 bits ends at the
  // right 32-bit limit.
  const std::int64_t value = leadingNumber64(text);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::uint32_t findLineEnd(const char* data, std::uint32_t from, std::uint32_t end) {
  // Written as i + 1 < end because end - 1 would wrap for an end of 0. A "\r" in the last position
  // is not a line end yet, so the result is end, as when none is found.
  for (std::uint32_t i = from; i + 1 < end; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') {
      return i;
    }
  }
  return end;
}

// The first byte carries the sequence length and the top bits, and each later byte six more bits:
// 0xE9 becomes 0xC3 0xA9. The code is not checked here, so the caller must pass a valid code
// point.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string trimmed(const std::string& text, const char* blanks) {
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return "";
  }
  // A non-blank character exists at this point, so the second search cannot fail. For "  ab "
  // begin is 2 and the last is 3, which gives length 2.
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // front() needs a non-empty host, which the colon found first guarantees.
  if (host.find(':') != std::string::npos && host.front() != '[') {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

}  // namespace obgw
