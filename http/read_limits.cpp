#include "http/read_limits.h"

#include "config/config_store.h"
#include "config/settings_table.h"

namespace obgw {

namespace {

// A limit parameter by the settings table: decimal seconds, 0 to 86400;
// anything else is the table's default, so a typing error never removes a
// limit by accident.
std::int32_t ReadLimit(ConfigStore& config, const char* name, std::int32_t /*the table's default rules*/) {
  return static_cast<std::int32_t>(ReadDecimalSetting(config, name));
}

}  // namespace

ReadLimits ReadLimits::FromConfig(ConfigStore& config) {
  ReadLimits limits;
  limits.firstRead = ReadLimit(config, "FirstReadTimeout", limits.firstRead);
  limits.headRead = ReadLimit(config, "HeadReadTimeout", limits.headRead);
  limits.bodyRead = ReadLimit(config, "BodyReadTimeout", limits.bodyRead);
  limits.idle = ReadLimit(config, "IdleTimeout", limits.idle);
  limits.send = ReadLimit(config, "SendTimeout", limits.send);
  limits.relayConnect = ReadLimit(config, "RelayConnectTimeout", limits.relayConnect);
  limits.relayRead = ReadLimit(config, "RelayReadTimeout", limits.relayRead);
  return limits;
}

}  // namespace obgw
