#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/scrambler.h"

namespace obgw {
namespace {

// Fixed vectors: values already stored in registries must keep decoding, so the constants may never change.
TEST(Scrambler, DecodesTable) {
  const struct {
    const char* text;
    bool ok;
    const char* payload;
  } cases[] = {
      {"000000004a", true, ""},        // empty payload: the check byte matches the generator alone
      {"000000004b", false, nullptr},  // check byte off by one
      {"785634125abe95", true, "Gw"},
      {"785634125ABE95", true, "Gw"},  // either case of hex digit
      {"785634125abe94", false, nullptr},
      {"785634125bbe95", false, nullptr},  // payload changed: the sum no longer matches
      {"0700000036a507152821", true, "abcde"},
      {"000000004", false, nullptr},    // 9 digits
      {"000000004a0", false, nullptr},  // 11 digits
      {"00000000", false, nullptr},     // too short
      {"", false, nullptr},
      {"g00000004a", false, nullptr},
      {"00000000 4a", false, nullptr},
      {"785634125abe9g", false, nullptr},
  };
  for (const auto& c : cases) {
    SharedString out("stale");
    EXPECT_EQ(DecodeScrambledText(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(out.get(), c.payload) << c.text;
    } else {
      EXPECT_EQ(out.get(), nullptr) << c.text;
    }
  }
  SharedString out;
  EXPECT_FALSE(DecodeScrambledText(nullptr, out));
}

TEST(Scrambler, NumberNeedsExactlyFourPayloadBytes) {
  std::uint32_t number = 0;
  ASSERT_TRUE(
      DecodeScrambledNumber("ffffffff1c4af8ec52", number));  // seed 0xffffffff wraps the first product
  EXPECT_EQ(number, 28U);
  // A valid scrambled text of 20 digits (5 payload bytes) is not a number.
  SharedString text;
  ASSERT_TRUE(DecodeScrambledText("0700000036a507152821", text));
  EXPECT_FALSE(DecodeScrambledNumber("0700000036a507152821", number));
  EXPECT_FALSE(DecodeScrambledNumber("785634125abe95", number));
  EXPECT_FALSE(DecodeScrambledNumber("ffffffff1c4af8ec53", number));
  EXPECT_FALSE(DecodeScrambledNumber("ffffffff1c4af8ecg2", number));
  EXPECT_FALSE(DecodeScrambledNumber(nullptr, number));
  EXPECT_EQ(number, 28U);  // failures leave the number alone
}

TEST(Scrambler, EncoderRoundTrips) {
  const std::string payloads[] = {"", "x", "account@example", std::string("a\xff\x80z", 4),
                                  std::string(300, 'p')};
  const std::uint32_t seeds[] = {0, 1, 0x10000, 0xffffffffU, RandomScrambleSeed()};
  for (const std::string& payload : payloads) {
    for (const std::uint32_t seed : seeds) {
      const std::string text = EncodeScrambledText(payload, seed);
      EXPECT_EQ(text.size(), 10 + 2 * payload.size());
      SharedString out;
      ASSERT_TRUE(DecodeScrambledText(text.c_str(), out)) << text;
      EXPECT_EQ(std::string(out.c_str(), out.length()), payload) << text;
    }
  }
  EXPECT_EQ(EncodeScrambledText("Gw", 0x12345678), "785634125abe95");
  for (const std::uint32_t number : {0U, 1U, 32U, 0x80000000U, 0xffffffffU}) {
    std::uint32_t decoded = 7;
    const std::string text = EncodeScrambledNumber(number, RandomScrambleSeed());
    ASSERT_TRUE(DecodeScrambledNumber(text.c_str(), decoded)) << text;
    EXPECT_EQ(decoded, number);
  }
}

}  // namespace
}  // namespace obgw
