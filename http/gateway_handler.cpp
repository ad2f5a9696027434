#include "http/gateway_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/status_board.h"
#include "common/text.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"
#include "http/relay.h"
#include "http/relay_ports.h"
#include "service/config_store.h"
#include "service/event_reporter.h"
#include "service/event_throttle.h"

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
  if (text == nullptr) {
    return 0;
  }
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10 - 1;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value > kLimit) {
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  return negative ? 0 : value;
}

GatewayHandler::GatewayHandler(HttpConnection& connection, const SharedString& target)
    : GatewayHandler(connection, target, connection.relay()) {}

GatewayHandler::GatewayHandler(HttpConnection& connection, const SharedString& target, RelayConnection* relay)
    : RequestHandler(connection),
      target(target),
      relay(relay),
      state{connection.loginState, connection.serverSecret, connection.clientSecret, connection.serverNonce,
            connection.sessionId} {}

GatewayHandler::~GatewayHandler() = default;

void GatewayHandler::reportWarning(const char* text) {
  EventReporter(connection.config(), GatewayEventSink()).ReportText(EVENTLOG_WARNING_TYPE, text);
}

void GatewayHandler::reportError(const char* text) {
  EventReporter(connection.config(), GatewayEventSink()).ReportText(EVENTLOG_ERROR_TYPE, text);
}

bool GatewayHandler::admitRelay(const char* method) {
  SharedString text;
  if (state.loginState != 2) {
    text.format("%s attempted without login from host: %s", method, connection.peerAddress().c_str());
    reportWarning(text.c_str());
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
  EventReporter events(connection.config(), GatewayEventSink());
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
  if (!connection.sendBytes(data, length)) {
    connection.disableKeepAlive();
    return false;
  }
  return true;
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
  if (!relay->connectTarget(address)) {
    return;
  }

  // The head goes out exactly as it came, Host and Connection included.
  const RequestHead& request = connection.requestHead();
  if (!relay->sendToTarget(request.data.get(), static_cast<std::int32_t>(request.headEnd))) {
    return;
  }
  SharedString lengthText;
  if (connection.getHeader("Content-Length", lengthText)) {
    std::uint64_t missing = relayLengthValue(lengthText.c_str());
    char piece[RelayConnection::PieceSize];
    while (missing > 0) {
      const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, sizeof piece));
      const std::int32_t got = connection.readBody(piece, want);
      if (got <= 0) {
        // The rest of the body did not come within the body read limit (or
        // the client went): the connection cannot carry another request.
        connection.disableKeepAlive();
        return;
      }
      if (!relay->sendToTarget(piece, got)) {
        return;
      }
      missing -= static_cast<std::uint64_t>(got);
    }
  }

  if (!relay->readResponseHead()) {
    if (relay->timedOut) {
      SharedString text;
      text.format("target server did not answer within %d seconds from host: %s",
                  connection.limits().relayRead, connection.peerAddress().c_str());
      reportError(text.c_str());
      // Nothing of the response has gone out yet, so there is still room
      // for a status.
      connection.sendBodylessResponse("504 Gateway Timeout");
    }
    return;
  }
  std::int32_t headLength = 0;
  const char* head = relay->responseHeadBytes(headLength);
  relayedStatus_ = relayStatusOfHead(head, headLength);
  relayedHeadLength_ = headLength;
  SharedString value;
  bool finished = false;
  if (relay->responseHeader("Transfer-Encoding", value) && value.equals("chunked")) {
    finished = sendToClient(head, headLength) && relayChunkedBody();
  } else if (relay->responseHeader("Content-Length", value) && relayLengthValue(value.c_str()) >= 1) {
    finished = relayBodyOfLength(relayLengthValue(value.c_str()), head, headLength);
  } else {
    // Whatever follows a head without a length is not relayed.
    finished = sendToClient(head, headLength);
  }
  if (finished) {
    relay->resetResponseHead();
  }
}

bool GatewayHandler::relayChunkedBody() {
  std::string line;
  for (;;) {
    if (!relay->readLine(line) || !sendToClient(line.data(), static_cast<std::int32_t>(line.size()))) {
      return false;
    }
    if (line == "0\r\n") {
      // The trailer, up to and including its empty line.
      do {
        if (!relay->readLine(line) || !sendToClient(line.data(), static_cast<std::int32_t>(line.size()))) {
          return false;
        }
      } while (line != "\r\n");
      return true;
    }
    const std::uint64_t size = ChunkSize(line);
    if (size == 0) {
      reportError("Illegal chunk size");
      connection.disableKeepAlive();
      return false;
    }
    // Relayed in pieces: a target naming a huge chunk must not make the
    // gateway hold it in memory.
    char piece[RelayConnection::PieceSize];
    for (std::uint64_t missing = size; missing > 0;) {
      const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, sizeof piece));
      if (!relay->readExact(piece, want) || !sendToClient(piece, want)) {
        return false;
      }
      missing -= static_cast<std::uint64_t>(want);
    }
    if (!relay->readLine(line)) {
      return false;
    }
    if (line != "\r\n") {
      reportError("Chunk data CRLF expected");
      connection.disableKeepAlive();
      return false;
    }
    if (!sendToClient("\r\n", 2)) {
      return false;
    }
  }
}

bool GatewayHandler::relayBodyOfLength(std::uint64_t length, const char* head, std::int32_t headLength) {
  char buffer[RelayConnection::PieceSize];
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
        static_cast<std::int32_t>(std::min<std::uint64_t>(missing, RelayConnection::PieceSize - filled));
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

void SetGatewayRelayPorts(RelayPorts* ports) { relayPortsOverride = ports; }

void InstallGatewayHandlers() {
  HttpConnection::setHandlerFactory(
      [](HttpConnection& connection, const SharedString& target) -> std::unique_ptr<RequestHandler> {
        return std::make_unique<GatewayHandler>(connection, target);
      });
  RelayHooks hooks;
  // The connection holds its relay by a plain pointer through these hooks;
  // the destroy hook is the one owner's release.
  hooks.create = [](HttpConnection& connection) -> RelayConnection* {
    return new RelayConnection(connection);
  };
  hooks.destroy = [](RelayConnection* relay) {
    if (relay != nullptr) {
      relay->closeTarget();
      delete relay;
    }
  };
  hooks.interrupt = [](RelayConnection* relay) {
    if (relay != nullptr) {
      relay->Interrupt();
    }
  };
  HttpConnection::setRelayHooks(std::move(hooks));
}

}  // namespace obgw
