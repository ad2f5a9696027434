// The gateway's request handler. POST to "*" is a control request, answered
// by the control commands for any client; every other GET and POST of a
// logged-in client with a live session is relayed to the HTTP server on
// 127.0.0.1 at the port of its Host header, when that port is allowed
// (gateway/relay_ports.h), and the response streamed back unchanged. Every other method keeps the base
// class's 501 refusal.
#pragma once

#include <cstdint>

#include "common/shared_string.h"
#include "gateway/control_commands.h"
#include "http/request_handler.h"

namespace obgw {

class GatewayConnection;
class RelayConnection;
struct RelayFailure;
class RelayPorts;

// Warning lines a minute, per client address, of relay targets refused for
// their port; the rest are counted in one summary line.
inline constexpr std::uint32_t kRefusedPortLinesPerMinute = 5;

class GatewayHandler : public RequestHandler {
 public:
  // The state and the relay are those of the connection's protocol.
  GatewayHandler(HttpConnection& connection, const SharedString& target, GatewayConnection& gateway);
  ~GatewayHandler() override;

  void onGet() override;
  void onPost() override;

  // Relays the current request to the local server its Host header names
  // and streams the answer back. Shared by onGet and onPost.
  void relayRequest();

  SharedString target;
  RelayConnection* relay;
  GatewayState& state;

 private:
  // True when the client may be relayed; otherwise answers 500 after the
  // event of the method.
  bool admitRelay(const char* method);
  // True when the relay may connect to port; otherwise answers 403, keeping
  // the connection, after the throttled warning.
  bool admitPort(std::uint16_t port);
  void reportWarning(const char* text);
  void reportError(const char* text);
  // The one place a relay failure becomes its error event and the client's
  // answer (503, 504 or 500; the connection closes).
  void answerRelayFailure(const RelayFailure& failure);
  // A response the relay cannot pass on as it came (reason, for the error
  // event): 502 when nothing of it has gone to the client, else the close.
  // The target connection is not kept.
  void refuseResponse(std::int32_t port, const char* reason);
  void refuseHeadTooLong(std::int32_t port);
  // The request head and its Content-Length body to the target.
  bool sendRequestToTarget();
  // The response parts; each answers false once the relay has to stop.
  // relayChunkedBody goes on from what queueForClient has gathered.
  bool relayChunkedBody();
  bool relayBodyOfLength(std::uint64_t length, const char* head, std::int32_t headLength);
  // Until the target closes; switches the client's keep-alive off.
  void relayBodyUntilClose(const char* head, std::int32_t headLength);
  bool sendToClient(const void* data, std::int32_t length);
  // Bytes gathered in the relay's piece buffer, written when it is full.
  bool queueForClient(const void* data, std::int32_t length);
  bool flushToClient();
  // Writes what is gathered unless the next read needs no wait.
  bool flushBeforeWait();
  // relayRequest, then its line in the access log (relay_summary.cpp).
  void relayAndLog();

  // What the access log says of the request being relayed.
  int relayedStatus_ = 0;
  std::int32_t relayedHeadLength_ = 0;
  std::uint64_t relayedBytes_ = 0;
  // Bytes gathered by queueForClient and not written yet.
  std::int32_t queued_ = 0;
};

// The allow-list of relay ports the handlers check; null (the default) means
// TheRelayPorts(). For tests.
void SetGatewayRelayPorts(RelayPorts* ports);

// The port of a Host value: "127.0.0.1" first, then the first ":" and a
// decimal port from 1 to 65535 and nothing else. 0 when there is no ":",
// -1 when the value does not begin with "127.0.0.1" or the port is not
// such a number.
std::int32_t relayPortOfHost(const char* host);

// A decimal length the way atoi reads it (blanks, a sign, digits), but in
// 64 bits, so that bodies beyond 2 GiB keep their length. Negative values
// come back as 0.
std::uint64_t relayLengthValue(const char* text);

// How the body of a relayed response is delimited.
enum class ResponseFraming {
  HeadOnly,    // no body: HEAD, 1xx, 204, 304, or a Content-Length below 1
  Chunked,     // Transfer-Encoding exactly "chunked"
  Length,      // a positive Content-Length
  UntilClose,  // neither: the body runs until the target closes
};

// The framing of a response from the request method (HEAD or not), the
// status and the values of Transfer-Encoding and Content-Length (null or
// empty when missing).
ResponseFraming relayResponseFraming(bool headRequest, int status, const char* transferEncoding,
                                     const char* contentLength);

// Whether a message with this start line (a request line or a status line)
// and Connection value lets its connection carry another request: not with
// a "close" token; HTTP/1.1 otherwise, any other version only with
// "keep-alive". Tokens in any letter case.
bool relayHeadAllowsReuse(const char* startLine, const char* connectionValue);

// The status code of a response head ("HTTP/1.1 206 Partial Content"), or 0
// when it does not start with one.
int relayStatusOfHead(const char* head, std::int32_t length);

}  // namespace obgw
