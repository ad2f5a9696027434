#include "gateway/gateway_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/status_board.h"
#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "gateway/gateway_connection.h"
#include "gateway/relay.h"
#include "gateway/relay_ports.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "http/message_framing.h"

namespace obgw {

namespace {

constexpr char kLoopbackPrefix[] = "127.0.0.1";
constexpr char kInternalError[] = "500 Internal Server Error";
constexpr char kForbidden[] = "403 Forbidden";
// A refused request keeps its connection, so its body is read past; one
// longer than this is not worth reading, and the connection closes instead.
constexpr std::uint64_t kRefusedBodyReadLimit = std::uint64_t{64} * 1024;

RelayPorts* relayPortsOverride = nullptr;

RelayPorts& RelayPortsInUse() {
  return relayPortsOverride != nullptr ? *relayPortsOverride : TheRelayPorts();
}

// One throttle for every client's refused relay targets: a client trying
// every port adds a few lines a minute, not one per port.
EventThrottle& RefusedPortThrottle() {
  static EventThrottle throttle(kRefusedPortLinesPerMinute, 60);
  return throttle;
}

// The leading hex digits of a chunk-size line; the rest (extensions, CR LF)
// is ignored. A size that does not fit 64 bits reads as 0, an illegal size.
std::uint64_t ChunkSize(const std::string& line) {
  std::uint64_t size = 0;
  for (const char c : line) {
    const int digit = hexDigitValue(c);
    if (digit < 0) {
      break;
    }
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      return 0;
    }
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

std::int32_t relayPortOfHost(const char* host) {
  if (host == nullptr || std::strncmp(host, kLoopbackPrefix, sizeof kLoopbackPrefix - 1) != 0) {
    return -1;
  }
  const char* colon = std::strchr(host, ':');
  if (colon == nullptr) {
    return 0;
  }
  // Only the port comes from the client, and only as a plain port number:
  // anything that atoi would read as 0 or as something else is refused.
  std::int32_t port = 0;
  const char* p = colon + 1;
  if (*p == '\0') {
    return -1;
  }
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
    port = port * 10 + (*p - '0');
    if (port > 65535) {
      return -1;
    }
  }
  return port >= 1 ? port : -1;
}

std::uint64_t relayLengthValue(const char* text) {
  const std::int64_t value = leadingNumber64(text);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

GatewayHandler::GatewayHandler(HttpConnection& connection, const SharedString& target,
                               GatewayConnection& gateway)
    : RequestHandler(connection), target(target), relay(&gateway.relay()), state(gateway.state()) {}

GatewayHandler::~GatewayHandler() = default;

void GatewayHandler::reportWarning(const char* text) {
  EventReporter(connection.config(), connection.eventSink()).ReportText(EVENTLOG_WARNING_TYPE, text);
}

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
  if (!TheSessionTable().isSessionValid(state.sessionId)) {
    text.format("%s failed for session timeout from host: %s", method, connection.peerAddress().c_str());
    reportError(text.c_str());
    connection.sendBodylessResponse(kInternalError);
    return false;
  }
  return true;
}

bool GatewayHandler::admitPort(std::uint16_t port) {
  RelayPorts& ports = RelayPortsInUse();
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
    char piece[RelayConnection::PieceSize];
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

bool GatewayHandler::sendToClient(const void* data, std::int32_t length) {
  relayedBytes_ += static_cast<std::uint64_t>(length);
  TheStatusBoard().relayedBytes.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
  // The relay waits on the media server between its pieces: none is held.
  if (!connection.streamResponse() || !connection.sendBytes(data, length)) {
    connection.disableKeepAlive();
    return false;
  }
  return true;
}

ResponseFraming relayResponseFraming(bool headRequest, int status, const char* transferEncoding,
                                     const char* contentLength) {
  // These have no body whatever their head says.
  if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return ResponseFraming::HeadOnly;
  }
  if (transferEncoding != nullptr && *transferEncoding != '\0') {
    // Only plain chunked framing is read; any other coding runs to the close.
    return std::strcmp(transferEncoding, "chunked") == 0 ? ResponseFraming::Chunked
                                                         : ResponseFraming::UntilClose;
  }
  if (contentLength != nullptr && *contentLength != '\0') {
    return relayLengthValue(contentLength) >= 1 ? ResponseFraming::Length : ResponseFraming::HeadOnly;
  }
  return ResponseFraming::UntilClose;
}

bool relayHeadAllowsReuse(const char* startLine, const char* connectionValue) {
  bool close = false;
  bool keepAlive = false;
  const char* p = connectionValue != nullptr ? connectionValue : "";
  // A comma-separated list of tokens, in any letter case.
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') {
      ++p;
    }
    const char* begin = p;
    while (*p != '\0' && *p != ',') {
      ++p;
    }
    const char* end = p;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) {
      --end;
    }
    const auto length = static_cast<std::size_t>(end - begin);
    close = close || (length == 5 && equalsIgnoringCase(begin, "close", 5));
    keepAlive = keepAlive || (length == 10 && equalsIgnoringCase(begin, "keep-alive", 10));
  }
  if (close) {
    return false;
  }
  // HTTP/1.1 stays open unless closed; 1.0 (and anything else) only when asked.
  const char* version = startLine != nullptr ? startLine : "";
  if (std::strncmp(version, "HTTP/", 5) != 0) {
    // A request line: the version is its third token.
    const char* space = std::strchr(version, ' ');
    space = space != nullptr ? std::strchr(space + 1, ' ') : nullptr;
    version = space != nullptr ? space + 1 : "";
  }
  return std::strncmp(version, "HTTP/1.1", 8) == 0 || keepAlive;
}

