#include "gateway/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/shared_string.h"
#include "gateway/relay_framing.h"

namespace obgw {

// One exchange's state; the connection and its buffers are the relay's.
class Relay::Exchange {
 public:
  Exchange(Relay& relay, const RelayTarget& target, const RelayRequest& request,
           const RelaySettings& settings, RelayClient& client)
      : relay_(relay),
        stream_(relay.stream_),
        target_(target),
        request_(request),
        settings_(settings),
        client_(client) {}

  RelayOutcome run();

 private:
  // The kept connection when it may serve this request, else a new one.
  bool open(bool& reused);
  bool connect();
  // The request head and its body; false once the exchange has to stop (or
  // lost_: a kept connection turned out closed).
  bool sendRequest(bool mayRetry);
  bool sendToTarget(const void* data, std::int32_t length, bool mayRetry);
  // A response head; first: the first of the exchange (a timeout is then
  // still answered).
  bool readHead(bool mayRetry, bool first);
  void relayResponse();
  // The response bodies; each answers false once the relay has to stop.
  // relayChunked goes on from what queue has gathered.
  bool relayChunked();
  bool relayLength(std::uint64_t length, const char* head, std::int32_t headLength);
  // Until the target closes.
  void relayUntilClose(const char* head, std::int32_t headLength);

  bool send(const void* data, std::int32_t length);
  // Bytes gathered in the piece buffer, written when it is full.
  bool queue(const void* data, std::int32_t length);
  bool flush();
  // Writes what is gathered unless the next read needs no wait.
  bool flushBeforeWait() { return stream_.hasBuffered() || flush(); }

  // The first failure stays: what follows it (a flush that fails) is its
  // consequence. Every failure ends the client connection.
  void fail(RelayFailure failure) {
    if (outcome_.failure == RelayFailure::None) {
      outcome_.failure = failure;
    }
    outcome_.clientMayContinue = false;
  }
  // The failure of the stream's last read.
  void failRead();

