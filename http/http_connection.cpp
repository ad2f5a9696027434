#include "http/http_connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/status_board.h"
#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "http/message_framing.h"
#include "http/request_handler.h"
#include "http/uri.h"
#include "platform/os/event_log.h"
#include "tls/server_credentials.h"
#include "tls/tls_channel.h"

namespace obgw {

namespace {

// Lines a minute that one address may add for failed handshakes.
constexpr std::uint32_t kHandshakeLinesPerMinute = 5;
// And for requests refused for their heads.
constexpr std::uint32_t kMalformedRequestLinesPerMinute = 5;

class HandlerOnlyProtocol : public ConnectionProtocol {
 public:
  explicit HandlerOnlyProtocol(HandlerFactory handlers) : handlers_(std::move(handlers)) {}
  std::unique_ptr<RequestHandler> makeHandler(HttpConnection& connection,
                                              const SharedString& target) override {
    return handlers_ ? handlers_(connection, target) : nullptr;
  }

 private:
  HandlerFactory handlers_;
};

constexpr std::int32_t kMaxLimitSeconds = 86400;

// A limit parameter: decimal seconds, 0 to 86400; anything else keeps the
// default, so a typing error never removes a limit by accident.
std::int32_t ReadLimit(ConfigStore& config, const char* name, std::int32_t fallback) {
  std::uint64_t value = 0;
  return parseWholeNumber(config.get(name), 0, kMaxLimitSeconds, value) ? static_cast<std::int32_t>(value)
                                                                        : fallback;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) without its leading and trailing spaces and tabs.
void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) {
    ++begin;
  }
  while (end > begin && IsBlank(end[-1])) {
    --end;
  }
}

using Clock = std::chrono::steady_clock;

}  // namespace

// --- RequestHead ---------------------------------------------------------

char* RequestHead::reserve(std::uint32_t count) {
  if (capacity - length < count) {
    // Doubling: a head read in many pieces is copied a few times, not once
    // per piece.
    std::uint32_t grown = std::max<std::uint32_t>(capacity, kInitialCapacity);
    while (grown - length < count) {
      grown *= 2;
    }
    std::unique_ptr<char[]> bigger(new char[static_cast<std::size_t>(grown) + 2]);
    if (length > 0) {
      std::memcpy(bigger.get(), data.get(), length);
    }
    data = std::move(bigger);
    capacity = grown;
  }
  return data.get() + length;
}

void RequestHead::commit(std::uint32_t count) {
  if (count == 0) {
    return;
  }
  const std::uint32_t previous = length;
  length += count;
  data[length] = '\0';
  data[length + 1] = '\0';
  // The blank line may straddle the old and the new bytes.
  findEnd(previous >= 3 ? previous - 3 : 0);
}

void RequestHead::findEnd(std::uint32_t from) {
  if (headEnd != 0) {
    return;
  }
  for (std::uint32_t i = from; i + 4 <= length; ++i) {
    if (std::memcmp(data.get() + i, "\r\n\r\n", 4) == 0) {
      headEnd = i + 4;
      bodyPosition = headEnd;
      break;
    }
  }
}

void RequestHead::append(const void* bytes, std::uint32_t count) {
  if (count == 0) {
    return;
  }
  std::memcpy(reserve(count), bytes, count);
  commit(count);
}

void RequestHead::discard() {
  // A buffer of the usual size serves the next head; a larger one is not
  // kept by a connection that may stay idle for long.
  if (capacity > kInitialCapacity) {
    data.reset();
    capacity = 0;
  }
  if (data != nullptr) {
    data[0] = '\0';
    data[1] = '\0';
  }
  length = 0;
  bodyPosition = 0;
  headEnd = 0;
}

