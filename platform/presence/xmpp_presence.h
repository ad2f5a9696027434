// The presence library on XMPP (libstrophe). PrlClient::createPrlClient makes
// an XmppPrlClient; the mapping of every operation to XMPP is described in
// docs/presence.md. The names below are what other XMPP clients (obgw-client,
// the tests) need to talk to a gateway.
#pragma once

#include <string>

#include "platform/presence/presence_library.h"

namespace obgw {

// Our namespace: the disco feature and entity-capabilities node that mark a
// gateway, and the element of an address request (<address xmlns=.../>) and
// of its answer.
inline constexpr char kXmppGatewayNamespace[] = "urn:x-obgw:gateway:0";
// The PEP node holding the gateway's record, base64 in a <record/> element so
// that its bytes (CR LF included) survive XML's line-end normalisation.
inline constexpr char kXmppRecordNode[] = "urn:x-obgw:gateway:0:record";
// XEP-0279 server IP check, its second version (<address/> with <ip/>
// inside): Prosody's mod_ipcheck answers both versions, but ejabberd's
// mod_sic takes <address/> only, also under the first version's namespace.
inline constexpr char kXmppSicNamespace[] = "urn:xmpp:sic:1";

// The entity-capabilities verification string (XEP-0115, SHA-1, base64) of
// the gateway's disco identity and features.
std::string XmppGatewayCapsVersion();

// A fingerprint in any of the usual spellings ("AB:CD..", "abcd..") as lower
// case hex digits only.
std::string NormalizeFingerprint(const std::string& text);

// What a gateway answered to an address request.
struct XmppAddressAnswer {
  std::string gateway;  // the full ID that answered
  std::string data;     // the sealed address record (hex), when it gave one
  std::string status;   // else its status text ("Status_DisallowedByConsole", ...)
};

// The remote client's side of an address request, for obgw-client and the
// tests. Signs in as account (a bare ID gets a resource from the server) with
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
