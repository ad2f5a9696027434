// The stanzas of the XMPP clients, built and read without a server.
#include "platform/presence/xmpp_stanza.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/presence/xmpp_connection.h"
#include "platform/presence/xmpp_presence.h"

namespace obgw::xmpp {
namespace {

// Each test gets a libstrophe context of its own. Stanzas belong to that context, and the ones a
// test body holds go out of scope before TearDown frees it. Keep a Stanza out of the fixture's
// members, where it would outlive the context.
class XmppStanzaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xmpp_initialize(); }

  void SetUp() override { ctx_ = xmpp_ctx_new(nullptr, nullptr); }
  void TearDown() override { xmpp_ctx_free(ctx_); }

  // The Stanza takes over the new stanza. Text that is not well-formed XML gives a null stanza, so
  // a typo in a test's XML shows up in the reads that follow.
  Stanza parse(const std::string& xml) { return Stanza(xmpp_stanza_new_from_string(ctx_, xml.c_str())); }

  // Used for failure messages, so a stanza that cannot be written gives "" and not a second
  // failure.
  static std::string text(const Stanza& stanza) {
    char* buffer = nullptr;
    size_t length = 0;
    if (xmpp_stanza_to_text(stanza.get(), &buffer, &length) != XMPP_EOK) {
      return "";
    }
    std::string result(buffer, length);
    // The buffer comes from the context's allocator and has to go back to it, after the copy above
    // has been made.
    xmpp_free(xmpp_stanza_get_context(stanza.get()), buffer);
    return result;
  }

  xmpp_ctx_t* ctx_ = nullptr;
};

// A bare ID has exactly one "@" with text on both sides and no resource. The client's signIn
// relies on this when it cuts the domain out after the "@".
TEST(XmppIdTest, BareAccountIds) {
  EXPECT_TRUE(IsBareAccountId("gw@example.org"));
  EXPECT_FALSE(IsBareAccountId("gw@example.org/home"));
  EXPECT_FALSE(IsBareAccountId("example.org"));
  EXPECT_FALSE(IsBareAccountId("@example.org"));
  EXPECT_FALSE(IsBareAccountId("gw@"));
  EXPECT_FALSE(IsBareAccountId("gw@a@b"));
}

// A sender counts as signed in only with all three parts: account, domain and a non-empty
// resource.
TEST(XmppIdTest, OnlyFullIdsOfAccountsAreSignedInSenders) {
  EXPECT_TRUE(IsSignedInSender("client@example.org/phone"));
  EXPECT_FALSE(IsSignedInSender("client@example.org"));
  // The slash alone is not enough: the resource behind it is empty.
  EXPECT_FALSE(IsSignedInSender("client@example.org/"));
  EXPECT_FALSE(IsSignedInSender("example.org"));
  // A resource without an account in front is a server's or component's address, not a client's.
  EXPECT_FALSE(IsSignedInSender("example.org/resource"));
  EXPECT_FALSE(IsSignedInSender(""));
}

// Colons go and letters become lower case, so both common spellings of one fingerprint compare
// equal. An empty setting stays empty, and normalising twice changes nothing.
TEST(XmppIdTest, FingerprintSpellingsNormalise) {
  EXPECT_EQ(NormalizeFingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(NormalizeFingerprint("abcd0f"), "abcd0f");
  EXPECT_EQ(NormalizeFingerprint(""), "");
}

// The receiver of a capabilities hash recomputes it from the feature list it is given, so the list
// and the hash must change together. A feature added or renamed needs a new expected value below.
TEST(XmppIdTest, CapsVersionHashesTheSortedFeatures) {
  const auto features = GatewayFeatures();
  ASSERT_EQ(features.size(), 4U);
  // The hash is defined over the features in sorted order. An unsorted list would give a value
  // that other clients cannot reproduce.
  EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));
  // SHA-1 of "client/pc//obgw<" and each feature followed by "<", base64.
  EXPECT_EQ(XmppGatewayCapsVersion(), "Rpk6QpQXoPXnINp1S+EuW8s0NHg=");
}

