// Helpers on plain NUL-terminated texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

namespace obgw {

// An absent text starts with nothing but an absent prefix.
bool startsWith(const char* text, const char* prefix, bool caseSensitive);
// False when the text is shorter than the suffix.
bool endsWith(const char* text, const char* suffix, bool caseSensitive);

// The first n bytes of a and b are equal, ASCII letters compared without case.
bool equalsIgnoringCase(const char* a, const char* b, std::size_t n);
// The edits (insertions, deletions, replacements) that turn a into b, ASCII
// letters compared without case: how near a misspelt name is to a known one.
std::size_t editDistanceIgnoringCase(std::string_view a, std::string_view b);
// 0 to 15 for a hex digit of either case, -1 for anything else.
int hexDigitValue(char c);
// A whole decimal number of digits only (no sign, no blanks) from low to
// high: the rule of the numeric settings, where anything else keeps the
// default. False, out untouched, for an absent text or any other text.
bool parseWholeNumber(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& out);
// The number at the start of text, read the way atoi reads it: blanks, an
// optional sign, digits up to the first other character; 0 when there are
// none or the text is absent. Out-of-range values saturate instead of
// overflowing, where atoi's result is undefined.
std::int64_t leadingNumber64(const char* text);
// The same, held within 32 bits.
std::int32_t leadingNumber(const char* text);
// Appends the UTF-8 bytes of a code point (up to U+10FFFF).
void appendUtf8(std::string& out, std::uint32_t code);
// ASCII letters in lower case, every other byte as it is (header names,
// tokens; never locale-dependent).
std::string lowerAscii(std::string text);
// text without the blanks at its start and end.
std::string trimmed(const std::string& text, const char* blanks = " \t\r\n");
// "host:port" as URLs and Host headers write it: a host with a colon (an IPv6
// address) in brackets, "[2001:db8::1]:59392"; any other host as it is.
std::string joinHostPort(const std::string& host, const std::string& port);
// Offset of the first CR LF in data at or after from, or end when none.
std::uint32_t findLineEnd(const char* data, std::uint32_t from, std::uint32_t end);

}  // namespace obgw