void RequestHead::keepFrom(std::uint32_t offset) {
  if (offset >= length) {
    discard();
    return;
  }
  const std::uint32_t rest = length - offset;
  if (capacity > kInitialCapacity && rest <= kInitialCapacity) {
    // As discard: a large buffer is not kept for a small next head.
    std::unique_ptr<char[]> smaller(new char[static_cast<std::size_t>(kInitialCapacity) + 2]);
    std::memcpy(smaller.get(), data.get() + offset, rest);
    data = std::move(smaller);
    capacity = kInitialCapacity;
  } else {
    std::memmove(data.get(), data.get() + offset, rest);
  }
  length = rest;
  data[length] = '\0';
  data[length + 1] = '\0';
  bodyPosition = 0;
  headEnd = 0;
  findEnd(0);
}

ReadLimits ReadLimits::FromConfig(ConfigStore& config) {
  ReadLimits limits;
  limits.firstRead = ReadLimit(config, "FirstReadTimeout", limits.firstRead);
  limits.headRead = ReadLimit(config, "HeadReadTimeout", limits.headRead);
  limits.bodyRead = ReadLimit(config, "BodyReadTimeout", limits.bodyRead);
  limits.idle = ReadLimit(config, "IdleTimeout", limits.idle);
  limits.send = ReadLimit(config, "SendTimeout", limits.send);
  limits.relayConnect = ReadLimit(config, "RelayConnectTimeout", limits.relayConnect);
  limits.relayRead = ReadLimit(config, "RelayReadTimeout", limits.relayRead);
  return limits;
}

// --- construction --------------------------------------------------------

ProtocolFactory HandlersOnly(HandlerFactory handlers) {
  return [handlers = std::move(handlers)](HttpConnection&) {
    return std::make_unique<HandlerOnlyProtocol>(handlers);
  };
}

HttpConnection::HttpConnection(const char* programPath, ConfigStore& config, int acceptedSocket,
                               const char* remoteAddress, const ProtocolFactory& protocol)
    : config_(config), limits_(ReadLimits::FromConfig(config)) {
  TheStatusBoard().openConnections.fetch_add(1, std::memory_order_relaxed);
  clientStream_.Attach(acceptedSocket);
  SharedString directory;
  SharedString name;
  splitPath(programPath, directory, name);
  variables_.set("SERVER_ROOT", directory.c_str());
  variables_.set("SERVER_SOFTWARE", name.c_str());
  variables_.set("REMOTE_ADDR", remoteAddress != nullptr ? remoteAddress : "");
  // The listener named the peer as it accepted it: no need to ask again.
  if (remoteAddress != nullptr && *remoteAddress != '\0') {
    peerAddressText_ = SharedString(remoteAddress);
  }
  if (protocol) {
    protocol_ = protocol(*this);
  }
}

HttpConnection::~HttpConnection() {
  // Whatever way the connection ended, nothing it was to report is lost.
  runAfterAnswer();
  TheStatusBoard().openConnections.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<ConnectionProtocol> protocol;
  {
    const std::lock_guard<std::mutex> guard(interruptLock_);
    std::swap(protocol, protocol_);
  }
  if (tlsChannel_ != nullptr) {
    // No TLS shutdown here: the connection is being abandoned.
    tlsChannel_->SocketStream::Close();
  }
  clientStream_.Close();
}

void HttpConnection::setProtocol(std::unique_ptr<ConnectionProtocol> protocol) {
  const std::lock_guard<std::mutex> guard(interruptLock_);
  std::swap(protocol, protocol_);
}

bool HttpConnection::loggedIn() const { return protocol_ != nullptr && protocol_->loggedIn(); }

// --- serve ---------------------------------------------------------------

