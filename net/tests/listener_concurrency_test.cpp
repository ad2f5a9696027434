// Many clients connecting at once while connection threads accept for
// themselves, and the listener stopping under them; run under
// ThreadSanitizer by scripts/test --tsan.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <random>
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
    // Sets both flags as well as answering that there is no such entry; the text and port outputs
    // stay as the caller had them.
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
  // The object owns the socket. It is closed only here, so the number cannot be reused while
  // interrupt() may still be called on the object.
  ~Echo() override { ::close(socket_); }
  // Blocks in recv and so holds its thread until the client's byte, its close or an interrupt. The
  // outcome is Done in each case.
  ServeOutcome serve() override {
    char byte = 0;
    if (::recv(socket_, &byte, 1, 0) == 1) {
      (void)::send(socket_, &byte, 1, MSG_NOSIGNAL);
    }
    return ServeOutcome::Done;
  }
  // Shuts down instead of closing: a recv blocked in serve() returns 0, and the descriptor stays
  // taken until the destructor.
  void interrupt() override { ::shutdown(socket_, SHUT_RDWR); }
  bool loggedIn() const override { return false; }

 private:
  const int socket_;
};

// Answers each byte with the next one, parked between them: until its
// first byte, and for idle after each answer. A wait that ends without a
// byte ends it, as do the client's close and an interrupt.
class ParkingEcho : public Connection {
 public:
  // The two counters belong to the test and are held by reference, so they must outlive every
  // connection; the tests declare them before the Rig.
  ParkingEcho(int socket, std::chrono::milliseconds idle, std::atomic<int>& expired, std::atomic<int>& gone)
      : socket_(socket), idle_(idle), expired_(expired), gone_(gone) {}
  ~ParkingEcho() override {
    ::close(socket_);
    // Counted after the close, so a test that sees the count knows that the socket is closed too.
    gone_.fetch_add(1);
  }
  // Starts the limit of the first wait. Before this call until_ is the clock's epoch, which would
  // be a limit long past.
  bool allowParking() override {
    until_ = std::chrono::steady_clock::now() + idle_;
    return true;
  }
  ParkedWait parkedWait() const override { return {socket_, until_}; }
  // Only leaves a mark; the serve() that follows counts the expiry and ends the connection.
  void waitExpired() override { waitExpired_ = true; }
  ServeOutcome serve() override {
    // Looked at before the socket, so a byte that comes after the limit is no longer answered.
    if (waitExpired_) {
      expired_.fetch_add(1);
      return ServeOutcome::Done;
    }
    char byte = 0;
    // Must not wait: a wake that finds no byte gives EAGAIN, and the connection parks again
    // instead of holding a thread.
    const ssize_t got = ::recv(socket_, &byte, 1, MSG_DONTWAIT);
    // 0 means that the client closed or that interrupt() shut the socket down. These ends are not
    // counted in expired_, which keeps them apart from waits that ran out.
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
      return ServeOutcome::Done;
    }
    if (got == 1) {
      ++byte;
      if (::send(socket_, &byte, 1, MSG_NOSIGNAL) != 1) {
        return ServeOutcome::Done;
      }
    }
    // The limit runs anew from each pass that parks again, so a client that keeps asking within
    // idle_ is never ended by it.
    until_ = std::chrono::steady_clock::now() + idle_;
    return ServeOutcome::Park;
  }
  void interrupt() override { ::shutdown(socket_, SHUT_RDWR); }
  bool loggedIn() const override { return false; }

 private:
  const int socket_;
  const std::chrono::milliseconds idle_;
  std::atomic<int>& expired_;
  std::atomic<int>& gone_;
  std::chrono::steady_clock::time_point until_{};
  bool waitExpired_ = false;
};

