// The presence library on XMPP (libstrophe). PrlClient::createPrlClient makes
// the gateway's client (xmpp_client.cpp); the mapping of every operation to
// XMPP is described in docs/presence.md. The names below are what other XMPP
// clients (obgw-client, the tests) need to talk to a gateway; the remote
// client's address request is in xmpp_address_request.h.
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

}  // namespace obgw
