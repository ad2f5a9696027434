#include "tls/tls_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/worker_thread.h"

namespace obgw {
namespace {

std::mutex securityInterfaceLock;
int securityInterfaceCount = 0;

// Loaded during static initialisation, before any connection thread exists,
// and let go at exit.
struct SecurityInterface {
  SecurityInterface() {
    LoadSecurityInterface();
    // A connection thread's error queue and random generators go with it,
    // not in the library's destructors after the thread has said it left.
    SetThreadExitHook([] { OPENSSL_thread_stop(); });
  }
  ~SecurityInterface() { UnloadSecurityInterface(); }
  SecurityInterface(const SecurityInterface&) = delete;
  SecurityInterface& operator=(const SecurityInterface&) = delete;
};
const SecurityInterface securityInterface;

// The status printed for a failed handshake: the library's own error code,
// or the kind of failure when it queued none.
unsigned long HandshakeErrorCode(int sslError) {
  const unsigned long code = ERR_peek_last_error();
  return code != 0 ? code : static_cast<unsigned long>(sslError);
}

// The library's reason for the failure at the head of its queue, as text.
std::string LibraryReason(int sslError) {
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      return reason;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  return "TLS library error " + std::to_string(sslError);
}

}  // namespace

bool LoadSecurityInterface() {
  const std::lock_guard<std::mutex> guard(securityInterfaceLock);
  if (securityInterfaceCount > 0) {
    ++securityInterfaceCount;
    return true;
  }
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    (void)std::printf("Error 0x%lx loading %s.\n", ERR_peek_last_error(), "libssl");
    return false;
  }
  ++securityInterfaceCount;
  return true;
}

void UnloadSecurityInterface() {
  const std::lock_guard<std::mutex> guard(securityInterfaceLock);
  // The library cleans up after itself at exit; the count only tracks holders.
  if (securityInterfaceCount > 0) {
    --securityInterfaceCount;
  }
}

TlsChannel::TlsChannel() : SocketStream(SD_BOTH) {}

TlsChannel::~TlsChannel() {
  credentials_.ReleaseCredentials();
  DeleteContext();
}

void TlsChannel::LimitHandshake(std::chrono::steady_clock::time_point deadline, std::int32_t maximumBytes) {
  handshakeDeadline_ = deadline;
  handshakeLimited_ = true;
  handshakeMaximumBytes_ = maximumBytes;
}

