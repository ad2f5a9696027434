#include "net/listener.h"
#include "net/connection_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status_board.h"
#include "config/config_store.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "platform/os/event_log.h"
#include "platform/policy/access_policy.h"
#include "testsupport/loopback.h"
#include "testsupport/map_config.h"
#include "testsupport/record_policy.h"
#include "testsupport/recording_sink.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

using testsupport::ConnectToLoopback;
using testsupport::ConnectToLoopback6;
using testsupport::FreeLoopbackPort;
using testsupport::MapConfig;

// The shared recorder, each event shown as its id and first string.
class RecordingSink : public testsupport::RecordingSink {
 public:
  std::vector<std::string> Ids() {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> ids;
    for (const auto& event : events) {
      ids.push_back(std::to_string(event.id) + (event.strings.empty() ? "" : " " + event.strings[0]));
    }
    return ids;
  }
};

// Router and firewall objects that write what they are asked to do.
class ScriptedCtrls : public PortCtrlFactory {
 public:
  class Router : public RouterPortCtrl {
   public:
    explicit Router(ScriptedCtrls& owner) : owner_(owner) {}
    int init() override { return 0; }
    int isExist(bool& found) override {
      found = true;
      return 0;
    }
    int isExistPort(bool& exists, bool& enabled, char*&, int&, char*&, int, bool) override {
      exists = false;
      enabled = false;
      return kPortCtrlNoSuchEntry;
    }
    int openPort(int externalPort, int, const char*, bool, bool) override {
      owner_.Log("router open " + std::to_string(externalPort));
      return owner_.routerAnswer;
    }
    int closePort(int port, bool) override {
      owner_.Log("router close " + std::to_string(port));
      return 0;
    }

   private:
    ScriptedCtrls& owner_;
  };
  class Firewall : public FirewallPortCtrl {
   public:
    explicit Firewall(ScriptedCtrls& owner) : owner_(owner) {}
    int init(const char* address) override {
      address_ = address;
      return 0;
    }
    int isExist(bool& active) override {
      active = true;
      return 0;
    }
    int isExistPort(bool& exists, bool& ours, char*&, char*&, int, bool) override {
      exists = false;
      ours = false;
      return 0;
    }
    int openPort(int port, const char*, bool, bool) override {
      owner_.Log("firewall open " + address_ + " " + std::to_string(port));
      return owner_.firewallAnswer;
    }
    int closePort(int port, bool) override {
      owner_.Log("firewall close " + address_ + " " + std::to_string(port));
      return 0;
    }

   private:
    ScriptedCtrls& owner_;
    std::string address_;
  };

  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<Router>(*this); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return std::make_unique<Firewall>(*this); }

  void Log(const std::string& line) {
    const std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(line);
  }
  // The calls so far, sorted, and forgotten.
  std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> calls;
    calls.swap(log_);
    std::sort(calls.begin(), calls.end());
    return calls;
  }

  int routerAnswer = 0;
  int firewallAnswer = 0;

 private:
  std::mutex lock_;
  std::vector<std::string> log_;
};

// Switched from the test thread.
class SwitchedPolicy : public testsupport::RecordPolicy {
 public:
  int QueryPolicy(AccessPolicyHandle handle, std::uint32_t a, std::uint32_t b, const AccessPolicyRecord*& out,
                  std::uint32_t c, std::int32_t d) override {
    record.flags = allowed.load() ? 0 : kPolicyRemoteAccessDenied;
    return RecordPolicy::QueryPolicy(handle, a, b, out, c, d);
  }
  std::atomic<bool> allowed{true};
};

// A registered thread that only ends when released or asked to stop.
class Sleeper : public WorkerThread {
 public:
  explicit Sleeper(std::shared_ptr<bool> released, std::shared_ptr<std::mutex> lock,
                   std::shared_ptr<std::condition_variable> wake)
      : released_(std::move(released)), lock_(std::move(lock)), wake_(std::move(wake)) {}
  void RequestStop() override {
    const std::lock_guard<std::mutex> guard(*lock_);
    wake_->notify_all();
  }
  void Body() override {
    std::unique_lock<std::mutex> guard(*lock_);
    wake_->wait(guard, [this] { return *released_ || StopRequested(); });
  }