  Relay& relay_;
  TargetStream& stream_;
  const RelayTarget& target_;
  const RelayRequest& request_;
  const RelaySettings& settings_;
  RelayClient& client_;
  RelayOutcome outcome_;
  // The target closed a kept connection before answering: not a failure,
  // the request goes again on a new one.
  bool lost_ = false;
  // Bytes gathered by queue and not written yet.
  std::int32_t queued_ = 0;
};

RelayOutcome Relay::exchange(const RelayTarget& target, const RelayRequest& request,
                             const RelaySettings& settings, RelayClient& client) {
  return Exchange(*this, target, request, settings, client).run();
}

char* Relay::pieceBuffer(std::int32_t size) {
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

void Relay::markReusable() {
  reusable_ = stream_.connected();
  if (!stream_.hasBuffered()) {
    stream_.releaseIdleBuffer();
    piece_.reset();
    pieceCapacity_ = 0;
  }
}

void Relay::closeTarget() {
  reusable_ = false;
  // Made again by the next exchange: a client connection that waits holds
  // no buffers it does not use.
  piece_.reset();
  pieceCapacity_ = 0;
  stream_.end();
}

RelayOutcome Relay::Exchange::run() {
  stream_.setWaits(settings_.readSeconds, client_.goneHandle());
  for (;;) {
    bool reused = false;
    if (!open(reused)) {
      return outcome_;
    }
    const bool mayRetry = reused && request_.repeatable;
    lost_ = false;
    if (sendRequest(mayRetry) && readHead(mayRetry, true)) {
      break;
    }
    relay_.closeTarget();
    if (!lost_) {
      return outcome_;
    }
    // The target closed the kept connection before this request reached
    // it: once more, on a new connection.
  }
  relayResponse();
  stream_.resetHead();
  if (outcome_.targetKept) {
    relay_.markReusable();
  } else {
    relay_.closeTarget();
  }
  return outcome_;
}

bool Relay::Exchange::open(bool& reused) {
  reused = false;
  if (stream_.connected() && relay_.reusable_ && settings_.keepTarget && relay_.target_.sameAs(target_) &&
      stream_.idle()) {
    relay_.reusable_ = false;
    stream_.resetHead();
    stream_.clearStop();
    reused = true;
    return true;
  }
  return connect();
}

bool Relay::Exchange::connect() {
  // A head left by an exchange that stopped early belongs to the old target.
  relay_.closeTarget();
  const SocketAddress& address = target_.address();
  if (!stream_.Create(address.family(), SOCK_STREAM, IPPROTO_TCP, SD_BOTH)) {
    outcome_.error = LastSocketError();
    fail(RelayFailure::NoSocket);
    return false;
  }
  stream_.clearStop();
  if (!stream_.Connect(address, settings_.connectSeconds > 0 ? settings_.connectSeconds * 1000 : -1)) {
    outcome_.error = LastSocketError();
    stream_.end();
    fail(outcome_.error == ETIMEDOUT ? RelayFailure::ConnectTimedOut : RelayFailure::ConnectFailed);
    return false;
  }
  // A target that stops taking the request body must not hold the thread
  // either.
  stream_.LimitSends(settings_.readSeconds > 0 ? settings_.readSeconds : 0);
  // A request body's pieces follow the head at once: none may wait for the
  // target's acknowledgement of the one before.
  const int noDelay = 1;
  (void)::setsockopt(stream_.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  relay_.target_ = target_;
  return true;
}

bool Relay::Exchange::sendToTarget(const void* data, std::int32_t length, bool mayRetry) {
  if (stream_.SendAll(data, length) == length) {
    return true;
  }
  const int error = LastSocketError();
  if (mayRetry && (error == EPIPE || error == ECONNRESET)) {
    lost_ = true;
  } else {
    fail(RelayFailure::RequestNotSent);
  }
  return false;
}

bool Relay::Exchange::sendRequest(bool mayRetry) {
  if (!sendToTarget(request_.head, request_.headLength, mayRetry)) {
    return false;
  }
  std::uint64_t missing = request_.bodyLength;
  if (missing == 0) {
    return true;
  }
  char* piece = relay_.pieceBuffer();
  while (missing > 0) {
    const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, PieceSize));
    const std::int32_t got = client_.readRequestBody(piece, want);
    if (got <= 0) {
      // The rest of the body did not come within the body read limit (or
      // the client went): the connection cannot carry another request.
      fail(RelayFailure::RequestBodyCut);
      return false;
    }
    if (!sendToTarget(piece, got, mayRetry)) {
      return false;
    }
    missing -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Relay::Exchange::readHead(bool mayRetry, bool first) {
  if (stream_.readHead()) {
    return true;
  }
  const TargetStream::Stop stop = stream_.stop();
  if (mayRetry && stream_.headReceived() == 0 &&
      (stop == TargetStream::Stop::Closed ||
       (stop == TargetStream::Stop::Failed && (stream_.error() == ECONNRESET || stream_.error() == EPIPE)))) {
    // The target's close, or its reset of a connection it had already closed.
    lost_ = true;
  } else if (stop == TargetStream::Stop::TooLong) {
    fail(RelayFailure::HeadTooLong);
  } else if (stop == TargetStream::Stop::TimedOut && first) {
    // Nothing of the response has gone out yet, so there is still room for
    // a status.
    fail(RelayFailure::AnswerTimedOut);
  } else {
    failRead();
  }
  return false;
}

void Relay::Exchange::failRead() {
  switch (stream_.stop()) {
    case TargetStream::Stop::Closed:
      fail(RelayFailure::TargetClosed);
      break;
    case TargetStream::Stop::TimedOut:
      fail(RelayFailure::TimedOut);
      break;
    case TargetStream::Stop::ClientGone:
      fail(RelayFailure::ClientGone);
      break;
    case TargetStream::Stop::TooLong:
      fail(RelayFailure::LineTooLong);
      break;
    case TargetStream::Stop::None:
    case TargetStream::Stop::Failed:
      fail(RelayFailure::TargetFailed);
      break;
  }
}

void Relay::Exchange::relayResponse() {
  for (;;) {
    std::int32_t headLength = 0;
    const char* head = stream_.headBytes(headLength);
    const int status = relayStatusOfHead(head, headLength);
    outcome_.status = status;
    BodyFraming bodyFraming;
    const FramingFault fault = relayHeadRefusal(head, headLength, request_.headRequest, status, bodyFraming);
    if (fault != FramingFault::None) {
      outcome_.fault = fault;
      fail(RelayFailure::UnframableHead);
      return;
    }
    if (bodyFraming.transferEncoding && bodyFraming.lengthFields > 0) {
      // The coding frames the body; a length beside it must not reach the
      // client (RFC 9112 section 6.3).
      stream_.dropHeaderField("Content-Length");
      head = stream_.headBytes(headLength);
    }
    outcome_.headLength += headLength;
    SharedString transferEncoding;
    SharedString contentLength;
    SharedString connectionValue;
    stream_.header("Transfer-Encoding", transferEncoding);
    stream_.header("Content-Length", contentLength);
    stream_.header("Connection", connectionValue);
    const ResponseFraming framing =
        relayResponseFraming(request_.headRequest, status, transferEncoding.c_str(), contentLength.c_str());
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer (100 Continue): relayed, and the final one follows.
      if (!send(head, headLength)) {
        return;
      }
      stream_.resetHead();
      if (!readHead(false, false)) {
        return;
      }
      continue;
    }
    if (status == 101) {
      // Another protocol follows, which the relay does not carry.
      outcome_.clientMayContinue = false;
    }
    bool finished = false;
    switch (framing) {
      case ResponseFraming::Chunked:
        // The head is gathered with the first chunks: a small response goes
        // out in one write.
        queued_ = 0;
        finished = queue(head, headLength) && relayChunked();
        break;
      case ResponseFraming::Length:
        finished = relayLength(relayLengthValue(contentLength.c_str()), head, headLength);
        break;
      case ResponseFraming::UntilClose:
        relayUntilClose(head, headLength);
        break;
      case ResponseFraming::HeadOnly:
        finished = send(head, headLength);
        break;
    }
    // A connection stays for the next request only when this response ended
    // where its framing says, nothing else came, and neither side closes it.
    // (A length that would leave the end in doubt was refused above; one
    // beside no body frames nothing.)
    outcome_.targetKept = finished && framing != ResponseFraming::UntilClose && status != 101 &&
                          !stream_.hasBuffered() && relayHeadAllowsReuse(head, connectionValue.c_str()) &&
                          relayHeadAllowsReuse(request_.requestLine, request_.connection);
    return;
  }
}

bool Relay::Exchange::send(const void* data, std::int32_t length) {
  outcome_.bytesSent += static_cast<std::uint64_t>(length);
  if (!client_.send(data, length)) {
    fail(RelayFailure::ClientFailed);
    return false;
  }
  return true;
}

bool Relay::Exchange::queue(const void* data, std::int32_t length) {
  char* piece = relay_.pieceBuffer();
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    if (queued_ == PieceSize && !flush()) {
      return false;
    }
    const std::int32_t count = std::min(length, PieceSize - queued_);
    std::memcpy(piece + queued_, bytes, static_cast<std::size_t>(count));
    queued_ += count;
    bytes += count;
    length -= count;
  }
  return true;
}

bool Relay::Exchange::flush() {
  const std::int32_t count = queued_;
  queued_ = 0;
  return count == 0 || send(relay_.pieceBuffer(), count);
}

bool Relay::Exchange::relayChunked() {
  // Lines, data and CR LFs are gathered into pieces of up to PieceSize, so
  // that many small chunks make few writes; what is gathered goes out before
  // any wait for the target, so a stream that trickles reaches the client as
  // it comes.
  std::string line;
  // A line that never ends, while nothing has gone to the client, leaves
  // what was gathered unsent: the client gets a 502 instead. Otherwise what
  // was gathered goes before the close.
  const auto readLine = [this, &line] {
    if (!flushBeforeWait()) {
      return false;
    }
    if (stream_.readLine(line)) {
      return true;
    }
    failRead();
    if (outcome_.failure != RelayFailure::LineTooLong || outcome_.reachedClient()) {
      (void)flush();
    }
    return false;
  };
  for (;;) {
    if (!readLine() || !queue(line.data(), static_cast<std::int32_t>(line.size()))) {
      return false;
    }
    if (line == "0\r\n") {
      // The trailer, up to and including its empty line.
      do {
        if (!readLine() || !queue(line.data(), static_cast<std::int32_t>(line.size()))) {
          return false;
        }
      } while (line != "\r\n");
      return flush();
    }
    const std::uint64_t size = relayChunkSize(line);
    if (size == 0) {
      fail(RelayFailure::IllegalChunkSize);
      (void)flush();
      return false;
    }
    // Relayed in whole pieces of up to PieceSize (a chunk cut short by the
    // target up to its last whole piece): a target naming a huge chunk must
    // not make the gateway hold it in memory.
    char* piece = relay_.pieceBuffer();
    for (std::uint64_t missing = size; missing > 0;) {
      if ((queued_ == PieceSize || !stream_.hasBuffered()) && !flush()) {
        return false;
      }
      const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, PieceSize - queued_));
      if (!stream_.readExact(piece + queued_, want)) {
        failRead();
        (void)flush();
        return false;
      }
      queued_ += want;
      missing -= static_cast<std::uint64_t>(want);
    }
    if (!readLine()) {
      return false;
    }
    if (line != "\r\n") {
      fail(RelayFailure::ChunkDataCrlfExpected);
      (void)flush();
      return false;
    }
    if (!queue("\r\n", 2)) {
      return false;
    }
  }
}

