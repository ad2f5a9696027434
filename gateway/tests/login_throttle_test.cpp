/*
 * Feeds LoginThrottle plain numbers as times, so window and cool-down edges are exact and nothing
 * sleeps. configure takes the failure limit, the window and the cool-down, in that order; failed
 * and succeeded then change what is kept for an address, and throttled reads it and hands back a
 * delay. Each test builds its own throttle, so no state carries over.
 */
#include "gateway/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obgw {
namespace {

TEST(LoginThrottleTest, CoolDownAfterTheLimitWithinTheWindow) {
  LoginThrottle throttle;
  throttle.configure({3, 60, 100});
  std::int32_t delay = 0;
  // Failures spread beyond the window never add up.
  throttle.failed("a", 0);
  throttle.failed("a", 30);
  throttle.failed("a", 61);
  // At 62 the failure at 0 is older than the window of 60, which leaves those at 30 and 61, one
  // short of the limit.
  EXPECT_FALSE(throttle.throttled("a", 62, delay));
  throttle.failed("a", 62);
  throttle.failed("a", 63);
  ASSERT_TRUE(throttle.throttled("a", 63, delay));
  // Each positive answer raises the next delay for that address, so this first 250 is saved before
  // the call for b reuses the variable.
  std::vector<std::int32_t> delays{delay};
  EXPECT_FALSE(throttle.throttled("b", 63, delay));

  // The delay doubles up to its cap, during the cool-down only.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(throttle.throttled("a", 100, delay));
    delays.push_back(delay);
  }
  EXPECT_EQ(delays, (std::vector<std::int32_t>{250, 500, 1000, 2000, 4000, 4000, 4000}));
  // The cool-down of 100 runs from the failure at 63, so 162 is still blocked and 163 is free;
  // asking in between does not extend it.
  EXPECT_TRUE(throttle.throttled("a", 162, delay));
  EXPECT_FALSE(throttle.throttled("a", 163, delay));
  // A fresh start: one failure does not block again.
  throttle.failed("a", 164);
  EXPECT_FALSE(throttle.throttled("a", 164, delay));
}

TEST(LoginThrottleTest, SuccessForgetsAndOffMeansOff) {
  LoginThrottle throttle;
  throttle.configure({2, 60, 100});
  std::int32_t delay = 0;
  throttle.failed("a", 0);
  throttle.succeeded("a");
  // With a limit of 2 this would block if the success had not dropped the failure at 0.
  throttle.failed("a", 1);
  EXPECT_FALSE(throttle.throttled("a", 1, delay));

  throttle.configure({0, 60, 100});
  for (int i = 0; i < 100; ++i) {
    throttle.failed("a", 2);
  }
  EXPECT_FALSE(throttle.throttled("a", 2, delay));
  // A limit of 0 also leaves nothing of the entry made by the failure at 1.
  EXPECT_EQ(throttle.size(), 0u);
}

TEST(LoginThrottleTest, IPv6AddressesCountByTheirSubnet) {
  const struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fd00:1::2", "fd00:1::/64"},
      {"::1", "::/64"},
      {"0.0.0.0", "0.0.0.0"},
      {"not:an address", "not:an address"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(LoginThrottleKey(k.address), k.key) << k.address;
  }

  // A guesser that takes a new address of its /64 for every try is still
  // one client; its neighbouring /64 and IPv4 clients are not.
  LoginThrottle throttle;
  throttle.configure({3, 60, 100});
  std::int32_t delay = 0;
  throttle.failed("2001:db8:1:2::1", 0);
  throttle.failed("2001:db8:1:2::2", 1);
  throttle.failed("2001:db8:1:2:ffff::3", 2);
  EXPECT_TRUE(throttle.throttled("2001:db8:1:2::4", 3, delay));
  EXPECT_FALSE(throttle.throttled("2001:db8:1:3::1", 3, delay));
  throttle.failed("192.0.2.1", 3);
  throttle.failed("192.0.2.2", 3);
  throttle.failed("192.0.2.3", 3);
  EXPECT_FALSE(throttle.throttled("192.0.2.4", 3, delay));
  // One entry for the shared /64 and three for the failed IPv4 addresses; asking about the other
  // two addresses adds none.
  EXPECT_EQ(throttle.size(), 4u);
}

TEST(LoginThrottleTest, MemoryIsBoundedOldestGoFirst) {
  LoginThrottle throttle(3);
  throttle.configure({1, 60, 100});
  std::int32_t delay = 0;
  for (int i = 0; i < 10; ++i) {
    throttle.failed("10.0.0." + std::to_string(i), i);
    EXPECT_LE(throttle.size(), 3u);
  }
  EXPECT_TRUE(throttle.throttled("10.0.0.9", 20, delay));
  // Its failure at 0 would block until 100, so a free answer at 20 shows that the entry was
  // evicted.
  EXPECT_FALSE(throttle.throttled("10.0.0.0", 20, delay));
}

TEST(LoginThrottleTest, EventLinesPerWindowThenOneSummary) {
  LoginThrottle throttle;
  throttle.configure({2, 60, 100});
  std::vector<EventThrottle::Suppressed> ended;
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    admitted += throttle.admitEvent("a", 10, ended) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 3);
  EXPECT_TRUE(ended.empty());
  // 70 is 10 plus the window of 60, so an event from b is enough to close a's window and report
  // the 1000 - 3 = 997 lines held back.
  EXPECT_TRUE(throttle.admitEvent("b", 70, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address, "a");
  EXPECT_EQ(ended[0].count, 997u);
}

}  // namespace
}  // namespace obgw