template <typename Condition>
bool Eventually(Condition condition) {
  // 600 tries 50 ms apart give about 30 seconds, plus the time the condition itself takes. It is
  // asked once more after the last sleep.
  for (int i = 0; i < 600; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// One connection: whether its byte came back.
bool Echoed(std::uint16_t port, char byte) {
  const int client = ConnectToLoopback(port);
  if (client < 0) {
    return false;
  }
  char back = 0;
  // A refused or cut-off connection makes send or recv fail, or recv return 0, and counts as not
  // echoed. No receive limit is set here, so a connection that was neither served nor closed would
  // hold the caller.
  const bool echoed = ::send(client, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(client, &back, 1, 0) == 1;
  ::close(client);
  return echoed && back == byte;
}

// A listener's host and what it refers to, in a system root of its own.
struct Rig {
  // Members are initialised in the order they are declared, not as listed here: port has to come
  // before config, which holds it as text, and host last, as it is built from the others.
  explicit Rig(ConnectionFactory factory, std::string maxConnections = "200")
      : port(testsupport::FreeLoopbackPort()),
        config{{"EventSource", "obgw"},
               {"StaticExternalPort", std::to_string(port)},
               {"MaxConnections", std::move(maxConnections)}},
        host{.config = config,
             .modes = sessions,
             .portCtrls = ctrls,
             .accessPolicy = policy,
             .displayName = "Gateway",
             .eventSink = &sink,
             .connections = std::move(factory),
             .settings = GatewaySettings::Read(config)} {
    ::setenv("OBGW_JOURNAL", "0", 1);
    // An EXPECT because a constructor cannot use ASSERT, which returns from the function.
    EXPECT_TRUE(CreateThreadRegistry());
  }
  // Runs before any member is destroyed. The tests stop their listener and end all threads before
  // the Rig goes, so no thread is left using its members.
  ~Rig() { DestroyThreadRegistry(); }

  const testsupport::TempSystemRoot root{"listener-conc"};
  const std::uint16_t port;
  testsupport::MapConfig config;
  SessionTable sessions;
  NoCtrls ctrls;
  testsupport::RecordPolicy policy;
  testsupport::RecordingSink sink;
  const ListenerHost host;
};

TEST(ListenerConcurrencyTest, ClientsAtOnceAreAllServedAndAStopEndsEveryThread) {
  Rig rig(
      [](int socket, const char*) -> std::unique_ptr<Connection> { return std::make_unique<Echo>(socket); });
  const std::uint16_t port = rig.port;
  const ListenerHost& host = rig.host;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stopped when idle" : "stopped while clients connect");
    // The second round takes the same port again, so it also needs the first round's listener to
    // have let go of it.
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
      // c is captured by value, as the loop changes it while the threads run. Each client sends
      // its own letter, 'a' to 'h', so a byte answered on the wrong connection would show.
      clients.emplace_back([&, c] {
        // Round 0 makes exactly 40 connections per client. Round 1 makes at least 40 and goes on
        // until stopping is set, so that clients are still connecting during the stop.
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
      // Set only after StopListener has returned, so the clients keep coming for the whole of the
      // stop.
      stopping.store(true);
    }
    for (std::thread& client : clients) {
      client.join();
    }
    if (round == 0) {
      // 8 clients with 40 connections each: all 320 must be answered. The listener is stopped only
      // after the clients are done, so no connection has an excuse.
      EXPECT_EQ(echoed.load(), kClients * kEach);
      StopListener(listener);
    }
    // Stopping the listener does not end the connections it made; this does, and only then can the
    // thread count be 0.
    KillAllThreads();
    EXPECT_EQ(ThreadCount(), 0);
    EXPECT_FALSE(Echoed(port, 'z'));
  }
}

// A connected client's byte and the answer to it; false when none came.
bool Asked(int client, char byte) {
  char back = 0;
  // ParkingEcho answers with the byte plus one: 'a' must come back as 'b'. The sum is an int,
  // hence the cast before comparing.
  return ::send(client, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(client, &back, 1, 0) == 1 &&
         back == static_cast<char>(byte + 1);
}

TEST(ListenerConcurrencyTest, ThousandsOfParkedConnectionsWokenInAnyOrderAreAllAnswered) {
  std::atomic<int> expired{0};
  std::atomic<int> gone{0};
  // One address holds them all: a quarter of the limit must cover them.
  Rig rig(
      [&](int socket, const char*) -> std::unique_ptr<Connection> {
        // Ten minutes is far longer than the test takes, so no wait runs out by itself and expired
        // stays 0 until the stop.
        return std::make_unique<ParkingEcho>(socket, std::chrono::minutes(10), expired, gone);
      },
      "10000");
  Listener* listener = CreateListener(rig.host);
  ASSERT_TRUE(StartListener(listener));
  ASSERT_EQ(ListenerReadyPort(listener), rig.port);

  // Within what one address may hold: a quarter of 10000 is 2500.
  constexpr int kConnections = 2000;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(ConnectToLoopback(rig.port));
    ASSERT_GE(clients.back(), 0);
    // A lost answer makes recv fail after 20 seconds, so it is counted as missing instead of
    // blocking its asker for good.
    const timeval limit{20, 0};
    ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ASSERT_TRUE(Eventually([&] { return listener->ParkedConnections() == kConnections; }));
  const std::int32_t threads = ThreadCount();
  // With 2000 connections open, a thread for each would go far past this.
  EXPECT_LT(threads, 100);

  // Each round wakes every connection once, in an order of its own, from
  // several clients at once; each answer is that connection's.
  std::mt19937 random(20270104);
  std::vector<int> order(kConnections);
  std::iota(order.begin(), order.end(), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(order.begin(), order.end(), random);
    std::atomic<int> answered{0};
    std::vector<std::thread> askers;
    constexpr int kAskers = 8;
    for (int a = 0; a < kAskers; ++a) {
      askers.emplace_back([&, a] {
        // Asker 0 takes places 0, 8, 16 and so on, 250 each. No two askers share a place, so no
        // client socket is used by two threads at once.
        for (int i = a; i < kConnections; i += kAskers) {
          const int n = order[static_cast<std::size_t>(i)];
          // The byte depends on the connection and the round: connection 0 sends 'A', then 'B',
          // then 'C'. An answer meant for a neighbour or left from the round before does not
          // match.
          if (Asked(clients[static_cast<std::size_t>(n)], static_cast<char>('A' + (n + round) % 50))) {
            answered.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& asker : askers) {
      asker.join();
    }
    EXPECT_EQ(answered.load(), kConnections);
    // The answer is sent before serve() returns Park, so the last connections may still be on
    // their way back when the askers are done.
    EXPECT_TRUE(Eventually([&] { return listener->ParkedConnections() == kConnections; }));
  }
  EXPECT_LT(ThreadCount(), 100);

  // Half the clients go: their connections are freed; a stop ends the rest.
  for (int i = 0; i < kConnections; i += 2) {
    ::close(clients[static_cast<std::size_t>(i)]);
  }
  EXPECT_TRUE(Eventually([&] { return gone.load() == kConnections / 2; }));
  EXPECT_TRUE(Eventually([&] { return listener->ParkedConnections() == kConnections / 2; }));
  StopListener(listener);
  KillAllThreads();
  EXPECT_EQ(gone.load(), kConnections);
  // Only the 1000 still parked at the stop are counted: those whose clients closed ended on a recv
  // of 0, without an expiry.
  EXPECT_EQ(expired.load(), kConnections / 2) << "ended as their wait's end ends them";
  for (int i = 1; i < kConnections; i += 2) {
    char byte = 0;
    // 0 is an orderly end of the stream; a client that was left open would run into its receive
    // limit and get -1.
    EXPECT_EQ(::recv(clients[static_cast<std::size_t>(i)], &byte, 1, 0), 0);
    ::close(clients[static_cast<std::size_t>(i)]);
  }
}

TEST(ListenerConcurrencyTest, AParkedWaitEndsAtItsLimitWhileOthersAreServed) {
  std::atomic<int> expired{0};
  std::atomic<int> gone{0};
  Rig rig([&](int socket, const char*) -> std::unique_ptr<Connection> {
    return std::make_unique<ParkingEcho>(socket, std::chrono::milliseconds(300), expired, gone);
  });
  Listener* listener = CreateListener(rig.host);
  ASSERT_TRUE(StartListener(listener));
  ASSERT_EQ(ListenerReadyPort(listener), rig.port);
  // One client keeps asking within the limit, one asks once, one never.
  const int busy = ConnectToLoopback(rig.port);
  const int once = ConnectToLoopback(rig.port);
  const int silent = ConnectToLoopback(rig.port);
  ASSERT_TRUE(busy >= 0 && once >= 0 && silent >= 0);
  // The answer restarts this client's 300 ms, so its wait ends a little later than that of the
  // silent one.
  EXPECT_TRUE(Asked(once, 'a'));
  const auto start = std::chrono::steady_clock::now();
  // 1500 ms is five times the limit. The busy client asks about every 50 ms and outlives it, while
  // the other two run out well before the loop ends.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE(Asked(busy, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(expired.load(), 2);
  EXPECT_EQ(gone.load(), 2);
  for (const int client : {once, silent}) {
    char byte = 0;
    // Does not wait: the close must have arrived by now. A socket still open would give -1 with
    // EAGAIN.
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), 0) << "closed";
    ::close(client);
  }
  // The busy client is the one left; the sleep after its last answer gave it time to park again.
  EXPECT_EQ(listener->ParkedConnections(), 1);
  StopListener(listener);
  KillAllThreads();
  ::close(busy);
  EXPECT_EQ(gone.load(), 3);
}

}  // namespace
}  // namespace obgw