 private:
  std::shared_ptr<bool> released_;
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<std::condition_variable> wake_;
};

// The fixture's HTTP connection, which records the read limit its socket has
// when it is served, and says it sets its own limit when told to.
class LimitRecording : public Connection {
 public:
  LimitRecording(std::unique_ptr<Connection> inner, int socket, bool ownLimit, bool loggedIn,
                 std::function<void(long)> record)
      : inner_(std::move(inner)),
        socket_(socket),
        ownLimit_(ownLimit),
        loggedIn_(loggedIn),
        record_(std::move(record)) {}
  ServeOutcome serve() override {
    if (!served_) {
      served_ = true;
      timeval readLimit{};
      socklen_t size = sizeof readLimit;
      (void)::getsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &readLimit, &size);
      record_(readLimit.tv_sec * 1000000 + readLimit.tv_usec);
    }
    return inner_->serve();
  }
  bool allowParking() override { return inner_->allowParking(); }
  ParkedWait parkedWait() const override { return inner_->parkedWait(); }
  void waitExpired() override { inner_->waitExpired(); }
  void interrupt() override { inner_->interrupt(); }
  bool loggedIn() const override { return loggedIn_ || inner_->loggedIn(); }
  bool setsOwnReadLimit() const override { return ownLimit_; }

 private:
  std::unique_ptr<Connection> inner_;
  int socket_;
  bool ownLimit_;
  bool loggedIn_;
  std::function<void(long)> record_;
  bool served_ = false;
};

