// The control commands of the RMAP protocol: "GetMachineID", "Login1",
// "Login2", "ExtendSession", "GetDeviceList" and "Logout", carried in POST
// requests to the target "*". The login proves with MD5 that both sides hold
// the client's two registered secrets; the session it yields outlives the
// connection, the login state does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/shared_string.h"
#include "gateway/session_table.h"

namespace obgw {

class ControlConnection;
class GatewayContext;
class HttpConnection;
class Obpsdb;
class SessionTable;

// The largest control request body accepted.
inline constexpr std::uint32_t kControlMaxBodyLength = 4096;

// Where a connection stands in the login exchange.
enum class LoginState : std::int32_t {
  LoggedOut,   // a new connection, or after "Logout"
  Challenged,  // "Login1" done
  LoggedIn,    // "Login2" done
};

// The gateway protocol's state of one connection, kept by its
// GatewayConnection (gateway/gateway_connection.h). Secrets are kept in
// network byte order.
struct GatewayState {
  explicit GatewayState(GatewayContext& context) : context(context) {}

  // What the connection shares with the others of its run: the session
  // table, the login throttle, the registration database.
  GatewayContext& context;
  LoginState loginState = LoginState::LoggedOut;
  SessionSecret serverSecret{};
  SessionSecret clientSecret{};
  SessionSecret serverNonce{};
  SharedString sessionId;
};

// Handles one control request (a POST to "*"): reads and checks the body,
// runs the command and writes the response. When the connection is to close
// afterwards, keep-alive has been switched off on it. Called by the gateway
// handler's onPost on the connection's thread.
void handleControlRequest(HttpConnection& connection, GatewayState& state);

// The device discovery parameters and the context's login throttle from the
// settings; at the run's start and at each resume (and by any other server
// of gateway connections).
struct GatewaySettings;
void ApplyControlSettings(GatewayContext& context, const GatewaySettings& settings);

// The same over any connection (tests, tools); the commands use what the
// state's context holds.
void handleControlRequest(ControlConnection& connection, GatewayState& state);

// Ends every live session whose client is no longer in the registration
// database (removed, or registered again with new secrets), with its
// connections; their owners, for the events. Ends nothing when the database
// cannot be read whole: a damaged or locked file revokes no one. Cheap while
// the file is unchanged (a stat); the service runs it every half second.
std::vector<SessionOwner> EndRevokedSessions(SessionTable& sessions, const Obpsdb& database);

}  // namespace obgw