void HttpConnection::serve() {
  if (protocol_ != nullptr) {
    protocol_->opened();
  }
  requestHead_.discard();
  // Every write to the client, the handshake's included: a client that stops
  // reading must not hold the thread.
  limitSends(limits_.send);
  if (limits_.firstRead <= 0) {
    // Without a first-read limit the handshake reads without poll(): a read
    // that waits must not keep the listening socket's wait limit.
    limitReads(0);
  }

  // The first bytes only tell TLS from clear text; the record need not have
  // come whole (hellos of 517 or 1900 bytes are common, and may be split
  // over segments). Everything read here is the handshake's first input.
  // The whole handshake must end within the first-read limit: a client that
  // sends a header and then trickles must not keep a connection thread.
  std::uint8_t hello[FirstReadSize];
  std::int32_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.firstRead);
  HelloTest verdict = HelloTest::NeedMore;
  while (verdict == HelloTest::NeedMore && count < FirstReadSize) {
    timeval limit{0, 0};
    if (limits_.firstRead > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    // The hello has usually come by the time the connection is served.
    std::int32_t received = clientStream_.ReceiveNow(hello + count, FirstReadSize - count);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (clientStream_.WaitReadable(limits_.firstRead > 0 ? &limit : nullptr) <= 0) {
        break;
      }
      received = clientStream_.Read(hello + count, FirstReadSize - count);
    }
    if (received <= 0) {
      break;
    }
    count += received;
    verdict = looksLikeTlsHello(hello, count);
  }
  if (count <= 0) {
    closeConnection();
  } else if (verdict == HelloTest::NotTls) {
    TheStatusBoard().refusedClearText.fetch_add(1, std::memory_order_relaxed);
    const SharedString address = peerAddress();
    SharedString text;
    text.format("Non-SSL access attempted from host: %s", address.c_str());
    EventReporter events(config_, eventSink());
    (void)ReportNoiseWarning(events, address.c_str(), "Non-SSL access attempts", text.c_str());
    closeConnection();
  } else if (verdict == HelloTest::NeedMore) {
    TheStatusBoard().tlsHandshakes.fetch_add(1, std::memory_order_relaxed);
    reportHandshakeFailure("the record header did not come whole within the first-read time limit");
    closeConnection();
  } else if (setUpTls(hello, count, deadline)) {
    serveRequests();
  }

  if (protocol_ != nullptr) {
    protocol_->closed();
  }
}

HttpConnection::HelloTest HttpConnection::looksLikeTlsHello(const std::uint8_t* bytes, std::int32_t n) {
  if (bytes == nullptr || n < 1) {
    return HelloTest::NeedMore;
  }
  if (bytes[0] == 0x16) {
    // An SSL 3.0 or TLS record of type handshake: the major version is 3
    // in every version the library speaks.
    if (n < 2) {
      return HelloTest::NeedMore;
    }
    return bytes[1] == 3 ? HelloTest::Tls : HelloTest::NotTls;
  }
  if ((bytes[0] & 0x80) != 0) {
    // An SSL 2.0 style hello: a two-byte length with the top bit set, then
    // message type 1. The library answers it or refuses it itself.
    if (n < 3) {
      return HelloTest::NeedMore;
    }
    return bytes[2] == 0x01 ? HelloTest::Tls : HelloTest::NotTls;
  }
  return HelloTest::NotTls;
}

bool HttpConnection::setUpTls(const std::uint8_t* hello, std::int32_t count,
                              std::chrono::steady_clock::time_point deadline) {
  auto channel = std::make_unique<TlsChannel>();
  if (channel->Credentials().Acquire(CertificateName().c_str()) != SEC_E_OK) {
    clientStream_.Close();
    return false;
  }
  // The limits go with the socket (none of them is on it yet).
  channel->LimitSends(std::max(limits_.send, 0));
  if (limits_.firstRead <= 0) {
    channel->LimitReceives(0);
  }
  // Each read of the handshake waits only within the deadline (by poll, not
  // by a receive time limit on the socket).
  if (limits_.firstRead > 0) {
    channel->LimitHandshake(deadline, MaxHandshakeBytes);
  }
  const int socket = clientStream_.Handle();
  {
    const std::lock_guard<std::mutex> guard(interruptLock_);
    // The channel now owns the socket; an interrupt that came before is
    // already on the socket itself.
    clientStream_.forget();
    tlsChannel_ = std::move(channel);
  }
  TheStatusBoard().tlsHandshakes.fetch_add(1, std::memory_order_relaxed);
  if (tlsChannel_->Start(socket, hello, count)) {
    return true;
  }
  reportHandshakeFailure(tlsChannel_->HandshakeFailure());
  tlsChannel_->SocketStream::Close();
  std::unique_ptr<TlsChannel> failed;
  {
    const std::lock_guard<std::mutex> guard(interruptLock_);
    failed = std::move(tlsChannel_);
  }
  return false;
}

