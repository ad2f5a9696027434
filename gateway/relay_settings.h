// The settings a relay works by, read once per client connection (on its
// first relayed request) and handed to each exchange.
#pragma once

#include <cstdint>

namespace obgw {

class ConfigStore;
struct ReadLimits;

struct RelaySettings {
  // "RelayConnectTimeout": seconds the connect to a target may take; 0 for
  // the system's own limit.
  std::int32_t connectSeconds = 10;
  // "RelayReadTimeout": seconds each wait for the target's bytes, and each
  // send of the request to it, may take; 0 for no limit.
  std::int32_t readSeconds = 60;
  // "RelayKeepTarget" not 0: a target connection that may serve the next
  // request is kept for it.
  bool keepTarget = true;
};

// The time limits come from the connection's read limits, which read them
// already; a missing or malformed "RelayKeepTarget" keeps the default.
RelaySettings ReadRelaySettings(ConfigStore& config, const ReadLimits& limits);

}  // namespace obgw
