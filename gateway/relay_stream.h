// The relay's connection to its target, as a reader: the response head, chunk
// lines and body bytes, through one buffer that is made on first use and
// goes when the connection waits. Every wait for the target is bounded and
// also watches one other socket (the client's), so that a client that has
// gone ends it at once. A failed read says why (stop()); the stream never
// decides what a failure means for the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/shared_string.h"
#include "http/http_connection.h"
#include "net/socket_stream.h"

namespace obgw {

class TargetStream : public SocketStream {
 public:
  // The largest piece received at a time: one TLS record.
  static constexpr std::int32_t PieceSize = 16384;
  // A response head longer than this is refused as a broken target.
  static constexpr std::uint32_t MaxHeadLength = 1024 * 1024;
  // The longest chunk-size or trailer line read.
  static constexpr std::size_t MaxLineLength = 65536;

  // Why the last read ended without what it was asked for.
  enum class Stop {
    None,
    Closed,      // the target closed its side
    Failed,      // a receive failed (error() tells)
    TimedOut,    // a wait ran past its limit
    ClientGone,  // the watched socket hung up first
    TooLong,     // a head beyond MaxHeadLength or a line beyond MaxLineLength
  };

  TargetStream() : SocketStream(SD_BOTH) {}
  TargetStream(const TargetStream&) = delete;
  TargetStream& operator=(const TargetStream&) = delete;
  ~TargetStream() override { end(); }

  // Each wait that follows: at most seconds (0: no limit), and none past
  // the hang-up of watched (-1: nothing watched).
  void setWaits(std::int32_t seconds, int watched) {
    waitSeconds_ = seconds;
    watched_ = watched;
  }
  bool connected() const { return Handle() != INVALID_SOCKET; }
  // Closes the socket and lets go of the buffer and the head.
  void end();
  // Lets go of the buffer while nothing is in it: a connection that waits
  // for its next request holds none.
  void releaseIdleBuffer();
  // Whether a kept connection has nothing to say: no bytes, no close, no
  // interrupt. Bytes the target sent after its response, or its close, both
  // make the connection unfit: the next response must start clean.
  bool idle();

  // Receives until the head's CR LF CR LF. Body bytes that came with it wait
  // in the buffer.
  bool readHead();
  // The head, its empty line included.
  const char* headBytes(std::int32_t& length) const;
  // The length of what readHead has received so far.
  std::uint32_t headReceived() const { return head_.length; }
  // A response header with the request header rules: name in any letter
  // case, value trimmed, folded lines joined, last occurrence wins; false
  // when missing or empty.
  bool header(const char* name, SharedString& out) const;
  // Removes every field line of that name (in any letter case, the colon
  // right after it) from the head.
  void dropHeaderField(const char* name);
  void resetHead() { head_.discard(); }

  // Body bytes already received first, else one receive. Negative on
  // error, 0 when the target closed.
  std::int32_t receiveSome(void* buffer, std::int32_t maximum);
  // One line, CR LF kept. False on end of stream or error, or beyond
  // MaxLineLength.
  bool readLine(std::string& line);
  // Exactly count bytes or false.
  bool readExact(void* buffer, std::int32_t count);
  // Bytes received and not read yet: a read that finds some does not wait.
  bool hasBuffered() const { return inboundStart_ < inboundEnd_; }

  Stop stop() const { return stop_; }
  // The socket error of a Failed read.
  int error() const { return error_; }
  void clearStop() {
    stop_ = Stop::None;
    error_ = 0;
  }

 private:
  // One receive once the target has bytes, watching the other socket too.
  // ready: bytes are likely there already (a body goes on), so a receive
  // that does not wait is tried before any wait. Notes why when it gives
  // no bytes.
  std::int32_t receiveOnce(void* buffer, std::int32_t maximum, bool ready = true);
  // One receive into the buffer; what receiveOnce answers.
  std::int32_t receiveInbound();
  // The buffer, with room for size bytes; what it held is lost when it has
  // to grow.
  void makeInbound(std::int32_t size);
  void releaseInbound();

  RequestHead head_;
  std::unique_ptr<char[]> inbound_;
  std::int32_t inboundCapacity_ = 0;
  std::int32_t inboundStart_ = 0;
  std::int32_t inboundEnd_ = 0;
  std::int32_t waitSeconds_ = 0;
  int watched_ = -1;
  Stop stop_ = Stop::None;
  int error_ = 0;
};

}  // namespace obgw
