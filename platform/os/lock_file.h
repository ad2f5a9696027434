// A system-wide named lock: the stand-in for a named mutex shared by the
// programs of this machine. It is a file under $OBGW_SYSROOT/locks/ locked
// with flock(2); each holder opens the file itself, so two holders in one
// process exclude each other as two processes do. A holder that dies
// releases the lock with its descriptor, so an abandoned lock is acquired
// by the next waiter. The file is created with mode 0600: only its owner's
// programs can take the lock, so no other user can hold it for ever.
#pragma once

#include <cstdint>
#include <string>

namespace obgw {

class LockFile {
 public:
  // The wait answers this when the time limit passed (the platform's wait
  // time-out code).
  static constexpr std::uint32_t kWaitTimeout = 258;

  // name: the mutex name, e.g. "Global\obpsdb_mutex"; a "Global\" or
  // "Local\" prefix is dropped and separators are replaced.
  explicit LockFile(const std::string& name);
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  virtual ~LockFile();

  // Waits at most timeoutMs for the lock. Answers 0 when held, kWaitTimeout
  // when another holder kept it, or the errno of a failed open or lock.
  // Threads of this process wait in turn and are woken by a release; a
  // holder in another process is waited for by polling.
  std::uint32_t Acquire(std::uint32_t timeoutMs);
  void Release();
  bool IsHeld() const { return fd_ >= 0; }

  // The file that stands for the lock name (below $OBGW_SYSROOT/locks/).
  static std::string PathFor(const std::string& name);

 private:
  std::string name_;
  // The file held, while held.
  std::string path_;
  int fd_ = -1;
};

}  // namespace obgw