void HttpConnection::reportHandshakeFailure(const std::string& reason) {
  TheStatusBoard().tlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
  // One throttle for the process: a scanner's hundreds of probes a minute
  // add a few lines and one count.
  static EventThrottle throttle(kHandshakeLinesPerMinute, 60);
  // The address the listener saw: a client that reset the connection has no
  // peer name any more.
  const SharedString address = peerAddress();
  SharedString text;
  text.format("TLS handshake with host %s failed: %s", address.c_str(),
              reason.empty() ? "unknown reason" : reason.c_str());
  EventReporter events(config_, eventSink());
  (void)ReportThrottledWarning(events, throttle, address.c_str(), "TLS handshake failures", text.c_str());
}

void HttpConnection::limitSends(std::int32_t seconds) {
  // Without progress for this long a blocked send fails (EAGAIN); a partial
  // send starts the wait again.
  clientSocket().LimitSends(seconds > 0 ? seconds : 0);
}

SocketStream& HttpConnection::clientSocket() {
  if (tlsChannel_ != nullptr) {
    return *tlsChannel_;
  }
  return clientStream_;
}

int HttpConnection::clientHandle() const {
  return tlsChannel_ != nullptr ? tlsChannel_->Handle() : clientStream_.Handle();
}

bool HttpConnection::waitWhileConnected(std::int32_t milliseconds) {
  const int socket = clientHandle();
  if (socket < 0 || !streamResponse()) {
    return false;
  }
  // Only the end of the client's side is watched: bytes it sends meanwhile
  // are left for the next read.
  pollfd watched{socket, POLLRDHUP, 0};
  int ready = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (ready >= 0 || errno != EINTR) {
      break;
    }
  }
  return ready == 0;
}

bool HttpConnection::mayBeginResponse() {
  if (responseBytes_ == 0) {
    return true;
  }
  disableKeepAlive();
  return false;
}

void HttpConnection::limitReads(std::int32_t seconds) {
  clientSocket().LimitReceives(seconds > 0 ? seconds : 0);
}

std::int32_t HttpConnection::idleLimitSeconds() const {
  if (limits_.idle <= 0) {
    return 0;
  }
  const std::int64_t extension = protocol_ != nullptr ? protocol_->idleExtensionSeconds() : 0;
  const std::int64_t wait = std::max<std::int64_t>(0, extension) + limits_.idle;
  return static_cast<std::int32_t>(std::min<std::int64_t>(wait, std::numeric_limits<std::int32_t>::max()));
}

bool HttpConnection::keepAliveAfter(bool keepAlive, HttpVersion version, const SharedString& connectionToken,
                                    bool keepAliveHeader) {
  if (!keepAlive) {
    return false;
  }
  if (version != HttpVersion::Http11) {
    keepAlive = keepAliveHeader || connectionToken.equals("Keep-Alive");
  }
  return keepAlive && !connectionToken.equals("close");
}

