// The byte stream of one client connection: the accepted socket, told TLS
// or clear text by its first bytes, and the TLS channel that takes the socket
// over once its handshake has run. Clear text is refused on the gateway's
// port; the plain socket serves only tests that write to a socket pair.
//
// Everything belongs to the thread that serves the connection; interrupt()
// is the one operation another thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/shared_string.h"
#include "net/socket_stream.h"

namespace obgw {

class ConfigStore;
class EventSink;
class TlsChannel;
struct ReadLimits;

// What the first bytes of a connection say: the start of a TLS handshake
// record (content type 22, major version 3) or of an SSL 2.0 style client
// hello; not a handshake (clear text); or too few bytes to tell.
enum class HelloTest { Tls, NotTls, NeedMore };
HelloTest looksLikeTlsHello(const std::uint8_t* bytes, std::int32_t n);

// Where the start of a connection reports what it refuses: the warnings go
// to the connection's events, naming the client's address.
struct StartReport {
  ConfigStore& config;
  EventSink& events;
  std::function<SharedString()> peerAddress;
};

class ClientStream {
 public:
  // The first read of a connection: enough for a whole client hello (a
  // resumed one, a padded one or one with a post-quantum key share is over
  // 512 bytes), so that the handshake need not read again for its rest.
  static constexpr std::int32_t FirstReadSize = 4096;
  // Bytes a client may send before its handshake is done; a hello is a few
  // kilobytes at most, so this only stops a client that never finishes.
  static constexpr std::int32_t MaxHandshakeBytes = 65536;

  // Takes over the accepted socket (-1 for none).
  explicit ClientStream(int acceptedSocket);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  // Closes what is still open, without a TLS shutdown: the connection is
  // being abandoned.
  ~ClientStream();

  // Reads the first bytes (within the first-read limit), tells TLS from
  // clear text and runs the handshake, which must end within the same limit.
  // True once the TLS channel serves the connection; false when nothing
  // came, clear text came or the handshake failed: reported, and the socket
  // closed.
  bool startTls(const ReadLimits& limits, const StartReport& report);

  // The stream requests are read from and answers written to: the TLS
  // channel once it is up, else the plain socket.
  SocketStream& stream();
  // The TLS channel, null before the handshake and after the close.
  TlsChannel* tls() { return tlsChannel_.get(); }
  bool isSecure() const { return tlsChannel_ != nullptr; }
  // The socket the client's bytes come through (-1 once closed).
  int handle() const;

  // TLS shutdown and close with a channel; the plain socket closed
  // otherwise. With reset (the client stopped taking bytes) there is no
  // close notification, which would wait for the send limit again, and the
  // close resets instead of lingering.
  bool close(bool reset);
  // Shuts the socket down so that a blocked read or write returns. Safe
  // from any thread; never blocks.
  void interrupt();

 private:
  // Drops the socket number without closing it (the TLS channel has taken
  // the socket over).
  class PlainSocket : public SocketStream {
   public:
    PlainSocket() : SocketStream(SD_SEND) {}
    void forget() { SetHandle(INVALID_SOCKET); }
  };

  // The first bytes, until they tell (or the limit, the buffer or the
  // client ends); count is what came.
  HelloTest readHello(std::uint8_t* hello, std::int32_t& count, std::int32_t firstReadSeconds,
                      std::chrono::steady_clock::time_point deadline);
  bool setUpTls(const std::uint8_t* hello, std::int32_t count, const ReadLimits& limits,
                std::chrono::steady_clock::time_point deadline, const StartReport& report);
  // A warning about a client whose handshake failed, at most a few lines a
  // minute for one address.
  static void reportHandshakeFailure(const StartReport& report, const std::string& reason);
  // Takes the channel out of interrupt()'s reach.
  std::unique_ptr<TlsChannel> takeChannel();

  PlainSocket socket_;
  std::unique_ptr<TlsChannel> tlsChannel_;
  // Guards tlsChannel_ changes against interrupt().
  std::mutex interruptLock_;
};

}  // namespace obgw
