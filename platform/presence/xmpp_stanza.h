// Building and reading the stanzas of the presence library's XMPP clients:
// pure functions on libstrophe's stanza objects, no connection involved.
#pragma once

#include <strophe.h>

#include <string>
#include <vector>

#include "platform/presence/presence_library.h"

namespace obgw::xmpp {

inline constexpr char kCapsNamespace[] = "http://jabber.org/protocol/caps";
inline constexpr char kDiscoInfoNamespace[] = "http://jabber.org/protocol/disco#info";
inline constexpr char kPingNamespace[] = "urn:xmpp:ping";
inline constexpr char kPubsubNamespace[] = "http://jabber.org/protocol/pubsub";
inline constexpr char kStanzaErrorNamespace[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

// Owns one stanza reference.
class Stanza {
 public:
  explicit Stanza(xmpp_stanza_t* stanza) : stanza_(stanza) {}
  Stanza(xmpp_ctx_t* ctx, const char* name, const char* ns = nullptr);
  ~Stanza();
  Stanza(Stanza&& other) noexcept : stanza_(other.stanza_) { other.stanza_ = nullptr; }
  Stanza(const Stanza&) = delete;
  Stanza& operator=(const Stanza&) = delete;
  Stanza& operator=(Stanza&&) = delete;
  xmpp_stanza_t* get() const { return stanza_; }
  // Hands the reference to the caller.
  xmpp_stanza_t* release() {
    xmpp_stanza_t* stanza = stanza_;
    stanza_ = nullptr;
    return stanza;
  }
  static void addText(xmpp_stanza_t* parent, const std::string& text);
  // Adds a child element and answers it (owned by parent).
  static xmpp_stanza_t* addChild(xmpp_stanza_t* parent, const char* name, const char* ns = nullptr);

 private:
  xmpp_stanza_t* stanza_;
};

std::string Base64(xmpp_ctx_t* ctx, const unsigned char* data, size_t length);
// The text inside an element; "" for none.
std::string TextOf(xmpp_stanza_t* stanza);
std::string AttributeOf(xmpp_stanza_t* stanza, const char* name);

// A bare ID: account@domain, both parts present, no resource.
bool IsBareAccountId(const std::string& id);
// A request is answered only when the server stamped it with the full ID of
// a signed-in account (account@domain/resource): stanzas from a bare account,
// a server or a component are not from a signed-in client.
bool IsSignedInSender(const std::string& from);

// The disco features of a gateway, sorted.
std::vector<std::string> GatewayFeatures();

// ---- the gateway's stanzas ----

// Its presence: the priority, and our capabilities once announced.
Stanza GatewayPresence(xmpp_ctx_t* ctx, int priority, bool announced);
// The subscription of account accepted.
Stanza SubscribedPresence(xmpp_ctx_t* ctx, const std::string& account);
Stanza UnavailablePresence(xmpp_ctx_t* ctx);
// The question for the address the server sees (without id).
Stanza ExternalAddressRequest(xmpp_ctx_t* ctx);
// The address in the server's answer; "" when it holds none.
std::string ReadExternalAddress(xmpp_stanza_t* answer);
// The record published, base64, in our PEP node (without id).
Stanza PublishRecordRequest(xmpp_ctx_t* ctx, const std::string& record);
Stanza PingRequest(xmpp_ctx_t* ctx, const std::string& id, const std::string& to);
// The data answer to an address request; the element is named context, or
// "address" when context is empty.
Stanza AddressDataAnswer(xmpp_ctx_t* ctx, const std::string& to, const std::string& id,
                         const std::string& context, const std::string& data);
// An error answer; a non-empty status goes both as the text and in our own
// <status/> element. An empty to leaves the address out.
Stanza ErrorAnswer(xmpp_ctx_t* ctx, const std::string& to, const std::string& id, const char* type,
                   const char* condition, const std::string& status);
// The disco#info answer to request, naming child's node if it had one.
Stanza DiscoInfoAnswer(xmpp_stanza_t* request, xmpp_stanza_t* child);
Stanza EmptyResult(xmpp_stanza_t* request);

// An iq the gateway was sent: its first element child and what identifies it.
struct IqView {
  std::string type;
  std::string from;
  std::string id;
  xmpp_stanza_t* child = nullptr;  // owned by the iq
  std::string name;                // of child
  std::string ns;                  // of child, "" when none
};
IqView ReadIq(xmpp_stanza_t* iq);

enum class PresenceKind {
  kIgnored,    // nothing the lists tell about
  kSubscribe,  // a request to follow us: entry.ownerId is set
  kListed,     // available or gone: entry is filled
};
PresenceKind ReadPresence(xmpp_stanza_t* presence, PrlListEntry& entry);

// ---- the remote client's stanzas ----

Stanza SubscribePresence(xmpp_ctx_t* ctx, const std::string& account);
Stanza InitialPresence(xmpp_ctx_t* ctx);
Stanza AddressRequest(xmpp_ctx_t* ctx, const std::string& id, const std::string& to);
// The full ID of a resource of gatewayAccount that announces our namespace
// as available; "" when presence is anything else.
std::string AnnouncedGateway(xmpp_stanza_t* presence, const std::string& gatewayAccount);
// The answer to an address request: 0 with data or status filled;
// kPrlBadResponse for a result without data, kPrlServerRefused for an error
// without status.
int ReadAddressAnswer(xmpp_stanza_t* answer, std::string& data, std::string& status);

}  // namespace obgw::xmpp
