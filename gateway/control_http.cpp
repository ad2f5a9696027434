// The control commands over the gateway's HTTP connection.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "config/config_store.h"
#include "config/gateway_settings.h"
#include "events/event_reporter.h"
#include "gateway/control_commands.h"
#include "gateway/control_message.h"
#include "gateway/gateway_context.h"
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
  bool willClose() override { return !connection_.keepAlive(); }
  bool getVariable(const char* name, SharedString& out) override {
    return connection_.getVariable(name, out);
  }
  bool sendStatusHead(const char* status) override { return connection_.sendStatusHead(status); }
  bool endHeaders() override { return connection_.endHeaders(); }
  std::string httpDate() override { return formatHttpDate().c_str(); }
  std::string peerAddress() override { return connection_.peerAddress().c_str(); }
  void reportWarning(const char* text) override { connection_.reportWarning(text); }
  void reportAudit(Audit what, const std::string& clientName, const std::string& sessionId) override {
    EventReporter events(connection_.config(), connection_.eventSink());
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

}  // namespace

void ApplyControlSettings(GatewayContext& context, const GatewaySettings& settings) {
  SetDeviceDiscoveryWait(settings.deviceDiscoveryWaitMs);
  SetDeviceDiscoveryInterface(settings.deviceDiscoveryInterface);
  LoginThrottleSettings throttle;
  throttle.failureLimit = settings.loginFailureLimit.value_or(throttle.failureLimit);
  throttle.windowSeconds = settings.loginFailureWindowSeconds.value_or(throttle.windowSeconds);
  throttle.cooldownSeconds = settings.loginCooldownSeconds.value_or(throttle.cooldownSeconds);
  context.throttle().configure(throttle);
}

// The inner call picks the overload for ControlConnection, since the adapter is not an
// HttpConnection, so this does not call itself. The adapter lives on the stack for this one
// request.
void handleControlRequest(HttpConnection& connection, GatewayState& state) {
  HttpControlConnection control(connection);
  handleControlRequest(control, state);
}

}  // namespace obgw
