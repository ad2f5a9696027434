// The server side of TLS over an accepted socket: the stream a connection
// reads and writes once its client hello has been seen. The handshake starts
// from the bytes the connection has already read, so no byte is read twice or
// lost. OpenSSL reads and writes the socket itself, through a BIO of ours
// that serves those first bytes before any receive and keeps the handshake's
// limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_stream.h"
#include "tls/server_credentials.h"

struct ssl_st;
struct bio_st;
struct bio_method_st;

namespace obgw {

// Process-wide start-up of the TLS library, counted: the first holder
// initialises, the last one lets go. Prints a message to standard output and
// answers false when the library cannot be initialised.
bool LoadSecurityInterface();
void UnloadSecurityInterface();

class TlsChannel : public SocketStream {
 public:
  // Most encrypted bytes Start() takes from the connection's first read.
  static constexpr std::int32_t kReceiveBufferSize = 32768;
  // Most encrypted bytes one receive hands to the TLS library: a whole
  // record of the largest size and its overhead.
  static constexpr std::int32_t kReceiveChunk = 18432;
  // Most encrypted bytes one write of several records gathers into a single
  // send: four records of the largest size and their overhead.
  static constexpr std::int32_t kGatherBytes = 4 * (16384 + 256);

  TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;
  // Releases the session without a shutdown; does not close the socket.
  ~TlsChannel() override;

  bool IsSecure() override { return true; }
  // Sends our close notification (when the session is still open), then
  // closes the socket. True when the notification was produced.
  bool Close() override;
  // Decrypted bytes, at most length. The rest of a record is handed out by
  // the next calls before anything new is received. 0 once the client has
  // sent its close notification (answered with ours) or the session is gone;
  // -1 on error or when the socket ends inside a record.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  // Encrypts and sends all of it, in chunks of at most one record each; the
  // records of a longer write go out up to kGatherBytes per send. A length
  // of 0 or less sends nothing and succeeds. While writes are held, the
  // records wait (up to kGatherBytes) for Flush, Close or a receive.
  bool Write(const void* buffer, std::int32_t length) override;
  // Holds the records of the following writes, so that a short answer, the
  // ticket before it and the close notification after it leave in one send.
  // Whatever is held goes out before any receive has to wait for the client,
  // and by Flush or Close; whoever holds must Flush before waiting for
  // anything else.
  void HoldWrites(bool hold) { holding_ = hold; }
  // Sends what is held; false when the send failed.
  bool Flush();
  // Lets go of the buffer that the records of long writes were gathered in;
  // for a connection about to wait for its next request.
  void ReleaseBuffers();
  // WaitReadable is the socket's: bytes already received or decrypted are
  // not considered.
  // Whether bytes of the client wait here rather than on the socket (the
  // first bytes, or a record the library holds).
  bool HasBufferedInput() const;

  // The credentials the handshake uses: Acquire them before Start.
  ServerCredentials& Credentials() { return credentials_; }

  // Bounds the handshake that Start runs: it fails when it has not ended by
  // deadline, or when the client sends more than maximumBytes before it
  // ends, so that a client that trickles cannot hold the connection.
  void LimitHandshake(std::chrono::steady_clock::time_point deadline, std::int32_t maximumBytes);

  // Takes over the accepted socket and runs the server handshake, starting
  // from the count bytes the connection already read (the client hello).
  // False when there are more than kReceiveBufferSize of them, when the
  // credentials were not acquired, or when the handshake fails.
  bool Start(int socket, const void* initialBytes, std::int32_t count);
  // Why the last Start failed, in one line for the log: the library's
  // reason, or what the client did; empty when it did not fail.
  const std::string& HandshakeFailure() const { return handshakeFailure_; }
  // The protocol agreed by ALPN, empty when the client offered none we speak.
  std::string NegotiatedProtocol() const;

 private:
  bool Handshake();
  // What the library reads: the first bytes while any are left, then one
  // receive (within the handshake's limits while it runs). The count, 0
  // when the socket ended, -1 on failure.
  std::int32_t ReceiveEncrypted(char* buffer, std::int32_t length);
  // One receive after the handshake. What is held goes out first, unless
  // the client's bytes are already there.
  std::int32_t ReceiveAfterHeld(char* buffer, std::int32_t length, int flags);
  // Receives once for the handshake, within its limits; sets the failure
  // text when nothing more can come.
  std::int32_t ReceiveHandshake(char* buffer, std::int32_t length);
  // What the library writes: gathered while gathering_, else sent at once.
  // Outside Write a failed send is only noted (sendFailed_): it shows at the
  // next receive, as the peer's end would.
  bool Put(const char* data, std::int32_t length);
  // Sends what was gathered; true when all of it went out (or none was), or
  // outside Write (where a failure is only noted).
  bool SendGathered();
  void DeleteContext();

  // The BIO method the library reads and writes through, made once.
  static bio_method_st* ChannelMethod();
  static int BioWrite(bio_st* bio, const char* data, int length);
  static int BioRead(bio_st* bio, char* buffer, int length);
  static long BioControl(bio_st* bio, int command, long number, void* pointer);

  ServerCredentials credentials_;
  // The session; null before the handshake and after it is deleted.
  ssl_st* context_ = nullptr;
  // Largest plaintext of one record, known after the handshake.
  std::int32_t maximumChunk_ = 0;
  std::chrono::steady_clock::time_point handshakeDeadline_{};
  bool handshakeLimited_ = false;
  std::int32_t handshakeMaximumBytes_ = 0;
  std::int32_t handshakeBytes_ = 0;
  std::string handshakeFailure_;
  // The bytes Start was handed, served before anything is received.
  std::unique_ptr<char[]> initial_;
  std::int32_t initialStart_ = 0;
  std::int32_t initialEnd_ = 0;
  // Records waiting to go out together; kept between the writes of one
  // response, released by ReleaseBuffers.
  std::vector<char> gathered_;
  bool gathering_ = false;
  bool inHandshake_ = false;
  bool holding_ = false;
  // The handshake has written to the client: its next bytes are an answer.
  bool handshakeAnswered_ = false;
  // Inside Write: a failed send fails the write at once.
  bool writing_ = false;
  bool sendFailed_ = false;
};

}  // namespace obgw
