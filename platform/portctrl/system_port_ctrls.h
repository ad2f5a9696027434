// The port-mapping objects of this host: AutoRouterPortCtrl (UPnP, PCP,
// NAT-PMP) and IcfPortCtrl.
#pragma once

#include <string>
#include <vector>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {

// One process-wide factory; it holds no state.
PortCtrlFactory& SystemPortCtrls();

// This PC's IPv4 addresses as dotted texts, adapter by adapter in the
// system's order (the addresses the firewall is asked about). False when the
// system cannot list them.
bool LocalIPv4Addresses(std::vector<std::string>& out);

}  // namespace obgw
