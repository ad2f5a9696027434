#include "gateway/relay_ports.h"

#include <algorithm>
#include <cstring>

#include "platform/devices/device_list.h"

namespace obgw {
namespace {

constexpr char kBlanks[] = " \t";

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A port of 1 to 65535 in decimal digits only; 0 otherwise.
std::uint32_t PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long value = std::stoul(text);
  return value <= 65535 ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

bool PortList::parse(const std::string& text) {
  bool every = false;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string item = Trimmed(text.substr(begin, comma - begin));
    begin = comma + 1;
    if (item.empty()) {
      continue;
    }
    if (item == "*") {
      every = true;
      continue;
    }
    const std::size_t dash = item.find('-');
    const std::uint32_t low = PortNumber(Trimmed(item.substr(0, dash)));
    const std::uint32_t high = dash == std::string::npos ? low : PortNumber(Trimmed(item.substr(dash + 1)));
    if (low == 0 || high == 0 || low > high) {
      return false;
    }
    ranges.emplace_back(static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high));
  }
  std::sort(ranges.begin(), ranges.end());
  ranges_.clear();
  for (const auto& range : ranges) {
    if (!ranges_.empty() && range.first <= ranges_.back().second + 1U) {
      ranges_.back().second = std::max(ranges_.back().second, range.second);
    } else {
      ranges_.push_back(range);
    }
  }
  everyPort_ = every;
  return true;
}

bool PortList::contains(std::uint16_t port) const {
  if (everyPort_) {
    return true;
  }
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [port](const auto& range) { return port >= range.first && port <= range.second; });
}

std::string PortList::text() const {
  if (everyPort_) {
    return "*";
  }
  std::string out;
  for (const auto& [low, high] : ranges_) {
    if (!out.empty()) {
      out += ',';
    }
    out += std::to_string(low);
    if (high != low) {
      out += '-' + std::to_string(high);
    }
  }
  return out;
}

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
  if (haveSettingText_ && settingText_.compare(value) == 0) {
    return SettingChange::None;
  }
  haveSettingText_ = true;
  settingText_ = value;
  if (setting_.parse(value)) {
    return SettingChange::Applied;
  }
  setting_ = PortList();
  return SettingChange::Malformed;
}

bool RelayPorts::listedLocked(std::uint16_t port) const {
  return listed_.count(port) != 0 || listedBefore_.count(port) != 0;
}

void RelayPorts::takeListLocked(const std::string& list) {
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
