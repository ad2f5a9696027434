// Keeping the router mapping of the listening port while the listener runs:
// the periodic refresh, which asks the router what it maps before it maps
// again (a mapping it lost or that points at another host is made again and
// told), and a watch on the router's own announcements (SSDP NOTIFY of a UPnP
// router, the unsolicited PCP ANNOUNCE and NAT-PMP answers to 224.0.0.1:5350)
// so that a router that restarted with an empty table is mapped again within
// seconds, not at the next refresh. It also tells the owner, once, when the
// router's external address cannot be reached from the internet at all.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {

class EventReporter;

// The path the last mapping (or check) found; the bind notes it.
void NoteRouterPath(const RouterPath& path);
RouterPath CurrentRouterPath();
// The address the presence service sees for this home ("" when unknown); the
// service notes it as it learns it.
void NotePresenceAddress(const std::string& address);
std::string CurrentPresenceAddress();

// For the status answer: what the keeping did since the process started.
struct MappingHealth {
  std::uint64_t lostRemade = 0;  // mappings the router had lost, made again
  std::uint64_t takenBack = 0;   // mappings that pointed at another host or port, taken back
  std::time_t lastRemadeAt = 0;  // either of them; 0: never
  std::uint64_t restartsNoticed = 0;
  std::time_t lastRestartAt = 0;
  std::string lastRestartSign;  // what the router said, in words
  // The owner's warning (ReachabilityProblem); empty when none.
  std::string reachability;
};
MappingHealth CurrentMappingHealth();
// Back to a new process's state (tests).
void ResetMappingHealth();

// One datagram from the router's address.
struct RouterDatagram {
  enum Kind { kSsdp, kPcpPort } kind = kSsdp;
  std::string payload;
};

// The headers of an SSDP NOTIFY that matter here (names matched without
// regard to case). False when the datagram is no NOTIFY.
struct SsdpNotify {
  std::string nts;  // "ssdp:alive", "ssdp:byebye", "ssdp:update"
  std::string nt;
  std::string location;
  std::string bootId;  // BOOTID.UPNP.ORG (UPnP 1.1); empty when not sent
};
bool ParseSsdpNotify(std::string_view text, SsdpNotify& out);

// Tells the router's announcements that mean its table may be empty, or its
// external address new, from the ones it repeats while nothing changed.
class AnnouncementTracker {
 public:
  // The description URL and external address the mapping was made with.
  AnnouncementTracker(std::string descriptionUrl, std::string externalAddress)
      : location_(std::move(descriptionUrl)), external_(std::move(externalAddress)) {}
  // The sign in words ("" when the datagram is none): ssdp:byebye; a
  // BOOTID.UPNP.ORG or description URL other than before; any unsolicited
  // PCP ANNOUNCE or NAT-PMP address answer (a server sends them when it
  // starts or its address changes) unless its epoch carries on from the
  // last one's, a repeat of the same start; a new external address. now:
  // steady seconds.
  std::string Consider(const RouterDatagram& datagram, double now);
  // What a check found since (an empty text leaves that part as it was).
  void Update(const std::string& descriptionUrl, const std::string& externalAddress);

 private:
  std::string location_;
  std::string bootId_;
  std::string external_;
  bool heardEpoch_ = false;
  std::uint32_t epoch_ = 0;
  double epochAt_ = 0;
};

// How soon and how often checks asked for by announcements run: each waits a
// small random delay (so that the hosts of a network do not all ask at the
// same moment, and the router has a moment to come up), and they take tokens
// from a small bucket, so that a router that announces in a loop gets a few
// checks a minute. A check that failed (the router not up yet) is tried again
// after 2, 4, 8 ... s, a few times, within the same bucket.
class CheckPacer {
 public:
  static constexpr double kMaxDelaySeconds = 2.0;
  static constexpr int kBurst = 3;
  static constexpr double kSecondsPerToken = 20.0;
  static constexpr int kRetries = 5;

  // random01 in [0, 1) chooses the delay.
  void Sign(double now, double random01);
  // True once when a check should run now; it takes a token.
  bool Due(double now);
  // The outcome of the check Due allowed.
  void Done(double now, bool succeeded);
  bool Pending() const { return pending_; }

 private:
  void Refill(double now);

  bool pending_ = false;
  double at_ = 0;
  double tokens_ = kBurst;
  double refilledAt_ = 0;
  bool started_ = false;
  int failures_ = 0;
};

// The UDP sockets that hear the announcements on the LAN: SSDP on
// 239.255.255.250:1900 and PCP/NAT-PMP on 224.0.0.1:5350, joined on the
// interface of lanAddress; datagrams from any other source than
// routerAddress are dropped (anyone on the LAN could send them).
class AnnouncementSockets {
 public:
  AnnouncementSockets() = default;
  AnnouncementSockets(const AnnouncementSockets&) = delete;
  AnnouncementSockets& operator=(const AnnouncementSockets&) = delete;
  ~AnnouncementSockets();
  // False when neither socket could be set up (the watch is then off).
  bool Open(const std::string& lanAddress, const std::string& routerAddress);
  // What has arrived, without waiting; at most kMaxPerRead datagrams.
  void Read(std::vector<RouterDatagram>& out);
  static constexpr int kMaxPerRead = 64;

 private:
  int ssdp_ = -1;
  int pcp_ = -1;
  std::uint32_t router_ = 0;  // network byte order
};

// The listener's keeper of its router mapping; Tick about once a second.
class MappingKeeper {
 public:
  // refreshSeconds: "PeriodicPortReopen" (0: only leases are renewed).
  MappingKeeper(PortCtrlFactory& ctrls, EventReporter& events, std::uint16_t port, std::string description,
                std::int64_t refreshSeconds, std::function<double()> random01 = {});
  MappingKeeper(const MappingKeeper&) = delete;
  MappingKeeper& operator=(const MappingKeeper&) = delete;
  ~MappingKeeper();

  // Reads the announcements that arrived and does what is due.
  void Tick();
  // Tick's work at steady time now (seconds) with the datagrams given (tests).
  void Step(double now, const std::vector<RouterDatagram>& datagrams);

 private:
  // Asks the router what it maps, maps again, tells what was found. sign is
  // the reason for an announcement's check, empty for the refresh.
  bool Check(const std::string& sign);
  void TellReachability();
  void Watch(const RouterPath& path);

  PortCtrlFactory& ctrls_;
  EventReporter& events_;
  const std::uint16_t port_;
  const std::string description_;
  const std::int64_t refreshSeconds_;
  std::function<double()> random01_;
  double nextRefresh_ = 0;
  CheckPacer pacer_;
  std::string pendingSign_;
  std::unique_ptr<AnnouncementTracker> tracker_;
  std::unique_ptr<AnnouncementSockets> sockets_;
  std::string watchedRouter_;
};

}  // namespace obgw
