// The access log line of each relayed request: who fetched what, with the
// target's status, the body bytes relayed and the time it took.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/status_board.h"
#include "events/event_reporter.h"
#include "gateway/gateway_handler.h"
#include "gateway/relay.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"

namespace obgw {

int relayStatusOfHead(const char* head, std::int32_t length) {
  // "HTTP/x.y NNN ..."
  if (head == nullptr || length < 12 || std::strncmp(head, "HTTP/", 5) != 0) {
    return 0;
  }
  const char* space = static_cast<const char*>(std::memchr(head, ' ', static_cast<std::size_t>(length)));
  if (space == nullptr || space + 4 > head + length) {
    return 0;
  }
  int status = 0;
  for (int i = 1; i <= 3; ++i) {
    if (space[i] < '0' || space[i] > '9') {
      return 0;
    }
    status = status * 10 + (space[i] - '0');
  }
  return status;
}

void GatewayHandler::relayAndLog() {
  relayedStatus_ = 0;
  relayedHeadLength_ = 0;
  relayedBytes_ = 0;
  const auto start = std::chrono::steady_clock::now();
  StatusBoard& board = TheStatusBoard();
  board.relayedRequests.fetch_add(1, std::memory_order_relaxed);
  board.relaysInProgress.fetch_add(1, std::memory_order_relaxed);
  // Named as it was admitted: a long transfer may outlive its session.
  SessionOwner owner;
  const std::string clientName =
      TheSessionTable().sessionOwner(state.sessionId, owner) ? owner.clientName : std::string(1, '?');
  TheSessionTable().noteActivity(state.sessionId, 1, 0);
  relayRequest();
  board.relaysInProgress.fetch_sub(1, std::memory_order_relaxed);
  TheSessionTable().noteActivity(state.sessionId, 0, relayedBytes_);
  // Failures before the target answered have their own error events.
  if (relayedStatus_ == 0) {
    return;
  }
  board.noteRelayedStatus(relayedStatus_);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t head = static_cast<std::uint64_t>(relayedHeadLength_);
  const std::uint64_t body = relayedBytes_ > head ? relayedBytes_ - head : 0;
  SharedString requestLine;
  connection.getVariable("REQUEST_LINE", requestLine);
  EventReporter(connection.config(), connection.eventSink())
      .ReportRelayed(connection.peerAddress().c_str(), requestLine.c_str(), clientName.c_str(),
                     relayedStatus_, body, static_cast<std::uint64_t>(milliseconds));
}

}  // namespace obgw
