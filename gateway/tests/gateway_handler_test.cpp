/*
 * Drives the gateway's request handling over a real loopback connection and checks three things:
 * the bytes the client gets, the events recorded and the connections the target sees. Run() places
 * a request in the connection's head buffer and dispatches it; the relay then talks to a
 * FakeTarget, and the answer comes out at peer_, where Written() or Response() reads it.
 * Keep-alive stays off once a request has turned it off, so cases that expect an open connection
 * stand before one that closes it. Where the client must read while the relay writes, Run() goes
 * on a second thread and its result is read after the join.
 */
#include "gateway/gateway_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status_board.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "gateway/gateway_connection.h"
#include "gateway/gateway_context.h"
#include "gateway/relay.h"
#include "gateway/relay_ports.h"
#include "gateway/relay_stream.h"
#include "gateway/session_table.h"
#include "gateway/tests/fake_target.h"
#include "http/http_connection.h"
#include "platform/os/event_log.h"
#include "registration/obpsdb.h"
#include "testsupport/loopback.h"
#include "testsupport/map_config.h"

namespace obgw {
namespace {

using testing::FakeTarget;
using testsupport::ListenOnLoopback;
using testsupport::MapConfig;
using testsupport::SendAll;

// Keeps each event as its type and first string, or an empty string if it has none. Write() takes
// the lock, but tests read the vectors directly, so they must do so when no request is running.
class RecordingSink : public EventSink {
 public:
  bool Write(const EventRecord& event) override {
    const std::lock_guard<std::mutex> guard(lock_);
    events.emplace_back(event.type, event.strings.empty() ? std::string() : event.strings[0]);
    if (client >= 0) {
      char byte = 0;
      // MSG_PEEK leaves the byte in the socket for Written() to collect later, and MSG_DONTWAIT
      // turns a missing answer into false instead of a wait.
      answeredFirst.push_back(::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1);
    }
    return true;
  }
  std::vector<std::pair<std::uint16_t, std::string>> events;
  // With a client socket: whether it could read an answer as each event was
  // written.
  int client = -1;
  std::vector<bool> answeredFirst;

 private:
  std::mutex lock_;
};

// A handler over a real loopback TCP connection, so that the client's
// address is 127.0.0.1; the test reads the answer from the other end.
class GatewayHandlerTest : public ::testing::Test {
 protected:
  // One thread can play both ends: the kernel completes the handshake for a listening socket, so
  // connect() returns before accept4() is called. The listener is then no longer needed, since the
  // accepted socket lives on by itself.
  void SetUp() override {
    std::uint16_t port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    connection_ = std::make_unique<HttpConnection>("/usr/sbin/obgw", config_, accepted, "127.0.0.1");
    connection_->setEventSink(&sink_);
    auto gateway = std::make_unique<GatewayConnection>(*connection_, context_);
    // The plain pointer is taken before ownership moves into the connection. It is good only as
    // long as connection_ lives, and TearDown() ends that.
    gateway_ = gateway.get();
    connection_->setProtocol(std::move(gateway));
    context_.sessions().setMaxClients(8);
  }
  void TearDown() override {
    connection_.reset();
    ::close(peer_);
  }

  // Puts the connection in the logged-in state without any login messages. Both halves are needed:
  // a relayed request is refused if loginState is not LoggedIn, and also if sessionId_ is not in
  // the session table.
  void LogIn() {
    SessionSecret client{};
    SessionSecret server{};
    client[0] = 1;
    server[0] = static_cast<std::uint8_t>(::getpid());
    ASSERT_TRUE(context_.sessions().createSession(sessionId_, client, server));
    gateway_->state().loginState = LoginState::LoggedIn;
    gateway_->state().sessionId = sessionId_;
  }

  // Runs one request through a fresh handler as the request loop would.
  // Answers whether the connection stays open (once off, keep-alive stays
  // off for the rest of the test: the loop's reset is its own).
  bool Run(const std::string& request) {
    // The head of the previous request must go first, or the new one would be parsed behind it.
    // Body bytes contained in the string land in the same buffer, as if they had been received
    // together with the head; further body bytes have to be waiting on the socket.
    connection_->requestHead().discard();
    connection_->requestHead().append(request.data(), static_cast<std::uint32_t>(request.size()));
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    connection_->parseRequestLine(method, target, version);
    const bool keepAlive = connection_->dispatchRequest(target);
    // Runs after the dispatch, when the answer has been sent. LoginAndSessionAreRequired relies on
    // this order: its warnings may be written only once the client can read the refusal.
    connection_->runAfterAnswer();
    return keepAlive;
  }

