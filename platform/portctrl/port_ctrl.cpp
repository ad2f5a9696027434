/*
 * Holds what the router controls must remember beyond the life of one object, and puts their
 * results into words. One lock guards three process-wide tables: router leases and pinholes, keyed
 * by port and protocol, and the last epoch heard from each server. A second lock guards the
 * pinhole observer and the last outcome told to it. A control notes a lease after opening a port,
 * looks it up to answer questions and drops it on closing. The remaining functions keep no state:
 * they classify addresses, explain answer codes and parse a list of protocol names.
 */
#include "platform/portctrl/port_ctrl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace obgw {

namespace {

// Indexed by result code, so the order must follow PcpResult from 0 to 13; a text put in between
// would shift the meaning of those after it.
const char* const kPcpResults[] = {
    "success",
    "unsupported version",
    "not authorized",
    "malformed request",
    "unsupported opcode",
    "unsupported option",
    "malformed option",
    "network failure",
    "no resources",
    "unsupported protocol",
    "user exceeded quota",
    "cannot provide the external port",
    "address mismatch",
    "excessive remote peers",
};

const char* const kNatPmpResults[] = {
    "success",         "unsupported version", "not authorized",
    "network failure", "out of resources",    "unsupported opcode",
};

struct HeldLease {
  RouterLease lease;
  std::chrono::steady_clock::time_point ends;
};

// Guards Leases(), Pinholes() and Epochs(). Those functions do not take it themselves, so a caller
// must hold it for as long as it uses the returned map.
std::mutex gLeaseLock;
// The key is the external port and whether it is TCP, so 443 on TCP and 443 on UDP are separate
// entries.
std::map<std::pair<int, bool>, HeldLease>& Leases() {
  static std::map<std::pair<int, bool>, HeldLease> leases;
  return leases;
}
std::map<std::pair<int, bool>, PinholeLease>& Pinholes() {
  static std::map<std::pair<int, bool>, PinholeLease> pinholes;
  return pinholes;
}

struct HeardEpoch {
  std::uint32_t epoch = 0;
  std::int64_t seconds = 0;  // steady clock
};
std::map<std::string, HeardEpoch>& Epochs() {
  static std::map<std::string, HeardEpoch> epochs;
  return epochs;
}

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex gObserverLock;
PinholeObserver gPinholeObserver = nullptr;
std::string gLastPinholeOutcome;

}  // namespace

// Noting a port again replaces its entry and counts the time from now, which is how a renewal
// extends a lease. The steady clock keeps changes of the system time out of it.
void NoteRouterLease(int port, bool tcp, const RouterLease& lease) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  Leases()[{port, tcp}] =
      HeldLease{lease, std::chrono::steady_clock::now() + std::chrono::seconds(lease.seconds)};
}

void ForgetRouterLease(int port, bool tcp) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  Leases().erase({port, tcp});
}

bool FindRouterLease(int port, bool tcp, RouterLease& lease) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  const auto found = Leases().find({port, tcp});
  // An expired lease is reported as missing but stays in the table until it is forgotten or noted
  // again. On false, lease keeps its old content.
  if (found == Leases().end() || found->second.ends <= std::chrono::steady_clock::now()) {
    return false;
  }
  lease = found->second.lease;
  return true;
}

void NotePinhole(int port, bool tcp, const PinholeLease& lease) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  Pinholes()[{port, tcp}] = lease;
}

void ForgetPinhole(int port, bool tcp) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  Pinholes().erase({port, tcp});
}

bool FindPinhole(int port, bool tcp, PinholeLease& lease) {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  const auto found = Pinholes().find({port, tcp});
  if (found == Pinholes().end()) {
    return false;
  }
  lease = found->second;
  return true;
}

