#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/heartbeat.h"
#include "service/watchdog.h"

namespace obgw {
namespace {

using std::chrono::milliseconds;

// A heartbeat without a loop is never overdue; with one, only once its last stamp is older than the limit.
TEST(Heartbeat, OverdueOnlyWhileALoopRunsAndHasNotTurned) {
  Heartbeat heartbeat;
  const auto now = Heartbeat::Clock::now();
  EXPECT_FALSE(heartbeat.Overdue(now + std::chrono::hours(1), milliseconds(10)));
  heartbeat.Begin();
  EXPECT_FALSE(heartbeat.Overdue(Heartbeat::Clock::now(), milliseconds(1000)));
  EXPECT_TRUE(heartbeat.Overdue(Heartbeat::Clock::now() + milliseconds(1500), milliseconds(1000)));
  heartbeat.Stamp();
  EXPECT_FALSE(heartbeat.Overdue(Heartbeat::Clock::now() + milliseconds(500), milliseconds(1000)));
  heartbeat.End();
  EXPECT_FALSE(heartbeat.Overdue(Heartbeat::Clock::now() + std::chrono::hours(1), milliseconds(10)));
}

// The pings follow the loop: they come while it is stamped, stop while it is not, and come again once it
// turns again; without an interval nothing runs.
TEST(WatchdogNotifier, PingsOnlyWhileTheLoopTurns) {
  Heartbeat heartbeat;
  std::atomic<int> pings{0};
  {
    const WatchdogNotifier none(heartbeat, std::chrono::microseconds(0), [&pings] { ++pings; });
    EXPECT_FALSE(none.Running());
  }
  heartbeat.Begin();
  std::atomic<bool> beating{true};
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      if (beating) {
        heartbeat.Stamp();
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  {
    const WatchdogNotifier notifier(heartbeat, milliseconds(300), [&pings] { ++pings; });
    ASSERT_TRUE(notifier.Running());
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_GE(pings.load(), 3);  // about one per 100 ms

    beating = false;
    // Past the stall limit (150 ms) and one ping period: no more pings.
    std::this_thread::sleep_for(milliseconds(400));
    const int stalled = pings.load();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(pings.load(), stalled);

    beating = true;
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_GE(pings.load(), stalled + 3);
  }
  // Ended with the notifier: no ping after it.
  const int ended = pings.load();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(pings.load(), ended);
  done = true;
  loop.join();
}

}  // namespace
}  // namespace obgw
