#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/read_limits.h"
#include "net/socket_stream.h"
#include "testsupport/map_config.h"

namespace obgw {
namespace {

using testsupport::MapConfig;

TEST(RequestHeadTest, GrowsAcrossManyPiecesAndKeepsOnlyASmallBuffer) {
  std::string text = "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'l') + "\r\n\r\nbody";
  RequestHead head;
  // Pieces of odd sizes, some written through reserve and commit as a read would.
  for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece % 997 + 7) {
    const auto count = static_cast<std::uint32_t>(std::min(piece, text.size() - at));
    if (piece % 2 == 0) {
      std::memcpy(head.reserve(count), text.data() + at, count);
      head.commit(count);
    } else {
      head.append(text.data() + at, count);
    }
  }
  ASSERT_EQ(std::string(head.data.get(), head.length), text);
  EXPECT_EQ(head.data[head.length], '\0');
  EXPECT_EQ(head.data[head.length + 1], '\0');
  EXPECT_EQ(head.headEnd, text.size() - 4);
  EXPECT_GE(head.capacity, head.length);

  // A large buffer goes; a small one serves the next head, emptied.
  head.discard();
  EXPECT_TRUE(head.data == nullptr);
  head.append("GET /2 HTTP/1.1\r\n\r\n", 19);
  EXPECT_EQ(head.capacity, RequestHead::kInitialCapacity);
  head.discard();
  ASSERT_TRUE(head.data != nullptr);
  EXPECT_EQ(head.length, 0U);
  EXPECT_FALSE(head.isComplete());
  EXPECT_EQ(head.data[0], '\0');
  head.append("GET /3 HTTP/1.1\r\n\r\n", 19);
  EXPECT_EQ(head.headEnd, 19U);
}

TEST(RequestHeadTest, BytesPastARequestBeginTheNextHeadInASmallBuffer) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\nGET /after";
  const std::string text = "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'l') + "\r\n\r\n" + next;
  RequestHead head;
  head.append(text.data(), static_cast<std::uint32_t>(text.size()));
  ASSERT_GT(head.capacity, RequestHead::kInitialCapacity);
  head.keepFrom(head.bodyPosition);
  EXPECT_EQ(std::string(head.data.get(), head.length), next);
  EXPECT_EQ(head.data[head.length], '\0');
  EXPECT_EQ(head.capacity, RequestHead::kInitialCapacity);
  EXPECT_EQ(head.headEnd, 22U);
  EXPECT_EQ(head.bodyPosition, 22U);
  // The unfinished head after it stays, not yet complete.
  head.keepFrom(head.bodyPosition);
  EXPECT_EQ(std::string(head.data.get(), head.length), "GET /after");
  EXPECT_FALSE(head.isComplete());
  head.append(" HTTP/1.1\r\n\r\n", 13);
  EXPECT_EQ(head.headEnd, 23U);
  // Nothing past the request: as discard.
  head.keepFrom(head.length);
  EXPECT_EQ(head.length, 0U);
  EXPECT_FALSE(head.isComplete());
}

// A reader on one end of a socket pair; the test writes the client's bytes
// into the other end.
class RequestReaderTest : public testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // A fresh pair and an empty head.
  void Open() {
    Close();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    stream_.Attach(fds[0]);
    peer_ = fds[1];
    reader_.head().discard();
  }
  void Close() {
    stream_.Close();
    if (peer_ >= 0) {
      ::close(peer_);
      peer_ = -1;
    }
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  std::string Head() const { return std::string(reader_.head().data.get(), reader_.head().headEnd); }

  SocketStream stream_;
  RequestReader reader_;
  int peer_ = -1;
};

