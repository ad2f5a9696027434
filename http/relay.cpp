/*
 * Opens a socket to a media server for one client connection, passes request bytes to it and hands
 * the response back in pieces. connectTarget comes first and clears what the previous target left;
 * readResponseHead then gathers the head in responseHead, and readFromTarget, on which readLine
 * and readExact build, gives out body bytes that arrived with the head before it turns to the
 * socket. Waits for response bytes go through receiveFromTarget, which also watches the client.
 * Failures after the connect send the client no answer: they turn its keep-alive off and return
 * false or a negative count.
 */
#include "http/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os/event_log.h"
#include "service/event_reporter.h"

namespace obgw {

namespace {

std::atomic<EventSink*> g_eventSink{nullptr};

}  // namespace

void SetGatewayEventSink(EventSink* sink) { g_eventSink.store(sink); }

EventSink& GatewayEventSink() {
  EventSink* sink = g_eventSink.load();
  return sink != nullptr ? *sink : SystemEventSink();
}

RelayConnection::~RelayConnection() { closeTarget(); }

void RelayConnection::reportError(const char* text) {
  EventReporter(clientConnection.config(), GatewayEventSink()).ReportText(EVENTLOG_ERROR_TYPE, text);
}

bool RelayConnection::connectTarget(const sockaddr_in& address) {
  closeTarget();
  // A head left by a relay that stopped early belongs to the old target.
  resetResponseHead();
  if (!Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, SD_BOTH)) {
    SharedString text;
    text.format("socket() cant open err = %d", LastSocketError());
    reportError(text.c_str());
    clientConnection.sendBodylessResponse("503 Service Unavailable");
    return false;
  }
  timedOut = false;
  clientGone = false;
  const ReadLimits& limits = clientConnection.limits();
  // The limit goes from seconds to milliseconds, 10 becoming 10000; a setting of 0, no limit, is
  // passed as -1.
  if (!Connect(address, limits.relayConnect > 0 ? limits.relayConnect * 1000 : -1)) {
    // Read before Close, whose own system calls could overwrite the error.
    const int error = LastSocketError();
    Close();
    SharedString text;
    if (error == ETIMEDOUT) {
      text.format("target server did not accept the connection within %d seconds", limits.relayConnect);
      reportError(text.c_str());
      clientConnection.sendBodylessResponse("504 Gateway Timeout");
      return false;
    }
    text.format("target server cant connect err = %d", error);
    reportError(text.c_str());
    clientConnection.sendBodylessResponse("500 Internal Server Error");
    return false;
  }
  // A target that stops taking the request body must not hold the thread
  // either.
  const timeval sendLimit{limits.relayRead > 0 ? limits.relayRead : 0, 0};
  (void)::setsockopt(Handle(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  // Set only after a successful connect, and closeTarget acts on this flag alone; the failed
  // connect above therefore calls Close itself.
  connected = true;
  return true;
}

void RelayConnection::closeTarget() {
  if (connected) {
    connected = false;
    Close();
  }
}

bool RelayConnection::sendToTarget(const void* data, std::int32_t length) {
  if (SendAll(data, length) != length) {
    clientConnection.disableKeepAlive();
    return false;
  }
  return true;
}

std::int32_t RelayConnection::readFromTarget(void* buffer, std::int32_t maximum) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  // With a 200-byte head in 500 buffered bytes, a call for 4096 returns the remaining 300 and the
  // next call goes to the socket, so a short count does not mean the end.
  if (responseHead.isComplete() && responseHead.bodyPosition < responseHead.length) {
    const std::uint32_t count =
        std::min(static_cast<std::uint32_t>(maximum), responseHead.length - responseHead.bodyPosition);
    std::memcpy(buffer, responseHead.data.get() + responseHead.bodyPosition, count);
    responseHead.bodyPosition += count;
    return static_cast<std::int32_t>(count);
  }
  const std::int32_t count = receiveFromTarget(buffer, maximum);
  if (count < 0) {
    clientConnection.disableKeepAlive();
  }
  return count;
}

std::int32_t RelayConnection::receiveFromTarget(void* buffer, std::int32_t maximum) {
  using Clock = std::chrono::steady_clock;
  const std::int32_t seconds = clientConnection.limits().relayRead;
  // Fixed once, so a wait restarted after a signal gets only the time left, not the full limit
  // again.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // The client is watched for its end only; what it sends meanwhile waits
  // for the next request.
  pollfd watched[2] = {{Handle(), POLLIN, 0}, {clientConnection.clientHandle(), POLLRDHUP, 0}};
  const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
  for (;;) {
    int wait = -1;
    if (seconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<std::int64_t>(left, 0));
    }
    const int ready = ::poll(watched, count, wait);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      timedOut = true;
      SetLastSocketError(ETIMEDOUT);
      return -1;
    }
    // Target bytes win over a client that has gone: the wait is given up only when nothing is
    // readable from the target.
    if (ready > 0 && count == 2 && watched[1].revents != 0 && (watched[0].revents & POLLIN) == 0) {
      clientGone = true;
      SetLastSocketError(ECONNABORTED);
      return -1;
    }
    // Bytes, the target's end, or a failure that the receive reports.
    return Receive(buffer, maximum, 0);
  }
}

bool RelayConnection::readResponseHead() {
  char piece[PieceSize];
  while (!responseHead.isComplete()) {
    const std::int32_t count = receiveFromTarget(piece, PieceSize);
    if (count <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    responseHead.append(piece, static_cast<std::uint32_t>(count));
  }
  return true;
}

// The buffer may hold body bytes after the head, so callers must go by length; the pointer is good
// only until responseHead grows or is discarded.
const char* RelayConnection::responseHeadBytes(std::int32_t& length) const {
  length = static_cast<std::int32_t>(responseHead.headEnd);
  return responseHead.data.get();
}

bool RelayConnection::responseHeader(const char* name, SharedString& out) const {
  return findHeaderField(responseHead.data.get(), responseHead.headEnd, name, out);
}

bool RelayConnection::readLine(std::string& line) {
  line.clear();
  bool sawCr = false;
  for (;;) {
    char c = 0;
    // One byte per call, because there is no way to put back bytes read beyond the line end.
    const std::int32_t count = readFromTarget(&c, 1);
    if (count <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    line.push_back(c);
    if (c == '\n' && sawCr) {
      return true;
    }
    sawCr = sawCr || c == '\r';
  }
}

bool RelayConnection::readExact(void* buffer, std::int32_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    // A read may return fewer bytes than asked, so the rest is requested at its own offset; a
    // count of 0 succeeds without reading.
    const std::int32_t n = readFromTarget(bytes + got, count - got);
    if (n <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    got += n;
  }
  return true;
}

}  // namespace obgw
