// The form of "MetricsAddress": where the gateway's monitoring answer listens, read by the settings
// table's check and by the metrics server alike.
#pragma once

#include <sys/socket.h>

#include <string>

namespace obgw {

// "127.0.0.1:9464", "[::1]:9464": a loopback address (127.0.0.0/8 or ::1)
// and a port of 1 to 65535. False, with what is wrong in error, otherwise.
bool ParseMetricsAddress(const std::string& text, sockaddr_storage& address, socklen_t& length,
                         std::string& error);

}  // namespace obgw
