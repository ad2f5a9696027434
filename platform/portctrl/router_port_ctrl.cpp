#include "platform/portctrl/router_port_ctrl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/portctrl/pcp_port_ctrl.h"
#include "platform/portctrl/upnp_pinhole.h"
#include "platform/portctrl/upnp_port_ctrl.h"

namespace obgw {

namespace {

// Guards gOrder; gLastFound is atomic because init reads and writes it without this lock.
std::mutex gOrderLock;
std::vector<RouterProtocol> gOrder = {RouterProtocol::kUpnp, RouterProtocol::kPcp, RouterProtocol::kNatPmp};
// The protocol that found a router last: asked first next time, so that a
// home with a PCP router does not wait for UPnP's search at every refresh.
std::atomic<int> gLastFound{-1};

// Takes the address in network byte order, since inet_ntop reads its four bytes as they lie in
// memory.
std::string Dotted(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  static_cast<void>(::inet_ntop(AF_INET, &address, text, sizeof text));
  return text;
}

}  // namespace

void SetRouterProtocols(const std::vector<RouterProtocol>& order) {
  const std::lock_guard<std::mutex> guard(gOrderLock);
  gOrder = order;
  // Forgotten with the old order, or the protocol found under it would still jump ahead of the new
  // first choice.
  gLastFound = -1;
}

std::vector<RouterProtocol> CurrentRouterProtocols() {
  const std::lock_guard<std::mutex> guard(gOrderLock);
  return gOrder;
}

AutoRouterPortCtrl::AutoRouterPortCtrl(std::vector<RouterProtocol> order) : order_(std::move(order)) {}
AutoRouterPortCtrl::~AutoRouterPortCtrl() = default;

int AutoRouterPortCtrl::init() {
  if (chosen_) {
    return kPortCtrlOk;
  }
  std::vector<RouterProtocol> order = order_;
  const int last = gLastFound.load();
  const auto first = std::find(order.begin(), order.end(), static_cast<RouterProtocol>(last));
  if (last >= 0 && first != order.end()) {
    // Just the remembered protocol moves and the rest keep their order: UPnP, PCP, NAT-PMP with
    // PCP remembered becomes PCP, UPnP, NAT-PMP. One that this object's order lacks changes
    // nothing.
    std::rotate(order.begin(), first, first + 1);
  }
  int answer = kPortCtrlOk;
  bool anyAnswered = false;
  bool pcpSilent = false;
  for (const RouterProtocol protocol : order) {
    std::unique_ptr<RouterPortCtrl> candidate;
    if (protocol == RouterProtocol::kUpnp) {
      candidate = std::make_unique<UpnpPortCtrl>();
    } else if (protocol == RouterProtocol::kPcp) {
      candidate = std::make_unique<PcpPortCtrl>();
    } else {
      // Set only by a PCP attempt earlier in this loop, so NAT-PMP listed before PCP, or without
      // it, is asked regardless.
      if (pcpSilent) {
        continue;
      }
      candidate = std::make_unique<NatPmpPortCtrl>();
    }
    const int result = candidate->init();
    if (result != kPortCtrlOk) {
      // The last failure is kept but returned only if no candidate's init succeeded; one that ran
      // and found nothing makes the whole call answer 0.
      answer = result;
      continue;
    }
    anyAnswered = true;
    bool found = false;
    if (candidate->isExist(found) == kPortCtrlOk && found) {
      chosen_ = std::move(candidate);
      chosenProtocol_ = protocol;
      gLastFound = static_cast<int>(protocol);
      initialized_ = true;
      return kPortCtrlOk;
    }
    if (protocol == RouterProtocol::kPcp) {
      pcpSilent = !static_cast<PcpPortCtrl*>(candidate.get())->natPmpOnly();
    }
  }
  initialized_ = anyAnswered;
  return anyAnswered ? kPortCtrlOk : answer;
}

int AutoRouterPortCtrl::isExist(bool& found) {
  found = chosen_ != nullptr;
  return initialized_ ? kPortCtrlOk : kPortCtrlNotInitialized;
}

int AutoRouterPortCtrl::isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort,
                                    char*& description, int port, bool tcp) {
  // client and description are not written here, so their buffers keep what the caller had in
  // them.
  if (!chosen_) {
    exists = false;
    enabled = false;
    internalPort = 0;
    return unavailable();
  }
  return chosen_->isExistPort(exists, enabled, client, internalPort, description, port, tcp);
}

int AutoRouterPortCtrl::openPort(int externalPort, int internalPort, const char* description, bool tcp,
                                 bool overwrite) {
  return chosen_ ? chosen_->openPort(externalPort, internalPort, description, tcp, overwrite) : unavailable();
}

int AutoRouterPortCtrl::closePort(int port, bool tcp) {
  return chosen_ ? chosen_->closePort(port, tcp) : unavailable();
}

int AutoRouterPortCtrl::openPinhole(int port, bool tcp) {
  return chosen_ ? chosen_->openPinhole(port, tcp) : unavailable();
}

int AutoRouterPortCtrl::closePinhole(int port, bool tcp) {
  // A pinhole is deleted where it was made, whichever router (if any) this
  // object found.
  return initialized_ ? CloseUpnpPinhole(port, tcp) : kPortCtrlNotInitialized;
}

const char* AutoRouterPortCtrl::protocol() const { return chosen_ ? chosen_->protocol() : "none"; }

std::string AutoRouterPortCtrl::externalAddress() const { return chosen_ ? chosen_->externalAddress() : ""; }

RouterPath AutoRouterPortCtrl::path() const { return chosen_ ? chosen_->path() : RouterPath{}; }

bool AutoRouterPortCtrl::asksRouter() const { return chosen_ ? chosen_->asksRouter() : true; }

bool AutoRouterPortCtrl::lostState() const { return chosen_ && chosen_->lostState(); }

std::string AutoRouterPortCtrl::LanAddress() const {
  if (!chosen_) {
    return "";
  }
  // chosenProtocol_ is set together with chosen_ and names its concrete class, which is what makes
  // these downcasts valid.
  switch (chosenProtocol_) {
    case RouterProtocol::kUpnp:
      return static_cast<const UpnpPortCtrl*>(chosen_.get())->LanAddress();
    case RouterProtocol::kPcp:
      return static_cast<const PcpPortCtrl*>(chosen_.get())->LanAddress();
    case RouterProtocol::kNatPmp:
      return static_cast<const NatPmpPortCtrl*>(chosen_.get())->LanAddress();
  }
  return "";
}

std::string AutoRouterPortCtrl::RouterUrl() const {
  if (!chosen_) {
    return "";
  }
  if (chosenProtocol_ == RouterProtocol::kUpnp) {
    return static_cast<const UpnpPortCtrl*>(chosen_.get())->RouterUrl();
  }
  std::uint32_t gateway = 0;
  return DefaultGatewayIPv4(gateway) ? "udp://" + Dotted(gateway) + ":5351" : "";
}

}  // namespace obgw
