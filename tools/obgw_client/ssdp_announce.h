// SSDP for `obgw-client serve`: the home's media servers announced on the LAN where the proxy listens, at
// the proxy's addresses, so that a TV or a control point there finds them by itself. The descriptions they
// fetch carry a UDN of their own (derived from the real one), so that a device seen both at home and here is
// never taken for the same one. Datagrams and descriptions are outside input: sizes are capped, anything
// malformed is ignored.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace obgw::client {

struct AnnouncedDevice {
  // "uuid:..." as the announced description carries it (AnnouncedUdn).
  std::string udn;
  // "http://IFADDR:LOCALPORT/<description path>".
  std::string location;
  // "urn:schemas-upnp-org:device:MediaServer:1".
  std::string deviceType;
  std::vector<std::string> serviceTypes;
};

// "uuid:" and a name-based UUID (version 5 layout, SHA-1 of salt then originalUdn): the same for the same
// inputs in every run, and never the original's.
std::string AnnouncedUdn(const std::string& originalUdn, const std::string& salt);

// The description with the root device's <UDN> text replaced by udn, each embedded device's by
// AnnouncedUdn(its UDN, udn), and nameSuffix appended to the root device's <friendlyName>; every other byte
// as it was. Empty when the document is malformed, too large, UTF-16 (any NUL byte), holds markup inside a
// field it would rewrite, or lacks a root UDN.
std::string RewriteDescriptionForAnnounce(const std::string& xml, const std::string& udn,
                                          const std::string& nameSuffix);

// Readers of a device description; empty (or an empty list) when the document is malformed or lacks it.
// Every serviceType of the root device and of its embedded devices, each once, in document order.
std::vector<std::string> ServiceTypesOf(const std::string& description);
// The root device's deviceType and UDN: the first that is not blank, trimmed.
std::string DeviceTypeOf(const std::string& description);
std::string UdnOf(const std::string& description);

// The message building, apart from the sockets so that it can be tested.

// "Linux/<uname release> UPnP/1.0 obgw-client/0.1".
std::string SsdpServerHeader();

// NT (or ST) and USN pairs a device is announced under: upnp:rootdevice, its UDN, its device type and each
// service type once. Embedded devices have no announcements of their own; their service types, when listed,
// go under the root's UDN.
std::vector<std::pair<std::string, std::string>> AnnouncementTargets(const AnnouncedDevice& device);

std::string SsdpAliveMessage(const std::string& nt, const std::string& usn, const std::string& location,
                             const std::string& server, int maxAgeSeconds);
std::string SsdpByebyeMessage(const std::string& nt, const std::string& usn);

struct SsdpSearch {
  std::string st;
  // -1 when absent or not a number; otherwise at most 5 (larger values are capped, as UPnP asks).
  int mx = -1;
};

// A M-SEARCH datagram: "M-SEARCH * HTTP/1.1", MAN "ssdp:discover" and an ST. False for anything else,
// for a datagram over 4 KiB, a line over 1 KiB or more than 32 header lines.
bool ParseMSearch(const std::string& datagram, SsdpSearch& search);

// The ST and USN pairs of the answers device gives to a search for st (ssdp:all: every target).
std::vector<std::pair<std::string, std::string>> SearchMatches(const AnnouncedDevice& device,
                                                               const std::string& st);

// An answer to a M-SEARCH; date as HTTP writes it ("Mon, 04 Jan 2027 14:28:46 GMT").
std::string SsdpSearchAnswer(const std::string& st, const std::string& usn, const std::string& location,
                             const std::string& server, int maxAgeSeconds, const std::string& date);

struct SsdpAnnouncerOptions {
  // CACHE-CONTROL max-age; announcements are repeated before half of it has gone by.
  int maxAgeSeconds = 1800;
  // The UDP port M-SEARCHes are listened for on, and where NOTIFYs go. Tests point these elsewhere; an
  // address that is not multicast is sent to without joining anything.
  std::uint16_t port = 1900;
  std::string notifyAddress = "239.255.255.250";
  std::uint16_t notifyPort = 1900;
  // Who gets answers to a M-SEARCH (called on the announcer's thread); when unset, hosts on the interface's
  // own subnet.
  std::function<bool(const sockaddr_storage&)> allow;
};

// Announces a set of devices on one IPv4 interface, from a thread of its own, until stop().
class SsdpAnnouncer {
 public:
  SsdpAnnouncer();
  SsdpAnnouncer(const SsdpAnnouncer&) = delete;
  SsdpAnnouncer& operator=(const SsdpAnnouncer&) = delete;
  ~SsdpAnnouncer();

  // Before start().
  void configure(const SsdpAnnouncerOptions& options);
  void setAllowCheck(std::function<bool(const sockaddr_storage&)> allow);

  // Joins the SSDP group on the interface with this IPv4 address and starts the thread; false with a reason
  // when a socket cannot be set up (the address is not an interface's, the group cannot be joined).
  bool start(const std::string& interfaceAddress, std::string& error);
  // Thread-safe, also before start(): new devices are announced at once, gone ones said goodbye to, changed
  // ones both.
  void update(const std::vector<AnnouncedDevice>& devices);
  // Byebye for every device, then the sockets closed and the thread ended. Safe to call twice.
  void stop();

  // What the thread has done so far, for tests and a summary.
  struct Counts {
    unsigned long notifies = 0;
    unsigned long answers = 0;
    // M-SEARCHes (and oversized datagrams) left unanswered: from outside the allow check, malformed, or
    // beyond the queue's bound.
    unsigned long searchesIgnored = 0;
  };
  Counts counts() const;

 private:
  void run();
  // With lock_ held, so that the pipe cannot close under it.
  void wakeLocked();

  SsdpAnnouncerOptions options_;
  std::string interfaceAddress_;
  std::uint32_t interfaceAddr_ = 0;  // network order
  std::uint32_t interfaceMask_ = 0;  // network order
  unsigned interfaceIndex_ = 0;
  int receiveFd_ = -1;
  int sendFd_ = -1;
  std::thread thread_;

  mutable std::mutex lock_;
  int wakeFd_[2] = {-1, -1};
  std::vector<AnnouncedDevice> wanted_;
  bool changed_ = false;
  bool stopping_ = false;
  Counts counts_;
};

}  // namespace obgw::client
