// A "RelayAllowedPorts" changed in the key of a running gateway: the next connection relays by the new
// value, without a reload, while one that is open keeps what it had until one of them takes it. Real
// configuration store and screen over a key, real connections over loopback sockets.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/status_board.h"
#include "config/config_store.h"
#include "config/settings_table.h"
#include "gateway/gateway_connection.h"
#include "gateway/gateway_context.h"
#include "gateway/relay_ports.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "platform/os/event_log.h"
#include "platform/os/registry_hive.h"
#include "registration/obpsdb.h"
#include "testsupport/loopback.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

using testsupport::ListenOnLoopback;
using testsupport::LoopbackAddress;

// The time the configuration store is told, in milliseconds. Store() alone moves it, so the wait
// between two looks at the key passes without any sleeping.
std::atomic<std::int64_t> g_steppedMs{0};
ConfigStore::Clock::time_point SteppedNow() {
  return ConfigStore::Clock::time_point(std::chrono::milliseconds(g_steppedMs.load()));
}

// Reports each record as written and keeps nothing, so the code under test sees an event log that
// works.
class NoEvents : public EventSink {
 public:
  bool Write(const EventRecord& /*event*/) override { return true; }
};

// A media server stand-in: answers every request "ok" and closes.
class Target {
 public:
  // The port and the listener are set before the thread starts, so the thread and port() read them
  // without a lock.
  Target() {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the thread: the destructor shuts the listener down, which makes a waiting
        // accept4 fail.
        if (fd < 0) {
          return;
        }
        std::string head;
        char piece[1024];
        ssize_t n = 0;
        // A request head may come in several pieces, so this reads until the blank line that ends
        // it. A client that closes early or a read error ends the loop as well.
        while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, piece, sizeof piece, 0)) > 0) {
          head.append(piece, static_cast<std::size_t>(n));
        }
        // Content-Length is the 2 bytes of "ok". The array also holds a terminating zero, which
        // the send leaves out by subtracting 1, and MSG_NOSIGNAL turns a client that has gone into
        // an error instead of a SIGPIPE.
        static constexpr char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // Shut down, join, close, in this order: the shutdown wakes the thread, and the descriptor stays
  // open until the thread can no longer use it, so its number cannot be reused under it.
  ~Target() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

// One logged-in client connection of the gateway, with the client's end of its socket.
class ClientConnection {
 public:
  ClientConnection(ConfigStore& config, GatewayContext& context, EventSink& sink) : context_(context) {
    std::uint16_t port = 0;
    const int listener = ListenOnLoopback(port);
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    // The kernel completes the connection in the listener's backlog, so one thread can connect
    // first and accept afterwards without blocking.
    EXPECT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    connection_ = std::make_unique<HttpConnection>("/usr/sbin/obgw", config, accepted, "127.0.0.1");
    connection_->setEventSink(&sink);
    auto gateway = std::make_unique<GatewayConnection>(*connection_, context_);
    // The session is made straight in the table and the login state set by hand, in place of the
    // two login steps. The secrets are the same for each connection, so two open at once hold
    // separate sessions under equal secrets.
    SessionSecret secret{};
    secret[0] = 7;
    EXPECT_TRUE(context_.sessions().createSession(sessionId_, secret, secret));
    gateway->state().loginState = LoginState::LoggedIn;
    gateway->state().sessionId = sessionId_;
    // The state had to be filled in before this, since the move gives the gateway object away.
    connection_->setProtocol(std::move(gateway));
  }
  // The connection goes first, while the session and the context it works with still exist.
  ~ClientConnection() {
    connection_.reset();
    ::close(peer_);
    context_.sessions().removeSession(sessionId_);
  }

  // The status line of the answer to a GET relayed to port.
  std::string Relay(std::uint16_t port) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // The head is put straight into the connection's buffer. Discarding the former one lets a
    // connection relay several requests in turn.
    connection_->requestHead().discard();
    connection_->requestHead().append(request.data(), static_cast<std::uint32_t>(request.size()));
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    connection_->parseRequestLine(method, target, version);
    (void)connection_->dispatchRequest(target);
    connection_->runAfterAnswer();
    std::string out;
    char piece[4096];
    // Five seconds without data, a close or an error ends the wait, so a missing answer fails the
    // comparison in the test and does not hang it.
    while (out.find("\r\n") == std::string::npos) {
      pollfd ready{peer_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) {
        break;
      }
      const ssize_t n = ::recv(peer_, piece, sizeof piece, 0);
      if (n <= 0) {
        break;
      }
      out.append(piece, static_cast<std::size_t>(n));
    }
    // The rest of the answer, so that the next one starts clean.
    while (::recv(peer_, piece, sizeof piece, MSG_DONTWAIT) > 0) {
    }
    // Without a line end this is all that was received, which is an empty string when nothing
    // came.
    return out.substr(0, out.find("\r\n"));
  }

 private:
  GatewayContext& context_;
  std::unique_ptr<HttpConnection> connection_;
  SharedString sessionId_;
  int peer_ = -1;
};

class AllowedPortsChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.sessions().setMaxClients(8);
    // Keeps what the screen tells as "name: problem", in order, so that a test can check both the
    // wording and how often it was told.
    config_.SetScreen(SettingsScreen([this](const char* name, const std::string& problem) {
      told_.push_back(std::string(name) + ": " + problem);
    }));
  }

  // As obgwctl reg set stores it, and some time later.
  void Store(const std::string& text) {
    // REG_SZ data carries its terminating zero: "1" is stored as the two bytes 0x31 and 0x00.
    RegistryValue value{"RelayAllowedPorts", REG_SZ, {}};
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    std::string error;
    ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).SetValue("Software\\Gw", value, true, error),
              RegStatus::kOk)
        << error;
    // Twice the recheck interval, so the store's next look at the key is due.
    g_steppedMs += 2 * kMissingRecheckInterval.count();
  }

  // The order of these members matters: the root is in place before the store and the database are
  // made, and context_, built from the members above it, is destroyed before them.
  testsupport::TempSystemRoot root_{"allowed-ports"};
  // Must name the key that Store() writes, which is given there relative to HKEY_LOCAL_MACHINE.
  const SharedString path_{"HKEY_LOCAL_MACHINE\\Software\\Gw"};
  ConfigStore config_{path_, &SteppedNow};
  std::vector<std::string> told_;
  NoEvents sink_;
  StatusBoard board_;
  const Obpsdb database_;
  // No media server is found: only the setting allows a port.
  GatewayContext context_{config_, database_, board_, &sink_,
                          GatewayContextSources{nullptr, nullptr,
                                                RelayPorts::Hooks{[](std::string& list) {
                                                                    list.clear();
                                                                    return true;
                                                                  },
                                                                  {}}}};
};

TEST_F(AllowedPortsChangeTest, TheNextConnectionRelaysByTheChangedValue) {
  Target target;
  // A well-formed value that does not allow the target: port 1, or 2 should the target itself have
  // port 1.
  const std::string other = std::to_string(target.port() == 1 ? 2 : 1);
  constexpr char kOk[] = "HTTP/1.1 200 OK";
  // Relay() cuts at the line end only, so the space after the reason phrase stays and belongs to
  // the comparison.
  constexpr char kForbidden[] = "HTTP/1.1 403 Forbidden ";
  Store(other);
  ClientConnection open(config_, context_, sink_);
  EXPECT_EQ(open.Relay(target.port()), kForbidden);

  Store(other + "," + std::to_string(target.port()));
  EXPECT_EQ(open.Relay(target.port()), kForbidden) << "an open connection keeps what it had";
  // The temporary connection lasts for this statement alone. Its taking the new value is what
  // changes the answer of the open connection on the next line.
  EXPECT_EQ(ClientConnection(config_, context_, sink_).Relay(target.port()), kOk);
  EXPECT_EQ(open.Relay(target.port()), kOk) << "taken by a new connection, the value is the gateway's";

  // Taking a port away has to work like adding one.
  Store(other);
  EXPECT_EQ(ClientConnection(config_, context_, sink_).Relay(target.port()), kForbidden);

  // A malformed value opens nothing and is told once, not at every connection.
  Store(std::to_string(target.port()) + "-");
  EXPECT_EQ(ClientConnection(config_, context_, sink_).Relay(target.port()), kForbidden);
  EXPECT_EQ(ClientConnection(config_, context_, sink_).Relay(target.port()), kForbidden);
  // One entry for the whole test: the well-formed values before were told nothing, and the second
  // connection with the malformed one added no line.
  EXPECT_EQ(told_,
            std::vector<std::string>{"RelayAllowedPorts: \"" + std::to_string(target.port()) +
                                     "-\" is not a list of ports and ranges (e.g. 8200,8096-8099) or *; "
                                     "the gateway goes on as if it were missing (none: only the media "
                                     "servers found)"});
}

}  // namespace
}  // namespace obgw