  // Takes what has already arrived and does not wait, so an empty string can mean nothing yet as
  // well as a closed connection. Tests whose answer may come in parts call it in a loop.
  std::string Written() {
    std::string out;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One whole response, head and Content-Length body, waited for: its small
  // writes may arrive apart.
  std::string Response() {
    std::string out;
    std::size_t want = std::string::npos;
    // Up to 2000 polls of 5 ms bound the wait to about 10 seconds. Until the blank line is found,
    // want stays npos and the length is unknown.
    for (int i = 0; i < 2000 && (want == std::string::npos || out.size() < want); ++i) {
      pollfd ready{peer_, POLLIN, 0};
      if (::poll(&ready, 1, 5) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = out.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        // Without the header, at is npos, which is not below end, and the head alone is the whole
        // response. For a 200 with Content-Length: 2 and body "ok", end is 34, the digits start at
        // 17 + 16 = 33, and want is 34 + 4 + 2 = 40.
        const std::size_t at = out.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoul(out.substr(at + 16)) : 0);
      }
    }
    return out;
  }

  static std::string StatusOf(const std::string& written) { return written.substr(0, written.find("\r\n")); }

  // Every port, so that the relay's own tests reach their fake targets.
  MapConfig config_{{"EventSource", "obgw"}, {"RelayAllowedPorts", "*"}};
  RecordingSink sink_;
  // The media servers the device list finds.
  std::string deviceList_;
  StatusBoard board_;
  const Obpsdb database_;
  // Built from config_, database_ and board_, so it must be declared after them: members are
  // initialised in the order of their declaration.
  GatewayContext context_{config_, database_, board_, nullptr,
                          GatewayContextSources{nullptr, nullptr,
                                                RelayPorts::Hooks{[this](std::string& list) {
                                                                    // Read through this at each call, so a test can fill
                                                                    // deviceList_ after the context has been built.
                                                                    list = deviceList_;
                                                                    return true;
                                                                  },
                                                                  {}}}};
  // Declared after context_, which its protocol uses, so that it would be destroyed first even
  // without TearDown().
  std::unique_ptr<HttpConnection> connection_;
  GatewayConnection* gateway_ = nullptr;  // the connection's protocol
  SharedString sessionId_;
  int peer_ = -1;
};

// A missing Host gets 400, while a Host that is present but unusable gets 500: no port, an empty
// or non-numeric port, or the name localhost even with a valid port.
TEST_F(GatewayHandlerTest, HostRefusalsCloseWithoutConnecting) {
  LogIn();
  const struct {
    const char* hostLine;
    const char* status;
  } cases[] = {
      {"", "HTTP/1.1 400 Bad Request "},
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 500 Internal Server Error "},
      {"Host: localhost:80\r\n", "HTTP/1.1 500 Internal Server Error "},
      {"Host: 127.0.0.1:\r\n", "HTTP/1.1 500 Internal Server Error "},
      {"Host: 127.0.0.1:http\r\n", "HTTP/1.1 500 Internal Server Error "},
  };
  for (const auto& c : cases) {
    // After the first case Run() would answer false in any event, so the status line and the
    // Connection header are what tell about the later ones.
    EXPECT_FALSE(Run(std::string("GET /a HTTP/1.1\r\n") + c.hostLine + "\r\n")) << c.hostLine;
    const std::string written = Written();
    EXPECT_EQ(StatusOf(written), c.status) << c.hostLine;
    EXPECT_NE(written.find("Connection: close\r\n"), std::string::npos);
  }
  // A failed connect would leave an event, as TargetFailures shows, so an empty list also means
  // that no connect failed here.
  EXPECT_TRUE(sink_.events.empty());
}

// The target really listens, so a refusal here cannot come from a failed connect, and accepted()
// staying at 0 shows that the check is made before the relay reaches out.
TEST_F(GatewayHandlerTest, LoginAndSessionAreRequired) {
  FakeTarget target("HTTP/1.1 204 No Content\r\n\r\n");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
  // The refusal goes before its warning is written: the client does not
  // wait for the event file.
  sink_.client = peer_;
  EXPECT_FALSE(Run("GET /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  EXPECT_FALSE(Run("POST /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  sink_.client = -1;
  // One entry for the GET and one for the POST: at both events the client could already read its
  // refusal.
  EXPECT_EQ(sink_.answeredFirst, (std::vector<bool>{true, true}));

  // Logged in, but the session is gone.
  LogIn();
  // loginState is still LoggedIn, so these requests pass the login check and fail at the session
  // lookup. The two failures differ in their event: a warning for no login, an error for a lost
  // session.
  context_.sessions().removeSession(sessionId_);
  EXPECT_FALSE(Run("GET /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  EXPECT_FALSE(Run("POST /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");

  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {EVENTLOG_WARNING_TYPE, "GET attempted without login from host: 127.0.0.1"},
      {EVENTLOG_WARNING_TYPE, "POST attempted without login from host: 127.0.0.1"},
      {EVENTLOG_ERROR_TYPE, "GET failed for session timeout from host: 127.0.0.1"},
      {EVENTLOG_ERROR_TYPE, "POST failed for session timeout from host: 127.0.0.1"},
  };
  EXPECT_EQ(sink_.events, expected);
  EXPECT_EQ(target.accepted(), 0);
}

TEST_F(GatewayHandlerTest, PostToStarIsAControlRequestAndOtherMethodsAreRefused) {
  // Not logged in, yet answered by the control commands (here: a protocol
  // they refuse, which needs no registration database).
  const std::string body = "Request XMAP/1.0\r\nMethod:GetMachineID\r\n\r\n";
  EXPECT_FALSE(Run("POST * HTTP/1.1\r\nContent-Type: application/x-cmtp\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string written = Written();
  EXPECT_EQ(StatusOf(written), "HTTP/1.1 200 OK");
  // The refusal is inside the control answer: HTTP says 200 while the command's own result is 600.
  EXPECT_NE(written.find("\r\n\r\nResponse RMAP/1.0\r\nResult:600\r\n"), std::string::npos) << written;
  EXPECT_TRUE(sink_.events.empty());

  // Logged in first, so that the HEAD is refused for its method and not for a missing login.
  LogIn();
  EXPECT_FALSE(Run("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 501 Not Implemented ");
  ASSERT_EQ(sink_.events.size(), 1U);
  EXPECT_EQ(sink_.events[0], std::make_pair(std::uint16_t{EVENTLOG_WARNING_TYPE},
                                            std::string("Illegal access attempted from host: 127.0.0.1")));
}

// Covers both directions of a plain relay: a request body that arrives in two parts, and a
// response whose end is known from its Content-Length.
TEST_F(GatewayHandlerTest, RelaysHeadAndBodyUnchangedAndTheResponseByLength) {
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    // The values run from 0 to 250, so NUL, CR and LF occur in the body. The pattern repeats every
    // 251 bytes, which does not line up with buffers sized in powers of two, so a lost or swapped
    // block would show.
    body.push_back(static_cast<char>(i % 251));
  }
  const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nX-Other: a\r\n\r\n";
  // Bytes past the announced length are not the client's.
  FakeTarget target(responseHead + body + "EXTRA");
  LogIn();
  const std::string requestBody(5000, 'b');
  const std::string request =
      "POST /upload?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) +
      "\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n";
  // Part of the body came with the head; the rest arrives on the socket.
  ASSERT_TRUE(SendAll(peer_, requestBody.substr(100)));
  EXPECT_TRUE(Run(request + requestBody.substr(0, 100)));
  std::string written;
  while (written.size() < responseHead.size() + body.size()) {
    // An empty result only means that nothing has arrived yet, so the loop pauses and asks again.
    const std::string more = Written();
    written += more;
    if (more.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(written, responseHead + body);
  ASSERT_EQ(target.requests().size(), 1U);
  // The target must see the head exactly as sent, Connection header included, followed by the 100
  // bytes that came with it and the 4900 from the socket.
  EXPECT_EQ(target.requests()[0], request + requestBody);
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, ChunkedResponseReachesTheClientByteForByte) {
  // Chunk sizes are hexadecimal: 1000 announces the 4096 z's and A the ten digits. The chunk
  // extension and the two trailer lines must reach the client too, and the response ends at the
  // blank line after them, so the text added behind it is not relayed.
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "5;name=value\r\nhello\r\n"
      "1000\r\n" +
      std::string(4096, 'z') +
      "\r\n"
      "A\r\n0123456789\r\n"
      "0\r\nX-Sum: 42\r\nX-More: yes\r\n\r\n";
  FakeTarget target(response + "NOT MINE");
  LogIn();
  EXPECT_TRUE(Run("GET /c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
  std::string written;
  for (int i = 0; i < 200 && written.size() < response.size(); ++i) {
    written += Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(written, response);
}

TEST_F(GatewayHandlerTest, HeadOnlyResponses) {
  LogIn();
  // No body whatever follows, and the connection goes on: a zero length, and
  // the statuses that never have one (a 304's length is the document's).
  for (const std::string head :
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"}) {
    // The target sends bytes behind each head. If the relay took the 304's length of 5 at its
    // word, five of them would appear in the answer.
    FakeTarget target(head + "body that is not relayed");
    EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), head);
  }
}

// The head has already promised a chunked body in these cases, so the relay can only stop and
// close. What the client receives shows how far it got: a size line is passed on even if it is
// then found illegal, but a chunk's data is not if the chunk is incomplete.
TEST_F(GatewayHandlerTest, BrokenChunksEndTheRelayWithTheirEvents) {
  LogIn();
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Some numbers: 10000000000000000 is a 1 with 16 hexadecimal zeros, which is 2^64 and one more
  // than 64 bits hold. The 10 announces 16 bytes, of which 3 come, and they are not relayed. In
  // abcX the X stands where the CR belongs, so the relay stops after abc.
  const struct {
    std::string body;
    std::string relayed;
    const char* event;
  } cases[] = {
      // Two zero digits are not the last-chunk line.
      {"3\r\nabc\r\n00\r\n\r\n", "3\r\nabc\r\n00\r\n", "Illegal chunk size"},
      // Beyond 64 bits.
      {"3\r\nabc\r\n10000000000000000\r\n", "3\r\nabc\r\n10000000000000000\r\n", "Illegal chunk size"},
      {"3\r\nabcX\r\n", "3\r\nabc", "Chunk data CRLF expected"},
      // The target closes in the middle of a chunk: no event.
      {"10\r\nabc", "10\r\n", nullptr},
      // A chunk too large to hold is streamed, not refused: the body has
      // started, so no status line may follow.
      {"3\r\nabc\r\nFFFFFFFF\r\nabc", "3\r\nabc\r\nFFFFFFFF\r\n", nullptr},
  };
  for (const auto& c : cases) {
    // Each case expects its own event or none, so those of the case before must go.
    sink_.events.clear();
    FakeTarget target(head + c.body, /*closeAfter=*/true);
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), head + c.relayed);
    if (c.event != nullptr) {
      ASSERT_EQ(sink_.events.size(), 1U);
      EXPECT_EQ(sink_.events[0], std::make_pair(std::uint16_t{EVENTLOG_ERROR_TYPE}, std::string(c.event)));
    } else {
      EXPECT_TRUE(sink_.events.empty());
    }
  }
}

// Only the failed connect can still be answered with a status and leaves an event. A target that
// closes too early, in the body or in the head, ends the relay without one.
TEST_F(GatewayHandlerTest, TargetFailures) {
  LogIn();
  // Nothing listens on a port that was just released.
  std::uint16_t port = 0;
  ::close(ListenOnLoopback(port));
  EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  ASSERT_EQ(sink_.events.size(), 1U);
  // 111 is ECONNREFUSED on Linux, the errno of a connect to a port without a listener.
  EXPECT_EQ(sink_.events[0].second, "target server cant connect err = 111");

  // The body ends early: what came is relayed, and the connection closes.
  {
    // Clears the connect failure, so that the check at the end of the test covers both blocks that
    // follow.
    sink_.events.clear();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    FakeTarget target(head + "short", /*closeAfter=*/true);
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    // The client was told 100 bytes and gets 5; the close of its connection is the only sign that
    // the rest will not come.
    EXPECT_EQ(Written(), head + "short");
  }
  // No complete head: nothing at all is answered.
  {
    FakeTarget target("HTTP/1.1 200 OK\r\n", /*closeAfter=*/true);
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), "");
  }
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, WithKeepTargetOffEachRequestOpensANewTargetConnection) {
  // The fake target keeps its side open after an answer, so the second connection is due to this
  // setting. With the setting absent, ConsecutiveRequestsToOnePortShareOneTargetConnection counts
  // one.
  config_.values["RelayKeepTarget"] = "0";
  LogIn();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  FakeTarget target(head + "ok");
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
  EXPECT_TRUE(Run(request));
  EXPECT_TRUE(Run(request));
  for (int i = 0; i < 200 && target.accepted() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(target.accepted(), 2);
  EXPECT_EQ(Written(), head + "ok" + head + "ok");
}

// The target connection can be shared only if the relay finds the exact end of each response. The
// four answers cover a length, chunks and a status without a body, and the last request is
// HTTP/1.0 with keep-alive asked for.
TEST_F(GatewayHandlerTest, ConsecutiveRequestsToOnePortShareOneTargetConnection) {
  LogIn();
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
  FakeTarget target({sized, chunked, empty, sized}, FakeTarget::Mode::KeepServing);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
  const std::string body = "posted";
  const std::vector<std::string> requests = {
      "GET /1 HTTP/1.1\r\n" + host + "\r\n",
      "GET /2 HTTP/1.1\r\n" + host + "\r\n",
      "POST /3 HTTP/1.1\r\n" + host + "Content-Length: 6\r\n\r\n" + body,
      "GET /4 HTTP/1.0\r\n" + host + "Connection: Keep-Alive\r\n\r\n",
  };
  for (const auto& request : requests) {
    EXPECT_TRUE(Run(request));
  }
  EXPECT_EQ(Written(), sized + chunked + empty + sized);
  // The fake target cuts its input by blank line and Content-Length, so equal lists show that
  // requests neither ran together nor lost bytes, the six of "posted" included.
  EXPECT_EQ(target.requests(), requests);
  EXPECT_EQ(target.accepted(), 1);
}

// In each case something about the first exchange rules out a second one on the same target
// connection. Bytes past a response, for example, would be taken for the start of the next one.
// The second request must then be answered over a new connection.
TEST_F(GatewayHandlerTest, ANewTargetConnectionWhenTheLastOneMayNotServeAgain) {
  LogIn();
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  const struct {
    const char* what;
    std::string firstResponse;
    std::string requestHeader;
    FakeTarget::Mode mode;
    bool clientStaysOpen;
  } cases[] = {
      {"the target said close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\na", "",
       FakeTarget::Mode::KeepServing, true},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", "",
       FakeTarget::Mode::KeepServing, true},
      {"bytes past the response", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naEXTRA", "",
       FakeTarget::Mode::KeepServing, true},
      // The request loop, not the relay, closes the client connection here.
      {"the client said close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", "Connection: close\r\n",
       FakeTarget::Mode::KeepServing, true},
      {"an unframed response", "HTTP/1.1 200 OK\r\n\r\nuntil the close", "",
       FakeTarget::Mode::CloseAfterAnswer, false},
  };
  // The unframed case comes last because it turns the client's keep-alive off, while the others
  // expect Run() to answer true. It also needs a target that closes, since only that ends its
  // body.
  for (const auto& c : cases) {
    FakeTarget target({c.firstResponse, next}, c.mode);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
    const std::string first = "GET /first HTTP/1.1\r\n" + host + c.requestHeader + "\r\n";
    const std::string second = "GET /second HTTP/1.1\r\n" + host + "\r\n";
    EXPECT_EQ(Run(first), c.clientStaysOpen) << c.what;
    Run(second);
    // Without "EXTRA" in the response, find() gives npos and substr() keeps all of it; with it,
    // the expected bytes stop after the one announced.
    const std::string relayed = c.firstResponse.substr(0, c.firstResponse.find("EXTRA")) + next;
    EXPECT_EQ(Written(), relayed) << c.what;
    EXPECT_EQ(target.requests(), (std::vector<std::string>{first, second})) << c.what;
    EXPECT_EQ(target.accepted(), 2) << c.what;
  }
}

// A response whose end is in doubt must not reach the client, which could take a different view of
// where it stops. As long as nothing has been sent, the relay can still replace it with a 502 of
// its own.
TEST_F(GatewayHandlerTest, AResponseThatCannotBeFramedGets502AndTheNextGoesOnANewConnection) {
  LogIn();
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyLines = ok;
  // Each line is 11 bytes, so the head grows to about 2.2 million bytes, past the limit of
  // 1048576, although no single line is long.
  for (int i = 0; i < 200000; ++i) {
    manyLines += "X-Line: 1\r\n";
  }
  manyLines += "Content-Length: 4\r\n\r\nbody";
  const std::string lengthNotDigits = "a Content-Length that is not plain digits";
  const std::string headTooLong = "a response head beyond 1048576 bytes";
  const std::string lineTooLong = "a chunk-size or trailer line beyond 65536 bytes";
  // The reason text ends up in the event, so each case also checks which rule caught it. "12, 13"
  // is one value that is not plain digits, while two separate lines are values that differ; the
  // 23-digit number is all digits but too large. The two chunked cases have a good head and still
  // get a 502, so the relay had sent nothing when the long line was found.
  const struct {
    std::string response;
    std::string reason;
  } cases[] = {
      {ok + "Content-Length: 12\r\nContent-Length: 13\r\n\r\n0123456789abc",
       "Content-Length values that differ"},
      {ok + "Content-Length: 12, 13\r\n\r\n0123456789abc", lengthNotDigits},
      {ok + "Content-Length: 1e3\r\n\r\n0123456789abc", lengthNotDigits},
      {ok + "Content-Length: -1\r\n\r\n0123456789abc", lengthNotDigits},
      {ok + "Content-Length: +12\r\n\r\n0123456789abc", lengthNotDigits},
      {ok + "Content-Length: 12abc\r\n\r\n0123456789abc", lengthNotDigits},
      {ok + "Content-Length: 1x\r\n\r\na", lengthNotDigits},
      {ok + "Content-Length: 12345678901234567890123\r\n\r\n0123456789abc",
       "a Content-Length beyond 2^63 - 1"},
      {ok + "Content-Length:\r\n 12\r\n\r\n0123456789abc", "an obsolete line fold"},
      {ok + "Content-Length : 12\r\n\r\n0123456789abc", "a blank before a field's colon"},
      {ok + "X-A: a\nContent-Length: 12\r\n\r\n0123456789abc", "a NUL, CR or LF inside a line"},
      {manyLines, headTooLong},
      {ok + "X-Endless: " + std::string(std::size_t{2} * TargetStream::MaxHeadLength, 'e'), headTooLong},
      {chunked + std::string(100000, '1'), lineTooLong},
      {chunked + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(100000, 't'), lineTooLong},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    FakeTarget target({c.response, next}, FakeTarget::Mode::KeepServing);
    const std::string port = std::to_string(target.port());
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    EXPECT_FALSE(Run("GET /bad HTTP/1.1\r\n" + host + "\r\n")) << c.reason;
    const std::string written = Response();
    // Nothing of the target's answer: the status and the close alone.
    EXPECT_EQ(StatusOf(written), "HTTP/1.1 502 Bad Gateway ") << c.reason;
    // The last 23 bytes are a CRLF, the 17 characters of the header and two more CRLFs, so no body
    // follows the head.
    EXPECT_EQ(written.substr(written.size() - 23), "\r\nConnection: close\r\n\r\n") << c.reason;
    EXPECT_EQ(written.find("200 OK"), std::string::npos) << c.reason;
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {EVENTLOG_ERROR_TYPE, "target server on port " + port + " answered with " + c.reason +
                                  ": 502 Bad Gateway to host: 127.0.0.1"},
    };
    EXPECT_EQ(sink_.events, expected);
    // The next request goes on a new target connection, and is answered.
    Run("GET /next HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(Response(), next) << c.reason;
    // One connection for the bad response and one for the next request: whatever is left unread on
    // the first must not be taken for a later answer.
    EXPECT_EQ(target.accepted(), 2) << c.reason;
  }
}

// Once the 100 Continue has been passed on, the client's answer has begun and a 502 can no longer
// replace it. Closing the connection is what remains, and the event says so in place of naming the
// 502.
TEST_F(GatewayHandlerTest, AResponseThatCannotBeFramedAfterItsInterimOneClosesTheConnection) {
  LogIn();
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string response;
    // What reaches the client before the close.
    std::string relayed;
    std::string reason;
  } cases[] = {
      {interim + "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\nbody", interim,
       "a Content-Length that is not plain digits"},
      {interim +
           "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(std::size_t{2} * TargetStream::MaxHeadLength, 'e'),
       interim, "a response head beyond 1048576 bytes"},
      // Gathered bytes go out before the close.
      {interim + chunked + "3\r\nabc\r\n" + std::string(100000, 'F'), interim + chunked + "3\r\nabc\r\n",
       "a chunk-size or trailer line beyond 65536 bytes"},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    FakeTarget target(c.response, /*closeAfter=*/true);
    const std::string port = std::to_string(target.port());
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n")) << c.reason;
    EXPECT_EQ(Written(), c.relayed) << c.reason;
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {EVENTLOG_ERROR_TYPE, "target server on port " + port + " answered with " + c.reason +
                                  ": the connection to host 127.0.0.1 is closed"},
    };
    EXPECT_EQ(sink_.events, expected);
  }
}

// If both headers went through, the client might go by the length and the relay by the chunks, and
// they would disagree on where the response ends. The length lines are therefore taken out of the
// head, whatever their case or value, and the other lines stay in their order.
TEST_F(GatewayHandlerTest, TransferEncodingOverridesContentLengthWhichIsDropped) {
  LogIn();
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  const struct {
    const char* what;
    std::string response;
    std::string relayed;
    bool keptOpen;
  } cases[] = {
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, true},
      {"lengths that would be refused alone",
       "HTTP/1.1 200 OK\r\ncontent-length: 1e3\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\nX-A: "
       "b\r\n\r\n" +
           chunks,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n" + chunks, true},
      // No body whatever the head says: passed on as it came.
      {"a 304's list", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12, 12\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 12, 12\r\n\r\n", true},
      // Another coding runs to the close, its length dropped as well (last:
      // the client connection's keep-alive stays off).
      {"another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nuntil the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nuntil the close", false},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    // A body in another coding has no end but the close, so the target must close in that case and
    // stay open in the others.
    FakeTarget target(c.response, /*closeAfter=*/!c.keptOpen);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
    // A framed answer keeps its target connection for the next request.
    const int requests = c.keptOpen ? 2 : 1;
    std::string relayed;
    for (int i = 0; i < requests; ++i) {
      // The second pass sends the same request over the kept target connection. Had the relay
      // misjudged the end of the first response, this answer would be wrong or accepted() would be
      // 2.
      EXPECT_EQ(Run(request), c.keptOpen) << c.what;
      relayed += c.relayed;
    }
    std::string written;
    for (int i = 0; i < 200 && written.size() < relayed.size(); ++i) {
      written += Written();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(written, relayed) << c.what;
    EXPECT_EQ(target.accepted(), 1) << c.what;
    EXPECT_TRUE(sink_.events.empty()) << c.what;
  }
}

// The relay holds one target connection at a time. Going to B gives up the one to A, so the return
// to A opens another: two for A, one for B.
TEST_F(GatewayHandlerTest, ANewTargetConnectionForAnotherPort) {
  LogIn();
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  const std::string b = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb";
  FakeTarget targetA(a);
  FakeTarget targetB(b);
  for (const FakeTarget* target : {&targetA, &targetB, &targetA}) {
    EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target->port()) + "\r\n\r\n"));
  }
  EXPECT_EQ(Written(), a + b + a);
  EXPECT_EQ(targetA.accepted(), 2);
  EXPECT_EQ(targetB.accepted(), 1);
}

TEST_F(GatewayHandlerTest, ATargetThatClosedAKeptConnection) {
  LogIn();
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Closed after its answer, before the next request: seen, and not used.
  {
    FakeTarget target({answer}, FakeTarget::Mode::CloseAfterAnswer);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
    EXPECT_TRUE(Run(request));
    // Waits, for at most about 5 seconds, until the target has closed its socket. Without this the
    // second request could go out before the close, which is the case the next block covers.
    for (int i = 0; i < 1000 && target.closed() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Run(request));
    EXPECT_EQ(Written(), answer + answer);
    EXPECT_EQ(target.requests().size(), 2U);
    EXPECT_EQ(target.accepted(), 2);
  }
  // Closed as the next request came: a GET is sent once more on a new
  // connection, and the client sees one answer.
  {
    FakeTarget target({answer}, FakeTarget::Mode::DropSecond);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
    EXPECT_TRUE(Run(request));
    EXPECT_TRUE(Run(request));
    EXPECT_EQ(Written(), answer + answer);
    // The target records a request before it drops the connection, so three are listed: the first,
    // the one dropped and its repeat. Only the first and third are answered.
    EXPECT_EQ(target.requests(), (std::vector<std::string>{request, request, request}));
    EXPECT_EQ(target.accepted(), 2);
  }
  // A request with a body is not sent twice: the relay ends, unanswered,
  // and the client connection with it.
  {
    FakeTarget target({answer}, FakeTarget::Mode::DropSecond);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
    EXPECT_TRUE(Run("GET / HTTP/1.1\r\n" + host + "\r\n"));
    // The target may have acted on a POST before it closed, so repeating it could do the work
    // twice. This block stands last because it leaves the client's keep-alive off.
    EXPECT_FALSE(Run("POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx"));
    EXPECT_EQ(Written(), answer);
    EXPECT_EQ(target.accepted(), 1);
  }
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, AnUnframedBodyIsRelayedUntilTheTargetClosesThenTheClientConnectionCloses) {
  LogIn();
  std::string body;
  for (int i = 0; i < 300000; ++i) {
    body.push_back(static_cast<char>((i * 7) % 253));
  }
  // None of these heads gives the relay a length it can use. The last one names chunked behind
  // gzip, yet its body is relayed as plain bytes until the close, not read as chunks.
  for (const std::string head :
       {"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}) {
    FakeTarget target(head + body, /*closeAfter=*/true);
    bool open = true;
    // Read while it is written: the body is larger than the socket holds.
    std::thread relaying([&] {
      // The main thread reads open only after the join, so it needs no lock.
      open = Run("GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n");
    });
    std::string written;
    for (int i = 0; i < 4000 && written.size() < head.size() + body.size(); ++i) {
      pollfd ready{peer_, POLLIN, 0};
      if (::poll(&ready, 1, 5) > 0) {
        written += Written();
      }
    }
    relaying.join();
    // Compared inside EXPECT_TRUE, so that a failure prints the head and the size received instead
    // of two 300000-byte strings.
    EXPECT_TRUE(written == head + body) << head << written.size();
    EXPECT_FALSE(open);
  }
}

// Three threads take part: one plays the target, one runs the relay, and the test itself reads as
// the client. The atomic seen carries the client's byte count back to the target.
TEST_F(GatewayHandlerTest, ALiveStreamReachesTheClientAsItComes) {
  LogIn();
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
  const std::vector<std::string> pieces = {"first", std::string(20000, 's'), "third", "last"};
  std::uint16_t port = 0;
  const int listener = ListenOnLoopback(port);
  std::atomic<std::size_t> seen{0};
  // The target sends a piece only once the client has everything before it:
  // a relay that held the body back would never see the stream end.
  std::thread target([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    // Counts what the target has sent so far. The head is 45 bytes, so "first" goes out once the
    // client has 45, and the 20000-byte piece once it has 50.
    std::size_t sent = head.size();
    SendAll(fd, head);
    for (const auto& piece : pieces) {
      for (int i = 0; i < 2000 && seen < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      SendAll(fd, piece);
      sent += piece.size();
    }
    ::close(fd);
  });
  bool open = true;
  std::thread relaying(
      [&] { open = Run("GET /radio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"); });
  std::string written;
  std::string expected = head;
  for (const auto& piece : pieces) {
    expected += piece;
  }
  for (int i = 0; i < 4000 && written.size() < expected.size(); ++i) {
    pollfd ready{peer_, POLLIN, 0};
    if (::poll(&ready, 1, 5) > 0) {
      written += Written();
      // Releases the target's next piece.
      seen = written.size();
    }
  }
  relaying.join();
  target.join();
  ::close(listener);
  EXPECT_EQ(written, expected);
  // The stream had no announced length, so its end can be shown to the client only by closing.
  EXPECT_FALSE(open);
}

TEST_F(GatewayHandlerTest, AHeadOfExactlyOnePieceIsFollowedByItsBody) {
  LogIn();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Fill: ";
  // The 4 are the CRLFs that end the last line and the head, so the head comes to exactly
  // PieceSize bytes. A first read of that size ends right at the blank line and holds no body
  // byte, and the relay must still go on to fetch the three that follow.
  head += std::string(Relay::PieceSize - head.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(head.size(), static_cast<std::size_t>(Relay::PieceSize));
  FakeTarget target(head + "abc");
  EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
  std::string written;
  for (int i = 0; i < 200 && written.size() < head.size() + 3; ++i) {
    written += Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(written, head + "abc");
}

// A body of several pieces, part of it behind the head in the target's first
// send, reaches the client whole; the kept target connection then serves a
// small response from buffers made again for it.
TEST_F(GatewayHandlerTest, ABodyOfSeveralPiecesIsRelayedWholeAndTheTargetServesTheNext) {
  LogIn();
  // Three full pieces and 1000 bytes more, so the last piece is only partly filled.
  std::string body(3 * static_cast<std::size_t>(Relay::BodyPieceSize) + 1000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + i % 23);
  }
  const std::string large =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall";
  FakeTarget target({large, small}, FakeTarget::Mode::KeepServing);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
  bool kept = false;
  // The client reads while the relay writes: the body is more than a socket holds.
  std::thread relaying([&] { kept = Run(request); });
  std::string written;
  for (int i = 0; i < 4000 && written.size() < large.size(); ++i) {
    pollfd ready{peer_, POLLIN, 0};
    if (::poll(&ready, 1, 5) > 0) {
      written += Written();
    }
  }
  relaying.join();
  EXPECT_TRUE(kept);
  EXPECT_TRUE(written == large) << written.size() << " of " << large.size() << " bytes";
  EXPECT_TRUE(Run(request));
  EXPECT_EQ(Response(), small);
  // Still one connection, so the small answer came over the one that carried the large body.
  EXPECT_EQ(target.accepted(), 1);
}

TEST_F(GatewayHandlerTest, OnlyMediaServersAndSetPortsAreRelayedToOthersGet403) {
  // The fixture allows every port; without the setting, only ports named by the device list are
  // open.
  config_.values.erase("RelayAllowedPorts");
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  FakeTarget media(answer);
  FakeTarget other(answer);
  // The port is taken from the URL in this line. The context's hook hands out the list when asked,
  // so setting it here is early enough.
  deviceList_ = "http://127.0.0.1:" + std::to_string(media.port()) + "/rootDesc.xml\tMusic\n";
  const std::string otherHost = "Host: 127.0.0.1:" + std::to_string(other.port()) + "\r\n";
  const std::string refusal = "Relay to port " + std::to_string(other.port()) +
                              " refused: not a media server port (RelayAllowedPorts) from host: 127.0.0.1";
  LogIn();
  // A 403 for a port must not cost the client its connection. The empty body is announced with a
  // length of 0, so the client knows where the answer ends and can send its next request.
  auto refusedKeepingTheConnection = [&](const std::string& request) {
    EXPECT_TRUE(Run(request));
    const std::string written = Response();
    EXPECT_EQ(StatusOf(written), "HTTP/1.1 403 Forbidden ");
    EXPECT_NE(written.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("Connection: close"), std::string::npos) << written;
  };

  refusedKeepingTheConnection("GET /containers/json HTTP/1.1\r\n" + otherHost + "\r\n");
  // A body, partly with the head, is read past: the next byte on the
  // connection is the next request's.
  const std::string body(3000, 'b');
  // Sent before Run(), which then finds the remaining 2900 bytes on the socket. The N marks the
  // place behind them: reading too little of the body would leave a b in front of it, and reading
  // too much would swallow it.
  ASSERT_TRUE(SendAll(peer_, body.substr(100) + "N"));
  refusedKeepingTheConnection("POST /exec HTTP/1.1\r\n" + otherHost + "Content-Length: 3000\r\n\r\n" +
                              body.substr(0, 100));
  char next = 0;
  ASSERT_EQ(connection_->receive(&next, 1), 1);
  EXPECT_EQ(next, 'N');
  EXPECT_EQ(other.accepted(), 0);

  // The media server the device list names is relayed to.
  EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(media.port()) + "\r\n\r\n"));
  EXPECT_EQ(Response(), answer);

  // A malformed setting opens nothing and is reported.
  config_.values["RelayAllowedPorts"] = std::to_string(other.port()) + ",x";
  // The list contains the right port before the faulty part, yet the request is refused: one bad
  // entry voids the whole setting. It leaves two events, the error about the setting and then the
  // refusal.
  refusedKeepingTheConnection("GET / HTTP/1.1\r\n" + otherHost + "\r\n");
  // Named by the setting: relayed.
  config_.values["RelayAllowedPorts"] = "1-10," + std::to_string(other.port());
  // The same connection is used again, so the changed setting takes effect without a new login or
  // connection.
  EXPECT_TRUE(Run("GET / HTTP/1.1\r\n" + otherHost + "\r\n"));
  EXPECT_EQ(Response(), answer);
  EXPECT_EQ(other.accepted(), 1);

  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {EVENTLOG_WARNING_TYPE, refusal},
      {EVENTLOG_WARNING_TYPE, refusal},
      {EVENTLOG_ERROR_TYPE, "RelayAllowedPorts"},
      {EVENTLOG_WARNING_TYPE, refusal},
  };
  EXPECT_EQ(sink_.events, expected);

  // Many refusals from one address add only a few lines.
  config_.values.erase("RelayAllowedPorts");
  for (int i = 0; i < 20; ++i) {
    refusedKeepingTheConnection("GET / HTTP/1.1\r\n" + otherHost + "\r\n");
  }
  // The 1 is the error about the malformed setting. The three refusals recorded earlier count
  // towards the limit for the minute, so the 20 here only fill up what was left of it.
  EXPECT_EQ(sink_.events.size(), 1 + kRefusedPortLinesPerMinute);

  // A body too long to read past closes the connection after the 403.
  EXPECT_FALSE(Run("POST / HTTP/1.1\r\n" + otherHost + "Content-Length: 1000000\r\n\r\n"));
  const std::string written = Response();
  EXPECT_EQ(StatusOf(written), "HTTP/1.1 403 Forbidden ");
  EXPECT_NE(written.find("Connection: close\r\n"), std::string::npos);
  // Still the one connection from when the setting named this port; none of the refused requests
  // reached the target.
  EXPECT_EQ(other.accepted(), 1);
}

}  // namespace
}  // namespace obgw
