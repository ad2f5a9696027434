// Which ports on 127.0.0.1 the relay may connect to. A logged-in client names
// the port, so an unchecked port would hand every HTTP service on this PC's
// loopback (container engines, printer and NAS admin pages, development
// servers) to whoever holds a client's credentials. Allowed are the media
// servers the device list finds, and the ports of "RelayAllowedPorts".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/port_list.h"

namespace obgw {

// The ports of the servers in a device list text: each line's description
// URL "http://127.0.0.1:PORT/...". Lines of any other form are skipped.
std::set<std::uint16_t> DeviceListPorts(const std::string& list);

class RelayPorts {
 public:
  using Clock = std::chrono::steady_clock;
  // A port missing from the list is looked for again at most this often.
  static constexpr std::chrono::seconds kSearchInterval{5};

  struct Hooks {
    // The device list text (the media servers found now); false when none
    // could be made. Default: DeviceListMaker's list.
    std::function<bool(std::string& list)> fetchDeviceList;
    // Default: the steady clock.
    std::function<Clock::time_point()> now;
  };

  enum class Verdict {
    Refused,
    Setting,      // "RelayAllowedPorts" names it
    MediaServer,  // the device list names it
  };

  // What a new text of the setting did.
  enum class SettingChange { None, Applied, Malformed };

  RelayPorts();
  explicit RelayPorts(Hooks hooks);

  // The text of "RelayAllowedPorts" (null when it is not set), read by the
  // settings table's rule; parsed again only when it differs from the last
  // one. A malformed text allows no port beyond the media servers': a typing
  // error must not open more.
  SettingChange applySetting(const char* text);

  // Whether the relay may connect to port. A port neither set nor listed
  // makes the device list search again, unless a search ended less than
  // kSearchInterval ago; a search already running is waited for instead.
  // So a media server started after the gateway is found on the first
  // request to it, and a client trying every port costs one search per
  // interval, not one per request.
  Verdict check(std::uint16_t port);

  // A device list made for another reason ("GetDeviceList"): its servers are
  // listed at once. It does not count as a search for the interval.
  void noteDeviceList(const std::string& list);

  // The setting as parsed, and the media server ports listed now.
  PortList setting() const;
  std::set<std::uint16_t> mediaServerPorts() const;

 private:
  bool listedLocked(std::uint16_t port) const;
  void takeListLocked(const std::string& list);

  Hooks hooks_;
  mutable std::mutex lock_;
  std::condition_variable searchEnded_;
  bool haveSettingText_ = false;
  std::string settingText_;
  PortList setting_;
  // The last two lists: a server that one search missed (a lost datagram)
  // stays until a second one misses it too.
  std::set<std::uint16_t> listed_;
  std::set<std::uint16_t> listedBefore_;
  bool searching_ = false;
  bool searched_ = false;
  Clock::time_point lastSearchEnd_{};
};

}  // namespace obgw
