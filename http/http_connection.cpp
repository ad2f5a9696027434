#include "http/http_connection.h"

#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <limits>
#include <utility>
#include <vector>

#include "common/status_board.h"
#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "http/access_log.h"
#include "http/request_handler.h"
#include "platform/os/event_log.h"
#include "tls/tls_channel.h"

namespace obgw {

namespace {

// Lines a minute that one address may add for requests refused for their
// heads.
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

using Clock = std::chrono::steady_clock;

}  // namespace

// --- construction --------------------------------------------------------

ProtocolFactory HandlersOnly(HandlerFactory handlers) {
  return [handlers = std::move(handlers)](HttpConnection&) {
    return std::make_unique<HandlerOnlyProtocol>(handlers);
  };
}

HttpConnection::HttpConnection(const char* programPath, ConfigStore& config, int acceptedSocket,
                               const char* remoteAddress, const ProtocolFactory& protocol)
    : client_(acceptedSocket), config_(config), limits_(ReadLimits::FromConfig(config)) {
  TheStatusBoard().openConnections.fetch_add(1, std::memory_order_relaxed);
  attachWriter();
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
  // The client stream closes with its member's destruction, without a TLS
  // shutdown: the connection is being abandoned.
}

void HttpConnection::setProtocol(std::unique_ptr<ConnectionProtocol> protocol) {
  const std::lock_guard<std::mutex> guard(interruptLock_);
  std::swap(protocol, protocol_);
}

bool HttpConnection::loggedIn() const { return protocol_ != nullptr && protocol_->loggedIn(); }

void HttpConnection::attachWriter() { writer_.setStream(&client_.stream(), client_.tls()); }

// --- serve ---------------------------------------------------------------

bool HttpConnection::allowParking() {
  parkingAllowed_ = true;
  parkedUntil_ = limits_.firstRead > 0
                     ? std::chrono::steady_clock::now() + std::chrono::seconds(limits_.firstRead)
                     : std::chrono::steady_clock::time_point::max();
  return true;
}

ParkedWait HttpConnection::parkedWait() const { return {client_.handle(), parkedUntil_}; }

ServeOutcome HttpConnection::serve() {
  if (resume_ == Resume::NextRequest) {
    if (serveRequests(true)) {
      return ServeOutcome::Park;
    }
    if (protocol_ != nullptr) {
      protocol_->closed();
    }
    return ServeOutcome::Done;
  }
  if (protocol_ != nullptr) {
    protocol_->opened();
  }
  reader_.head().discard();
  const StartReport report{config_, eventSink(), [this] { return peerAddress(); }};
  bool started = false;
  if (waitExpired_) {
    // Nothing came within the first-read limit: closed as a read that
    // waited that long closes it.
    client_.close(false);
  } else {
    ReadLimits limits = limits_;
    if (parkingAllowed_ && limits.firstRead > 0) {
      // A parked connection's limit runs from its accept.
      const auto left =
          std::chrono::ceil<std::chrono::seconds>(parkedUntil_ - std::chrono::steady_clock::now());
      limits.firstRead = static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 1));
    }
    started = client_.startTls(limits, report);
  }
  attachWriter();
  if (started && serveRequests(false)) {
    return ServeOutcome::Park;
  }
  if (protocol_ != nullptr) {
    protocol_->closed();
  }
  return ServeOutcome::Done;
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

bool HttpConnection::awaitRequest(bool first) {
  // The first request follows the handshake at once; later ones may come
  // after a pause.
  const std::int32_t wait = first ? limits_.headRead : idleLimitSeconds();
  client_.stream().LimitReceives(wait > 0 ? wait : 0);
  if (TlsChannel* channel = client_.tls()) {
    // A connection that waits for its next request holds no send buffer.
    channel->ReleaseBuffers();
  }
  switch (reader_.readHead(client_.stream(), limits_.headRead)) {
    case RequestReader::HeadResult::Complete:
      return true;
    case RequestReader::HeadResult::TooLong:
      // No request line was read: the line must not name an earlier request.
      variables_.set("REQUEST_LINE", "");
      writer_.sendInternalError();
      logAccess(500, static_cast<std::int64_t>(writer_.bodyBytes()), nullptr);
      return false;
    case RequestReader::HeadResult::Ended:
      break;
  }
  return false;
}

