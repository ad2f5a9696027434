// The gateway's request handler. POST to "*" is a control request, answered
// by the control commands for any client; every other GET and POST of a
// logged-in client with a live session is relayed to the HTTP server on
// kRelayHost at the port of its Host header, when that port is allowed
// (gateway/relay_ports.h), and the response streamed back unchanged
// (gateway/relay.h). Every other method keeps the base class's 501 refusal.
#pragma once

#include <cstdint>
#include <optional>

#include "common/shared_string.h"
#include "gateway/control_commands.h"
#include "gateway/relay.h"
#include "gateway/relay_settings.h"
#include "http/request_handler.h"

namespace obgw {

class RelayPorts;

// Warning lines a minute, per client address, of relay targets refused for
// their port; the rest are counted in one summary line.
inline constexpr std::uint32_t kRefusedPortLinesPerMinute = 5;

class GatewayHandler : public RequestHandler {
 public:
  // The state, the relay and its settings are those of the connection's
  // protocol; the settings are read on the connection's first relayed
  // request.
  GatewayHandler(HttpConnection& connection, const SharedString& target, GatewayState& state, Relay& relay,
                 std::optional<RelaySettings>& relaySettings);
  ~GatewayHandler() override;

  void onGet() override;
  void onPost() override;

  SharedString target;
  GatewayState& state;

 private:
  // True when the client may be relayed; otherwise answers 500 after the
  // event of the method.
  bool admitRelay(const char* method);
  // True when the relay may connect to port; otherwise answers 403, keeping
  // the connection, after the throttled warning.
  bool admitPort(std::uint16_t port);
  void reportError(const char* text);
  const RelaySettings& relaySettings();
  // relayRequest, with the relay's counts and its line in the access log.
  void relayAndLog();
  // Relays the current request to the local server its Host header names,
  // streams the answer back and answers what the relay could not. What the
  // relay did (nothing, for a request refused before it).
  RelayOutcome relayRequest();
  // The client connection's part of an exchange's end: its keep-alive, and
  // the answer or event of a failure.
  void concludeRelay(std::int32_t port, RelayOutcome& outcome);
  // The one place a failure before the target answered becomes its error
  // event and the client's answer (503, 504 or 500; the connection closes).
  void answerRelayFailure(const RelayOutcome& outcome);
  // A response the relay cannot pass on as it came (reason, for the error
  // event): 502 when nothing of it has gone to the client, and no access
  // line then (its status is dropped), else the close.
  void refuseResponse(std::int32_t port, const char* reason, RelayOutcome& outcome);

  Relay& relay_;
  std::optional<RelaySettings>& relaySettings_;
};

}  // namespace obgw
