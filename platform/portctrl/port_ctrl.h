// The port-mapping library as the gateway calls it: a router that forwards a
// port by UPnP (RouterPortCtrl, implemented by UpnpPortCtrl) and the host
// firewall of one local address (FirewallPortCtrl, implemented by
// IcfPortCtrl). Objects live for one operation on the caller's stack, init is
// called before anything else, and every call answers an int: 0 for success,
// one of the codes below, or (router calls only) the router's UPnP error code
// (401..899, e.g. 718 for a conflicting entry) passed through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace obgw {

// Answer codes of the router side.
inline constexpr int kPortCtrlOk = 0;
// A call other than init before a successful init.
inline constexpr int kPortCtrlNotInitialized = 0x20001001;
// No connected UPnP Internet gateway answered the discovery.
inline constexpr int kPortCtrlNoRouter = 0x20001002;
// The discovery itself could not run (out of memory).
inline constexpr int kPortCtrlDiscoveryFailed = 0x20001003;
// A port outside 1..65535, or a missing text.
inline constexpr int kPortCtrlInvalidArgument = 0x20001004;
// The router's control point did not answer (connection or HTTP failure).
inline constexpr int kPortCtrlRouterUnreachable = 0x20001005;
// The router answered something that is not a valid SOAP response.
inline constexpr int kPortCtrlBadResponse = 0x20001006;
// isExistPort and closePort: the router holds no entry for that port. It is
// not a failure; isExistPort sets exists to false.
inline constexpr int kPortCtrlNoSuchEntry = 0x2000100c;

// The router maps the port, but only to another external port than asked
// for (NAT-PMP may do that); the mapping has been taken back.
inline constexpr int kPortCtrlPortUnavailable = 0x2000100d;
// A PCP or NAT-PMP server's result code (1..255) added to these.
inline constexpr int kPortCtrlPcpResultBase = 0x20001100;
inline constexpr int kPortCtrlNatPmpResultBase = 0x20001200;

// IPv6 pinholes (openPinhole): nothing to open, and none of them a failure of
// the IPv4 mapping. The router has no WANIPv6FirewallControl (or it did not
// answer), its IPv6 firewall is off, or it takes no inbound pinholes.
inline constexpr int kPortCtrlNoPinholeService = 0x2000100e;
inline constexpr int kPortCtrlPinholeNotNeeded = 0x2000100f;
inline constexpr int kPortCtrlPinholeNotAllowed = 0x20001010;
// This host has no global IPv6 address to open a pinhole to.
inline constexpr int kPortCtrlNoIPv6Address = 0x20001011;

// Answer codes of the firewall side.
inline constexpr int kFirewallNotInitialized = 0x20002001;
// init was given something that is not a dotted IPv4 address.
inline constexpr int kFirewallInvalidAddress = 0x20002002;
// No nftables on this host (no nft program, or the kernel lacks nf_tables).
inline constexpr int kFirewallUnavailable = 0x20002003;
// The process may not read or change the ruleset (needs CAP_NET_ADMIN).
inline constexpr int kFirewallPermissionDenied = 0x20002004;
// nft or iptables refused a change.
inline constexpr int kFirewallCommandFailed = 0x20002005;
// The ruleset listing could not be read.
inline constexpr int kFirewallBadListing = 0x20002006;
// openPort without overwrite on a port that one of our rules already opens.
inline constexpr int kFirewallAlreadyOpen = 0x20002007;
inline constexpr int kFirewallInvalidArgument = 0x20002008;

// The text buffers that isExistPort fills must hold at least this many bytes;
// a null pointer is skipped.
inline constexpr int kPortCtrlTextSize = 128;

// A short English text for an answer code (router UPnP codes included).
const char* PortCtrlAnswerText(int answer);

