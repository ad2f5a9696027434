/*
 * Checks how a client connection begins: the verdict on whether its first bytes open a TLS
 * handshake, and what startTls does when they do not or when none come. The first test feeds byte
 * patterns straight to the deciding function. The others run startTls on one end of a socket pair,
 * with the test as the client on the other, and look at its answer and the logged events. No case
 * here completes a handshake.
 */
#include "http/client_stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/status_board.h"
#include "http/read_limits.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"

namespace obgw {
namespace {

using testsupport::MapConfig;
using testsupport::RecordingSink;

// A first byte of 0x16 is settled by the second, which must be 3. A first byte of 0x80 needs the
// third, which is 1 for a hello. A byte that can begin neither form, such as 'G', is refused on
// its own.
TEST(TlsHelloTest, DecidesFromTheRecordHeaderAlone) {
  using Test = HelloTest;
  auto bytes = [](std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  };
  // Five header bytes plus the 512 that the length bytes 0x02 0x00 announce make 517.
  std::vector<std::uint8_t> padded(517, 0);  // a default OpenSSL client's hello
  padded[0] = 0x16;
  padded[1] = 3;
  padded[2] = 1;
  padded[3] = 0x02;
  padded[4] = 0x00;
  const std::string clear = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Test verdict;
  } cases[] = {
      {"handshake record header only", bytes({0x16, 3, 1, 0x02, 0x00}), Test::Tls},
      {"record longer than the first read", padded, Test::Tls},
      {"first two bytes of a split header", bytes({0x16, 3}), Test::Tls},
      {"one byte: cannot tell yet", bytes({0x16}), Test::NeedMore},
      {"handshake type with another major version", bytes({0x16, 2, 0, 0, 5}), Test::NotTls},
      {"application data record", bytes({0x17, 3, 3, 0, 5}), Test::NotTls},
      {"alert record", bytes({0x15, 3, 3, 0, 2}), Test::NotTls},
      {"SSL 2.0 style hello", bytes({0x80, 98, 0x01, 3, 1}), Test::Tls},
      {"SSL 2.0 style, two bytes", bytes({0x80, 98}), Test::NeedMore},
      {"SSL 2.0 style, not a hello", bytes({0x80, 98, 0x02}), Test::NotTls},
      {"clear-text request line", std::vector<std::uint8_t>(clear.begin(), clear.end()), Test::NotTls},
      {"one clear-text byte", bytes({'G'}), Test::NotTls},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeTlsHello(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), c.verdict)
        << c.name;
  }
  // A null pointer gives no bytes to judge, whatever length comes with it.
  EXPECT_EQ(looksLikeTlsHello(nullptr, 5), Test::NeedMore);
}

// The start of a connection whose first bytes are not a handshake, over a
// socket pair: refused before any TLS, the socket closed.
TEST(ClientStreamTest, FirstBytesThatAreNoHandshakeAreRefusedAndClosed) {
  const struct {
    const char* address;
    std::string bytes;
    // The warning, empty for none.
    std::string warning;
    std::uint64_t clearText;
    std::uint64_t failures;
  } cases[] = {
      {"192.0.2.10", "", "", 0, 0},
      {"192.0.2.11", "GET / HTTP/1.1\r\n\r\n", "Non-SSL access attempted from host: 192.0.2.11", 1, 0},
      // The client ends inside the record header: the verdict never came.
      {"192.0.2.12", "\x16",
       "TLS handshake with host 192.0.2.12 failed: the record header did not come whole within the "
       "first-read "
       "time limit",
       0, 1},
  };
  MapConfig config{{"EventSource", "obgw"}};
  ReadLimits limits;
  limits.firstRead = 5;
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Bytes and half-close are in place before startTls runs, so a read past them meets the end of
    // the stream instead of waiting out the five seconds. The test can still receive on this end.
    ASSERT_EQ(::send(fds[1], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fds[1], SHUT_WR);
    RecordingSink sink;
    // The counters keep what earlier cases added, so only the increase is compared.
    const std::uint64_t clearText = TheStatusBoard().refusedClearText.load();
    const std::uint64_t failures = TheStatusBoard().tlsHandshakeFailures.load();
    ClientStream client(fds[0]);
    EXPECT_FALSE(client.startTls(limits, {config, sink, [&c] { return SharedString(c.address); }}))
        << c.address;
    EXPECT_FALSE(client.isSecure());
    EXPECT_LT(client.handle(), 0) << c.address;
    ASSERT_EQ(sink.events.size(), c.warning.empty() ? 0U : 1U) << c.address;
    if (!c.warning.empty()) {
      EXPECT_EQ(sink.events[0].message, c.warning);
    }
    EXPECT_EQ(TheStatusBoard().refusedClearText.load() - clearText, c.clearText) << c.address;
    EXPECT_EQ(TheStatusBoard().tlsHandshakeFailures.load() - failures, c.failures) << c.address;
    char byte = 0;
    // A result of 0 means the other end was closed and nothing was sent to the client before that.
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0) << c.address;
    ::close(fds[1]);
  }
}

// With no bytes and no limit, startTls can return only through the call from the other thread. It
// must then fail without logging a warning.
TEST(ClientStreamTest, AnInterruptEndsTheWaitForTheFirstBytes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  MapConfig config;
  RecordingSink sink;
  ReadLimits limits;
  limits.firstRead = 0;  // no limit: only the interrupt ends the wait
  ClientStream client(fds[0]);
  std::thread stopper([&client] {
    // The pause gives startTls time to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.interrupt();
  });
  EXPECT_FALSE(client.startTls(limits, {config, sink, [] { return SharedString("192.0.2.13"); }}));
  // The thread uses client by reference, so it has to end before client leaves scope; destroying a
  // std::thread still joinable would also terminate the program.
  stopper.join();
  EXPECT_TRUE(sink.events.empty());
  ::close(fds[1]);
}

}  // namespace
}  // namespace obgw
