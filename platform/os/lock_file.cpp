#include "platform/os/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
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
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::uint32_t code = ErrnoCode();
      ::close(fd);
      return code;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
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
  }
}

}  // namespace obgw
