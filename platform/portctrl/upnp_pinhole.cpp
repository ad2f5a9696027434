#include "platform/portctrl/upnp_pinhole.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/portctrl/port_ctrl.h"
#include "platform/portctrl/upnp_answer.h"

namespace obgw {

namespace {

// The kernel's address flags (linux/if_addr.h) that /proc/net/if_inet6 shows.
constexpr unsigned kTemporary = 0x01;
// This flag and the next two rule an address out, while kTemporary only ranks it lower.
constexpr unsigned kDadFailed = 0x08;
constexpr unsigned kDeprecated = 0x20;
constexpr unsigned kTentative = 0x40;
constexpr unsigned kScopeGlobal = 0x00;

// Route flags (linux/route.h).
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

// IGDv2 firewall control's own answers.
constexpr int kUpnpFirewallDisabled = 702;
constexpr int kUpnpInboundNotAllowed = 703;
constexpr int kUpnpNoSuchPinhole = 704;

// The length and digits are checked first because stoul alone would take a sign or a 0x prefix and
// throw on text with no number. Callers pass at most 8 digits, so the value fits in 32 bits.
bool HexField(const std::string& text, std::size_t digits, unsigned long& value) {
  if (text.size() != digits || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = std::stoul(text, nullptr, 16);
  return true;
}

// 32 hex digits, as both files write an address.
bool HexAddress(const std::string& text, in6_addr& address) {
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  // Two digits make one byte, in network order: "20010db8..." becomes 0x20, 0x01, 0x0d, 0xb8.
  for (std::size_t i = 0; i < 16; ++i) {
    address.s6_addr[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 2, 2), nullptr, 16));
  }
  return true;
}

// Unique local addresses are fc00::/7. The mask drops the lowest bit of the first byte, so fc and
// fd both match: for fd31::2, 0xfd & 0xfe is 0xfc. Text that is no IPv6 address gives false.
bool UniqueLocal(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1 && (address.s6_addr[0] & 0xfe) == 0xfc;
}

// Folds the firewall control's own refusals into the pinhole codes.
int PinholeAnswer(int result) {
  switch (result) {
    case kUpnpFirewallDisabled:
      return kPortCtrlPinholeNotNeeded;
    case kUpnpInboundNotAllowed:
      return kPortCtrlPinholeNotAllowed;
    case kUpnpNoSuchPinhole:
      return kPortCtrlNoSuchEntry;
    default:
      return UpnpCommandAnswer(result);
  }
}

}  // namespace

// out is written only after every check has passed, so a refused line leaves it as it was.
bool ParseIfInet6Line(const std::string& line, LocalIPv6Address& out) {
  std::istringstream fields(line);
  std::string hex;
  std::string index;
  std::string prefix;
  std::string scope;
  std::string flags;
  std::string name;
  if (!(fields >> hex >> index >> prefix >> scope >> flags >> name)) {
    return false;
  }
  in6_addr address{};
  unsigned long scopeValue = 0;
  unsigned long flagsValue = 0;
  unsigned long ignored = 0;
  // Scope and prefix length must have exactly two digits, but flags may have one to eight, as the
  // kernel pads them to two and writes more when needed. The prefix length is checked only to
  // catch a damaged line.
  if (!HexAddress(hex, address) || !HexField(scope, 2, scopeValue) || flags.size() > 8 ||
      !HexField(flags, flags.size(), flagsValue) || !HexField(prefix, 2, ignored)) {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
    return false;
  }
  out.text = text;
  out.interfaceName = name;
  out.scope = static_cast<unsigned>(scopeValue);
  out.flags = static_cast<unsigned>(flagsValue);
  return true;
}