TEST_F(XmppStanzaTest, GatewayPresenceAnnouncesCapsOnlyOnceAnnounced) {
  // The arguments are the priority and whether the gateway has announced itself. Without the
  // announcement the presence still carries the priority, but no "c" element that a remote client
  // could find it by.
  const Stanza quiet = GatewayPresence(ctx_, 5, false);
  EXPECT_EQ(TextOf(xmpp_stanza_get_child_by_name(quiet.get(), "priority")), "5");
  EXPECT_EQ(xmpp_stanza_get_child_by_name_and_ns(quiet.get(), "c", kCapsNamespace), nullptr);

  const Stanza announced = GatewayPresence(ctx_, 0, true);
  xmpp_stanza_t* caps = xmpp_stanza_get_child_by_name_and_ns(announced.get(), "c", kCapsNamespace);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(AttributeOf(caps, "node"), kXmppGatewayNamespace);
  EXPECT_EQ(AttributeOf(caps, "hash"), "sha-1");
  // The presence must carry the same hash that the test above pins to its literal value.
  EXPECT_EQ(AttributeOf(caps, "ver"), XmppGatewayCapsVersion());
}

TEST_F(XmppStanzaTest, SubscriptionPresences) {
  const Stanza subscribed = SubscribedPresence(ctx_, "client@example.org");
  EXPECT_EQ(AttributeOf(subscribed.get(), "type"), "subscribed");
  EXPECT_EQ(AttributeOf(subscribed.get(), "to"), "client@example.org");
  const Stanza subscribe = SubscribePresence(ctx_, "gw@example.org");
  EXPECT_EQ(AttributeOf(subscribe.get(), "type"), "subscribe");
  EXPECT_EQ(AttributeOf(subscribe.get(), "to"), "gw@example.org");
  EXPECT_EQ(AttributeOf(UnavailablePresence(ctx_).get(), "type"), "unavailable");
  const Stanza initial = InitialPresence(ctx_);
  // An available presence has no type attribute at all in XMPP. AttributeOf reads a missing
  // attribute as "", which is what is compared here.
  EXPECT_EQ(AttributeOf(initial.get(), "type"), "");
  EXPECT_EQ(xmpp_stanza_get_children(initial.get()), nullptr);
}

TEST_F(XmppStanzaTest, ExternalAddressQuestionAndAnswer) {
  const Stanza request = ExternalAddressRequest(ctx_);
  EXPECT_EQ(AttributeOf(request.get(), "type"), "get");
  EXPECT_NE(xmpp_stanza_get_child_by_name_and_ns(request.get(), "address", kXmppSicNamespace), nullptr);

  // The answer also holds a port, which the reader leaves out: only the text of the ip element is
  // returned.
  const Stanza answer = parse(std::string("<iq type='result' id='x'><address xmlns='") + kXmppSicNamespace +
                              "'><ip>203.0.113.7</ip><port>5222</port></address></iq>");
  EXPECT_EQ(ReadExternalAddress(answer.get()), "203.0.113.7");
  // A result without an address element reads as "". The client's getExternalAddress turns that
  // into kPrlBadResponse.
  const Stanza empty = parse("<iq type='result' id='x'/>");
  EXPECT_EQ(ReadExternalAddress(empty.get()), "");
}

TEST_F(XmppStanzaTest, PublishedRecordIsBase64InOurNode) {
  // The length is given because the record holds a zero byte, at which a plain C string would end.
  // It adds up as 8 + 2 + 8 + 1 + 3 = 22 bytes.
  const std::string record("line one\r\nline two\0end", 22);
  const Stanza iq = PublishRecordRequest(ctx_, record);
  EXPECT_EQ(AttributeOf(iq.get(), "type"), "set");
  xmpp_stanza_t* pubsub = xmpp_stanza_get_child_by_name_and_ns(iq.get(), "pubsub", kPubsubNamespace);
  xmpp_stanza_t* publish = xmpp_stanza_get_child_by_name(pubsub, "publish");
  EXPECT_EQ(AttributeOf(publish, "node"), kXmppRecordNode);
  xmpp_stanza_t* item = xmpp_stanza_get_child_by_name(publish, "item");
  // The item ID is fixed, so publishing again replaces the record in the node and does not add a
  // second one.
  EXPECT_EQ(AttributeOf(item, "id"), "current");
  xmpp_stanza_t* element = xmpp_stanza_get_child_by_name_and_ns(item, "record", kXmppGatewayNamespace);
  EXPECT_EQ(TextOf(element),
            Base64(ctx_, reinterpret_cast<const unsigned char*>(record.data()), record.size()));
  // The literal checks the Base64 helper itself, which the comparison above cannot do. 22 bytes
  // make seven full groups of three and one byte over, so the text has 32 characters and ends in
  // "==". The group "AGVu" shows that the zero byte got through.
  EXPECT_EQ(TextOf(element), "bGluZSBvbmUNCmxpbmUgdHdvAGVuZA==");
}