bool GatewayHandler::sendRequestToTarget() {
  // The head goes out exactly as it came, Host and Connection included.
  const RequestHead& request = connection.requestHead();
  if (!relay->sendToTarget(request.data.get(), static_cast<std::int32_t>(request.headEnd))) {
    return false;
  }
  SharedString lengthText;
  if (connection.getHeader("Content-Length", lengthText)) {
    std::uint64_t missing = relayLengthValue(lengthText.c_str());
    char* piece = relay->pieceBuffer();
    while (missing > 0) {
      const auto want =
          static_cast<std::int32_t>(std::min<std::uint64_t>(missing, RelayConnection::PieceSize));
      const std::int32_t got = connection.readBody(piece, want);
      if (got <= 0) {
        // The rest of the body did not come within the body read limit (or
        // the client went): the connection cannot carry another request.
        connection.disableKeepAlive();
        return false;
      }
      if (!relay->sendToTarget(piece, got)) {
        return false;
      }
      missing -= static_cast<std::uint64_t>(got);
    }
  }
  return true;
}

void GatewayHandler::answerRelayFailure(const RelayFailure& failure) {
  SharedString text;
  const char* status = kInternalError;
  switch (failure.kind) {
    case RelayFailure::NoSocket:
      text.format("socket() cant open err = %d", failure.error);
      status = "503 Service Unavailable";
      break;
    case RelayFailure::ConnectTimedOut:
      text.format("target server did not accept the connection within %d seconds",
                  connection.limits().relayConnect);
      status = "504 Gateway Timeout";
      break;
    case RelayFailure::ConnectFailed:
      text.format("target server cant connect err = %d", failure.error);
      break;
    case RelayFailure::AnswerTimedOut:
      text.format("target server did not answer within %d seconds from host: %s",
                  connection.limits().relayRead, connection.peerAddress().c_str());
      status = "504 Gateway Timeout";
      break;
    case RelayFailure::None:
      break;
  }
  if (!text.isEmpty()) {
    reportError(text.c_str());
  }
  connection.sendBodylessResponse(status);
}

