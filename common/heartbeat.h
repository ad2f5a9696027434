// A time stamp that a loop which must keep moving sets at each turn, for a watcher (the service manager's
// watchdog) to tell a loop that turns from one that is stuck. Lock-free: the loop never waits for the
// watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace obgw {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // The loop begins (and is stamped) and ends; a heartbeat without a running loop is not overdue (a
  // suspended gateway, or one that listens on demand, has no loop to watch).
  void Begin() {
    Stamp();
    loops_.fetch_add(1, std::memory_order_relaxed);
  }
  void End() { loops_.fetch_sub(1, std::memory_order_relaxed); }
  void Stamp() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // True when a loop runs and its last turn is more than limit ago.
  bool Overdue(Clock::time_point now, Clock::duration limit) const {
    if (loops_.load(std::memory_order_relaxed) <= 0) {
      return false;
    }
    return now - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) > limit;
  }

 private:
  std::atomic<int> loops_{0};
  std::atomic<Clock::rep> last_{0};
};

// The listeners' accept loops: what the watchdog pings for.
inline Heartbeat& AcceptLoopHeartbeat() {
  static Heartbeat heartbeat;
  return heartbeat;
}

}  // namespace obgw
