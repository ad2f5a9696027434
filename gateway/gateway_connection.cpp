#include "gateway/gateway_connection.h"

#include <string>
#include <utility>

#include "gateway/gateway_handler.h"
#include "gateway/relay.h"
#include "gateway/session_table.h"

namespace obgw {

GatewayConnection::GatewayConnection(HttpConnection& connection)
    : connection_(connection), relay_(std::make_unique<Relay>()) {}

GatewayConnection::~GatewayConnection() { closed(); }

void GatewayConnection::opened() {
  if (!counted_) {
    counted_ = true;
    TheSessionTable().connectionOpened();
  }
}

void GatewayConnection::closed() {
  if (attached_) {
    attached_ = false;
    TheSessionTable().detachConnection(*this);
  }
  relay_->closeTarget();
  if (counted_) {
    counted_ = false;
    TheSessionTable().connectionClosed();
  }
}

std::unique_ptr<RequestHandler> GatewayConnection::makeHandler(HttpConnection& connection,
                                                               const SharedString& target) {
  return std::make_unique<GatewayHandler>(connection, target, state_, *relay_, relaySettings_);
}

void GatewayConnection::requestDone() {
  const bool loggedIn = state_.loginState == LoginState::LoggedIn;
  loggedIn_.store(loggedIn, std::memory_order_release);
  if (loggedIn && (!attached_ || attachedId_ != state_.sessionId.c_str())) {
    // Right after a login (a later login on this connection may name
    // another session).
    attached_ = TheSessionTable().attachConnection(state_.sessionId, *this);
    attachedId_ = state_.sessionId.c_str();
    if (!attached_) {
      // Ended between the login and here.
      connection_.interrupt();
    }
  } else if (!loggedIn && attached_) {
    attached_ = false;
    TheSessionTable().detachConnection(*this);
  }
}

void GatewayConnection::interrupt() { relay_->interrupt(); }

void GatewayConnection::endNow() { connection_.interrupt(); }

std::int32_t GatewayConnection::idleExtensionSeconds() const {
  return state_.loginState == LoginState::LoggedOut ? 0 : TheSessionTable().timeoutSeconds();
}

ConnectionFactory GatewayConnections(const char* programPath, ConfigStore& config) {
  return [path = std::string(programPath != nullptr ? programPath : ""), &config](
             int acceptedSocket, const char* remoteAddress) -> std::unique_ptr<Connection> {
    return std::make_unique<HttpConnection>(
        path.c_str(), config, acceptedSocket, remoteAddress,
        [](HttpConnection& connection) { return std::make_unique<GatewayConnection>(connection); });
  };
}

}  // namespace obgw