// How this PC reaches the internet through the router, as the router tells
// it: for the owner's self-check and for watching the router's announcements.
struct RouterPath {
  std::string protocol;        // "UPnP", "PCP", "NAT-PMP"; empty without a router
  std::string lanAddress;      // this PC's address as the router sees it
  std::string routerAddress;   // the router's address on this PC's network
  std::string descriptionUrl;  // UPnP: the description URL the search found
  std::string externalAddress;
};

class RouterPortCtrl {
 public:
  virtual ~RouterPortCtrl() = default;
  // Finds the router. 0 also when none answered or the network is not up
  // (isExist then says so), so that a caller can probe again; non-zero only
  // when discovery cannot run at all (out of memory).
  // Repeated on an object that already found a router, it answers 0 at once.
  virtual int init() = 0;
  virtual int isExist(bool& found) = 0;
  // exists: the router maps this external port. The other outputs describe
  // the entry: enabled, internal client address, internal port, description.
  // Answers kPortCtrlNoSuchEntry (exists false) when it maps nothing there.
  virtual int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description,
                          int port, bool tcp) = 0;
  // Forwards externalPort to internalPort of this PC's LAN address, without
  // a lease limit. With overwrite, an entry held by another client goes.
  virtual int openPort(int externalPort, int internalPort, const char* description, bool tcp,
                       bool overwrite) = 0;
  virtual int closePort(int port, bool tcp) = 0;
  // IPv6: lets the router's firewall pass port to this PC's global IPv6
  // address, or renews the pinhole this process holds for it. Only UPnP
  // routers with IGDv2's WANIPv6FirewallControl can; the others answer
  // kPortCtrlNoPinholeService. closePinhole removes the one held.
  virtual int openPinhole(int /*port*/, bool /*tcp*/) { return kPortCtrlNoPinholeService; }
  virtual int closePinhole(int /*port*/, bool /*tcp*/) { return kPortCtrlNoPinholeService; }

  // Which protocol this object speaks with the router: "UPnP", "PCP" or
  // "NAT-PMP".
  virtual const char* protocol() const { return "UPnP"; }
  // The router's external address as it told it; empty when unknown.
  virtual std::string externalAddress() const { return {}; }
  // What init (and the calls since) learned of the way out; the protocol and
  // external address at least.
  virtual RouterPath path() const { return {protocol(), {}, {}, {}, externalAddress()}; }
  // Whether isExistPort asks the router (UPnP) rather than answering from
  // this process's notes (PCP, NAT-PMP cannot be asked).
  virtual bool asksRouter() const { return true; }
  // An answer since init carried an epoch showing that the server lost its
  // mappings since this process last heard from it (PCP, NAT-PMP: a restart).
  virtual bool lostState() const { return false; }
};

// PCP and NAT-PMP answers carry the server's epoch, the seconds since its
// mapping state began. NoteServerEpoch keeps the last one per server for the
// process and answers true when the new one shows that the state was lost in
// between (EpochShowsRestart); false for the first one heard.
bool NoteServerEpoch(const std::string& server, std::uint32_t epoch);
// RFC 6887 8.5 (and RFC 6886 3.6): the epoch went back, or moved more than
// 1/16 (plus 2 s) apart from the client's own clock; times in seconds.
bool EpochShowsRestart(std::uint32_t previousEpoch, std::int64_t previousSeconds, std::uint32_t epoch,
                       std::int64_t seconds);

// Whether clients on the internet can reach an external address at all.
enum class AddressReach {
  kUnknown,  // empty, 0.0.0.0 (a router without a connection says so) or not IPv4
  kPublic,
  kPrivate,    // 10/8, 172.16/12, 192.168/16
  kShared,     // 100.64/10, carrier-grade NAT
  kNotPublic,  // any other special-purpose block: loopback, link-local, documentation, ...
};
AddressReach ClassifyExternalAddress(const std::string& address);
// "public", "private", "shared (carrier-grade NAT)", "not public", "unknown".
const char* AddressReachText(AddressReach reach);
// The owner's warning in plain words when clients on the internet cannot
// reach port through the router's external address: that address is not
// public, or (both public IPv4) it is not the one the presence service sees
// (presenceSees may be empty). Empty when there is nothing to warn of.
std::string ReachabilityProblem(const std::string& external, const std::string& presenceSees, int port);