bool HttpConnection::parkForNextRequest() {
  TlsChannel* channel = client_.tls();
  if (!parkingAllowed_ || reader_.head().length > 0 || (channel != nullptr && channel->HasBufferedInput())) {
    return false;
  }
  if (channel != nullptr) {
    // A connection that waits for its next request holds no send buffer.
    channel->ReleaseBuffers();
  }
  // Nor a head buffer: it is made again when bytes come.
  reader_.head() = RequestHead{};
  const std::int32_t idle = idleLimitSeconds();
  parkedUntil_ = idle > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(idle)
                          : std::chrono::steady_clock::time_point::max();
  waitExpired_ = false;
  resume_ = Resume::NextRequest;
  return true;
}

bool HttpConnection::serveRequests(bool resumed) {
  bool first = !resumed;
  for (;;) {
    writer_.setKeepAlive(true);
    writer_.startResponse();
    if (resumed) {
      // Back from the park: the client's bytes came, or the idle limit
      // ended the wait as it ends a read.
      resumed = false;
      if (waitExpired_) {
        break;
      }
    } else if (!first && parkForNextRequest()) {
      return true;
    }
    if (!awaitRequest(first)) {
      break;
    }
    first = false;
    const FramingFault fault = reader_.frameBody();
    // The body limit is set by the first read of a body (readBody, receive):
    // a request without one changes no limit.
    SharedString method;
    SharedString target;
    HttpVersion version = HttpVersion::None;
    parseRequestLine(method, target, version);
    writer_.holdAnswer();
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
    writer_.setKeepAlive(keepAliveAfter(true, version, token, keepAliveAsked) && reader_.bodyFramed());
    bool keepAlive = false;
    if (fault != FramingFault::None) {
      // Forwarded as it came, such a head could mean another request to the
      // media server than the one checked here.
      refuseMalformedHead(fault);
      keepAlive = writer_.keepAlive();
    } else if (version == HttpVersion::Unsupported) {
      writer_.sendBodylessResponse("505 HTTP Version Not Supported");
      keepAlive = writer_.keepAlive();
    } else {
      keepAlive = dispatchRequest(target);
    }
    // A head a handler began and left unfinished goes as it stands, as its
    // lines went before they were gathered.
    if (!writer_.releaseHead()) {
      keepAlive = false;
    }
    keepAlive = keepAliveAfter(keepAlive, version, token, keepAliveAsked) && reader_.bodyReadWhole();
    writer_.setKeepAlive(keepAlive);
    // The answer held goes now, or with the close notification.
    if (keepAlive) {
      (void)writer_.streamResponse();
      runAfterAnswer();
    }
    reader_.finishRequest(keepAlive);
    if (protocol_ != nullptr) {
      protocol_->requestDone();
    }
    if (!keepAlive) {
      break;
    }
  }
  closeConnection();
  runAfterAnswer();
  return false;
}

void HttpConnection::afterAnswer(std::function<void()> work) { afterAnswer_.push_back(std::move(work)); }

void HttpConnection::runAfterAnswer() {
  std::vector<std::function<void()>> work;
  work.swap(afterAnswer_);
  for (const auto& step : work) {
    step();
  }
}

