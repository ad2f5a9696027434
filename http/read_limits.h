// The time limits on the waits of a client connection.
#pragma once

#include <cstdint>

namespace obgw {

class ConfigStore;

// Time limits on the waits of a connection, in seconds; 0 means no limit. Read
// from the configuration parameters of the same names (decimal seconds,
// 0 to 86400; a missing or malformed value gives the default).
struct ReadLimits {
  // The settings table's defaults (written there only).
  ReadLimits();

  // "FirstReadTimeout": the client hello after the accept, and each read of
  // the TLS handshake.
  std::int32_t firstRead = 0;
  // "HeadReadTimeout": the whole head of a request, from its first bytes.
  std::int32_t headRead = 0;
  // "BodyReadTimeout": each read of a request body.
  std::int32_t bodyRead = 0;
  // "IdleTimeout": the wait for the first bytes of a request. While the
  // connection is logged in it is at least the session timeout plus this.
  std::int32_t idle = 0;
  // "SendTimeout": a write to the client that makes no progress this long
  // ends the connection.
  std::int32_t send = 0;
  // "RelayConnectTimeout": the connect to a media server.
  std::int32_t relayConnect = 0;
  // "RelayReadTimeout": each wait for bytes from a media server.
  std::int32_t relayRead = 0;

  static ReadLimits FromConfig(ConfigStore& config);

 private:
  // Every limit per name, through reader (the stored value or the default).
  template <typename Reader>
  static ReadLimits Each(Reader reader);
  struct Zero {};
  explicit ReadLimits(Zero /*unused*/) {}
};

}  // namespace obgw
