/*
 * Wraps one socket handle for reads, writes, accepts and timed connects, and keeps bytes that did
 * not fit a caller's buffer for later. A handle enters through Create or Attach and is stored by
 * SetHandle, which shares a lock with Interrupt(), so another thread can stop a blocked call.
 * Failures run through ReportSocketFailure, which records the error per thread and hands a message
 * to a process-wide output. Send and receive limits are put on the socket only once a call would
 * have to wait.
 */
#include "net/socket_stream.h"

#include <fcntl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace obgw {

namespace {

// Per thread, so LastSocketError() has to be asked on the thread whose call failed.
thread_local int t_lastSocketError = 0;

// Made on first use, since g_socketsStartup can already report a failure while static objects are
// still being built.
std::mutex& DiagnosticLock() {
  static std::mutex lock;
  return lock;
}

SocketDiagnosticOutput& DiagnosticOutput() {
  static SocketDiagnosticOutput output;
  return output;
}

// Every send carries MSG_NOSIGNAL: a peer that has gone must give EPIPE, not
// a signal that ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;

// Milliseconds for poll() from a select-style time value; -1 waits forever.
int TimeoutMilliseconds(const timeval* timeout) {
  if (timeout == nullptr) {
    return -1;
  }
  // Rounded up to whole milliseconds: 1 s and 500 us give 1000 + 1499 / 1000 = 1001, and a wait of
  // 1 us gives 1, not a poll that returns at once.
  const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  if (ms < 0) {
    return 0;
  }
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for one event on fd, restarting after signals with the time left.
int PollOne(int fd, short events, int timeoutMs, short& seen) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so signals that keep coming cannot stretch the wait: after one at
  // 30 ms of 100, poll() starts again with about 70.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, timeoutMs);
    seen = entry.revents;
    if (result >= 0 || errno != EINTR) {
      return result;
    }
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

struct SocketsStartup {
  SocketsStartup() { StartSockets(); }
  ~SocketsStartup() { StopSockets(); }
  SocketsStartup(const SocketsStartup&) = delete;
  SocketsStartup& operator=(const SocketsStartup&) = delete;
};

std::mutex g_startupLock;
int g_startupCount = 0;

}  // namespace

// Process-wide start-up before the process entry, clean-up at exit.
static const SocketsStartup g_socketsStartup;

void StartSockets() {
  const std::lock_guard<std::mutex> guard(g_startupLock);
  if (g_startupCount++ == 0) {
    // Writing to a peer that has gone must never end the process. The
    // disposition stays ignored after the last StopSockets: a late write
    // during exit is no more welcome than an early one.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
      ReportSocketFailure("sigaction");
    }
  }
}

void StopSockets() {
  const std::lock_guard<std::mutex> guard(g_startupLock);
  if (g_startupCount > 0) {
    --g_startupCount;
  }
}

int LastSocketError() { return t_lastSocketError; }

void SetLastSocketError(int error) { t_lastSocketError = error; }

SocketDiagnosticOutput SetSocketDiagnosticOutput(SocketDiagnosticOutput output) {
  const std::lock_guard<std::mutex> guard(DiagnosticLock());
  return std::exchange(DiagnosticOutput(), std::move(output));
}

void ReportSocketFailure(const char* operation) {
  // errno is read first and put back at the end, because the output may change it and a caller may
  // still look at it after the report.
  const int error = errno;
  t_lastSocketError = error;
  if (error == ECONNRESET) {
    return;
  }
  char message[101];
  (void)std::snprintf(message, sizeof message, "%s failed! Error: %d", operation != nullptr ? operation : "",
                      error);
  SocketDiagnosticOutput output;
  {
    // The output is copied under the lock and called after its release, so it may itself report a
    // failure or replace the output without a deadlock.
    const std::lock_guard<std::mutex> guard(DiagnosticLock());
    output = DiagnosticOutput();
  }
  if (output) {
    output("Error", message);
  }
  errno = error;
}

// --- SocketStream ---------------------------------------------------------

bool SocketStream::IsSecure() { return false; }

bool SocketStream::Close() {
  if (socket_ == INVALID_SOCKET) {
    return true;
  }
  // The result is ignored: shutdown() fails on a socket that is not connected, which is reported,
  // but the handle has to be closed all the same.
  Shutdown();
  const int handle = socket_;
  // Forget the number before it can be reused, so that Interrupt() from
  // another thread never reaches someone else's socket.
  SetHandle(INVALID_SOCKET);
  // Not tried again on failure: Linux frees the number even then, and a second close() could hit a
  // socket another thread has just opened.
  if (::close(handle) != 0) {
    ReportSocketFailure("closesocket");
    return false;
  }
  return true;
}

