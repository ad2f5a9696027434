// HttpConnection::serve over a loopback connection, with a real TLS client
// (http_tls_client.py, Python's ssl module) on the other side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "events/event_reporter.h"
#include "http/http_connection.h"
#include "http/request_handler.h"
#include "platform/os/event_log.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

using testsupport::MapConfig;
using testsupport::RecordingSink;

// Answers GET with "200 OK" and a short body ("ok" unless given) on a
// connection that stays open, and POST by echoing its Content-Length body.
class EchoHandler : public RequestHandler {
 public:
  explicit EchoHandler(HttpConnection& connection, std::string answer = "ok")
      : RequestHandler(connection), answer_(std::move(answer)) {}
  // The length is sent ahead of the blank line and the body after it, so the client can tell where
  // the answer ends although the connection stays open.
  void onGet() override {
    sendStatus("200 OK");
    connection.sendContentLength(static_cast<std::int32_t>(answer_.size()));
    connection.endHeaders();
    connection.sendText(answer_.c_str());
  }
  void onPost() override {
    // Starts at 0, so unless getContentLength stores a length the loop is skipped and the answer
    // is a 200 with an empty body.
    std::int32_t length = 0;
    connection.getContentLength(length);
    std::string body;
    // Smaller than the longer test bodies on purpose of the loop: a 20-byte body needs at least
    // three reads, of 7, 7 and 6 bytes, so readBody has to carry on where the last call stopped.
    char buffer[7];
    while (static_cast<std::int32_t>(body.size()) < length) {
      // No further than the body, as a handler reads: the next request's
      // bytes may follow it.
      const std::int32_t want =
          std::min(static_cast<std::int32_t>(sizeof buffer), length - static_cast<std::int32_t>(body.size()));
      const std::int32_t n = connection.readBody(buffer, want);
      // The body ended early or the read failed. No answer is sent, and the connection must not be
      // kept: the position of a next request in the stream is no longer known.
      if (n <= 0) {
        connection.disableKeepAlive();
        return;
      }
      body.append(buffer, static_cast<std::size_t>(n));
    }
    sendStatus("200 OK");
    connection.sendContentLength(static_cast<std::int32_t>(body.size()));
    connection.endHeaders();
    connection.sendBytes(body.data(), static_cast<std::int32_t>(body.size()));
  }

 private:
  std::string answer_;
};

// Single quotes keep the shell from touching backslashes, so the two characters \r reach the
// client as they stand. The text itself must hold no single quote, which would end the quoting.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Bytes as the client's Python escapes, quoted for the shell.
std::string Escaped(const std::string& bytes) {
  // Walks the bytes one at a time and never stops at a NUL, which comes out as \x00. A single
  // quote becomes \x27 and a backslash \x5c, so the result can go through Quote whatever the
  // request holds.
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '\'') {
      // Room for the backslash, the x, two digits and the terminator. Two digits are enough
      // because byte is unsigned: 0xff prints as ff, where a signed char would be widened to
      // ffffffff.
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    } else {
      text += c;
    }
  }
  return Quote(text);
}

