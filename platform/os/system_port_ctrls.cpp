/*
 * Gives callers one shared factory whose calls each build a new UpnpPortCtrl or IcfPortCtrl, owned
 * by the caller and seen only through the router and firewall interfaces.
 */
#include "platform/os/system_port_ctrls.h"

#include "platform/os/icf_port_ctrl.h"
#include "platform/os/upnp_port_ctrl.h"

namespace obgw {

namespace {

class SystemFactory : public PortCtrlFactory {
 public:
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<UpnpPortCtrl>(); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return std::make_unique<IcfPortCtrl>(); }
};

}  // namespace

PortCtrlFactory& SystemPortCtrls() {
  static SystemFactory factory;
  return factory;
}

}  // namespace obgw
