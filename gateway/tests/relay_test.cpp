/*
 * Runs whole exchanges through Relay, between a scripted server on loopback and a client held in
 * memory, and compares the exact bytes and the reported outcome. A Request supplies the head,
 * FakeTarget answers it, and Relay passes the answer to FakeClient, whose recorded writes are then
 * checked. A Relay carries its kept target connection from one exchange to the next, so tests of
 * reuse share one Relay while the table tests make a new one for each row. The last tests cover
 * the settings and the parsing of the target's host and port without an exchange.
 */
#include "gateway/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gateway/relay_settings.h"
#include "gateway/relay_target.h"
#include "gateway/tests/fake_target.h"
#include "http/http_connection.h"
#include "testsupport/loopback.h"
#include "testsupport/map_config.h"

namespace obgw {
namespace {

using testing::FakeTarget;

// The client's side as the relay sees it: a request body to hand out, each
// write kept apart, and a socket pair whose far end the test may close to
// make the client go.
class FakeClient : public RelayClient {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed
  // socketpair only marks the test as failed and leaves both handles at -1.
  FakeClient() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) {
      ADD_FAILURE() << "socketpair";
    }
  }
  ~FakeClient() override {
    ::close(pair_[0]);
    // The far end may already have been closed by send(). Closing the same number twice could hit
    // a descriptor opened since by the relay or the target.
    if (pair_[1] >= 0) {
      ::close(pair_[1]);
    }
  }

  // Hands out the next part of the body, at most maximum bytes, and returns 0 once it is used up.
  // That 0 is how a test plays a client whose body ends short of its announced length.
  std::int32_t readRequestBody(void* buffer, std::int32_t maximum) override {
    const std::size_t count = std::min(body.size() - bodyRead_, static_cast<std::size_t>(maximum));
    body.copy(static_cast<char*>(buffer), count, bodyRead_);
    bodyRead_ += count;
    return static_cast<std::int32_t>(count);
  }
  // Records the write before the far end closes, so the write that triggers the departure is kept.
  // It reports success even afterwards: the relay can learn that the client went only from
  // goneHandle().
  bool send(const void* data, std::int32_t length) override {
    writes.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
    if (goAfterFirstWrite && pair_[1] >= 0) {
      ::close(pair_[1]);
      // Marks the end as closed for the destructor and for later writes.
      pair_[1] = -1;
    }
    return true;
  }
  // Nothing is ever written to the far end, so the only event this handle can show is the client
  // going.
  int goneHandle() const override { return pair_[0]; }

  std::string written() const {
    std::string all;
    for (const auto& write : writes) {
      all += write;
    }
    return all;
  }

  std::string body;
  bool goAfterFirstWrite = false;
  std::vector<std::string> writes;

 private:
  std::size_t bodyRead_ = 0;
  int pair_[2] = {-1, -1};
};

// Owns the text that relayed points into. It must outlive the exchange and must not be copied,
// since a copy's pointers would still lead to the first object's strings. The extra text is only
// pasted into the head, each line with its own CR LF; a test that adds a body or a Connection
// header also sets the matching field of relayed.
struct Request {
  explicit Request(std::uint16_t port, std::string line = "GET / HTTP/1.1", const std::string& extra = "")
      : requestLine(std::move(line)),
        head(requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n") {
    relayed.head = head.data();
    relayed.headLength = static_cast<std::int32_t>(head.size());
    // Only a GET at the very start of the line counts as repeatable, which lets the relay send it
    // again after a dropped connection.
    relayed.repeatable = requestLine.rfind("GET ", 0) == 0;
    relayed.requestLine = requestLine.c_str();
  }
  // Must stay declared before head, whose initialiser reads it after the constructor's argument
  // has been moved away.
  std::string requestLine;
  std::string head;
  RelayRequest relayed;
};

// Targets are kept by default; a test that wants otherwise copies this and clears keepTarget.
constexpr RelaySettings kSettings{10, 20, true};

