/*
 * Ties a client connection to its relay and to the session table's count of open connections.
 * Every handler made here works on the same login state and relay, which so outlast single
 * requests.
 */
#include "gateway/gateway_connection.h"

#include <string>
#include <utility>

#include "gateway/gateway_handler.h"
#include "gateway/relay.h"
#include "gateway/session_table.h"

namespace obgw {

GatewayConnection::GatewayConnection(HttpConnection& connection)
    : relay_(std::make_unique<RelayConnection>(connection)) {}

// Covers an owner that never called closed(); after an earlier call, counted_ keeps the connection
// from being subtracted twice.
GatewayConnection::~GatewayConnection() { closed(); }

void GatewayConnection::opened() {
  if (!counted_) {
    counted_ = true;
    TheSessionTable().connectionOpened();
  }
}

void GatewayConnection::closed() {
  relay_->closeTarget();
  if (counted_) {
    counted_ = false;
    TheSessionTable().connectionClosed();
  }
}

std::unique_ptr<RequestHandler> GatewayConnection::makeHandler(HttpConnection& connection,
                                                               const SharedString& target) {
  return std::make_unique<GatewayHandler>(connection, target, *this);
}

void GatewayConnection::requestDone() {
  // Publishes the login state for other threads, so a change shows in loggedIn() only once the
  // request is done.
  loggedIn_.store(state_.loginState == LoginState::LoggedIn, std::memory_order_release);
}

void GatewayConnection::interrupt() { relay_->Interrupt(); }

std::int32_t GatewayConnection::idleExtensionSeconds() const {
  return state_.loginState == LoginState::LoggedOut ? 0 : TheSessionTable().timeoutSeconds();
}

ConnectionFactory GatewayConnections(const char* programPath, ConfigStore& config) {
  // The path is copied, but config is held by reference and must outlive the factory.
  return [path = std::string(programPath != nullptr ? programPath : ""), &config](
             int acceptedSocket, const char* remoteAddress) -> std::unique_ptr<Connection> {
    return std::make_unique<HttpConnection>(
        path.c_str(), config, acceptedSocket, remoteAddress,
        [](HttpConnection& connection) { return std::make_unique<GatewayConnection>(connection); });
  };
}

}  // namespace obgw
