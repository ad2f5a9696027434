#include "gateway/relay_settings.h"

#include "common/text.h"
#include "config/config_store.h"
#include "http/http_connection.h"

namespace obgw {

RelaySettings ReadRelaySettings(ConfigStore& config, const ReadLimits& limits) {
  RelaySettings settings;
  settings.connectSeconds = limits.relayConnect;
  settings.readSeconds = limits.relayRead;
  std::uint64_t keep = 1;
  if (parseWholeNumber(config.get("RelayKeepTarget"), 0, 1, keep)) {
    settings.keepTarget = keep != 0;
  }
  return settings;
}

}  // namespace obgw
