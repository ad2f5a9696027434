// One client connection, from its first byte to its close: it composes the
// start of the connection (the client hello test and the TLS set-up,
// http/client_stream.h), the request reader (head, request line, body,
// http/request_reader.h), the response writer (http/response_writer.h) and
// the access log (http/access_log.h), and runs the request loop: each
// request's head, its handler, keep-alive.
//
// An HttpConnection and everything it owns belong to the thread that runs
// serve(); interrupt() is the one operation another thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/name_value_list.h"
#include "common/shared_string.h"
#include "http/client_stream.h"
#include "http/message_framing.h"
#include "http/read_limits.h"
#include "http/request_reader.h"
#include "http/response_writer.h"
#include "net/connection.h"

namespace obgw {

class ConfigStore;
class HttpConnection;
class EventSink;
class RequestHandler;

// Makes the handler of one request; the target is the one parseRequestLine
// produced.
using HandlerFactory =
    std::function<std::unique_ptr<RequestHandler>(HttpConnection& connection, const SharedString& target)>;

// What the protocol spoken over HTTP keeps for one connection (the gateway's
// login state and its link to the media servers): made with the connection,
// told when serving begins and ends, asked for the handler of each request.
// Without one, the base RequestHandler, which refuses every method, answers.
class ConnectionProtocol {
 public:
  ConnectionProtocol() = default;
  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;
  virtual ~ConnectionProtocol() = default;
  // serve() begins, and has ended; on the connection's thread.
  virtual void opened() {}
  virtual void closed() {}
  virtual std::unique_ptr<RequestHandler> makeHandler(HttpConnection& connection,
                                                      const SharedString& target) = 0;
  // After each request, on the connection's thread.
  virtual void requestDone() {}
  // Makes the protocol's own blocked waits return. Safe from any thread;
  // never blocks.
  virtual void interrupt() {}
  // Whether the client has logged in, as of the end of its last request.
  // Safe from any thread.
  virtual bool loggedIn() const { return false; }
  // Seconds added to "IdleTimeout" for the wait for the next request.
  virtual std::int32_t idleExtensionSeconds() const { return 0; }
};

// Makes the protocol of a new connection.
using ProtocolFactory = std::function<std::unique_ptr<ConnectionProtocol>(HttpConnection& connection)>;

// A protocol that only makes each request's handler (tests, simple servers).
ProtocolFactory HandlersOnly(HandlerFactory handlers);

class HttpConnection : public Connection {
 public:
  static constexpr std::uint32_t MaxHeadLength = RequestReader::MaxHeadLength;
  static constexpr std::int32_t ReadPieceSize = RequestReader::ReadPieceSize;
  static constexpr std::int32_t FirstReadSize = ClientStream::FirstReadSize;
  static constexpr std::uint32_t HeadReadSize = RequestReader::HeadReadSize;

  // Takes over the accepted socket. remoteAddress is the client's address
  // text (SocketAddress::text) as the listener saw it; protocol makes the
  // connection's protocol.
  HttpConnection(const char* programPath, ConfigStore& config, int acceptedSocket, const char* remoteAddress,
                 const ProtocolFactory& protocol = {});
  ~HttpConnection() override;

  // The whole connection; returns once it is closed. Once parking is
  // allowed it returns Park at the wait for the first bytes and for each
  // next request, and the next call goes on from there.
  ServeOutcome serve() override;
  // The wait for the first bytes parks from now on, within the first-read
  // limit; the wait for each next request within the idle limit.
  bool allowParking() override;
  ParkedWait parkedWait() const override;
  void waitExpired() override { waitExpired_ = true; }

  // Request line of the current head: method, target (composed by the
  // request-target parser for absolute and path targets) and version, as
  // requestLine() then answers. Sets REQUEST_METHOD, REQUEST_LINE and
  // SERVER_PROTOCOL as they apply.
  void parseRequestLine(SharedString& method, SharedString& target, HttpVersion& version);
  // The current request's line, as parseRequestLine read it.
  const RequestLine& requestLine() const { return requestLine_; }
  // Runs a fresh handler for the current request, then its access line when
  // it asked for one; answers keep-alive as the handler left it.
  bool dispatchRequest(const SharedString& target);

  // Whether the connection stays open after a request, from keep-alive as
  // the handler left it, the version, the Connection value and whether a
  // non-empty Keep-Alive header came. The comparisons are exact.
  static bool keepAliveAfter(bool keepAlive, HttpVersion version, const SharedString& connectionToken,
                             bool keepAliveHeader);

