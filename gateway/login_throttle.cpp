/*
 * Counts failed logins per client address and, once they reach the limit within a window, refuses
 * that address for a cool-down with growing delays. A login asks throttled() before it reports
 * failed(), because failed() does not renew a block that has run out, while throttled() clears it.
 * One lock covers the table, the settings and the event throttle, which configure() changes
 * together.
 */
#include "gateway/login_throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>

namespace obgw {

std::string LoginThrottleKey(const std::string& address) {
  in6_addr parsed{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
    return address;
  }
  // Zeroing the low 8 of the 16 bytes gives all hosts of one /64 network the same key, so moving
  // within it does not reset the count.
  std::fill(std::begin(parsed.s6_addr) + 8, std::end(parsed.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = "";
  if (::inet_ntop(AF_INET6, &parsed, text, sizeof text) == nullptr) {
    return address;
  }
  return std::string(text) + "/64";
}

// At least one address, since entryFor() erases the oldest entry of a full table and an empty
// table has none.
LoginThrottle::LoginThrottle(std::size_t maxAddresses)
    : maxAddresses_(std::max<std::size_t>(maxAddresses, 1)),
      events_(std::make_unique<EventThrottle>(settings_.failureLimit + 1, settings_.windowSeconds,
                                              maxAddresses_)) {}

void LoginThrottle::configure(const LoginThrottleSettings& settings) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (settings == settings_) {
    return;
  }
  settings_ = settings;
  settings_.windowSeconds = std::max<std::int64_t>(settings_.windowSeconds, 1);
  entries_.clear();
  // The failures' lines and the first refusal's.
  events_ =
      std::make_unique<EventThrottle>(settings_.failureLimit + 1, settings_.windowSeconds, maxAddresses_);
}

LoginThrottle::Entry& LoginThrottle::entryFor(const std::string& address, std::int64_t now) {
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    if (entries_.size() >= maxAddresses_) {
      // Eviction also forgets the failures and any block of the address seen longest ago.
      const auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
      entries_.erase(oldest);
    }
    found = entries_.emplace(address, Entry{now, 0, 0, 0, now}).first;
  }
  found->second.lastSeen = now;
  return found->second;
}

bool LoginThrottle::throttled(const std::string& address, std::int64_t now, std::int32_t& delayMs) {
  delayMs = 0;
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(LoginThrottleKey(address));
  if (found == entries_.end() || found->second.blockedUntil == 0) {
    return false;
  }
  Entry& entry = found->second;
  if (now >= entry.blockedUntil) {
    // Cool-down over: a fresh start.
    entry = Entry{now, 0, 0, 0, now};
    return false;
  }
  entry.lastSeen = now;
  // The delay doubles with each refusal up to the maximum: the fourth, with refusals at 3, starts
  // from 8 times the first. The cap of 16 keeps the shift in range.
  const std::uint32_t doublings = std::min<std::uint32_t>(entry.refusals, 16);
  delayMs = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{kFirstDelayMilliseconds} << doublings, kMaxDelayMilliseconds));
  ++entry.refusals;
  return true;
}

void LoginThrottle::failed(const std::string& address, std::int64_t now) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (settings_.failureLimit == 0) {
    return;
  }
  Entry& entry = entryFor(LoginThrottleKey(address), now);
  // With a 60-second window begun at 100, a failure at 159 still counts and one at 160 starts
  // over, as does a time before the start.
  if (now >= entry.windowStart + settings_.windowSeconds || now < entry.windowStart) {
    entry.windowStart = now;
    entry.failures = 0;
  }
  // Later failures do not move a block already set: one set at 200 with a 30-second cool-down ends
  // at 230.
  if (++entry.failures >= settings_.failureLimit && entry.blockedUntil == 0) {
    entry.blockedUntil = now + std::max<std::int64_t>(settings_.cooldownSeconds, 1);
    entry.refusals = 0;
  }
}

void LoginThrottle::succeeded(const std::string& address) {
  const std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(LoginThrottleKey(address));
}

bool LoginThrottle::admitEvent(const std::string& address, std::int64_t now,
                               std::vector<EventThrottle::Suppressed>& ended) {
  const std::lock_guard<std::mutex> guard(lock_);
  // A limit of 0 turns the throttle off, so every event is admitted.
  if (settings_.failureLimit == 0) {
    return true;
  }
  return events_->Admit(LoginThrottleKey(address), now, ended);
}

std::size_t LoginThrottle::size() {
  const std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

LoginThrottleSettings LoginThrottle::settings() {
  const std::lock_guard<std::mutex> guard(lock_);
  return settings_;
}

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace obgw
