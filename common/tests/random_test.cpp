#include "common/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace obgw {
namespace {

// Two fills of the whole buffer differ and reach its last byte: a fill that
// stops early or repeats would leave the sentinel or match.
TEST(FillRandomTest, FillsWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  bool lastByteChanged = false;
  for (int attempt = 0; attempt < 8 && !lastByteChanged; ++attempt) {
    first.back() = 0;
    ASSERT_TRUE(FillRandom(first.data(), first.size()));
    lastByteChanged = first.back() != 0;
  }
  EXPECT_TRUE(lastByteChanged);
  ASSERT_TRUE(FillRandom(second.data(), second.size()));
  EXPECT_NE(first, second);
  EXPECT_TRUE(FillRandom(nullptr, 0));
}

}  // namespace
}  // namespace obgw
