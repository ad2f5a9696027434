#include "http/client_stream.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/status_board.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "http/read_limits.h"
#include "tls/server_credentials.h"
#include "tls/tls_channel.h"

namespace obgw {

namespace {

// Lines a minute that one address may add for failed handshakes.
constexpr std::uint32_t kHandshakeLinesPerMinute = 5;

using Clock = std::chrono::steady_clock;

}  // namespace

HelloTest looksLikeTlsHello(const std::uint8_t* bytes, std::int32_t n) {
  if (bytes == nullptr || n < 1) {
    return HelloTest::NeedMore;
  }
  if (bytes[0] == 0x16) {
    // An SSL 3.0 or TLS record of type handshake: the major version is 3
    // in every version the library speaks.
    if (n < 2) {
      return HelloTest::NeedMore;
    }
    return bytes[1] == 3 ? HelloTest::Tls : HelloTest::NotTls;
  }
  if ((bytes[0] & 0x80) != 0) {
    // An SSL 2.0 style hello: a two-byte length with the top bit set, then
    // message type 1. The library answers it or refuses it itself.
    if (n < 3) {
      return HelloTest::NeedMore;
    }
    return bytes[2] == 0x01 ? HelloTest::Tls : HelloTest::NotTls;
  }
  return HelloTest::NotTls;
}

ClientStream::ClientStream(int acceptedSocket) { socket_.Attach(acceptedSocket); }

ClientStream::~ClientStream() {
  if (tlsChannel_ != nullptr) {
    // No TLS shutdown here: the connection is being abandoned.
    tlsChannel_->SocketStream::Close();
  }
  socket_.Close();
}

SocketStream& ClientStream::stream() {
  if (tlsChannel_ != nullptr) {
    return *tlsChannel_;
  }
  return socket_;
}

int ClientStream::handle() const { return tlsChannel_ != nullptr ? tlsChannel_->Handle() : socket_.Handle(); }

bool ClientStream::startTls(const ReadLimits& limits, const StartReport& report) {
  // Every write to the client, the handshake's included: a client that stops
  // reading must not hold the thread.
  socket_.LimitSends(std::max(limits.send, 0));
  if (limits.firstRead <= 0) {
    // Without a first-read limit the handshake reads without poll(): a read
    // that waits must not keep the listening socket's wait limit.
    socket_.LimitReceives(0);
  }
  // The whole handshake must end within the first-read limit: a client that
  // sends a header and then trickles must not keep a connection thread.
  const auto deadline = Clock::now() + std::chrono::seconds(limits.firstRead);
  std::uint8_t hello[FirstReadSize];
  std::int32_t count = 0;
  const HelloTest verdict = readHello(hello, count, limits.firstRead, deadline);
  if (count <= 0) {
    close(false);
    return false;
  }
  if (verdict == HelloTest::NotTls) {
    TheStatusBoard().refusedClearText.fetch_add(1, std::memory_order_relaxed);
    const SharedString address = report.peerAddress();
    SharedString text;
    text.format("Non-SSL access attempted from host: %s", address.c_str());
    EventReporter events(report.config, report.events);
    (void)ReportNoiseWarning(events, address.c_str(), "Non-SSL access attempts", text.c_str());
    close(false);
    return false;
  }
  if (verdict == HelloTest::NeedMore) {
    TheStatusBoard().tlsHandshakes.fetch_add(1, std::memory_order_relaxed);
    reportHandshakeFailure(report, "the record header did not come whole within the first-read time limit");
    close(false);
    return false;
  }
  return setUpTls(hello, count, limits, deadline, report);
}

HelloTest ClientStream::readHello(std::uint8_t* hello, std::int32_t& count, std::int32_t firstReadSeconds,
                                  Clock::time_point deadline) {
  // The first bytes only tell TLS from clear text; the record need not have
  // come whole (hellos of 517 or 1900 bytes are common, and may be split
  // over segments). Everything read here is the handshake's first input.
  HelloTest verdict = HelloTest::NeedMore;
  while (verdict == HelloTest::NeedMore && count < FirstReadSize) {
    timeval limit{0, 0};
    if (firstReadSeconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        break;
      }
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    // The hello has usually come by the time the connection is served.
    std::int32_t received = socket_.ReceiveNow(hello + count, FirstReadSize - count);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (socket_.WaitReadable(firstReadSeconds > 0 ? &limit : nullptr) <= 0) {
        break;
      }
      received = socket_.Read(hello + count, FirstReadSize - count);
    }
    if (received <= 0) {
      break;
    }
    count += received;
    verdict = looksLikeTlsHello(hello, count);
  }
  return verdict;
}

