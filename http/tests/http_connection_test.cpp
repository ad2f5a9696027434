/*
 * Drives an HttpConnection step by step: a test puts a head into its buffer, has the request line
 * parsed, calls an operation and compares the bytes at the other end of a socket pair, the
 * variables and the logged events. The fixture opens a connection for each test, and Open replaces
 * it within a test where keep-alive, variables or the count of sent bytes would carry over. The
 * keep-alive rule and the date format are tested without a connection. Two small handlers show the
 * path from dispatch through the handler's calls to the access line.
 */
#include "http/http_connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "events/event_reporter.h"
#include "http/request_handler.h"
#include "http/response_writer.h"
#include "platform/os/event_log.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"

namespace obgw {
namespace {

using testsupport::MapConfig;
using testsupport::RecordingSink;

// A connection over one end of a socket pair; the test reads what it wrote
// from the other end and sets request heads directly.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    connection_.reset();
    if (peer_ >= 0) {
      ::close(peer_);
    }
  }

  // Replaces the connection and both socket ends, and with them the variables, the keep-alive
  // state and bytes not yet read. The configuration and the sink stay, so a test that opens again
  // clears the events itself. The connection takes over fds[0]; the test closes only its own end.
  void Open(const char* programPath = "/usr/sbin/obgw", const char* peerAddress = "192.0.2.1") {
    connection_.reset();
    if (peer_ >= 0) {
      ::close(peer_);
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    connection_ = std::make_unique<HttpConnection>(programPath, config_, fds[0], peerAddress);
    connection_->setEventSink(&sink_);
  }

  // Sets the current head and parses its request line, as the request loop does.
  HttpVersion Request(const std::string& head, SharedString* target = nullptr) {
    // Without this the new bytes would be added to the former head instead of beginning one.
    connection_->requestHead().discard();
    connection_->requestHead().append(head.data(), static_cast<std::uint32_t>(head.size()));
    SharedString method;
    SharedString parsedTarget;
    HttpVersion version = HttpVersion::None;
    connection_->parseRequestLine(method, parsedTarget, version);
    if (target != nullptr) {
      *target = parsedTarget;
    }
    return version;
  }

  // Everything written so far.
  std::string Written() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    // MSG_DONTWAIT makes recv fail once the socket is empty, so the loop ends while the connection
    // is still open. The bytes are taken out: a second call returns only what was written since
    // the first.
    while ((n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The answer of getVariable is dropped, so a variable that is not set and one that is empty look
  // the same to the tests.
  std::string Variable(const char* name) {
    SharedString value;
    connection_->getVariable(name, value);
    return value.c_str();
  }

  // The connection uses both of these, so they are declared before it and destroyed after it.
  MapConfig config_{{"EventSource", "obgw"}, {"AccessEventSource", "obgw-access"}};
  RecordingSink sink_;
  std::unique_ptr<HttpConnection> connection_;
  int peer_ = -1;
};

// "Www, DD Mmm YYYY HH:MM:SS GMT" with real day and month names.
bool IsHttpDate(const std::string& text) {
  // A 0 in the pattern stands for any digit; blanks, commas and colons stand for themselves. The
  // letters only demand that no digit is there, so the names and "GMT" are checked separately
  // below.
  const std::string form = "Www, 00 Mmm 0000 00:00:00 GMT";
  if (text.size() != form.size()) {
    return false;
  }
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool separator = form[i] == ' ' || form[i] == ',' || form[i] == ':';
    if ((form[i] == '0') != digit || (separator && text[i] != form[i])) {
      return false;
    }
  }
  if (text.substr(26) != "GMT") {
    return false;
  }
  const std::string days = "Sun Mon Tue Wed Thu Fri Sat";
  const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  // The names stand four characters apart, so a real one is found at a multiple of 4 ("Nov" at
  // 40), while a match that runs across two names is not. A name not found gives npos, which
  // leaves 3 when divided by 4 and so fails too.
  return days.find(text.substr(0, 3)) % 4 == 0 && months.find(text.substr(8, 3)) % 4 == 0;
}

// The value of the Date header replaced by "<date>" when it is an HTTP date.
std::string MaskDate(std::string text) {
  const std::size_t start = text.find("Date: ");
  if (start != std::string::npos) {
    const std::size_t end = text.find("\r\n", start);
    // A date of the wrong form is left in the text, so the caller's comparison fails and shows it.
    // The 6 is the length of "Date: ".
    if (end != std::string::npos && IsHttpDate(text.substr(start + 6, end - start - 6))) {
      text.replace(start + 6, end - start - 6, "<date>");
    }
  }
  return text;
}

// The path is percent-decoded and the query is not: "/a%20b?x=%41" becomes "/a b?x=%41". An
// absolute target comes out as its path alone. "GET " has nothing after the blank, hence no second
// token, and the whole line, blank included, is the method. SERVER_PROTOCOL takes the rest of the
// line from the third token, "HTTP/1.1 and more", although the version is judged by its beginning.
TEST_F(ConnectionTest, RequestLineGivesMethodTargetVersionAndVariables) {
  constexpr const char* Unset = "";
  const struct {
    const char* line;
    const char* method;
    const char* target;
    HttpVersion version;
    const char* requestLine;
    const char* protocol;
  } cases[] = {
      {"GET /a%20b?x=%41 HTTP/1.1", "GET", "/a b?x=%41", HttpVersion::Http11, "GET /a%20b?x=%41 HTTP/1.1",
       "HTTP/1.1"},
      {"POST * HTTP/1.0", "POST", "*", HttpVersion::Http10, "POST * HTTP/1.0", "HTTP/1.0"},
      {"GET / HTTP/1.15", "GET", "/", HttpVersion::Http11, "GET / HTTP/1.15", "HTTP/1.15"},
      {"GET / HTTP/1.1 and more", "GET", "/", HttpVersion::Http11, "GET / HTTP/1.1 and more",
       "HTTP/1.1 and more"},
      {"GET / HTTP/2.0", "GET", "/", HttpVersion::Unsupported, "GET / HTTP/2.0", Unset},
      {"GET / HTTP/", "GET", "/", HttpVersion::Unsupported, "GET / HTTP/", Unset},
      {"GET / http/1.1", "GET", "/", HttpVersion::None, "GET / http/1.1", Unset},
      {"GET /x", "GET", "/x", HttpVersion::None, "GET /x", Unset},
      {"GET /x ", "GET", "/x", HttpVersion::None, "GET /x ", Unset},
      {"GET s://h:80/p%41th HTTP/1.1", "GET", "/pAth", HttpVersion::Http11, "GET s://h:80/p%41th HTTP/1.1",
       "HTTP/1.1"},
      {"GET", "GET", "", HttpVersion::None, "GET", Unset},
      {"GET ", "GET ", "", HttpVersion::None, "GET ", Unset},
      {"", "", "", HttpVersion::None, Unset, Unset},
  };
  for (const auto& c : cases) {
    // A new connection for each line: a line without a served version sets no SERVER_PROTOCOL, and
    // the value of the line before would still be there.
    Open();
    const std::string head = std::string(c.line) + "\r\nHost: x\r\n\r\n";
    connection_->requestHead().append(head.data(), static_cast<std::uint32_t>(head.size()));
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    connection_->parseRequestLine(method, target, version);
    EXPECT_STREQ(method.c_str(), c.method) << c.line;
    EXPECT_STREQ(target.c_str(), c.target) << c.line;
    EXPECT_EQ(version, c.version) << c.line;
    EXPECT_EQ(Variable("REQUEST_METHOD"), c.method) << c.line;
    EXPECT_EQ(Variable("REQUEST_LINE"), c.requestLine) << c.line;
    EXPECT_EQ(Variable("SERVER_PROTOCOL"), c.protocol) << c.line;
  }
}

TEST_F(ConnectionTest, VariablesOutliveTheRequestThatSetThem) {
  // SERVER_ROOT is the directory part of the program path: "/usr/sbin/obgw" gives "/usr/sbin", and
  // the bare "obgw" further down gives an empty text.
  EXPECT_EQ(Variable("SERVER_ROOT"), "/usr/sbin");
  EXPECT_EQ(Variable("SERVER_SOFTWARE"), "obgw");
  EXPECT_EQ(Variable("REMOTE_ADDR"), "192.0.2.1");

  EXPECT_EQ(Request("GET /one HTTP/1.0\r\n\r\n"), HttpVersion::Http10);
  EXPECT_EQ(Request("GET /two\r\n\r\n"), HttpVersion::None);
  EXPECT_EQ(Variable("REQUEST_LINE"), "GET /two");
  // The second request named no version, so this value is still that of the first, and the status
  // line below answers with it.
  EXPECT_EQ(Variable("SERVER_PROTOCOL"), "HTTP/1.0");
  // The head goes out whole, at its end.
  ASSERT_TRUE(connection_->sendStatusLine("501 Not Implemented"));
  EXPECT_EQ(Written(), "");
  ASSERT_TRUE(connection_->endHeaders());
  EXPECT_EQ(Written(), "HTTP/1.0 501 Not Implemented \r\n\r\n");

  // A one-token line is the request line too: none names an earlier request.
  Request("ODD\r\n\r\n");
  EXPECT_EQ(Variable("REQUEST_METHOD"), "ODD");
  EXPECT_EQ(Variable("REQUEST_LINE"), "ODD");
  EXPECT_EQ(Variable("SERVER_PROTOCOL"), "HTTP/1.0");

  // A fresh connection answers a version-less request with HTTP/1.1.
  Open("obgw");
  EXPECT_EQ(Variable("SERVER_ROOT"), "");
  EXPECT_EQ(Variable("SERVER_SOFTWARE"), "obgw");
  Request("GET /\r\n\r\n");
  ASSERT_TRUE(connection_->sendStatusLine("200 OK"));
  ASSERT_TRUE(connection_->endHeaders());
  EXPECT_EQ(Written(), "HTTP/1.1 200 OK \r\n\r\n");
}

TEST_F(ConnectionTest, HeaderLookup) {
  const std::string head =
      "GET / HTTP/1.1\r\n"
      "content-length: 12\r\n"
      "X-Twice: first\r\n"
      "X-Twice:  second \t\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\tthree \r\n"
      "X-After-Fold: after\r\n"
      "X-Space : hidden\r\n"
      "X-Empty:\r\n"
      "X-Emptied: value\r\n"
      "X-Emptied: \t \r\n"
      "X-Colon: a: b\r\n"
      "\r\n"
      "In-Body: not a header\r\n";
  connection_->requestHead().append(head.data(), static_cast<std::uint32_t>(head.size()));
  // A copy to compare with after the lookups, which must leave the buffer as it is even when they
  // join folded lines.
  const std::string before(connection_->requestHead().data.get(), connection_->requestHead().length);
  // Names match whole: "X" does not find "X-Twice", and a blank before the colon belongs to the
  // name, so "X-Space" misses where "X-Space " hits. The last occurrence decides even when it is
  // blank, which is why X-Emptied counts as not found despite its earlier value. Each fold of
  // X-Folded becomes a single blank.
  const struct {
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {"Content-Length", "12"},
      {"CONTENT-LENGTH", "12"},
      {"X-Twice", "second"},
      {"X-Folded", "one two three"},
      {"X-After-Fold", "after"},
      {"X-Space", nullptr},
      {"X-Space ", "hidden"},
      {"X-Empty", nullptr},
      {"X-Emptied", nullptr},
      {"X-Colon", "a: b"},
      {"X", nullptr},
      {"In-Body", nullptr},
      {"Missing", nullptr},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a failed lookup empties the output instead of leaving the old
    // value.
    SharedString value("stale");
    EXPECT_EQ(connection_->getHeader(c.name, value), c.value != nullptr) << c.name;
    EXPECT_STREQ(value.c_str(), c.value != nullptr ? c.value : "") << c.name;
  }
  SharedString value;
  EXPECT_FALSE(connection_->getHeader(nullptr, value));
  EXPECT_EQ(std::string(connection_->requestHead().data.get(), connection_->requestHead().length), before);

  // The number at the start of the value counts: "  7x" gives 7, "abc" gives 0, and 99999999999 is
  // limited to the largest 32-bit value. The answer says only that the field is there, not that it
  // holds a usable length; "-5" comes through as -5.
  const struct {
    const char* value;
    bool present;
    std::int32_t length;
  } lengths[] = {
      {"12", true, 12},
      {"  7x", true, 7},
      {"abc", true, 0},
      {"-5", true, -5},
      {"99999999999", true, 2147483647},
      {nullptr, false, 0},
  };
  for (const auto& c : lengths) {
    Open();
    const std::string request =
        std::string("POST * HTTP/1.1\r\n") +
        (c.value != nullptr ? std::string("Content-Length: ") + c.value + "\r\n" : "") + "\r\n";
    Request(request);
    // Starts at -1 so that the 0 expected for a missing field can only come from the call.
    std::int32_t length = -1;
    EXPECT_EQ(connection_->getContentLength(length), c.present) << (c.value ? c.value : "missing");
    EXPECT_EQ(length, c.length) << (c.value ? c.value : "missing");
  }
}

TEST_F(ConnectionTest, HeadEndsAtTheFirstBlankLineEvenAcrossPieces) {
  RequestHead& head = connection_->requestHead();
  // These 17 bytes stop one short of the blank line: 14 for the request line, then CR LF CR. The
  // next piece begins with the missing LF, so the search has to look back over bytes it already
  // had. The head then ends at 18, and the second blank line, inside the body, must not move it.
  head.append("GET / HTTP/1.1\r\n\r", 17);
  EXPECT_FALSE(head.isComplete());
  head.append("\nbody\r\n\r\n", 9);
  ASSERT_TRUE(head.isComplete());
  EXPECT_EQ(head.headEnd, 18u);
  EXPECT_EQ(head.bodyPosition, 18u);
  EXPECT_EQ(head.data[head.length], '\0');
  EXPECT_EQ(head.data[head.length + 1], '\0');

  // Body bytes that came with the head are handed out first, then the stream is read.
  char buffer[16] = {};
  ASSERT_EQ(connection_->readBody(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "bod");
  // There is room for 16, but only the five bytes left in the buffer come back. The call must not
  // go on to the stream to fill the rest: nothing has been sent yet, and it would wait.
  ASSERT_EQ(connection_->readBody(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "y\r\n\r\n");
  ASSERT_EQ(::send(peer_, "next", 4, 0), 4);
  ASSERT_EQ(connection_->readBody(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "next");
  ::shutdown(peer_, SHUT_WR);
  EXPECT_EQ(connection_->readBody(buffer, sizeof buffer), 0);
}

// HTTP/1.1 stays open unless the token is exactly "close"; "Close" does not end it. The other
// versions tried here close unless the token is "Keep-Alive", or "keep-alive" together with the
// separate header. Where handler is false the connection closes whatever the client asked for.
TEST(KeepAliveTest, VersionAndConnectionHeadersDecide) {
  const struct {
    bool handler;
    HttpVersion version;
    // Null stands for a request without this header.
    const char* connection;
    bool keepAliveHeader;
    bool open;
  } cases[] = {
      {true, HttpVersion::Http11, nullptr, false, true},
      {true, HttpVersion::Http11, "close", false, false},
      {true, HttpVersion::Http11, "Close", false, true},
      {true, HttpVersion::Http11, "Keep-Alive", false, true},
      {false, HttpVersion::Http11, "Keep-Alive", true, false},
      {true, HttpVersion::Http10, nullptr, false, false},
      {true, HttpVersion::Http10, "Keep-Alive", false, true},
      {true, HttpVersion::Http10, "keep-alive", false, false},
      {true, HttpVersion::Http10, "keep-alive", true, true},
      {true, HttpVersion::Http10, "close", true, false},
      {true, HttpVersion::None, nullptr, false, false},
      {true, HttpVersion::None, "Keep-Alive", false, true},
      {false, HttpVersion::Http10, "Keep-Alive", true, false},
  };
  for (const auto& c : cases) {
    const SharedString token(c.connection);
    EXPECT_EQ(HttpConnection::keepAliveAfter(c.handler, c.version, token, c.keepAliveHeader), c.open)
        << static_cast<int>(c.version) << " " << (c.connection ? c.connection : "-") << " "
        << c.keepAliveHeader << " " << c.handler;
  }
}

// The zone lies west of Greenwich so that local time used by mistake would show: time 0 would read
// as 19:00 on 31 December 1969. The other values cover a leap day and the last second of a year.
TEST(HttpDateTest, EnglishNamesInUtcWhateverTheZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(formatHttpDate(c.when).c_str(), c.text);
  }
  ::unsetenv("TZ");
  ::tzset();
  // The current time cannot be known beforehand, so only its form is checked.
  EXPECT_TRUE(IsHttpDate(formatHttpDate().c_str())) << formatHttpDate().c_str();
}

TEST_F(ConnectionTest, BodylessAndInternalErrorResponsesClose) {
  ASSERT_TRUE(connection_->keepAlive());
  // With keep-alive on and no status line before it, this sends just the empty line. Those two
  // bytes are enough for the response to count as started.
  ASSERT_TRUE(connection_->endHeaders());
  EXPECT_EQ(Written(), "\r\n");
  // Once bytes of a response went out, no status line may follow them: the
  // peer would take it for body bytes. The connection can only close.
  EXPECT_FALSE(connection_->sendBodylessResponse("505 HTTP Version Not Supported"));
  EXPECT_FALSE(connection_->sendEmptyResponse("403 Forbidden"));
  EXPECT_FALSE(connection_->keepAlive());
  EXPECT_EQ(Written(), "");

  Open();
  ASSERT_TRUE(connection_->sendBodylessResponse("505 HTTP Version Not Supported"));
  EXPECT_FALSE(connection_->keepAlive());
  const std::string bodyless = Written();
  EXPECT_EQ(MaskDate(bodyless),
            "HTTP/1.1 505 HTTP Version Not Supported \r\nDate: <date>\r\nConnection: close\r\n\r\n");

  Open();
  ASSERT_TRUE(connection_->sendInternalError());
  EXPECT_FALSE(connection_->keepAlive());
  const std::string error = Written();
  const std::size_t split = error.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(MaskDate(error.substr(0, split + 4)),
            "HTTP/1.1 500 Internal Server Error \r\nDate: <date>\r\nContent-Type: text/html\r\n"
            "Content-Length: 257\r\nConnection: close\r\n\r\n");
  const std::string page = error.substr(split + 4);
  // The size received must be the one the Content-Length announced, or the client would misjudge
  // where the page ends.
  EXPECT_EQ(page.size(), 257u);
  EXPECT_EQ(page, kInternalErrorPage);
  EXPECT_EQ(page.substr(page.size() - 8), "</body>\n");

  // A writer whose peer has gone says so.
  Open();
  ::close(peer_);
  // Marks the descriptor as closed, so that TearDown does not close the same number again.
  peer_ = -1;
  // The status line and the date are only gathered in memory, so the failure first appears when
  // the head is released at its end and has to come back from there.
  EXPECT_FALSE(connection_->sendBodylessResponse("505 HTTP Version Not Supported"));
}

TEST_F(ConnectionTest, EmptyResponseLeavesKeepAliveAsItIs) {
  // "Content-Length: 0" tells the client where this response ends, so the connection can go on to
  // another request.
  ASSERT_TRUE(connection_->sendEmptyResponse("403 Forbidden"));
  EXPECT_TRUE(connection_->keepAlive());
  EXPECT_EQ(MaskDate(Written()), "HTTP/1.1 403 Forbidden \r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  Open();
  connection_->disableKeepAlive();
  ASSERT_TRUE(connection_->sendEmptyResponse("403 Forbidden"));
  EXPECT_EQ(MaskDate(Written()),
            "HTTP/1.1 403 Forbidden \r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ConnectionTest, AccessLine) {
  // "GET /" is 5 characters, so the two lines are 3000 and 2048 long. The limit is 2048: the first
  // is cut and marked, and the second, exactly at the limit, stays whole.
  const std::string long3000 = "GET /" + std::string(2995, 'a');
  const std::string exactly2048 = "GET /" + std::string(2043, 'b');
  // The value of a Range header follows the byte count in quotes, and the note comes last without
  // them. An empty Range value and a null or empty note add nothing, not even a blank. Status and
  // byte count are printed as given, negative ones included.
  const struct {
    std::string head;
    std::int32_t status;
    std::int32_t bytes;
    const char* note;
    std::string line;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\n\r\n", 501, 0, nullptr, "192.0.2.1 - http \"OPTIONS * HTTP/1.1\" 501 0"},
      {long3000 + "\r\n\r\n", 500, 0, nullptr,
       "192.0.2.1 - http \"" + long3000.substr(0, 2048) + "...(snip)\" 500 0"},
      {exactly2048 + "\r\n\r\n", 200, 5, "", "192.0.2.1 - http \"" + exactly2048 + "\" 200 5"},
      {"GET /v HTTP/1.1\r\nrange: bytes=0-99\r\n\r\n", 206, 100, "relayed",
       "192.0.2.1 - http \"GET /v HTTP/1.1\" 206 100 \"bytes=0-99\" relayed"},
      {"GET /v HTTP/1.1\r\nRange:\r\n\r\n", -1, -2, nullptr, "192.0.2.1 - http \"GET /v HTTP/1.1\" -1 -2"},
  };
  for (const auto& c : cases) {
    Request(c.head);
    SharedString line;
    connection_->buildAccessLine(line, c.status, c.bytes, c.note);
    EXPECT_EQ(line.c_str(), c.line);
  }
  // Nothing set yet on a new connection: an empty request line.
  Open();
  SharedString line;
  connection_->buildAccessLine(line, 500, 0, nullptr);
  EXPECT_STREQ(line.c_str(), "192.0.2.1 - http \"\" 500 0");
}

TEST_F(ConnectionTest, AccessLinesAreErrorsFor4xxAnd5xx) {
  Request("GET / HTTP/1.1\r\n\r\n");
  const struct {
    std::int32_t status;
    std::uint16_t type;
  } cases[] = {{404, 1}, {503, 1}, {501, 1}, {500, 1}, {200, 4}, {302, 4}, {600, 4}, {0, 4}};
  // Type 1 is EVENTLOG_ERROR_TYPE. Values outside 4xx and 5xx, such as 600 and 0, are logged with
  // type 4, just as 200 is.
  for (const auto& c : cases) {
    sink_.events.clear();
    connection_->logAccess(c.status, 0, nullptr);
    ASSERT_EQ(sink_.events.size(), 1u) << c.status;
    const EventRecord& event = sink_.events[0];
    EXPECT_EQ(event.type, c.type) << c.status;
    EXPECT_EQ(event.source, "obgw-access");
    EXPECT_EQ(event.id, 1001u);
    EXPECT_EQ(event.category, 0);
    ASSERT_EQ(event.strings.size(), 1u);
    EXPECT_EQ(event.strings[0], "192.0.2.1 - http \"GET / HTTP/1.1\" " + std::to_string(c.status) + " 0");
  }
  // An empty source name and a missing one both turn access lines off, even for an error status.
  // The connection is already open when the entry changes, so the change has to reach it. The
  // casts give the list a single element type, which a literal and nullptr do not have in common.
  for (const char* source : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (source == nullptr) {
      config_.values.erase("AccessEventSource");
    } else {
      config_.values["AccessEventSource"] = source;
    }
    sink_.events.clear();
    connection_->logAccess(404, 0, nullptr);
    EXPECT_TRUE(sink_.events.empty());
  }
}

// With no protocol installed, the method makes no difference; lower-case "get" is refused like the
// others. dispatchRequest answers false, the client gets a 501 head that announces the close, and
// two events follow in a fixed order: the warning, then the access line.
TEST_F(ConnectionTest, BaseHandlerRefusesEveryMethod) {
  int host = 0;
  for (const char* method :
       {"GET", "POST", "OPTIONS", "HEAD", "PUT", "DELETE", "TRACE", "CONNECT", "PATCH", "get"}) {
    // A host of its own for each: a few warnings a minute per host are logged.
    const std::string address = "192.0.2." + std::to_string(++host);
    Open("/usr/sbin/obgw", address.c_str());
    sink_.events.clear();
    SharedString target;
    Request(std::string(method) + " / HTTP/1.1\r\n\r\n", &target);
    EXPECT_FALSE(connection_->dispatchRequest(target)) << method;
    const std::string written = Written();
    // rfind with position 0 can match only at the very start, so this asks whether the response
    // begins with that text.
    EXPECT_EQ(written.rfind("HTTP/1.1 501 Not Implemented \r\nDate: ", 0), 0u) << written;
    EXPECT_NE(written.find("GMT\r\nConnection: close\r\n\r\n"), std::string::npos) << written;
    ASSERT_EQ(sink_.events.size(), 2u) << method;
    EXPECT_EQ(sink_.events[0].source, "obgw");
    EXPECT_EQ(sink_.events[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(sink_.events[0].category, 6);
    // The address the listener named, not asked of the socket again (a
    // socket pair has none).
    EXPECT_EQ(sink_.events[0].message, "Illegal access attempted from host: " + address);
    EXPECT_EQ(sink_.events[1].source, "obgw-access");
    EXPECT_EQ(sink_.events[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(sink_.events[1].strings.at(0),
              address + " - http \"" + std::string(method) + " / HTTP/1.1\" 501 0");
  }
}

// Answers with a head and the body it was given, asking for the access line
// at the end of the head; the note comes after the body.
class BodyHandler : public RequestHandler {
 public:
  BodyHandler(HttpConnection& connection, std::string body, std::string note)
      : RequestHandler(connection), body_(std::move(body)), note_(std::move(note)) {}
  void onGet() override {
    sendStatus("200 OK");
    connection.sendContentLength(static_cast<std::int32_t>(body_.size()));
    // The head has to end before the body is written, because bytes sent before its end count as
    // head and would be missing from the access line.
    finishHeaders();
    // In two writes, as a handler that streams its body makes them.
    const std::size_t half = body_.size() / 2;
    // The second write takes the odd byte: "hello" goes out as 2 and 3 bytes, and the access line
    // must report their sum, 5.
    connection.sendBytes(body_.data(), static_cast<std::int32_t>(half));
    connection.sendBytes(body_.data() + half, static_cast<std::int32_t>(body_.size() - half));
    // The expected access line carries this note, so the line can be written only after onGet has
    // returned.
    logNote.assign(note_.c_str());
  }

 private:
  std::string body_;
  std::string note_;
};

TEST_F(ConnectionTest, AnAccessLineCountsTheBodyBytesTheResponseSent) {
  const struct {
    std::string body;
    const char* note;
    const char* line;
  } cases[] = {
      {"hello", "", "192.0.2.1 - http \"GET /a HTTP/1.1\" 200 5"},
      {std::string(70000, 'x'), "streamed", "192.0.2.1 - http \"GET /a HTTP/1.1\" 200 70000 streamed"},
      {"", "", "192.0.2.1 - http \"GET /a HTTP/1.1\" 200 0"},
  };
  for (const auto& c : cases) {
    // A new connection each time, because closeConnection ended the one before.
    Open();
    connection_->setProtocol(HandlersOnly([&c](HttpConnection& connection, const SharedString&) {
      return std::make_unique<BodyHandler>(connection, c.body, c.note);
    })(*connection_));
    sink_.events.clear();
    SharedString target;
    Request("GET /a HTTP/1.1\r\n\r\n", &target);
    std::string written;
    // The peer reads as the connection writes: a long body does not fit the
    // socket's buffer.
    std::thread reader([&] {
      char buffer[8192];
      ssize_t n = 0;
      while ((n = ::recv(peer_, buffer, sizeof buffer, 0)) > 0) {
        written.append(buffer, static_cast<std::size_t>(n));
      }
    });
    EXPECT_TRUE(connection_->dispatchRequest(target));
    // The reader's loop ends only when this side closes; without this call join would wait
    // forever. The text it gathered is looked at after the join, so it needs no lock.
    connection_->closeConnection();
    reader.join();
    EXPECT_EQ(written.substr(written.find("\r\n\r\n") + 4), c.body);
    ASSERT_EQ(sink_.events.size(), 1U);
    EXPECT_EQ(sink_.events[0].source, "obgw-access");
    EXPECT_EQ(sink_.events[0].strings.at(0), c.line);
  }
}

// Records which operation ran and what it was given.
class ProbeHandler : public RequestHandler {
 public:
  ProbeHandler(HttpConnection& connection, std::vector<std::string>& calls, bool begin)
      : RequestHandler(connection), calls_(calls), begin_(begin) {}
  // The list belongs to the test and outlives the handler, so even the destructor can record its
  // call.
  ~ProbeHandler() override { calls_.push_back("destroyed"); }
  // When this returns false, neither the operation nor endRequest is expected to run.
  bool beginRequest() override {
    calls_.push_back("begin");
    return begin_;
  }
  void endRequest() override { calls_.push_back("end"); }
  void onGet() override { calls_.push_back("get"); }
  void onOtherMethod() override { calls_.push_back("other"); }

 private:
  std::vector<std::string>& calls_;
  bool begin_;
};

TEST_F(ConnectionTest, InstalledHandlerServesAndIsDestroyedEachRequest) {
  std::vector<std::string> calls;
  std::string seenTarget;
  bool begin = true;
  // The factory captures by reference, so it sees the value of begin that the loop sets for each
  // request, and the loop sees the target the factory was given.
  connection_->setProtocol(HandlersOnly([&](HttpConnection& connection, const SharedString& target) {
    seenTarget = target.c_str();
    return std::make_unique<ProbeHandler>(connection, calls, begin);
  })(*connection_));
  // All four requests go over one connection, and each must end with "destroyed" by the time
  // dispatchRequest returns, so no handler is kept for the next. An empty request line still has a
  // handler made for it, but none of the recorded operations is called. dispatchRequest answers
  // true even when beginRequest refused.
  const struct {
    const char* head;
    bool begin;
    std::vector<std::string> calls;
    const char* target;
  } cases[] = {
      {"GET /a%20b HTTP/1.1\r\n\r\n", true, {"begin", "get", "end", "destroyed"}, "/a b"},
      {"MOVE * HTTP/1.1\r\n\r\n", true, {"begin", "other", "end", "destroyed"}, "*"},
      {"GET / HTTP/1.1\r\n\r\n", false, {"begin", "destroyed"}, "/"},
      {"\r\n\r\n", true, {"destroyed"}, ""},
  };
  for (const auto& c : cases) {
    calls.clear();
    begin = c.begin;
    SharedString target;
    Request(c.head, &target);
    EXPECT_TRUE(connection_->dispatchRequest(target)) << c.head;
    EXPECT_EQ(calls, c.calls) << c.head;
    EXPECT_EQ(seenTarget, c.target);
  }
  // The probe writes nothing, and the connection adds no response of its own, not even for the
  // refused request or the empty line.
  EXPECT_EQ(Written(), "");
}

}  // namespace
}  // namespace obgw