TEST(RelayTest, EachFramingAndHowTheExchangeEnds) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const std::string early = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const struct {
    const char* what;
    std::string response;
    // What reaches the client.
    std::string relayed;
    RelayFailure failure;
    // Stays 0 until a whole head has come. After an interim answer it is the final status, so 100
    // followed by 200 gives 200.
    int status;
    // Of the heads relayed.
    std::size_t headLength;
    // True only when the answer's end was found and nothing followed it. In the first row "EXTRA"
    // would be taken for the start of the next answer, so that connection is given up.
    bool targetKept;
    // True when the client can tell where the answer ended without a close. The first row shows
    // that this is separate from targetKept: the client got exactly its two bytes.
    bool clientMayContinue;
  } cases[] = {
      {"length", sized + "okEXTRA", sized + "ok", RelayFailure::None, 200, sized.size(), false, true},
      {"length, nothing after it", sized + "ok", sized + "ok", RelayFailure::None, 200, sized.size(), true,
       true},
      {"chunked", chunked + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", chunked + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       RelayFailure::None, 200, chunked.size(), true, true},
      {"interim, then length", interim + sized + "ok", interim + sized + "ok", RelayFailure::None, 200,
       interim.size() + sized.size(), true, true},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\nstream", "HTTP/1.0 200 OK\r\n\r\nstream",
       RelayFailure::None, 200, 19, false, false},
      {"another protocol", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n", RelayFailure::None, 101, 36, false, false},
      {"the target closes early", early + "short", early + "short", RelayFailure::TargetClosed, 200,
       early.size(), false, false},
      {"no whole head", "HTTP/1.1 200 OK\r\n", "", RelayFailure::TargetClosed, 0, 0, false, false},
      {"head too long",
       "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(std::size_t{2} * TargetStream::MaxHeadLength, 'e'), "",
       RelayFailure::HeadTooLong, 0, 0, false, false},
      {"a head that cannot be framed", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\nbody", "",
       RelayFailure::UnframableHead, 200, 0, false, false},
      // Gathered but never sent: the caller still has room for a status.
      {"a chunk line too long", chunked + std::string(100000, '1'), "", RelayFailure::LineTooLong, 200,
       chunked.size(), false, false},
      // What came before the broken chunk goes first.
      {"an illegal chunk size", chunked + "3\r\nabc\r\n00\r\n\r\n", chunked + "3\r\nabc\r\n00\r\n",
       RelayFailure::IllegalChunkSize, 200, chunked.size(), false, false},
      {"no CR LF after chunk data", chunked + "3\r\nabcX\r\n", chunked + "3\r\nabc",
       RelayFailure::ChunkDataCrlfExpected, 200, chunked.size(), false, false},
  };
  for (const auto& c : cases) {
    // The close after the response ends the bodies that have no length, and cuts short the rows
    // that promise more than they send.
    FakeTarget target(c.response, /*closeAfter=*/true);
    Relay relay;
    FakeClient client;
    const Request request(target.port());
    const RelayOutcome outcome =
        relay.exchange(RelayTarget::Loopback(target.port()), request.relayed, kSettings, client);
    EXPECT_EQ(client.written(), c.relayed) << c.what;
    EXPECT_EQ(outcome.failure, c.failure) << c.what;
    EXPECT_EQ(outcome.status, c.status) << c.what;
    EXPECT_EQ(outcome.bytesSent, c.relayed.size()) << c.what;
    // Interim heads count too: 25 bytes of 100 Continue and 38 of the sized head make 63.
    EXPECT_EQ(outcome.headLength, static_cast<std::int32_t>(c.headLength)) << c.what;
    // Follows the bytes sent, not headLength: with the overlong chunk line the head's 47 bytes are
    // counted though none of them went out.
    EXPECT_EQ(outcome.reachedClient(), !c.relayed.empty()) << c.what;
    EXPECT_EQ(outcome.targetKept, c.targetKept) << c.what;
    EXPECT_EQ(outcome.clientMayContinue, c.clientMayContinue) << c.what;
    // Reading "1e3" leniently would stop at the 1 and frame a one-byte body, so the head is
    // refused instead.
    if (c.failure == RelayFailure::UnframableHead) {
      EXPECT_EQ(outcome.fault, FramingFault::LengthNotDigits);
    }
    // One request, byte for byte the client's head: nothing is rewritten on the way and nothing is
    // sent twice.
    EXPECT_EQ(target.requests(), std::vector<std::string>{request.head}) << c.what;
  }
}

