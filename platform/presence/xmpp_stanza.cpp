/*
 * Builds the XMPP stanzas a gateway and a remote client send, and picks values out of those they
 * receive. A builder creates the root, hangs children on it through addChild and addText, and
 * returns a Stanza that owns one reference; readers borrow theirs. The two sides must agree:
 * ReadAddressAnswer reads what AddressDataAnswer and ErrorAnswer write, and AnnouncedGateway looks
 * for the node GatewayPresence sets. GatewayFeatures feeds both DiscoInfoAnswer and
 * XmppGatewayCapsVersion, so the announced hash and the disco answer cover one list.
 */
#include "platform/presence/xmpp_stanza.h"

#include <algorithm>

#include "platform/presence/xmpp_presence.h"

namespace obgw {

namespace xmpp {

Stanza::Stanza(xmpp_ctx_t* ctx, const char* name, const char* ns) : stanza_(xmpp_stanza_new(ctx)) {
  xmpp_stanza_set_name(stanza_, name);
  if (ns) {
    xmpp_stanza_set_ns(stanza_, ns);
  }
}

Stanza::~Stanza() {
  if (stanza_) {
    xmpp_stanza_release(stanza_);
  }
}

void Stanza::addText(xmpp_stanza_t* parent, const std::string& text) {
  Stanza node(xmpp_stanza_new(xmpp_stanza_get_context(parent)));
  xmpp_stanza_set_text_with_size(node.get(), text.data(), text.size());
  xmpp_stanza_add_child(parent, node.get());
}

// xmpp_stanza_add_child takes a reference of its own, so the pointer stays good after child is
// gone, as long as parent holds it. The caller must not release it.
xmpp_stanza_t* Stanza::addChild(xmpp_stanza_t* parent, const char* name, const char* ns) {
  Stanza child(xmpp_stanza_get_context(parent), name, ns);
  xmpp_stanza_add_child(parent, child.get());
  return child.get();
}

std::string Base64(xmpp_ctx_t* ctx, const unsigned char* data, size_t length) {
  char* text = xmpp_base64_encode(ctx, data, length);
  std::string result = text ? text : "";
  xmpp_free(ctx, text);
  return result;
}

// libstrophe returns an allocated copy, freed here with the stanza's context. Null is accepted, so
// a lookup that found nothing can be passed straight in.
std::string TextOf(xmpp_stanza_t* stanza) {
  if (!stanza) {
    return "";
  }
  char* text = xmpp_stanza_get_text(stanza);
  std::string result = text ? text : "";
  xmpp_free(xmpp_stanza_get_context(stanza), text);
  return result;
}

std::string AttributeOf(xmpp_stanza_t* stanza, const char* name) {
  const char* value = stanza ? xmpp_stanza_get_attribute(stanza, name) : nullptr;
  return value ? value : "";
}

bool IsBareAccountId(const std::string& id) {
  const size_t at = id.find('@');
  // "a@b" passes with at = 1 and 2 < 3; "@b" fails on at > 0, "a@" on 2 < 2.
  return at != std::string::npos && at > 0 && at + 1 < id.size() && id.find('/') == std::string::npos &&
         id.find('@', at + 1) == std::string::npos;
}

bool IsSignedInSender(const std::string& from) {
  // Only the first slash separates, so a resource may hold more of them: "a@b/c/d" splits into
  // "a@b" and "c/d".
  const size_t slash = from.find('/');
  return slash != std::string::npos && slash + 1 < from.size() && IsBareAccountId(from.substr(0, slash));
}

std::vector<std::string> GatewayFeatures() {
  std::vector<std::string> features = {kCapsNamespace, kDiscoInfoNamespace, kXmppGatewayNamespace,
                                       kPingNamespace};
  // XEP-0115 hashes the features in byte order, so another order here would give another ver.
  std::sort(features.begin(), features.end());
  return features;
}

Stanza GatewayPresence(xmpp_ctx_t* ctx, int priority, bool announced) {
  Stanza presence(ctx, "presence");
  xmpp_stanza_t* element = Stanza::addChild(presence.get(), "priority");
  Stanza::addText(element, std::to_string(priority));
  // Without the caps element AnnouncedGateway passes over this presence, so an unannounced gateway
  // is online without being found.
  if (announced) {
    xmpp_stanza_t* caps = Stanza::addChild(presence.get(), "c", kCapsNamespace);
    xmpp_stanza_set_attribute(caps, "hash", "sha-1");
    xmpp_stanza_set_attribute(caps, "node", kXmppGatewayNamespace);
    xmpp_stanza_set_attribute(caps, "ver", XmppGatewayCapsVersion().c_str());
  }
  return presence;
}

Stanza SubscribedPresence(xmpp_ctx_t* ctx, const std::string& account) {
  Stanza presence(ctx, "presence");
  xmpp_stanza_set_type(presence.get(), "subscribed");
  xmpp_stanza_set_to(presence.get(), account.c_str());
  return presence;
}

Stanza UnavailablePresence(xmpp_ctx_t* ctx) {
  Stanza presence(ctx, "presence");
  xmpp_stanza_set_type(presence.get(), "unavailable");
  return presence;
}

Stanza ExternalAddressRequest(xmpp_ctx_t* ctx) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "get");
  Stanza::addChild(iq.get(), "address", kXmppSicNamespace);
  return iq;
}

