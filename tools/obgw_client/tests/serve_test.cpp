// The proxy's own small readers: where it listens, who may connect, and the
// local ports it keeps between runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tools/obgw_client/serve.h"

namespace obgw::client {
namespace {

TEST(ServeListenTest, AddressesAndTheirRefusals) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},    {"127.0.0.1:59400", true, "127.0.0.1", 59400},
      {"0.0.0.0:1", true, "0.0.0.0", 1},    {"localhost:8080", true, "127.0.0.1", 8080},
      {"[::1]:8080", true, "::1", 8080},    {"[::]:65535", true, "::", 65535},
      {"::1:8080", false, "", 0},           {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},    {"127.0.0.1:", false, "", 0},
      {"media.example:8080", false, "", 0}, {"[::1]8080", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, host, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// Builds the address as a socket call would report it, with the family chosen by a colon in the
// text and the port left at 0. It uses EXPECT, since gtest's ASSERT macros need a function that
// returns void.
sockaddr_storage Peer(const char* address) {
  sockaddr_storage peer{};
  if (std::strchr(address, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address, &v4->sin_addr), 1);
  }
  return peer;
}

TEST(ServeAllowTest, PeersInAndOutOfRanges) {
  std::vector<AddressRange> ranges(3);
  ASSERT_TRUE(ParseAddressRange("192.168.1.0/24", ranges[0]));
  ASSERT_TRUE(ParseAddressRange("10.0.0.7", ranges[1]));
  ASSERT_TRUE(ParseAddressRange("2001:db8::/33", ranges[2]));
  struct Case {
    const char* peer;
    bool allowed;
  };
  // The /33 range is decided by the top bit of the third group: 7fff has it clear and is in, 8000
  // has it set and is out. An IPv4 peer written in the ::ffff: form is held against the IPv4
  // ranges.
  const Case cases[] = {
      {"192.168.1.1", true},         {"192.168.1.255", true},
      {"192.168.2.1", false},        {"10.0.0.7", true},
      {"10.0.0.8", false},           {"::ffff:192.168.1.9", true},
      {"::ffff:192.168.3.9", false}, {"2001:db8:7fff::1", true},
      {"2001:db8:8000::1", false},   {"::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InAnyRange(Peer(c.peer), ranges), c.allowed) << c.peer;
  }
  AddressRange range;
  for (const char* bad :
       {"192.168.1.0/33", "2001:db8::/129", "192.168.1/24", "host.example", "10.0.0.1/", ""}) {
    EXPECT_FALSE(ParseAddressRange(bad, range)) << bad;
  }
  // A prefix of 0 compares no bits but still asks for the same family, so the IPv6 peer below does
  // not match.
  ASSERT_TRUE(ParseAddressRange("0.0.0.0/0", range));
  EXPECT_TRUE(InAnyRange(Peer("203.0.113.5"), {range}));
  EXPECT_FALSE(InAnyRange(Peer("2001:db8::1"), {range}));
}

TEST(ServeStateTest, PortsSurviveAWriteAndARead) {
  // The hand-written text further down loses "70000 1", whose first port is out of range, and
  // "9000", which has no second number; extra blanks do no harm.
  const std::map<int, int> ports = {{8200, 8200}, {32400, 59401}};
  EXPECT_EQ(ParsePortState(FormatPortState(ports)), ports);
  // A hand-edited file: bad lines are skipped, the good ones kept.
  EXPECT_EQ(ParsePortState("8200 59402\nnonsense\n70000 1\n9000\n  9100   59403  \n"),
            (std::map<int, int>{{8200, 59402}, {9100, 59403}}));
}

}  // namespace
}  // namespace obgw::client