TEST_F(RequestReaderTest, AHeadSplitAcrossWritesIsReadWhole) {
  const std::vector<std::vector<std::string>> splits = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /a HT", "TP/1.1\r\nHost: x\r\n", "\r\n"},
      // The blank line itself split, each of its bytes on its own.
      {"GET /a HTTP/1.1\r\nHost: x\r", "\n", "\r", "\n"},
  };
  for (const auto& pieces : splits) {
    Open();
    std::thread client([&] {
      for (const auto& piece : pieces) {
        Send(piece);
        // Each piece its own read, most likely.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_EQ(reader_.readHead(stream_, 10), RequestReader::HeadResult::Complete);
    client.join();
    EXPECT_EQ(Head(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n") << pieces.size();
    const RequestLine line = RequestLine::parse(reader_.head());
    EXPECT_STREQ(line.method.c_str(), "GET");
    EXPECT_STREQ(line.target.c_str(), "/a");
    EXPECT_EQ(line.version, HttpVersion::Http11);
  }
}

TEST_F(RequestReaderTest, AHeadPastTheLimitIsTooLongAndAClosedClientEndsTheRead) {
  const std::string filler(RequestReader::MaxHeadLength, 'a');
  const struct {
    std::string bytes;
    bool close;
    RequestReader::HeadResult result;
  } cases[] = {
      // The limit's own length, blank line included, is still a head.
      {"GET /" + filler.substr(0, RequestReader::MaxHeadLength - 9) + "\r\n\r\n", false,
       RequestReader::HeadResult::Complete},
      {"GET /" + filler, false, RequestReader::HeadResult::TooLong},
      // The read that crosses the limit may still bring the blank line.
      {"GET /" + filler + "\r\n\r\n", false, RequestReader::HeadResult::Complete},
      {"GET /" + filler + std::string(RequestReader::ReadPieceSize, 'b') + "\r\n\r\n", false,
       RequestReader::HeadResult::TooLong},
      {"GET / HTTP/1.1\r\nHost: x\r\n", true, RequestReader::HeadResult::Ended},
      {"", true, RequestReader::HeadResult::Ended},
  };
  for (const auto& c : cases) {
    Open();
    Send(c.bytes);
    if (c.close) {
      ::shutdown(peer_, SHUT_WR);
    }
    EXPECT_EQ(reader_.readHead(stream_, 10), c.result) << c.bytes.size();
    // Never more than one piece past the limit is read.
    EXPECT_LE(reader_.head().length, RequestReader::MaxHeadLength + RequestReader::ReadPieceSize);
  }
}

TEST_F(RequestReaderTest, ABadRequestLineIsCutAtItsFaultAndRefusedByTheFraming) {
  static const char kNulInLine[] = "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string head;
    const char* text;  // the request line as the access line names it
    HttpVersion version;
    FramingFault fault;
  } cases[] = {
      {std::string(kNulInLine, sizeof kNulInLine - 1), "GET /a", HttpVersion::None,
       FramingFault::ControlInLine},
      {"GET /a HTTP/1.1\nHost: x\r\n\r\n", "GET /a HTTP/1.1\nHost: x", HttpVersion::Http11,
       FramingFault::ControlInLine},
      {"GET /a\rHTTP/1.1\r\n\r\n", "GET /a\rHTTP/1.1", HttpVersion::None, FramingFault::ControlInLine},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1", HttpVersion::Http11, FramingFault::None},
  };
  for (const auto& c : cases) {
    Open();
    Send(c.head);
    ASSERT_EQ(reader_.readHead(stream_, 10), RequestReader::HeadResult::Complete) << c.text;
    const RequestLine line = RequestLine::parse(reader_.head());
    EXPECT_EQ(line.text.c_str(), std::string(c.text));
    EXPECT_EQ(line.version, c.version) << c.text;
    EXPECT_EQ(reader_.frameBody(), c.fault) << c.text;
    // A refused head's body is never read: no next request can follow it.
    EXPECT_EQ(reader_.bodyFramed(), c.fault == FramingFault::None) << c.text;
  }
}

TEST_F(RequestReaderTest, ABodyIsReadToItsLengthAndWhatFollowsBeginsTheNextHead) {
  const std::string request = "POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef";
  const std::string next = "GET /b HTTP/1.1\r\n\r\n";
  // Where the client's writes split: all in one (the next head comes with
  // the body), or the body's end and the next head after the head.
  for (const std::size_t split : {request.size() + next.size(), request.size() - 4}) {
    Open();
    const std::string bytes = request + next;
    Send(bytes.substr(0, split));
    ASSERT_EQ(reader_.readHead(stream_, 10), RequestReader::HeadResult::Complete);
    ASSERT_EQ(reader_.frameBody(), FramingFault::None);
    Send(bytes.substr(split));
    std::string body;
    char buffer[8];
    while (body.size() < 6) {
      const auto want = static_cast<std::int32_t>(std::min<std::size_t>(4, 6 - body.size()));
      const std::int32_t n = reader_.readBody(stream_, buffer, want, 10);
      ASSERT_GT(n, 0) << split;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(body, "abcdef") << split;
    EXPECT_TRUE(reader_.bodyReadWhole()) << split;
    reader_.finishRequest(true);
    ASSERT_EQ(reader_.readHead(stream_, 10), RequestReader::HeadResult::Complete) << split;
    EXPECT_EQ(Head(), next) << split;
    ASSERT_EQ(reader_.frameBody(), FramingFault::None);
    EXPECT_TRUE(reader_.bodyReadWhole());
    // A request after which the connection closes keeps nothing.
    reader_.finishRequest(false);
    EXPECT_EQ(reader_.head().length, 0U);
  }
}

TEST(ReadLimitsTest, ParametersWithinRangeElseDefaults) {
  MapConfig config;
  // A connection starts from the table's defaults: none of them "no limit".
  const ReadLimits defaults;
  EXPECT_EQ(defaults.firstRead, 10);
  EXPECT_EQ(defaults.idle, 60);
  EXPECT_EQ(ReadLimits::FromConfig(config).firstRead, defaults.firstRead);
  config.values = {{"FirstReadTimeout", "2"},
                   {"HeadReadTimeout", "0"},
                   {"BodyReadTimeout", "86401"},
                   {"IdleTimeout", "5s"}};
  const ReadLimits limits = ReadLimits::FromConfig(config);
  EXPECT_EQ(limits.firstRead, 2);
  EXPECT_EQ(limits.headRead, 0);
  EXPECT_EQ(limits.bodyRead, defaults.bodyRead);
  EXPECT_EQ(limits.idle, defaults.idle);
}

}  // namespace
}  // namespace obgw