// Gives the shortest time granted, not the time remaining: leases of 7200 and 3600 s with a
// pinhole of 0 give 3600. Zeros are passed over, and 0 comes back when there is nothing else.
std::uint32_t ShortestRouterLease() {
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  std::uint32_t shortest = 0;
  const auto consider = [&shortest](std::uint32_t seconds) {
    if (seconds != 0 && (shortest == 0 || seconds < shortest)) {
      shortest = seconds;
    }
  };
  for (const auto& entry : Leases()) {
    consider(entry.second.lease.seconds);
  }
  for (const auto& entry : Pinholes()) {
    consider(entry.second.seconds);
  }
  return shortest;
}

// Clearing the last outcome lets a new observer hear the next one even if it repeats what the old
// observer was told.
void SetPinholeObserver(PinholeObserver observer) {
  const std::lock_guard<std::mutex> guard(gObserverLock);
  gPinholeObserver = std::move(observer);
  gLastPinholeOutcome.clear();
}

void TellPinholeOutcome(int port, int answer, const std::string& address) {
  const std::lock_guard<std::mutex> guard(gObserverLock);
  std::string outcome = std::to_string(port) + " " + std::to_string(answer) + " " + address;
  // A refresh that ends the same way as the last one stays quiet, while a change from one outcome
  // to another and back is told each time. Without an observer the outcome is not stored.
  if (gPinholeObserver == nullptr || outcome == gLastPinholeOutcome) {
    return;
  }
  gLastPinholeOutcome = std::move(outcome);
  // Runs with gObserverLock held, so the observer must not call SetPinholeObserver or
  // TellPinholeOutcome: either would lock the same mutex again.
  gPinholeObserver(port, answer, address.c_str());
}

bool EpochShowsRestart(std::uint32_t previousEpoch, std::int64_t previousSeconds, std::uint32_t epoch,
                       std::int64_t seconds) {
  // The epoch counts seconds upwards, so a fall shows a restart, with one second allowed: after
  // 1000, 999 goes on to the next test and 998 is a restart.
  if (static_cast<std::int64_t>(epoch) < static_cast<std::int64_t>(previousEpoch) - 1) {
    return true;
  }
  const std::int64_t clientDelta = seconds - previousSeconds;
  const std::int64_t serverDelta =
      static_cast<std::int64_t>(epoch) - static_cast<std::int64_t>(previousEpoch);
  // The two clocks may drift apart by a sixteenth plus 2 s. If 100 s passed here and the epoch
  // grew by 95, neither 102 < 90 nor 97 < 94 holds and there was no restart; had it grown by 10,
  // 12 < 94 would show one.
  return clientDelta + 2 < serverDelta - serverDelta / 16 || serverDelta + 2 < clientDelta - clientDelta / 16;
}

bool NoteServerEpoch(const std::string& server, std::uint32_t epoch) {
  const std::int64_t now = SteadySeconds();
  const std::lock_guard<std::mutex> guard(gLeaseLock);
  const auto found = Epochs().find(server);
  const bool restarted =
      found != Epochs().end() && EpochShowsRestart(found->second.epoch, found->second.seconds, epoch, now);
  // Replaced even after a restart, so one restart is reported once and the caller must remember
  // it, as lostState_ does. A server heard for the first time shows none.
  Epochs()[server] = HeardEpoch{epoch, now};
  return restarted;
}

AddressReach ClassifyExternalAddress(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return AddressReach::kUnknown;
  }
  const std::uint32_t a = ntohl(parsed.s_addr);
  const auto in = [a](std::uint32_t network, int bits) {
    // For 12 bits the mask is 0xFFF00000, which turns 0xAC140101 into 0xAC100000, a match.
    // Shifting 32 bits by 32 is undefined, hence the separate case for 0 bits.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == network;
  };
  // Tested ahead of kNotGlobal, whose first block would otherwise answer kNotPublic for it.
  if (a == 0) {
    return AddressReach::kUnknown;
  }
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) {
    return AddressReach::kPrivate;
  }
  if (in(0x64400000, 10)) {
    return AddressReach::kShared;
  }
  // The IANA special-purpose blocks that are not globally reachable.
  static const struct {
    std::uint32_t network;
    int bits;
  } kNotGlobal[] = {
      {0x00000000, 8},   // "this network"
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xC0000000, 24},  // IETF protocol assignments
      {0xC0000200, 24},  // documentation (TEST-NET-1)
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation (TEST-NET-2)
      {0xCB007100, 24},  // documentation (TEST-NET-3)
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  // No two of these blocks overlap, so their order has no effect.
  for (const auto& block : kNotGlobal) {
    if (in(block.network, block.bits)) {
      return AddressReach::kNotPublic;
    }
  }
  return AddressReach::kPublic;
}