void GatewayHandler::refuseResponse(std::int32_t port, const char* reason) {
  const SharedString peer = connection.peerAddress();
  SharedString text;
  if (connection.responseStarted()) {
    // No status line may follow bytes of a body.
    text.format("target server on port %d answered with %s: the connection to host %s is closed",
                static_cast<int>(port), reason, peer.c_str());
    connection.disableKeepAlive();
  } else {
    text.format("target server on port %d answered with %s: 502 Bad Gateway to host: %s",
                static_cast<int>(port), reason, peer.c_str());
    // What was gathered for the client is dropped, and the access log has no
    // line of a response that did not reach it.
    queued_ = 0;
    relayedStatus_ = 0;
    connection.sendBodylessResponse("502 Bad Gateway");
  }
  reportError(text.c_str());
}

void GatewayHandler::refuseHeadTooLong(std::int32_t port) {
  SharedString reason;
  reason.format("a response head beyond %u bytes", RelayConnection::MaxResponseHeadLength);
  refuseResponse(port, reason.c_str());
}

void GatewayHandler::relayRequest() {
  SharedString host;
  if (!connection.getHeader("Host", host)) {
    connection.sendBodylessResponse("400 Bad Request");
    return;
  }
  const std::int32_t port = relayPortOfHost(host.c_str());
  if (port <= 0 || relay == nullptr) {
    connection.sendBodylessResponse(kInternalError);
    return;
  }
  if (!admitPort(static_cast<std::uint16_t>(port))) {
    return;
  }
  // The address is always the loopback address: the client only picks a
  // port on this PC.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  SharedString method;
  connection.getVariable("REQUEST_METHOD", method);
  const bool headRequest = method.equals("HEAD");
  SharedString value;
  // Sent again when a kept connection turns out closed: only a request
  // without a body, whose repetition changes nothing.
  const bool repeatable = (method.equals("GET") || headRequest) &&
                          !connection.getHeader("Content-Length", value) &&
                          !connection.getHeader("Transfer-Encoding", value);
  for (;;) {
    bool reused = false;
    if (!relay->openTarget(address, reused)) {
      answerRelayFailure(relay->failure());
      return;
    }
    relay->mayRetry = reused && repeatable;
    const bool answered = sendRequestToTarget() && relay->readResponseHead();
    const bool lost = relay->lostKept();
    relay->mayRetry = false;
    if (answered) {
      break;
    }
    if (lost) {
      // The target closed the kept connection before this request reached
      // it: once more, on a new connection.
      relay->closeTarget();
      continue;
    }
    if (relay->timedOut) {
      // Nothing of the response has gone out yet, so there is still room
      // for a status.
      answerRelayFailure({RelayFailure::AnswerTimedOut, 0});
    } else if (relay->headTooLong()) {
      refuseHeadTooLong(port);
    }
    relay->closeTarget();
    return;
  }

  bool finished = false;
  bool reusable = false;
  for (;;) {
    std::int32_t headLength = 0;
    const char* head = relay->responseHeadBytes(headLength);
    relayedStatus_ = relayStatusOfHead(head, headLength);
    BodyFraming bodyFraming;
    const FramingFault fault = checkResponseHead(head, headLength, bodyFraming);
    const bool bodiless = headRequest || (relayedStatus_ >= 100 && relayedStatus_ < 200) ||
                          relayedStatus_ == 204 || relayedStatus_ == 304;
    // Passed on as it came, a head the client could frame otherwise than the
    // relay would make it take the rest of the body, or the next response,
    // for something else. A response without a body may name any length.
    if (fault != FramingFault::None && !(bodiless && isLengthFault(fault))) {
      refuseResponse(port, framingFaultText(fault));
      break;
    }
    if (bodyFraming.transferEncoding && bodyFraming.lengthFields > 0) {
      // The coding frames the body; a length beside it must not reach the
      // client (RFC 9112 section 6.3).
      relay->dropResponseField("Content-Length");
      head = relay->responseHeadBytes(headLength);
    }
    relayedHeadLength_ += headLength;
    SharedString transferEncoding;
    SharedString contentLength;
    SharedString connectionValue;
    relay->responseHeader("Transfer-Encoding", transferEncoding);
    relay->responseHeader("Content-Length", contentLength);
    relay->responseHeader("Connection", connectionValue);
    const ResponseFraming framing =
        relayResponseFraming(headRequest, relayedStatus_, transferEncoding.c_str(), contentLength.c_str());
    if (relayedStatus_ >= 100 && relayedStatus_ < 200 && relayedStatus_ != 101) {
      // An interim answer (100 Continue): relayed, and the final one follows.
      if (!sendToClient(head, headLength)) {
        break;
      }
      relay->resetResponseHead();
      if (!relay->readResponseHead()) {
        if (relay->headTooLong()) {
          refuseHeadTooLong(port);
        }
        break;
      }
      continue;
    }
    if (relayedStatus_ == 101) {
      // Another protocol follows, which the relay does not carry.
      connection.disableKeepAlive();
    }
    switch (framing) {
      case ResponseFraming::Chunked:
        // The head is gathered with the first chunks: a small response goes
        // out in one write.
        queued_ = 0;
        finished = queueForClient(head, headLength) && relayChunkedBody();
        if (!finished && relay->lineTooLong()) {
          SharedString reason;
          reason.format("a chunk-size or trailer line beyond %zu bytes", RelayConnection::MaxLineLength);
          refuseResponse(port, reason.c_str());
        }
        break;
      case ResponseFraming::Length:
        finished = relayBodyOfLength(relayLengthValue(contentLength.c_str()), head, headLength);
        break;
      case ResponseFraming::UntilClose:
        relayBodyUntilClose(head, headLength);
        break;
      case ResponseFraming::HeadOnly:
        finished = sendToClient(head, headLength);
        break;
    }
    // A connection stays for the next request only when this response ended
    // where its framing says, nothing else came, and neither side closes it.
    SharedString requestLine;
    SharedString requestConnection;
    connection.getVariable("REQUEST_LINE", requestLine);
    connection.getHeader("Connection", requestConnection);
    // (A length that would leave the end in doubt was refused above; one
    // beside no body frames nothing.)
    reusable = finished && framing != ResponseFraming::UntilClose && relayedStatus_ != 101 &&
               !relay->hasBuffered() && relayHeadAllowsReuse(head, connectionValue.c_str()) &&
               relayHeadAllowsReuse(requestLine.c_str(), requestConnection.c_str());
    break;
  }
  relay->resetResponseHead();
  if (reusable) {
    relay->markReusable();
  } else {
    relay->closeTarget();
  }
}