// A socket connected to the loopback port from source (any 127/8 address
// reaches loopback); -1 when the connection fails.
int ConnectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const sockaddr_in address = testsupport::LoopbackAddress(port);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The n-th of many loopback addresses, each a client of its own.
std::string LoopbackHost(int n) {
  return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

// True while the peer has neither closed the socket nor sent anything.
bool StillOpen(int s) {
  char byte = 0;
  return ::recv(s, &byte, 1, MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connections ended to make room so far for address, as the status shows them.
std::uint64_t EndedFor(const std::string& address) {
  std::vector<StatusBoard::AddressCount> byAddress;
  (void)TheStatusBoard().endedToMakeRoom(byAddress);
  for (const auto& entry : byAddress) {
    if (entry.address == address) {
      return entry.count;
    }
  }
  return 0;
}

// True when the peer closed the socket within seconds.
bool ClosedWithin(int s, int seconds) {
  const timeval limit{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  return ::recv(s, &byte, 1, 0) == 0;
}

template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_.emplace("listener");
    ::setenv("OBGW_JOURNAL", "0", 1);
  }
  static void TearDownTestSuite() { root_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(CreateThreadRegistry());
    port_ = FreeLoopbackPort();
    config_.values = {{"EventSource", "obgw"},
                      {"StaticExternalPort", std::to_string(port_)},
                      {"DynamicExternalPort", std::to_string(port_)},
                      {"FirstReadTimeout", "30"}};
  }
  void TearDown() override { DestroyThreadRegistry(); }

  Listener* Start() {
    ListenerHost host{.config = config_,
                      .modes = sessions_,
                      .portCtrls = ctrls_,
                      .accessPolicy = policy_,
                      .displayName = displayName_.c_str(),
                      .externalAddress = externalAddress_.c_str(),
                      .routerFound = routerFound_,
                      .firewallOnExternalAddress = firewallOnExternal_,
                      .firewallAddresses = firewallAddresses_,
                      .reportStatus =
                          [this](std::uint32_t state, std::uint32_t code, std::uint32_t specific) {
                            const std::lock_guard<std::mutex> guard(statusLock_);
                            statuses_.push_back(std::to_string(state) + " " + std::to_string(code) + " " +
                                                std::to_string(specific));
                          },
                      .eventSink = &sink_,
                      .connections = [this](int socket, const char* address) -> std::unique_ptr<Connection> {
                        linger lingering{};
                        socklen_t size = sizeof lingering;
                        (void)::getsockopt(socket, SOL_SOCKET, SO_LINGER, &lingering, &size);
                        int noDelay = 0;
                        size = sizeof noDelay;
                        (void)::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
                        {
                          const std::lock_guard<std::mutex> guard(statusLock_);
                          acceptedBy_.push_back(::getpriority(PRIO_PROCESS, 0));
                          remoteAddresses_.emplace_back(address);
                          lingers_.push_back(lingering.l_onoff != 0 ? lingering.l_linger : -1);
                          noDelays_.push_back(noDelay != 0);
                        }
                        return std::make_unique<LimitRecording>(
                            std::make_unique<HttpConnection>(programPath_.c_str(), config_, socket, address),
                            socket, ownReadLimit_, loggedIn_, [this](long limit) {
                              const std::lock_guard<std::mutex> guard(statusLock_);
                              readLimits_.push_back(limit);
                            });
                      },
                      .settings = GatewaySettings::Read(config_)};
    Listener* listener = CreateListener(host);
    EXPECT_TRUE(StartListener(listener));
    return listener;
  }
  std::vector<std::string> RemoteAddresses() {
    const std::lock_guard<std::mutex> guard(statusLock_);
    return remoteAddresses_;
  }
  std::vector<std::string> Statuses() {
    const std::lock_guard<std::mutex> guard(statusLock_);
    return statuses_;
  }

  static inline std::optional<testsupport::TempSystemRoot> root_;
  std::uint16_t port_ = 0;
  MapConfig config_;
  SharedString programPath_{"/usr/sbin/obgw"};
  SharedString displayName_{"Gateway"};
  SharedString externalAddress_;
  bool routerFound_ = false;
  bool firewallOnExternal_ = false;
  std::vector<std::string> firewallAddresses_{"127.0.0.1"};
  SessionTable sessions_;
  ScriptedCtrls ctrls_;
  SwitchedPolicy policy_;
  RecordingSink sink_;
  std::mutex statusLock_;
  std::vector<std::string> statuses_;
  std::vector<std::string> remoteAddresses_;
  std::vector<int> lingers_;               // SO_LINGER of each accepted socket, -1 when off
  std::vector<bool> noDelays_;             // TCP_NODELAY of each accepted socket
  std::vector<int> acceptedBy_;            // the nice value of the thread that made each connection
  std::vector<long> readLimits_;           // SO_RCVTIMEO of each socket when served, µs
  std::atomic<bool> ownReadLimit_{false};  // what the connections say of setsOwnReadLimit()
  std::atomic<bool> loggedIn_{false};      // whether the connections made now say they are logged in
};

TEST(ListeningPortRange, StaticAndDynamicValues) {
  const struct {
    bool onDemand;
    const char* value;  // null: missing
    std::uint16_t first;
    std::uint16_t last;
  } cases[] = {
      {false, nullptr, 59392, 59392},      {false, "", 59392, 59392},      {false, "40000", 40000, 40000},
      {false, "70000", 59392, 59392},      {true, nullptr, 59392, 59519},  {true, "59392", 59392, 59392},
      {true, "59392-59519", 59392, 59519}, {true, "59392x", 59392, 59392}, {true, "1000-", 1000, 0},
      {true, "1-99999", 59392, 59519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.onDemand ? "dynamic " : "static ") + (c.value ? c.value : "(missing)"));
    MapConfig config;
    if (c.value != nullptr) {
      config.values[c.onDemand ? "DynamicExternalPort" : "StaticExternalPort"] = c.value;
    }
    std::uint16_t first = 1;
    std::uint16_t last = 1;
    ListeningPortRange(config, c.onDemand, first, last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

TEST(BindFailureReason, NamesThePortAndWhy) {
  const struct {
    int error;
    std::uint16_t first;
    std::uint16_t last;
    const char* address;
    const char* reason;
  } cases[] = {
      {EADDRINUSE, 59392, 59392, "", "port 59392 is already in use by another program"},
      {EADDRINUSE, 59392, 59519, "",
       "no port of 59392-59519 is free: each is in use by another program or mapped already"},
      {EADDRINUSE, 59392, 59392, "192.0.2.7", "port 59392 on 192.0.2.7 is already in use by another program"},
      {EACCES, 443, 443, "", "port 443 may not be bound by this process (permission denied)"},
      {EADDRNOTAVAIL, 59392, 59392, "192.0.2.7",
       "port 59392: the address 192.0.2.7 is not an address of this PC"},
      {EADDRNOTAVAIL, 1000, 0, "", "the port range 1000-0 holds no port"},
      {EINVAL, 59392, 59392, "", "port 59392 could not be bound: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(BindFailureReason(c.error, c.first, c.last, c.address), c.reason);
  }
}

TEST_F(ListenerTest, MappingsFollowTheRouterAndTheSuspendedMark) {
  const std::string p = std::to_string(port_);
  const struct {
    bool router;
    bool suspendedAtBind;
    bool suspendedAtClose;
    std::vector<std::string> opened;
    std::vector<std::string> closed;
  } cases[] = {
      {true,
       false,
       false,
       {"firewall open 127.0.0.1 " + p, "router open " + p},
       {"firewall close 127.0.0.1 " + p, "router close " + p}},
      // A suspend: the router mapping goes, the firewall opening stays.
      {true, false, true, {"firewall open 127.0.0.1 " + p, "router open " + p}, {"router close " + p}},
      // The resume binds with the router only; the firewall is still open.
      {true, true, false, {"router open " + p}, {"firewall close 127.0.0.1 " + p, "router close " + p}},
      {false, false, false, {"firewall open 127.0.0.1 " + p}, {"firewall close 127.0.0.1 " + p}},
      {false, true, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "router " << c.router << " suspended " << c.suspendedAtBind << "/" << c.suspendedAtClose);
    routerFound_ = c.router;
    sessions_.setSuspended(c.suspendedAtBind);
    Listener* listener = Start();
    EXPECT_EQ(listener->WaitReady(), port_);
    EXPECT_EQ(ctrls_.Take(), c.opened);
    sessions_.setSuspended(c.suspendedAtClose);
    StopListener(listener);
    EXPECT_EQ(ctrls_.Take(), c.closed);
    // The thread that waited for a connection leaves with the socket.
    EXPECT_TRUE(Eventually([] { return ThreadCount() == 0; }));
  }
  sessions_.setSuspended(false);
}

TEST_F(ListenerTest, ReportsRunningAndEvent100UnlessOnDemand) {
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  EXPECT_TRUE(
      Eventually([&] { return sink_.Ids() == std::vector<std::string>{"100 " + std::to_string(port_)}; }));
  EXPECT_EQ(Statuses(), std::vector<std::string>{"4 0 0"});
  StopListener(listener);

  sink_.events.clear();
  statuses_.clear();
  sessions_.setOnDemand(true);
  listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  const int client = ConnectToLoopback(port_);  // it listens all the same
  EXPECT_GE(client, 0);
  ::close(client);
  StopListener(listener);
  sessions_.setOnDemand(false);
  EXPECT_EQ(sink_.Ids(), std::vector<std::string>{});
  EXPECT_EQ(Statuses(), std::vector<std::string>{});
}

TEST_F(ListenerTest, OnePortServesIPv4AndIPv6ClientsEachNamedInItsUsualForm) {
  if (!DualStackAvailable()) {
    GTEST_SKIP() << "no IPv6 on this host";
  }
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  // An IPv4 client arrives as ::ffff:127.0.0.1 and is named as before.
  const int v4 = ConnectToLoopback(port_);
  EXPECT_GE(v4, 0);
  const int v6 = ConnectToLoopback6(port_);
  EXPECT_GE(v6, 0);
  EXPECT_TRUE(Eventually([&] { return RemoteAddresses().size() == 2; }));
  // Two threads waiting at the socket may take them in either order.
  std::vector<std::string> addresses = RemoteAddresses();
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  {
    // No connection lingers at its close (a close would wait for the
    // client's acknowledgement, and a client that never sends it would hold
    // the thread), and every one sends without Nagle's delay, as the
    // listening socket does.
    const std::lock_guard<std::mutex> guard(statusLock_);
    EXPECT_EQ(lingers_, (std::vector<int>{-1, -1}));
    EXPECT_EQ(noDelays_, (std::vector<bool>{true, true}));
  }
  ::close(v4);
  ::close(v6);
  StopListener(listener);
}

TEST_F(ListenerTest, ConnectionsWaitParkedWithoutAThreadOfTheirOwn) {
  config_.values["MaxConnections"] = "3";
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  auto accepted = [this] {
    const std::lock_guard<std::mutex> guard(statusLock_);
    return acceptedBy_.size();
  };
  // The listener, the loop and the pool's first threads.
  const std::int32_t threads = 2 + MinimumPoolThreads();
  ASSERT_TRUE(Eventually([&] { return ThreadCount() == threads; }));
  for (std::size_t i = 1; i <= 4; ++i) {
    // The last two say they set their own read limit.
    ownReadLimit_ = i > 2;
    const int client = ConnectToLoopback(port_);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(Eventually([&] { return accepted() == i; }));
    // Waiting for its first bytes, it is parked and holds no thread.
    ASSERT_TRUE(Eventually([&] { return listener->ParkedConnections() == 1; }));
    EXPECT_EQ(ThreadCount(), threads);
    ::send(client, "x", 1, MSG_NOSIGNAL);
    // Clear text: served by a pool thread, refused, closed and freed.
    EXPECT_TRUE(ClosedWithin(client, 10));
    ::close(client);
    ASSERT_TRUE(Eventually([&] { return TheConnectionRoster().Count().open == 0; }));
    EXPECT_EQ(listener->ParkedConnections(), 0);
  }
  {
    const std::lock_guard<std::mutex> guard(statusLock_);
    EXPECT_EQ(acceptedBy_, std::vector<int>(4, ::getpriority(PRIO_PROCESS, 0))) << "made on the listener";
    // The wait limit of the listening socket is not the connection's, unless
    // the connection sets its own.
    EXPECT_EQ(readLimits_, (std::vector<long>{0, 0, 1000000, 1000000}));
  }
  // The two connections not logged in that three allow are both kept, and
  // the oldest makes way for a third. Each from an address of its own: one
  // address may hold only one of them.
  std::vector<int> silent;
  for (std::size_t i = 5; i <= 6; ++i) {
    silent.push_back(ConnectFrom(LoopbackHost(static_cast<int>(i)), port_));
    ASSERT_TRUE(Eventually([&] { return accepted() == i; }));
  }
  const int newest = ConnectFrom(LoopbackHost(7), port_);
  ASSERT_GE(newest, 0);
  EXPECT_TRUE(ClosedWithin(silent.front(), 10));
  for (const int client : {silent.back(), newest}) {
    EXPECT_TRUE(StillOpen(client));
  }
  EXPECT_TRUE(Eventually([&] { return listener->ParkedConnections() == 2; }));
  EXPECT_EQ(ThreadCount(), threads);
  // Connections outlive their listener; ending every thread (a stop, a
  // suspend) ends the parked ones too, well before their first-read limit.
  StopListener(listener);
  EXPECT_TRUE(StillOpen(newest));
  KillAllThreads();
  EXPECT_EQ(ThreadCount(), 0);
  for (const int client : {silent.back(), newest}) {
    EXPECT_TRUE(ClosedWithin(client, 10));
  }
  for (const int client : {silent.front(), silent.back(), newest}) {
    ::close(client);
  }
  EXPECT_LT(ConnectToLoopback(port_), 0);
}

TEST_F(ListenerTest, AParkedConnectionEndsAtItsFirstReadLimit) {
  config_.values["FirstReadTimeout"] = "1";
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  const int client = ConnectToLoopback(port_);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Eventually([&] { return listener->ParkedConnections() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(client, 10));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(Eventually([&] { return listener->ParkedConnections() == 0; }));
  // Ended without a word, as a read limit ends it.
  EXPECT_TRUE(sink_.Ids().size() <= 1) << "only the start event";
  ::close(client);
  StopListener(listener);
}

TEST_F(ListenerTest, ExternalAddressToBindKeepsTheListenerIPv4Only) {
  firewallOnExternal_ = true;
  externalAddress_ = SharedString("127.0.0.1");
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  const int v4 = ConnectToLoopback(port_);
  EXPECT_GE(v4, 0);
  EXPECT_LT(ConnectToLoopback6(port_), 0);
  EXPECT_TRUE(Eventually([&] { return RemoteAddresses().size() == 1; }));
  EXPECT_EQ(RemoteAddresses(), std::vector<std::string>{"127.0.0.1"});
  ::close(v4);
  StopListener(listener);
}

TEST_F(ListenerTest, MappingFailuresReportTheirEventAndStopTheService) {
  const struct {
    bool router;
    int routerAnswer;
    int firewallAnswer;
    std::string event;
    std::string status;
  } cases[] = {
      {true, 718, 0, "9002 718", "1 1066 718"},
      {false, 0, kFirewallCommandFailed, "9003 " + std::to_string(kFirewallCommandFailed),
       "1 1066 " + std::to_string(kFirewallCommandFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    sink_.events.clear();
    statuses_.clear();
    routerFound_ = c.router;
    ctrls_.routerAnswer = c.routerAnswer;
    ctrls_.firewallAnswer = c.firewallAnswer;
    Listener* listener = Start();
    EXPECT_EQ(listener->WaitReady(), 0);
    EXPECT_EQ(sink_.Ids(), std::vector<std::string>{c.event});
    EXPECT_EQ(Statuses(), std::vector<std::string>{c.status});
    // The port is free again.
    EXPECT_LT(ConnectToLoopback(port_), 0);
    StopListener(listener);
    (void)ctrls_.Take();
  }
}

TEST_F(ListenerTest, RefusalsByPolicyAndConnectionLimitLeaveTheListenerRunning) {
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);

  // Remote access off: closed at once, not served.
  policy_.allowed = false;
  int client = ConnectToLoopback(port_);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(ClosedWithin(client, 10));
  ::close(client);
  // Connections open: each waits parked for its first bytes.
  auto serving = [&listener] { return listener->ParkedConnections(); };
  EXPECT_TRUE(Eventually([&] { return serving() == 0; }));
  policy_.allowed = true;

  StopListener(listener);

  // "MaxConnections" as written, the connections it allows, and how many of
  // them connections that have not logged in may hold.
  const struct {
    const char* setting;
    std::int32_t connections;
    std::int32_t notLoggedIn;
  } cases[] = {{nullptr, 200, 180}, {"50", 50, 45}, {"3", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "default");
    if (c.setting != nullptr) {
      config_.values["MaxConnections"] = c.setting;
    } else {
      config_.values.erase("MaxConnections");
    }
    listener = Start();
    ASSERT_EQ(listener->WaitReady(), port_);

    // Every connection a logged-in client's: the next client is refused, and
    // the listener still serves once one has gone. Other threads do not
    // count (a thousand idle connections need none).
    auto released = std::make_shared<bool>(false);
    auto lock = std::make_shared<std::mutex>();
    auto wake = std::make_shared<std::condition_variable>();
    auto sleeper = std::make_unique<Sleeper>(released, lock, wake);
    ASSERT_TRUE(StartThread(sleeper.get(), 0));
    (void)sleeper.release();
    loggedIn_ = true;
    std::vector<int> members;
    for (int i = 0; i < c.connections; ++i) {
      members.push_back(ConnectToLoopback(port_));
      ASSERT_GE(members.back(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return serving() == c.connections; }));
    loggedIn_ = false;
    // Refused at once, so that refusals do not queue up behind each other.
    for (int i = 0; i < 3; ++i) {
      client = ConnectToLoopback(port_);
      ASSERT_GE(client, 0);
      EXPECT_TRUE(ClosedWithin(client, 4));
      ::close(client);
    }
    // A parked connection whose client goes is freed: woken, ended and off
    // the roster, so that it no longer counts.
    for (const int member : members) {
      ::close(member);
    }
    ASSERT_TRUE(Eventually([&] { return TheConnectionRoster().Count().open == 0; }));
    EXPECT_EQ(serving(), 0);
    {
      const std::lock_guard<std::mutex> guard(*lock);
      *released = true;
      wake->notify_all();
    }

    // Served: parked until the client's first bytes.
    const std::size_t made = RemoteAddresses().size();
    client = ConnectToLoopback(port_);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Eventually([&] { return serving() == 1; }));

    // Connections that have not logged in get all threads but a few; past
    // that, the oldest of them makes way for the next. Each from an address
    // of its own, so that none holds more than another (and none more than
    // one address may).
    // Each has its connection made (and so its place among them) before the
    // next comes: connections that arrive at the same moment may be taken
    // by two waiting threads in either order.
    std::vector<int> silent{client};
    while (static_cast<std::int32_t>(silent.size()) < c.notLoggedIn) {
      ASSERT_TRUE(Eventually([&] { return RemoteAddresses().size() == made + silent.size(); }));
      silent.push_back(ConnectFrom(LoopbackHost(static_cast<int>(silent.size())), port_));
      ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return RemoteAddresses().size() == made + silent.size(); }));
    ASSERT_TRUE(Eventually([&] { return serving() == static_cast<std::int32_t>(silent.size()); }));
    const int newest = ConnectFrom(LoopbackHost(c.notLoggedIn), port_);
    ASSERT_GE(newest, 0);
    EXPECT_TRUE(ClosedWithin(silent.front(), 10));
    EXPECT_TRUE(Eventually([&] { return serving() == static_cast<std::int32_t>(silent.size()); }));
    ::close(silent.front());
    silent.erase(silent.begin());
    silent.push_back(newest);
    for (const int other : silent) {
      EXPECT_TRUE(StillOpen(other));
    }

    // Ending every thread cuts the waiting clients off well before their
    // 30-second first-read limit.
    StopListener(listener);
    KillAllThreads();
    EXPECT_EQ(ThreadCount(), 0);
    for (const int other : silent) {
      EXPECT_TRUE(ClosedWithin(other, 10));
      ::close(other);
    }
  }
}

TEST_F(ListenerTest, RoomIsMadeByTheAddressThatHoldsTheMostAndNoAddressHoldsMoreThanItsShare) {
  // 18 connections not logged in, at most 5 of one address.
  config_.values["MaxConnections"] = "20";
  ASSERT_EQ(NotLoggedInPerAddress(20), 5);
  Listener* listener = Start();
  ASSERT_EQ(listener->WaitReady(), port_);
  // The board is the process's: earlier tests may have counted.
  const std::uint64_t endedBefore = EndedFor("127.0.0.2");
  const std::uint64_t honestBefore = EndedFor("127.0.0.1");
  std::vector<int> held;
  auto connect = [&](const std::string& from) {
    const std::size_t made = RemoteAddresses().size();
    held.push_back(ConnectFrom(from, port_));
    ASSERT_GE(held.back(), 0);
    // Its place among them is taken before the next comes.
    ASSERT_TRUE(Eventually([&] { return RemoteAddresses().size() == made + 1; }));
  };
  auto warnings = [this](const std::string& host) {
    std::vector<std::string> lines;
    for (const std::string& line : sink_.Ids()) {
      if (line.find("Connection from host " + host + " ended") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };

  // The oldest of all: a client in the middle of its handshake.
  connect("127.0.0.1");
  const int honest = held.front();
  for (int i = 0; i < 5; ++i) {
    connect("127.0.0.2");
  }
  const int firstOfFlood = held[1];
  // A sixth from that address: its own oldest makes way, though threads are
  // left.
  connect("127.0.0.2");
  EXPECT_TRUE(ClosedWithin(firstOfFlood, 10));
  EXPECT_TRUE(StillOpen(honest));
  EXPECT_EQ(EndedFor("127.0.0.2"), endedBefore + 1);
  EXPECT_TRUE(Eventually([&] { return warnings("127.0.0.2").size() == 1; }));
  const std::string capLine = warnings("127.0.0.2").front();
  EXPECT_NE(capLine.find("its address held 5 connections not logged in, as many as one address may"),
            std::string::npos)
      << capLine;

  // Filled up to the share from other addresses: 1 + 5 + 5 + 5 + 2.
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 5; ++i) {
      connect(from);
    }
  }
  connect("127.0.0.5");
  connect("127.0.0.5");
  // The next needs room: the oldest connection of an address that holds the
  // most goes, not the oldest of all, whose address holds one.
  const int secondOfFlood = held[2];
  connect("127.0.0.6");
  EXPECT_TRUE(ClosedWithin(secondOfFlood, 10));
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i] != firstOfFlood && held[i] != secondOfFlood) {
      EXPECT_TRUE(StillOpen(held[i])) << "connection " << i;
    }
  }
  EXPECT_EQ(EndedFor("127.0.0.2"), endedBefore + 2);
  EXPECT_EQ(EndedFor("127.0.0.1"), honestBefore);
  EXPECT_TRUE(Eventually([&] { return warnings("127.0.0.2").size() == 2; }));
  const std::string roomLine = warnings("127.0.0.2").back();
  EXPECT_NE(roomLine.find("its address held the most connections not logged in (5)"), std::string::npos)
      << roomLine;
  EXPECT_TRUE(warnings("127.0.0.1").empty());

  StopListener(listener);
  KillAllThreads();
  for (const int s : held) {
    ::close(s);
  }
}

TEST(ChooseConnectionToEnd, TheAddressThatHoldsTheMostMakesWay) {
  struct Case {
    const char* what;
    std::vector<RoomCandidate> candidates;  // oldest first
    const char* newGroup;
    std::int32_t perAddress;
    bool roomNeeded;
    std::ptrdiff_t index;
    bool addressFull;
    std::int32_t held;
  };
  const RoomCandidate a{"A"};
  const RoomCandidate b{"B"};
  const RoomCandidate c{"C"};
  const RoomCandidate h{"H"};
  const RoomCandidate loggedInB{"B", true, false};
  const RoomCandidate endingB{"B", false, true};
  const Case cases[] = {
      {"room left, the address under its share: none", {a, b, a}, "A", 3, false, -1, false, 0},
      {"no room: with one each, the oldest", {a, b, c}, "N", 10, true, 0, false, 1},
      {"no room, nothing that has not logged in: none", {loggedInB, loggedInB}, "N", 10, true, -1, false, 0},
      {"the address at its share: its own oldest, room or not", {a, b, a, b}, "B", 2, false, 1, true, 2},
      {"the same with room needed", {a, b, a, b, b}, "A", 2, true, 0, true, 2},
      {"a handshake among a flood: the flood's oldest", {h, b, b, b}, "N", 10, true, 1, false, 3},
      {"the handshake's address connects again: still the flood's", {h, b, b, b}, "H", 10, true, 1, false, 3},
      {"equally many: the address whose connection is oldest", {h, b, c, c, b}, "N", 10, true, 1, false, 2},
      {"the new one counts with its own address", {a, a, b, b}, "B", 10, true, 2, false, 2},
      {"logged-in and ending ones are neither counted nor chosen",
       {loggedInB, endingB, a, a, b, loggedInB},
       "N",
       10,
       true,
       2,
       false,
       2},
      {"nor count towards the share", {loggedInB, endingB, b}, "B", 2, false, -1, false, 0},
      {"no connection at all", {}, "N", 1, true, -1, false, 0},
  };
  for (const Case& k : cases) {
    const RoomChoice choice = ChooseConnectionToEnd(k.candidates, k.newGroup, k.perAddress, k.roomNeeded);
    EXPECT_EQ(choice.index, k.index) << k.what;
    if (choice.index >= 0) {
      EXPECT_EQ(choice.addressFull, k.addressFull) << k.what;
      EXPECT_EQ(choice.held, k.held) << k.what;
    }
  }
}

TEST(NotLoggedInPerAddress, AQuarterOfTheConnectionsRoundedUp) {
  const struct {
    std::int32_t maxConnections;
    std::int32_t perAddress;
  } cases[] = {{200, 50}, {20, 5}, {50, 13}, {3, 1}, {1, 1}, {100000, 25000}};
  for (const auto& c : cases) {
    EXPECT_EQ(NotLoggedInPerAddress(c.maxConnections), c.perAddress) << c.maxConnections;
    // Never more than connections not logged in may hold together, unless
    // that share is nothing at all.
    const std::int32_t share = c.maxConnections - LoggedInReserve(c.maxConnections);
    EXPECT_TRUE(c.perAddress <= share || share == 0) << c.maxConnections;
  }
}

}  // namespace
}  // namespace obgw
