#include "platform/portctrl/upnp_answer.h"

#include <miniupnpc/upnpcommands.h>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {

namespace {

// UPnP's own answer for "no such entry in array".
constexpr int kUpnpNoSuchEntry = 714;

}  // namespace

int UpnpCommandAnswer(int result) {
  switch (result) {
    case UPNPCOMMAND_SUCCESS:
      return kPortCtrlOk;
    case UPNPCOMMAND_INVALID_ARGS:
      return kPortCtrlInvalidArgument;
    case UPNPCOMMAND_INVALID_RESPONSE:
      return kPortCtrlBadResponse;
    case UPNPCOMMAND_MEM_ALLOC_ERROR:
      return kPortCtrlDiscoveryFailed;
    case kUpnpNoSuchEntry:
      return kPortCtrlNoSuchEntry;
    default:
      return result > 0 ? result : kPortCtrlRouterUnreachable;
  }
}

}  // namespace obgw