TEST(RelayTest, BodiesGoInBoundedPieces) {
  // Three full pieces and a remainder, so the body needs several writes and does not end on a
  // piece boundary.
  std::string body(3 * static_cast<std::size_t>(Relay::BodyPieceSize) + 1000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The letters repeat every 23 bytes, so a piece lost, doubled or swapped shifts the pattern
    // unless its size is a multiple of 23.
    body[i] = static_cast<char>('a' + i % 23);
  }
  // Room enough for a 64-bit size: 16 hex digits, CR LF and the terminator take 19 bytes.
  char chunkLine[32];
  (void)std::snprintf(chunkLine, sizeof chunkLine, "%zx\r\n", body.size());
  const struct {
    const char* what;
    std::string response;
    std::size_t largestWrite;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       Relay::BodyPieceSize},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\n" + body, Relay::BodyPieceSize},
      // One huge chunk is never held whole.
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunkLine) + body +
           "\r\n0\r\n\r\n",
       Relay::PieceSize},
  };
  for (const auto& c : cases) {
    FakeTarget target(c.response, /*closeAfter=*/true);
    Relay relay;
    FakeClient client;
    const Request request(target.port());
    const RelayOutcome outcome =
        relay.exchange(RelayTarget::Loopback(target.port()), request.relayed, kSettings, client);
    EXPECT_EQ(outcome.failure, RelayFailure::None) << c.what;
    // Compared inside EXPECT_TRUE so that a failure does not print both bodies in full.
    EXPECT_TRUE(client.written() == c.response) << c.what;
    for (const auto& write : client.writes) {
      EXPECT_LE(write.size(), c.largestWrite) << c.what;
    }
  }
}

TEST(RelayTest, AKeptTargetConnectionServesTheNextRequest) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Kept, and used again only while the settings keep targets.
  for (const bool keep : {true, false}) {
    FakeTarget target(answer);
    Relay relay;
    RelaySettings settings = kSettings;
    settings.keepTarget = keep;
    // The client is new each time while the relay stays, since the kept connection belongs to the
    // relay.
    for (int i = 0; i < 2; ++i) {
      FakeClient client;
      const Request request(target.port());
      const RelayOutcome outcome =
          relay.exchange(RelayTarget::Loopback(target.port()), request.relayed, settings, client);
      EXPECT_EQ(client.written(), answer);
      // Holds with keeping switched off as well: the outcome says the connection was fit to be
      // kept. Only the count of accepted connections below shows whether it was used again.
      EXPECT_TRUE(outcome.targetKept);
    }
    EXPECT_EQ(target.accepted(), keep ? 1 : 2);
  }
  // Neither another target nor a request that says close is served by it.
  {
    FakeTarget first(answer);
    FakeTarget second(answer);
    Relay relay;
    FakeClient client;
    Request closing(first.port(), "GET / HTTP/1.1", "Connection: close\r\n");
    // The relay is given the header's value here besides the text in the head, so both have to say
    // close.
    closing.relayed.connection = "close";
    const RelayOutcome outcome =
        relay.exchange(RelayTarget::Loopback(first.port()), closing.relayed, kSettings, client);
    EXPECT_FALSE(outcome.targetKept);
    // The close costs only the target's connection; the client's may go on.
    EXPECT_TRUE(outcome.clientMayContinue);
    // Going back to the first target shows that just one connection is kept. First accepts one for
    // the closing request, one here and one more after second has taken its place, which makes
    // three.
    for (const FakeTarget* target : {&first, &second, &first}) {
      const Request request(target->port());
      EXPECT_TRUE(relay.exchange(RelayTarget::Loopback(target->port()), request.relayed, kSettings, client)
                      .targetKept);
    }
    EXPECT_EQ(first.accepted(), 3);
    EXPECT_EQ(second.accepted(), 1);
  }
  // A target that drops the kept connection as the request comes: a GET is
  // sent once more on a new one, a request with a body is not.
  {
    FakeTarget target({answer}, FakeTarget::Mode::DropSecond);
    Relay relay;
    FakeClient client;
    const Request get(target.port());
    EXPECT_EQ(relay.exchange(RelayTarget::Loopback(target.port()), get.relayed, kSettings, client).failure,
              RelayFailure::None);
    const RelayOutcome again =
        relay.exchange(RelayTarget::Loopback(target.port()), get.relayed, kSettings, client);
    EXPECT_EQ(again.failure, RelayFailure::None);
    EXPECT_EQ(client.written(), answer + answer);
    // Three heads for two exchanges: the first was answered, the second was dropped on the kept
    // connection, and the third is its repeat on a new one. The client saw only the two answers.
    EXPECT_EQ(target.requests(), (std::vector<std::string>{get.head, get.head, get.head}));

    Request post(target.port(), "POST / HTTP/1.1", "Content-Length: 1\r\n");
    post.relayed.bodyLength = 1;
    client.body = "x";
    const RelayOutcome dropped =
        relay.exchange(RelayTarget::Loopback(target.port()), post.relayed, kSettings, client);
    // Which failure is reported is left open; what matters is that the client has received
    // nothing, so the caller can still answer with an error.
    EXPECT_NE(dropped.failure, RelayFailure::None);
    EXPECT_FALSE(dropped.reachedClient());
    EXPECT_FALSE(dropped.clientMayContinue);
    // The first connection and the one made for the repeated GET. A third would mean the POST had
    // been sent again, and its effect perhaps had twice.
    EXPECT_EQ(target.accepted(), 2);
  }
}

