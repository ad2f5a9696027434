/*
 * Builds the settings for relayed requests from time limits already read for the connection and
 * one configured number, where any nonzero value keeps targets.
 */
#include "gateway/relay_settings.h"

#include "config/config_store.h"
#include "config/settings_table.h"
#include "http/http_connection.h"

namespace obgw {

RelaySettings ReadRelaySettings(ConfigStore& config, const ReadLimits& limits) {
  RelaySettings settings;
  settings.connectSeconds = limits.relayConnect;
  settings.readSeconds = limits.relayRead;
  settings.keepTarget = ReadDecimalSetting(config, "RelayKeepTarget") != 0;
  return settings;
}

}  // namespace obgw
