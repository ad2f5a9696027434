// IPv6 pinholes through a UPnP IGDv2 router's WANIPv6FirewallControl service.
// IPv6 needs no port forwarding, but a home router's firewall drops inbound
// IPv6 unless a pinhole lets a port of one host address through. Such a
// pinhole has a lease (kPinholeLeaseSeconds); this process notes the pinholes
// it holds (NotePinhole in port_ctrl.h), so that the listener's refresh, which
// asks the router for its port again, renews them in time, and so that the
// close can delete them by the ID the router gave.
//
// The parsing and choosing below need no network and are tested on their own;
// OpenUpnpPinhole and CloseUpnpPinhole speak SOAP through libminiupnpc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace obgw {

// The lease asked for. The listener renews at half of it at the latest.
inline constexpr std::uint32_t kPinholeLeaseSeconds = 3600;

// One address of /proc/net/if_inet6.
struct LocalIPv6Address {
  std::string text;  // as inet_ntop writes it
  std::string interfaceName;
  unsigned scope = 0;  // the kernel's: 0x00 global, 0x10 host, 0x20 link
  unsigned flags = 0;  // IFA_F_* (temporary 0x01, dadfailed 0x08, deprecated 0x20, tentative 0x40)
};

// Reads one line of /proc/net/if_inet6; false for anything else.
bool ParseIfInet6Line(const std::string& line, LocalIPv6Address& out);
// Reads one line of /proc/net/ipv6_route: true with the interface and metric
// when it is a usable default route (::/0, up, not a reject route, not on lo).
bool ParseDefaultRouteLine(const std::string& line, std::string& interfaceName, std::uint32_t& metric);

// The address that a pinhole should let through to: global scope and in use
// (not tentative, deprecated or failed), neither loopback, multicast nor
// IPv4-mapped. Among those, an address on routeInterface (the default route's,
// when known) comes first, then a global unicast one before a unique local one
// (fc00::/7), then a stable one before a temporary one, then the system's
// order. Empty when none qualifies.
std::string ChoosePinholeAddress(const std::vector<LocalIPv6Address>& addresses,
                                 const std::string& routeInterface);
// ChoosePinholeAddress over this host's addresses and its IPv6 default route.
std::string SystemPinholeAddress();
// text is one of addresses that ChoosePinholeAddress could choose.
bool IsPinholeAddress(const std::vector<LocalIPv6Address>& addresses, const std::string& text);
// The same over this host's addresses.
bool IsPinholeAddress(const std::string& text);

// The router's WANIPv6FirewallControl, as its description gives it; both empty
// when the router has none.
struct UpnpFirewallControl {
  std::string controlUrl;
  std::string serviceType;
};

// What GetFirewallStatus's answer means for a pinhole: kPortCtrlOk when one
// can be asked for, else kPortCtrlNoPinholeService (no service, or it did not
// answer), kPortCtrlPinholeNotNeeded (the IPv6 firewall is off) or
// kPortCtrlPinholeNotAllowed (it takes no inbound pinholes).
int PinholeServiceAnswer(bool servicePresent, int statusResult, int firewallEnabled, int inboundAllowed);

// Asks the router's firewall status (answers as PinholeServiceAnswer).
int UpnpPinholeService(const UpnpFirewallControl& control);
// Finds the router's firewall control by an SSDP search over IPv6 (up to
// kUpnpDiscoveryWaitMs), so that its URL has an IPv6 host; localAddress is
// the address this host reached it from.
bool FindIPv6FirewallControl(UpnpFirewallControl& control, std::string& localAddress);
// Lets inbound TCP (or UDP) to port of this host through the router's IPv6
// firewall for kPinholeLeaseSeconds, from any remote address. control is the
// router's service as found over IPv4; the pinhole itself is asked for over
// IPv6 where the router answers there, for the address this host asks from
// (routers in secure mode take no other), else at control for
// SystemPinholeAddress(). A pinhole this process holds for the port is renewed
// instead, without asking the firewall status again (or made anew when the
// router forgot it or the address is gone).
// kPortCtrlOk, a code of PinholeServiceAnswer, kPortCtrlNoIPv6Address, or the
// router's answer (e.g. 606 when it refuses the address).
int OpenUpnpPinhole(const UpnpFirewallControl& control, int port, bool tcp);
// Deletes the pinhole this process holds for the port where it was made;
// kPortCtrlNoSuchEntry when it holds none. Forgotten whatever the router
// answers.
int CloseUpnpPinhole(int port, bool tcp);

}  // namespace obgw
