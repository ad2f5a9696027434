// An unnamed mutex and its scoped holder.
#pragma once

#include <mutex>

namespace obgw {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual ~Mutex() = default;

 private:
  friend class MutexLock;
  std::mutex handle_;
};

// Holds the mutex from Lock() until Unlock() or destruction.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  virtual ~MutexLock() { Unlock(); }

  // Waits without a time limit; true when the mutex is held.
  bool Lock();
  void Unlock();
  bool IsHeld() const { return held_; }

 private:
  Mutex& mutex_;
  bool held_ = false;
};

}  // namespace obgw
