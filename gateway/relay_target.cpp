/*
 * Turns a client's Host value into a port, and builds and compares the socket addresses that
 * requests are relayed to. relayPortOfHost takes nothing but the port from the text, and Loopback
 * joins a port to the fixed address.
 */
#include "gateway/relay_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>

namespace obgw {

std::int32_t relayPortOfHost(const char* host) {
  if (host == nullptr || std::strncmp(host, kRelayHost, sizeof kRelayHost - 1) != 0) {
    return -1;
  }
  const char* colon = std::strchr(host, ':');
  if (colon == nullptr) {
    return 0;
  }
  // Only the port comes from the client, and only as a plain port number:
  // anything that atoi would read as 0 or as something else is refused.
  std::int32_t port = 0;
  const char* p = colon + 1;
  if (*p == '\0') {
    return -1;
  }
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
    port = port * 10 + (*p - '0');
    if (port > 65535) {
      return -1;
    }
  }
  return port >= 1 ? port : -1;
}

RelayTarget RelayTarget::Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  (void)::inet_pton(AF_INET, kRelayHost, &address.sin_addr);
  return RelayTarget(SocketAddress(address));
}

bool RelayTarget::sameAs(const RelayTarget& other) const {
  const sockaddr* a = address_.data();
  const sockaddr* b = other.address_.data();
  // The families must match before the casts below, which read both addresses as the same kind.
  // Fields are compared instead of whole structures, so padding plays no part.
  if (a->sa_family != b->sa_family || address_.port() != other.address_.port()) {
    return false;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
}

}  // namespace obgw
