// A remote client of the gateway: one TLS connection, the gateway's
// certificate pinned on first use, the RMAP control requests (machine ID,
// login, device list, logout) and GETs relayed to the PC's local servers.
#pragma once

#include <openssl/types.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace obgw::client {

using Secret = std::array<std::uint8_t, 16>;

// What `obgwctl client add` hands over, in either of its forms (JSON or
// name=value lines). Secrets are in network byte order. The gateway's
// certificate fingerprint, port and address are there when the gateway knew
// them at registration; older hand-overs lack them.
struct Credentials {
  std::string name;
  std::string machineId;
  Secret serverSecret{};
  Secret clientSecret{};
  // "sha256:" and 64 lower-case hex digits, or empty.
  std::string fingerprint;
  // Empty when not handed over.
  std::string port;
  std::string address;
};
// False, with a reason in error, when the text lacks a field, a secret is
// not 32 hex digits, or the fingerprint or port is malformed.
bool ParseCredentials(const std::string& text, Credentials& out, std::string& error);

// The members of a flat JSON object (strings, numbers, true/false/null) as
// texts; nested values are skipped. False when the text is no such object.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>& out);

// A TCP port: decimal 1 to 65535, nothing else.
bool ParsePort(const std::string& text, int& port);

// "sha256:" and the lower-case hex digits of the fingerprint, accepting
// upper case, colons between bytes and a missing prefix; empty when the text
// is not 32 bytes of hex.
std::string NormalizeFingerprint(const std::string& text);

// "key:value" lines of a control response body, unescaped; the first line
// ("Response RMAP/1.0") under the key "".
std::map<std::string, std::string> ParseControlBody(const std::string& body);
std::string EscapeControlValue(const std::string& value);

std::string ToHex(const std::uint8_t* bytes, std::size_t count);
// Hex digits in either case, even count; false otherwise.
bool FromHex(const std::string& text, std::string& bytes);
// MD5 over the concatenation of the parts.
std::string Md5(std::initializer_list<std::string> parts);

// A parsed HTTP response head.
struct ResponseHead {
  std::string statusLine;
  int status = 0;
  // Header names in lower case; the last occurrence wins.
  std::map<std::string, std::string> headers;
  // Every header line as it came (name as sent, value trimmed), in order, for
  // a proxy that passes them on.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Takes the next bytes of a body; false to stop reading it.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

class GatewayClient {
 public:
  GatewayClient();
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // Connects, completes the TLS handshake and checks the certificate: with
  // an expected fingerprint (setExpectedFingerprint) against that alone,
  // else against pinFile (stored there, mode 0600, when the file does not
  // exist). pinFile empty: no pinning. False with a message in error(); a
  // changed certificate sets certificateChanged(), a gateway that closed the
  // connection before answering closedBeforeAnswer().
  bool connect(const std::string& host, const std::string& port, const std::string& pinFile,
               int timeoutSeconds);
  void setExpectedFingerprint(const std::string& fingerprint) { expectedFingerprint_ = fingerprint; }
  // Waits for the gateway are cut short once *flag is non-zero (a signal).
  void setInterruptFlag(const volatile std::sig_atomic_t* flag) { interrupt_ = flag; }
  const std::string& error() const { return error_; }
  bool certificateChanged() const { return certificateChanged_; }
  bool closedBeforeAnswer() const { return closedBeforeAnswer_; }
  // True while no response is half read, so another request may follow on
  // this connection.
  bool idle() const { return idle_ && ssl_ != nullptr; }

  // One control command; fields in order. The response's fields, with
  // "Result" among them. False when the exchange itself failed.
  bool control(const std::string& method,
               const std::initializer_list<std::pair<std::string, std::string>>& fields,
               std::map<std::string, std::string>& response);

  bool machineId(std::string& out);
  // Login1, the check of "ServerAuth", then Login2. sessionId in: empty for
  // a new login, else the session to resume; out: the session's ID.
  bool login(const Credentials& credentials, std::string& sessionId, int& timeout);
  bool deviceList(std::string& out);
  // ExtendSession; timeout out: the session's new lifetime in seconds.
  bool extendSession(int& timeout);
  bool logout();

