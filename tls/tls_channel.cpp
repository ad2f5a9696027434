#include "tls/tls_channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace obgw {
namespace {

std::mutex securityInterfaceLock;
int securityInterfaceCount = 0;

// Loaded during static initialisation, before any connection thread exists,
// and let go at exit.
struct SecurityInterface {
  SecurityInterface() { loadSecurityInterface(); }
  ~SecurityInterface() { unloadSecurityInterface(); }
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

bool loadSecurityInterface() {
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

void unloadSecurityInterface() {
  const std::lock_guard<std::mutex> guard(securityInterfaceLock);
  // The library cleans up after itself at exit; the count only tracks holders.
  if (securityInterfaceCount > 0) {
    --securityInterfaceCount;
  }
}

TlsChannel::TlsChannel() : SocketStream(SD_BOTH) {}

TlsChannel::~TlsChannel() {
  credentials_.releaseCredentials();
  deleteContext();
}

void TlsChannel::limitHandshake(std::chrono::steady_clock::time_point deadline, std::int32_t maximumBytes) {
  handshakeDeadline_ = deadline;
  handshakeLimited_ = true;
  handshakeMaximumBytes_ = maximumBytes;
}

std::string TlsChannel::negotiatedProtocol() const {
  if (context_ == nullptr) {
    return {};
  }
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(context_, &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

bool TlsChannel::start(int socket, const void* initialBytes, std::int32_t count) {
  Attach(socket);
  deleteContext();
  handshakeFailure_.clear();
  handshakeBytes_ = count > 0 ? count : 0;
  if (count > kReceiveBufferSize) {
    handshakeFailure_ = "first bytes larger than the receive buffer";
    return false;
  }
  SSL_CTX* serverContext = credentials_.credentialsHandle();
  if (serverContext == nullptr) {
    (void)std::printf("Accept Security Context Failed with error code %lx\n",
                      0x80090301UL);  // no credentials
    handshakeFailure_ = "no server credentials";
    return false;
  }
  ERR_clear_error();
  context_ = SSL_new(serverContext);
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (context_ == nullptr || input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    deleteContext();
    handshakeFailure_ = "out of memory";
    return false;
  }
  // An empty input asks for more instead of ending the stream.
  BIO_set_mem_eof_return(input, -1);
  BIO_set_mem_eof_return(output, -1);
  SSL_set_bio(context_, input, output);
  SSL_set_accept_state(context_);
  if (count > 0 && initialBytes != nullptr && BIO_write(input, initialBytes, count) != count) {
    deleteContext();
    return false;
  }
  if (!handshake()) {
    deleteContext();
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

bool TlsChannel::handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(context_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(context_, result);
    // Our handshake messages, or the alert that explains a failure, go out
    // first. A failed send shows at the next receive.
    sendQueued();
    if (result == 1) {
      return true;
    }
    if (error == SSL_ERROR_WANT_READ) {
      if (!receiveHandshake()) {
        return false;
      }
      continue;
    }
    if (error != SSL_ERROR_SYSCALL || ERR_peek_last_error() != 0) {
      (void)std::printf("Accept Security Context Failed with error code %lx\n", HandshakeErrorCode(error));
    }
    handshakeFailure_ = LibraryReason(error);
    return false;
  }
}

bool TlsChannel::receiveHandshake() {
  if (handshakeLimited_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDeadline_ -
                                                                            std::chrono::steady_clock::now());
    pollfd wanted{Handle(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&wanted, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      handshakeFailure_ = "not finished within the first-read time limit";
      return false;
    }
  }
  const std::int32_t count = receiveMore();
  if (count == 0) {
    handshakeFailure_ = "the client closed the connection during the handshake";
    return false;
  }
  if (count < 0) {
    const int error = LastSocketError();
    handshakeFailure_ = error == EAGAIN || error == EWOULDBLOCK
                            ? "not finished within the first-read time limit"
                            : std::string("receive failed: ") + std::strerror(error);
    return false;
  }
  handshakeBytes_ += count;
  if (handshakeLimited_ && handshakeBytes_ > handshakeMaximumBytes_) {
    handshakeFailure_ = "the client sent more than " + std::to_string(handshakeMaximumBytes_) +
                        " bytes without finishing the handshake";
    return false;
  }
  return true;
}

std::int32_t TlsChannel::receiveMore() {
  std::uint8_t buffer[kReceiveChunk];
  const std::int32_t count = Receive(buffer, kReceiveChunk, 0);
  if (count > 0 && BIO_write(SSL_get_rbio(context_), buffer, count) != count) {
    return -1;
  }
  return count;
}

bool TlsChannel::sendQueued() {
  BIO* output = SSL_get_wbio(context_);
  char* data = nullptr;
  const long length = BIO_get_mem_data(output, &data);
  if (length <= 0) {
    return true;
  }
  const bool sent = SendAll(data, static_cast<std::int32_t>(length)) == length;
  // Whatever happened to them, these bytes are done with.
  (void)BIO_reset(output);
  return sent;
}

void TlsChannel::deleteContext() {
  if (context_ != nullptr) {
    SSL_free(context_);
    context_ = nullptr;
  }
}

std::int32_t TlsChannel::Read(void* buffer, std::int32_t length) {
  if (context_ == nullptr || buffer == nullptr || length < 1) {
    return 0;
  }
  for (;;) {
    ERR_clear_error();
    const int count = SSL_read(context_, buffer, length);
    if (count > 0) {
      return count;
    }
    const int error = SSL_get_error(context_, count);
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The client's close notification: answer with ours, then the
      // session is over and every later Read returns 0.
      ERR_clear_error();
      if (SSL_shutdown(context_) >= 0) {
        sendQueued();
      }
      deleteContext();
      return 0;
    }
    // Anything the library answers on its own (a key update, an alert).
    sendQueued();
    if (error != SSL_ERROR_WANT_READ || receiveMore() <= 0) {
      return -1;
    }
  }
}

bool TlsChannel::Write(const void* buffer, std::int32_t length) {
  if (length < 1) {
    return true;
  }
  if (context_ == nullptr || buffer == nullptr) {
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  while (length > 0) {
    const std::int32_t chunk = std::min(length, maximumChunk_);
    ERR_clear_error();
    // Each chunk fits one record and goes out before the next is encrypted,
    // so the queue never holds more than one record.
    if (SSL_write(context_, bytes, chunk) != chunk) {
      sendQueued();
      return false;
    }
    if (!sendQueued()) {
      return false;
    }
    bytes += chunk;
    length -= chunk;
  }
  return true;
}

bool TlsChannel::Close() {
  bool produced = false;
  if (context_ != nullptr) {
    ERR_clear_error();
    produced = SSL_shutdown(context_) >= 0;
    if (produced && !sendQueued()) {
      (void)std::printf("**** Error %d sending close notify\n", LastSocketError());
    }
    deleteContext();
  }
  SocketStream::Close();
  return produced;
}

}  // namespace obgw