TEST_F(XmppStanzaTest, PingRequest) {
  const Stanza iq = PingRequest(ctx_, "ping7", "example.org");
  EXPECT_EQ(AttributeOf(iq.get(), "type"), "get");
  EXPECT_EQ(AttributeOf(iq.get(), "id"), "ping7");
  // The ping goes to the server's domain, so it is the server that answers and not another client.
  EXPECT_EQ(AttributeOf(iq.get(), "to"), "example.org");
  EXPECT_NE(xmpp_stanza_get_child_by_name_and_ns(iq.get(), "ping", kPingNamespace), nullptr);
}

TEST_F(XmppStanzaTest, AddressDataAnswerIsNamedByTheContext) {
  // With an empty context the data element is called "address".
  const Stanza plain = AddressDataAnswer(ctx_, "c@example.org/r", "a1", "", "00ff");
  EXPECT_EQ(AttributeOf(plain.get(), "type"), "result");
  EXPECT_EQ(AttributeOf(plain.get(), "to"), "c@example.org/r");
  EXPECT_EQ(AttributeOf(plain.get(), "id"), "a1");
  EXPECT_EQ(TextOf(xmpp_stanza_get_child_by_name_and_ns(plain.get(), "address", kXmppGatewayNamespace)),
            "00ff");

  // With a context, the element takes its name from it: the data sits in "where" here. The client
  // passes the name of the request's element to its listener, so that a reply can be named alike.
  const Stanza named = AddressDataAnswer(ctx_, "c@example.org/r", "a2", "where", "11");
  EXPECT_EQ(TextOf(xmpp_stanza_get_child_by_name_and_ns(named.get(), "where", kXmppGatewayNamespace)), "11");
}

TEST_F(XmppStanzaTest, ErrorAnswerCarriesTheStatusTwice) {
  const Stanza iq = ErrorAnswer(ctx_, "c@example.org/r", "a1", "cancel", "undefined-condition", "Error_X");
  EXPECT_EQ(AttributeOf(iq.get(), "type"), "error");
  EXPECT_EQ(AttributeOf(iq.get(), "to"), "c@example.org/r");
  xmpp_stanza_t* error = xmpp_stanza_get_child_by_name(iq.get(), "error");
  EXPECT_EQ(AttributeOf(error, "type"), "cancel");
  EXPECT_NE(xmpp_stanza_get_child_by_name_and_ns(error, "undefined-condition", kStanzaErrorNamespace),
            nullptr);
  // The status stands in the standard text element, and again in our own namespace below. Our own
  // element is the one ReadAddressAnswer finds in the refusal further down, which has no text
  // element.
  EXPECT_EQ(TextOf(xmpp_stanza_get_child_by_name_and_ns(error, "text", kStanzaErrorNamespace)), "Error_X");
  EXPECT_EQ(TextOf(xmpp_stanza_get_child_by_name_and_ns(error, "status", kXmppGatewayNamespace)), "Error_X");

  const Stanza bare = ErrorAnswer(ctx_, "", "a2", "auth", "forbidden", "");
  // This asks libstrophe directly, because AttributeOf would give "" both for a missing and for an
  // empty attribute. An empty receiver must leave "to" out altogether.
  EXPECT_EQ(xmpp_stanza_get_attribute(bare.get(), "to"), nullptr);
  xmpp_stanza_t* bareError = xmpp_stanza_get_child_by_name(bare.get(), "error");
  // An empty status leaves out both of its elements, not just their text.
  EXPECT_EQ(xmpp_stanza_get_child_by_name(bareError, "text"), nullptr);
  EXPECT_EQ(xmpp_stanza_get_child_by_name(bareError, "status"), nullptr);
}

