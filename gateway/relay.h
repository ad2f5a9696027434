// The link from one client connection to the local media servers: a client
// socket to 127.0.0.1 that holds the target's response head while the
// gateway handler relays the response. One per client connection, created
// when the connection starts and ended with it. A target connection is kept
// for the client's next request to the same port when the last response
// allowed it (markReusable) and "RelayKeepTarget" is not 0; otherwise each
// relayed request opens a new one.
#pragma once

#include <netinet/in.h>
#include <cstdint>
#include <memory>
#include <string>

#include "common/shared_string.h"
#include "http/http_connection.h"
#include "net/socket_stream.h"

namespace obgw {

// Why a relayed request could not be sent or answered, with the socket error
// where there is one. The gateway handler turns each into its error event and
// the client's answer.
struct RelayFailure {
  enum Kind {
    None,
    NoSocket,         // no socket could be made
    ConnectTimedOut,  // the connect ran past "RelayConnectTimeout"
    ConnectFailed,    // the target refused or the connect failed otherwise
    AnswerTimedOut,   // no response head within "RelayReadTimeout"
  };
  Kind kind = None;
  int error = 0;
};

class RelayConnection : public SocketStream {
 public:
  // The largest piece received or relayed at a time: one TLS record.
  static constexpr std::int32_t PieceSize = 16384;
  // The largest piece of a response body with a length, or relayed until
  // the close: four records, which the client connection sends together.
  static constexpr std::int32_t BodyPieceSize = 4 * PieceSize;
  // A response head longer than this is refused as a broken target.
  static constexpr std::uint32_t MaxResponseHeadLength = 1024 * 1024;

  explicit RelayConnection(HttpConnection& clientConnection)
      : SocketStream(SD_BOTH), clientConnection(clientConnection) {}
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection() override;

  // Closes any open target connection, then connects a new IPv4 stream
  // socket to address, within "RelayConnectTimeout". On failure nothing has
  // been answered or reported; failure() says why.
  bool connectTarget(const sockaddr_in& address);
  const RelayFailure& failure() const { return failure_; }
  // connectTarget, unless the open target connection may serve this request
  // too: the same address, kept by markReusable, "RelayKeepTarget" not 0, and
  // the target neither closed it nor sent anything since. reused tells which.
  bool openTarget(const sockaddr_in& address, bool& reused);
  void closeTarget();
  // The response just relayed left the target connection fit for another
  // request; anything else closes it before the next one. The buffers go
  // meanwhile (nothing is left in them then): a client connection that waits
  // for its next request holds none.
  void markReusable();
  // A kept connection is asked again only when the setting allows it.
  bool keepTargetAllowed();

  // All bytes or false; a failure switches the client's keep-alive off
  // (unless mayRetry, below, holds).
  bool sendToTarget(const void* data, std::int32_t length);
  // Body bytes already received first, else one receive. Negative on error
  // (keep-alive off), 0 when the target closed. Every wait for the target is
  // bounded by "RelayReadTimeout" (timedOut is then set) and ends as soon as
  // the client has gone (clientGone).
  std::int32_t readFromTarget(void* buffer, std::int32_t maximum);
  // Receives until the head's CR LF CR LF; false (keep-alive off) when the
  // target ends or fails first, or the head grows beyond
  // MaxResponseHeadLength (headTooLong then tells). Body bytes that came with
  // it wait in the reader.
  bool readResponseHead();
  bool headTooLong() const { return headTooLong_; }
  // Removes every field line of that name (in any letter case, the colon
  // right after it) from the response head.
  void dropResponseField(const char* name);
  // The head, its empty line included.
  const char* responseHeadBytes(std::int32_t& length) const;
  // A response header with the request header rules: name in any letter
  // case, value trimmed, folded lines joined, last occurrence wins; false
  // when missing or empty.
  bool responseHeader(const char* name, SharedString& out) const;
  // The longest chunk-size or trailer line read.
  static constexpr std::size_t MaxLineLength = 65536;
  // One line, CR LF kept, through the reader's buffer. False on end of
  // stream or error, or beyond MaxLineLength (lineTooLong then tells);
  // keep-alive off.
  bool readLine(std::string& line);
  bool lineTooLong() const { return lineTooLong_; }
  // Exactly count bytes or false (keep-alive off).
  bool readExact(void* buffer, std::int32_t count);
  void resetResponseHead() { responseHead.discard(); }
  // Bytes received from the target and not read yet: a read that finds
  // some does not wait.
  bool hasBuffered() const { return inboundStart_ < inboundEnd_; }

  // A buffer of at least size bytes (PieceSize at the least, BodyPieceSize
  // at most) for the handler's pieces to the client, made on first use (an
  // idle connection holds none). One that has to grow loses what it held.
  char* pieceBuffer(std::int32_t size = PieceSize);

  RequestHead responseHead;
  HttpConnection& clientConnection;
  bool connected = false;
  // Why the last wait for the target ended without bytes.
  bool timedOut = false;
  bool clientGone = false;
  // Set by the handler while a request safe to send again goes over a kept
  // connection: a target that closed it before answering is then not a
  // failure (lostKept tells), and the request is sent again on a new one.
  bool mayRetry = false;
  bool lostKept() const { return lostKept_; }

 private:
  // One receive from the target once it has bytes, watching the client too.
  // ready: bytes are likely there already (a body goes on), so a receive
  // that does not wait is tried before any wait.
  std::int32_t receiveFromTarget(void* buffer, std::int32_t maximum, bool ready = true);
  // One receive into the reader's buffer; what receiveFromTarget answers.
  std::int32_t fillInbound();
  // The reader's buffer, with room for size bytes; what it held is lost
  // when it has to grow.
  void makeInbound(std::int32_t size);
  // Whether the kept connection has nothing to say: no bytes, no close.
  bool targetIdle();
  // Whether a receive that gave count (0 or less) after receivedBefore bytes
  // of the head lost a kept connection that mayRetry allows to replace; the
  // client's keep-alive is then left alone.
  bool noteLoss(std::uint32_t receivedBefore, std::int32_t count);

  std::unique_ptr<char[]> inbound_;
  std::int32_t inboundCapacity_ = 0;
  std::int32_t inboundStart_ = 0;
  std::int32_t inboundEnd_ = 0;
  std::unique_ptr<char[]> piece_;
  std::int32_t pieceCapacity_ = 0;
  sockaddr_in target_{};
  bool reusable_ = false;
  bool lostKept_ = false;
  bool headTooLong_ = false;
  bool lineTooLong_ = false;
  // -1 until "RelayKeepTarget" is read, on the first relayed request.
  int keepTarget_ = -1;
  RelayFailure failure_;
};

}  // namespace obgw