std::int32_t SocketStream::Read(void* buffer, std::int32_t length) { return Receive(buffer, length, 0); }

bool SocketStream::Write(const void* buffer, std::int32_t length) { return SendAll(buffer, length) != -1; }

std::int32_t SocketStream::WaitReadable(const timeval* timeout) {
  // poll() rather than select(): a descriptor number above FD_SETSIZE must not
  // write past an fd_set. poll() skips a negative descriptor, which would turn
  // a null timeout into a wait for ever; select() fails instead, and so do we.
  short seen = 0;
  int result = -1;
  if (socket_ < 0) {
    errno = EBADF;
  } else {
    result = PollOne(socket_, POLLIN, TimeoutMilliseconds(timeout), seen);
    if (result > 0 && (seen & POLLNVAL) != 0) {
      errno = EBADF;
      result = -1;
    }
  }
  if (result < 0) {
    ReportSocketFailure("select");
    return -1;
  }
  // A hang-up or socket error counts as readable too; the next read then returns the end of the
  // stream or the error at once.
  return result > 0 ? 1 : 0;
}

bool SocketStream::Create(int family, int type, int protocol, std::int32_t shutdownMode) {
  if (socket_ != INVALID_SOCKET) {
    Close();  // never leak the socket held before
  }
  shutdownMode_ = shutdownMode;
  const int handle = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (handle < 0) {
    ReportSocketFailure("socket");
    return false;
  }
  SetHandle(handle);
  return true;
}

void SocketStream::Attach(int handle) {
  if (socket_ != INVALID_SOCKET) {
    Close();
  }
  SetHandle(handle);
}

void SocketStream::SetHandle(int handle) {
  const std::lock_guard<std::mutex> guard(handleLock_);
  socket_ = handle;
  // Whatever the limits on this socket are, they are not known to be ours.
  sendLimit_.applied = -1;
  receiveLimit_.applied = -1;
  // A handle that arrives after Interrupt() is shut down at once, so its thread does not go on to
  // block on it. The relaxed load is enough, since the flag is set under the same lock.
  if (handle != INVALID_SOCKET && interrupted_.load(std::memory_order_relaxed)) {
    ::shutdown(handle, SHUT_RDWR);
  }
}

// Shuts the socket down instead of closing it: a thread blocked in it wakes, while the number
// stays taken until Close().
void SocketStream::Interrupt() {
  const std::lock_guard<std::mutex> guard(handleLock_);
  interrupted_.store(true, std::memory_order_release);
  if (socket_ != INVALID_SOCKET) {
    ::shutdown(socket_, SHUT_RDWR);
  }
}

bool SocketStream::Shutdown() {
  if (::shutdown(socket_, shutdownMode_) != 0) {
    ReportSocketFailure("shutdown");
    return false;
  }
  return true;
}

bool SocketStream::Listen(int backlog) {
  if (::listen(socket_, backlog == -1 ? SOMAXCONN : backlog) != 0) {
    ReportSocketFailure("listen");
    return false;
  }
  return true;
}

bool SocketStream::Accept(sockaddr_in& address, int& handle) {
  return AcceptInto(reinterpret_cast<sockaddr*>(&address), sizeof address, handle);
}

bool SocketStream::Accept(SocketAddress& address, int& handle) {
  return AcceptInto(address.data(), SocketAddress::capacity(), handle);
}

bool SocketStream::AcceptInto(sockaddr* address, socklen_t capacity, int& handle) {
  for (;;) {
    // accept4() overwrites size with the length of the address, so each try starts from the full
    // capacity.
    socklen_t size = capacity;
    const int result = ::accept4(socket_, address, &size, SOCK_CLOEXEC);
    if (result >= 0) {
      handle = result;
      return true;
    }
    if (errno != EINTR) {
      break;
    }
  }
  handle = INVALID_SOCKET;
  ReportSocketFailure("accept");
  return false;
}

bool SocketStream::Connect(const sockaddr_in& address, int timeoutMs) {
  return ConnectTo(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeoutMs);
}

bool SocketStream::Connect(const SocketAddress& address, int timeoutMs) {
  return ConnectTo(address.data(), address.size(), timeoutMs);
}