std::string ReadExternalAddress(xmpp_stanza_t* answer) {
  xmpp_stanza_t* found = xmpp_stanza_get_child_by_name_and_ns(answer, "address", kXmppSicNamespace);
  xmpp_stanza_t* ip = found ? xmpp_stanza_get_child_by_name(found, "ip") : nullptr;
  return TextOf(ip);
}

Stanza PublishRecordRequest(xmpp_ctx_t* ctx, const std::string& record) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "set");
  xmpp_stanza_t* pubsub = Stanza::addChild(iq.get(), "pubsub", kPubsubNamespace);
  xmpp_stanza_t* publish = Stanza::addChild(pubsub, "publish");
  xmpp_stanza_set_attribute(publish, "node", kXmppRecordNode);
  xmpp_stanza_t* item = Stanza::addChild(publish, "item");
  // The fixed item id makes a new record replace the previous one in the node instead of adding an
  // item.
  xmpp_stanza_set_attribute(item, "id", "current");
  xmpp_stanza_t* element = Stanza::addChild(item, "record", kXmppGatewayNamespace);
  Stanza::addText(element, Base64(ctx, reinterpret_cast<const unsigned char*>(record.data()), record.size()));
  return iq;
}

Stanza PingRequest(xmpp_ctx_t* ctx, const std::string& id, const std::string& to) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "get");
  xmpp_stanza_set_id(iq.get(), id.c_str());
  xmpp_stanza_set_to(iq.get(), to.c_str());
  Stanza::addChild(iq.get(), "ping", kPingNamespace);
  return iq;
}

Stanza AddressDataAnswer(xmpp_ctx_t* ctx, const std::string& to, const std::string& id,
                         const std::string& context, const std::string& data) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "result");
  xmpp_stanza_set_to(iq.get(), to.c_str());
  xmpp_stanza_set_id(iq.get(), id.c_str());
  xmpp_stanza_t* payload =
      Stanza::addChild(iq.get(), context.empty() ? "address" : context.c_str(), kXmppGatewayNamespace);
  Stanza::addText(payload, data);
  return iq;
}

Stanza ErrorAnswer(xmpp_ctx_t* ctx, const std::string& to, const std::string& id, const char* type,
                   const char* condition, const std::string& status) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "error");
  if (!to.empty()) {
    xmpp_stanza_set_to(iq.get(), to.c_str());
  }
  xmpp_stanza_set_id(iq.get(), id.c_str());
  xmpp_stanza_t* error = Stanza::addChild(iq.get(), "error");
  xmpp_stanza_set_type(error, type);
  Stanza::addChild(error, condition, kStanzaErrorNamespace);
  if (!status.empty()) {
    Stanza::addText(Stanza::addChild(error, "text", kStanzaErrorNamespace), status);
    // ReadAddressAnswer takes the status from this element, not from the standard text element
    // above.
    Stanza::addText(Stanza::addChild(error, "status", kXmppGatewayNamespace), status);
  }
  return iq;
}

Stanza DiscoInfoAnswer(xmpp_stanza_t* request, xmpp_stanza_t* child) {
  // The reply copies the request's attributes, its type included, and is addressed to the sender
  // under the same id, so the type must be overwritten.
  Stanza reply(xmpp_stanza_reply(request));
  xmpp_stanza_set_type(reply.get(), "result");
  xmpp_stanza_t* query = Stanza::addChild(reply.get(), "query", kDiscoInfoNamespace);
  const std::string node = AttributeOf(child, "node");
  if (!node.empty()) {
    xmpp_stanza_set_attribute(query, "node", node.c_str());
  }
  // Category, type and name must stay in step with the text XmppGatewayCapsVersion hashes, or a
  // client that checks the hash finds that it does not match this answer.
  xmpp_stanza_t* identity = Stanza::addChild(query, "identity");
  xmpp_stanza_set_attribute(identity, "category", "client");
  xmpp_stanza_set_attribute(identity, "type", "pc");
  xmpp_stanza_set_attribute(identity, "name", "obgw");
  for (const std::string& feature : GatewayFeatures()) {
    xmpp_stanza_set_attribute(Stanza::addChild(query, "feature"), "var", feature.c_str());
  }
  return reply;
}

Stanza EmptyResult(xmpp_stanza_t* request) {
  Stanza reply(xmpp_stanza_reply(request));
  xmpp_stanza_set_type(reply.get(), "result");
  return reply;
}

