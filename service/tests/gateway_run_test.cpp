// The gateway run with scripted router and firewall objects: the settings and
// probes, and the power events before, during and after the run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "config/registry_key.h"
#include "config/scrambler.h"
#include "gateway/session_table.h"
#include "net/socket_address.h"
#include "platform/os/event_log.h"
#include "platform/portctrl/port_ctrl.h"
#include "presence/address_record.h"
#include "presence/presence_client.h"
#include "presence/tests/fake_presence_library.h"
#include "service/gateway_service.h"
#include "service/status_server.h"
#include "testsupport/loopback.h"
#include "testsupport/recording_sink.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\GwRunTest";

using testsupport::ConnectToLoopback;
using testsupport::FreeLoopbackPort;
using testsupport::RecordingSink;

// A router that is there or not, and a firewall active on chosen addresses.
class ScriptedCtrls : public PortCtrlFactory {
 public:
  // Reads the owner's flags at the time of each call, so a test can make the router vanish between
  // two services.
  class Router : public RouterPortCtrl {
   public:
    explicit Router(ScriptedCtrls& owner) : owner_(owner) {}
    int init() override {
      // Counting init calls lets a test tell no probe, a single probe and retries apart.
      ++owner_.routerProbes;
      return 0;
    }
    int isExist(bool& found) override {
      found = owner_.routerThere;
      return 0;
    }
    // A port without a mapping is answered with a code of its own here, while the firewall below
    // answers 0 with exists false. The text pointers are left untouched in both.
    int isExistPort(bool& exists, bool&, char*&, int&, char*&, int, bool) override {
      exists = false;
      return kPortCtrlNoSuchEntry;
    }
    int openPort(int, int, const char*, bool, bool) override { return 0; }
    int closePort(int, bool) override { return 0; }

   private:
    ScriptedCtrls& owner_;
  };
  class Firewall : public FirewallPortCtrl {
   public:
    explicit Firewall(ScriptedCtrls& owner) : owner_(owner) {}
    int init(const char* address) override {
      // Kept because isExist gets no address: its answer depends on the one given here, which is
      // how activeOn can switch the firewall on for single addresses.
      address_ = address;
      return 0;
    }
    int isExist(bool& active) override {
      active = owner_.activeOn.count(address_) != 0 || owner_.activeEverywhere;
      return 0;
    }
    int isExistPort(bool& exists, bool&, char*&, char*&, int, bool) override {
      exists = false;
      return 0;
    }
    int openPort(int, const char*, bool, bool) override { return 0; }
    int closePort(int, bool) override { return 0; }

   private:
    ScriptedCtrls& owner_;
    std::string address_;
  };
  // The new objects hold a reference to this factory, so it must outlive them.
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<Router>(*this); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return std::make_unique<Firewall>(*this); }

  // Atomic so that probes made on a run's own thread can be counted while the test thread reads.
  // The tests set the plain members below while no run is going.
  std::atomic<int> routerProbes{0};
  bool routerThere = false;
  bool activeEverywhere = false;
  std::set<std::string> activeOn;
};

// The machine's IPv4 addresses in the order getifaddrs lists them, or none when the listing fails.
// What the gateway finds depends on the machine, so the expected lists are made here instead of
// being written down.
std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is checked before the family is
    // read.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Shows by a real connection, closed at once, that something listens on the port.
bool Connects(int port) {
  const int fd = ConnectToLoopback(static_cast<std::uint16_t>(port));
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// Another program's listening socket on the port (with SO_REUSEADDR, so that
// connections of a listener before it in TIME_WAIT do not keep it off).
int HoldPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The insertion strings of the events with this id.
std::vector<std::vector<std::string>> StringsOf(RecordingSink& sink, std::uint32_t id) {
  const std::lock_guard<std::mutex> guard(sink.lock);
  std::vector<std::vector<std::string>> out;
  for (const auto& event : sink.events) {
    if (event.id == id) {
      out.push_back(event.strings);
    }
  }
  return out;
}

class GatewayRunTest : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"gwrun"};

  void SetUp() override {
    ASSERT_EQ(::setenv("OBGW_JOURNAL", "0", 1), 0);
    port_ = FreeLoopbackPort();
    Set("EventSource", "gwtest");
    Set("StaticExternalPort", std::to_string(port_));
    Set("UseParley", "0");
    Set("DenySuspendRequest", "0");
    Set("MaxClient", EncodeScrambledNumber(8, 42));
  }
  void Set(const char* name, const std::string& value) {
    RegistryKey key;
    ASSERT_TRUE(key.Create(kKey));
    ASSERT_TRUE(key.SetText(name, value.c_str()));
  }
  // A service of the test key with the scripted objects.
  void Prepare(GatewayService& service) {
    std::string mode = "/Service=Gw";
    std::string root = std::string("/RegRoot=") + kKey;
    std::string program = "obgw";
    char* argv[] = {program.data(), mode.data(), root.data(), nullptr};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service.ParseCommandLine(3, argv));
    (void)::testing::internal::GetCapturedStdout();
    service.Gateway().SetPortCtrls(&ctrls_);
    service.Gateway().SetEventSink(&sink_);
  }

  int port_ = 0;
  ScriptedCtrls ctrls_;
  RecordingSink sink_;
};

