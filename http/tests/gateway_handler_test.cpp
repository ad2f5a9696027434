/*
 * Runs requests through the gateway's handler and checks what the client, the target server and
 * the event log see when they are refused, relayed or cut short. The fixture joins a client socket
 * to an HttpConnection over loopback TCP; Run places a request and dispatches it, Written or
 * Response reads the answer at the client's end, and FakeTarget plays the server on a thread of
 * its own. Run blocks the test's thread, so body bytes that do not come with the head must be sent
 * before it. The connection and the gateway report to the same sink, and a relay is reached only
 * after LogIn.
 */
#include "http/gateway_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "http/relay.h"
#include "http/relay_ports.h"
#include "platform/os/event_log.h"
#include "service/config_store.h"
#include "service/event_reporter.h"
#include "testsupport/loopback.h"
#include "testsupport/map_config.h"

namespace obgw {
namespace {

using testsupport::ListenOnLoopback;
using testsupport::MapConfig;
using testsupport::SendAll;

// Keeps the type and first string of each event, in order. The lock covers the writes; tests read
// events directly, once Run has returned.
class RecordingSink : public EventSink {
 public:
  bool Write(const EventRecord& event) override {
    const std::lock_guard<std::mutex> guard(lock_);
    // An event without strings is still recorded, as an empty text, so that counts of events stay
    // right.
    events.emplace_back(event.type, event.strings.empty() ? std::string() : event.strings[0]);
    return true;
  }
  std::vector<std::pair<std::uint16_t, std::string>> events;

 private:
  std::mutex lock_;
};

// A local HTTP server: reads each request's head and Content-Length body,
// keeps them, answers with the canned bytes and then either closes or
// waits for the relay to close.
class FakeTarget {
 public:
  explicit FakeTarget(std::string response, bool closeAfter = false)
      : response_(std::move(response)), closeAfter_(closeAfter) {
    // Listening starts before the constructor returns, so port() is valid at once and a client can
    // connect even before the thread reaches accept.
    listener_ = ListenOnLoopback(port_);
    // Started in the body and not in the initializer list: members declared after thread_, such as
    // the atomics, must exist before run() uses them.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTarget() {
    // Set before the shutdowns, so that a thread woken from recv sees it and leaves the holding
    // loop.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    const int held = current_.load();
    if (held >= 0) {
      ::shutdown(held, SHUT_RDWR);
    }
    // The shutdowns wake accept and recv, which would otherwise block this join forever. The
    // listener is closed only afterwards, so its number cannot be reused while the thread still
    // accepts on it.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock. A request is stored before its response is sent, so a
  // test that has read the answer finds the request here.
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // Counts connections, not requests; 0 shows that the handler refused without reaching the
  // target.
  int accepted() const { return accepted_; }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // The destructor's shutdown of the listener makes accept fail, which is how the thread ends.
      if (fd < 0) {
        return;
      }
      ++accepted_;
      current_ = fd;
      std::string request;
      char piece[1024];
      // npos means that the end of the head has not been seen yet; afterwards this is the full
      // size of head and body.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || request.size() < want) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) {
          break;
        }
        request.append(piece, static_cast<std::size_t>(n));
        // Searches from the start after each read, because the blank line may be split between two
        // pieces.
        const std::size_t end = request.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = request.find("Content-Length: ");
          // A match behind the blank line belongs to the body and must not set the length.
          if (at != std::string::npos && at < end) {
            // 16 is the length of "Content-Length: "; stoul stops at the line end.
            length = std::stoul(request.substr(at + 16));
          }
          // With the blank line at 80 and a length of 5000, reading goes on until 80 + 4 + 5000 =
          // 5084 bytes are there.
          want = end + 4 + length;
        }
      }
      {
        const std::lock_guard<std::mutex> guard(lock_);
        // Reached also when the client closed early, so a request cut short is kept as far as it
        // came.
        requests_.push_back(request);
      }
      SendAll(fd, response_);
      // While the target stays open, the relay can find the end of the response only by its length
      // or its chunks, not by a close.
      if (!closeAfter_) {
        // Held open until the relay moves on or the test ends.
        while (!stopping_ && ::recv(fd, piece, sizeof piece, 0) > 0) {
        }
      }
      // Cleared before the close, so that the destructor does not pick up a descriptor that is
      // already closed.
      current_ = -1;
      ::close(fd);
    }
  }

  std::string response_;
  bool closeAfter_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  // The connection being served, or -1 for none; shared with the destructor, which shuts it down
  // to free the thread.
  std::atomic<int> current_{-1};
};