IqView ReadIq(xmpp_stanza_t* iq) {
  IqView view;
  view.type = AttributeOf(iq, "type");
  view.from = AttributeOf(iq, "from");
  view.id = AttributeOf(iq, "id");
  xmpp_stanza_t* child = xmpp_stanza_get_children(iq);
  // Whitespace between elements arrives as text nodes; they are skipped to reach the first
  // element.
  while (child && !xmpp_stanza_is_tag(child)) {
    child = xmpp_stanza_get_next(child);
  }
  // The pointer is good only while iq lives. With no element child it is null, and name and ns
  // stay empty.
  view.child = child;
  if (child) {
    const char* ns = xmpp_stanza_get_ns(child);
    view.ns = ns ? ns : "";
    view.name = xmpp_stanza_get_name(child);
  }
  return view;
}

PresenceKind ReadPresence(xmpp_stanza_t* presence, PrlListEntry& entry) {
  const std::string type = AttributeOf(presence, "type");
  const std::string from = AttributeOf(presence, "from");
  if (from.empty()) {
    return PresenceKind::kIgnored;
  }
  // From here on entry is overwritten, even when the result is kIgnored; without a sender it is
  // left as it was.
  entry = PrlListEntry{};
  entry.ownerId = from;
  if (type == "subscribe") {
    return PresenceKind::kSubscribe;
  }
  if (!type.empty() && type != "unavailable") {
    return PresenceKind::kIgnored;
  }
  // A presence without a type means available. serviceKey becomes the caps node, or "" when there
  // is no caps element.
  entry.kind = type.empty() ? 0 : kPrlEntryGone;
  entry.serviceKey = AttributeOf(xmpp_stanza_get_child_by_name_and_ns(presence, "c", kCapsNamespace), "node");
  return PresenceKind::kListed;
}

Stanza SubscribePresence(xmpp_ctx_t* ctx, const std::string& account) {
  Stanza presence(ctx, "presence");
  xmpp_stanza_set_type(presence.get(), "subscribe");
  xmpp_stanza_set_to(presence.get(), account.c_str());
  return presence;
}

Stanza InitialPresence(xmpp_ctx_t* ctx) { return Stanza(ctx, "presence"); }

Stanza AddressRequest(xmpp_ctx_t* ctx, const std::string& id, const std::string& to) {
  Stanza iq(ctx, "iq");
  xmpp_stanza_set_type(iq.get(), "get");
  xmpp_stanza_set_id(iq.get(), id.c_str());
  xmpp_stanza_set_to(iq.get(), to.c_str());
  Stanza::addChild(iq.get(), "address", kXmppGatewayNamespace);
  return iq;
}

std::string AnnouncedGateway(xmpp_stanza_t* presence, const std::string& gatewayAccount) {
  std::string from = AttributeOf(presence, "from");
  // The account is compared without its resource: for "gw@host" the sender "gw@host/r1" passes,
  // while "gw@host" alone fails for lack of a slash.
  if (!xmpp_stanza_get_attribute(presence, "from") || xmpp_stanza_get_type(presence) != nullptr ||
      PrlUtil::parseParleyId(from) != gatewayAccount || from.find('/') == std::string::npos) {
    return "";
  }
  if (AttributeOf(xmpp_stanza_get_child_by_name_and_ns(presence, "c", kCapsNamespace), "node") !=
      kXmppGatewayNamespace) {
    return "";
  }
  return from;
}

// Only one of data and status is written, and a refusal with a status also returns kPrlOk, so the
// caller passes both in empty and looks at which was filled. Any type but "result" is read as an
// error.
int ReadAddressAnswer(xmpp_stanza_t* answer, std::string& data, std::string& status) {
  if (AttributeOf(answer, "type") == "result") {
    data = TextOf(xmpp_stanza_get_child_by_name_and_ns(answer, "address", kXmppGatewayNamespace));
    return data.empty() ? kPrlBadResponse : kPrlOk;
  }
  xmpp_stanza_t* error = xmpp_stanza_get_child_by_name(answer, "error");
  status = error ? TextOf(xmpp_stanza_get_child_by_name_and_ns(error, "status", kXmppGatewayNamespace)) : "";
  return status.empty() ? kPrlServerRefused : kPrlOk;
}

}  // namespace xmpp

std::string XmppGatewayCapsVersion() {
  // Category, type, language and name; the language is empty, hence the double slash. Each entry
  // ends in "<", the last one too.
  std::string text = "client/pc//obgw<";
  for (const std::string& feature : xmpp::GatewayFeatures()) {
    text += feature + "<";
  }
  unsigned char digest[XMPP_SHA1_DIGEST_SIZE];
  xmpp_sha1_digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64 needs an xmpp_ctx_t, which is not at hand here, so the digest is encoded in place. Its
  // 20 bytes make six full groups and a last one of two bytes: at i = 18, i + 2 is 20, so the
  // fourth character is "=", giving 28 characters in all.
  std::string out;
  for (size_t i = 0; i < sizeof digest; i += 3) {
    const unsigned value = (digest[i] << 16) | ((i + 1 < sizeof digest ? digest[i + 1] : 0) << 8) |
                           (i + 2 < sizeof digest ? digest[i + 2] : 0);
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += i + 1 < sizeof digest ? kAlphabet[(value >> 6) & 63] : '=';
    out += i + 2 < sizeof digest ? kAlphabet[value & 63] : '=';
  }
  return out;
}

}  // namespace obgw