bool Relay::Exchange::relayLength(std::uint64_t length, const char* head, std::int32_t headLength) {
  char* buffer = relay_.pieceBuffer(static_cast<std::int32_t>(
      std::min<std::uint64_t>(length + static_cast<std::uint64_t>(headLength), BodyPieceSize)));
  std::int32_t filled = 0;
  // A short head goes out with the first body piece, in one write.
  if (headLength < PieceSize) {
    std::memcpy(buffer, head, static_cast<std::size_t>(headLength));
    filled = headLength;
  } else if (!send(head, headLength)) {
    return false;
  }
  std::uint64_t missing = length;
  while (missing > 0) {
    const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, BodyPieceSize - filled));
    const std::int32_t got = stream_.receiveSome(buffer + filled, want);
    if (got <= 0) {
      failRead();
      return false;
    }
    filled += got;
    missing -= static_cast<std::uint64_t>(got);
    if (!send(buffer, filled)) {
      return false;
    }
    filled = 0;
  }
  return true;
}

void Relay::Exchange::relayUntilClose(const char* head, std::int32_t headLength) {
  // The body ends only with the target's close, so the client can only tell
  // its end by the gateway's close.
  outcome_.clientMayContinue = false;
  char* buffer = relay_.pieceBuffer(BodyPieceSize);
  std::int32_t filled = 0;
  // A short head goes out with the body bytes that came with it.
  if (headLength < PieceSize) {
    std::memcpy(buffer, head, static_cast<std::size_t>(headLength));
    filled = headLength;
    if (stream_.hasBuffered()) {
      filled += stream_.receiveSome(buffer + filled, BodyPieceSize - filled);
    }
  } else if (!send(head, headLength)) {
    return;
  }
  // Then each piece as it comes: a live stream never ends, and nothing of it
  // is held longer than one receive.
  while (send(buffer, filled)) {
    filled = stream_.receiveSome(buffer, BodyPieceSize);
    if (filled < 0) {
      failRead();
    }
    if (filled <= 0) {
      return;
    }
  }
}

}  // namespace obgw