bool GatewayHandler::queueForClient(const void* data, std::int32_t length) {
  char* piece = relay->pieceBuffer();
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    if (queued_ == RelayConnection::PieceSize && !flushToClient()) {
      return false;
    }
    const std::int32_t count = std::min(length, RelayConnection::PieceSize - queued_);
    std::memcpy(piece + queued_, bytes, static_cast<std::size_t>(count));
    queued_ += count;
    bytes += count;
    length -= count;
  }
  return true;
}

bool GatewayHandler::flushToClient() {
  const std::int32_t count = queued_;
  queued_ = 0;
  return count == 0 || sendToClient(relay->pieceBuffer(), count);
}

bool GatewayHandler::flushBeforeWait() { return relay->hasBuffered() || flushToClient(); }

bool GatewayHandler::relayChunkedBody() {
  // Lines, data and CR LFs are gathered into pieces of up to PieceSize, so
  // that many small chunks make few writes; what is gathered goes out before
  // any wait for the target, so a stream that trickles reaches the client as
  // it comes.
  std::string line;
  // A line that never ends, while nothing has gone to the client, leaves
  // what was gathered for relayRequest to drop: the client gets a 502
  // instead. Otherwise what was gathered goes before the close.
  const auto readLine = [this, &line] {
    if (!flushBeforeWait()) {
      return false;
    }
    if (relay->readLine(line)) {
      return true;
    }
    if (!relay->lineTooLong() || connection.responseStarted()) {
      (void)flushToClient();
    }
    return false;
  };
  for (;;) {
    if (!readLine() || !queueForClient(line.data(), static_cast<std::int32_t>(line.size()))) {
      return false;
    }
    if (line == "0\r\n") {
      // The trailer, up to and including its empty line.
      do {
        if (!readLine() || !queueForClient(line.data(), static_cast<std::int32_t>(line.size()))) {
          return false;
        }
      } while (line != "\r\n");
      return flushToClient();
    }
    const std::uint64_t size = ChunkSize(line);
    if (size == 0) {
      (void)flushToClient();
      reportError("Illegal chunk size");
      connection.disableKeepAlive();
      return false;
    }
    // Relayed in whole pieces of up to PieceSize (a chunk cut short by the
    // target up to its last whole piece): a target naming a huge chunk must
    // not make the gateway hold it in memory.
    char* piece = relay->pieceBuffer();
    for (std::uint64_t missing = size; missing > 0;) {
      if ((queued_ == RelayConnection::PieceSize || !relay->hasBuffered()) && !flushToClient()) {
        return false;
      }
      const auto want =
          static_cast<std::int32_t>(std::min<std::uint64_t>(missing, RelayConnection::PieceSize - queued_));
      if (!relay->readExact(piece + queued_, want)) {
        (void)flushToClient();
        return false;
      }
      queued_ += want;
      missing -= static_cast<std::uint64_t>(want);
    }
    if (!readLine()) {
      return false;
    }
    if (line != "\r\n") {
      (void)flushToClient();
      reportError("Chunk data CRLF expected");
      connection.disableKeepAlive();
      return false;
    }
    if (!queueForClient("\r\n", 2)) {
      return false;
    }
  }
}

