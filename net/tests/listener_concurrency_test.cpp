// Many clients connecting at once while connection threads accept for
// themselves, and the listener stopping under them; run under
// ThreadSanitizer by scripts/test --tsan.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/session_table.h"
#include "net/listener.h"
#include "testsupport/loopback.h"
#include "testsupport/map_config.h"
#include "testsupport/record_policy.h"
#include "testsupport/recording_sink.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

using testsupport::ConnectToLoopback;

// No router, and a firewall that is not active: the port is only bound.
class NoCtrls : public PortCtrlFactory {
 public:
  class Router : public RouterPortCtrl {
   public:
    int init() override { return -1; }
    int isExist(bool& found) override {
      found = false;
      return 0;
    }
    int isExistPort(bool& exists, bool& enabled, char*&, int&, char*&, int, bool) override {
      exists = false;
      enabled = false;
      return kPortCtrlNoSuchEntry;
    }
    int openPort(int, int, const char*, bool, bool) override { return -1; }
    int closePort(int, bool) override { return 0; }
  };
  class Firewall : public FirewallPortCtrl {
   public:
    int init(const char*) override { return 0; }
    int isExist(bool& active) override {
      active = false;
      return 0;
    }
    int isExistPort(bool& exists, bool& ours, char*&, char*&, int, bool) override {
      exists = false;
      ours = false;
      return 0;
    }
    int openPort(int, const char*, bool, bool) override { return 0; }
    int closePort(int, bool) override { return 0; }
  };
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<Router>(); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return std::make_unique<Firewall>(); }
};

// Sends back the one byte it reads, then closes.
class Echo : public Connection {
 public:
  explicit Echo(int socket) : socket_(socket) {}
  ~Echo() override { ::close(socket_); }
  void serve() override {
    char byte = 0;
    if (::recv(socket_, &byte, 1, 0) == 1) {
      (void)::send(socket_, &byte, 1, MSG_NOSIGNAL);
    }
  }
  void interrupt() override { ::shutdown(socket_, SHUT_RDWR); }
  bool loggedIn() const override { return false; }

 private:
  const int socket_;
};

// One connection: whether its byte came back.
bool Echoed(std::uint16_t port, char byte) {
  const int client = ConnectToLoopback(port);
  if (client < 0) {
    return false;
  }
  char back = 0;
  const bool echoed = ::send(client, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(client, &back, 1, 0) == 1;
  ::close(client);
  return echoed && back == byte;
}

TEST(ListenerConcurrencyTest, ClientsAtOnceAreAllServedAndAStopEndsEveryThread) {
  const testsupport::TempSystemRoot root("listener-conc");
  ::setenv("OBGW_JOURNAL", "0", 1);
  ASSERT_TRUE(CreateThreadRegistry());
  const std::uint16_t port = testsupport::FreeLoopbackPort();
  testsupport::MapConfig config{{"EventSource", "obgw"}, {"StaticExternalPort", std::to_string(port)}};
  SessionTable sessions;
  NoCtrls ctrls;
  testsupport::RecordPolicy policy;
  testsupport::RecordingSink sink;
  const ListenerHost host{.config = config,
                          .modes = sessions,
                          .portCtrls = ctrls,
                          .accessPolicy = policy,
                          .displayName = "Gateway",
                          .eventSink = &sink,
                          .connections = [](int socket, const char*) -> std::unique_ptr<Connection> {
                            return std::make_unique<Echo>(socket);
                          },
                          .settings = GatewaySettings::Read(config)};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stopped when idle" : "stopped while clients connect");
    Listener* listener = CreateListener(host);
    ASSERT_TRUE(StartListener(listener));
    ASSERT_EQ(ListenerReadyPort(listener), port);

    constexpr int kClients = 8;
    constexpr int kEach = 40;
    std::atomic<int> echoed{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach || (round == 1 && !stopping.load()); ++i) {
          if (Echoed(port, static_cast<char>('a' + c)) && i < kEach) {
            echoed.fetch_add(1);
          }
        }
      });
    }
    if (round == 1) {
      // Stopped while clients come and go: some are refused or cut off,
      // none is left waiting, no thread stays.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      StopListener(listener);
      stopping.store(true);
    }
    for (std::thread& client : clients) {
      client.join();
    }
    if (round == 0) {
      EXPECT_EQ(echoed.load(), kClients * kEach);
      StopListener(listener);
    }
    KillAllThreads();
    EXPECT_EQ(ThreadCount(), 0);
    EXPECT_FALSE(Echoed(port, 'z'));
  }
  DestroyThreadRegistry();
}

}  // namespace
}  // namespace obgw
