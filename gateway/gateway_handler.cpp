#include "gateway/gateway_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/status_board.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "gateway/gateway_context.h"
#include "gateway/relay_framing.h"
#include "gateway/relay_ports.h"
#include "gateway/relay_summary.h"
#include "gateway/relay_target.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"

namespace obgw {

namespace {

constexpr char kInternalError[] = "500 Internal Server Error";
constexpr char kForbidden[] = "403 Forbidden";
// A refused request keeps its connection, so its body is read past; one
// longer than this is not worth reading, and the connection closes instead.
constexpr std::uint64_t kRefusedBodyReadLimit = std::uint64_t{64} * 1024;

// One throttle for every client's refused relay targets: a client trying
// every port adds a few lines a minute, not one per port.
EventThrottle& RefusedPortThrottle() {
  static EventThrottle throttle(kRefusedPortLinesPerMinute, 60);
  return throttle;
}

// The relay's way to the client: the connection's body reader and writer,
// and its socket to watch.
class ClientSide final : public RelayClient {
 public:
  ClientSide(HttpConnection& connection, StatusBoard& board) : connection_(connection), board_(board) {}

  std::int32_t readRequestBody(void* buffer, std::int32_t maximum) override {
    return connection_.readBody(buffer, maximum);
  }
  bool send(const void* data, std::int32_t length) override {
    board_.relayedBytes.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
    // The relay waits on the media server between its pieces: none is held.
    return connection_.streamResponse() && connection_.sendBytes(data, length);
  }
  int goneHandle() const override { return connection_.clientHandle(); }

 private:
  HttpConnection& connection_;
  StatusBoard& board_;
};

// The current request as the relay takes it, with the texts it points into.
struct CurrentRequest {
  explicit CurrentRequest(HttpConnection& connection) {
    SharedString length;
    SharedString value;
    method = connection.requestLine().method;
    line = connection.requestLine().text;
    connection.getHeader("Connection", connectionValue);
    const bool hasLength = connection.getHeader("Content-Length", length);
    const RequestHead& head = connection.requestHead();
    relayed.head = head.data.get();
    relayed.headLength = static_cast<std::int32_t>(head.headEnd);
    relayed.bodyLength = hasLength ? relayLengthValue(length.c_str()) : 0;
    relayed.headRequest = method.equals("HEAD");
    // Sent again when a kept connection turns out closed: only a request
    // without a body, whose repetition changes nothing.
    relayed.repeatable = (method.equals("GET") || relayed.headRequest) && !hasLength &&
                         !connection.getHeader("Transfer-Encoding", value);
    relayed.requestLine = line.c_str();
    relayed.connection = connectionValue.c_str();
  }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;

  SharedString method;
  SharedString line;
  SharedString connectionValue;
  RelayRequest relayed;
};

}  // namespace

GatewayHandler::GatewayHandler(HttpConnection& connection, const SharedString& target, GatewayState& state,
                               Relay& relay, std::optional<RelaySettings>& relaySettings)
    : RequestHandler(connection),
      target(target),
      state(state),
      relay_(relay),
      relaySettings_(relaySettings) {}

GatewayHandler::~GatewayHandler() = default;

void GatewayHandler::reportError(const char* text) {
  EventReporter(connection.config(), connection.eventSink()).ReportText(EVENTLOG_ERROR_TYPE, text);
}

bool GatewayHandler::admitRelay(const char* method) {
  SharedString text;
  if (state.loginState != LoginState::LoggedIn) {
    text.format("%s attempted without login from host: %s", method, connection.peerAddress().c_str());
    // Written once the refusal has gone: a scanner's or a stray client's
    // request does not wait for the event file.
    // (The handler is gone by then; the connection is not.)
    connection.afterAnswer([&http = connection, text] {
      EventReporter events(http.config(), http.eventSink());
      (void)ReportNoiseWarning(events, http.peerAddress().c_str(), "Requests without login", text.c_str());
    });
    connection.sendBodylessResponse(kInternalError);
    return false;
  }
  if (!state.context.sessions().isSessionValid(state.sessionId)) {
    text.format("%s failed for session timeout from host: %s", method, connection.peerAddress().c_str());
    reportError(text.c_str());
    connection.sendBodylessResponse(kInternalError);
    return false;
  }
  return true;
}

bool GatewayHandler::admitPort(std::uint16_t port) {
  RelayPorts& ports = state.context.relayPorts();
  EventReporter events(connection.config(), connection.eventSink());
  if (ports.applySetting(connection.config().get("RelayAllowedPorts")) ==
      RelayPorts::SettingChange::Malformed) {
    events.ReportParameterInvalid("RelayAllowedPorts");
  }
  if (ports.check(port) != RelayPorts::Verdict::Refused) {
    return true;
  }
  const SharedString peer = connection.peerAddress();
  SharedString text;
  text.format("Relay to port %d refused: not a media server port (RelayAllowedPorts) from host: %s",
              static_cast<int>(port), peer.c_str());
  (void)ReportThrottledWarning(events, RefusedPortThrottle(), peer.c_str(), "Relay to a port refused",
                               text.c_str());

  // The body, if any, is read past so that the connection can go on; a body
  // of unknown length or a long one closes it instead.
  SharedString value;
  if (connection.getHeader("Transfer-Encoding", value)) {
    connection.disableKeepAlive();
  } else if (connection.getHeader("Content-Length", value)) {
    std::uint64_t missing = relayLengthValue(value.c_str());
    if (missing > kRefusedBodyReadLimit) {
      connection.disableKeepAlive();
      missing = 0;
    }
    char piece[Relay::PieceSize];
    while (missing > 0) {
      const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, sizeof piece));
      const std::int32_t got = connection.readBody(piece, want);
      if (got <= 0) {
        connection.disableKeepAlive();
        break;
      }
      missing -= static_cast<std::uint64_t>(got);
    }
  }
  if (!connection.sendEmptyResponse(kForbidden)) {
    connection.disableKeepAlive();
  }
  return false;
}

