/*
 * Keeps an IPv4 or IPv6 address in one sockaddr_storage and picks the view of it by the stored
 * family each time the port, length or text is asked for. AddressGroup works on such a text and
 * cuts an IPv6 address down to its /64. The last two functions find out whether one IPv6 socket
 * can serve both families.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace obgw {

SocketAddress::SocketAddress(const sockaddr_in& address) { std::memcpy(&storage_, &address, sizeof address); }

SocketAddress::SocketAddress(const sockaddr_in6& address) {
  std::memcpy(&storage_, &address, sizeof address);
}

SocketAddress SocketAddress::Any(int family, std::uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    return SocketAddress(any);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  return SocketAddress(any);
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  if (family() == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  return 0;
}

void SocketAddress::setPort(std::uint16_t port) {
  if (family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
  } else if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  }
}

socklen_t SocketAddress::size() const {
  // An address with no family yet gets the IPv4 length too.
  return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string SocketAddress::text() const {
  char text[INET6_ADDRSTRLEN] = "0.0.0.0";
  if (family() == AF_INET) {
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text) ==
        nullptr) {
      return "0.0.0.0";
    }
  } else if (family() == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&address) != 0;
    // An IPv4-mapped address keeps its IPv4 part in the last four of the 16 bytes, so inet_ntop()
    // reads from byte 12 as AF_INET.
    const void* bytes = mapped ? static_cast<const void*>(&address.s6_addr[12]) : &address;
    if (::inet_ntop(mapped ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr) {
      return "0.0.0.0";
    }
  }
  return text;
}

std::string AddressGroup(const std::string& address) {
  in6_addr parsed{};
  // Mapped addresses have to come here dotted, as text() writes them: in colon form they would all
  // land in the one group ::/64.
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
    return address;
  }
  std::fill(std::begin(parsed.s6_addr) + 8, std::end(parsed.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = "";
  if (::inet_ntop(AF_INET6, &parsed, text, sizeof text) == nullptr) {
    return address;
  }
  return std::string(text) + "/64";
}

bool AllowIPv4Mapped(int handle) {
  const int off = 0;
  return ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

bool DualStackAvailable() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  // Port 0 lets the kernel pick a free port, so the probe does not collide with a listener already
  // bound. IPV6_V6ONLY is cleared first, as a bound socket no longer takes the change.
  const SocketAddress any = SocketAddress::Any(AF_INET6);
  const bool usable = AllowIPv4Mapped(probe) && ::bind(probe, any.data(), any.size()) == 0;
  ::close(probe);
  return usable;
}

}  // namespace obgw