bool ParseDefaultRouteLine(const std::string& line, std::string& interfaceName, std::uint32_t& metric) {
  std::istringstream fields(line);
  std::string destination;
  std::string destinationLength;
  std::string source;
  std::string sourceLength;
  std::string nextHop;
  std::string metricText;
  std::string references;
  std::string use;
  std::string flagsText;
  std::string name;
  if (!(fields >> destination >> destinationLength >> source >> sourceLength >> nextHop >> metricText >>
        references >> use >> flagsText >> name)) {
    return false;
  }
  unsigned long metricValue = 0;
  unsigned long flags = 0;
  // Only ::/0 is a default route, so both the address and its length must be zero; ::/128 has the
  // same digits but is a host route.
  if (destination != std::string(32, '0') || destinationLength != "00" ||
      !HexField(metricText, 8, metricValue) || !HexField(flagsText, 8, flags)) {
    return false;
  }
  // The kernel lists unreachable defaults too, often on lo. Taking one would tie the address
  // choice to an interface that leads nowhere.
  if ((flags & kRouteUp) == 0 || (flags & kRouteReject) != 0 || name == "lo") {
    return false;
  }
  interfaceName = name;
  metric = static_cast<std::uint32_t>(metricValue);
  return true;
}

namespace {

// In use, and an address that the Internet can reach (or a unique local one).
bool Qualifies(const LocalIPv6Address& candidate) {
  in6_addr address{};
  // Scope and flags come from the kernel, but the address is tested as well, since a mapped or
  // multicast one may carry scope 0.
  return candidate.scope == kScopeGlobal &&
         (candidate.flags & (kDadFailed | kDeprecated | kTentative)) == 0 &&
         ::inet_pton(AF_INET6, candidate.text.c_str(), &address) == 1 && !IN6_IS_ADDR_LOOPBACK(&address) &&
         !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_V4MAPPED(&address) &&
         !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_UNSPECIFIED(&address);
}

// If the file can't be opened the list is simply empty, and lines that don't parse are skipped.
// The kernel's order is kept because ChoosePinholeAddress uses it to break ties.
std::vector<LocalIPv6Address> SystemIPv6Addresses() {
  std::vector<LocalIPv6Address> addresses;
  std::ifstream inet6("/proc/net/if_inet6");
  for (std::string line; std::getline(inet6, line);) {
    LocalIPv6Address address;
    if (ParseIfInet6Line(line, address)) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

}  // namespace

std::string ChoosePinholeAddress(const std::vector<LocalIPv6Address>& addresses,
                                 const std::string& routeInterface) {
  const LocalIPv6Address* best = nullptr;
  // Smaller is better, field by field; the system's order breaks ties.
  std::tuple<bool, bool, bool> bestRank;
  for (const LocalIPv6Address& candidate : addresses) {
    if (!Qualifies(candidate)) {
      continue;
    }
    // false sorts before true, and the fields count from left to right: on the route's interface,
    // then global over unique local, then stable over temporary. With a route on pc0, a global
    // address on vpn0 ranks (1,0,0) and a unique local one on pc0 (0,1,0), so the latter wins. An
    // empty routeInterface makes the first field false for all.
    const std::tuple<bool, bool, bool> rank(
        !routeInterface.empty() && candidate.interfaceName != routeInterface, UniqueLocal(candidate.text),
        (candidate.flags & kTemporary) != 0);
    // The null test is needed because bestRank starts as all false, which no rank can beat. A
    // strict comparison keeps the earlier address on a tie.
    if (best == nullptr || rank < bestRank) {
      best = &candidate;
      bestRank = rank;
    }
  }
  return best != nullptr ? best->text : "";
}

bool IsPinholeAddress(const std::vector<LocalIPv6Address>& addresses, const std::string& text) {
  // Both sides are compared in binary, so 2001:0db8:0231:0:0:0:0:2 matches 2001:db8:231::2.
  in6_addr wanted{};
  if (::inet_pton(AF_INET6, text.c_str(), &wanted) != 1) {
    return false;
  }
  return std::any_of(addresses.begin(), addresses.end(), [&wanted](const LocalIPv6Address& candidate) {
    in6_addr address{};
    return Qualifies(candidate) && ::inet_pton(AF_INET6, candidate.text.c_str(), &address) == 1 &&
           IN6_ARE_ADDR_EQUAL(&address, &wanted);
  });
}

// The system's list is read anew on each call, so an address that has since gone or been
// deprecated is noticed.
bool IsPinholeAddress(const std::string& text) { return IsPinholeAddress(SystemIPv6Addresses(), text); }

std::string SystemPinholeAddress() {
  const std::vector<LocalIPv6Address> addresses = SystemIPv6Addresses();
  std::string routeInterface;
  std::uint32_t lowest = 0;
  std::ifstream routes("/proc/net/ipv6_route");
  for (std::string line; std::getline(routes, line);) {
    std::string name;
    std::uint32_t metric = 0;
    // The lowest metric wins, so 100 beats 0x400 = 1024, and the first line wins a tie. The empty
    // name marks that no route has been found yet; lowest can't, as it starts at 0.
    if (ParseDefaultRouteLine(line, name, metric) && (routeInterface.empty() || metric < lowest)) {
      routeInterface = name;
      lowest = metric;
    }
  }
  return ChoosePinholeAddress(addresses, routeInterface);
}

int PinholeServiceAnswer(bool servicePresent, int statusResult, int firewallEnabled, int inboundAllowed) {
  if (!servicePresent || statusResult != UPNPCOMMAND_SUCCESS) {
    return kPortCtrlNoPinholeService;
  }
  // A disabled firewall is answered first: with enabled and allowed both 0, no pinhole is needed,
  // so it doesn't matter that none is allowed.
  if (firewallEnabled == 0) {
    return kPortCtrlPinholeNotNeeded;
  }
  return inboundAllowed == 0 ? kPortCtrlPinholeNotAllowed : kPortCtrlOk;
}

int UpnpPinholeService(const UpnpFirewallControl& control) {
  const bool present = !control.controlUrl.empty() && !control.serviceType.empty();
  int enabled = 0;
  int allowed = 0;
  // Without a URL and service type the router is not called, and the error code only fills the
  // place, since PinholeServiceAnswer looks at present first.
  const int result = present ? UPNP_GetFirewallStatus(control.controlUrl.c_str(), control.serviceType.c_str(),
                                                      &enabled, &allowed)
                             : UPNPCOMMAND_UNKNOWN_ERROR;
  return PinholeServiceAnswer(present, result, enabled, allowed);
}

bool FindIPv6FirewallControl(UpnpFirewallControl& control, std::string& localAddress) {
  static const char* const kRouterTypes[] = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      nullptr,
  };
  int error = UPNPDISCOVER_SUCCESS;
  // The 1 after the port asks for discovery over IPv6. Each wait is half the usual one, as there
  // are two device types to try.
  UPNPDev* devices = upnpDiscoverDevices(kRouterTypes, kUpnpDiscoveryWaitMs / 2, nullptr, nullptr,
                                         UPNP_LOCAL_PORT_ANY, 1, 2, &error, 0);
  if (devices == nullptr) {
    return false;
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char local[64] = {};
  // Any IGD will do, connected or not: only its firewall control is used.
  const int status = UPNP_GetValidIGD(devices, &urls, &data, local, sizeof local);
  freeUPNPDevlist(devices);
  // A router may be found and still offer no IPv6 firewall control, which shows as a missing URL
  // or an empty service type. The caller's arguments are then left untouched.
  const bool found = status != 0 && urls.controlURL_6FC != nullptr && urls.controlURL_6FC[0] != '\0' &&
                     data.IPv6FC.servicetype[0] != '\0';
  if (found) {
    // These are copied into strings before FreeUPNPUrls below releases the URLs they come from.
    control = {urls.controlURL_6FC, data.IPv6FC.servicetype};
    localAddress = local;
  }
  // The URLs are filled for any status but 0, so they must be freed even when the firewall control
  // is missing.
  if (status != 0) {
    FreeUPNPUrls(&urls);
  }
  return found;
}

// Also serves as the refresh: a second call for the same port and protocol renews the lease if it
// can, and replaces the pinhole if it can't.
int OpenUpnpPinhole(const UpnpFirewallControl& control, int port, bool tcp) {
  if (port < 1 || port > 65535) {
    return kPortCtrlInvalidArgument;
  }
  const std::string lease = std::to_string(kPinholeLeaseSeconds);
  PinholeLease held;
  if (FindPinhole(port, tcp, held)) {
    // The refresh: one SOAP call where the pinhole was made.
    const char* url = held.controlUrl.c_str();
    const char* type = held.serviceType.c_str();
    // The address is checked before the router is asked, as renewing a pinhole to an address this
    // host has lost would succeed and lead nowhere.
    if (IsPinholeAddress(held.address) &&
        UPNP_UpdatePinhole(url, type, held.uniqueId.c_str(), lease.c_str()) == UPNPCOMMAND_SUCCESS) {
      held.seconds = kPinholeLeaseSeconds;
      NotePinhole(port, tcp, held);
      return kPortCtrlOk;
    }
    // This host's address is gone, or the router forgot the pinhole (it
    // restarted, or the lease ran out): the old one goes, a new one is made.
    static_cast<void>(UPNP_DeletePinhole(url, type, held.uniqueId.c_str()));
    // The entry goes whatever the router said to the deletion, so a failure further down leaves no
    // stale pinhole to renew.
    ForgetPinhole(port, tcp);
  }
  // This asks the control the caller already has, so an unsuitable firewall is reported before the
  // slower discovery starts.
  const int service = UpnpPinholeService(control);
  if (service != kPortCtrlOk) {
    return service;
  }
  // Routers in secure mode open a pinhole only for the address that asks,
  // so it is asked over IPv6 where the router answers there, for the address
  // this host asks from; over IPv4 only routers without that rule agree.
  UpnpFirewallControl used = control;
  std::string address;
  UpnpFirewallControl overIPv6;
  std::string local;
  // Both must hold: the router may answer over a link-local address, and a pinhole can't lead to
  // that.
  if (FindIPv6FirewallControl(overIPv6, local) && IsPinholeAddress(local)) {
    // Control and address change together, so that the pinhole is asked for from the address it is
    // meant for.
    used = overIPv6;
    address = local;
  } else {
    address = SystemPinholeAddress();
  }
  if (address.empty()) {
    return kPortCtrlNoIPv6Address;
  }
  const std::string portText = std::to_string(port);
  // miniupnpc fills at most 8 bytes; "empty" is its word for a wildcard
  // remote host, and remote port 0 is any port. The protocol goes by number.
  char uniqueId[16] = {};
  const int result =
      UPNP_AddPinhole(used.controlUrl.c_str(), used.serviceType.c_str(), "empty", "0", address.c_str(),
                      portText.c_str(), tcp ? "6" : "17", lease.c_str(), uniqueId);
  if (result != UPNPCOMMAND_SUCCESS) {
    return PinholeAnswer(result);
  }
  // It keeps the control that was really used, which may not be the caller's, so that refresh and
  // close reach the router the same way.
  NotePinhole(port, tcp,
              PinholeLease{address, uniqueId, kPinholeLeaseSeconds, used.controlUrl, used.serviceType});
  return kPortCtrlOk;
}

int CloseUpnpPinhole(int port, bool tcp) {
  PinholeLease held;
  if (!FindPinhole(port, tcp, held)) {
    return kPortCtrlNoSuchEntry;
  }
  // The entry is dropped before the router is asked and stays dropped if it refuses; held is a
  // local copy, so its id and URL can still be used. A pinhole left in the router ends with its
  // lease.
  ForgetPinhole(port, tcp);
  return PinholeAnswer(
      UPNP_DeletePinhole(held.controlUrl.c_str(), held.serviceType.c_str(), held.uniqueId.c_str()));
}

}  // namespace obgw