void HttpConnection::refuseMalformedHead(FramingFault fault) {
  disableKeepAlive();
  writer_.sendBodylessResponse("400 Bad Request");
  logAccess(400, static_cast<std::int64_t>(writer_.bodyBytes()), nullptr);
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

// --- request line and dispatch ---------------------------------------------

void HttpConnection::parseRequestLine(SharedString& method, SharedString& target, HttpVersion& version) {
  requestLine_ = RequestLine::parse(reader_.head());
  requestLine_.publish(variables_);
  if (!requestLine_.protocol.isEmpty()) {
    // As SERVER_PROTOCOL: kept until a later request names another version.
    writer_.setStatusProtocol(requestLine_.protocol);
  }
  method = requestLine_.method;
  target = requestLine_.target;
  version = requestLine_.version;
}

bool HttpConnection::dispatchRequest(const SharedString& target) {
  writer_.startResponse();
  std::unique_ptr<RequestHandler> handler;
  if (protocol_ != nullptr) {
    handler = protocol_->makeHandler(*this, target);
  }
  if (handler == nullptr) {
    handler = std::make_unique<RequestHandler>(*this);
  }
  RequestContext context{writer_, config_, eventSink(), peerAddress(), false, 0, SharedString()};
  handler->serve(context, requestLine_.method);
  handler.reset();
  if (context.accessLineDue) {
    logAccess(context.accessStatus, static_cast<std::int64_t>(writer_.bodyBytes()), context.accessNote.get());
  }
  return writer_.keepAlive();
}

// --- reading -----------------------------------------------------------------

bool HttpConnection::getHeader(const char* name, SharedString& out) const {
  return reader_.getHeader(name, out);
}

std::int32_t HttpConnection::readBody(void* buffer, std::int32_t maximum) {
  return reader_.readBody(client_.stream(), buffer, maximum, limits_.bodyRead);
}

std::int32_t HttpConnection::receive(void* buffer, std::int32_t maximum) {
  return reader_.receive(client_.stream(), buffer, maximum, limits_.bodyRead);
}

bool HttpConnection::getContentLength(std::int32_t& out) const {
  out = 0;
  SharedString value;
  if (!getHeader("Content-Length", value)) {
    return false;
  }
  out = leadingNumber(value.c_str());
  return true;
}

// --- writing -------------------------------------------------------------------

bool HttpConnection::sendBytes(const void* data, std::int32_t length) {
  return writer_.sendBytes(data, length);
}

bool HttpConnection::streamResponse() { return writer_.streamResponse(); }

bool HttpConnection::sendText(const char* text) { return writer_.sendText(text); }

bool HttpConnection::sendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool sent = writer_.sendFormatList(format, args);
  va_end(args);
  return sent;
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

bool HttpConnection::closeConnection() {
  const bool closed = client_.close(writer_.broken());
  attachWriter();
  return closed;
}

void HttpConnection::interrupt() {
  client_.interrupt();
  const std::lock_guard<std::mutex> guard(interruptLock_);
  if (protocol_ != nullptr) {
    protocol_->interrupt();
  }
}

// --- access log ------------------------------------------------------------------

void HttpConnection::buildAccessLine(SharedString& out, std::int32_t status, std::int64_t bytes,
                                     const char* note) {
  SharedString address;
  SharedString line;
  SharedString range;
  getVariable("REMOTE_ADDR", address);
  getVariable("REQUEST_LINE", line);
  getHeader("Range", range);
  AccessRecord record;
  record.address = address.c_str();
  record.secure = isSecure();
  record.requestLine = line.c_str();
  record.status = status;
  record.bytes = bytes;
  record.range = range.c_str();
  record.note = note;
  out = formatAccessLine(record);
}

void HttpConnection::writeAccessLine(const char* line, std::int32_t status) {
  obgw::writeAccessLine(config_, eventSink(), line, status);
}

void HttpConnection::logAccess(std::int32_t status, std::int64_t bytes, const char* note) {
  SharedString line;
  buildAccessLine(line, status, bytes, note);
  writeAccessLine(line.c_str(), status);
}

// --- variables and peer ------------------------------------------------------

bool HttpConnection::getVariable(const char* name, SharedString& out) {
  out.assign(variables_.get(name));
  return !out.isEmpty();
}

SharedString HttpConnection::peerAddress() {
  // The peer of a connection does not change: asked once (the relay's access
  // line asks for every request).
  if (!peerAddressText_.isEmpty()) {
    return peerAddressText_;
  }
  SocketAddress address;
  if (!client_.stream().PeerAddress(address)) {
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