const char* AddressReachText(AddressReach reach) {
  switch (reach) {
    case AddressReach::kPublic:
      return "public";
    case AddressReach::kPrivate:
      return "private";
    case AddressReach::kShared:
      return "shared (carrier-grade NAT)";
    case AddressReach::kNotPublic:
      return "not public";
    case AddressReach::kUnknown:
      break;
  }
  return "unknown";
}

std::string ReachabilityProblem(const std::string& external, const std::string& presenceSees, int port) {
  const AddressReach reach = ClassifyExternalAddress(external);
  const std::string portText = port > 0 ? "port " + std::to_string(port) : std::string("the gateway's port");
  const std::string advice = ". Clients on the internet cannot reach " + portText +
                             " through it. Ask for a public address, map the port on the outer router too, "
                             "or use IPv6.";
  if (reach == AddressReach::kPrivate || reach == AddressReach::kShared ||
      reach == AddressReach::kNotPublic) {
    return "The router's internet address (" + external +
           ") is not public: this home is behind another NAT (the internet provider's, or a second router)" +
           advice;
  }
  // Only two public addresses are compared. If presenceSees is IPv6 or cannot be read, it proves
  // nothing about the router's IPv4 address, and no problem is claimed.
  if (reach == AddressReach::kPublic && ClassifyExternalAddress(presenceSees) == AddressReach::kPublic &&
      presenceSees != external) {
    return "The router's internet address (" + external + ") is not the address the internet sees (" +
           presenceSees + ", as the presence service tells): this home is behind another NAT (the internet " +
           "provider's, or a second router)" + advice;
  }
  return "";
}

