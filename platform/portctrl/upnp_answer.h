// What the UPnP port control and the IPv6 pinholes share: how long an SSDP
// search waits, and libminiupnpc's answers in the codes of port_ctrl.h.
#pragma once

namespace obgw {

// How long init waits for SSDP answers. Routers answer within a few hundred
// milliseconds; the wait bounds a probe when there is none.
inline constexpr int kUpnpDiscoveryWaitMs = 2000;

// Folds libminiupnpc's local failures (negative) into the stable codes of
// port_ctrl.h; the router's UPnP errors (positive) pass through unchanged.
int UpnpCommandAnswer(int result);

}  // namespace obgw
