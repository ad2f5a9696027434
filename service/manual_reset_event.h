// A manual-reset event: once set it stays set, and every waiter passes,
// until it is reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace obgw {

class ManualResetEvent {
 public:
  ManualResetEvent() = default;
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;
  virtual ~ManualResetEvent() = default;

  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
  }
  // Waits without a time limit.
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return set_; });
  }
  // True once set, false when the time ran out first.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace obgw