std::string TlsChannel::NegotiatedProtocol() const {
  if (context_ == nullptr) {
    return {};
  }
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(context_, &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

bool TlsChannel::Start(int socket, const void* initialBytes, std::int32_t count) {
  Attach(socket);
  DeleteContext();
  handshakeFailure_.clear();
  handshakeBytes_ = count > 0 ? count : 0;
  if (count > kReceiveBufferSize) {
    handshakeFailure_ = "first bytes larger than the receive buffer";
    return false;
  }
  SSL_CTX* serverContext = credentials_.CredentialsHandle();
  if (serverContext == nullptr) {
    (void)std::printf("Accept Security Context Failed with error code %lx\n",
                      0x80090301UL);  // no credentials
    handshakeFailure_ = "no server credentials";
    return false;
  }
  ERR_clear_error();
  BIO_METHOD* method = ChannelMethod();
  context_ = SSL_new(serverContext);
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (context_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    DeleteContext();
    handshakeFailure_ = "out of memory";
    return false;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(context_, bio, bio);
  // A receive takes what the client has sent, not one record header at a
  // time; what belongs to the next record waits in the library.
  SSL_set_read_ahead(context_, 1);
  SSL_set_accept_state(context_);
  initial_.reset();
  initialStart_ = initialEnd_ = 0;
  if (count > 0 && initialBytes != nullptr) {
    initial_ = std::make_unique<char[]>(static_cast<std::size_t>(count));
    std::memcpy(initial_.get(), initialBytes, static_cast<std::size_t>(count));
    initialEnd_ = count;
  }
  if (!Handshake()) {
    DeleteContext();
    return false;
  }
  // One record's plaintext: the protocol's maximum unless the client asked
  // for shorter fragments.
  const int fragmentMode = SSL_SESSION_get_max_fragment_length(SSL_get_session(context_));
  maximumChunk_ =
      fragmentMode >= TLSEXT_max_fragment_length_512 && fragmentMode <= TLSEXT_max_fragment_length_4096
          ? 512 << (fragmentMode - 1)
          : SSL3_RT_MAX_PLAIN_LENGTH;
  return true;
}

bool TlsChannel::Handshake() {
  // A flight of our handshake messages goes out in one send, at the
  // library's flush; the alert that explains a failure goes out before the
  // failure is reported. A failed send shows at the next receive. The TLS
  // 1.3 ticket that ends a handshake is held (BioControl) for the first
  // answer, unless a receive must wait first.
  inHandshake_ = true;
  gathering_ = true;
  sendFailed_ = false;
  ERR_clear_error();
  const int result = SSL_do_handshake(context_);
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(context_, result);
  if (result != 1) {
    (void)SendGathered();
  }
  gathering_ = false;
  inHandshake_ = false;
  if (gathered_.empty()) {
    // The flight's buffer is not kept for the data.
    std::vector<char>().swap(gathered_);
  }
  if (result == 1) {
    return true;
  }
  if (!handshakeFailure_.empty()) {
    return false;  // the receive said why: the client's end, a limit
  }
  if (error != SSL_ERROR_SYSCALL || ERR_peek_last_error() != 0) {
    (void)std::printf("Accept Security Context Failed with error code %lx\n", HandshakeErrorCode(error));
  }
  handshakeFailure_ = LibraryReason(error);
  return false;
}

std::int32_t TlsChannel::ReceiveEncrypted(char* buffer, std::int32_t length) {
  if (initialStart_ < initialEnd_) {
    const std::int32_t count = std::min(length, initialEnd_ - initialStart_);
    std::memcpy(buffer, initial_.get() + initialStart_, static_cast<std::size_t>(count));
    initialStart_ += count;
    if (initialStart_ == initialEnd_) {
      initial_.reset();
      initialStart_ = initialEnd_ = 0;
    }
    return count;
  }
  if (inHandshake_) {
    return ReceiveHandshake(buffer, length);
  }
  return ReceiveAfterHeld(buffer, std::min(length, kReceiveChunk), 0);
}

std::int32_t TlsChannel::ReceiveAfterHeld(char* buffer, std::int32_t length, int flags) {
  if (!gathered_.empty()) {
    // Nothing of ours is held while we wait for the client: it may be
    // waiting for it.
    const std::int32_t count = ReceiveNow(buffer, length, flags);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return count;
    }
    (void)SendGathered();
  }
  return Receive(buffer, length, flags);
}

std::int32_t TlsChannel::ReceiveHandshake(char* buffer, std::int32_t length) {
  const std::int32_t most = std::min(length, kReceiveChunk);
  std::int32_t count = -1;
  if (!handshakeLimited_) {
    count = Receive(buffer, most, 0);
  } else {
    // The rest of a long hello has usually come with its start; an answer
    // to our flight has not, so the wait comes first then.
    if (!handshakeAnswered_) {
      count = ReceiveNow(buffer, most);
    }
    if (count < 0 && (handshakeAnswered_ || errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          handshakeDeadline_ - std::chrono::steady_clock::now());
      pollfd wanted{Handle(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&wanted, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        handshakeFailure_ = "not finished within the first-read time limit";
        return -1;
      }
      count = Receive(buffer, most, 0);
    }
  }
  if (count == 0) {
    handshakeFailure_ = "the client closed the connection during the handshake";
    return 0;
  }
  if (count < 0) {
    const int error = LastSocketError();
    handshakeFailure_ = error == EAGAIN || error == EWOULDBLOCK
                            ? "not finished within the first-read time limit"
                            : std::string("receive failed: ") + std::strerror(error);
    return -1;
  }
  handshakeBytes_ += count;
  if (handshakeLimited_ && handshakeBytes_ > handshakeMaximumBytes_) {
    handshakeFailure_ = "the client sent more than " + std::to_string(handshakeMaximumBytes_) +
                        " bytes without finishing the handshake";
    return -1;
  }
  return count;
}

bool TlsChannel::Put(const char* data, std::int32_t length) {
  handshakeAnswered_ = handshakeAnswered_ || inHandshake_;
  if (gathering_ && length <= kGatherBytes) {
    if (static_cast<std::size_t>(length) > static_cast<std::size_t>(kGatherBytes) - gathered_.size() &&
        !SendGathered()) {
      return false;
    }
    gathered_.insert(gathered_.end(), data, data + length);
    return true;
  }
  if (!SendGathered()) {
    return false;
  }
  if (SendAll(data, length) == length) {
    return true;
  }
  sendFailed_ = true;
  return !writing_;
}

bool TlsChannel::SendGathered() { return Flush() || !writing_; }

bool TlsChannel::Flush() {
  if (gathered_.empty()) {
    return true;
  }
  const auto length = static_cast<std::int32_t>(gathered_.size());
  // Whatever happens to them, these bytes are done with.
  const bool sent = SendAll(gathered_.data(), length) == length;
  gathered_.clear();
  if (!sent) {
    sendFailed_ = true;
  }
  return sent;
}

void TlsChannel::ReleaseBuffers() {
  if (gathered_.empty()) {
    std::vector<char>().swap(gathered_);
  }
}

int TlsChannel::BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  return length < 0 || channel == nullptr || !channel->Put(data, length) ? -1 : length;
}

int TlsChannel::BioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  return length < 1 || channel == nullptr ? -1 : channel->ReceiveEncrypted(buffer, length);
}

long TlsChannel::BioControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  if (command != BIO_CTRL_FLUSH) {
    return 0;
  }
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  if (channel == nullptr) {
    return 0;
  }
  // The ticket after a TLS 1.3 handshake need not go on its own: held, it
  // leaves with the first answer (or before the first wait for the client).
  if (channel->inHandshake_ && channel->context_ != nullptr &&
      SSL_get_state(channel->context_) == TLS_ST_SW_SESSION_TICKET) {
    return 1;
  }
  return channel->SendGathered() ? 1 : 0;
}

