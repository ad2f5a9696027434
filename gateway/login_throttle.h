// Slows down password guessing: an address whose logins keep failing ("702",
// "705") is refused for a while without any digest work, each refusal a
// little later than the one before, and its event lines are bounded. An IPv6
// client counts by its /64 (LoginThrottleKey): one subnet has addresses
// enough to give every guess a fresh one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/event_throttle.h"

namespace obgw {

struct LoginThrottleSettings {
  // "LoginFailureLimit": failed logins of one address within the window
  // that start its cool-down; 0 turns the throttle off.
  std::uint32_t failureLimit = 10;
  // "LoginFailureWindow", seconds.
  std::int64_t windowSeconds = 60;
  // "LoginCooldown", seconds: how long the address is refused.
  std::int64_t cooldownSeconds = 300;

  bool operator==(const LoginThrottleSettings&) const = default;
};

class LoginThrottle {
 public:
  // The first throttled refusal waits this long, each next one twice as
  // long, up to kMaxDelayMilliseconds.
  static constexpr std::int32_t kFirstDelayMilliseconds = 250;
  static constexpr std::int32_t kMaxDelayMilliseconds = 4000;

  // At most maxAddresses addresses are remembered; the one seen longest ago
  // goes first.
  explicit LoginThrottle(std::size_t maxAddresses = 4096);

  // Takes new settings; a change starts every count afresh.
  void configure(const LoginThrottleSettings& settings);

  // True while address is in its cool-down at now (seconds, a steady clock),
  // with the wait before this refusal in delayMs.
  bool throttled(const std::string& address, std::int64_t now, std::int32_t& delayMs);
  // A login of address failed ("702" or "705").
  void failed(const std::string& address, std::int64_t now);
  // A login of address succeeded: its failures are forgotten.
  void succeeded(const std::string& address);

  // Whether an event line about a failed or refused login of address may be
  // logged; the first failureLimit + 1 lines of a window are (the failures
  // and the first refusal), the others only
  // counted. Windows that ended with lines left out go to ended, for one
  // summary line each.
  bool admitEvent(const std::string& address, std::int64_t now,
                  std::vector<EventThrottle::Suppressed>& ended);

  std::size_t size();
  LoginThrottleSettings settings();

 private:
  struct Entry {
    std::int64_t windowStart = 0;
    std::uint32_t failures = 0;
    std::int64_t blockedUntil = 0;  // 0: not blocked
    std::uint32_t refusals = 0;     // refusals of the current cool-down
    std::int64_t lastSeen = 0;
  };
  Entry& entryFor(const std::string& address, std::int64_t now);

  const std::size_t maxAddresses_;
  std::mutex lock_;
  LoginThrottleSettings settings_;
  std::unordered_map<std::string, Entry> entries_;
  std::unique_ptr<EventThrottle> events_;
};

// What the throttle counts an address as: an IPv6 address (RFC 5952 text) as
// its /64, "2001:db8:1:2::/64"; any other text (dotted IPv4) as it is.
std::string LoginThrottleKey(const std::string& address);

// The seconds of a steady clock, for the throttle's now.
std::int64_t SteadySeconds();

}  // namespace obgw