TEST_F(GatewayRunTest, ConfiguredExternalAddressSkipsTheRouterProbe) {
  Set("ExternalIPAddress", "127.0.0.1");
  Set("SessionTimeout", "123");
  ctrls_.routerThere = true;
  ctrls_.activeOn = {"127.0.0.1"};
  GatewayService service;
  Prepare(service);
  service.Gateway().ApplyGatewaySettings();
  EXPECT_EQ(ctrls_.routerProbes.load(), 0);
  EXPECT_FALSE(service.Gateway().RouterFound());
  EXPECT_TRUE(service.Gateway().ExternalAddressConfigured());
  EXPECT_TRUE(service.Gateway().FirewallOnExternalAddress());
  EXPECT_STREQ(service.Gateway().CurrentExternalAddress().c_str(), "127.0.0.1");
  EXPECT_TRUE(service.Gateway().FirewallAddresses().empty());
  EXPECT_EQ(sink_.Count(102), 0);
  EXPECT_EQ(service.Gateway().Context().sessions().timeoutSeconds(), 123);
  service.Gateway().ReleaseGatewaySettings();
}

TEST_F(GatewayRunTest, RouterProbeAndFirewallAddresses) {
  ctrls_.routerThere = true;
  ctrls_.activeEverywhere = true;
  GatewayService service;
  Prepare(service);
  service.Gateway().ApplyGatewaySettings();
  EXPECT_TRUE(service.Gateway().RouterFound());
  EXPECT_EQ(sink_.Count(102), 1);
  EXPECT_FALSE(service.Gateway().ExternalAddressConfigured());
  // Newest first: the reverse of the order the system lists them in.
  std::vector<std::string> expected = LocalAddresses();
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(service.Gateway().FirewallAddresses(), expected);
  service.Gateway().ReleaseGatewaySettings();
  EXPECT_TRUE(service.Gateway().FirewallAddresses().empty());

  // No router, and the PC has been up longer than "InitialWaitTime": one
  // probe, no retries.
  Set("InitialWaitTime", "1");
  ctrls_.routerThere = false;
  ctrls_.routerProbes = 0;
  GatewayService later;
  Prepare(later);
  later.Gateway().ApplyGatewaySettings();
  EXPECT_FALSE(later.Gateway().RouterFound());
  EXPECT_EQ(ctrls_.routerProbes.load(), 1);
  later.Gateway().ReleaseGatewaySettings();
}

TEST_F(GatewayRunTest, PowerEventsBeforeDuringAndAfterTheRun) {
  Set("ExternalIPAddress", "127.0.0.1");
  GatewayService service;
  Prepare(service);

  // Before the run: only the mark changes.
  service.Suspend();
  EXPECT_TRUE(service.Gateway().Context().sessions().isSuspended());
  service.Resume();
  EXPECT_FALSE(service.Gateway().Context().sessions().isSuspended());
  EXPECT_EQ(service.Gateway().ListenerPort(), 0);

  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  for (int i = 0; i < 500 && sink_.Count(100) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sink_.Count(100), 1);
  EXPECT_EQ(service.Gateway().ListenerPort(), port_);
  EXPECT_TRUE(Connects(port_));

  service.Suspend();
  EXPECT_TRUE(service.Gateway().Context().sessions().isSuspended());
  EXPECT_EQ(service.Gateway().ListenerPort(), 0);
  EXPECT_FALSE(Connects(port_));
  service.Suspend();  // a second query changes nothing

  service.Resume();  // returns once the new listener listens
  EXPECT_FALSE(service.Gateway().Context().sessions().isSuspended());
  EXPECT_EQ(service.Gateway().ListenerPort(), port_);
  EXPECT_TRUE(Connects(port_));
  // Event 100 follows right after the listener is ready.
  for (int i = 0; i < 500 && sink_.Count(100) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink_.Count(100), 2);

  service.Stop();
  EXPECT_EQ(run.get(), 0u);
  EXPECT_EQ(sink_.Count(101), 1);
  EXPECT_FALSE(Connects(port_));

  // After the run: harmless.
  service.Suspend();
  service.Resume();
  EXPECT_EQ(service.Gateway().ListenerPort(), 0);
  EXPECT_FALSE(Connects(port_));
  EXPECT_FALSE(service.Gateway().Context().sessions().isSuspended());
}

