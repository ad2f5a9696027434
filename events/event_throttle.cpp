/*
 * Limits the lines logged for each address with a window that opens at the address's first line,
 * and counts the surplus. Admit works under the throttle's lock: it closes ended windows, finds or
 * opens the address's window, then counts the line as logged or suppressed. Windows are closed
 * only inside Admit, so a summary waits for the next call on the same throttle, from whatever
 * address. AdmitThrottledLine words the summaries, and ReportThrottledWarning sends them ahead of
 * the warning.
 */
#include "events/event_throttle.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "common/shared_string.h"

#include "events/event_reporter.h"

namespace obgw {

// At least one second and one address are enforced: with a limit of zero addresses, Admit would
// call CloseOldest on an empty table. Zero lines per window is accepted and suppresses every line.
EventThrottle::EventThrottle(std::uint32_t linesPerWindow, std::int64_t windowSeconds,
                             std::size_t maxAddresses)
    : linesPerWindow_(linesPerWindow),
      windowSeconds_(std::max<std::int64_t>(windowSeconds, 1)),
      maxAddresses_(std::max<std::size_t>(maxAddresses, 1)) {}

void EventThrottle::CloseEnded(std::int64_t now, std::vector<Suppressed>& ended) {
  // No window starts before earliestStart_, so none can have run out yet. With a start of 100 and
  // 60 seconds, calls at 100 to 159 return here and a call at 160 sweeps.
  if (windows_.empty() || (now >= earliestStart_ && now < earliestStart_ + windowSeconds_)) {
    return;
  }
  std::int64_t earliest = now;
  for (auto it = windows_.begin(); it != windows_.end();) {
    // A clock set back ends the window too, rather than freezing it.
    if (now >= it->second.start + windowSeconds_ || now < it->second.start) {
      if (it->second.suppressed > 0) {
        ended.push_back({it->first, it->second.suppressed});
      }
      it = windows_.erase(it);
    } else {
      earliest = std::min(earliest, it->second.start);
      ++it;
    }
  }
  earliestStart_ = earliest;
}

// Needs a table that is not empty. earliestStart_ may then be too early, which costs only an extra
// sweep.
void EventThrottle::CloseOldest(std::vector<Suppressed>& ended) {
  auto oldest = windows_.begin();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second.start < oldest->second.start) {
      oldest = it;
    }
  }
  if (oldest->second.suppressed > 0) {
    ended.push_back({oldest->first, oldest->second.suppressed});
  }
  windows_.erase(oldest);
}

bool EventThrottle::Admit(const std::string& address, std::int64_t now, std::vector<Suppressed>& ended) {
  const std::lock_guard<std::mutex> guard(lock_);
  CloseEnded(now, ended);
  auto found = windows_.find(address);
  if (found == windows_.end()) {
    if (windows_.size() >= maxAddresses_) {
      CloseOldest(ended);
    }
    // Without this reset, the minimum below would keep the start of a window already gone.
    if (windows_.empty()) {
      earliestStart_ = now;
    }
    found = windows_.emplace(address, Window{now, 0, 0}).first;
    earliestStart_ = std::min(earliestStart_, now);
  }
  Window& window = found->second;
  // With a limit of 5, seven lines in one window give five true results and leave suppressed at 2.
  if (window.logged < linesPerWindow_) {
    ++window.logged;
    return true;
  }
  ++window.suppressed;
  return false;
}

bool AdmitThrottledLine(EventThrottle& throttle, const std::string& address, const char* what,
                        std::int64_t now, std::vector<std::string>& summaries) {
  std::vector<EventThrottle::Suppressed> ended;
  const bool admitted = throttle.Admit(address, now, ended);
  for (const EventThrottle::Suppressed& summary : ended) {
    char text[FormatLimit];
    (void)std::snprintf(
        text, sizeof text, "%s: %u more lines from host %s in the last %lld seconds were not logged", what,
        summary.count, summary.address.c_str(), static_cast<long long>(throttle.windowSeconds()));
    summaries.emplace_back(text);
  }
  return admitted;
}

bool ReportThrottledWarning(EventReporter& events, EventThrottle& throttle, const std::string& address,
                            const char* what, const char* text) {
  std::vector<std::string> summaries;
  const bool admitted =
      AdmitThrottledLine(throttle, address, what, static_cast<std::int64_t>(std::time(nullptr)), summaries);
  // Summaries go out even when the warning itself is held back.
  for (const std::string& summary : summaries) {
    (void)events.ReportText(EVENTLOG_WARNING_TYPE, summary.c_str());
  }
  return admitted && events.ReportText(EVENTLOG_WARNING_TYPE, text);
}

EventThrottle& NoiseThrottle(const char* what) {
  static std::mutex* const lock = new std::mutex;  // used by threads until the very end
  static auto* const throttles = new std::map<std::string, std::unique_ptr<EventThrottle>>;
  const std::lock_guard<std::mutex> guard(*lock);
  // The lock covers only this lookup. The returned reference stays valid because entries are not
  // removed.
  std::unique_ptr<EventThrottle>& throttle = (*throttles)[what != nullptr ? what : ""];
  if (!throttle) {
    throttle = std::make_unique<EventThrottle>(kNoiseLinesPerMinute, 60);
  }
  return *throttle;
}

bool ReportNoiseWarning(EventReporter& events, const std::string& address, const char* what,
                        const char* text) {
  return ReportThrottledWarning(events, NoiseThrottle(what), address, what, text);
}

bool AdmitNoise(const std::string& address, const char* what, std::vector<std::string>& summaries) {
  return AdmitThrottledLine(NoiseThrottle(what), address, what, static_cast<std::int64_t>(std::time(nullptr)),
                            summaries);
}

}  // namespace obgw