bool SocketStream::ConnectTo(const sockaddr* address, socklen_t size, int timeoutMs) {
  if (IsInterrupted()) {
    errno = ECANCELED;
    ReportSocketFailure("connect");
    return false;
  }
  // With a time limit the connect runs in the background while we wait.
  const int flags = timeoutMs >= 0 ? ::fcntl(socket_, F_GETFL) : -1;
  const bool limited = flags >= 0 && ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0;
  bool connected = true;
  if (::connect(socket_, address, size) != 0) {
    // After EINTR a second connect() would not start afresh, so both cases wait for the socket to
    // become writable and then ask SO_ERROR how the attempt ended. Writable alone does not mean
    // connected.
    if (errno != EINTR && !(limited && errno == EINPROGRESS)) {
      connected = false;
    } else {
      // Interrupted by a signal, or not done yet: the connection goes on in
      // the background.
      int error = 0;
      socklen_t size = sizeof error;
      short seen = 0;
      const int ready = PollOne(socket_, POLLOUT, limited ? timeoutMs : -1, seen);
      if (ready == 0) {
        errno = ETIMEDOUT;
        connected = false;
      } else if (ready < 0 || ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        connected = false;
      } else if (error != 0) {
        errno = error;
        connected = false;
      }
    }
  }
  // Back to the old flags whatever the outcome, so that later sends and receives can wait in the
  // kernel again. errno is kept, since the report below reads it.
  if (limited) {
    const int error = errno;
    (void)::fcntl(socket_, F_SETFL, flags);
    errno = error;
  }
  if (!connected) {
    ReportSocketFailure("connect");
    return false;
  }
  // An Interrupt() that came while connecting found nothing to shut down yet.
  const std::lock_guard<std::mutex> guard(handleLock_);
  if (interrupted_.load(std::memory_order_relaxed)) {
    ::shutdown(socket_, SHUT_RDWR);
  }
  return true;
}

void SocketStream::Apply(WaitLimit& limit, int option) {
  const timeval value{limit.wanted, 0};
  // A failure leaves the socket's limit as it was; the call still ends
  // when the peer goes.
  limit.applied = ::setsockopt(socket_, SOL_SOCKET, option, &value, sizeof value) == 0 ? limit.wanted : -1;
}

std::int32_t SocketStream::Send(const void* buffer, std::int32_t length, int flags) {
  const size_t size = length < 0 ? 0 : static_cast<size_t>(length);
  // While the limit is still to be set, the first try does not wait. Only if it would block is the
  // limit put on the socket and the call made again, this time waiting; data that goes out at once
  // costs no setsockopt(). With the caller's own MSG_DONTWAIT no limit is needed, as that call
  // cannot wait.
  const bool firstTry = Pending(sendLimit_) && (flags & MSG_DONTWAIT) == 0;
  ssize_t result;
  do {
    result = ::send(socket_, buffer, size, flags | kSendFlags | (firstTry ? MSG_DONTWAIT : 0));
  } while (result < 0 && errno == EINTR);
  if (firstTry && result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Apply(sendLimit_, SO_SNDTIMEO);
    do {
      result = ::send(socket_, buffer, size, flags | kSendFlags);
    } while (result < 0 && errno == EINTR);
  }
  // A wait that reaches the limit ends here as well, with EAGAIN as the error.
  if (result < 0) {
    ReportSocketFailure("send");
    return -1;
  }
  return static_cast<std::int32_t>(result);
}

std::int32_t SocketStream::Receive(void* buffer, std::int32_t length, int flags) {
  const size_t size = length < 0 ? 0 : static_cast<size_t>(length);
  const bool firstTry = Pending(receiveLimit_) && (flags & MSG_DONTWAIT) == 0;
  ssize_t result;
  do {
    result = ::recv(socket_, buffer, size, flags | (firstTry ? MSG_DONTWAIT : 0));
  } while (result < 0 && errno == EINTR);
  if (firstTry && result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Apply(receiveLimit_, SO_RCVTIMEO);
    do {
      result = ::recv(socket_, buffer, size, flags);
    } while (result < 0 && errno == EINTR);
  }
  if (result < 0) {
    ReportSocketFailure("recv");
    return -1;
  }
  return static_cast<std::int32_t>(result);
}

// Nothing there yet gives -1 as well, but without a report and with LastSocketError() unchanged;
// errno still holds EAGAIN or EWOULDBLOCK, by which the caller can tell it from a failure.
std::int32_t SocketStream::ReceiveNow(void* buffer, std::int32_t length, int flags) {
  ssize_t result;
  do {
    result = ::recv(socket_, buffer, length < 0 ? 0 : static_cast<size_t>(length), flags | MSG_DONTWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ReportSocketFailure("recv");
    }
    return -1;
  }
  return static_cast<std::int32_t>(result);
}