const char* PortCtrlAnswerText(int answer) {
  constexpr int kPcpCount = static_cast<int>(sizeof kPcpResults / sizeof kPcpResults[0]);
  constexpr int kNatPmpCount = static_cast<int>(sizeof kNatPmpResults / sizeof kNatPmpResults[0]);
  // The base itself is left out, since success is answered as kPortCtrlOk. The PCP base plus 8
  // gives "no resources"; plus 14 is past the table's end and gives the unknown text.
  if (answer > kPortCtrlPcpResultBase && answer < kPortCtrlPcpResultBase + 256) {
    const int result = answer - kPortCtrlPcpResultBase;
    return result < kPcpCount ? kPcpResults[result] : "unknown PCP result";
  }
  if (answer > kPortCtrlNatPmpResultBase && answer < kPortCtrlNatPmpResultBase + 256) {
    const int result = answer - kPortCtrlNatPmpResultBase;
    return result < kNatPmpCount ? kNatPmpResults[result] : "unknown NAT-PMP result";
  }
  switch (answer) {
    case kPortCtrlOk:
      return "success";
    case kPortCtrlNotInitialized:
      return "not initialised (init was not called or failed)";
    case kPortCtrlNoRouter:
      return "no UPnP Internet gateway found";
    case kPortCtrlDiscoveryFailed:
      return "UPnP discovery could not run";
    case kPortCtrlInvalidArgument:
      return "invalid argument";
    case kPortCtrlRouterUnreachable:
      return "the router did not answer";
    case kPortCtrlBadResponse:
      return "the router's answer could not be read";
    case kPortCtrlNoSuchEntry:
      return "no such port mapping";
    case kPortCtrlPortUnavailable:
      return "the router offered only another external port";
    case kPortCtrlNoPinholeService:
      return "the router offers no IPv6 firewall control";
    case kPortCtrlPinholeNotNeeded:
      return "the router's IPv6 firewall is off";
    case kPortCtrlPinholeNotAllowed:
      return "the router allows no inbound IPv6 pinholes";
    case kPortCtrlNoIPv6Address:
      return "this PC has no global IPv6 address";
    case kFirewallNotInitialized:
      return "not initialised (init was not called or failed)";
    case kFirewallInvalidAddress:
      return "not a dotted IPv4 address";
    case kFirewallUnavailable:
      return "nftables is not available";
    case kFirewallPermissionDenied:
      return "no permission to change the firewall (needs CAP_NET_ADMIN)";
    case kFirewallCommandFailed:
      return "the firewall refused the change";
    case kFirewallBadListing:
      return "the firewall ruleset could not be read";
    case kFirewallAlreadyOpen:
      return "the port is already open";
    case kFirewallInvalidArgument:
      return "invalid argument";
    // UPnP IGD error codes that routers answer.
    case 401:
      return "invalid action";
    case 402:
      return "invalid arguments";
    case 501:
      return "action failed";
    case 606:
      return "action not authorized";
    // IGDv2's IPv6 firewall control.
    case 701:
      return "pinhole space exhausted";
    case 702:
      return "firewall disabled";
    case 703:
      return "inbound pinhole not allowed";
    case 704:
      return "no such pinhole";
    case 705:
      return "protocol not supported";
    case 706:
      return "internal port wildcarding not allowed";
    case 707:
      return "protocol wildcarding not allowed";
    case 708:
      return "wildcard not permitted in source IP";
    case 714:
      return "no such entry in array";
    case 715:
      return "wildcard not permitted in source IP";
    case 716:
      return "wildcard not permitted in external port";
    case 718:
      return "conflict in mapping entry";
    case 724:
      return "internal and external port values must be the same";
    case 725:
      return "only permanent leases supported";
    case 726:
      return "remote host only supports wildcard";
    case 727:
      return "external port only supports wildcard";
    case 728:
      return "no port maps available";
    case 729:
      return "conflict with other mechanisms";
    default:
      return "unknown answer";
  }
}

bool ParseRouterProtocols(const char* text, std::vector<RouterProtocol>& out) {
  if (text == nullptr) {
    return false;
  }
  // Collected apart from out, so a text rejected halfway leaves the caller's list as it was.
  std::vector<RouterProtocol> order;
  const char* p = text;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',' || *p == '\t') {
      ++p;
    }
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != ',' && *p != '\t') {
      ++p;
    }
    const std::size_t length = static_cast<std::size_t>(p - start);
    // Only separators were left, as after the comma in "pcp,", and that is no error.
    if (length == 0) {
      break;
    }
    RouterProtocol protocol = RouterProtocol::kUpnp;
    // The length is tested too, because strncasecmp stops after the given count and would take
    // "pcpx" for "pcp".
    if (length == 4 && ::strncasecmp(start, "upnp", 4) == 0) {
      protocol = RouterProtocol::kUpnp;
    } else if (length == 3 && ::strncasecmp(start, "pcp", 3) == 0) {
      protocol = RouterProtocol::kPcp;
    } else if (length == 6 && ::strncasecmp(start, "natpmp", 6) == 0) {
      protocol = RouterProtocol::kNatPmp;
    } else {
      return false;
    }
    // Naming a protocol twice rejects the whole text. "PCP, natpmp" passes and gives kPcp, then
    // kNatPmp, in the order written.
    if (std::find(order.begin(), order.end(), protocol) != order.end()) {
      return false;
    }
    order.push_back(protocol);
  }
  if (order.empty()) {
    return false;
  }
  out = std::move(order);
  return true;
}

}  // namespace obgw
