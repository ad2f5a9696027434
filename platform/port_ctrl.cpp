/*
 * Turns a numeric answer from the port control code, either one of the kPortCtrl and kFirewall
 * constants or an error number that a UPnP router sent back, into a fixed English text.
 */
#include "platform/port_ctrl.h"

namespace obgw {

// The texts are string literals: the pointer is never null, stays valid for the whole run and must
// not be freed. The groups of codes share one switch, so a new constant must not take a value
// already listed here, as two equal case labels do not compile. A router's 718, for example, gives
// "conflict in mapping entry".
const char* PortCtrlAnswerText(int answer) {
  switch (answer) {
    case kPortCtrlOk:
      return "success";
    case kPortCtrlNotInitialized:
      return "not initialised (init was not called or failed)";
    case kPortCtrlNoRouter:
      return "no UPnP Internet gateway found";
    case kPortCtrlDiscoveryFailed:
      return "UPnP discovery could not run";
    case kPortCtrlInvalidArgument:
      return "invalid argument";
    case kPortCtrlRouterUnreachable:
      return "the router did not answer";
    case kPortCtrlBadResponse:
      return "the router's answer could not be read";
    case kPortCtrlNoSuchEntry:
      return "no such port mapping";
    case kFirewallNotInitialized:
      return "not initialised (init was not called or failed)";
    case kFirewallInvalidAddress:
      return "not a dotted IPv4 address";
    case kFirewallUnavailable:
      return "nftables is not available";
    case kFirewallPermissionDenied:
      return "no permission to change the firewall (needs CAP_NET_ADMIN)";
    case kFirewallCommandFailed:
      return "the firewall refused the change";
    case kFirewallBadListing:
      return "the firewall ruleset could not be read";
    case kFirewallAlreadyOpen:
      return "the port is already open";
    case kFirewallInvalidArgument:
      return "invalid argument";
    // UPnP IGD error codes that routers answer.
    case 401:
      return "invalid action";
    case 402:
      return "invalid arguments";
    case 501:
      return "action failed";
    case 606:
      return "action not authorized";
    case 714:
      return "no such entry in array";
    case 715:
      return "wildcard not permitted in source IP";
    case 716:
      return "wildcard not permitted in external port";
    case 718:
      return "conflict in mapping entry";
    case 724:
      return "internal and external port values must be the same";
    case 725:
      return "only permanent leases supported";
    case 726:
      return "remote host only supports wildcard";
    case 727:
      return "external port only supports wildcard";
    case 728:
      return "no port maps available";
    case 729:
      return "conflict with other mechanisms";
    // Catches every number without a case, so a caller can print the result without checking the
    // code first.
    default:
      return "unknown answer";
  }
}

}  // namespace obgw
