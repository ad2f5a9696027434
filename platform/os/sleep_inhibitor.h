// Keeps the PC from going to sleep on its own while the gateway runs: a
// logind inhibitor lock ("idle", mode "block") held as a file descriptor.
// Explicit suspend requests still go through, as the gateway never refuses
// them. Where logind does not run nothing is taken.
#pragma once

namespace obgw {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  virtual ~SleepInhibitor() { Release(); }

  // True when the lock is held (now or already). who and why are shown by
  // `systemd-inhibit --list`. Gives up after a short wait for logind.
  bool Acquire(const char* who, const char* why);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace obgw