// A handler over a real loopback TCP connection, so that the client's
// address is 127.0.0.1; the test reads the answer from the other end.
class GatewayHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetGatewayEventSink(&sink_);
    SetGatewayRelayPorts(&ports_);
    std::uint16_t port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Completes against the listener's backlog before accept4 is called, which is why one thread
    // can play both ends.
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    connection_ = std::make_unique<HttpConnection>("/usr/sbin/obgw", config_, accepted, "127.0.0.1");
    connection_->setEventSink(&sink_);
    // Refers to the connection, so it is made after it and TearDown destroys it first.
    relay_ = std::make_unique<RelayConnection>(*connection_);
    // The factory as InstallGatewayHandlers sets it, with the test's relay
    // (the connection makes its own only in serve()).
    HttpConnection::setHandlerFactory([this](HttpConnection& connection, const SharedString& target) {
      // The handler gets a plain pointer; the fixture keeps the relay, and successive requests
      // share it.
      return std::make_unique<GatewayHandler>(connection, target, relay_.get());
    });
    TheSessionTable().setMaxClients(8);
  }
  void TearDown() override {
    // The factory, the sink and the ports are set globally but point into this fixture, so each
    // must be unset before the fixture goes.
    HttpConnection::setHandlerFactory(nullptr);
    relay_.reset();
    connection_.reset();
    ::close(peer_);
    SetGatewayEventSink(nullptr);
    SetGatewayRelayPorts(nullptr);
    // The session table outlives the test, so a session left here would still be there in the next
    // one.
    if (!sessionId_.isEmpty()) {
      TheSessionTable().removeSession(sessionId_);
    }
  }

  // Login takes two parts: a session in the table, and a connection that names it with loginState
  // 2. LoginAndSessionAreRequired removes the first part alone.
  void LogIn() {
    SessionSecret client{};
    SessionSecret server{};
    client[0] = 1;
    server[0] = static_cast<std::uint8_t>(::getpid());
    ASSERT_TRUE(TheSessionTable().createSession(sessionId_, client, server));
    connection_->loginState = 2;
    connection_->sessionId = sessionId_;
  }

  // Runs one request through a fresh handler as the request loop would.
  // Answers whether the connection stays open (once off, keep-alive stays
  // off for the rest of the test: the loop's reset is its own).
  bool Run(const std::string& request) {
    // The old head has to go first, because append adds to what is there. Bytes behind the blank
    // line become the part of the body that came with the head.
    connection_->requestHead().discard();
    connection_->requestHead().append(request.data(), static_cast<std::uint32_t>(request.size()));
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    // Sets the request variables that dispatchRequest works with; only the target is passed on by
    // hand.
    connection_->parseRequestLine(method, target, version);
    return connection_->dispatchRequest(target);
  }

  std::string Written() {
    std::string out;
    char buffer[8192];
    ssize_t n = 0;
    // Does not wait, so an empty result may only mean that nothing has arrived yet. Tests that
    // expect large or split answers call this in a loop.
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
    // Gives up after 2000 polls of 5 ms, about ten seconds of silence, and returns what came, so
    // that a failing comparison shows the partial answer.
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
        const std::size_t at = out.find("Content-Length: ");
        // Without a Content-Length in the head, find gives npos or a place past the head, and the
        // body counts as empty.
        want = end + 4 + (at < end ? std::stoul(out.substr(at + 16)) : 0);
      }
    }
    return out;
  }

  // Keeps the space that sendStatusLine puts before the line end, so expected values for the
  // gateway's own answers end in one.
  static std::string StatusOf(const std::string& written) { return written.substr(0, written.find("\r\n")); }

  // Every port, so that the relay's own tests reach their fake targets.
  MapConfig config_{{"EventSource", "obgw"}, {"RelayAllowedPorts", "*"}};
  RecordingSink sink_;
  // The media servers the device list finds.
  std::string deviceList_;
  // The hook reads deviceList_ when it is called, so a test can fill the list after SetUp has
  // installed the ports.
  RelayPorts ports_{RelayPorts::Hooks{[this](std::string& list) {
                                        list = deviceList_;
                                        return true;
                                      },
                                      {}}};
  std::unique_ptr<HttpConnection> connection_;
  std::unique_ptr<RelayConnection> relay_;
  SharedString sessionId_;
  int peer_ = -1;
};

