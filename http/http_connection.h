// One client connection, from its first byte to its close: the TLS client
// hello test, the TLS set-up, the request loop (head reading, request line,
// dispatch to a request handler, keep-alive), header lookup, body reading,
// the response writers and the access log.
//
// An HttpConnection and everything it owns belong to the thread that runs
// serve(); interrupt() is the one operation another thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/name_value_list.h"
#include "common/shared_string.h"
#include "http/message_framing.h"
#include "net/connection.h"
#include "net/socket_stream.h"

namespace obgw {

// The value of header name in a head ending at headEnd: names without letter
// case, folded lines joined, the last occurrence winning. The head is only
// read. True when the value is not empty.
bool findHeaderField(const char* data, std::uint32_t headEnd, const char* name, SharedString& out);

class ConfigStore;
class HttpConnection;
class EventSink;
class RequestHandler;
class TlsChannel;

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

enum class HttpVersion : std::int32_t {
  None,         // no third token, or one that does not begin with "HTTP/"
  Http10,       // "HTTP/1.0..."
  Http11,       // "HTTP/1.1..." (so HTTP/1.15 counts as 1.1)
  Unsupported,  // "HTTP/" followed by anything else
};

// The bytes of the current request head and the body bytes that came with it,
// in one buffer that grows as bytes come.
struct RequestHead {
  // The buffer a head starts with, and the most that discard keeps.
  static constexpr std::uint32_t kInitialCapacity = 4096;

  // Always followed by two zero bytes that are not counted; null before the
  // first bytes.
  std::unique_ptr<char[]> data;
  std::uint32_t length = 0;
  // Offset of the next buffered body byte; 0 until the head is complete.
  std::uint32_t bodyPosition = 0;
  // Offset just past the first CR LF CR LF; 0 until the head is complete.
  std::uint32_t headEnd = 0;
  // Bytes data has room for, the two zero bytes not counted.
  std::uint32_t capacity = 0;

  void append(const void* bytes, std::uint32_t count);
  // Room for at least count more bytes at data.get() + length, for a read
  // straight into the buffer; commit then counts what the read wrote.
  char* reserve(std::uint32_t count);
  void commit(std::uint32_t count);
  void discard();
  // Keeps the bytes from offset on as the start of the next head (a
  // pipelined request) and drops the rest.
  void keepFrom(std::uint32_t offset);
  bool isComplete() const { return headEnd != 0; }

 private:
  // Sets headEnd and bodyPosition at the first CR LF CR LF at or after from.
  void findEnd(std::uint32_t from);
};

// Time limits on the waits of a connection, in seconds; 0 means no limit. Read
// from the configuration parameters of the same names (decimal seconds,
// 0 to 86400; a missing or malformed value gives the default).
struct ReadLimits {
  // "FirstReadTimeout": the client hello after the accept, and each read of
  // the TLS handshake.
  std::int32_t firstRead = 10;
  // "HeadReadTimeout": the whole head of a request, from its first bytes.
  std::int32_t headRead = 30;
  // "BodyReadTimeout": each read of a request body.
  std::int32_t bodyRead = 30;
  // "IdleTimeout": the wait for the first bytes of a request. While the
  // connection is logged in it is at least the session timeout plus this.
  std::int32_t idle = 60;
  // "SendTimeout": a write to the client that makes no progress this long
  // ends the connection.
  std::int32_t send = 60;
  // "RelayConnectTimeout": the connect to a media server.
  std::int32_t relayConnect = 10;
  // "RelayReadTimeout": each wait for bytes from a media server.
  std::int32_t relayRead = 60;

  static ReadLimits FromConfig(ConfigStore& config);
};

class HttpConnection : public Connection {
 public:
  static constexpr std::uint32_t MaxHeadLength = 32768;
  // The piece a request head grows by.
  static constexpr std::int32_t ReadPieceSize = 512;
  // The first read of a connection: enough for a whole client hello (a
  // resumed one, a padded one or one with a post-quantum key share is over
  // 512 bytes), so that the handshake need not read again for its rest.
  static constexpr std::int32_t FirstReadSize = 4096;
  // The most one read of a request head asks for: one TLS record.
  static constexpr std::uint32_t HeadReadSize = 16384;