// Mappings made by PCP and NAT-PMP end after the lifetime the router grants
// unless they are made again; the objects note them here, process-wide, so
// that whoever refreshes mappings knows how soon, and so that isExistPort can
// answer (neither protocol can be asked what it maps).
struct RouterLease {
  const char* protocol = "";
  int internalPort = 0;
  std::string client;       // this PC's address as the router sees it
  std::string description;  // as given to openPort
  std::string externalAddress;
  std::uint32_t seconds = 0;  // as granted
};
void NoteRouterLease(int port, bool tcp, const RouterLease& lease);
void ForgetRouterLease(int port, bool tcp);
// False when no lease of that port is held or it has run out.
bool FindRouterLease(int port, bool tcp, RouterLease& lease);
// The IPv6 pinholes this process holds, by port and protocol: the address
// let through, the router's ID for the pinhole, the lease it was given, and
// the control URL and service type it was asked at (renewed and deleted there).
struct PinholeLease {
  std::string address;
  std::string uniqueId;
  std::uint32_t seconds = 0;
  std::string controlUrl;
  std::string serviceType;
};
void NotePinhole(int port, bool tcp, const PinholeLease& lease);
void ForgetPinhole(int port, bool tcp);
// Also after its lease ran out: the router's ID is still what to renew or
// delete.
bool FindPinhole(int port, bool tcp, PinholeLease& lease);
// The shortest lifetime granted among the leases held now, pinholes included,
// in seconds; 0 when none is held (UPnP mappings last until removed).
std::uint32_t ShortestRouterLease();
// What became of the gateway's pinhole for port: answer 0 with the address
// when one is open, else the reason there is none. The observer (the service
// makes it an event) hears an outcome only when it differs from the last one
// it heard, so that refreshes and resumes do not repeat it; a null observer
// turns it off.
using PinholeObserver = std::function<void(int port, int answer, const char* address)>;
void SetPinholeObserver(PinholeObserver observer);
void TellPinholeOutcome(int port, int answer, const std::string& address);

// The ways of asking the router for a port ("RouterProtocols").
enum class RouterProtocol { kUpnp, kPcp, kNatPmp };
// "upnp pcp natpmp" or a part of it in any order, separated by blanks or
// commas, letter case ignored. False (out unchanged) on an unknown or
// repeated word or an empty list.
bool ParseRouterProtocols(const char* text, std::vector<RouterProtocol>& out);
class FirewallPortCtrl {
 public:
  virtual ~FirewallPortCtrl() = default;
  // Selects the local IPv4 address (dotted text) whose firewall is meant.
  virtual int init(const char* address) = 0;
  // active: some input filter chain drops or rejects traffic to the address.
  virtual int isExist(bool& active) = 0;
  // exists: one of our rules opens the port on the address. ours is the same
  // (only our own rules are looked at); description and chain name follow.
  virtual int isExistPort(bool& exists, bool& ours, char*& description, char*& chain, int port, bool tcp) = 0;
  // Opens the port (TCP, or UDP when tcp is false) on the address in every
  // blocking input chain.
  // 0 with nothing done when no chain blocks the address.
  virtual int openPort(int port, const char* description, bool tcp, bool overwrite) = 0;
  virtual int closePort(int port, bool tcp) = 0;
};

// Makes the objects, so that tests can script them.
class PortCtrlFactory {
 public:
  virtual ~PortCtrlFactory() = default;
  virtual std::unique_ptr<RouterPortCtrl> NewRouterCtrl() = 0;
  virtual std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() = 0;
};

}  // namespace obgw
