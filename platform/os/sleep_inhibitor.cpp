#include "platform/os/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdint>

namespace obgw {

namespace {

// A hung bus must not hold up the gateway's start.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

}  // namespace

bool SleepInhibitor::Acquire(const char* who, const char* why) {
  if (fd_ >= 0) {
    return true;
  }
  // Without systemd as init there is no logind to ask.
  if (sd_booted() <= 0) {
    return false;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    return false;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = -1;
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
      sd_bus_message_append(call, "ssss", "idle", who, why, "block") >= 0 &&
      sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply) >= 0) {
    int received = -1;
    // The descriptor belongs to the reply: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) {
      fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  fd_ = fd;
  return fd_ >= 0;
}

void SleepInhibitor::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace obgw
