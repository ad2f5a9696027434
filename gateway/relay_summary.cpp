/*
 * Counts a relayed request when it starts and settles it when it ends. The constructor raises the
 * board's counts and copies the client's name; finish lowers the in-progress count, adds the bytes
 * to the session and reports the access line. finish has to run once per object, since the
 * destructor does not lower the count.
 */
#include "gateway/relay_summary.h"

#include <cstdint>

#include "common/status_board.h"
#include "events/event_reporter.h"
#include "gateway/gateway_context.h"
#include "gateway/session_table.h"
#include "http/http_connection.h"

namespace obgw {

RelaySummary::RelaySummary(HttpConnection& connection, GatewayContext& context, const SharedString& sessionId)
    : connection_(connection),
      context_(context),
      sessionId_(sessionId),
      start_(std::chrono::steady_clock::now()) {
  StatusBoard& board = context_.board();
  board.relayedRequests.fetch_add(1, std::memory_order_relaxed);
  board.relaysInProgress.fetch_add(1, std::memory_order_relaxed);
  SessionOwner owner;
  clientName_ = context_.sessions().sessionOwner(sessionId_, owner) ? owner.clientName : std::string(1, '?');
  // One request and no bytes here; finish adds the bytes with no request, so neither is counted
  // twice.
  context_.sessions().noteActivity(sessionId_, 1, 0);
}

void RelaySummary::finish(const RelayOutcome& outcome) {
  StatusBoard& board = context_.board();
  board.relaysInProgress.fetch_sub(1, std::memory_order_relaxed);
  context_.sessions().noteActivity(sessionId_, 0, outcome.bytesSent);
  if (outcome.status == 0) {
    return;
  }
  board.noteRelayedStatus(outcome.status);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
          .count();
  const std::uint64_t head = static_cast<std::uint64_t>(outcome.headLength);
  // With 1500 bytes sent and a 300-byte head the body is 1200; a transfer cut off within the head
  // gives 0 instead of wrapping.
  const std::uint64_t body = outcome.bytesSent > head ? outcome.bytesSent - head : 0;
  EventReporter(connection_.config(), connection_.eventSink())
      .ReportRelayed(connection_.peerAddress().c_str(), connection_.requestLine().text.c_str(),
                     clientName_.c_str(), outcome.status, body, static_cast<std::uint64_t>(milliseconds));
}

}  // namespace obgw