  // Takes over the accepted socket. remoteAddress is the client's address
  // text (SocketAddress::text) as the listener saw it; protocol makes the connection's protocol.
  HttpConnection(const char* programPath, ConfigStore& config, int acceptedSocket, const char* remoteAddress,
                 const ProtocolFactory& protocol = {});
  ~HttpConnection() override;

  // The whole connection; returns once it is closed. Called once.
  void serve() override;

  // What the first bytes of a connection say: the start of a TLS handshake
  // record (content type 22, major version 3) or of an SSL 2.0 style client
  // hello; not a handshake (clear text); or too few bytes to tell.
  enum class HelloTest { Tls, NotTls, NeedMore };
  static HelloTest looksLikeTlsHello(const std::uint8_t* bytes, std::int32_t n);
  // Bytes a client may send before its handshake is done; a hello is a few
  // kilobytes at most, so this only stops a client that never finishes.
  static constexpr std::int32_t MaxHandshakeBytes = 65536;

  // Request line of the current head: method, target (composed by the
  // request-target parser for absolute and path targets) and version. Sets
  // REQUEST_METHOD, REQUEST_LINE and SERVER_PROTOCOL as they apply.
  void parseRequestLine(SharedString& method, SharedString& target, HttpVersion& version);
  // Runs a fresh handler for the current request; answers keep-alive as the
  // handler left it.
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
  void disableKeepAlive() { keepAlive_ = false; }
  bool keepAlive() const { return keepAlive_; }
  // TLS shutdown and close with a channel; the plain socket closed otherwise.
  bool closeConnection();
  // Shuts the client socket down, and the protocol's own waits, so that a
  // blocked read or write returns. Safe from any thread; never blocks.
  void interrupt() override;
  // The protocol's answer. Safe from any thread.
  bool loggedIn() const override;
  // Every read that can block comes after limitReads() or a poll() bounded
  // by the first-read limit.
  bool setsOwnReadLimit() const override { return true; }
  // Waits up to milliseconds while the client stays connected; false at once
  // when it has closed its side or the connection was interrupted.
  bool waitWhileConnected(std::int32_t milliseconds);
  // The socket the client's bytes come through (-1 once closed), for a wait
  // that watches the client together with another socket.
  int clientHandle() const;
  // Bytes of the current request's response already written: once there are
  // any, no status line may follow and an error can only close.
  bool responseStarted() const { return responseBytes_ > 0; }
  const ReadLimits& limits() const { return limits_; }

  // True when the variable's value is not empty.
  bool getVariable(const char* name, SharedString& out);
  void setVariable(const char* name, const char* value);
  // The peer's address: dotted for an IPv4 client (on a dual-stack socket
  // too), RFC 5952 text for an IPv6 one; "0.0.0.0" when it cannot be found.
  // The listener's text when it gave one.
  SharedString peerAddress();
  bool isSecure() const { return tlsChannel_ != nullptr; }

  // Response writers; each answers true when all it wrote was sent.
  // "<SERVER_PROTOCOL or HTTP/1.1> <status> \r\n" (the space before CR LF
  // is part of the format).
  bool sendStatusLine(const char* status);
  bool sendDate();
  bool sendStatusHead(const char* status);
  bool sendContentType(const char* type);
  bool sendContentLength(std::int32_t n);
  // "Connection: close" when keep-alive is off, then the empty line. The
  // head, gathered from the status line on, goes out here in one write.
  bool endHeaders();
  bool sendBodylessResponse(const char* status);
  // Status line, Date, "Content-Length: 0" (and "Connection: close" when
  // keep-alive is off) in one write: an answer that can keep the connection,
  // without waiting on the peer's acknowledgement between small writes.
  bool sendEmptyResponse(const char* status);
  // "500 Internal Server Error" with its 257-byte page; closes.
  bool sendInternalError();
  // out = Content-Length read as atoi reads; true when the header is present.
  bool getContentLength(std::int32_t& out) const;

  // Access log: "<addr> - <scheme> \"<request line>\" <status> <bytes>"
  // [ "\"<Range>\""] [" <note>"], reported to "AccessEventSource".
  void buildAccessLine(SharedString& out, std::int32_t status, std::int32_t bytes, const char* note);
  void writeAccessLine(const char* line, std::int32_t status);
  void logAccess(std::int32_t status, std::int32_t bytes, const char* note);