BIO_METHOD* TlsChannel::ChannelMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "obgw channel");
    if (made != nullptr && (BIO_meth_set_write(made, &TlsChannel::BioWrite) != 1 ||
                            BIO_meth_set_read(made, &TlsChannel::BioRead) != 1 ||
                            BIO_meth_set_ctrl(made, &TlsChannel::BioControl) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

void TlsChannel::DeleteContext() {
  if (context_ != nullptr) {
    SSL_free(context_);
    context_ = nullptr;
  }
  initial_.reset();
  initialStart_ = initialEnd_ = 0;
  std::vector<char>().swap(gathered_);
}

bool TlsChannel::HasBufferedInput() const {
  return initialStart_ < initialEnd_ || (context_ != nullptr && SSL_has_pending(context_) != 0);
}

std::int32_t TlsChannel::Read(void* buffer, std::int32_t length) {
  if (context_ == nullptr || buffer == nullptr || length < 1) {
    return 0;
  }
  // Waits for the client's next bytes before the library makes its record
  // buffer for them: a connection that waits for its next request holds none.
  char next = 0;
  if (initialStart_ == initialEnd_ && SSL_has_pending(context_) == 0 &&
      ReceiveAfterHeld(&next, 1, MSG_PEEK) < 0) {
    return -1;
  }
  int count = 0;
  int error = SSL_ERROR_NONE;
  do {
    ERR_clear_error();
    // Anything the library answers on its own (a key update, an alert) goes
    // out as it is written. Our BIO never asks to be retried, so a wish to
    // read more is only the library's after a record without data.
    count = SSL_read(context_, buffer, length);
    if (count > 0) {
      return count;
    }
    error = SSL_get_error(context_, count);
  } while (error == SSL_ERROR_WANT_READ);
  if (error == SSL_ERROR_ZERO_RETURN) {
    // The client's close notification: answer with ours, then the session
    // is over and every later Read returns 0.
    ERR_clear_error();
    (void)SSL_shutdown(context_);
    DeleteContext();
    return 0;
  }
  return -1;
}

bool TlsChannel::Write(const void* buffer, std::int32_t length) {
  if (length < 1) {
    return true;
  }
  if (context_ == nullptr || buffer == nullptr) {
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // One record goes out as the library writes it; the records of a longer
  // write are gathered, so that each send carries several, and so are those
  // of a held write and those that join what is held.
  writing_ = true;
  const bool longWrite = length > maximumChunk_;
  gathering_ = longWrite || holding_ || !gathered_.empty();
  if (gathering_) {
    // Room for this write's records (each with its overhead), up to
    // kGatherBytes: a response of a few records does not make the largest.
    const std::int64_t records = (static_cast<std::int64_t>(length) + maximumChunk_ - 1) / maximumChunk_;
    gathered_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(gathered_.size()) + length + records * 256, kGatherBytes)));
  }
  // The library's record buffer serves all of them, not one made per record.
  const bool releasing = longWrite && (SSL_get_mode(context_) & SSL_MODE_RELEASE_BUFFERS) != 0;
  if (releasing) {
    SSL_clear_mode(context_, SSL_MODE_RELEASE_BUFFERS);
  }
  bool written = true;
  while (written && length > 0) {
    const std::int32_t chunk = std::min(length, maximumChunk_);
    ERR_clear_error();
    written = SSL_write(context_, bytes, chunk) == chunk;
    bytes += chunk;
    length -= chunk;
  }
  if (!holding_) {
    written = SendGathered() && written;
  }
  if (releasing) {
    SSL_set_mode(context_, SSL_MODE_RELEASE_BUFFERS);
    (void)SSL_free_buffers(context_);  // kept when a record waits to be read
  }
  gathering_ = false;
  writing_ = false;
  return written;
}

bool TlsChannel::Close() {
  bool produced = false;
  if (context_ != nullptr) {
    ERR_clear_error();
    sendFailed_ = false;
    // Our notification leaves with whatever is held, in one send.
    gathering_ = true;
    produced = SSL_shutdown(context_) >= 0;
    gathering_ = false;
    (void)SendGathered();
    if (produced && sendFailed_) {
      (void)std::printf("**** Error %d sending close notify\n", LastSocketError());
    }
    DeleteContext();
  }
  SocketStream::Close();
  return produced;
}

}  // namespace obgw
