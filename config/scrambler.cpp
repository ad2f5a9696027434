/*
 * Converts between plain configuration values and their scrambled hex form. Both directions start
 * the same generator at the seed carried in the first four bytes, advance it once before each byte
 * and combine the byte with the low eight bits of the state. The last byte is the sum of the plain
 * bytes, combined in the same way, and decoding compares it with a sum of its own. The number
 * functions are the text functions with a payload of exactly four bytes.
 */
#include "config/scrambler.h"

#include <cstring>
#include <random>
#include <vector>

#include "common/text.h"

namespace obgw {

namespace {

// The product wraps at 32 bits only for a large seed; after one step the state is below the
// modulus. From 1 the states run 149, 11249, 57305.
std::uint32_t Advance(std::uint32_t state) {
  return (state * kScrambleMultiplier + kScrambleAddend) % kScrambleModulus;
}

// The plain payload of a scrambled text, or false.
bool Decode(const char* text, std::vector<std::uint8_t>& payload) {
  payload.clear();
  if (text == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  // Ten digits are the least that pass: four seed bytes and the check byte, with an empty payload.
  if (length < 9 || length % 2 != 0) {
    return false;
  }
  std::vector<std::uint8_t> bytes(length / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  std::uint32_t state =
      bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  std::uint8_t sum = 0;
  // Starts after the seed and stops before the last byte, which is the check byte and not payload.
  for (std::size_t i = 4; i + 1 < bytes.size(); ++i) {
    state = Advance(state);
    const auto plain = static_cast<std::uint8_t>(bytes[i] ^ (state & 0xff));
    payload.push_back(plain);
    sum = static_cast<std::uint8_t>(sum + plain);
  }
  // The check byte takes a generator step of its own, as it does in EncodeScrambledText.
  state = Advance(state);
  if (static_cast<std::uint8_t>(bytes.back() ^ (state & 0xff)) != sum) {
    payload.clear();
    return false;
  }
  return true;
}

}  // namespace

bool DecodeScrambledText(const char* text, SharedString& out) {
  out.clear();
  std::vector<std::uint8_t> payload;
  if (!Decode(text, payload)) {
    return false;
  }
  // An empty vector may give a null data pointer, so an empty payload is passed as "".
  out.assign(reinterpret_cast<const char*>(payload.data()) != nullptr
                 ? reinterpret_cast<const char*>(payload.data())
                 : "",
             payload.size());
  return true;
}

bool DecodeScrambledNumber(const char* text, std::uint32_t& out) {
  std::vector<std::uint8_t> payload;
  // Eighteen digits are nine bytes: four of seed, four of payload and one check byte. The test
  // therefore guarantees payload[0] to payload[3] below; on failure out is left as it was.
  if (text == nullptr || std::strlen(text) != 18 || !Decode(text, payload)) {
    return false;
  }
  out = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (static_cast<std::uint32_t>(payload[3]) << 24);
  return true;
}

// With seed 1 and payload "A", the seed gives 01000000, 0x41 combined with 0x95 gives d4, and the
// sum 0x41 combined with 0xf1 gives b0: "01000000d4b0".
std::string EncodeScrambledText(std::string_view payload, std::uint32_t seed) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  auto put = [&text](std::uint8_t byte) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  };
  for (int i = 0; i < 4; ++i) {
    put(static_cast<std::uint8_t>(seed >> (8 * i)));
  }
  std::uint32_t state = seed;
  std::uint8_t sum = 0;
  for (const char c : payload) {
    const auto plain = static_cast<std::uint8_t>(c);
    state = Advance(state);
    put(static_cast<std::uint8_t>(plain ^ (state & 0xff)));
    sum = static_cast<std::uint8_t>(sum + plain);
  }
  state = Advance(state);
  put(static_cast<std::uint8_t>(sum ^ (state & 0xff)));
  return text;
}

std::string EncodeScrambledNumber(std::uint32_t number, std::uint32_t seed) {
  const char bytes[4] = {static_cast<char>(number & 0xff), static_cast<char>((number >> 8) & 0xff),
                         static_cast<char>((number >> 16) & 0xff), static_cast<char>((number >> 24) & 0xff)};
  return EncodeScrambledText(std::string_view(bytes, 4), seed);
}

std::uint32_t RandomScrambleSeed() {
  std::random_device source;
  return static_cast<std::uint32_t>(source());
}

}  // namespace obgw
