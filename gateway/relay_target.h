// Where a relayed request goes. The client names only a port: the address is
// always this PC's loopback one, kRelayHost. The relay itself takes any
// stream socket address, so another kind of target is only another way of
// making a RelayTarget.
#pragma once

#include <cstdint>

#include "net/socket_address.h"

namespace obgw {

// The one host a relayed request may name and reach: the media servers on
// this PC.
inline constexpr char kRelayHost[] = "127.0.0.1";

// The port of a Host value: kRelayHost first, then the first ":" and a
// decimal port from 1 to 65535 and nothing else. 0 when there is no ":",
// -1 when the value does not begin with kRelayHost or the port is not such
// a number.
std::int32_t relayPortOfHost(const char* host);

class RelayTarget {
 public:
  explicit RelayTarget(const SocketAddress& address) : address_(address) {}
  // kRelayHost at port.
  static RelayTarget Loopback(std::uint16_t port);

  const SocketAddress& address() const { return address_; }
  // The same family, address and port: a kept connection to one may serve
  // the other.
  bool sameAs(const RelayTarget& other) const;

 private:
  SocketAddress address_;
};

}  // namespace obgw
