// The remote client's side of an address request: sign in with the client's
// own account, find the gateway and ask it for its sealed address record.
// Only obgw-client (and the tests) use it, so it has its own library,
// obgw_presence_ask, apart from the gateway's client.
#pragma once

#include <string>

#include "platform/presence/presence_library.h"

namespace obgw {

// What a gateway answered to an address request.
struct XmppAddressAnswer {
  std::string gateway;  // the full ID that answered
  std::string data;     // the sealed address record (hex), when it gave one
  std::string status;   // else its status text ("Status_DisallowedByConsole", ...)
};

// Signs in as account (a bare ID gets a resource from the server) with
// password, finds the gateway and asks it, all within timeoutMs. gateway is a
// full ID, or the gateway's bare ID: then the client subscribes to its
// presence (the gateway accepts every subscription) and asks the resource
// that announces our namespace in its capabilities.
// 0 with answer filled (data or status); a sign-in code of PrlClient::signIn;
// kPrlTimeout when no gateway announced itself or none answered in time;
// kPrlServerRefused for an error without a status (no gateway at that ID).
int AskGatewayAddress(const PrlClientOptions& options, const std::string& account,
                      const std::string& password, const std::string& gateway, int timeoutMs,
                      XmppAddressAnswer& answer);

}  // namespace obgw
