// The link from one client connection to the local media servers, and the
// owner of each relayed exchange over it: open (or reuse) the target
// connection, send the request, read the response head, frame it and stream
// the response to the client. One per client connection, made with it and
// ended with it. A target connection is kept for the client's next request
// to the same target when the last response allowed it and the settings
// keep targets; otherwise each exchange opens a new one.
//
// The relay writes to the client only through a RelayClient and reports
// what happened in a RelayOutcome: what the client connection does next
// (its keep-alive, an error answer, the events) is the caller's.
#pragma once

#include <cstdint>
#include <memory>

#include "gateway/relay_settings.h"
#include "gateway/relay_stream.h"
#include "gateway/relay_target.h"
#include "http/message_framing.h"

namespace obgw {

// The client's side of an exchange, as the caller provides it.
class RelayClient {
 public:
  RelayClient() = default;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  virtual ~RelayClient() = default;
  // Request body bytes, those that came with the head first; 0 or less when
  // the body ended early or the client failed.
  virtual std::int32_t readRequestBody(void* buffer, std::int32_t maximum) = 0;
  // Writes the bytes to the client now, in one write: the relay gathers what
  // should go together and sends what it gathered before each wait for the
  // target. False when the client cannot take them.
  virtual bool send(const void* data, std::int32_t length) = 0;
  // A socket that hangs up once the client has gone (-1: none): every wait
  // for the target watches it and ends at once.
  virtual int goneHandle() const = 0;
};

// The request to relay, as it came from the client.
struct RelayRequest {
  // The head, sent exactly as it came (Host and Connection included).
  const char* head = nullptr;
  std::int32_t headLength = 0;
  // The Content-Length body that follows it from the client.
  std::uint64_t bodyLength = 0;
  // A HEAD request: the response has no body whatever its head says.
  bool headRequest = false;
  // Safe to send again (no body, and its repetition changes nothing): sent
  // once more on a new connection when a kept one turns out closed.
  bool repeatable = false;
  // The request line and Connection value, which may forbid keeping the
  // target connection (null when missing).
  const char* requestLine = nullptr;
  const char* connection = nullptr;
};

// Why an exchange ended early.
enum class RelayFailure {
  None,
  // Before anything reached the target's answer, nothing reached the client
  // either: the caller answers these.
  NoSocket,         // no socket could be made
  ConnectTimedOut,  // the connect ran past RelaySettings::connectSeconds
  ConnectFailed,    // the target refused or the connect failed otherwise
  AnswerTimedOut,   // no response head within RelaySettings::readSeconds
  // The response cannot be passed on as it came: a 502 while nothing of it
  // reached the client, else the close.
  HeadTooLong,     // beyond TargetStream::MaxHeadLength
  UnframableHead,  // RelayOutcome::fault tells why
  LineTooLong,     // a chunk-size or trailer line beyond TargetStream::MaxLineLength
  // A broken chunked body, after what came before it.
  IllegalChunkSize,
  ChunkDataCrlfExpected,
  // Ended without more to say than the close.
  RequestNotSent,  // the target did not take the request
  RequestBodyCut,  // the client's request body did not come whole
  TargetClosed,    // before the response ended
  TargetFailed,    // a receive from the target failed
  TimedOut,        // a wait for the target, once a head had come
  ClientGone,      // while waiting for the target
  ClientFailed,    // a write to the client failed
};

struct RelayOutcome {
  RelayFailure failure = RelayFailure::None;
  // The socket error of a failed connect or socket.
  int error = 0;
  // Why an UnframableHead is.
  FramingFault fault = FramingFault::None;
  // The status of the last response head read; 0 before any.
  int status = 0;
  // Bytes handed to the client, heads included, and the heads' part.
  std::uint64_t bytesSent = 0;
  std::int32_t headLength = 0;
  // The target connection is kept for the next exchange.
  bool targetKept = false;
  // The client connection can carry another request: the response ended
  // where its framing says and it leaves no doubt about what follows.
  bool clientMayContinue = true;

  bool reachedClient() const { return bytesSent > 0; }
};

class Relay {
 public:
  static constexpr std::int32_t PieceSize = TargetStream::PieceSize;
  // The largest piece of a response body with a length, or relayed until
  // the close: four records, which the client connection sends together.
  static constexpr std::int32_t BodyPieceSize = 4 * PieceSize;

  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() = default;

  // One request and its response, from the target's connect to the end of
  // what is sent to client.
  RelayOutcome exchange(const RelayTarget& target, const RelayRequest& request, const RelaySettings& settings,
                        RelayClient& client);
  // Closes the target connection (the client connection ends).
  void closeTarget();
  // Makes a wait for the target return and any later connection end at
  // once. From any thread.
  void interrupt() { stream_.Interrupt(); }

 private:
  class Exchange;

  // A buffer of at least size bytes (PieceSize at the least, BodyPieceSize
  // at most) for the pieces to the client, made on first use (an idle
  // connection holds none). One that has to grow loses what it held.
  char* pieceBuffer(std::int32_t size = PieceSize);
  // The response just relayed left the target connection fit for another
  // request; the buffers go meanwhile (nothing is left in them then).
  void markReusable();

  TargetStream stream_;
  RelayTarget target_{SocketAddress()};
  bool reusable_ = false;
  std::unique_ptr<char[]> piece_;
  std::int32_t pieceCapacity_ = 0;
};

}  // namespace obgw
