// The gateway protocol's side of one client connection: where the client
// stands in the login exchange, its session, the relay to the media servers
// that its requests share, and what the listener and the request loop ask of
// it (logged in or not, how long to wait for a next request).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateway/control_commands.h"
#include "gateway/relay_settings.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "net/connection.h"

namespace obgw {

class GatewayContext;
class Relay;

class GatewayConnection : public ConnectionProtocol, public SessionConnection {
 public:
  // The context must outlive the connection.
  GatewayConnection(HttpConnection& connection, GatewayContext& context);
  ~GatewayConnection() override;

  // Counted by the session table while open (on-demand listening).
  void opened() override;
  // Closes the relay's target connection and leaves the count.
  void closed() override;
  std::unique_ptr<RequestHandler> makeHandler(HttpConnection& connection,
                                              const SharedString& target) override;
  void requestDone() override;
  void interrupt() override;
  // The session ended (its client removed, or by the administrator): the
  // connection closes, its relay in flight stops. From any thread.
  void endNow() override;
  bool loggedIn() const override { return loggedIn_.load(std::memory_order_acquire); }
  // A logged-in client renews its session once per session timeout on this
  // connection; waiting less would drop it between two renewals.
  std::int32_t idleExtensionSeconds() const override;

  GatewayState& state() { return state_; }
  GatewayContext& context() { return state_.context; }

 private:
  HttpConnection& connection_;
  GatewayState state_;
  // Made with the connection and kept to its end, so that interrupt() never
  // meets a relay that is going.
  const std::unique_ptr<Relay> relay_;
  // Read on the first relayed request, then kept to the connection's end.
  std::optional<RelaySettings> relaySettings_;
  // Read by the listener, which ends connections that never logged in first
  // when every thread is taken.
  std::atomic<bool> loggedIn_{false};
  bool counted_ = false;
  // Attached to its session in the table, so that ending it cuts this one.
  bool attached_ = false;
  std::string attachedId_;
};

// The listener's factory of the gateway's connections, all serving in the
// context (which must outlive them) and reading its configuration.
ConnectionFactory GatewayConnections(const char* programPath, GatewayContext& context);

}  // namespace obgw