  // Told the bytes of the body so far and its whole length (0 when unknown).
  using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

  // GET of a relayed URL ("http://127.0.0.1:PORT/path"); the body (chunks
  // decoded) goes to out. Extra header lines end with CR LF.
  // partialOnly: a range was asked, and a whole body (200) is refused
  // before any of it is written.
  bool get(const std::string& url, const std::string& extraHeaders, FILE* out, ResponseHead& head,
           const Progress& progress = nullptr, bool partialOnly = false);

  // A relayed exchange in steps, for a proxy that streams both ways. head is
  // the whole request head (ending with an empty line); body, if any, is
  // sent right after it. The connection is busy (not idle()) until
  // readResponseBody has read the whole answer.
  bool sendRequest(const std::string& head, const std::string& body);
  // The next response head, interim 1xx ones included.
  bool readResponseHead(ResponseHead& head);
  // The body of head (decoded from chunks) to sink, in pieces of at most one
  // TLS record; none for a HEAD request and the statuses that have none.
  // False when the gateway's side failed or sink refused (sinkRefused()).
  bool readResponseBody(const ResponseHead& head, bool headRequest, const BodySink& sink);
  bool sinkRefused() const { return sinkRefused_; }
  // Bytes of this connection's answers received so far.
  std::size_t received() const { return answered_; }
  // True when the gateway closed this idle connection or sent something
  // unasked: checked without waiting, before a request is trusted to it.
  bool stale();
  // Ends a transfer from another thread: the socket is shut down, so that
  // a wait or a read on it returns at once.
  void abort();

  // The result code of the last control command that was refused ("" if none).
  const std::string& lastResult() const { return lastResult_; }

 private:
  bool sendAll(const std::string& bytes);
  // Buffered reads of the TLS stream.
  bool fill();
  bool readLine(std::string& line);
  bool readExact(std::size_t count, std::string& out);
  bool readHead(ResponseHead& head);
  // The body of a response: by Content-Length, chunked, none (1xx, 204,
  // 304), or else until the gateway closes the connection, which then serves
  // no other request (idle() stays false).
  bool readBody(const ResponseHead& head, bool headRequest, const BodySink& sink,
                const Progress& progress = nullptr);
  bool fail(const std::string& message);
  // Until the socket has bytes to read: false on time-out or interruption.
  bool waitReadable();

  std::string host_;
  std::string port_;
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::string error_;
  std::string lastResult_;
  bool certificateChanged_ = false;
  bool closedBeforeAnswer_ = false;
  bool idle_ = true;
  // False once a body ran to the connection's end.
  bool keepIdle_ = true;
  bool sinkRefused_ = false;
  // The last fill found the gateway's close notification.
  bool ended_ = false;
  // Bytes the gateway sent on this connection after the handshake, to tell
  // a connection dropped before any answer from one that broke later.
  std::size_t answered_ = 0;
  int timeoutSeconds_ = 0;
  std::string expectedFingerprint_;
  const volatile std::sig_atomic_t* interrupt_ = nullptr;
};

// The meaning of a control result code, for messages.
const char* ResultMeaning(const std::string& code);

// The refusals of a resumed login that mean the gateway no longer has the
// session: none for this client (lapsed, logged out), another one, lapsed.
bool MeansSessionGone(const std::string& result);

enum class LogoutOutcome { kLoggedOut, kAlreadyEnded, kFailed };
// Logs out sessionId on a new connection that resumes it first (the one in
// use is in the middle of a response, or gone); error says why it failed.
LogoutOutcome LogOutOnNewConnection(const Credentials& credentials, const std::string& host,
                                    const std::string& port, const std::string& pinFile, int timeoutSeconds,
                                    const std::string& sessionId, std::string& error);

}  // namespace obgw::client
