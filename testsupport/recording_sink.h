#pragma once

// An event sink for tests: keeps every event it is given.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/os/event_log.h"

namespace obgw::testsupport {

// Writes are locked so that worker threads may report while the test reads
// through Ids, Count or Events; a single-threaded test may use events directly.
class RecordingSink : public EventSink {
 public:
  bool Write(const EventRecord& event) override {
    const std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
    return accept;
  }
  // The event ids so far, in order.
  std::vector<std::uint32_t> Ids() {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::uint32_t> ids;
    ids.reserve(events.size());
    for (const auto& event : events) {
      ids.push_back(event.id);
    }
    return ids;
  }
  // How many events with this id so far.
  int Count(std::uint32_t id) {
    const std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [id](const EventRecord& event) { return event.id == id; }));
  }

  std::mutex lock;
  std::vector<EventRecord> events;
  // What Write answers: false plays a sink that could not store the event.
  bool accept = true;
};

}  // namespace obgw::testsupport
