/*
 * Checks the functions that turn the text of an HTTP head into the relay's decisions: how long a
 * body is, where it ends, whether the head must be refused and whether the connection may carry
 * another exchange. Each table holds literal inputs with the expected answer and prints the input
 * when a row fails. No socket is opened and no state passes from one test to the next, so rows and
 * tests can be added in whatever order reads best.
 */
#include "gateway/relay_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace obgw {
namespace {

// A length is read in decimal after leading blanks, up to the first other character, so " 42abc"
// gives 42. Text without a usable number gives 0, the same as a real zero. 3000000000 is past the
// signed 32-bit range and would show a narrowed result.
TEST(RelayFramingTest, LengthsAndChunkSizes) {
  EXPECT_EQ(relayLengthValue(" 42abc"), 42U);
  EXPECT_EQ(relayLengthValue("3000000000"), 3000000000ULL);
  EXPECT_EQ(relayLengthValue("-5"), 0U);
  EXPECT_EQ(relayLengthValue("x"), 0U);

  // Sizes are hexadecimal and end at the extension: "1000" means 4096 bytes. The closing chunk and
  // an illegal line both give 0, so this value alone cannot tell them apart.
  const struct {
    const char* line;
    std::uint64_t size;
  } chunks[] = {
      {"5;name=value\r\n", 5},
      {"1000\r\n", 0x1000},
      {"aBc\r\n", 0xabc},
      {"FFFFFFFFFFFFFFFF\r\n", 0xFFFFFFFFFFFFFFFFULL},
      // Beyond 64 bits: illegal, not the low digits.
      {"10000000000000000\r\n", 0},
      {"0\r\n", 0},
      {"x1\r\n", 0},
      {"", 0},
  };
  for (const auto& c : chunks) {
    EXPECT_EQ(relayChunkSize(c.line), c.size) << c.line;
  }
}

TEST(RelayFramingTest, StatusOfHead) {
  const struct {
    const char* head;
    int status;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n\r\n", 206},
      {"HTTP/1.0 404 \r\n\r\n", 404},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0},
      {"HTTP/1.1 20", 0},
      {"ICY 200 OK\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayStatusOfHead(c.head, static_cast<std::int32_t>(std::string(c.head).size())), c.status)
        << c.head;
  }
  // The null pointer comes with a plausible length, so the length must not be trusted to mean
  // there is text.
  EXPECT_EQ(relayStatusOfHead(nullptr, 20), 0);
}

TEST(RelayFramingTest, AResponseWithoutABodyMayNameAnyLength) {
  const struct {
    bool headRequest;
    int status;
    const char* head;
    FramingFault fault;
  } cases[] = {
      {false, 200, "HTTP/1.1 200 OK\r\nContent-Length: 12, 12\r\n\r\n", FramingFault::LengthNotDigits},
      {false, 304, "HTTP/1.1 304 Not Modified\r\nContent-Length: 12, 12\r\n\r\n", FramingFault::None},
      {true, 200, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", FramingFault::None},
      // Only the length is free: a broken line is refused all the same.
      {false, 204, "HTTP/1.1 204 No Content\r\nX-A: a\nb\r\n\r\n", FramingFault::ControlInLine},
  };
  for (const auto& c : cases) {
    BodyFraming framing;
    EXPECT_EQ(relayHeadRefusal(c.head, static_cast<std::int32_t>(std::string(c.head).size()), c.headRequest,
                               c.status, framing),
              c.fault)
        << c.head;
  }
}

// The rows fix an order of precedence: a HEAD request or a bodiless status wins over both headers,
// and chunked wins over a length. A length of "x" reads as 0 and so leaves no body.
TEST(RelayFramingTest, MethodStatusAndHeadersDecide) {
  using F = ResponseFraming;
  const struct {
    bool headRequest;
    int status;
    const char* transferEncoding;
    const char* contentLength;
    F framing;
  } cases[] = {
      {false, 200, nullptr, nullptr, F::UntilClose}, {false, 200, "chunked", nullptr, F::Chunked},
      {false, 200, "chunked", "10", F::Chunked},     {false, 200, "gzip, chunked", nullptr, F::UntilClose},
      {false, 200, nullptr, "10", F::Length},        {false, 200, nullptr, "0", F::HeadOnly},
      {false, 404, nullptr, nullptr, F::UntilClose}, {false, 206, nullptr, "x", F::HeadOnly},
      {true, 200, nullptr, nullptr, F::HeadOnly},    {true, 200, "chunked", "10", F::HeadOnly},
      {false, 204, nullptr, nullptr, F::HeadOnly},   {false, 304, nullptr, "5", F::HeadOnly},
      {false, 100, nullptr, nullptr, F::HeadOnly},   {false, 101, nullptr, nullptr, F::HeadOnly},
      {false, 0, nullptr, nullptr, F::UntilClose},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayResponseFraming(c.headRequest, c.status, c.transferEncoding, c.contentLength), c.framing)
        << c.headRequest << " " << c.status << " " << (c.transferEncoding ? c.transferEncoding : "-") << " "
        << (c.contentLength ? c.contentLength : "-");
  }
}

// HTTP/1.1 reuses unless told to close, HTTP/1.0 only when told to keep alive. Tokens match whole
// and in either case, so "closed" is not "close".
TEST(RelayFramingTest, VersionAndConnectionTokensDecideReuse) {
  const struct {
    const char* startLine;
    const char* connection;
    bool reuse;
  } cases[] = {
      {"HTTP/1.1 200 OK", nullptr, true},
      {"HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.1 200 OK", "Keep-Alive, CLOSE", false},
      {"HTTP/1.1 200 OK", "closed", true},
      {"HTTP/1.0 200 OK", nullptr, false},
      {"HTTP/1.0 200 OK", " keep-alive ", true},
      {"GET / HTTP/1.1", "", true},
      {"GET / HTTP/1.1", "Close", false},
      {"GET / HTTP/1.0", nullptr, false},
      {"GET / HTTP/1.0", "Keep-Alive", true},
      {"GET /", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayHeadAllowsReuse(c.startLine, c.connection), c.reuse)
        << c.startLine << " / " << (c.connection ? c.connection : "-");
  }
}

}  // namespace
}  // namespace obgw
