#include "net/port_mapping.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/status_board.h"
#include "net/port_mapping_watch.h"

namespace obgw {

namespace {

// A null description counts as empty but the space stays: "Gate" and 59392 give "Gate 59392", null
// gives " 59392".
std::string MappingText(const char* description, int port) {
  return std::string(description != nullptr ? description : "") + " " + std::to_string(port);
}

void StoreAnswer(SocketStream& socket, int answer) {
  socket.SetMappingError(static_cast<std::uint32_t>(answer));
}

// Asks the router whether it maps the port. False when the question failed
// (its answer is stored); 0x2000100c (no such entry) counts as an answer.
bool RouterMaps(SocketStream& socket, RouterPortCtrl& router, int port, bool& exists) {
  bool enabled = false;
  char client[kPortCtrlTextSize];
  char description[kPortCtrlTextSize];
  char* clientText = client;
  char* descriptionText = description;
  int internalPort = 0;
  exists = false;
  // Only exists is used afterwards. Whether the entry is enabled and which client it names are
  // ignored, so a port reported as existing counts as taken whoever holds it.
  const int answer =
      router.isExistPort(exists, enabled, clientText, internalPort, descriptionText, port, true);
  if (answer != kPortCtrlOk && answer != kPortCtrlNoSuchEntry) {
    StoreAnswer(socket, answer);
    return false;
  }
  return true;
}

// Asks the firewall of every address whether the port is open, stopping at
// the first that says so. False when a question failed (its answer is stored).
bool FirewallHasOpen(SocketStream& socket, FirewallPortCtrl& firewall,
                     const std::vector<std::string>& addresses, int port, bool& open) {
  // Set before the loop, so an empty address list answers true with open false: the port counts as
  // free.
  open = false;
  for (const auto& address : addresses) {
    // One control object serves all addresses in turn, so init has to come before the question for
    // each of them.
    int answer = firewall.init(address.c_str());
    if (answer == kPortCtrlOk) {
      bool ours = false;
      char description[kPortCtrlTextSize];
      char chain[kPortCtrlTextSize];
      char* descriptionText = description;
      char* chainText = chain;
      // ours is not looked at: an opening this program left behind makes the port count as open as
      // well.
      answer = firewall.isExistPort(open, ours, descriptionText, chainText, port, true);
    }
    if (answer != kPortCtrlOk) {
      StoreAnswer(socket, answer);
      return false;
    }
    if (open) {
      return true;
    }
  }
  return true;
}

// Opens the port in the firewall of every address; false at the first refusal
// (its answer is stored), leaving the openings made before it.
bool FirewallOpen(SocketStream& socket, FirewallPortCtrl& firewall, const std::vector<std::string>& addresses,
                  int port, const std::string& text, bool overwrite) {
  // With no addresses there is nothing to refuse, and the answer is true.
  for (const auto& address : addresses) {
    int answer = firewall.init(address.c_str());
    if (answer == kPortCtrlOk) {
      answer = firewall.openPort(port, text.c_str(), true, overwrite);
    }
    if (answer != kPortCtrlOk) {
      StoreAnswer(socket, answer);
      return false;
    }
  }
  return true;
}

// The IPv6 side of a router mapping, where the router can: a pinhole in its
// firewall. Its outcome goes to the pinhole observer, never into the
// mapping's answer: without it IPv4 works as before.
void OpenPinhole(RouterPortCtrl& router, int port) {
  const int answer = router.openPinhole(port, true);
  PinholeLease lease;
  // The lease is looked up only after the router agreed, and its address is read only when the
  // lookup succeeds; otherwise the observer gets "".
  TellPinholeOutcome(port, answer,
                     answer == kPortCtrlOk && FindPinhole(port, true, lease) ? lease.address : "");
}

}  // namespace

// Writes the port into address even when the bind fails. After success address therefore holds the
// bound port, which the closes rely on; after a failed range it holds the last port tried.
bool PortMappedSocket::BindPort(SocketAddress& address, int port) {
  address.setPort(static_cast<std::uint16_t>(port));
  if (::bind(socket_, address.data(), address.size()) == 0) {
    return true;
  }
  // errno is saved at once, before another call can change it.
  lastBindError_ = errno;
  SetLastSocketError(lastBindError_);
  return false;
}

bool PortMappedSocket::RangeFailed() {
  // Reports the last refused bind, even if later ports were skipped as taken. If every port was
  // skipped and no bind has failed, there is no such error and EADDRNOTAVAIL stands in.
  errno = lastBindError_ != 0 ? lastBindError_ : EADDRNOTAVAIL;
  ReportSocketFailure("bind");
  return false;
}

bool PortMappedSocket::BindPlain(SocketAddress& address, std::uint16_t first, std::uint16_t last) {
  // The counter is an int because last is included: with last at 65535 a 16-bit counter would wrap
  // to 0 and the loop would not end.
  for (int port = first; port <= last; ++port) {
    if (BindPort(address, port)) {
      return true;
    }
  }
  SetMappingError(kErrorAllPortsOpen);
  return RangeFailed();
}

bool PortMappedSocket::BindWithRouter(SocketAddress& address, std::uint16_t first, std::uint16_t last,
                                      bool overwrite, const char* description) {
  const std::unique_ptr<RouterPortCtrl> router = ctrls_.NewRouterCtrl();
  if (router->init() != kPortCtrlOk) {
    return false;
  }
  for (int port = first; port <= last; ++port) {
    if (!overwrite) {
      bool exists = false;
      if (!RouterMaps(*this, *router, port, exists)) {
        return false;
      }
      if (exists) {
        SetMappingError(kErrorAllPortsMapped);
        continue;
      }
      SetMappingError(0);
    }
    if (!BindPort(address, port)) {
      continue;
    }
    const int answer = router->openPort(port, port, MappingText(description, port).c_str(), true, overwrite);
    if (answer != kPortCtrlOk) {
      StoreAnswer(*this, answer);  // the port stays bound
      return false;
    }
    NoteRouterPath(router->path());
    OpenPinhole(*router, port);
    return true;
  }
  return RangeFailed();
}

bool PortMappedSocket::BindWithFirewall(SocketAddress& address, std::uint16_t first, std::uint16_t last,
                                        bool overwrite, const char* description,
                                        const std::vector<std::string>& addresses) {
  const std::unique_ptr<FirewallPortCtrl> firewall = ctrls_.NewFirewallCtrl();
  for (int port = first; port <= last; ++port) {
    if (!overwrite) {
      bool open = false;
      if (!FirewallHasOpen(*this, *firewall, addresses, port, open)) {
        return false;
      }
      if (open) {
        SetMappingError(kErrorAllPortsOpen);
        continue;
      }
      SetMappingError(0);
    }
    if (!BindPort(address, port)) {
      continue;
    }
    // Nothing is rolled back when a later address refuses.
    return FirewallOpen(*this, *firewall, addresses, port, MappingText(description, port), overwrite);
  }
  return RangeFailed();
}

bool PortMappedSocket::BindWithRouterAndFirewall(SocketAddress& address, std::uint16_t first,
                                                 std::uint16_t last, bool overwrite, const char* description,
                                                 const std::vector<std::string>& addresses) {
  if (first > last) {
    SetMappingError(kErrorAllPortsMapped);
    return RangeFailed();
  }
  const std::unique_ptr<RouterPortCtrl> router = ctrls_.NewRouterCtrl();
  const std::unique_ptr<FirewallPortCtrl> firewall = ctrls_.NewFirewallCtrl();
  for (int port = first; port <= last; ++port) {
    if (!overwrite) {
      // Both questions are asked for every port, even when the first failed.
      bool mapped = false;
      int answer = router->init();
      bool asked = answer == kPortCtrlOk;
      if (!asked) {
        StoreAnswer(*this, answer);
      } else {
        asked = RouterMaps(*this, *router, port, mapped);
      }
      bool open = false;
      asked = FirewallHasOpen(*this, *firewall, addresses, port, open) && asked;
      if (!asked) {
        return false;
      }
      if (mapped || open) {
        continue;
      }
    }
    if (!BindPort(address, port)) {
      continue;
    }
    const std::string text = MappingText(description, port);
    if (router->init() != kPortCtrlOk) {
      return false;
    }
    const int answer = router->openPort(port, port, text.c_str(), true, true);
    if (answer != kPortCtrlOk) {
      StoreAnswer(*this, answer);
      return false;
    }
    if (!FirewallOpen(*this, *firewall, addresses, port, text, true)) {
      // The router forwards a port that the firewall keeps shut: take it back.
      router->init();
      router->closePort(port, true);
      return false;
    }
    NoteRouterPath(router->path());
    OpenPinhole(*router, port);
    return true;
  }
  SetMappingError(kErrorAllPortsMapped);
  return RangeFailed();
}

bool PortMappedSocket::CloseWithoutShutdown() {
  const int handle = socket_;
  // The handle is given up before closing, so a failed close is not repeated on a descriptor
  // number that may already belong to something else.
  SetHandle(INVALID_SOCKET);
  if (::close(handle) != 0) {
    ReportSocketFailure("closesocket");
    return false;
  }
  return true;
}

bool PortMappedSocket::CloseWithRouter(const SocketAddress& address) {
  // An already closed socket answers true without touching the router, so closing twice does not
  // remove a mapping made since by another listener.
  if (socket_ == INVALID_SOCKET) {
    return true;
  }
  const std::unique_ptr<RouterPortCtrl> router = ctrls_.NewRouterCtrl();
  // The router's answers are ignored: the result tells only whether the socket closed, and a
  // router that is gone does not keep it open.
  router->init();
  router->closePinhole(address.port(), true);
  router->closePort(address.port(), true);
  return CloseWithoutShutdown();
}

bool PortMappedSocket::CloseWithFirewall(const SocketAddress& address,
                                         const std::vector<std::string>& addresses) {
  if (socket_ == INVALID_SOCKET) {
    return true;
  }
  const std::unique_ptr<FirewallPortCtrl> firewall = ctrls_.NewFirewallCtrl();
  for (const auto& local : addresses) {
    // Each address needs its own init before closePort, and a refusal at one does not stop the
    // others.
    firewall->init(local.c_str());
    firewall->closePort(address.port(), true);
  }
  return CloseWithoutShutdown();
}

bool PortMappedSocket::CloseWithRouterAndFirewall(const SocketAddress& address,
                                                  const std::vector<std::string>& addresses) {
  if (socket_ == INVALID_SOCKET) {
    return true;
  }
  const int port = address.port();
  const std::unique_ptr<RouterPortCtrl> router = ctrls_.NewRouterCtrl();
  router->init();
  router->closePinhole(port, true);
  router->closePort(port, true);
  const std::unique_ptr<FirewallPortCtrl> firewall = ctrls_.NewFirewallCtrl();
  for (const auto& local : addresses) {
    firewall->init(local.c_str());
    firewall->closePort(port, true);
  }
  return Close();
}

bool PortMappedSocket::BindMapped(const PortMappingPlan& plan, SocketAddress& address, std::uint16_t first,
                                  std::uint16_t last) {
  const char* name = plan.displayName.c_str();
  bool bound = false;
  // Suspended leaves the firewall out: with a router only the router is used, without one the port
  // is merely bound. False does not mean unbound, since a refused opening can leave the socket
  // holding its port.
  if (plan.routerFound) {
    bound = plan.suspended ? BindWithRouter(address, first, last, plan.overwrite, name)
                           : BindWithRouterAndFirewall(address, first, last, plan.overwrite, name,
                                                       plan.firewallAddresses);
  } else {
    bound = plan.suspended
                ? BindPlain(address, first, last)
                : BindWithFirewall(address, first, last, plan.overwrite, name, plan.firewallAddresses);
  }
  if (bound) {
    // While suspended the openings of before the suspend are still there.
    TheStatusBoard().noteBound(address.text(), address.port(), plan.routerFound,
                               plan.suspended ? nullptr : &plan.firewallAddresses);
  }
  return bound;
}

bool PortMappedSocket::CloseMapped(const PortMappingPlan& plan, const SocketAddress& address) {
  // Noted before the close and whatever its result. Closing with suspended set leaves the firewall
  // openings in place, while a router mapping is still removed.
  TheStatusBoard().noteClosed(plan.suspended);
  if (plan.routerFound) {
    return plan.suspended ? CloseWithRouter(address)
                          : CloseWithRouterAndFirewall(address, plan.firewallAddresses);
  }
  return plan.suspended ? Close() : CloseWithFirewall(address, plan.firewallAddresses);
}

}  // namespace obgw
