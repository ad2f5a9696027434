// The control commands over the gateway's HTTP connection.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "gateway/control_commands.h"
#include "gateway/control_message.h"
#include "gateway/login_throttle.h"
#include "http/http_connection.h"
#include "platform/devices/device_list.h"

namespace obgw {
namespace {

class HttpControlConnection : public ControlConnection {
 public:
  explicit HttpControlConnection(HttpConnection& connection) : connection_(connection) {}

  bool getHeader(const char* name, SharedString& out) override { return connection_.getHeader(name, out); }
  std::int32_t readBody(char* buffer, std::int32_t maximum) override {
    return connection_.readBody(buffer, maximum);
  }
  bool sendBytes(const char* data, std::size_t length) override {
    // The control bodies are bounded far below this; refuse rather than cut.
    if (length > static_cast<std::size_t>(INT32_MAX)) {
      return false;
    }
    return connection_.sendBytes(data, static_cast<std::int32_t>(length));
  }
  void disableKeepAlive() override { connection_.disableKeepAlive(); }
  bool getVariable(const char* name, SharedString& out) override {
    return connection_.getVariable(name, out);
  }
  bool sendStatusHead(const char* status) override { return connection_.sendStatusHead(status); }
  bool endHeaders() override { return connection_.endHeaders(); }
  std::string httpDate() override { return formatHttpDate().c_str(); }
  std::string peerAddress() override { return connection_.peerAddress().c_str(); }
  void reportWarning(const char* text) override { connection_.reportWarning(text); }
  void reportAudit(Audit what, const std::string& clientName, const std::string& sessionId) override {
    EventReporter events(connection_.config());
    const std::string address = peerAddress();
    if (what == Audit::kLogout) {
      events.ReportClientLogout(clientName.c_str(), address.c_str(), sessionId.c_str());
    } else {
      events.ReportClientLogin(clientName.c_str(), address.c_str(), sessionId.c_str(),
                               what == Audit::kResumedLogin);
    }
  }
  bool holdAnswer(std::int32_t milliseconds) override { return connection_.waitWhileConnected(milliseconds); }

 private:
  HttpConnection& connection_;
};

// "DeviceDiscoveryWait": milliseconds the device list waits for answers;
// "DeviceDiscoveryInterface": the interface its search is sent from.
void ApplyDiscoverySettings(ConfigStore& config) {
  const char* value = config.get("DeviceDiscoveryWait");
  long wait = kDeviceDiscoveryWaitDefaultMs;
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    wait = std::strtol(value, &end, 10);
    if (*end != '\0') {
      wait = kDeviceDiscoveryWaitDefaultMs;
    }
  }
  // The device list clamps it to its range.
  SetDeviceDiscoveryWait(static_cast<int>(std::clamp(wait, 0L, 100000L)));
  const char* interfaceName = config.get("DeviceDiscoveryInterface");
  SetDeviceDiscoveryInterface(interfaceName != nullptr ? interfaceName : "");
}

// A decimal setting within [low, high]; anything else keeps the default.
std::int64_t NumberSetting(ConfigStore& config, const char* name, std::int64_t fallback, std::int64_t low,
                           std::int64_t high) {
  std::uint64_t value = 0;
  return parseWholeNumber(config.get(name), static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                          value)
             ? static_cast<std::int64_t>(value)
             : fallback;
}

// "LoginFailureLimit", "LoginFailureWindow", "LoginCooldown".
void ApplyLoginThrottleSettings(ConfigStore& config) {
  LoginThrottleSettings settings;
  settings.failureLimit = static_cast<std::uint32_t>(
      NumberSetting(config, "LoginFailureLimit", settings.failureLimit, 0, 1000000));
  settings.windowSeconds = NumberSetting(config, "LoginFailureWindow", settings.windowSeconds, 1, 86400);
  settings.cooldownSeconds = NumberSetting(config, "LoginCooldown", settings.cooldownSeconds, 1, 86400);
  TheLoginThrottle().configure(settings);
}

}  // namespace

void handleControlRequest(HttpConnection& connection, GatewayState& state) {
  ApplyDiscoverySettings(connection.config());
  ApplyLoginThrottleSettings(connection.config());
  HttpControlConnection control(connection);
  handleControlRequest(control, state);
}

}  // namespace obgw