void HttpConnection::serveRequests() {
  bool first = true;
  for (;;) {
    keepAlive_ = true;
    responseBytes_ = 0;
    // The first request follows the handshake at once; later ones may come
    // after a pause.
    limitReads(first ? limits_.headRead : idleLimitSeconds());
    first = false;
    if (tlsChannel_ != nullptr) {
      // A connection that waits for its next request holds no send buffer.
      tlsChannel_->ReleaseBuffers();
    }
    if (!readHead()) {
      break;
    }
    const FramingFault fault = frameBody();
    // The body limit is set by the first read of a body (readBody, receive):
    // a request without one changes no limit.
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    parseRequestLine(method, target, version);
    if (tlsChannel_ != nullptr) {
      tlsChannel_->HoldWrites(true);
    }
    // Whether the request lets the connection stay is known before the
    // answer, so that an answer after which the connection closes says so
    // ("Connection: close"): a client that was not told would send its next
    // request into the closing connection.
    SharedString token;
    SharedString keepAliveHeader;
    getHeader("Connection", token);
    const bool keepAliveAsked = getHeader("Keep-Alive", keepAliveHeader);
    // A body whose end the head does not give (chunked: the relay does not
    // forward it) leaves no way to tell where a next request would begin.
    keepAlive_ = keepAliveAfter(true, version, token, keepAliveAsked) && bodyFramed_;
    if (fault != FramingFault::None) {
      // Forwarded as it came, such a head could mean another request to the
      // media server than the one checked here.
      refuseMalformedHead(fault);
    } else if (version == HttpVersion::Unsupported) {
      sendBodylessResponse("505 HTTP Version Not Supported");
    } else {
      keepAlive_ = dispatchRequest(target);
    }
    // A head a handler began and left unfinished goes as it stands, as its
    // lines went before they were gathered.
    if (!releaseHead()) {
      keepAlive_ = false;
    }
    keepAlive_ = keepAliveAfter(keepAlive_, version, token, keepAliveAsked) && bodyReadWhole();
    // The answer held goes now, or with the close notification.
    if (keepAlive_) {
      (void)streamResponse();
      runAfterAnswer();
      // Bytes past this request's body that came with it begin the next
      // request: pipelined requests are answered in order.
      requestHead_.keepFrom(requestHead_.bodyPosition);
    } else {
      requestHead_.discard();
    }
    if (protocol_ != nullptr) {
      protocol_->requestDone();
    }
    if (!keepAlive_) {
      break;
    }
  }
  closeConnection();
  runAfterAnswer();
}

void HttpConnection::afterAnswer(std::function<void()> work) { afterAnswer_.push_back(std::move(work)); }

void HttpConnection::runAfterAnswer() {
  std::vector<std::function<void()>> work;
  work.swap(afterAnswer_);
  for (const auto& step : work) {
    step();
  }
}

bool HttpConnection::readHead() {
  Clock::time_point deadline{};
  if (requestHead_.length > 0) {
    // The start of this head came with the last request: its time runs from
    // now.
    deadline = Clock::now() + std::chrono::seconds(limits_.headRead);
  }
  while (!requestHead_.isComplete()) {
    if (requestHead_.length > MaxHeadLength) {
      // No request line was read: the line must not name an earlier request.
      variables_.set("REQUEST_LINE", "");
      sendInternalError();
      logAccess(500, 0, nullptr);
      return false;
    }
    if (requestHead_.length > 0 && limits_.headRead > 0) {
      // The rest of a head must come within the head limit of its first
      // bytes, however slowly it trickles in.
      const Clock::time_point now = Clock::now();
      if (deadline <= now) {
        return false;
      }
      limitReads(static_cast<std::int32_t>(std::chrono::ceil<std::chrono::seconds>(deadline - now).count()));
    }
    // Straight into the head's buffer, at most one 512-byte piece past the
    // limit: the read that crosses it may still bring the blank line, as
    // reads of 512-byte pieces did.
    char* free = requestHead_.reserve(static_cast<std::uint32_t>(ReadPieceSize));
    const std::uint32_t room =
        std::min({requestHead_.capacity - requestHead_.length, HeadReadSize,
                  MaxHeadLength + static_cast<std::uint32_t>(ReadPieceSize) - requestHead_.length});
    const std::int32_t count = receiveBytes(free, static_cast<std::int32_t>(room));
    if (count <= 0) {
      return false;
    }
    if (requestHead_.length == 0) {
      deadline = Clock::now() + std::chrono::seconds(limits_.headRead);
    }
    requestHead_.commit(static_cast<std::uint32_t>(count));
  }
  return true;
}

