// The port-mapping objects of this host: UpnpPortCtrl and IcfPortCtrl.
#pragma once

#include "platform/port_ctrl.h"

namespace obgw {

// One process-wide factory; it holds no state.
PortCtrlFactory& SystemPortCtrls();

}  // namespace obgw
