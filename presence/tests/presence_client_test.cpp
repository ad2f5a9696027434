/*
 * Drives a real PresenceClient between two fakes: FakeHost supplies settings, addresses, ports and
 * policy, and FakeWorld scripts the presence library below it. A test arranges both, calls Start,
 * and then plays the library by calling the listeners the client registered. Results are read back
 * from what the fakes recorded: replies, sign-ins, stored addresses and event ids. The world must
 * be arranged before the call that is to see it, and credentials and record keys are set before
 * Start.
 */
#include "presence/presence_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status_board.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "platform/os/event_log.h"
#include "platform/policy/access_policy.h"
#include "presence/tests/fake_presence_library.h"
#include "testsupport/map_config.h"
#include "testsupport/record_policy.h"
#include "testsupport/recording_sink.h"

namespace obgw {
namespace {

using namespace testing_fakes;  // NOLINT(google-build-using-namespace)

using testsupport::MapConfig;
using testsupport::RecordingSink;

class FakeHost : public PresenceHost {
 public:
  FakeHost() { config.values["EventSource"] = "obgw"; }
  NameValueList& Config() override { return config; }
  // Read anew on each call, so a test can change config.values after the client was made.
  GatewaySettings Settings() override { return GatewaySettings::Read(config); }
  EventReporter& Events() override { return events; }
  std::string ExternalAddress() override { return externalAddress; }
  // The history in stored starts empty and does not hold the initial address, so it shows only
  // what the client wrote.
  void StoreExternalAddress(const std::string& address) override {
    externalAddress = address;
    stored.push_back(address);
  }
  std::uint16_t ListenerPort() override { return listenerPort; }
  AccessPolicyLibrary& AccessPolicy() override { return policy; }
  Listener* StartOnDemandListener() override {
    ++listenerStarts;
    // The address of an int serves as a unique non-null handle; it must never be dereferenced as a
    // Listener.
    return reinterpret_cast<Listener*>(&listenerToken);
  }
  std::uint16_t ListenerReadyPort(Listener*) override { return onDemandPort; }
  void StopOnDemandListener(Listener*) override { ++listenerStops; }
  // Counts the probe before comparing: with routerAnswersAt = 2 the first probe makes 1 and fails,
  // the second makes 2 and succeeds.
  bool ProbeRouter() override { return ++probes >= routerAnswersAt; }
  std::string ComputerName() override { return computerName; }