void GatewayHandler::onGet() {
  if (admitRelay("GET")) {
    relayAndLog();
  }
}

void GatewayHandler::onPost() {
  if (target.equals("*")) {
    handleControlRequest(connection, state);
    return;
  }
  if (admitRelay("POST")) {
    relayAndLog();
  }
}

const RelaySettings& GatewayHandler::relaySettings() {
  if (!relaySettings_.has_value()) {
    relaySettings_ = ReadRelaySettings(connection.config(), connection.limits());
  }
  return *relaySettings_;
}

void GatewayHandler::relayAndLog() {
  RelaySummary summary(connection, state.context, state.sessionId);
  summary.finish(relayRequest());
}

RelayOutcome GatewayHandler::relayRequest() {
  RelayOutcome outcome;
  SharedString host;
  if (!connection.getHeader("Host", host)) {
    connection.sendBodylessResponse("400 Bad Request");
    return outcome;
  }
  const std::int32_t port = relayPortOfHost(host.c_str());
  if (port <= 0) {
    connection.sendBodylessResponse(kInternalError);
    return outcome;
  }
  if (!admitPort(static_cast<std::uint16_t>(port))) {
    return outcome;
  }
  const CurrentRequest request(connection);
  ClientSide client(connection, state.context.board());
  // The client picks only the port; the relay's target is always this PC.
  outcome = relay_.exchange(RelayTarget::Loopback(static_cast<std::uint16_t>(port)), request.relayed,
                            relaySettings(), client);
  concludeRelay(port, outcome);
  return outcome;
}

void GatewayHandler::concludeRelay(std::int32_t port, RelayOutcome& outcome) {
  if (!outcome.clientMayContinue) {
    connection.disableKeepAlive();
  }
  SharedString reason;
  switch (outcome.failure) {
    case RelayFailure::NoSocket:
    case RelayFailure::ConnectTimedOut:
    case RelayFailure::ConnectFailed:
    case RelayFailure::AnswerTimedOut:
      answerRelayFailure(outcome);
      break;
    case RelayFailure::HeadTooLong:
      reason.format("a response head beyond %u bytes", TargetStream::MaxHeadLength);
      refuseResponse(port, reason.c_str(), outcome);
      break;
    case RelayFailure::UnframableHead:
      refuseResponse(port, framingFaultText(outcome.fault), outcome);
      break;
    case RelayFailure::LineTooLong:
      reason.format("a chunk-size or trailer line beyond %zu bytes", TargetStream::MaxLineLength);
      refuseResponse(port, reason.c_str(), outcome);
      break;
    case RelayFailure::IllegalChunkSize:
      reportError("Illegal chunk size");
      break;
    case RelayFailure::ChunkDataCrlfExpected:
      reportError("Chunk data CRLF expected");
      break;
    case RelayFailure::None:
    case RelayFailure::RequestNotSent:
    case RelayFailure::RequestBodyCut:
    case RelayFailure::TargetClosed:
    case RelayFailure::TargetFailed:
    case RelayFailure::TimedOut:
    case RelayFailure::ClientGone:
    case RelayFailure::ClientFailed:
      break;
  }
}

void GatewayHandler::answerRelayFailure(const RelayOutcome& outcome) {
  SharedString text;
  const char* status = kInternalError;
  switch (outcome.failure) {
    case RelayFailure::NoSocket:
      text.format("socket() cant open err = %d", outcome.error);
      status = "503 Service Unavailable";
      break;
    case RelayFailure::ConnectTimedOut:
      text.format("target server did not accept the connection within %d seconds",
                  relaySettings().connectSeconds);
      status = "504 Gateway Timeout";
      break;
    case RelayFailure::ConnectFailed:
      text.format("target server cant connect err = %d", outcome.error);
      break;
    case RelayFailure::AnswerTimedOut:
      text.format("target server did not answer within %d seconds from host: %s", relaySettings().readSeconds,
                  connection.peerAddress().c_str());
      status = "504 Gateway Timeout";
      break;
    default:
      break;
  }
  if (!text.isEmpty()) {
    reportError(text.c_str());
  }
  connection.sendBodylessResponse(status);
}

void GatewayHandler::refuseResponse(std::int32_t port, const char* reason, RelayOutcome& outcome) {
  const SharedString peer = connection.peerAddress();
  SharedString text;
  if (outcome.reachedClient()) {
    // No status line may follow bytes of a body.
    text.format("target server on port %d answered with %s: the connection to host %s is closed",
                static_cast<int>(port), reason, peer.c_str());
    connection.disableKeepAlive();
  } else {
    text.format("target server on port %d answered with %s: 502 Bad Gateway to host: %s",
                static_cast<int>(port), reason, peer.c_str());
    // The access log has no line of a response that did not reach the
    // client (the relay sent nothing of what it had gathered).
    outcome.status = 0;
    connection.sendBodylessResponse("502 Bad Gateway");
  }
  reportError(text.c_str());
}

}  // namespace obgw
