// Scrambled configuration values ("MaxClient", "ParleyID", "ParleyPasswd"): hex text of a 4-byte seed (least
// significant byte first), the payload combined with bytes of a generator started at the seed, and a check
// byte. This keeps the values from being read at a glance; it is not encryption.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/shared_string.h"

namespace obgw {

// The generator: state := (state * multiplier + addend) mod modulus, in 32-bit unsigned arithmetic. The
// decoder and the tool that writes scrambled values both use these, and nothing else may.
inline constexpr std::uint32_t kScrambleMultiplier = 75;
inline constexpr std::uint32_t kScrambleAddend = 74;
inline constexpr std::uint32_t kScrambleModulus = 65537;

// The payload of a scrambled text; false (out emptied) when the text is absent, shorter than 10 digits, of
// odd length, holds a character that is not a hex digit, or fails the check byte.
bool DecodeScrambledText(const char* text, SharedString& out);
// The 4-byte payload of a scrambled text of exactly 18 digits, least significant byte first.
bool DecodeScrambledNumber(const char* text, std::uint32_t& out);

// The scrambled form (lower-case hex) of payload, starting the generator at seed.
std::string EncodeScrambledText(std::string_view payload, std::uint32_t seed);
std::string EncodeScrambledNumber(std::uint32_t number, std::uint32_t seed);
// A seed from the system's random source.
std::uint32_t RandomScrambleSeed();

}  // namespace obgw
