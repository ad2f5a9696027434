// The router control the gateway uses: UPnP, then PCP, then NAT-PMP (or the
// order "RouterProtocols" gives), the first router that answers serving every
// later call of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {

// The order used by objects made from now on, for the whole process
// (default: UPnP, PCP, NAT-PMP).
void SetRouterProtocols(const std::vector<RouterProtocol>& order);
std::vector<RouterProtocol> CurrentRouterProtocols();

class AutoRouterPortCtrl : public RouterPortCtrl {
 public:
  explicit AutoRouterPortCtrl(std::vector<RouterProtocol> order = CurrentRouterProtocols());
  AutoRouterPortCtrl(const AutoRouterPortCtrl&) = delete;
  AutoRouterPortCtrl& operator=(const AutoRouterPortCtrl&) = delete;
  ~AutoRouterPortCtrl() override;

  // Asks each protocol in turn (the one that answered last time first)
  // until a router answers. PCP's fallback rule holds: NAT-PMP is asked
  // after PCP only when the gateway answered PCP in NAT-PMP's version, as a
  // gateway that did not answer at all has nothing on that port.
  int init() override;
  int isExist(bool& found) override;
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description, int port,
                  bool tcp) override;
  int openPort(int externalPort, int internalPort, const char* description, bool tcp,
               bool overwrite) override;
  int closePort(int port, bool tcp) override;
  int openPinhole(int port, bool tcp) override;
  int closePinhole(int port, bool tcp) override;
  // The protocol of the router found; "none" before or without one.
  const char* protocol() const override;
  std::string externalAddress() const override;
  RouterPath path() const override;
  bool asksRouter() const override;
  bool lostState() const override;
  // This PC's address as the router sees it; empty when unknown.
  std::string LanAddress() const;
  // The router's description URL (UPnP) or "udp://GATEWAY:5351".
  std::string RouterUrl() const;

 private:
  int unavailable() const { return initialized_ ? kPortCtrlNoRouter : kPortCtrlNotInitialized; }

  std::vector<RouterProtocol> order_;
  std::unique_ptr<RouterPortCtrl> chosen_;
  RouterProtocol chosenProtocol_ = RouterProtocol::kUpnp;
  bool initialized_ = false;
};

}  // namespace obgw