// Runs one HttpConnection at a time against a Python client in a child process. SetUp opens a
// loopback listener, and a test picks its limits in config_ and its handlers in protocol_. Serve
// then starts the client, serves the connection it makes on the test's own thread and returns the
// client's report. Tests check that text together with the events the connection left in sink_,
// which pile up over several Serve calls until a test clears them.
class ServeTest : public testing::Test {
 protected:
  // One system root is shared by all tests of the suite. The optional puts off its construction
  // until the suite starts and lets it be destroyed when the suite ends, not at program exit.
  static void SetUpTestSuite() { root_.emplace("httpserve"); }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    // Two different source names let EventsOf tell warnings from access lines. The limits are long
    // enough not to end the ordinary tests; tests about a limit overwrite single values before
    // they call Serve.
    config_.values = {{"EventSource", "obgw"},    {"AccessEventSource", "obgw-access"},
                      {"FirstReadTimeout", "10"}, {"HeadReadTimeout", "10"},
                      {"BodyReadTimeout", "10"},  {"IdleTimeout", "10"}};
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname below reads
    // back which one. Test runs side by side therefore don't compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening before any client starts means that a connection made before Serve reaches accept4
    // waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener_, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    // The factory may hold references to locals of the test body, which are gone by now, so it is
    // dropped and must not be called again.
    protocol_ = nullptr;
    ::close(listener_);
  }

  // Runs the client with the given arguments against one served connection
  // and answers its JSON report; the connection takes the client for one at
  // address.
  std::string Serve(const std::string& clientArguments, const char* address = "127.0.0.1") {
    // Without the variable the client script is looked up from the current directory, which then
    // has to be the source root.
    const char* source = std::getenv("OBGW_SOURCE_DIR");
    const std::string command = "python3 " + std::string(source != nullptr ? source : ".") +
                                "/http/tests/http_tls_client.py --port " + std::to_string(port_) + " " +
                                clientArguments;
    // popen hands the command to a shell, hence Quote around the requests, and returns at once:
    // the client runs alongside the serving code below. Only its standard output comes back
    // through the pipe.
    FILE* client = ::popen(command.c_str(), "r");
    if (client == nullptr) {
      return "popen failed";
    }
    // If the client fails before it connects, accept4 would block for good. After 30 seconds the
    // serving part is skipped instead, and the test fails on whatever output there is.
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 30000) == 1) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The connection lives only inside this block, so it is destroyed before the loop below
      // waits for the client to finish its report. The address is passed in as text and need not
      // match the socket's real peer.
      HttpConnection connection("/usr/sbin/obgw", config_, fd, address, protocol_);
      connection.setEventSink(&sink_);
      // allowParking is asked only when the test wants parking; if it answers no, the connection
      // is served in one go and parks_ stays as it was.
      if (parked_ && connection.allowParking()) {
        ServeParked(connection);
      } else {
        connection.serve();
      }
    }
    std::string output;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    // Reads up to end of file, which comes when the client's end of the pipe is closed, so the
    // report is whole before pclose collects the process.
    while ((n = std::fread(chunk.data(), 1, chunk.size(), client)) > 0) {
      output.append(chunk.data(), n);
    }
    ::pclose(client);
    return output;
  }

  // Serves as the connection loop does: each park waits for the client's
  // bytes or the wait's end, and the next turn goes on from there.
  void ServeParked(HttpConnection& connection) {
    // The wait comes before the first serve call, so even a client that never sends a request
    // counts one park. Each outcome other than Done leads to another wait with fresh values from
    // parkedWait.
    for (;;) {
      const ParkedWait wait = connection.parkedWait();
      // A negative timeout makes poll wait without limit, which is what a time_point of max asks
      // for.
      int milliseconds = -1;
      if (wait.until != std::chrono::steady_clock::time_point::max()) {
        // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and
        // report the wait as expired too early. The lower bound of 0 keeps a time already past
        // from turning negative, which poll would take as no limit.
        milliseconds = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(wait.until - std::chrono::steady_clock::now()).count()));
      }
      // POLLRDHUP also wakes the wait when the client shuts down its sending side.
      pollfd entry{wait.socket, POLLIN | POLLRDHUP, 0};
      // Only a result of 0 is a timeout. The connection is told of it before serve is called, and
      // on readiness serve is called directly.
      if (::poll(&entry, 1, milliseconds) == 0) {
        connection.waitExpired();
      }
      ++parks_;
      if (connection.serve() == ServeOutcome::Done) {
        return;
      }
    }
  }

  // The protocol of the connections Serve makes; none refuses every method.
  ProtocolFactory protocol_;
  // Whether Serve lets the connection park, and how often it did.
  bool parked_ = false;
  int parks_ = 0;

  // Returns copies in the order of arrival, so the result stays valid when a test clears
  // sink_.events afterwards.
  std::vector<EventRecord> EventsOf(const std::string& source) const {
    std::vector<EventRecord> found;
    for (const auto& event : sink_.events) {
      if (event.source == source) {
        found.push_back(event);
      }
    }
    return found;
  }

  // A plain substring search in the report as printed. JSON writes a line end as the characters
  // \r\n, which is why the expected texts spell it with doubled backslashes.
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  static std::optional<testsupport::TempSystemRoot> root_;
  MapConfig config_;
  RecordingSink sink_;
  // Stays -1 if socket fails. gtest calls TearDown even after a fatal failure in SetUp, and close
  // then just returns an error.
  int listener_ = -1;
  int port_ = 0;
};

