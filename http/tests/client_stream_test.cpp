#include "http/client_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace obgw {
namespace {

TEST(TlsHelloTest, DecidesFromTheRecordHeaderAlone) {
  using Test = HelloTest;
  auto bytes = [](std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  };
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
  EXPECT_EQ(looksLikeTlsHello(nullptr, 5), Test::NeedMore);
}

}  // namespace
}  // namespace obgw
