// The service manager's watchdog (systemd's WatchdogSec=): WATCHDOG=1 is sent at a third of the interval, but
// only while the accept loop shows it turns, so that a gateway whose accept loop hangs stops pinging and is
// restarted, instead of being kept alive by a timer thread that knows nothing of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/heartbeat.h"

namespace obgw {

class WatchdogNotifier {
 public:
  // interval: the manager's (WATCHDOG_USEC); zero or less starts nothing. ping sends one WATCHDOG=1.
  WatchdogNotifier(const Heartbeat& heartbeat, std::chrono::microseconds interval,
                   std::function<void()> ping);
  // Ends the thread (at once, not at its next turn).
  ~WatchdogNotifier();
  WatchdogNotifier(const WatchdogNotifier&) = delete;
  WatchdogNotifier& operator=(const WatchdogNotifier&) = delete;

  bool Running() const { return thread_.joinable(); }
  // How long the loop may go without a turn before the pings stop: half the interval, so that the
  // manager's limit is still a ping period away when they do.
  static std::chrono::microseconds StallLimit(std::chrono::microseconds interval) { return interval / 2; }

 private:
  void Body(std::chrono::microseconds interval);

  const Heartbeat& heartbeat_;
  std::function<void()> ping_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The gateway's notifier: systemd's interval and sd_notify (nothing when the manager asks for no watchdog).
std::unique_ptr<WatchdogNotifier> StartServiceWatchdog();

}  // namespace obgw