// Repeats Send until all is out: of 1000 bytes with 600 taken, the next round sends 400 from
// offset 600. A failure part way gives -1, not the count that went out; a length of 0 succeeds
// without a send.
std::int32_t SocketStream::SendAll(const void* buffer, std::int32_t length) {
  if (length < 1) {
    return length;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::int32_t sent = 0;
  while (sent < length) {
    const std::int32_t result = Send(bytes + sent, length - sent, 0);
    // A stream socket never accepts 0 of a non-empty buffer; treat it as a
    // failure rather than loop forever.
    if (result <= 0) {
      return -1;
    }
    sent += result;
  }
  return length;
}

// Works on the caller's own array: buffers and count move past what was sent, and a partly sent
// entry is changed. After -1 they still show what is left.
std::int32_t SocketStream::SendBuffers(iovec*& buffers, std::uint32_t& count, int flags) {
  std::int32_t total = 0;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = buffers;
    message.msg_iovlen = std::min<std::uint32_t>(count, IOV_MAX);
    const bool firstTry = Pending(sendLimit_) && (flags & MSG_DONTWAIT) == 0;
    ssize_t result;
    do {
      result = ::sendmsg(socket_, &message, flags | kSendFlags | (firstTry ? MSG_DONTWAIT : 0));
    } while (result < 0 && errno == EINTR);
    if (firstTry && result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Apply(sendLimit_, SO_SNDTIMEO);
      do {
        result = ::sendmsg(socket_, &message, flags | kSendFlags);
      } while (result < 0 && errno == EINTR);
    }
    if (result < 0) {
      ReportSocketFailure("send");
      return -1;
    }
    total += static_cast<std::int32_t>(result);
    auto rest = static_cast<size_t>(result);
    // Drop what went out; empty buffers at the front go too, or a trailing
    // empty one would be sent (as nothing) forever.
    while (count > 0 && (rest > 0 || buffers->iov_len == 0)) {
      if (buffers->iov_len <= rest) {
        rest -= buffers->iov_len;
        ++buffers;
        --count;
      } else {
        buffers->iov_base = static_cast<std::uint8_t*>(buffers->iov_base) + rest;
        buffers->iov_len -= rest;
        rest = 0;
      }
    }
  }
  return total;
}

bool SocketStream::PeerAddress(sockaddr_in& address) {
  return PeerAddressInto(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

bool SocketStream::PeerAddress(SocketAddress& address) {
  return PeerAddressInto(address.data(), SocketAddress::capacity());
}

bool SocketStream::PeerAddressInto(sockaddr* address, socklen_t capacity) {
  socklen_t size = capacity;
  if (::getpeername(socket_, address, &size) != 0) {
    ReportSocketFailure("getpeername");
    return false;
  }
  return true;
}

// A mapping error goes before the socket error and shows only as the general code. TakeError()
// gives its number and clears it, after which the thread's last socket error is seen again.
std::uint32_t SocketStream::LastError() const {
  if (mappingError_ != 0) {
    return ERROR_SERVICE_SPECIFIC_ERROR;
  }
  return static_cast<std::uint32_t>(t_lastSocketError);
}

std::uint32_t SocketStream::TakeError() { return std::exchange(mappingError_, 0U); }

// --- PendingBuffer --------------------------------------------------------

std::int32_t PendingBuffer::Put(const std::uint8_t* data, std::int32_t length, std::uint8_t*& ioPointer,
                                std::int32_t& ioAvailable) {
  if (data == nullptr || length < 1) {
    return 0;
  }
  // A negative ioAvailable counts as no room. With 10 bytes and room for 4, 4 go to ioPointer, 6
  // are kept and 4 is returned. Bytes kept earlier are not handed out here, so a caller empties
  // them with Take first to keep the order.
  const std::int32_t n = std::clamp(ioAvailable, 0, length);
  if (n > 0) {
    std::memcpy(ioPointer, data, static_cast<size_t>(n));
    ioPointer += n;
    ioAvailable -= n;
  }
  const std::int32_t rest = length - n;
  if (rest > 0) {
    if (data_ == nullptr) {
      size_ = 0;
      position_ = 0;
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(rest));
    } else {
      // The whole old block is copied, bytes already taken included, so position_ stays valid in
      // the new one.
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(size_) + rest);
      std::memcpy(grown.get(), data_.get(), static_cast<size_t>(size_));
      data_ = std::move(grown);
    }
    std::memcpy(data_.get() + size_, data + n, static_cast<size_t>(rest));
    size_ += rest;
  }
  return n;
}

std::int32_t PendingBuffer::Take(void* buffer, std::int32_t length) {
  if (data_ == nullptr || size_ - position_ < 1 || length < 1) {
    return 0;
  }
  const std::int32_t count = std::min(length, size_ - position_);
  std::memcpy(buffer, data_.get() + position_, static_cast<size_t>(count));
  position_ += count;
  if (position_ >= size_) {
    // position_ keeps its old value here. With data_ gone Take returns before reading it, and Put
    // sets it back to 0 when it next keeps bytes.
    data_.reset();
    size_ = 0;
  }
  return count;
}

}  // namespace obgw