std::optional<testsupport::TempSystemRoot> ServeTest::root_;

TEST_F(ServeTest, HeadIsRefusedWith501AndAnAccessLine) {
  const std::string result =
      Serve("--request " + Quote("HEAD /x HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "HTTP/1.1 501 Not Implemented \\r\\nDate: ")) << result;
  // Connection follows Date directly and the blank line follows it, so this also pins down that
  // the refusal has no Content-Length.
  EXPECT_TRUE(Has(result, " GMT\\r\\nConnection: close\\r\\n\\r\\n\"")) << result;
  EXPECT_TRUE(Has(result, "\"closed\": true")) << result;
  const auto warnings = EventsOf("obgw");
  ASSERT_EQ(warnings.size(), 1u) << result;
  EXPECT_EQ(warnings[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(warnings[0].message, "Illegal access attempted from host: 127.0.0.1");
  const auto access = EventsOf("obgw-access");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(access[0].strings.at(0), "127.0.0.1 - https \"HEAD /x HTTP/1.1\" 501 0");
}

TEST_F(ServeTest, ClearTextIsDroppedWithAWarning) {
  const std::string result = Serve("--clear --request " + Quote("GET / HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "\"closed\": true")) << result;
  const auto warnings = EventsOf("obgw");
  ASSERT_EQ(warnings.size(), 1u) << result;
  EXPECT_EQ(warnings[0].message, "Non-SSL access attempted from host: 127.0.0.1");
  // No request was read over TLS, so there is nothing to write an access line about; the warning
  // is the only trace.
  EXPECT_TRUE(EventsOf("obgw-access").empty());
}

TEST_F(ServeTest, UnsupportedVersionGets505WithoutAccessLine) {
  const std::string result = Serve("--request " + Quote("GET / HTTP/2.0\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "\"head\": \"HTTP/1.1 505 HTTP Version Not Supported \\r\\nDate: ")) << result;
  EXPECT_TRUE(Has(result, "Connection: close\\r\\n\\r\\n\"")) << result;
  EXPECT_TRUE(Has(result, "\"closed\": true")) << result;
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(ServeTest, OversizedHeadGetsTheInternalErrorPage) {
  // 32769 bytes without a blank line: the byte past 32768 ends it.
  const std::string head = "GET /" + std::string(32769 - 5, 'a');
  const std::string result = Serve("--request " + Quote(head));
  EXPECT_TRUE(Has(result, "HTTP/1.1 500 Internal Server Error \\r\\n")) << result.substr(0, 400);
  EXPECT_TRUE(Has(result, "Content-Length: 257\\r\\nConnection: close\\r\\n\\r\\n")) << result.substr(0, 400);
  EXPECT_TRUE(Has(result, "</body>\\n\"")) << result.substr(0, 400);
  EXPECT_TRUE(Has(result, "\"closed\": true"));
  const auto access = EventsOf("obgw-access");
  ASSERT_EQ(access.size(), 1u);
  // The page is the body the line counts.
  EXPECT_EQ(access[0].strings.at(0), "127.0.0.1 - https \"\" 500 257");

  // 32768 bytes without the blank line are still read on.
  sink_.events.clear();
  // The part before \0 is exactly 32768 bytes: 16 for the request line, 3 for "X: ", 32747 times b
  // and 2 for the line end. The \0 splits the request, so the closing blank line arrives only
  // after the pause.
  const std::string full =
      "GET / HTTP/1.1\\r\\nX: " + std::string(32768 - 16 - 3 - 2, 'b') + "\\r\\n\\0\\r\\n";
  const std::string served = Serve("--pause 0.3 --request " + Quote(full));
  // No protocol is set, so GET is refused with 501. Getting that instead of the 500 page shows
  // that the full head was accepted and parsed.
  EXPECT_TRUE(Has(served, "HTTP/1.1 501 Not Implemented \\r\\n")) << served.substr(0, 400);
}

TEST_F(ServeTest, KeepAliveFollowsVersionAndConnectionHeader) {
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString&) {
    return std::make_unique<EchoHandler>(connection);
  });
  // The header values are matched by case. With HTTP/1.1 "Close" leaves the connection open and
  // "close" ends it; with HTTP/1.0 "Keep-Alive" keeps it and "keep-alive" does not. A request line
  // without a version is answered as HTTP/1.0 and stays open only with a Keep-Alive field.
  const struct {
    std::vector<std::string> requests;
    std::vector<std::string> statusLines;
    bool closed;
  } cases[] = {
      {{"GET / HTTP/1.1\\r\\nConnection: Close\\r\\n\\r\\n",
        "GET / HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"},
       {"HTTP/1.1 200 OK \\r\\n", "HTTP/1.1 200 OK \\r\\n"},
       true},
      {{"GET / HTTP/1.0\\r\\nConnection: Keep-Alive\\r\\n\\r\\n", "GET /\\r\\nKeep-Alive: 300\\r\\n\\r\\n",
        "GET /\\r\\n\\r\\n"},
       {"HTTP/1.0 200 OK \\r\\n", "HTTP/1.0 200 OK \\r\\n", "HTTP/1.0 200 OK \\r\\n"},
       true},
      {{"GET / HTTP/1.0\\r\\nConnection: keep-alive\\r\\n\\r\\n"}, {"HTTP/1.0 200 OK \\r\\n"}, true},
      {{"GET / HTTP/1.1\\r\\n\\r\\n"}, {"HTTP/1.1 200 OK \\r\\n"}, false},
      // The body, partly with the head and partly read afterwards.
      {{"POST /e HTTP/1.1\\r\\nContent-Length: 20\\r\\n\\r\\n0123456789\\0abcdefghij"},
       {"HTTP/1.1 200 OK \\r\\n"},
       false},
  };
  for (const auto& c : cases) {
    std::string arguments = "--pause 0.2";
    for (const auto& request : c.requests) {
      arguments += " --request " + Quote(request);
    }
    const std::string result = Serve(arguments);
    // Each search starts just past the previous match, so the status lines must appear in order.
    // The search after the loop then finds no further head, which rules out a surplus answer.
    std::size_t at = 0;
    for (const auto& status : c.statusLines) {
      at = result.find("\"head\": \"" + status, at);
      EXPECT_NE(at, std::string::npos) << status << " in " << result;
      ++at;
    }
    EXPECT_EQ(result.find("\"head\"", at), std::string::npos) << result;
    EXPECT_TRUE(Has(result, c.closed ? "\"closed\": true" : "\"closed\": false")) << result;
    // The answer after which the connection closes says so, and only that one.
    std::vector<std::string> heads;
    for (std::size_t head = result.find("\"head\": \""); head != std::string::npos;
         head = result.find("\"head\": \"", head + 1)) {
      heads.push_back(result.substr(head, result.find("\\r\\n\\r\\n", head) - head));
    }
    // Fatal, because the loop below relies on one head per expected status line to decide which is
    // the last.
    ASSERT_EQ(heads.size(), c.statusLines.size()) << result;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      EXPECT_EQ(Has(heads[i], "Connection: close"), c.closed && i + 1 == heads.size()) << heads[i];
    }
    if (Has(c.requests[0], "POST")) {
      EXPECT_TRUE(Has(result, "\"body\": \"0123456789abcdefghij\"")) << result;
    }
  }
}

// The bodies of the responses in a client report, in order, as the JSON
// text has them.
std::vector<std::string> Bodies(const std::string& result) {
  // A body is taken up to the next double quote, so this suits only bodies without one. Line ends
  // stay in their escaped form, as the callers expect.
  std::vector<std::string> bodies;
  const std::string key = "\"body\": \"";
  for (std::size_t at = result.find(key); at != std::string::npos; at = result.find(key, at)) {
    at += key.size();
    bodies.push_back(result.substr(at, result.find('"', at) - at));
  }
  return bodies;
}

TEST_F(ServeTest, RequestsSentInOneWriteAreAnsweredInOrder) {
  // Each GET is answered with its own target, so the bodies show which requests were served and in
  // what order.
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString& target) {
    return std::make_unique<EchoHandler>(connection, target.c_str());
  });
  // Two GETs and a POST whose body looks like a request, in one write, then
  // a head whose end comes in a later one.
  const std::string result =
      Serve("--answers 4 --pause 0.3 --request " +
            Quote("GET /1 HTTP/1.1\\r\\n\\r\\nGET /2 HTTP/1.1\\r\\n\\r\\n"
                  "POST /3 HTTP/1.1\\r\\nContent-Length: 20\\r\\n\\r\\nGET /no HTTP/1.1\\r\\n\\r\\n"
                  "GET /4 HT\\0TP/1.1\\r\\n\\r\\n"));
  // The POST body "GET /no HTTP/1.1" plus two line ends is exactly 20 bytes. Reading fewer would
  // leave part of it to be served as a request, and reading more would eat the start of GET /4.
  EXPECT_EQ(Bodies(result), (std::vector<std::string>{"/1", "/2", "GET /no HTTP/1.1\\r\\n\\r\\n", "/4"}))
      << result;
  EXPECT_TRUE(Has(result, "\"closed\": false")) << result;
  EXPECT_FALSE(Has(result, "Connection: close")) << result;
}

