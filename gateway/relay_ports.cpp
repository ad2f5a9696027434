/*
 * Judges whether a port may be reached by trying the parsed setting first, then the ports of the
 * last two device lists, and finally a fresh device search. Threads share the lists and the search
 * state under one mutex, which is released while the search runs. One thread searches at a time;
 * the others wait for its result and judge by it.
 */
#include "gateway/relay_ports.h"

#include <algorithm>
#include <cstring>

#include "config/settings_table.h"
#include "platform/devices/device_list.h"

namespace obgw {

std::set<std::uint16_t> DeviceListPorts(const std::string& list) {
  static constexpr char kPrefix[] = "http://127.0.0.1:";
  constexpr std::size_t prefixLength = sizeof kPrefix - 1;
  std::set<std::uint16_t> ports;
  std::size_t begin = 0;
  while (begin < list.size()) {
    const std::size_t end = std::min(list.find('\n', begin), list.size());
    if (list.compare(begin, prefixLength, kPrefix) == 0) {
      const std::size_t digits = begin + prefixLength;
      const std::size_t stop = std::min(list.find_first_not_of("0123456789", digits), end);
      if (stop == end || list[stop] == '/' || list[stop] == '\t') {
        if (const std::uint32_t port = PortNumber(list.substr(digits, stop - digits)); port != 0) {
          ports.insert(static_cast<std::uint16_t>(port));
        }
      }
    }
    // On a last line without a newline, end is list.size(), so this steps past it and ends the
    // loop.
    begin = end + 1;
  }
  return ports;
}

RelayPorts::RelayPorts() : RelayPorts(Hooks{}) {}

RelayPorts::RelayPorts(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.fetchDeviceList) {
    hooks_.fetchDeviceList = FetchLocalDeviceList;
  }
  if (!hooks_.now) {
    hooks_.now = Clock::now;
  }
}

RelayPorts::SettingChange RelayPorts::applySetting(const char* text) {
  // Asked for every relayed request: the unchanged setting is compared in
  // place, with nothing made under the lock.
  const char* value = text != nullptr ? text : "";
  const std::lock_guard<std::mutex> guard(lock_);
  // The flag tells the first call from a repeated one: without it, an unset setting would match
  // the empty initial text and never be read.
  if (haveSettingText_ && settingText_.compare(value) == 0) {
    return SettingChange::None;
  }
  haveSettingText_ = true;
  settingText_ = value;
  // Read as the settings table reads it, so that obgwctl check says what the relay does.
  const SettingReading reading = ParseSetting(*FindSetting("RelayAllowedPorts"), text);
  if (reading.outcome == SettingOutcome::kUsed && setting_.parse(reading.text)) {
    return SettingChange::Applied;
  }
  // An unset or rejected text drops the ports of the previous one.
  setting_ = PortList();
  return reading.problem.empty() ? SettingChange::Applied : SettingChange::Malformed;
}

bool RelayPorts::listedLocked(std::uint16_t port) const {
  return listed_.count(port) != 0 || listedBefore_.count(port) != 0;
}

void RelayPorts::takeListLocked(const std::string& list) {
  // Moved before the new list is assigned, or the previous ports would be lost.
  listedBefore_ = std::move(listed_);
  listed_ = DeviceListPorts(list);
}

RelayPorts::Verdict RelayPorts::check(std::uint16_t port) {
  std::unique_lock<std::mutex> hold(lock_);
  if (setting_.contains(port)) {
    return Verdict::Setting;
  }
  // A search that is running may be the one that finds it.
  searchEnded_.wait(hold, [this] { return !searching_; });
  if (listedLocked(port)) {
    return Verdict::MediaServer;
  }
  // After a search that ended at second 10, unlisted ports are refused until second 15, when the
  // difference is no longer below kSearchInterval. searched_ keeps the initial lastSearchEnd_ from
  // counting as a search.
  if (searched_ && hooks_.now() - lastSearchEnd_ < kSearchInterval) {
    return Verdict::Refused;
  }
  searching_ = true;
  hold.unlock();
  // Seconds of waiting for answers: not under the lock, so that ports
  // already allowed are not held up.
  std::string list;
  const bool found = hooks_.fetchDeviceList(list);
  hold.lock();
  // A failed search leaves both lists as they were, yet still starts the interval below.
  if (found) {
    takeListLocked(list);
  }
  searching_ = false;
  searched_ = true;
  lastSearchEnd_ = hooks_.now();
  searchEnded_.notify_all();
  return listedLocked(port) ? Verdict::MediaServer : Verdict::Refused;
}

void RelayPorts::noteDeviceList(const std::string& list) {
  const std::lock_guard<std::mutex> guard(lock_);
  takeListLocked(list);
}

PortList RelayPorts::setting() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return setting_;
}

std::set<std::uint16_t> RelayPorts::mediaServerPorts() const {
  const std::lock_guard<std::mutex> guard(lock_);
  std::set<std::uint16_t> ports = listed_;
  ports.insert(listedBefore_.begin(), listedBefore_.end());
  return ports;
}

}  // namespace obgw