bool GatewayHandler::relayBodyOfLength(std::uint64_t length, const char* head, std::int32_t headLength) {
  char* buffer = relay->pieceBuffer(static_cast<std::int32_t>(std::min<std::uint64_t>(
      length + static_cast<std::uint64_t>(headLength), RelayConnection::BodyPieceSize)));
  std::int32_t filled = 0;
  // A short head goes out with the first body piece, in one write.
  if (headLength < RelayConnection::PieceSize) {
    std::memcpy(buffer, head, static_cast<std::size_t>(headLength));
    filled = headLength;
  } else if (!sendToClient(head, headLength)) {
    return false;
  }
  std::uint64_t missing = length;
  while (missing > 0) {
    const auto want =
        static_cast<std::int32_t>(std::min<std::uint64_t>(missing, RelayConnection::BodyPieceSize - filled));
    const std::int32_t got = relay->readFromTarget(buffer + filled, want);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      connection.disableKeepAlive();
      return false;
    }
    filled += got;
    missing -= static_cast<std::uint64_t>(got);
    if (!sendToClient(buffer, filled)) {
      return false;
    }
    filled = 0;
  }
  return true;
}

void GatewayHandler::relayBodyUntilClose(const char* head, std::int32_t headLength) {
  // The body ends only with the target's close, so the client can only tell
  // its end by the gateway's close.
  connection.disableKeepAlive();
  char* buffer = relay->pieceBuffer(RelayConnection::BodyPieceSize);
  std::int32_t filled = 0;
  // A short head goes out with the body bytes that came with it.
  if (headLength < RelayConnection::PieceSize) {
    std::memcpy(buffer, head, static_cast<std::size_t>(headLength));
    filled = headLength;
    if (relay->hasBuffered()) {
      filled += relay->readFromTarget(buffer + filled, RelayConnection::BodyPieceSize - filled);
    }
  } else if (!sendToClient(head, headLength)) {
    return;
  }
  // Then each piece as it comes: a live stream never ends, and nothing of it
  // is held longer than one receive.
  while (sendToClient(buffer, filled)) {
    filled = relay->readFromTarget(buffer, RelayConnection::BodyPieceSize);
    if (filled <= 0) {
      return;
    }
  }
}

void SetGatewayRelayPorts(RelayPorts* ports) { relayPortsOverride = ports; }

}  // namespace obgw
