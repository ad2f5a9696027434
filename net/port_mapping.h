// The listening socket with its port mappings: binds the first usable port of
// a range while forwarding it on the router, opening it in the firewall of
// each given local address, both, or neither, and closes it again with those
// mappings. Where the router forwards the port and can, it also lets IPv6
// through to it (RouterPortCtrl::openPinhole); that outcome is told to the
// pinhole observer (port_ctrl.h) and is never a mapping failure. A mapping failure leaves its code in the
// socket's mapping error (LastError() then answers 1066, TakeError() the code).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/socket_address.h"
#include "net/socket_stream.h"
#include "platform/portctrl/port_ctrl.h"

namespace obgw {

// Every port of the range is already mapped on the router (or the range is
// empty, when both router and firewall are used).
inline constexpr std::uint32_t kErrorAllPortsMapped = 0x40000005;
// Every port of the range is already open in the firewall, or no port of the
// range could be bound without mapping.
inline constexpr std::uint32_t kErrorAllPortsOpen = 0x40000006;

// What the listener knows of the service when it binds and closes.
struct PortMappingPlan {
  bool routerFound = false;
  // The session table's suspended mark, read right before binding or closing.
  bool suspended = false;
  // "ExternalPortOverwrite" is on.
  bool overwrite = false;
  // The service's display name; the port is added to it for each mapping.
  std::string displayName;
  // The local IPv4 addresses on which the firewall is active, as dotted
  // texts; each opening covers IPv6 as well.
  std::vector<std::string> firewallAddresses;
};

class PortMappedSocket : public SocketStream {
 public:
  // ctrls makes the router and firewall objects, one of each per operation.
  explicit PortMappedSocket(PortCtrlFactory& ctrls, std::int32_t shutdownMode = SD_BOTH)
      : SocketStream(shutdownMode), ctrls_(ctrls) {}

  // The bind operations try the ports from first to last; address is the
  // address to bind (IPv4, or IPv6 on a dual-stack socket) and holds the
  // bound port on success. description is the
  // display name: each mapping is described by it, a blank and the port.
  bool BindPlain(SocketAddress& address, std::uint16_t first, std::uint16_t last);
  bool BindWithRouter(SocketAddress& address, std::uint16_t first, std::uint16_t last, bool overwrite,
                      const char* description);
  bool BindWithFirewall(SocketAddress& address, std::uint16_t first, std::uint16_t last, bool overwrite,
                        const char* description, const std::vector<std::string>& addresses);
  bool BindWithRouterAndFirewall(SocketAddress& address, std::uint16_t first, std::uint16_t last,
                                 bool overwrite, const char* description,
                                 const std::vector<std::string>& addresses);

  // The closing operations take the port from address; errors of the router
  // and firewall are ignored. True at once when the socket is already closed.
  bool CloseWithRouter(const SocketAddress& address);
  bool CloseWithFirewall(const SocketAddress& address, const std::vector<std::string>& addresses);
  bool CloseWithRouterAndFirewall(const SocketAddress& address, const std::vector<std::string>& addresses);

  // The listener's choice: router and firewall; router only while suspended;
  // firewall only without a router; neither without a router while suspended.
  bool BindMapped(const PortMappingPlan& plan, SocketAddress& address, std::uint16_t first,
                  std::uint16_t last);
  // The matching close; while suspended the firewall openings stay.
  bool CloseMapped(const PortMappingPlan& plan, const SocketAddress& address);
  // The errno of the last bind tried that failed, 0 when none failed: an
  // exhausted range (mapping error 0x40000005 or 0x40000006) whose binds
  // failed was lost to other programs, not to the router or the firewall.
  int LastBindError() const { return lastBindError_; }

 private:
  bool BindPort(SocketAddress& address, int port);
  // Reports "bind" to the diagnostic hook with the last bind error and fails.
  bool RangeFailed();
  bool CloseWithoutShutdown();

  PortCtrlFactory& ctrls_;
  int lastBindError_ = 0;
};

}  // namespace obgw
