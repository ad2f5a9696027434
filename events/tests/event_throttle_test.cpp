#include "events/event_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_reporter.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"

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

TEST(EventThrottleTest, SummariesNameTheKindTheHostAndTheWindow) {
  EventThrottle throttle(2, 60);
  std::vector<std::string> summaries;
  int admitted = 0;
  for (int i = 0; i < 7; ++i) {
    admitted += AdmitThrottledLine(throttle, "192.0.2.9", "Non-SSL access attempts", 500, summaries) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 2);
  EXPECT_TRUE(summaries.empty());
  EXPECT_TRUE(AdmitThrottledLine(throttle, "192.0.2.9", "Non-SSL access attempts", 560, summaries));
  EXPECT_EQ(summaries,
            std::vector<std::string>{"Non-SSL access attempts: 5 more lines from host 192.0.2.9 in the "
                                     "last 60 seconds were not logged"});
}

TEST(EventThrottleTest, NoiseHasABudgetPerKindAndAddress) {
  testsupport::MapConfig config;
  config.values["EventSource"] = "obgw";
  testsupport::RecordingSink sink;
  EventReporter events(config, sink);
  // Kinds of this test only: the throttles are the process's.
  const struct {
    const char* what;
    const char* address;
    int lines;
    std::size_t reported;
  } cases[] = {
      {"test clear text", "192.0.2.1", 40, kNoiseLinesPerMinute},
      {"test clear text", "192.0.2.2", 3, 3},                    // another address: a budget of its own
      {"test no login", "192.0.2.1", 40, kNoiseLinesPerMinute},  // another kind too
  };
  for (const auto& c : cases) {
    sink.events.clear();
    for (int i = 0; i < c.lines; ++i) {
      (void)ReportNoiseWarning(events, c.address, c.what,
                               (std::string(c.what) + " from " + c.address).c_str());
    }
    EXPECT_EQ(sink.events.size(), c.reported) << c.what << " " << c.address;
    for (const EventRecord& event : sink.events) {
      EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
      EXPECT_EQ(event.message, std::string(c.what) + " from " + c.address);
    }
  }
  std::vector<std::string> summaries;
  EXPECT_FALSE(AdmitNoise("192.0.2.1", "test clear text", summaries));
  EXPECT_TRUE(AdmitNoise("192.0.2.1", "test other channel", summaries));
  EXPECT_TRUE(summaries.empty());
}

}  // namespace
}  // namespace obgw
