// TCP socket wrapper over POSIX sockets, used for listening, accepting,
// connecting and as the plain byte stream of a connection. Error codes are
// errno values.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "net/socket_address.h"
#include "net/stream.h"
#include "platform/os/win32_error.h"

namespace obgw {

// Shutdown modes, as the socket's owner chooses how Close shuts it down.
enum ShutdownMode : std::int32_t { SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2 };

inline constexpr int INVALID_SOCKET = -1;

class SocketStream : public Stream {
 public:
  explicit SocketStream(std::int32_t shutdownMode = SD_BOTH) : shutdownMode_(shutdownMode) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  // Does not close the socket: the owner calls Close() first.
  ~SocketStream() override = default;

  bool IsSecure() override;
  bool Close() override;
  std::int32_t Read(void* buffer, std::int32_t length) override;
  bool Write(const void* buffer, std::int32_t length) override;
  std::int32_t WaitReadable(const timeval* timeout) override;

  // Opens a socket (close-on-exec) and keeps the shutdown mode for Close; a
  // socket already held is closed first.
  bool Create(int family, int type, int protocol, std::int32_t shutdownMode);
  // Closes a socket already held (through the virtual Close) before taking handle.
  void Attach(int handle);
  bool Shutdown();
  // A backlog of -1 means SOMAXCONN.
  bool Listen(int backlog);
  // The IPv4 form is for IPv4 sockets; a dual-stack socket's clients need
  // the SocketAddress form.
  bool Accept(sockaddr_in& address, int& handle);
  bool Accept(SocketAddress& address, int& handle);
  // Waits at most timeoutMs for the connection (ETIMEDOUT after that); a
  // negative limit waits as long as the system does.
  bool Connect(const sockaddr_in& address, int timeoutMs = -1);
  bool Connect(const SocketAddress& address, int timeoutMs = -1);
  std::int32_t Send(const void* buffer, std::int32_t length, int flags);
  std::int32_t Receive(void* buffer, std::int32_t length, int flags);
  // One receive that does not wait: -1 with errno EAGAIN, and nothing
  // reported, when no byte is there yet. Tried before a wait for bytes that
  // are likely to have come already, it saves the wait's system call. flags
  // are recv's (MSG_PEEK).
  std::int32_t ReceiveNow(void* buffer, std::int32_t length, int flags = 0);
  // length when all bytes went out, -1 on error; a length below 1 is returned as is.
  std::int32_t SendAll(const void* buffer, std::int32_t length);
  // Gathered send; buffers and count are advanced in place as bytes go out.
  std::int32_t SendBuffers(iovec*& buffers, std::uint32_t& count, int flags);
  // How long a send or a receive that has to wait may wait (SO_SNDTIMEO,
  // SO_RCVTIMEO; 0 for as long as it takes). The limit goes on the socket
  // only when a call would wait: a call that finds the socket ready (most
  // of them) costs no system call for it, and a changed limit costs none
  // until it matters. A negative limit leaves the socket's own.
  void LimitSends(std::int32_t seconds) { sendLimit_.wanted = seconds; }
  void LimitReceives(std::int32_t seconds) { receiveLimit_.wanted = seconds; }
  bool PeerAddress(sockaddr_in& address);
  bool PeerAddress(SocketAddress& address);
  // 1066 while a mapping error is stored, else the calling thread's last
  // socket error (LastSocketError()).
  std::uint32_t LastError() const;
  // The stored mapping error, reset to 0.
  std::uint32_t TakeError();
  void SetMappingError(std::uint32_t code) { mappingError_ = code; }

  int Handle() const { return socket_; }
  std::int32_t ShutdownModeValue() const { return shutdownMode_; }

  // The one operation that another thread may call: shuts the socket down in
  // both directions so that a call blocked on it returns, and marks the
  // stream so that a socket attached or connected later is shut down at once.
  // The owner still closes the socket. Used to end a connection thread.
  void Interrupt();
  bool IsInterrupted() const { return interrupted_.load(std::memory_order_acquire); }

 protected:
  bool AcceptInto(sockaddr* address, socklen_t capacity, int& handle);
  bool PeerAddressInto(sockaddr* address, socklen_t capacity);
  bool ConnectTo(const sockaddr* address, socklen_t size, int timeoutMs);
  // Replaces the handle (no close); the only way socket_ changes, so that
  // Interrupt() never shuts down a number that has been reused.
  void SetHandle(int handle);

  std::int32_t shutdownMode_;
  int socket_ = INVALID_SOCKET;
  std::uint32_t mappingError_ = 0;

 private:
  struct WaitLimit {
    std::int32_t wanted = -1;
    std::int32_t applied = -1;  // on the socket; -1 when unknown
  };
  // Before a call that may wait: true when the limit wanted is not yet on
  // the socket, so that the call is first tried without waiting.
  static bool Pending(const WaitLimit& limit) { return limit.wanted >= 0 && limit.wanted != limit.applied; }
  void Apply(WaitLimit& limit, int option);

  std::mutex handleLock_;  // socket_ writes vs. Interrupt()
  std::atomic<bool> interrupted_{false};
  WaitLimit sendLimit_;
  WaitLimit receiveLimit_;
};

// Bytes received ahead of the reader.
class PendingBuffer {
 public:
  PendingBuffer() = default;
  PendingBuffer(const PendingBuffer&) = delete;
  PendingBuffer& operator=(const PendingBuffer&) = delete;
  ~PendingBuffer() = default;

  // Copies what fits into the caller's space (advancing ioPointer and
  // reducing ioAvailable) and keeps the rest; returns the bytes copied out.
  std::int32_t Put(const std::uint8_t* data, std::int32_t length, std::uint8_t*& ioPointer,
                   std::int32_t& ioAvailable);
  // Bytes copied out of what is kept.
  std::int32_t Take(void* buffer, std::int32_t length);
  std::int32_t Available() const { return data_ == nullptr ? 0 : size_ - position_; }

 private:
  std::int32_t size_ = 0;
  std::int32_t position_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

// Counted process-wide start-up; on POSIX it also makes sure that a peer
// that vanishes never raises SIGPIPE.
void StartSockets();
void StopSockets();
// Diagnostic hook, called right after a failed socket call: records errno as
// the thread's last socket error, then, unless it is ECONNRESET, formats
// "<operation> failed! Error: <errno>" for the diagnostic output. errno is
// left as it was.
void ReportSocketFailure(const char* operation);

// Where ReportSocketFailure's texts go (title "Error", message). Nowhere by
// default; a null output restores that. Answers the previous output.
using SocketDiagnosticOutput = std::function<void(const char* title, const char* message)>;
SocketDiagnosticOutput SetSocketDiagnosticOutput(SocketDiagnosticOutput output);

// The calling thread's last socket error (an errno value, 0 when none). Set by
// every failure that goes through ReportSocketFailure; code that makes a
// socket call of its own and does not report it stores the error here.
int LastSocketError();
void SetLastSocketError(int error);

}  // namespace obgw
