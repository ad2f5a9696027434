// TCP socket wrapper over POSIX sockets, used for listening, accepting,
// connecting and as the plain byte stream of a connection. Error codes are
// errno values.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/uio.h>

#include "net/stream.h"

namespace obgw {

// Shutdown modes, as the socket's owner chooses how Close shuts it down.
enum ShutdownMode : std::int32_t { SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2 };

inline constexpr int INVALID_SOCKET = -1;
// LastError() while a port-mapping error is stored.
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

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

  bool Create(int family, int type, int protocol, std::int32_t shutdownMode);
  // Closes a socket already held (through the virtual Close) before taking handle.
  void Attach(int handle);
  bool Shutdown();
  // A backlog of -1 means SOMAXCONN.
  bool Listen(int backlog);
  bool Accept(sockaddr_in& address, int& handle);
  bool Connect(const sockaddr_in& address);
  std::int32_t Send(const void* buffer, std::int32_t length, int flags);
  std::int32_t Receive(void* buffer, std::int32_t length, int flags);
  // length when all bytes went out, -1 on error; a length below 1 is returned as is.
  std::int32_t SendAll(const void* buffer, std::int32_t length);
  // Gathered send; buffers and count are advanced in place as bytes go out.
  std::int32_t SendBuffers(iovec*& buffers, std::uint32_t& count, int flags);
  bool PeerAddress(sockaddr_in& address);
  // 1066 while a mapping error is stored, else the thread's last socket error.
  std::uint32_t LastError() const;
  // The stored mapping error, reset to 0.
  std::uint32_t TakeError();
  void SetMappingError(std::uint32_t code) { mappingError_ = code; }

  int Handle() const { return socket_; }
  std::int32_t ShutdownModeValue() const { return shutdownMode_; }

 protected:
  std::int32_t shutdownMode_;
  int socket_ = INVALID_SOCKET;
  std::uint32_t mappingError_ = 0;
};

// Bytes received ahead of the reader.
class PendingBuffer {
 public:
  PendingBuffer() = default;
  PendingBuffer(const PendingBuffer&) = delete;
  PendingBuffer& operator=(const PendingBuffer&) = delete;
  ~PendingBuffer();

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
  std::uint8_t* data_ = nullptr;
};

// Counted process-wide start-up; on POSIX it also makes sure that a peer
// that vanishes never raises SIGPIPE.
void StartSockets();
void StopSockets();
// Diagnostic hook: silent for ECONNRESET; formats anything else and writes it
// nowhere (a test can install a sink).
void ReportSocketFailure(const char* operation);

}  // namespace obgw
