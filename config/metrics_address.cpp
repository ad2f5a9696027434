#include "config/metrics_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>

namespace obgw {

bool ParseMetricsAddress(const std::string& text, sockaddr_storage& address, socklen_t& length,
                         std::string& error) {
  address = sockaddr_storage{};
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "an IPv6 address needs the form [::1]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "no port: the form is 127.0.0.1:PORT or [::1]:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:80" is an IPv6 address of its own: the port needs the brackets.
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address needs the form [::1]:PORT";
      return false;
    }
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
    error = "the port is not 1 to 65535";
    return false;
  }
  const auto number = static_cast<std::uint16_t>(std::atoi(port.c_str()));
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // Only this PC may ask: 127.0.0.0/8.
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      error = host + " is not a loopback address";
      return false;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr = v4;
    in->sin_port = htons(number);
    length = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) == 0) {
      error = host + " is not a loopback address";
      return false;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6;
    in6->sin6_port = htons(number);
    length = sizeof(sockaddr_in6);
    return true;
  }
  error = "\"" + host + "\" is not an IP address";
  return false;
}

}  // namespace obgw