FramingFault HttpConnection::frameBody() {
  bodyLength_ = 0;
  bodyReceived_ = 0;
  BodyFraming framing;
  const FramingFault fault = checkRequestHead(requestHead_.data.get(), requestHead_.headEnd, framing);
  // A chunked body's end is not the connection's to find (the relay does not
  // forward it), and a refused head's body is never read.
  bodyFramed_ = fault == FramingFault::None && !framing.transferEncoding;
  if (bodyFramed_ && framing.hasLength) {
    bodyLength_ = framing.length;
  }
  return fault;
}

void HttpConnection::refuseMalformedHead(FramingFault fault) {
  disableKeepAlive();
  sendBodylessResponse("400 Bad Request");
  logAccess(400, 0, nullptr);
  const SharedString address = peerAddress();
  SharedString text;
  text.format("Malformed request refused: %s from host: %s", framingFaultText(fault), address.c_str());
  // After the answer: the client does not wait for the event file.
  afterAnswer([this, address, text] {
    // One throttle for the process: a client repeating the fault adds a few
    // lines a minute and one count.
    static EventThrottle throttle(kMalformedRequestLinesPerMinute, 60);
    EventReporter events(config_, eventSink());
    (void)ReportThrottledWarning(events, throttle, address.c_str(), "Malformed requests refused",
                                 text.c_str());
  });
}

bool HttpConnection::bodyReadWhole() const {
  const std::uint64_t read = requestHead_.bodyPosition - requestHead_.headEnd + bodyReceived_;
  return bodyFramed_ && read == bodyLength_;
}

// --- request line and dispatch ---------------------------------------------

void HttpConnection::parseRequestLine(SharedString& method, SharedString& target, HttpVersion& version) {
  target.clear();
  method.clear();
  version = HttpVersion::None;
  const char* data = requestHead_.data.get();
  std::uint32_t lineLength = 0;
  if (data != nullptr) {
    lineLength = findLineEnd(data, 0, requestHead_.length);
    // The line is text: it ends at a zero byte as well.
    lineLength = static_cast<std::uint32_t>(strnlen(data, lineLength));
  }
  SharedString line;
  line.assign(data != nullptr ? data : "", lineLength);
  const char* text = line.c_str();
  // Set for every request, a line of one token too: the access line of a
  // refused request names that request, not the one before it.
  variables_.set("REQUEST_LINE", text);
  const char* firstSpace = std::strchr(text, ' ');
  if (firstSpace == nullptr || firstSpace[1] == '\0') {
    method.assign(text);
    variables_.set("REQUEST_METHOD", method.c_str());
    return;
  }
  const char* targetStart = firstSpace + 1;
  const char* secondSpace = std::strchr(targetStart, ' ');
  SharedString token;
  if (secondSpace == nullptr) {
    token.assign(targetStart);
  } else {
    token.assign(targetStart, static_cast<std::size_t>(secondSpace - targetStart));
    const char* third = secondSpace + 1;
    if (std::strncmp(third, "HTTP/", 5) == 0) {
      if (std::strncmp(third + 5, "1.1", 3) == 0) {
        version = HttpVersion::Http11;
      } else if (std::strncmp(third + 5, "1.0", 3) == 0) {
        version = HttpVersion::Http10;
      } else {
        version = HttpVersion::Unsupported;
      }
      if (version != HttpVersion::Unsupported) {
        variables_.set("SERVER_PROTOCOL", third);
      }
    }
  }
  ParsedTarget parsed;
  SharedString composed;
  parseRequestTarget(token.c_str(), parsed, composed);
  if (parsed.kind == ParsedTarget::Absolute || parsed.kind == ParsedTarget::Path) {
    target = std::move(composed);
  } else {
    target = std::move(token);
  }
  method.assign(text, static_cast<std::size_t>(firstSpace - text));
  variables_.set("REQUEST_METHOD", method.c_str());
}