bool ClientStream::setUpTls(const std::uint8_t* hello, std::int32_t count, const ReadLimits& limits,
                            Clock::time_point deadline, const StartReport& report) {
  auto channel = std::make_unique<TlsChannel>();
  if (channel->Credentials().Acquire(CertificateName().c_str()) != SEC_E_OK) {
    socket_.Close();
    return false;
  }
  // The limits go with the socket (none of them is on it yet).
  channel->LimitSends(std::max(limits.send, 0));
  if (limits.firstRead <= 0) {
    channel->LimitReceives(0);
  }
  // Each read of the handshake waits only within the deadline (by poll, not
  // by a receive time limit on the socket).
  if (limits.firstRead > 0) {
    channel->LimitHandshake(deadline, MaxHandshakeBytes);
  }
  const int socket = socket_.Handle();
  {
    const std::lock_guard<std::mutex> guard(interruptLock_);
    // The channel now owns the socket; an interrupt that came before is
    // already on the socket itself.
    socket_.forget();
    tlsChannel_ = std::move(channel);
  }
  TheStatusBoard().tlsHandshakes.fetch_add(1, std::memory_order_relaxed);
  if (tlsChannel_->Start(socket, hello, count)) {
    return true;
  }
  reportHandshakeFailure(report, tlsChannel_->HandshakeFailure());
  tlsChannel_->SocketStream::Close();
  (void)takeChannel();
  return false;
}

void ClientStream::reportHandshakeFailure(const StartReport& report, const std::string& reason) {
  TheStatusBoard().tlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
  // One throttle for the process: a scanner's hundreds of probes a minute
  // add a few lines and one count.
  static EventThrottle throttle(kHandshakeLinesPerMinute, 60);
  // The address the listener saw: a client that reset the connection has no
  // peer name any more.
  const SharedString address = report.peerAddress();
  SharedString text;
  text.format("TLS handshake with host %s failed: %s", address.c_str(),
              reason.empty() ? "unknown reason" : reason.c_str());
  EventReporter events(report.config, report.events);
  (void)ReportThrottledWarning(events, throttle, address.c_str(), "TLS handshake failures", text.c_str());
}

std::unique_ptr<TlsChannel> ClientStream::takeChannel() {
  const std::lock_guard<std::mutex> guard(interruptLock_);
  return std::move(tlsChannel_);
}

bool ClientStream::close(bool reset) {
  if (reset) {
    const int socket = handle();
    if (socket >= 0) {
      const linger resetting{1, 0};
      (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &resetting, sizeof resetting);
    }
    const std::unique_ptr<TlsChannel> channel = takeChannel();
    if (channel != nullptr) {
      return channel->SocketStream::Close();
    }
    return socket_.Close();
  }
  if (tlsChannel_ != nullptr) {
    // Closed while still reachable by interrupt(): the close notification
    // is a send that may block.
    const bool closed = tlsChannel_->Close();
    (void)takeChannel();
    return closed;
  }
  return socket_.Close();
}

void ClientStream::interrupt() {
  const std::lock_guard<std::mutex> guard(interruptLock_);
  socket_.Interrupt();
  if (tlsChannel_ != nullptr) {
    tlsChannel_->Interrupt();
  }
}

}  // namespace obgw