TEST(RelayValuesTest, HostPortAndLengths) {
  // Three kinds of answer: the port, 0 for a host without a colon, and -1 for one that cannot be
  // used. An explicit port 0 gives -1, unlike a missing port, and "localhost" is refused although
  // it names the same machine.
  const struct {
    const char* host;
    std::int32_t port;
  } hosts[] = {
      {"127.0.0.1:8200", 8200},   {"127.0.0.1:1", 1},
      {"127.0.0.1:65535", 65535}, {"127.0.0.12:80", 80},
      {"127.0.0.1", 0},           {"127.0.0.1:", -1},
      {"127.0.0.1:abc", -1},      {"127.0.0.1:80x", -1},
      {"127.0.0.1:0", -1},        {"127.0.0.1:65536", -1},
      {"127.0.0.1:-80", -1},      {"localhost:80", -1},
      {"10.0.0.1:80", -1},        {"127.0.0.1:99999999999", -1},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(relayPortOfHost(c.host), c.port) << c.host;
  }
  EXPECT_EQ(relayLengthValue(" 42abc"), 42U);
  // Over the 32-bit signed range: relayed bodies may be longer than getContentLength can report.
  EXPECT_EQ(relayLengthValue("3000000000"), 3000000000ULL);
  // A negative length counts as no body, where getContentLength would hand out -5.
  EXPECT_EQ(relayLengthValue("-5"), 0U);
  EXPECT_EQ(relayLengthValue("x"), 0U);
}