bool HttpConnection::dispatchRequest(const SharedString& target) {
  responseBytes_ = 0;
  std::unique_ptr<RequestHandler> handler;
  if (protocol_ != nullptr) {
    handler = protocol_->makeHandler(*this, target);
  }
  if (handler == nullptr) {
    handler = std::make_unique<RequestHandler>(*this);
  }
  const char* method = variables_.get("REQUEST_METHOD");
  if (method != nullptr && *method != '\0' && handler->beginRequest()) {
    const struct {
      const char* name;
      void (RequestHandler::*operation)();
    } methods[] = {
        {"GET", &RequestHandler::onGet},         {"POST", &RequestHandler::onPost},
        {"OPTIONS", &RequestHandler::onOptions}, {"HEAD", &RequestHandler::onHead},
        {"PUT", &RequestHandler::onPut},         {"DELETE", &RequestHandler::onDelete},
        {"TRACE", &RequestHandler::onTrace},     {"CONNECT", &RequestHandler::onConnect},
    };
    void (RequestHandler::*chosen)() = &RequestHandler::onOtherMethod;
    for (const auto& entry : methods) {
      if (std::strcmp(method, entry.name) == 0) {
        chosen = entry.operation;
        break;
      }
    }
    ((*handler).*chosen)();
    handler->endRequest();
  }
  handler.reset();
  return keepAlive_;
}

// --- reading -----------------------------------------------------------------

bool findHeaderField(const char* data, std::uint32_t headEnd, const char* name, SharedString& out) {
  out.clear();
  if (name == nullptr || data == nullptr) {
    return false;
  }
  const std::size_t nameLength = std::strlen(name);
  const std::uint32_t end = headEnd;
  std::uint32_t start = 0;
  while (start < end) {
    std::uint32_t lineEnd = findLineEnd(data, start, end);
    const std::uint32_t lineLength = lineEnd - start;
    if (lineLength > nameLength && data[start + nameLength] == ':' &&
        equalsIgnoringCase(data + start, name, nameLength)) {
      const char* begin = data + start + nameLength + 1;
      const char* stop = data + lineEnd;
      Trim(begin, stop);
      out.assign(begin, static_cast<std::size_t>(stop - begin));
      // Folded continuation lines belong to this value.
      while (lineEnd + 2 < end && IsBlank(data[lineEnd + 2])) {
        const std::uint32_t next = lineEnd + 2;
        lineEnd = findLineEnd(data, next, end);
        begin = data + next;
        stop = data + lineEnd;
        Trim(begin, stop);
        out.append(" ");
        out.append(begin, static_cast<std::size_t>(stop - begin));
      }
    }
    start = lineEnd + 2;
  }
  return !out.isEmpty();
}

bool HttpConnection::getHeader(const char* name, SharedString& out) const {
  return findHeaderField(requestHead_.data.get(), requestHead_.headEnd, name, out);
}

std::int32_t HttpConnection::readBody(void* buffer, std::int32_t maximum) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  if (requestHead_.isComplete() && requestHead_.bodyPosition < requestHead_.length) {
    const std::uint32_t count =
        std::min(static_cast<std::uint32_t>(maximum), requestHead_.length - requestHead_.bodyPosition);
    std::memcpy(buffer, requestHead_.data.get() + requestHead_.bodyPosition, count);
    requestHead_.bodyPosition += count;
    return static_cast<std::int32_t>(count);
  }
  return receive(buffer, maximum);
}

std::int32_t HttpConnection::receive(void* buffer, std::int32_t maximum) {
  limitReads(limits_.bodyRead);
  const std::int32_t count = receiveBytes(buffer, maximum);
  if (count > 0) {
    bodyReceived_ += static_cast<std::uint64_t>(count);
  }
  return count;
}

std::int32_t HttpConnection::receiveBytes(void* buffer, std::int32_t maximum) {
  if (tlsChannel_ != nullptr) {
    return tlsChannel_->Read(buffer, maximum);
  }
  return clientStream_.Read(buffer, maximum);
}

// --- writing -------------------------------------------------------------------

bool HttpConnection::sendBytes(const void* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  if (sendBroken_) {
    return false;
  }
  responseBytes_ += static_cast<std::uint64_t>(length);
  if (holdingHead_) {
    heldHead_.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return true;
  }
  return transmit(data, length);
}