TEST_F(XmppStanzaTest, IqIsReadByItsFirstElement) {
  // The two spaces before the query are a text node of their own. ReadIq has to step over it to
  // reach the first element.
  const Stanza iq = parse(std::string("<iq type='get' id='q1' from='c@example.org/r'>  <query xmlns='") +
                          kDiscoInfoNamespace + "' node='n#v'/></iq>");
  const IqView view = ReadIq(iq.get());
  EXPECT_EQ(view.type, "get");
  EXPECT_EQ(view.id, "q1");
  EXPECT_EQ(view.from, "c@example.org/r");
  EXPECT_EQ(view.name, "query");
  EXPECT_EQ(view.ns, kDiscoInfoNamespace);

  // The answer is built from the request: its sender becomes the receiver, and its ID and the
  // query's node come back unchanged, so that the asker can match them.
  const Stanza answer = DiscoInfoAnswer(iq.get(), view.child);
  EXPECT_EQ(AttributeOf(answer.get(), "type"), "result");
  EXPECT_EQ(AttributeOf(answer.get(), "to"), "c@example.org/r");
  EXPECT_EQ(AttributeOf(answer.get(), "id"), "q1");
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(answer.get(), "query", kDiscoInfoNamespace);
  EXPECT_EQ(AttributeOf(query, "node"), "n#v");
  xmpp_stanza_t* identity = xmpp_stanza_get_child_by_name(query, "identity");
  EXPECT_EQ(AttributeOf(identity, "category"), "client");
  EXPECT_EQ(AttributeOf(identity, "type"), "pc");
  EXPECT_EQ(AttributeOf(identity, "name"), "obgw");
  std::vector<std::string> features;
  for (xmpp_stanza_t* child = xmpp_stanza_get_children(query); child; child = xmpp_stanza_get_next(child)) {
    // The identity is a sibling of the features, so the children are filtered by name.
    if (xmpp_stanza_is_tag(child) && std::string(xmpp_stanza_get_name(child)) == "feature") {
      features.push_back(AttributeOf(child, "var"));
    }
  }
  // Comparing whole vectors checks the order too, which must be the one that the capabilities hash
  // was made from.
  EXPECT_EQ(features, GatewayFeatures());

  const Stanza empty = parse("<iq type='set' id='q2'/>");
  const IqView none = ReadIq(empty.get());
  // An iq without any element gives a null child and empty strings, so a caller may compare name
  // and ns without looking at the child first.
  EXPECT_EQ(none.child, nullptr);
  EXPECT_EQ(none.ns, "");
  EXPECT_EQ(none.name, "");

  const Stanza ping = parse(std::string("<iq type='get' id='p' from='example.org'><ping xmlns='") +
                            kPingNamespace + "'/></iq>");
  const Stanza pong = EmptyResult(ping.get());
  EXPECT_EQ(AttributeOf(pong.get(), "type"), "result");
  EXPECT_EQ(AttributeOf(pong.get(), "id"), "p");
  EXPECT_EQ(AttributeOf(pong.get(), "to"), "example.org");
  // A ping is answered by the bare result. If anything is inside, the failure message prints the
  // whole stanza.
  EXPECT_EQ(xmpp_stanza_get_children(pong.get()), nullptr) << text(pong);
}

TEST_F(XmppStanzaTest, PresenceIsReadIntoAListEntry) {
  // One entry is used for all the reads below, as that shows whether a read leaves values of the
  // one before it.
  PrlListEntry entry;
  const Stanza available = parse(std::string("<presence from='gw@example.org/home'><c xmlns='") +
                                 kCapsNamespace + "' node='" + kXmppGatewayNamespace + "'/></presence>");
  ASSERT_EQ(ReadPresence(available.get(), entry), PresenceKind::kListed);
  EXPECT_EQ(entry.kind, 0);
  EXPECT_EQ(entry.ownerId, "gw@example.org/home");
  // The service key is the node from the capabilities, and this is how a gateway is told from an
  // ordinary client of the same account.
  EXPECT_EQ(entry.serviceKey, kXmppGatewayNamespace);

  const Stanza gone = parse("<presence type='unavailable' from='gw@example.org/home'/>");
  ASSERT_EQ(ReadPresence(gone.get(), entry), PresenceKind::kListed);
  EXPECT_EQ(entry.kind, kPrlEntryGone);
  // This presence has no capabilities, so the key that the read before left in the entry must be
  // gone.
  EXPECT_EQ(entry.serviceKey, "");

  const Stanza subscribe = parse("<presence type='subscribe' from='client@example.org'/>");
  ASSERT_EQ(ReadPresence(subscribe.get(), entry), PresenceKind::kSubscribe);
  EXPECT_EQ(entry.ownerId, "client@example.org");

  const Stanza other = parse("<presence type='subscribed' from='client@example.org'/>");
  // "subscribed" only confirms a subscription and lists nobody, so it is ignored.
  EXPECT_EQ(ReadPresence(other.get(), entry), PresenceKind::kIgnored);
  const Stanza anonymous = parse("<presence/>");
  // Without a sender there is nobody to list.
  EXPECT_EQ(ReadPresence(anonymous.get(), entry), PresenceKind::kIgnored);
}