  MapConfig config;
  RecordingSink sink;
  // Must stay below config and sink, because members are built in declaration order and this one
  // is built from both.
  EventReporter events{config, sink};
  testsupport::RecordPolicy policy;
  std::string externalAddress = "198.51.100.4";
  std::vector<std::string> stored;
  std::uint16_t listenerPort = 8443;
  std::uint16_t onDemandPort = 9443;
  int listenerToken = 0;
  int listenerStarts = 0;
  int listenerStops = 0;
  int probes = 0;
  int routerAnswersAt = 1;
  std::string computerName = "den";
};

// Fixed, distinct bytes (0x10, 0x11 and so on for record, 0xa0, 0xa1 and so on for generator), so
// a test can open a sealed reply with the same record key the client was given.
AddressRecordKeys TestKeys() {
  AddressRecordKeys keys;
  for (std::size_t i = 0; i < keys.record.size(); ++i) {
    keys.record[i] = static_cast<std::uint8_t>(0x10 + i);
    keys.generator[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return keys;
}

class PresenceClientTest : public testing::Test {
 protected:
  PrlClientFactory Factory() {
    return [this](const PrlString& application, int& error) -> std::unique_ptr<PrlClient> {
      // Noted before any failure, so the size of applications_ counts every factory call,
      // including those that give no client.
      applications_.push_back(application);
      error = world_.factoryError;
      if (error != 0 || !world_.factoryGivesClient) {
        return nullptr;
      }
      return std::make_unique<FakeClient>(world_);
    };
  }
  std::unique_ptr<PresenceClient> MakeClient() {
    auto client = std::make_unique<PresenceClient>(host_, Factory());
    client->SetCredentials(kId, kPassword);
    client->SetRecordKeys(TestKeys());
    return client;
  }
  // The library ends the session, on its callback thread.
  void EndSession(int reason) {
    PrlSessionListener* listener = nullptr;
    {
      // The lock covers only the copy of the listener. The callback signs in through the fake,
      // which takes the same mutex, so holding it across the join would deadlock.
      std::lock_guard g(world_.lock);
      world_.signedIn = false;
      listener = world_.sessionListener;
    }
    ASSERT_NE(listener, nullptr);
    std::thread callback([&] { listener->onSessionEnded(reason, 0); });
    // Once joined, a re-login made inside the callback is finished, so tests can check its results
    // right after EndSession.
    callback.join();
  }
  // Runs the request on the test's own thread, so the reply is recorded by the time this returns.
  void AskAddress() {
    ASSERT_NE(world_.providerListener, nullptr);
    world_.providerListener->onAddressRequest({"remote@home.example/phone", "q1", "", "", "ctx"});
  }

  // The fixture's members outlive the clients, which tests hold as locals. This matters because a
  // client's destructor still calls the host and the library.
  FakeWorld world_;
  FakeHost host_;
  std::vector<PrlString> applications_;
};

// Codes from the library come back from Start unchanged, while a missing client, a missing
// provider and a refused password have codes of the client's own. A set-up result of 1 counts as
// success.
TEST_F(PresenceClientTest, StartAnswersSuccessOrTheFailureCode) {
  const struct {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    int expected;
  } cases[] = {
      {"signs in and registers", [](FakeWorld&) {}, 0},
      {"provider already announced", [](FakeWorld& w) { w.setupResult = 1; }, 0},
      {"set-up refused", [](FakeWorld& w) { w.setupResult = kPrlServerRefused; }, kPrlServerRefused},
      {"sign-in refused", [](FakeWorld& w) { w.signInResult = kPrlNotAuthorized; }, kPrlNotAuthorized},
      {"factory error", [](FakeWorld& w) { w.factoryError = kPrlInternalError; }, kPrlInternalError},
      {"no client object", [](FakeWorld& w) { w.factoryGivesClient = false; }, kPresenceNoClient},
      {"no provider", [](FakeWorld& w) { w.providerRegisters = false; }, kPresenceNoProvider},
      {"existing session refuses the password",
       [](FakeWorld& w) {
         // With a session already open no signIn checks the password, so authenticate has to.
         w.signedIn = true;
         w.authenticateAccepts = false;
       },
       kPresencePasswordRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's client was destroyed at the end of its pass, so its clean-up cannot
    // touch this fresh world.
    world_ = FakeWorld{};
    c.arrange(world_);
    auto client = MakeClient();
    EXPECT_EQ(client->Start("app-guid"), c.expected);
    if (c.expected == 0) {
      EXPECT_NE(world_.providerListener, nullptr);
      EXPECT_NE(world_.listListener, nullptr);
      PrlString address;
      EXPECT_EQ(client->GetExternalAddress(address), 0);
      EXPECT_EQ(address, "203.0.113.7");
    }
  }
  EXPECT_EQ(applications_.front(), "app-guid");
}

TEST_F(PresenceClientTest, AddressRequestIsAnsweredWithASealedRecordOrAStatus) {
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);

  AskAddress();
  ASSERT_EQ(world_.dataReplies.size(), 1U);
  std::string opened;
  ASSERT_TRUE(OpenAddressRecord(TestKeys().record, world_.dataReplies[0], opened));
  EXPECT_EQ(opened, "https://198.51.100.4:8443");

  // Address and port are still usable here, so the refusal comes from the policy flag alone. The
  // next two requests lift it and take away first the address, then the port.
  host_.policy.record.flags = kPolicyRemoteAccessDenied;
  AskAddress();
  host_.policy.record.flags = 0;
  host_.externalAddress.clear();
  AskAddress();
  host_.externalAddress = "198.51.100.4";
  host_.listenerPort = 0;
  AskAddress();
  EXPECT_EQ(world_.statusReplies, (std::vector<std::string>{"Status_DisallowedByConsole",
                                                            "Error_CannotOpenPort", "Error_CannotOpenPort"}));
  // None of the three refusals sent a record as well.
  EXPECT_EQ(world_.dataReplies.size(), 1U);

  // An IPv6 address learned from the presence service is written in brackets.
  host_.listenerPort = 8443;
  host_.externalAddress = "2001:db8::7";
  AskAddress();
  ASSERT_EQ(world_.dataReplies.size(), 2U);
  ASSERT_TRUE(OpenAddressRecord(TestKeys().record, world_.dataReplies[1], opened));
  EXPECT_EQ(opened, "https://[2001:db8::7]:8443");
}

TEST_F(PresenceClientTest, OnDemandListenerStartsOnceUntilDroppedAndStopsAtDestruction) {
  auto client = MakeClient();
  // On demand, the record carries the port from ListenerReadyPort (9443) instead of ListenerPort
  // (8443).
  client->SetOnDemand(true);
  ASSERT_EQ(client->Start("app"), 0);
  AskAddress();
  AskAddress();
  EXPECT_EQ(host_.listenerStarts, 1);
  std::string opened;
  ASSERT_EQ(world_.dataReplies.size(), 2U);
  ASSERT_TRUE(OpenAddressRecord(TestKeys().record, world_.dataReplies[1], opened));
  EXPECT_EQ(opened, "https://198.51.100.4:9443");

  // Dropping stops the listener, yet the last port stays readable, and the next request starts a
  // listener again.
  client->DropPortMapping();
  EXPECT_EQ(host_.listenerStops, 1);
  EXPECT_EQ(client->OnDemandPort(), 9443);
  AskAddress();
  EXPECT_EQ(host_.listenerStarts, 2);
  client.reset();
  EXPECT_EQ(host_.listenerStops, 2);
  // A single removal, at destruction: DropPortMapping leaves the provider registered.
  EXPECT_EQ(world_.removeProviders, 1);
}

TEST_F(PresenceClientTest, FirstRequestAfterResumeWaitsForTheRouterOnce) {
  host_.routerAnswersAt = 2;
  auto client = MakeClient();
  client->SetOnDemand(true);
  ASSERT_EQ(client->Start("app"), 0);
  client->MarkResumed();
  AskAddress();
  EXPECT_EQ(host_.probes, 2);
  // Without the drop the listener would still be running. Since the next request has to start it
  // again, the unchanged probe count shows that the resume mark was used up.
  client->DropPortMapping();
  AskAddress();
  EXPECT_EQ(host_.probes, 2) << "only the first request after a resume waits";
  EXPECT_EQ(world_.dataReplies.size(), 2U);

  // A router that never answers is waited for until "ResumeWaitTime" has passed.
  host_.config.values["ResumeWaitTime"] = "0";
  host_.routerAnswersAt = 1000;
  client->DropPortMapping();
  client->MarkResumed();
  AskAddress();
  // With no time to wait the router is still probed once, from 2 to 3, and the request is answered
  // although the probe failed.
  EXPECT_EQ(host_.probes, 3);
  EXPECT_EQ(world_.dataReplies.size(), 3U);
}

TEST_F(PresenceClientTest, NetworkErrorReportsAndSignsInAgain) {
  host_.config.values["ParleyReconnectInterval"] = "0";
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  world_.externalAddress = "192.0.2.9";
  EndSession(kPrlSessionEndNetworkError);

  // 107 reports the network error, and 109 follows once the new address has been fetched.
  EXPECT_EQ(host_.sink.Ids(), (std::vector<std::uint32_t>{107, 109}));
  EXPECT_EQ(world_.signIns, 2);
  EXPECT_EQ(host_.stored, std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(applications_.size(), 1U) << "the library client is kept across re-logins";
  // The new session's provider answers with the new address.
  AskAddress();
  std::string opened;
  ASSERT_EQ(world_.dataReplies.size(), 1U);
  ASSERT_TRUE(OpenAddressRecord(TestKeys().record, world_.dataReplies[0], opened));
  EXPECT_EQ(opened, "https://192.0.2.9:8443");
}

TEST_F(PresenceClientTest, FailedAddressFetchAfterReloginClearsTheAddressWithoutEvent) {
  host_.config.values["ParleyReconnectInterval"] = "0";
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  // Set after Start, so only the fetch after the re-login fails. The old address is then replaced
  // by an empty one rather than kept, and 109 is not reported.
  world_.externalResult = kPrlServerRefused;
  EndSession(kPrlSessionEndNetworkError);
  EXPECT_EQ(host_.sink.Ids(), std::vector<std::uint32_t>{107});
  EXPECT_EQ(host_.stored, std::vector<std::string>{""});
}

TEST_F(PresenceClientTest, StandbyReportsAndOtherReasonsStaySignedOut) {
  host_.config.values["ParleySuspendReconnectInterval"] = "0";
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  EndSession(kPrlSessionEndStandby);
  EXPECT_EQ(host_.sink.Ids(), (std::vector<std::uint32_t>{108, 109}));
  EXPECT_EQ(world_.signIns, 2);

  // The fake keeps its session listener, so a second end can be delivered even though the client
  // did not sign in again. Neither reason adds a sign-in or an event.
  EndSession(kPrlSessionEndConflict);
  EndSession(kPrlSessionEndRefused);
  EXPECT_EQ(world_.signIns, 2);
  EXPECT_EQ(host_.sink.Ids().size(), 2U);
}

// What `obgwctl status` shows of presence: signed in or not, the last
// failure (a standby is none), the last address request and its answer.
TEST_F(PresenceClientTest, StatusBoardFollowsSignInsAddressRequestsAndSessionEnds) {
  StatusBoard& board = TheStatusBoard();
  // The board is shared by the whole process, so facts left by earlier tests have to be cleared
  // first.
  board.reset();
  world_.signInResult = kPrlNotAuthorized;
  // The temporary client is gone after this statement; the board keeps its failure.
  EXPECT_EQ(MakeClient()->Start("app"), kPrlNotAuthorized);
  EXPECT_FALSE(board.facts().presenceSignedIn);
  EXPECT_EQ(board.facts().presenceLastError, kPrlNotAuthorized);

  // Clears the scripted refusal but not the board, so the earlier error remains for the check
  // further down.
  world_ = FakeWorld{};
  host_.config.values["ParleySuspendReconnectInterval"] = "0";
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  EXPECT_TRUE(board.facts().presenceSignedIn);
  EXPECT_EQ(board.facts().addressRequestAt, 0);

  AskAddress();
  EXPECT_NE(board.facts().addressRequestAt, 0);
  EXPECT_EQ(board.facts().addressRequestAnswer, "answered with the address");
  host_.policy.record.flags = kPolicyRemoteAccessDenied;
  AskAddress();
  EXPECT_EQ(board.facts().addressRequestAnswer, "refused: remote access is off");
  host_.policy.record.flags = 0;

  EndSession(kPrlSessionEndStandby);  // signed in again at once
  EXPECT_TRUE(board.facts().presenceSignedIn);
  // Still the first client's error: neither a successful sign-in nor a standby overwrites it.
  EXPECT_EQ(board.facts().presenceLastError, kPrlNotAuthorized);
  EndSession(kPrlSessionEndRefused);
  EXPECT_FALSE(board.facts().presenceSignedIn);
  EXPECT_EQ(board.facts().presenceLastError, kPrlSessionEndRefused);
}

TEST_F(PresenceClientTest, DestructionEndsAWaitingRelogin) {
  host_.config.values["ParleySuspendReconnectInterval"] = "600";
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  PrlSessionListener* listener = world_.sessionListener;
  world_.signedIn = false;
  // EndSession would not do here, because it joins the callback and would sit out the wait.
  std::thread callback([&] { listener->onSessionEnded(kPrlSessionEndStandby, 0); });
  // The event shows that the callback is inside the client. Destroying the client earlier could
  // leave the thread calling a listener that no longer exists.
  while (host_.sink.Ids().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const auto begin = std::chrono::steady_clock::now();
  // Destroyed before the join, so that it is the destruction that ends the wait.
  client.reset();
  callback.join();
  // Far below the 600 s wait: the loop saw the stop flag.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  EXPECT_EQ(world_.signIns, 1);
  EXPECT_EQ(host_.sink.Ids(), std::vector<std::uint32_t>{108});
}

TEST_F(PresenceClientTest, PublishesEscapedRecordForOwnEntryAndAcceptsRequests) {
  // The first 15 characters are "Tom&Jerry's<den", which escaping lengthens to 27. Cutting after
  // escaping would leave "Tom&amp;Jerry&a", with a broken entity at its end.
  host_.computerName = "Tom&Jerry's<den>-and-more";  // cut to 15 before escaping
  auto client = MakeClient();
  ASSERT_EQ(client->Start("app"), 0);
  const PrlString key = "urn:x-obgw:gateway:0";
  // Only the first entry is published. The others each miss one condition: the second is gone, the
  // third has another key, and the fourth belongs to someone else.
  world_.listListener->onPresenceList({{0, key, std::string(kId) + "/obgw"},
                                       {kPrlEntryGone, key, std::string(kId) + "/obgw"},
                                       {0, "other", std::string(kId) + "/obgw"},
                                       {0, key, "someone@home.example/x"}});
  EXPECT_EQ(world_.published,
            std::vector<std::string>{"version=1.0\r\nhostname=Tom&amp;Jerry&apos;s&lt;den\r\n"});

  world_.listListener->onRequestList({{0, "", "a@home.example"}, {0, "", "b@home.example"}});
  EXPECT_EQ(world_.accepted, (std::vector<std::string>{"a@home.example", "b@home.example"}));
}

TEST_F(PresenceClientTest, GlobalInstanceIsCreatedOnceAndClearedOnDestruction) {
  EXPECT_EQ(PresenceClient::Existing(), nullptr);
  PresenceClient& first = PresenceClient::Instance(host_, Factory());
  // The second call returns the existing instance, so its new factory has no effect.
  EXPECT_EQ(&PresenceClient::Instance(host_, Factory()), &first);
  EXPECT_EQ(PresenceClient::Existing(), &first);
  // Needed before the fixture goes away, because the global instance was given this fixture's host
  // and a factory that captures the fixture.
  PresenceClient::DestroyInstance();
  EXPECT_EQ(PresenceClient::Existing(), nullptr);
}

}  // namespace
}  // namespace obgw
