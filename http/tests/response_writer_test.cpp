#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/stream.h"

namespace obgw {
namespace {

// Keeps each write apart, so that a test sees what left together.
class RecordingStream : public Stream {
 public:
  bool IsSecure() override { return false; }
  bool Close() override { return true; }
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  bool Write(const void* buffer, std::int32_t length) override {
    if (fail) {
      return false;
    }
    writes.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    return true;
  }
  std::int32_t WaitReadable(const timeval*) override { return -1; }

  std::vector<std::string> writes;
  bool fail = false;
};

// The Date line's value replaced by "<date>".
std::string MaskDate(std::string text) {
  const std::size_t start = text.find("Date: ");
  if (start != std::string::npos) {
    text.replace(start + 6, text.find("\r\n", start) - start - 6, "<date>");
  }
  return text;
}

class ResponseWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    writer_.setStream(&stream_, nullptr);
    writer_.startResponse();
  }

  std::vector<std::string> Writes() const {
    std::vector<std::string> masked;
    for (const auto& write : stream_.writes) {
      masked.push_back(MaskDate(write));
    }
    return masked;
  }

  RecordingStream stream_;
  ResponseWriter writer_;
};

TEST_F(ResponseWriterTest, AHeadIsHeldToItsEndAndTheBodyFollowsAsWritten) {
  ASSERT_TRUE(writer_.sendStatusHead("200 OK"));
  ASSERT_TRUE(writer_.sendContentLength(5));
  // Nothing of the head leaves before its end, however many lines it has.
  EXPECT_TRUE(stream_.writes.empty());
  EXPECT_TRUE(writer_.started());
  ASSERT_TRUE(writer_.endHeaders());
  ASSERT_TRUE(writer_.sendText("he"));
  ASSERT_TRUE(writer_.sendText("llo"));
  EXPECT_EQ(Writes(), (std::vector<std::string>{
                          "HTTP/1.1 200 OK \r\nDate: <date>\r\nContent-Length: 5\r\n\r\n", "he", "llo"}));
  // A head left unfinished goes as it stands when it is released.
  writer_.startResponse();
  stream_.writes.clear();
  writer_.setStatusProtocol(SharedString("HTTP/1.0"));
  ASSERT_TRUE(writer_.sendStatusLine("204 No Content"));
  EXPECT_TRUE(stream_.writes.empty());
  ASSERT_TRUE(writer_.releaseHead());
  EXPECT_EQ(Writes(), (std::vector<std::string>{"HTTP/1.0 204 No Content \r\n"}));
  EXPECT_TRUE(writer_.releaseHead());
  EXPECT_EQ(stream_.writes.size(), 1U);
}

TEST_F(ResponseWriterTest, BodyBytesCountWhatFollowedTheHead) {
  const struct {
    const char* name;
    std::function<bool(ResponseWriter&)> respond;
    std::uint64_t body;
    // The writer made the head: the count is what follows its blank line.
    bool writersHead;
  } cases[] = {
      {"bodyless", [](ResponseWriter& w) { return w.sendBodylessResponse("501 Not Implemented"); }, 0, true},
      {"empty", [](ResponseWriter& w) { return w.sendEmptyResponse("403 Forbidden"); }, 0, true},
      {"internal error page", [](ResponseWriter& w) { return w.sendInternalError(); },
       kInternalErrorPageLength, true},
      {"head and body",
       [](ResponseWriter& w) {
         return w.sendStatusHead("200 OK") && w.sendContentType("text/plain") && w.sendContentLength(11) &&
                w.endHeaders() && w.sendText("hello") && w.sendFormat(" %s", "world");
       },
       11, true},
      // A response passed on as it came has no head of the writer's: all
      // of it counts.
      {"bytes without a head",
       [](ResponseWriter& w) { return w.sendText("HTTP/1.1 200 OK\r\n\r\n") && w.sendText("abc"); }, 22,
       false},
  };
  for (const auto& c : cases) {
    stream_.writes.clear();
    writer_.setKeepAlive(true);
    writer_.startResponse();
    ASSERT_TRUE(c.respond(writer_)) << c.name;
    EXPECT_EQ(writer_.bodyBytes(), c.body) << c.name;
    std::string sent;
    for (const auto& write : stream_.writes) {
      sent += write;
    }
    const std::size_t headEnd = sent.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name;
    if (c.writersHead) {
      EXPECT_EQ(sent.size() - headEnd - 4, c.body) << c.name;
    }
  }
  // A new response counts from nothing.
  writer_.startResponse();
  EXPECT_EQ(writer_.bodyBytes(), 0U);
  EXPECT_FALSE(writer_.started());
}

TEST_F(ResponseWriterTest, AFailedWriteBreaksTheResponseAndEndsKeepAlive) {
  stream_.fail = true;
  ASSERT_TRUE(writer_.sendStatusHead("200 OK"));  // still held
  EXPECT_FALSE(writer_.endHeaders());
  EXPECT_TRUE(writer_.broken());
  EXPECT_FALSE(writer_.keepAlive());
  stream_.fail = false;
  EXPECT_FALSE(writer_.sendText("late"));
  EXPECT_TRUE(stream_.writes.empty());
  // Once bytes went, no status line may follow them.
  ResponseWriter fresh;
  fresh.setStream(&stream_, nullptr);
  ASSERT_TRUE(fresh.sendText("x"));
  EXPECT_FALSE(fresh.sendEmptyResponse("403 Forbidden"));
  EXPECT_FALSE(fresh.keepAlive());
}

}  // namespace
}  // namespace obgw
