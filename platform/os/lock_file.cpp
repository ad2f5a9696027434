#include "platform/os/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/system_root.h"

namespace obgw {

namespace {

std::uint32_t ErrnoCode() {
  // Never answer 0 (success) for a failure.
  return errno == 0 ? static_cast<std::uint32_t>(EIO) : static_cast<std::uint32_t>(errno);
}

std::string FileNameFor(const std::string& name) {
  std::string base = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::string p(prefix);
    if (base.compare(0, p.size(), p) == 0) {
      base.erase(0, p.size());
      break;
    }
  }
  for (char& c : base) {
    if (c == '/' || c == '\\' || c == '\0') {
      c = '_';
    }
  }
  if (base.empty() || base == "." || base == "..") {
    base = "_" + base;
  }
  return base + ".lock";
}

// The holders of this process, by lock file. flock has no wait with a time
// limit, so a waiter must poll it, and a poll's sleep is slow to notice a
// release. Threads of one process therefore queue here first, where a
// release wakes the next one at once; only a holder in another process is
// waited for by polling.
class ProcessGate {
 public:
  bool Enter(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!released_.wait_until(guard, deadline, [&] { return held_.count(path) == 0; })) {
      return false;
    }
    held_[path] = true;
    return true;
  }
  void Leave(const std::string& path) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      held_.erase(path);
    }
    released_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  std::map<std::string, bool> held_;
};

ProcessGate& Gate() {
  static ProcessGate gate;
  return gate;
}

}  // namespace

LockFile::LockFile(const std::string& name) : name_(name) {}

LockFile::~LockFile() { Release(); }

std::string LockFile::PathFor(const std::string& name) {
  return SystemPath("locks") + "/" + FileNameFor(name);
}

std::uint32_t LockFile::Acquire(std::uint32_t timeoutMs) {
  if (fd_ >= 0) {
    return 0;
  }
  if (SystemPath("locks", true).empty()) {
    return ErrnoCode();
  }
  const std::string path = PathFor(name_);
  // Only the owner may open it: anyone who can open a lock file can hold the
  // lock for ever. Read-only is enough for flock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return ErrnoCode();
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!Gate().Enter(path, deadline)) {
    ::close(fd);
    return kWaitTimeout;
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      path_ = path;
      return 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::uint32_t code = ErrnoCode();
      ::close(fd);
      Gate().Leave(path);
      return code;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
      Gate().Leave(path);
      return kWaitTimeout;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void LockFile::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    Gate().Leave(path_);
    path_.clear();
  }
}

}  // namespace obgw