  // A warning event (message 1001, Application category) with this text.
  void reportWarning(const char* text);

  ConfigStore& config() { return config_; }
  ConnectionProtocol* protocol() const { return protocol_.get(); }
  // Replaces the protocol the connection was made with (tests).
  void setProtocol(std::unique_ptr<ConnectionProtocol> protocol);
  const RequestHead& requestHead() const { return requestHead_; }
  RequestHead& requestHead() { return requestHead_; }

  // Where every event of the connection goes, its protocol's included: the
  // process's sinks, or the one set here (tests; null restores).
  EventSink& eventSink();
  void setEventSink(EventSink* sink) { eventSink_ = sink; }

 private:
  SharedString peerAddressText_;  // once known

  // Drops the socket number without closing it (the TLS channel has taken
  // the socket over).
  class ClientSocket : public SocketStream {
   public:
    ClientSocket() : SocketStream(SD_SEND) {}
    void forget() { SetHandle(INVALID_SOCKET); }
  };

  void serveRequests();
  // Checks the current head (http/message_framing.h) and takes its body's
  // length from it: known from a Content-Length or its absence, unknown with
  // Transfer-Encoding or a fault. The fault, or None.
  FramingFault frameBody();
  // The 400 of a head that readers could take for different requests; the
  // connection closes, the access line and a throttled warning follow.
  void refuseMalformedHead(FramingFault fault);
  // Whether the handler read the current request's body to its end and no
  // further, so that what follows it is the next request.
  bool bodyReadWhole() const;
  // Reads the next request head; false (nothing answered) when the client
  // closed, failed or was too slow, or after the 500 of an oversized head.
  bool readHead();
  bool setUpTls(const std::uint8_t* hello, std::int32_t count,
                std::chrono::steady_clock::time_point deadline);
  // A warning about a client whose handshake failed, at most a few lines a
  // minute for one address.
  void reportHandshakeFailure(const std::string& reason);
  // The socket's receive time limit for the reads that follow; 0 for none.
  // It goes on the socket when a read has to wait.
  void limitReads(std::int32_t seconds);
  // One read of the channel or the socket, under the limit already set.
  std::int32_t receiveBytes(void* buffer, std::int32_t maximum);
  // The socket's send time limit; 0 for none. Likewise.
  void limitSends(std::int32_t seconds);
  // The stream that holds the client's socket: the TLS channel once it has
  // taken it over.
  SocketStream& clientSocket();
  // False, with keep-alive off, when a response has started: a status line
  // inside a body would be taken for body bytes.
  bool mayBeginResponse();
  std::int32_t idleLimitSeconds() const;
  // The end of the header block, still held.
  bool closeHeaderBlock();
  // Sends what the head gathered; true when there was nothing to send.
  bool releaseHead();
  bool transmit(const void* data, std::int32_t length);

  ClientSocket clientStream_;
  std::unique_ptr<TlsChannel> tlsChannel_;
  bool keepAlive_ = true;
  // A write failed (the client stalled or went): the close neither says
  // goodbye nor lingers, it resets.
  bool sendBroken_ = false;
  std::uint64_t responseBytes_ = 0;
  // A response head in the making: its lines are gathered from the status
  // line to the empty line and sent as one record, not one record (and one
  // send) per line.
  bool holdingHead_ = false;
  std::string heldHead_;
  std::vector<std::function<void()>> afterAnswer_;
  RequestHead requestHead_;
  // The current request's body: whether its head says how long it is, that
  // length, and the bytes of it received past those that came with the head.
  bool bodyFramed_ = true;
  std::uint64_t bodyLength_ = 0;
  std::uint64_t bodyReceived_ = 0;
  NameValueList variables_;
  ConfigStore& config_;
  ReadLimits limits_;
  EventSink* eventSink_ = nullptr;

  // Guards tlsChannel_ and protocol_ changes against interrupt().
  std::mutex interruptLock_;
  std::unique_ptr<ConnectionProtocol> protocol_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT": English names and GMT in every locale.
SharedString formatHttpDate(std::time_t when);
SharedString formatHttpDate();

}  // namespace obgw
