// An IPv4 or IPv6 socket address, as bind(), accept() and getpeername() take
// it, and the text by which the gateway names a client.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace obgw {

class SocketAddress {
 public:
  SocketAddress() = default;
  explicit SocketAddress(const sockaddr_in& address);
  explicit SocketAddress(const sockaddr_in6& address);
  // The wildcard address of the family (0.0.0.0 or ::) at port.
  static SocketAddress Any(int family, std::uint16_t port = 0);

  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  void setPort(std::uint16_t port);

  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  // The length of the family's address, for bind() and connect().
  socklen_t size() const;
  // Room for any family, for accept(), getsockname() and getpeername().
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }

  // How the gateway names the address: dotted IPv4, also for an IPv4-mapped
  // IPv6 address (a dual-stack socket sees IPv4 clients as ::ffff:a.b.c.d,
  // and events, throttles and the access log must name them as before);
  // otherwise the RFC 5952 text ("2001:db8::1"). "0.0.0.0" for no address.
  std::string text() const;

 private:
  sockaddr_storage storage_{};
};

// What the gateway counts a client's connections by, from the text of its
// address: an IPv4 address as it is; an IPv6 address by its /64
// ("2001:db8:1:2::/64"), since one client holds a whole subnet (privacy
// addresses change within it, and a peer could take a fresh address for
// every connection). Any other text as it is.
std::string AddressGroup(const std::string& address);

// Whether this host serves IPv6 on one socket: an IPv6 socket can be made and
// bound to [::] with IPv4-mapped addresses allowed. False where the kernel
// has no IPv6 (socket() fails with EAFNOSUPPORT) or it is switched off (the
// bind fails); the listener then stays IPv4 only.
bool DualStackAvailable();

// Lets an IPv6 socket take IPv4 clients too (IPV6_V6ONLY off), whatever the
// system's default (net.ipv6.bindv6only).
bool AllowIPv4Mapped(int handle);

}  // namespace obgw
