/*
 * Checks how socket addresses are shown as text, how their port and family are kept, and how
 * clients are grouped for counting. FromText turns written addresses into system structures, so
 * the rows test the way back to text. The grouping works on that text, which is why an IPv4 client
 * seen through an IPv6 socket must come out dotted.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace obgw {
namespace {

// The port is given in host order and stored in network order, so a port() that failed to convert
// back would not return 4242.
SocketAddress FromText(int family, const char* text, std::uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    address.sin6_port = htons(port);
    return SocketAddress(address);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
  address.sin_port = htons(port);
  return SocketAddress(address);
}

TEST(SocketAddressTest, NamesIPv4AndMappedClientsDottedAndIPv6ClientsInTheirShortForm) {
  struct Case {
    int family;
    const char* address;
    const char* text;
  } cases[] = {
      {AF_INET, "192.0.2.7", "192.0.2.7"},
      {AF_INET, "0.0.0.0", "0.0.0.0"},
      // What a dual-stack socket reports for an IPv4 client.
      {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
      {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "::", "::"},
      {AF_INET6, "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {AF_INET6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {AF_INET6, "fd00:1::2", "fd00:1::2"},
      {AF_INET6, "fe80::1", "fe80::1"},
      // Not mapped: the IPv4-compatible form is an IPv6 address.
      {AF_INET6, "::192.0.2.7", "::192.0.2.7"},
  };
  for (const auto& c : cases) {
    const SocketAddress address = FromText(c.family, c.address, 4242);
    EXPECT_EQ(address.text(), c.text) << c.address;
    EXPECT_EQ(address.port(), 4242) << c.address;
    // The size follows the family, not the text: a mapped client prints as IPv4 but still has the
    // size of sockaddr_in6.
    EXPECT_EQ(address.size(), c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  // Without arguments the address is the IPv4 wildcard with port 0.
  EXPECT_EQ(SocketAddress().text(), "0.0.0.0");
  EXPECT_EQ(SocketAddress().port(), 0);
}

TEST(SocketAddressTest, ClientsAreCountedByIPv4AddressOrIPv6Subnet) {
  // An IPv6 client counts by its first 64 bits: 2001:db8:1:2:a:b:c:d and 2001:db8:1:2::1 both give
  // 2001:db8:1:2::/64. Text that is no address comes back unchanged, so it forms a group of its
  // own.
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      // The neighbouring subnet is another client.
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fd00:1::2", "fd00:1::/64"},
      {"::1", "::/64"},
      {"0.0.0.0", "0.0.0.0"},
      {"", ""},
      {"not:an address", "not:an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressGroup(c.address), c.group) << c.address;
  }
  // As the listener names its clients: a mapped IPv4 client by its IPv4 address.
  EXPECT_EQ(AddressGroup(FromText(AF_INET6, "::ffff:192.0.2.7", 1).text()), "192.0.2.7");
}

TEST(SocketAddressTest, WildcardOfEachFamilyTakesItsPort) {
  SocketAddress v4 = SocketAddress::Any(AF_INET, 80);
  EXPECT_EQ(v4.family(), AF_INET);
  EXPECT_EQ(v4.text(), "0.0.0.0");
  EXPECT_EQ(v4.port(), 80);
  SocketAddress v6 = SocketAddress::Any(AF_INET6);
  EXPECT_EQ(v6.family(), AF_INET6);
  EXPECT_EQ(v6.text(), "::");
  // The port can be set afterwards, and must land in the IPv6 structure.
  v6.setPort(59392);
  EXPECT_EQ(v6.port(), 59392);
}

}  // namespace
}  // namespace obgw
