#include "http/read_limits.h"

#include "config/config_store.h"
#include "config/settings_table.h"

namespace obgw {

template <typename Reader>
ReadLimits ReadLimits::Each(Reader reader) {
  ReadLimits limits{Zero{}};
  limits.firstRead = reader("FirstReadTimeout");
  limits.headRead = reader("HeadReadTimeout");
  limits.bodyRead = reader("BodyReadTimeout");
  limits.idle = reader("IdleTimeout");
  limits.send = reader("SendTimeout");
  limits.relayConnect = reader("RelayConnectTimeout");
  limits.relayRead = reader("RelayReadTimeout");
  return limits;
}

ReadLimits::ReadLimits() {
  // Looked up once: every connection starts from them.
  static const ReadLimits defaults = Each([](const char* name) {
    return static_cast<std::int32_t>(ParseSetting(*FindSetting(name), nullptr).number);
  });
  *this = defaults;
}

// Decimal seconds, 0 to 86400, by the settings table; anything else is the
// table's default, so a typing error never removes a limit by accident.
ReadLimits ReadLimits::FromConfig(ConfigStore& config) {
  return Each(
      [&config](const char* name) { return static_cast<std::int32_t>(ReadDecimalSetting(config, name)); });
}

}  // namespace obgw
