// Bounds how many warning lines one remote address can add to the event log.
// A scanner or a hostile client repeats the same fault thousands of times a
// minute; the first few lines of each minute are logged as they come, the
// rest only counted, and the count is reported in one summary line once that
// address's minute is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace obgw {

class EventReporter;

class EventThrottle {
 public:
  struct Suppressed {
    std::string address;
    std::uint32_t count = 0;
  };

  // linesPerWindow lines per address and window of windowSeconds; at most
  // maxAddresses addresses are tracked (the oldest window is closed early
  // when a new address comes and the table is full).
  EventThrottle(std::uint32_t linesPerWindow, std::int64_t windowSeconds, std::size_t maxAddresses = 4096);

  // True when a line for address may be logged at now (seconds). Windows that
  // ended with lines suppressed are moved to ended, for their summaries.
  bool Admit(const std::string& address, std::int64_t now, std::vector<Suppressed>& ended);

  std::uint32_t linesPerWindow() const { return linesPerWindow_; }
  std::int64_t windowSeconds() const { return windowSeconds_; }

 private:
  struct Window {
    std::int64_t start = 0;
    std::uint32_t logged = 0;
    std::uint32_t suppressed = 0;
  };
  void CloseEnded(std::int64_t now, std::vector<Suppressed>& ended);
  void CloseOldest(std::vector<Suppressed>& ended);

  const std::uint32_t linesPerWindow_;
  const std::int64_t windowSeconds_;
  const std::size_t maxAddresses_;
  std::mutex lock_;
  std::unordered_map<std::string, Window> windows_;
  // The earliest start in windows_, so that most calls skip the sweep.
  std::int64_t earliestStart_ = 0;
};

// True when a line for address may go at now (seconds); the summary texts
// of the windows that ended ("%s: %u more lines from host %s in the last
// %lld seconds were not logged", with what) are added to summaries, to be
// reported first.
bool AdmitThrottledLine(EventThrottle& throttle, const std::string& address, const char* what,
                        std::int64_t now, std::vector<std::string>& summaries);

// Reports a warning (message 1001) for address through the throttle, after
// the summary lines of windows that ended (AdmitThrottledLine, now). True
// when the warning itself was reported.
bool ReportThrottledWarning(EventReporter& events, EventThrottle& throttle, const std::string& address,
                            const char* what, const char* text);

// Lines that anyone can cause without logging in (clear text on the TLS
// port, a request before login, a malformed control request): one throttle
// per kind (`what`, which also names the summaries) for the process,
// kNoiseLinesPerMinute lines per address and minute.
inline constexpr std::uint32_t kNoiseLinesPerMinute = 5;
EventThrottle& NoiseThrottle(const char* what);

// ReportThrottledWarning through NoiseThrottle(what).
bool ReportNoiseWarning(EventReporter& events, const std::string& address, const char* what,
                        const char* text);

// AdmitThrottledLine through NoiseThrottle(what), now: for a caller that
// reports through a channel of its own.
bool AdmitNoise(const std::string& address, const char* what, std::vector<std::string>& summaries);

}  // namespace obgw
