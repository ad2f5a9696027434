/*
 * Hands out the port-control objects that work on the real host and lists the host's IPv4
 * addresses through getifaddrs. Each New call makes a fresh object owned by the caller; only the
 * factory itself is shared.
 */
#include "platform/portctrl/system_port_ctrls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/portctrl/icf_port_ctrl.h"
#include "platform/portctrl/router_port_ctrl.h"

namespace obgw {

namespace {

class SystemFactory : public PortCtrlFactory {
 public:
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<AutoRouterPortCtrl>(); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return std::make_unique<IcfPortCtrl>(); }
};

}  // namespace

PortCtrlFactory& SystemPortCtrls() {
  static SystemFactory factory;
  return factory;
}

bool LocalIPv4Addresses(std::vector<std::string>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return false;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr may be null for an interface that has no address, so it is tested before the family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace obgw
