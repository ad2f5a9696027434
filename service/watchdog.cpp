/*
 * Pings from a thread of its own while the heartbeat is not overdue, until the destructor sets the
 * stop flag, wakes the thread and joins it.
 */
#include "service/watchdog.h"

#include <utility>

#include "platform/os/service_manager.h"

namespace obgw {

WatchdogNotifier::WatchdogNotifier(const Heartbeat& heartbeat, std::chrono::microseconds interval,
                                   std::function<void()> ping)
    : heartbeat_(heartbeat), ping_(std::move(ping)) {
  if (interval.count() > 0 && ping_) {
    thread_ = std::thread([this, interval] { Body(interval); });
  }
}

WatchdogNotifier::~WatchdogNotifier() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void WatchdogNotifier::Body(std::chrono::microseconds interval) {
  // An interval of 300 ms gives a period of 100 ms and a stall limit of 150 ms.
  const std::chrono::microseconds period = interval / 3;
  const std::chrono::microseconds limit = StallLimit(interval);
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    if (!heartbeat_.Overdue(Heartbeat::Clock::now(), limit)) {
      // The ping runs unlocked, so the destructor can set the flag meanwhile; the loop sees it
      // before waiting again.
      guard.unlock();
      ping_();
      guard.lock();
    }
    (void)wake_.wait_for(guard, period, [this] { return stopping_; });
  }
}

std::unique_ptr<WatchdogNotifier> StartServiceWatchdog() {
  const std::chrono::microseconds interval = ServiceWatchdogInterval();
  if (interval.count() <= 0) {
    return nullptr;
  }
  return std::make_unique<WatchdogNotifier>(AcceptLoopHeartbeat(), interval,
                                            [] { (void)NotifyServiceWatchdog(); });
}

}  // namespace obgw