// The status answer follows the router mapping, its refresh and the firewall
// openings through a suspend (the openings stay) and a resume; the socket
// goes with the run.
TEST_F(GatewayRunTest, AListenerThatCannotBindEndsTheRunWithItsCode) {
  Set("ExternalIPAddress", "127.0.0.1");
  const std::string reason = "port " + std::to_string(port_) + " is already in use by another program";
  {
    // Held at the start: the run ends by itself, with no stop asked for.
    const int holder = HoldPort(port_);
    ASSERT_GE(holder, 0);
    GatewayService service;
    Prepare(service);
    auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), static_cast<std::uint32_t>(EADDRINUSE));
    ::close(holder);
    EXPECT_EQ(StringsOf(sink_, 9004), (std::vector<std::vector<std::string>>{{"98", reason}}));
    EXPECT_EQ(sink_.Count(100), 0);
    EXPECT_EQ(sink_.Count(101), 0);
  }
  sink_.events.clear();
  {
    // Taken while suspended: the resume's listener (a plain bind, as the mark
    // still says suspended) fails, and the run ends as well.
    GatewayService service;
    Prepare(service);
    auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
    for (int i = 0; i < 500 && sink_.Count(100) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sink_.Count(100), 1);
    service.Suspend();
    const int holder = HoldPort(port_);
    ASSERT_GE(holder, 0);
    service.Resume();
    EXPECT_EQ(service.Gateway().ListenerPort(), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), static_cast<std::uint32_t>(EADDRINUSE));
    ::close(holder);
    EXPECT_EQ(StringsOf(sink_, 9004), (std::vector<std::vector<std::string>>{{"98", reason}}));
    EXPECT_EQ(sink_.Count(9003), 0);
    EXPECT_EQ(sink_.Count(101), 0);
  }
}