bool HttpConnection::streamResponse() {
  if (tlsChannel_ == nullptr) {
    return true;
  }
  tlsChannel_->HoldWrites(false);
  if (!sendBroken_ && !tlsChannel_->Flush()) {
    sendBroken_ = true;
    disableKeepAlive();
  }
  return !sendBroken_;
}

bool HttpConnection::releaseHead() {
  if (!holdingHead_) {
    return true;
  }
  holdingHead_ = false;
  std::string head;
  head.swap(heldHead_);
  if (head.empty()) {
    return true;
  }
  if (sendBroken_) {
    return false;
  }
  return transmit(head.data(), static_cast<std::int32_t>(head.size()));
}

bool HttpConnection::transmit(const void* data, std::int32_t length) {
  // The channel encrypts from its own buffer, so the caller's bytes are
  // never changed and need no copy.
  const bool sent =
      tlsChannel_ != nullptr ? tlsChannel_->Write(data, length) : clientStream_.Write(data, length);
  if (!sent) {
    sendBroken_ = true;
    disableKeepAlive();
  }
  return sent;
}

bool HttpConnection::sendText(const char* text) {
  if (text == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  return sendBytes(text, static_cast<std::int32_t>(length));
}

bool HttpConnection::sendFormat(const char* format, ...) {
  if (format == nullptr) {
    return false;
  }
  std::vector<char> buffer(FormatLimit);
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (written < 0) {
    return false;
  }
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(written), FormatLimit - 1);
  return sendBytes(buffer.data(), static_cast<std::int32_t>(length));
}

bool HttpConnection::closeConnection() {
  if (sendBroken_) {
    // The client does not take bytes: a close notification would wait for
    // the send limit again, and a lingering close for the linger time.
    const int socket = clientHandle();
    if (socket >= 0) {
      const linger reset{1, 0};
      (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    std::unique_ptr<TlsChannel> channel;
    {
      const std::lock_guard<std::mutex> guard(interruptLock_);
      channel = std::move(tlsChannel_);
    }
    if (channel != nullptr) {
      return channel->SocketStream::Close();
    }
    return clientStream_.Close();
  }
  if (tlsChannel_ != nullptr) {
    // Closed while still reachable by interrupt(): the close notification
    // is a send that may block.
    const bool closed = tlsChannel_->Close();
    std::unique_ptr<TlsChannel> channel;
    {
      const std::lock_guard<std::mutex> guard(interruptLock_);
      channel = std::move(tlsChannel_);
    }
    return closed;
  }
  return clientStream_.Close();
}

void HttpConnection::interrupt() {
  const std::lock_guard<std::mutex> guard(interruptLock_);
  clientStream_.Interrupt();
  if (tlsChannel_ != nullptr) {
    tlsChannel_->Interrupt();
  }
  if (protocol_ != nullptr) {
    protocol_->interrupt();
  }
}

// --- variables and peer ------------------------------------------------------

bool HttpConnection::getVariable(const char* name, SharedString& out) {
  out.assign(variables_.get(name));
  return !out.isEmpty();
}

void HttpConnection::setVariable(const char* name, const char* value) { variables_.set(name, value); }

SharedString HttpConnection::peerAddress() {
  // The peer of a connection does not change: asked once (the relay's access
  // line asks for every request).
  if (!peerAddressText_.isEmpty()) {
    return peerAddressText_;
  }
  SocketAddress address;
  SocketStream& stream = tlsChannel_ != nullptr ? static_cast<SocketStream&>(*tlsChannel_) : clientStream_;
  if (!stream.PeerAddress(address)) {
    return SharedString("0.0.0.0");
  }
  const std::string text = address.text();
  peerAddressText_ = SharedString(text.c_str());
  return peerAddressText_;
}

// --- events --------------------------------------------------------------------

EventSink& HttpConnection::eventSink() { return eventSink_ != nullptr ? *eventSink_ : SystemEventSink(); }

void HttpConnection::reportWarning(const char* text) {
  EventReporter(config_, eventSink()).ReportText(EVENTLOG_WARNING_TYPE, text);
}

}  // namespace obgw
