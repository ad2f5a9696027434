#include "gateway/relay.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "platform/os/event_log.h"

namespace obgw {

RelayConnection::~RelayConnection() { closeTarget(); }

char* RelayConnection::pieceBuffer(std::int32_t size) {
  size = std::clamp(size, PieceSize, BodyPieceSize);
  if (piece_ == nullptr || pieceCapacity_ < size) {
    // Not cleared: every byte is written before it is sent. Only as large as
    // the response needs, since a small one is the common case and a large
    // block made and freed for each would cost more than its use.
    piece_.reset(new char[static_cast<std::size_t>(size)]);
    pieceCapacity_ = size;
  }
  return piece_.get();
}

bool RelayConnection::keepTargetAllowed() {
  if (keepTarget_ < 0) {
    std::uint64_t value = 1;
    keepTarget_ = parseWholeNumber(clientConnection.config().get("RelayKeepTarget"), 0, 1, value)
                      ? static_cast<int>(value)
                      : 1;
  }
  return keepTarget_ != 0;
}

bool RelayConnection::targetIdle() {
  if (hasBuffered() || IsInterrupted()) {
    return false;
  }
  // Bytes the target sent after its response, or its close, both make the
  // connection unfit: the next response must start clean.
  pollfd watched{Handle(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

bool RelayConnection::openTarget(const sockaddr_in& address, bool& reused) {
  reused = false;
  lostKept_ = false;
  if (connected && reusable_ && keepTargetAllowed() && target_.sin_port == address.sin_port &&
      target_.sin_addr.s_addr == address.sin_addr.s_addr && targetIdle()) {
    reusable_ = false;
    resetResponseHead();
    timedOut = false;
    clientGone = false;
    reused = true;
    return true;
  }
  return connectTarget(address);
}

bool RelayConnection::connectTarget(const sockaddr_in& address) {
  closeTarget();
  // A head left by a relay that stopped early belongs to the old target.
  resetResponseHead();
  if (!Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, SD_BOTH)) {
    failure_ = {RelayFailure::NoSocket, LastSocketError()};
    return false;
  }
  timedOut = false;
  clientGone = false;
  const ReadLimits& limits = clientConnection.limits();
  if (!Connect(address, limits.relayConnect > 0 ? limits.relayConnect * 1000 : -1)) {
    const int error = LastSocketError();
    Close();
    failure_ = {error == ETIMEDOUT ? RelayFailure::ConnectTimedOut : RelayFailure::ConnectFailed, error};
    return false;
  }
  // A target that stops taking the request body must not hold the thread
  // either.
  LimitSends(limits.relayRead > 0 ? limits.relayRead : 0);
  // A request body's pieces follow the head at once: none may wait for the
  // target's acknowledgement of the one before.
  const int noDelay = 1;
  (void)::setsockopt(Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  target_ = address;
  connected = true;
  return true;
}

void RelayConnection::markReusable() {
  reusable_ = connected;
  if (!hasBuffered()) {
    inbound_.reset();
    inboundCapacity_ = 0;
    piece_.reset();
    pieceCapacity_ = 0;
    inboundStart_ = 0;
    inboundEnd_ = 0;
  }
}

void RelayConnection::closeTarget() {
  reusable_ = false;
  // Made again by the next relay: a client connection that waits holds no
  // buffers it does not use.
  inbound_.reset();
  inboundCapacity_ = 0;
  piece_.reset();
  pieceCapacity_ = 0;
  inboundStart_ = 0;
  inboundEnd_ = 0;
  if (connected) {
    connected = false;
    Close();
  }
}

bool RelayConnection::noteLoss(std::uint32_t receivedBefore, std::int32_t count) {
  if (!mayRetry || receivedBefore != 0 || timedOut || clientGone) {
    return false;
  }
  // The target's close, or its reset of a connection it had already closed.
  const int error = LastSocketError();
  lostKept_ = count == 0 || error == ECONNRESET || error == EPIPE;
  return lostKept_;
}

bool RelayConnection::sendToTarget(const void* data, std::int32_t length) {
  if (SendAll(data, length) != length) {
    const int error = LastSocketError();
    if (mayRetry && (error == EPIPE || error == ECONNRESET)) {
      lostKept_ = true;
      return false;
    }
    clientConnection.disableKeepAlive();
    return false;
  }
  return true;
}

std::int32_t RelayConnection::readFromTarget(void* buffer, std::int32_t maximum) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  if (hasBuffered()) {
    const std::int32_t count = std::min(maximum, inboundEnd_ - inboundStart_);
    std::memcpy(buffer, inbound_.get() + inboundStart_, static_cast<std::size_t>(count));
    inboundStart_ += count;
    return count;
  }
  // Straight into the caller's buffer: a body is copied once, not twice.
  const std::int32_t count = receiveFromTarget(buffer, maximum);
  if (count < 0) {
    clientConnection.disableKeepAlive();
  }
  return count;
}

void RelayConnection::makeInbound(std::int32_t size) {
  if (inbound_ == nullptr || inboundCapacity_ < size) {
    // Not cleared: only received bytes are ever read from it.
    inbound_.reset(new char[static_cast<std::size_t>(size)]);
    inboundCapacity_ = size;
  }
}

std::int32_t RelayConnection::fillInbound() {
  makeInbound(PieceSize);
  inboundStart_ = 0;
  inboundEnd_ = 0;
  const std::int32_t count = receiveFromTarget(inbound_.get(), PieceSize);
  if (count > 0) {
    inboundEnd_ = count;
  }
  return count;
}

std::int32_t RelayConnection::receiveFromTarget(void* buffer, std::int32_t maximum, bool ready) {
  // Bytes already there need no wait, as most receives of a body find.
  if (ready) {
    ssize_t got = 0;
    do {
      got = ::recv(Handle(), buffer, static_cast<std::size_t>(maximum), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
      return static_cast<std::int32_t>(got);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ReportSocketFailure("recv");
      return -1;
    }
  }
  using Clock = std::chrono::steady_clock;
  const std::int32_t seconds = clientConnection.limits().relayRead;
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
  headTooLong_ = false;
  while (!responseHead.isComplete()) {
    if (hasBuffered()) {
      // What followed an interim head: the start of the next one.
      responseHead.append(inbound_.get() + inboundStart_,
                          static_cast<std::uint32_t>(inboundEnd_ - inboundStart_));
      inboundStart_ = inboundEnd_ = 0;
      continue;
    }
    if (responseHead.length > MaxResponseHeadLength) {
      headTooLong_ = true;
      clientConnection.disableKeepAlive();
      return false;
    }
    char* free = responseHead.reserve(static_cast<std::uint32_t>(PieceSize));
    // The answer to a request just sent is seldom there yet: straight to the wait.
    const std::int32_t count = receiveFromTarget(free, PieceSize, false);
    if (count <= 0) {
      if (!noteLoss(responseHead.length, count)) {
        clientConnection.disableKeepAlive();
      }
      return false;
    }
    responseHead.commit(static_cast<std::uint32_t>(count));
  }
  // Body bytes that came with the head go to the reader; they are fewer than
  // one receive, so they fit.
  const std::uint32_t extra = responseHead.length - responseHead.headEnd;
  if (extra > 0) {
    // Often the whole of a small body: a buffer of just its size.
    makeInbound(static_cast<std::int32_t>(extra));
    std::memcpy(inbound_.get(), responseHead.data.get() + responseHead.headEnd, extra);
    inboundStart_ = 0;
    inboundEnd_ = static_cast<std::int32_t>(extra);
    responseHead.bodyPosition = responseHead.length;
  }
  return true;
}

const char* RelayConnection::responseHeadBytes(std::int32_t& length) const {
  length = static_cast<std::int32_t>(responseHead.headEnd);
  return responseHead.data.get();
}

bool RelayConnection::responseHeader(const char* name, SharedString& out) const {
  return findHeaderField(responseHead.data.get(), responseHead.headEnd, name, out);
}

void RelayConnection::dropResponseField(const char* name) {
  char* data = responseHead.data.get();
  const std::size_t nameLength = std::strlen(name);
  std::uint32_t start = findLineEnd(data, 0, responseHead.headEnd) + 2;
  while (start + 2 < responseHead.headEnd) {
    const std::uint32_t next = findLineEnd(data, start, responseHead.headEnd) + 2;
    if (next - start > nameLength && data[start + nameLength] == ':' &&
        equalsIgnoringCase(data + start, name, nameLength)) {
      // The rest of the buffer (its two zero bytes too) moves up over the line.
      const std::uint32_t removed = next - start;
      std::memmove(data + start, data + next, responseHead.length + 2 - next);
      responseHead.length -= removed;
      responseHead.headEnd -= removed;
      if (responseHead.bodyPosition != 0) {
        responseHead.bodyPosition -= removed;
      }
    } else {
      start = next;
    }
  }
}

bool RelayConnection::readLine(std::string& line) {
  lineTooLong_ = false;
  line.clear();
  bool sawCr = false;
  for (;;) {
    if (!hasBuffered() && fillInbound() <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    const char* bytes = inbound_.get();
    for (std::int32_t i = inboundStart_; i < inboundEnd_; ++i) {
      if (bytes[i] == '\n' && sawCr) {
        line.append(bytes + inboundStart_, static_cast<std::size_t>(i + 1 - inboundStart_));
        inboundStart_ = i + 1;
        return true;
      }
      sawCr = sawCr || bytes[i] == '\r';
    }
    line.append(bytes + inboundStart_, static_cast<std::size_t>(inboundEnd_ - inboundStart_));
    inboundStart_ = inboundEnd_;
    // Longer than any chunk-size or trailer line a server writes.
    if (line.size() > MaxLineLength) {
      lineTooLong_ = true;
      clientConnection.disableKeepAlive();
      return false;
    }
  }
}

bool RelayConnection::readExact(void* buffer, std::int32_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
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