TEST_F(GatewayHandlerTest, HostRefusalsCloseWithoutConnecting) {
  // Logged in first, so that the refusals below can only come from the Host header.
  LogIn();
  // A missing Host is the client's error and gets 400; one that is there but names no usable port
  // gets 500.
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
    EXPECT_FALSE(Run(std::string("GET /a HTTP/1.1\r\n") + c.hostLine + "\r\n")) << c.hostLine;
    const std::string written = Written();
    EXPECT_EQ(StatusOf(written), c.status) << c.hostLine;
    EXPECT_NE(written.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, LoginAndSessionAreRequired) {
  // A live target on a valid port: without the login checks these requests would be relayed and
  // accepted() would rise.
  FakeTarget target("HTTP/1.1 204 No Content\r\n\r\n");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
  EXPECT_FALSE(Run("GET /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  EXPECT_FALSE(Run("POST /a HTTP/1.1\r\n" + host));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");

  // Logged in, but the session is gone.
  LogIn();
  // The connection still believes it is logged in, so this reaches the second check, which reports
  // an error instead of a warning.
  TheSessionTable().removeSession(sessionId_);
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
  // No space follows the reason, unlike in the lines of sendStatusLine.
  EXPECT_EQ(StatusOf(written), "HTTP/1.1 200 OK");
  EXPECT_NE(written.find("\r\n\r\nResponse RMAP/1.0\r\nResult:600\r\n"), std::string::npos) << written;
  EXPECT_TRUE(sink_.events.empty());

  LogIn();
  // HEAD ends in the base class's refusal. With the login in place, the 501 cannot be mistaken for
  // a login failure.
  EXPECT_FALSE(Run("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 501 Not Implemented ");
  // The configuration has no AccessEventSource, so the access line of the refusal is not written
  // and the warning stands alone.
  ASSERT_EQ(sink_.events.size(), 1U);
  EXPECT_EQ(sink_.events[0], std::make_pair(std::uint16_t{EVENTLOG_WARNING_TYPE},
                                            std::string("Illegal access attempted from host: 127.0.0.1")));
}

TEST_F(GatewayHandlerTest, RelaysHeadAndBodyUnchangedAndTheResponseByLength) {
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    // 251 is prime, so the pattern does not line up with buffers sized in powers of two; a piece
    // lost, doubled or swapped changes the text.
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
  // 100 body bytes come with the head and 4900 wait on the socket; the relay has to join them in
  // that order and stop at 5000.
  EXPECT_TRUE(Run(request + requestBody.substr(0, 100)));
  std::string written;
  while (written.size() < responseHead.size() + body.size()) {
    const std::string more = Written();
    written += more;
    if (more.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(written, responseHead + body);
  ASSERT_EQ(target.requests().size(), 1U);
  // The target must get the client's own bytes, including the Connection header and the query.
  EXPECT_EQ(target.requests()[0], request + requestBody);
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, ChunkedResponseReachesTheClientByteForByte) {
  // Sizes are hexadecimal: 1000 is 4096 bytes and A is 10. The extension after the 5 and both
  // trailer lines are passed on, and the body ends at the blank line after the trailers, before
  // "NOT MINE".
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
  // Waits up to about 400 ms for bytes still on their way, then lets the comparison decide.
  for (int i = 0; i < 200 && written.size() < response.size(); ++i) {
    written += Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(written, response);
}

TEST_F(GatewayHandlerTest, HeadOnlyResponses) {
  LogIn();
  // Three heads after which no body is relayed: length zero, neither length nor encoding, and an
  // encoding list that is more than plain "chunked". The connection stays open each time.
  for (const std::string head :
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}) {
    FakeTarget target(head + "body that is not relayed");
    EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), head);
  }
}

TEST_F(GatewayHandlerTest, BrokenChunksEndTheRelayWithTheirEvents) {
  LogIn();
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // relayed is what the client still gets. A size line goes out before its value is judged, and
  // chunk data before its line end is checked, so "abcX" yields "abc" and then the event.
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
    // The sink lasts for the whole test, so events of the last case would be counted again.
    sink_.events.clear();
    // The target closes after its answer, so a relay waiting for the rest of a chunk sees the end
    // of the stream instead of blocking.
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

TEST_F(GatewayHandlerTest, TargetFailures) {
  LogIn();
  // Nothing listens on a port that was just released.
  std::uint16_t port = 0;
  ::close(ListenOnLoopback(port));
  EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(Written()), "HTTP/1.1 500 Internal Server Error ");
  ASSERT_EQ(sink_.events.size(), 1U);
  // 111 is ECONNREFUSED on Linux. Nothing had been sent to the client yet, so a 500 can still be
  // written.
  EXPECT_EQ(sink_.events[0].second, "target server cant connect err = 111");

  // The body ends early: what came is relayed, and the connection closes.
  {
    sink_.events.clear();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    FakeTarget target(head + "short", /*closeAfter=*/true);
    // The client was promised 100 bytes and got 5. With the head already sent no error status can
    // follow, so closing is the only signal left.
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), head + "short");
  }
  // No complete head: nothing at all is answered.
  {
    FakeTarget target("HTTP/1.1 200 OK\r\n", /*closeAfter=*/true);
    // The head lacks its blank line, so none of it is passed on.
    EXPECT_FALSE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
    EXPECT_EQ(Written(), "");
  }
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(GatewayHandlerTest, EachRequestOpensANewTargetConnection) {
  LogIn();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  FakeTarget target(head + "ok");
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n";
  EXPECT_TRUE(Run(request));
  // FakeTarget serves one connection at a time, so this request is answered only if the relay has
  // let go of the first connection.
  EXPECT_TRUE(Run(request));
  for (int i = 0; i < 200 && target.accepted() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(target.accepted(), 2);
  EXPECT_EQ(Written(), head + "ok" + head + "ok");
}

TEST_F(GatewayHandlerTest, AHeadOfExactlyOnePieceIsFollowedByItsBody) {
  LogIn();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Fill: ";
  // Subtracting the closing 4 bytes brings the head to exactly 4096, so the 3 body bytes start
  // right behind the piece border and the whole answer is 4099 bytes.
  head += std::string(4096 - head.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 4096U);
  FakeTarget target(head + "abc");
  EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n"));
  std::string written;
  for (int i = 0; i < 200 && written.size() < 4099; ++i) {
    written += Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(written, head + "abc");
}

TEST_F(GatewayHandlerTest, OnlyMediaServersAndSetPortsAreRelayedToOthersGet403) {
  // Takes away the fixture's "*", so that only the device list opens ports.
  config_.values.erase("RelayAllowedPorts");
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  FakeTarget media(answer);
  FakeTarget other(answer);
  // One device per line: the address, a tab and the name. The port in the address is what makes
  // the relay acceptable.
  deviceList_ = "http://127.0.0.1:" + std::to_string(media.port()) + "/rootDesc.xml\tMusic\n";
  const std::string otherHost = "Host: 127.0.0.1:" + std::to_string(other.port()) + "\r\n";
  const std::string refusal = "Relay to port " + std::to_string(other.port()) +
                              " refused: not a media server port (RelayAllowedPorts) from host: 127.0.0.1";
  LogIn();
  // A refusal must leave the connection usable: a 403 with length 0, no "Connection: close", and
  // true from the dispatch.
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
  // 2900 body bytes and then "N", which stands for the start of the next request.
  ASSERT_TRUE(SendAll(peer_, body.substr(100) + "N"));
  refusedKeepingTheConnection("POST /exec HTTP/1.1\r\n" + otherHost + "Content-Length: 3000\r\n\r\n" +
                              body.substr(0, 100));
  char next = 0;
  // A body byte left unread would show up here as 'b' and would be parsed as a request line on a
  // live connection.
  ASSERT_EQ(connection_->receive(&next, 1), 1);
  EXPECT_EQ(next, 'N');
  EXPECT_EQ(other.accepted(), 0);

  // The media server the device list names is relayed to.
  EXPECT_TRUE(Run("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(media.port()) + "\r\n\r\n"));
  EXPECT_EQ(Response(), answer);

  // A malformed setting opens nothing and is reported.
  config_.values["RelayAllowedPorts"] = std::to_string(other.port()) + ",x";
  refusedKeepingTheConnection("GET / HTTP/1.1\r\n" + otherHost + "\r\n");
  // Named by the setting: relayed.
  config_.values["RelayAllowedPorts"] = "1-10," + std::to_string(other.port());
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
  // The 1 is the event about the malformed setting. The three refusals above count towards the
  // limit too, so the 20 here only fill what was left of it.
  EXPECT_EQ(sink_.events.size(), 1 + kRefusedPortLinesPerMinute);

  // A body too long to read past closes the connection after the 403.
  EXPECT_FALSE(Run("POST / HTTP/1.1\r\n" + otherHost + "Content-Length: 1000000\r\n\r\n"));
  const std::string written = Response();
  EXPECT_EQ(StatusOf(written), "HTTP/1.1 403 Forbidden ");
  EXPECT_NE(written.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(other.accepted(), 1);
}

}  // namespace
}  // namespace obgw