  // Value of a header of the current head: names in any letter case, folded
  // lines joined with one space, the last occurrence wins. False when the
  // header is missing or its value is empty. The head is not changed.
  bool getHeader(const char* name, SharedString& out) const;
  // Body bytes: first those that came with the head, then one receive.
  // 0 or less when the stream ended or failed. A handler reads no more than
  // the body's length: the bytes after it are the next request's.
  std::int32_t readBody(void* buffer, std::int32_t maximum);
  // One read of the TLS channel when there is one, else of the socket,
  // within "BodyReadTimeout".
  std::int32_t receive(void* buffer, std::int32_t maximum);
  // True when every byte was written. A request's answer is held until the
  // request is done (up to the TLS channel's gathering size), so that a
  // short answer leaves in one send, with the close notification when the
  // connection ends after it.
  bool sendBytes(const void* data, std::int32_t length);
  // From here to the end of the request every write goes out as it is made:
  // for an answer that waits on another peer between its pieces (the relay).
  // False when what was held could not be sent.
  bool streamResponse();
  // Work for after this request's answer has gone (with the connection's
  // close, when it ends after it), such as an event line about the request:
  // the client need not wait for it. Run by the connection's own thread.
  void afterAnswer(std::function<void()> work);
  // Runs that work: the request loop calls it once the answer has gone (a
  // test that dispatches requests itself calls it after each).
  void runAfterAnswer();
  bool sendText(const char* text);
  bool sendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void disableKeepAlive() { writer_.disableKeepAlive(); }
  bool keepAlive() const { return writer_.keepAlive(); }
  // TLS shutdown and close with a channel; the plain socket closed otherwise.
  bool closeConnection();
  // Shuts the client socket down, and the protocol's own waits, so that a
  // blocked read or write returns. Safe from any thread; never blocks.
  void interrupt() override;
  // The protocol's answer. Safe from any thread.
  bool loggedIn() const override;
  // Every read that can block comes after a receive limit or a poll()
  // bounded by the first-read limit.
  bool setsOwnReadLimit() const override { return true; }
  // Waits up to milliseconds while the client stays connected; false at once
  // when it has closed its side or the connection was interrupted.
  bool waitWhileConnected(std::int32_t milliseconds);
  // The socket the client's bytes come through (-1 once closed), for a wait
  // that watches the client together with another socket.
  int clientHandle() const { return client_.handle(); }
  // Bytes of the current request's response already written: once there are
  // any, no status line may follow and an error can only close.
  bool responseStarted() const { return writer_.started(); }
  const ReadLimits& limits() const { return limits_; }

  // True when the variable's value is not empty.
  bool getVariable(const char* name, SharedString& out);
  // The peer's address: dotted for an IPv4 client (on a dual-stack socket
  // too), RFC 5952 text for an IPv6 one; "0.0.0.0" when it cannot be found.
  // The listener's text when it gave one.
  SharedString peerAddress();
  bool isSecure() const { return client_.isSecure(); }

  // Response writers (http/response_writer.h); each answers true when all it
  // wrote was sent.
  bool sendStatusLine(const char* status) { return writer_.sendStatusLine(status); }
  bool sendDate() { return writer_.sendDate(); }
  bool sendStatusHead(const char* status) { return writer_.sendStatusHead(status); }
  bool sendContentType(const char* type) { return writer_.sendContentType(type); }
  bool sendContentLength(std::int32_t n) { return writer_.sendContentLength(n); }
  bool endHeaders() { return writer_.endHeaders(); }
  bool sendBodylessResponse(const char* status) { return writer_.sendBodylessResponse(status); }
  bool sendEmptyResponse(const char* status) { return writer_.sendEmptyResponse(status); }
  bool sendInternalError() { return writer_.sendInternalError(); }
  ResponseWriter& response() { return writer_; }
  // out = Content-Length read as atoi reads; true when the header is present.
  bool getContentLength(std::int32_t& out) const;

  // Access log (http/access_log.h): the line of the current request, with
  // its request line, the client's address and its Range value.
  void buildAccessLine(SharedString& out, std::int32_t status, std::int64_t bytes, const char* note);
  void writeAccessLine(const char* line, std::int32_t status);
  void logAccess(std::int32_t status, std::int64_t bytes, const char* note);

  // A warning event (message 1001, Application category) with this text.
  void reportWarning(const char* text);

  ConfigStore& config() { return config_; }
  ConnectionProtocol* protocol() const { return protocol_.get(); }
  // Replaces the protocol the connection was made with (tests).
  void setProtocol(std::unique_ptr<ConnectionProtocol> protocol);
  const RequestHead& requestHead() const { return reader_.head(); }
  RequestHead& requestHead() { return reader_.head(); }

  // Where every event of the connection goes, its protocol's included: the
  // process's sinks, or the one set here (tests; null restores).
  EventSink& eventSink();
  void setEventSink(EventSink* sink) { eventSink_ = sink; }

 private:
  // The request loop; resumed: at its wait for the next request, after a
  // park. True when it parked there.
  bool serveRequests(bool resumed);
  // Whether the wait for the next request parks (parking allowed, nothing
  // of the next request already read); if so, its limit is set and the
  // buffers let go.
  bool parkForNextRequest();
  // The wait for the next request and the reading of its head, the one
  // place a connection waits between requests. False (nothing answered) when
  // the client closed, failed or was too slow, or after the 500 of an
  // oversized head.
  bool awaitRequest(bool first);
  // The 400 of a head that readers could take for different requests; the
  // connection closes, the access line and a throttled warning follow.
  void refuseMalformedHead(FramingFault fault);
  std::int32_t idleLimitSeconds() const;
  // The writer follows the stream: the TLS channel once it is up, the closed
  // socket after the close.
  void attachWriter();

  SharedString peerAddressText_;  // once known
  // Parking: allowed, where serve() goes on, the wait's end and whether it
  // came without bytes.
  enum class Resume { Start, NextRequest };
  bool parkingAllowed_ = false;
  Resume resume_ = Resume::Start;
  std::chrono::steady_clock::time_point parkedUntil_ = std::chrono::steady_clock::time_point::max();
  bool waitExpired_ = false;
  ClientStream client_;
  RequestReader reader_;
  ResponseWriter writer_;
  RequestLine requestLine_;
  std::vector<std::function<void()>> afterAnswer_;
  NameValueList variables_;
  ConfigStore& config_;
  ReadLimits limits_;
  EventSink* eventSink_ = nullptr;

  // Guards protocol_ changes against interrupt().
  std::mutex interruptLock_;
  std::unique_ptr<ConnectionProtocol> protocol_;
};

}  // namespace obgw