TEST(RelayTest, FailuresBeforeTheTargetAnswers) {
  Relay relay;
  // Nothing listens on a port that was just released.
  {
    // Filled in by the listener, which is closed at once so that connecting is refused rather than
    // left to time out.
    std::uint16_t port = 0;
    ::close(testsupport::ListenOnLoopback(port));
    FakeClient client;
    const Request request(port);
    const RelayOutcome outcome =
        relay.exchange(RelayTarget::Loopback(port), request.relayed, kSettings, client);
    EXPECT_EQ(outcome.failure, RelayFailure::ConnectFailed);
    EXPECT_EQ(outcome.error, ECONNREFUSED);
    EXPECT_FALSE(outcome.reachedClient());
  }
  // The client's request body does not come whole.
  {
    FakeTarget target("HTTP/1.1 204 No Content\r\n\r\n");
    FakeClient client;
    client.body = "abc";
    Request request(target.port(), "POST / HTTP/1.1", "Content-Length: 10\r\n");
    // Ten bytes are announced and three can be read, so the next read returns 0 with seven still
    // owed. The 204 the target stands ready to give must not reach the client as if the request
    // had been complete.
    request.relayed.bodyLength = 10;
    const RelayOutcome outcome =
        relay.exchange(RelayTarget::Loopback(target.port()), request.relayed, kSettings, client);
    EXPECT_EQ(outcome.failure, RelayFailure::RequestBodyCut);
    EXPECT_FALSE(outcome.clientMayContinue);
    EXPECT_TRUE(client.writes.empty());
  }
}

TEST(RelayTest, AClientThatGoesMidBodyEndsTheWaitForTheTarget) {
  // The target sends part of the body and then nothing, keeping the
  // connection: only the client's end can stop the wait before its limit.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  FakeTarget target(head + "partial");
  Relay relay;
  FakeClient client;
  // The client leaves during the first write, when 993 of the 1000 promised bytes are still to
  // come.
  client.goAfterFirstWrite = true;
  const Request request(target.port());
  const RelayOutcome outcome =
      relay.exchange(RelayTarget::Loopback(target.port()), request.relayed, kSettings, client);
  EXPECT_EQ(outcome.failure, RelayFailure::ClientGone);
  EXPECT_EQ(client.written(), head + "partial");
  EXPECT_FALSE(outcome.clientMayContinue);
  // The rest of the body could still arrive on this connection and would be read as the start of
  // another answer.
  EXPECT_FALSE(outcome.targetKept);
}

// Only the exact text "0" turns keeping off. " 0" leaves it on, so the value is compared as text
// and not read as a number. A read limit of 0 is passed through as it is, not replaced by a
// default.
TEST(RelaySettingsTest, TimeLimitsFromTheConnectionAndKeepTargetOnUnlessZero) {
  ReadLimits limits;
  limits.relayConnect = 3;
  limits.relayRead = 0;
  const struct {
    const char* keepTarget;
    bool keep;
  } cases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"2", true}, {"no", true}, {" 0", true}};
  for (const auto& c : cases) {
    testsupport::MapConfig config;
    // An absent key is a case of its own, so null leaves the map without the entry instead of
    // storing an empty value.
    if (c.keepTarget != nullptr) {
      config.values["RelayKeepTarget"] = c.keepTarget;
    }
    const RelaySettings settings = ReadRelaySettings(config, limits);
    EXPECT_EQ(settings.keepTarget, c.keep) << (c.keepTarget != nullptr ? c.keepTarget : "-");
    EXPECT_EQ(settings.connectSeconds, 3);
    EXPECT_EQ(settings.readSeconds, 0);
  }
}

TEST(RelayTargetTest, HostPortAndTheLoopbackAddress) {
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
  const RelayTarget target = RelayTarget::Loopback(8200);
  EXPECT_EQ(target.address().text(), "127.0.0.1");
  EXPECT_EQ(target.address().port(), 8200);
  // Sameness of target is what decides whether a kept connection may serve a request, so one
  // port's difference has to tell two targets apart.
  EXPECT_TRUE(target.sameAs(RelayTarget::Loopback(8200)));
  EXPECT_FALSE(target.sameAs(RelayTarget::Loopback(8201)));
}

}  // namespace
}  // namespace obgw
