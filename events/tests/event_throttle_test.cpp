#include "events/event_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obgw {
namespace {

using Ended = std::vector<EventThrottle::Suppressed>;

int AdmittedOf(EventThrottle& throttle, const std::string& address, std::int64_t now, int tries,
               Ended& ended) {
  int admitted = 0;
  for (int i = 0; i < tries; ++i) {
    admitted += throttle.Admit(address, now, ended) ? 1 : 0;
  }
  return admitted;
}

TEST(EventThrottleTest, FirstLinesOfAWindowPassThenOneSummaryWithTheCount) {
  EventThrottle throttle(3, 60);
  Ended ended;
  EXPECT_EQ(AdmittedOf(throttle, "10.0.0.1", 1000, 200, ended), 3);
  EXPECT_TRUE(ended.empty());
  // Another address has its own budget.
  EXPECT_EQ(AdmittedOf(throttle, "10.0.0.2", 1010, 2, ended), 2);
  // Still inside the first window: nothing ends.
  EXPECT_FALSE(throttle.Admit("10.0.0.1", 1059, ended));
  EXPECT_TRUE(ended.empty());
  // The next event of anyone after the window closes it with its count.
  EXPECT_TRUE(throttle.Admit("10.0.0.3", 1060, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address, "10.0.0.1");
  EXPECT_EQ(ended[0].count, 198u);
  // A new window for the first address starts with a full budget.
  ended.clear();
  EXPECT_EQ(AdmittedOf(throttle, "10.0.0.1", 1061, 5, ended), 3);
  EXPECT_TRUE(ended.empty());  // 10.0.0.2 suppressed nothing: no summary
}

TEST(EventThrottleTest, AFullTableClosesTheOldestWindowAndAClockSetBackEndsWindows) {
  EventThrottle throttle(1, 60, 2);
  Ended ended;
  (void)AdmittedOf(throttle, "a", 100, 4, ended);
  (void)AdmittedOf(throttle, "b", 101, 1, ended);
  EXPECT_TRUE(throttle.Admit("c", 102, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address, "a");
  EXPECT_EQ(ended[0].count, 3u);

  ended.clear();
  (void)AdmittedOf(throttle, "c", 102, 3, ended);
  EXPECT_TRUE(throttle.Admit("c", 50, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address, "c");
  EXPECT_EQ(ended[0].count, 3u);
}

}  // namespace
}  // namespace obgw