// The status answer follows the router mapping, its refresh and the firewall
// openings through a suspend (the openings stay) and a resume; the socket
// goes with the run.
TEST_F(GatewayRunTest, StatusAnswerFollowsMappingsThroughPowerEvents) {
  ctrls_.routerThere = true;
  ctrls_.activeEverywhere = true;
  // Turns on the periodic refresh, which the first wait below looks for in lastRefresh.
  Set("PeriodicPortReopen", "1");
  GatewayService service;
  Prepare(service);
  // "Gw" is the name Prepare passes as /Service, so the test and the gateway arrive at the same
  // path.
  const std::string path = StatusSocketPath("Gw");
  // False when the socket cannot be read and also when the text does not parse, so attempts made
  // before the server is up just count as not yet.
  const auto ask = [&path](JsonValue& status) {
    std::string document;
    std::string error;
    return ReadStatusDocument(path, document, error) && JsonValue::Parse(document, status);
  };
  // Polls until the answer satisfies done; the last answer stays in status.
  const auto waitFor = [&ask](JsonValue& status, const std::function<bool(const JsonValue&)>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (ask(status) && done(status)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  JsonValue status;
  // Waits for the refresh and not for the first answer, because an early answer may come before
  // the mapping exists. All checks up to the suspend read this one answer.
  ASSERT_TRUE(
      waitFor(status, [](const JsonValue& s) { return s["router"]["mapping"]["lastRefresh"].isString(); }));
  EXPECT_EQ(status["state"].text(), "running");
  EXPECT_TRUE(status["router"]["found"].boolean());
  EXPECT_TRUE(status["router"]["protocol"].isString());
  EXPECT_EQ(status["router"]["mapping"]["externalPort"].number(), port_);
  EXPECT_TRUE(status["router"]["mapping"]["mappedAt"].isString());
  EXPECT_EQ(status["listening"]["port"].number(), port_);
  // Every address: of both families on a dual-stack socket.
  EXPECT_EQ(status["listening"]["boundAddress"].text(), DualStackAvailable() ? "::" : "0.0.0.0");
  // Compared as sets, since the order of the openings does not matter here.
  std::set<std::string> opened;
  for (const JsonValue& opening : status["firewall"]["openings"].items()) {
    EXPECT_EQ(opening["port"].number(), port_);
    opened.insert(opening["address"].text());
  }
  const std::vector<std::string> local = LocalAddresses();
  EXPECT_EQ(opened, std::set<std::string>(local.begin(), local.end()));

  service.Suspend();
  ASSERT_TRUE(ask(status));
  EXPECT_EQ(status["state"].text(), "suspended");
  // The listener and the mapping turn to null while suspended, so the answer does not go on
  // showing old values.
  EXPECT_TRUE(status["listening"].isNull());
  EXPECT_TRUE(status["router"]["mapping"].isNull());
  EXPECT_EQ(status["firewall"]["openings"].items().size(), local.size());

  service.Resume();
  // Asked only once: by the time Resume returns, both the state and the mapping must be back.
  ASSERT_TRUE(ask(status));
  EXPECT_EQ(status["state"].text(), "running");
  EXPECT_EQ(status["router"]["mapping"]["externalPort"].number(), port_);

  service.Stop();
  EXPECT_EQ(run.get(), 0u);
  // The file itself must be gone, not merely unanswered. symlink_status looks at the path without
  // following a link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// Presence on with a fake library: the login's failures stop the run with
// their codes; with a router, listening waits for the first address request.
class GatewayPresenceTest : public GatewayRunTest {
 protected:
  void SetUp() override {
    GatewayRunTest::SetUp();
    Configure();
  }
  void Configure() {
    RegistryKey key;
    ASSERT_TRUE(key.Create(kKey));
    (void)key.DeleteValue("ParleyServer");
    Set("UseParley", "1");
    Set("ParleyID", EncodeScrambledText(testing_fakes::kId, 7));
    Set("ParleyPasswd", EncodeScrambledText(testing_fakes::kPassword, 9));
    Set("AddressRecordKey", EncodeScrambledText(kRecordKeyHex, 11));
    Set("DynamicExternalPort", std::to_string(port_));
  }
  void Prepare(GatewayService& service) {
    GatewayRunTest::Prepare(service);
    service.Gateway().SetPresenceLibrary(
        [this](const std::string&, const PrlClientOptions& options, int& error) {
          options_ = options;
          error = world_.factoryError;
          return error == 0 ? std::make_unique<testing_fakes::FakeClient>(world_) : nullptr;
        });
  }
  bool WaitForEvent(std::uint32_t id) {
    for (int i = 0; i < 500 && sink_.Count(id) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sink_.Count(id) > 0;
  }

  // 32 hex digits, thus 16 bytes. The gateway gets this text scrambled and the test parses it
  // plainly, so both hold the same key.
  static constexpr const char* kRecordKeyHex = "00112233445566778899aabbccddeeff";
  testing_fakes::FakeWorld world_;
  PrlClientOptions options_;
};

// Each case spoils one thing and expects a return code and one more event: 6002 when the gateway
// rejects the ID or password itself, 105 when the code is one of the library's. In "host:99999"
// the port is above 65535.
TEST_F(GatewayPresenceTest, LoginFailuresStopTheRunWithTheirCodes) {
  const struct {
    const char* name;
    const char* setting;
    const char* value;  // null: removed
    int factoryError;
    std::uint32_t code;
    std::uint32_t event;
  } cases[] = {
      {"id missing", "ParleyID", nullptr, 0, kParleyIdInvalid, 6002},
      {"password not scrambled", "ParleyPasswd", "pw", 0, kParleyPasswdInvalid, 6002},
      {"server refuses", "ParleyAppGUID", "app", kPrlNotAuthorized,
       static_cast<std::uint32_t>(kPrlNotAuthorized), 105},
      {"bad server setting", "ParleyServer", "host:99999", 0, static_cast<std::uint32_t>(kPrlInvalidArgument),
       105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure();
    // The sink lasts for the whole test and event ids repeat, so only the difference counts: the
    // first case takes 6002 from 0 to 1, the second from 1 to 2.
    const int failed = sink_.Count(c.event);
    if (c.value == nullptr) {
      RegistryKey key;
      ASSERT_TRUE(key.Create(kKey));
      (void)key.DeleteValue(c.setting);
    } else {
      Set(c.setting, c.value);
    }
    world_.factoryError = c.factoryError;
    GatewayService service;
    Prepare(service);
    // Called on the test thread, because a failed login makes Run return without a Stop.
    EXPECT_EQ(service.Run(0, nullptr), c.code);
    EXPECT_EQ(sink_.Count(c.event), failed + 1);
    // Event 104 goes with a login that worked; the test below expects it once.
    EXPECT_EQ(sink_.Count(104), 0);
    EXPECT_EQ(PresenceClient::Existing(), nullptr);
  }
}

TEST_F(GatewayPresenceTest, OnDemandListeningFollowsAddressRequestsAndPowerEvents) {
  Set("ParleyServer", "xmpp.example:5223");
  Set("ParleyPingInterval", "1500");
  ctrls_.routerThere = true;
  GatewayService service;
  Prepare(service);
  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  ASSERT_TRUE(WaitForEvent(106));
  EXPECT_EQ(sink_.Count(104), 1);
  EXPECT_EQ(sink_.Count(100), 0);
  EXPECT_EQ(options_.serverHost, "xmpp.example");
  EXPECT_EQ(options_.serverPort, 5223);
  EXPECT_EQ(options_.pingIntervalMs, 1500);
  // The address the presence service sees is the gateway's.
  EXPECT_EQ(std::string(service.Gateway().CurrentExternalAddress().c_str()), world_.externalAddress);
  EXPECT_FALSE(Connects(port_));

  AddressRecordKey key{};
  ASSERT_TRUE(ParseRecordKeyText(kRecordKeyHex, key));
  const auto ask = [&] {
    PrlProviderListener* provider = nullptr;
    {
      std::lock_guard g(world_.lock);
      provider = world_.providerListener;
    }
    provider->onAddressRequest({"remote@home.example/phone", "q", "", "", "ctx"});
    std::lock_guard g(world_.lock);
    std::string address;
    return !world_.dataReplies.empty() && OpenAddressRecord(key, world_.dataReplies.back(), address)
               ? address
               : std::string();
  };
  EXPECT_EQ(ask(), "https://203.0.113.7:" + std::to_string(port_));
  EXPECT_TRUE(Connects(port_));

  // Standby: the listener goes and the presence service is told.
  service.Suspend();
  EXPECT_FALSE(Connects(port_));
  EXPECT_EQ(world_.standbySignOuts, 1);
  service.Resume();
  EXPECT_FALSE(service.Gateway().Context().sessions().isSuspended());
  EXPECT_EQ(ask(), "https://203.0.113.7:" + std::to_string(port_));
  EXPECT_TRUE(Connects(port_));

  service.Stop();
  EXPECT_EQ(run.get(), 0u);
  EXPECT_EQ(sink_.Count(101), 1);
  EXPECT_FALSE(Connects(port_));
  EXPECT_EQ(PresenceClient::Existing(), nullptr);
  EXPECT_EQ(world_.removeProviders, 1);
}

TEST_F(GatewayPresenceTest, AnOnDemandPortThatCannotBeBoundIsToldAndTriedAgain) {
  // The presence client owns the on-demand listener: its failure answers the
  // address request, and the next request tries the range again; the run goes on.
  ctrls_.routerThere = true;
  GatewayService service;
  Prepare(service);
  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  ASSERT_TRUE(WaitForEvent(106));
  PrlProviderListener* provider = nullptr;
  {
    std::lock_guard g(world_.lock);
    provider = world_.providerListener;
  }
  ASSERT_NE(provider, nullptr);
  const int holder = HoldPort(port_);
  ASSERT_GE(holder, 0);
  provider->onAddressRequest({"remote@home.example/phone", "q", "", "", "ctx"});
  {
    std::lock_guard g(world_.lock);
    EXPECT_EQ(world_.statusReplies, std::vector<std::string>{"Error_CannotOpenPort"});
    EXPECT_TRUE(world_.dataReplies.empty());
  }
  EXPECT_EQ(StringsOf(sink_, 9004),
            (std::vector<std::vector<std::string>>{
                {"98", "port " + std::to_string(port_) + " is already in use by another program"}}));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

  ::close(holder);
  provider->onAddressRequest({"remote@home.example/phone", "q", "", "", "ctx"});
  {
    std::lock_guard g(world_.lock);
    EXPECT_EQ(world_.dataReplies.size(), 1u);
  }
  EXPECT_TRUE(Connects(port_));
  service.Stop();
  EXPECT_EQ(run.get(), 0u);
  EXPECT_EQ(sink_.Count(101), 1);
}

}  // namespace
}  // namespace obgw
