#include "http/read_limits.h"

#include "common/text.h"
#include "config/config_store.h"

namespace obgw {

namespace {

constexpr std::int32_t kMaxLimitSeconds = 86400;

// A limit parameter: decimal seconds, 0 to 86400; anything else keeps the
// default, so a typing error never removes a limit by accident.
std::int32_t ReadLimit(ConfigStore& config, const char* name, std::int32_t fallback) {
  std::uint64_t value = 0;
  return parseWholeNumber(config.get(name), 0, kMaxLimitSeconds, value) ? static_cast<std::int32_t>(value)
                                                                        : fallback;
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