TEST_F(XmppStanzaTest, RemoteClientFindsTheAnnouncingGatewayResource) {
  const std::string caps =
      std::string("<c xmlns='") + kCapsNamespace + "' node='" + kXmppGatewayNamespace + "'/>";
  const Stanza gateway = parse("<presence from='gw@example.org/home'>" + caps + "</presence>");
  // The full ID comes back, because the address request must go to that one resource.
  EXPECT_EQ(AnnouncedGateway(gateway.get(), "gw@example.org"), "gw@example.org/home");
  // The same announcement from an account other than the one asked for does not count.
  EXPECT_EQ(AnnouncedGateway(gateway.get(), "other@example.org"), "");
  const Stanza plain = parse("<presence from='gw@example.org/phone'/>");
  EXPECT_EQ(AnnouncedGateway(plain.get(), "gw@example.org"), "");
  const Stanza bare = parse("<presence from='gw@example.org'>" + caps + "</presence>");
  // The capabilities match, but there is no resource that a request could be sent to.
  EXPECT_EQ(AnnouncedGateway(bare.get(), "gw@example.org"), "");
  const Stanza gone =
      parse("<presence type='unavailable' from='gw@example.org/home'>" + caps + "</presence>");
  // A gateway that signs off is no longer there to ask, even if its last presence still has the
  // capabilities.
  EXPECT_EQ(AnnouncedGateway(gone.get(), "gw@example.org"), "");

  const Stanza request = AddressRequest(ctx_, "obgw-ask", "gw@example.org/home");
  EXPECT_EQ(AttributeOf(request.get(), "type"), "get");
  EXPECT_EQ(AttributeOf(request.get(), "id"), "obgw-ask");
  EXPECT_EQ(AttributeOf(request.get(), "to"), "gw@example.org/home");
  EXPECT_NE(xmpp_stanza_get_child_by_name_and_ns(request.get(), "address", kXmppGatewayNamespace), nullptr);
}

TEST_F(XmppStanzaTest, AddressAnswersReadAsDataOrStatus) {
  const std::string ns = kXmppGatewayNamespace;
  std::string data;
  std::string status;
  const Stanza result = parse("<iq type='result' id='a'><address xmlns='" + ns + "'>00ff</address></iq>");
  EXPECT_EQ(ReadAddressAnswer(result.get(), data, status), kPrlOk);
  EXPECT_EQ(data, "00ff");

  // Both outputs are the caller's strings, so they are cleared between the reads to keep an old
  // value from passing for a new one.
  data.clear();
  const Stanza empty = parse("<iq type='result' id='a'/>");
  // A result without data is malformed, which is different from a refusal.
  EXPECT_EQ(ReadAddressAnswer(empty.get(), data, status), kPrlBadResponse);

  const Stanza refused = parse("<iq type='error' id='a'><error type='cancel'><undefined-condition xmlns='" +
                               std::string(kStanzaErrorNamespace) + "'/><status xmlns='" + ns +
                               "'>Status_DisallowedByConsole</status></error></iq>");
  // A refusal that carries a status is a complete answer, so the call succeeds and the status
  // tells the reason.
  EXPECT_EQ(ReadAddressAnswer(refused.get(), data, status), kPrlOk);
  EXPECT_EQ(status, "Status_DisallowedByConsole");

  status.clear();
  const Stanza unknown = parse("<iq type='error' id='a'><error type='cancel'/></iq>");
  // Without a status of ours the error did not come from a gateway that understood the request,
  // and it becomes a code.
  EXPECT_EQ(ReadAddressAnswer(unknown.get(), data, status), kPrlServerRefused);
  EXPECT_EQ(status, "");
}

TEST(XmppConnectionTest, SaslFailuresAreToldApartInTheLog) {
  EXPECT_TRUE(IsAuthFailure("auth", "Authentication failed: auth failed"));
  EXPECT_TRUE(IsAuthFailure("auth", "Cannot authenticate with known methods"));
  // The area counts as well as the message: the same words from the connection code are no sign-in
  // failure.
  EXPECT_FALSE(IsAuthFailure("conn", "auth failed"));
  EXPECT_FALSE(IsAuthFailure("auth", "handle proceedtls called"));
  // Null for the area and the message is accepted and is no failure.
  EXPECT_FALSE(IsAuthFailure(nullptr, nullptr));
}

}  // namespace
}  // namespace obgw::xmpp