TEST_F(ServeTest, ABodyOfUnknownLengthEndsTheConnectionAfterItsAnswer) {
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString& target) {
    return std::make_unique<EchoHandler>(connection, target.c_str());
  });
  // Where a chunked body ends is not the connection's to tell: what follows
  // it is never served as a request, and the answer says the connection ends.
  const std::string result =
      Serve("--answers 2 --request " +
            Quote("POST /5 HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                  "14\\r\\nGET /6 HTTP/1.1\\r\\n\\r\\n\\r\\n0\\r\\n\\r\\nGET /7 HTTP/1.1\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "HTTP/1.1 200 OK \\r\\n")) << result;
  EXPECT_TRUE(Has(result, "Connection: close\\r\\n\\r\\n")) << result;
  // A served GET would echo its target, so either target in the report would mean that bytes after
  // the POST head were taken for a request.
  EXPECT_FALSE(Has(result, "/6")) << result;
  EXPECT_FALSE(Has(result, "/7")) << result;
  EXPECT_TRUE(Has(result, "\"closed\": true")) << result;
}

TEST_F(ServeTest, AmbiguousRequestsAreRefusedWith400AndTheConnectionCloses) {
  // Counts handlers made, over all cases. It has to stay 0 until the last request of the test,
  // which shows that a refusal comes before any handler exists.
  int handlers = 0;
  protocol_ = HandlersOnly([&handlers](HttpConnection& connection, const SharedString& target) {
    ++handlers;
    return std::make_unique<EchoHandler>(connection, target.c_str());
  });
  const std::string host = "Host: 127.0.0.1:8200\r\n";
  // 48 bytes that are a request or a body depending on how the head before them is read: with the
  // differing lengths below, 0 makes them a second request and 48 makes them the body.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
  // An array, because a std::string made from a plain pointer would end at the NUL. The case below
  // passes the size without the terminator to keep every byte.
  const char nulInHost[] = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8200\0junk\r\n\r\n";
  // The reason is the exact wording expected in the warning. These requests hold real CR and LF
  // bytes, unlike those of the other tests, and go through Escaped on their way to the shell.
  const struct {
    const char* reason;
    std::string request;
  } cases[] = {
      {"Content-Length together with Transfer-Encoding",
       "POST /a HTTP/1.1\r\n" + host + "Content-Length: 49\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"Content-Length values that differ",
       "POST /a HTTP/1.1\r\n" + host +
           "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"a Content-Length that is not plain digits",
       "POST /a HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n"},
      {"an obsolete line fold", "POST /a HTTP/1.1\r\n" + host + "Content-Length:\r\n " +
                                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"a NUL, CR or LF inside a line", std::string(nulInHost, sizeof nulInHost - 1)},
      {"a NUL, CR or LF inside a line", "GET /a HTTP/1.1\r\n" + host + "X-A: a\nContent-Length: 5\r\n\r\n"},
      {"more than one Host", "GET /a HTTP/1.1\r\n" + host + "Host: 127.0.0.1:22\r\n\r\n"},
      {"a blank before a field's colon", "GET /a HTTP/1.1\r\nHost : 127.0.0.1:8200\r\n\r\n"},
      {"a field line without a name and a colon", "GET /a HTTP/1.1\r\n" + host + "Content-Length 5\r\n\r\n"},
      {"an absolute-form target whose authority is not Host",
       "GET http://127.0.0.1:22/ HTTP/1.1\r\n" + host + "\r\n"},
  };
  int client = 0;
  for (const auto& c : cases) {
    // An address of its own for each, so that the throttle logs every one.
    const std::string address = "127.0.0." + std::to_string(++client);
    sink_.events.clear();
    const std::string result = Serve("--whole --request " + Escaped(c.request), address.c_str());
    // This checks the start of the response list and the next line its end, right after one empty
    // body. Together they prove a single answer, so the trailing request was not served.
    EXPECT_TRUE(Has(result, "{\"responses\": [{\"head\": \"HTTP/1.1 400 Bad Request \\r\\nDate: ")) << result;
    EXPECT_TRUE(Has(result, " GMT\\r\\nConnection: close\\r\\n\\r\\n\", \"body\": \"\"}]")) << result;
    EXPECT_TRUE(Has(result, "\"closed\": true")) << result;
    EXPECT_EQ(handlers, 0) << c.reason;
    const auto warnings = EventsOf("obgw");
    ASSERT_EQ(warnings.size(), 1U) << c.reason;
    EXPECT_EQ(warnings[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(warnings[0].message,
              "Malformed request refused: " + std::string(c.reason) + " from host: " + address);
    const auto access = EventsOf("obgw-access");
    ASSERT_EQ(access.size(), 1U) << c.reason;
    // The access line quotes the request line up to its first line end, even for a refused
    // request, and counts 0 body bytes.
    std::string line = address + " - https \"";
    line += c.request.substr(0, c.request.find("\r\n"));
    line += "\" 400 0";
    EXPECT_EQ(access[0].strings.at(0), line);
  }

  // An absolute-form target naming Host's authority is served.
  const std::string result = Serve("--request " + Quote("GET http://127.0.0.1:8200/a HTTP/1.1\\r\\n"
                                                        "Host: 127.0.0.1:8200\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "HTTP/1.1 200 OK \\r\\n")) << result;
  EXPECT_TRUE(Has(result, "\"body\": \"/a\"")) << result;
  EXPECT_TRUE(Has(result, "\"closed\": false")) << result;
}

TEST_F(ServeTest, RefusedRequestsOfOneAddressAddOnlyAFewWarnings) {
  for (int i = 0; i < 8; ++i) {
    const std::string result =
        Serve("--request " + Quote("GET / HTTP/1.1\\r\\nHost: a\\r\\nHost: b\\r\\n\\r\\n"), "198.51.100.9");
    EXPECT_TRUE(Has(result, "HTTP/1.1 400 Bad Request \\r\\n")) << result;
  }
  // The first five of the minute; the rest are counted for a summary line.
  EXPECT_EQ(EventsOf("obgw").size(), 5U);
  // The limit holds for warnings only: each of the eight refusals still gets its own access line.
  EXPECT_EQ(EventsOf("obgw-access").size(), 8U);
}

TEST_F(ServeTest, AOneTokenRequestLineIsLoggedAsItself) {
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString&) {
    return std::make_unique<EchoHandler>(connection);
  });
  // The POST goes first so that an earlier target and body exist on the same connection. The
  // logged text must be FOO alone, with nothing left over from "POST *".
  const std::string result =
      Serve("--request " + Quote("POST * HTTP/1.1\\r\\nContent-Length: 2\\r\\n\\r\\nhi") + " --request " +
            Quote("FOO\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "\"head\": \"HTTP/1.1 501 Not Implemented \\r\\n")) << result;
  const auto access = EventsOf("obgw-access");
  // One line for two requests: the answered POST adds none here, the refused FOO does.
  ASSERT_EQ(access.size(), 1u) << result;
  EXPECT_EQ(access[0].strings.at(0), "127.0.0.1 - https \"FOO\" 501 0");
}

TEST_F(ServeTest, SilentClientsAreDroppedAfterTheirLimit) {
  config_.values["FirstReadTimeout"] = "1";
  config_.values["HeadReadTimeout"] = "1";
  config_.values["IdleTimeout"] = "1";
  const std::string idle = Serve("--idle");
  EXPECT_TRUE(Has(idle, "\"closed\": true")) << idle;
  EXPECT_TRUE(sink_.events.empty());

  // A head that stops half-way.
  const std::string stalled = Serve("--pause 3 --request " + Quote("GET / HTTP/1.1\\r\\n\\0\\r\\n"));
  EXPECT_FALSE(Has(stalled, "HTTP/1.1 ")) << stalled;
  EXPECT_TRUE(Has(stalled, "\"closed\": true")) << stalled;

  // A persistent connection with no next request.
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString&) {
    return std::make_unique<EchoHandler>(connection);
  });
  // The client is ready to wait 20 for the close, so it is the idle limit of 1 that ends the
  // connection.
  const std::string between = Serve("--close-wait 20 --request " + Quote("GET / HTTP/1.1\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(between, "HTTP/1.1 200 OK")) << between;
  EXPECT_TRUE(Has(between, "\"closed\": true")) << between;
}

TEST_F(ServeTest, WithoutFirstReadLimitAHandshakeOutwaitsTheListeningSocketsLimit) {
  // Accepted sockets keep the listener's one-second wait limit: the
  // connection says it sets its own, and without a first-read limit it must
  // lift that one before the handshake reads without poll().
  const timeval oneSecond{1, 0};
  ASSERT_EQ(::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond), 0);
  config_.values["FirstReadTimeout"] = "0";
  protocol_ = HandlersOnly([](HttpConnection& connection, const SharedString&) {
    return std::make_unique<EchoHandler>(connection);
  });
  // The pause of 1.5 inside the handshake is longer than the one second inherited from the
  // listener, so a limit left in place would cut the handshake off.
  const std::string split = Serve("--split-hello 1.5 --request " + Quote("GET / HTTP/1.1\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(split, "HTTP/1.1 200 OK")) << split;
}

// A protocol whose client counts as logged in from its first request, and
// whose wait for a next request grows by six seconds meanwhile.
class LoggedInProtocol : public ConnectionProtocol {
 public:
  // The list is not owned and has to outlive the protocol; with null nothing is noted.
  explicit LoggedInProtocol(std::vector<std::string>* calls = nullptr) : calls_(calls) {}
  void opened() override { note("opened"); }
  void closed() override { note("closed"); }
  std::unique_ptr<RequestHandler> makeHandler(HttpConnection& connection, const SharedString&) override {
    note("handler");
    return std::make_unique<EchoHandler>(connection);
  }
  // The login counts only from the end of the first request, so the limits before it apply without
  // the extension.
  void requestDone() override { loggedIn_ = true; }
  bool loggedIn() const override { return loggedIn_; }
  std::int32_t idleExtensionSeconds() const override { return loggedIn_ ? 6 : 0; }

 private:
  void note(const char* call) {
    if (calls_ != nullptr) {
      calls_->push_back(call);
    }
  }
  std::vector<std::string>* calls_;
  std::atomic<bool> loggedIn_{false};
};

// The calls as LoggedInProtocol notes them, of a client that never logs in.
class CountingProtocol : public LoggedInProtocol {
 public:
  using LoggedInProtocol::LoggedInProtocol;
  // Leaves the login flag false, so idleExtensionSeconds stays 0 and the plain idle limit applies.
  void requestDone() override {}
};

TEST_F(ServeTest, LoggedInConnectionOutwaitsTheSessionTimeout) {
  config_.values["IdleTimeout"] = "1";
  protocol_ = [](HttpConnection&) { return std::make_unique<LoggedInProtocol>(); };
  // The client renews within each session timeout: still open well past IdleTimeout.
  const std::string result = Serve("--close-wait 3 --request " + Quote("GET / HTTP/1.1\\r\\n\\r\\n"));
  EXPECT_TRUE(Has(result, "HTTP/1.1 200 OK")) << result;
  EXPECT_TRUE(Has(result, "\"closed\": false")) << result;
}

TEST_F(ServeTest, ProtocolHearsOfEachRequestBetweenOpenAndClose) {
  std::vector<std::string> calls;
  protocol_ = [&calls](HttpConnection&) { return std::make_unique<LoggedInProtocol>(&calls); };
  const std::string result = Serve("--request " + Quote("GET / HTTP/1.1\\r\\n\\r\\n") + " --request " +
                                   Quote("GET / HTTP/1.1\\r\\n\\r\\n"));
  // Exact equality also shows that one protocol object served both requests, and that closed was
  // noted before Serve returned.
  EXPECT_EQ(calls, (std::vector<std::string>{"opened", "handler", "handler", "closed"})) << result;
}

TEST_F(ServeTest, AParkedConnectionKeepsItsLimitsAndAnswersInOrder) {
  parked_ = true;
  const std::string get = " --request " + Quote("GET / HTTP/1.1\\r\\n\\r\\n");
  // The park counts follow from one wait before each separately sent request and one for the wait
  // that ends the connection: three paused requests give 4, two in one write give 2. They are
  // lower bounds, since a wake-up with only part of a request adds another park.
  const struct {
    const char* name;
    const char* firstRead;
    const char* idle;
    bool loggedIn;
    std::string arguments;
    std::vector<std::string> wanted;
    std::vector<std::string> calls;
    int parks;  // at least
  } cases[] = {
      {"silent: ended at the first-read limit", "1", "10", false, "--idle", {"\"closed\": true"}, {"opened", "closed"}, 1},
      {"no next request: ended at the idle limit", "10", "1", false, "--close-wait 20" + get,
       {"HTTP/1.1 200 OK", "\"closed\": true"}, {"opened", "handler", "closed"}, 2},
      {"logged in: outwaits the idle limit", "10", "1", true, "--close-wait 3" + get,
       {"HTTP/1.1 200 OK", "\"closed\": false"}, {"opened", "handler", "closed"}, 2},
      {"requests with pauses: each answered after a park", "10", "10", false, "--pause 0.3" + get + get + get,
       {"HTTP/1.1 200 OK", "\"closed\": false"}, {"opened", "handler", "handler", "handler", "closed"}, 4},
      {"requests in one write: answered without a park between them", "10", "10", false,
       "--answers 2 --request " + Quote("GET / HTTP/1.1\\r\\n\\r\\nGET / HTTP/1.1\\r\\n\\r\\n"),
       {"HTTP/1.1 200 OK", "\"closed\": false"}, {"opened", "handler", "handler", "closed"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.values["FirstReadTimeout"] = c.firstRead;
    config_.values["IdleTimeout"] = c.idle;
    std::vector<std::string> calls;
    // The return type is spelled out because the two branches return pointers to different
    // classes. The captured references belong to this round of the loop; the next round replaces
    // the factory.
    protocol_ = [&calls, &c](HttpConnection&) -> std::unique_ptr<ConnectionProtocol> {
      if (c.loggedIn) {
        return std::make_unique<LoggedInProtocol>(&calls);
      }
      return std::make_unique<CountingProtocol>(&calls);
    };
    // Both the counter and the events would otherwise carry over from the case before.
    parks_ = 0;
    sink_.events.clear();
    const std::string result = Serve(c.arguments);
    for (const auto& part : c.wanted) {
      EXPECT_TRUE(Has(result, part)) << part << " in " << result;
    }
    EXPECT_EQ(calls, c.calls) << result;
    EXPECT_GE(parks_, c.parks) << result;
    EXPECT_TRUE(EventsOf("obgw").empty());
  }
}

}  // namespace
}  // namespace obgw
