/*
 * Keeps one client connection in step with the session table: opening counts it, the end of each
 * request attaches or detaches it according to the login state, and closing undoes both. Handlers
 * made for its requests work on the same login state, relay and relay settings, so what one
 * request changes is there for the next.
 */
#include "gateway/gateway_connection.h"

#include <string>
#include <utility>

#include "config/config_store.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_handler.h"
#include "gateway/relay.h"
#include "gateway/session_table.h"

namespace obgw {

GatewayConnection::GatewayConnection(HttpConnection& connection, GatewayContext& context)
    : connection_(connection), state_(context), relay_(std::make_unique<Relay>()) {
  // A "RelayAllowedPorts" changed in the key applies from the next connection on, without a reload: the
  // store holds the key's value from here, and every relay reads what it holds.
  (void)connection.config().getCurrent("RelayAllowedPorts");
}

// The flags let closed() run twice, here and earlier: the second call leaves the session table
// alone.
GatewayConnection::~GatewayConnection() { closed(); }

void GatewayConnection::opened() {
  if (!counted_) {
    counted_ = true;
    context().sessions().connectionOpened();
  }
}

void GatewayConnection::closed() {
  if (attached_) {
    attached_ = false;
    context().sessions().detachConnection(*this);
  }
  relay_->closeTarget();
  if (counted_) {
    counted_ = false;
    context().sessions().connectionClosed();
  }
}

std::unique_ptr<RequestHandler> GatewayConnection::makeHandler(HttpConnection& connection,
                                                               const SharedString& target) {
  return std::make_unique<GatewayHandler>(connection, target, state_, *relay_, relaySettings_);
}

void GatewayConnection::requestDone() {
  const bool loggedIn = state_.loginState == LoginState::LoggedIn;
  // Pairs with the acquire load in loggedIn(), which the listener calls.
  loggedIn_.store(loggedIn, std::memory_order_release);
  if (loggedIn && (!attached_ || attachedId_ != state_.sessionId.c_str())) {
    // Right after a login (a later login on this connection may name
    // another session).
    attached_ = context().sessions().attachConnection(state_.sessionId, *this);
    attachedId_ = state_.sessionId.c_str();
    // No endNow() comes from a session that is already gone, so the connection is cut here.
    if (!attached_) {
      // Ended between the login and here.
      connection_.interrupt();
    }
  } else if (!loggedIn && attached_) {
    attached_ = false;
    context().sessions().detachConnection(*this);
  }
}

void GatewayConnection::interrupt() { relay_->interrupt(); }

void GatewayConnection::endNow() { connection_.interrupt(); }

std::int32_t GatewayConnection::idleExtensionSeconds() const {
  // Only a logged-out client gets no extension; one partway through the login exchange already
  // gets the session timeout.
  return state_.loginState == LoginState::LoggedOut ? 0 : state_.context.sessions().timeoutSeconds();
}

ConnectionFactory GatewayConnections(const char* programPath, GatewayContext& context) {
  // The path is copied because the factory outlives this call, and a null one becomes empty; the
  // context is held by reference only.
  return [path = std::string(programPath != nullptr ? programPath : ""), &context](
             int acceptedSocket, const char* remoteAddress) -> std::unique_ptr<Connection> {
    return std::make_unique<HttpConnection>(path.c_str(), context.config(), acceptedSocket, remoteAddress,
                                            [&context](HttpConnection& connection) {
                                              return std::make_unique<GatewayConnection>(connection, context);
                                            });
  };
}

}  // namespace obgw
