// What is counted and logged of each relayed request: the status board's
// relay counts, the session's activity, and the access log line of a
// request the target answered (who fetched what, with the target's status,
// the body bytes relayed and the time it took).
#pragma once

#include <chrono>
#include <string>

#include "common/shared_string.h"
#include "gateway/relay.h"

namespace obgw {

class GatewayContext;
class HttpConnection;

class RelaySummary {
 public:
  // From here the request counts as relayed and in progress, for the
  // session's client, named as it was admitted: a long transfer may outlive
  // its session.
  RelaySummary(HttpConnection& connection, GatewayContext& context, const SharedString& sessionId);
  RelaySummary(const RelaySummary&) = delete;
  RelaySummary& operator=(const RelaySummary&) = delete;
  ~RelaySummary() = default;

  // The request is done: its bytes are counted, and a status other than 0
  // gets its access line (failures before the target answered have their
  // own error events).
  void finish(const RelayOutcome& outcome);

 private:
  HttpConnection& connection_;
  GatewayContext& context_;
  const SharedString sessionId_;
  std::string clientName_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace obgw
