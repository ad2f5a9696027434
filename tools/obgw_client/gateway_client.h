// A remote client of the gateway: one TLS connection, the gateway's
// certificate pinned on first use, the RMAP control requests (machine ID,
// login, device list, logout) and GETs relayed to the PC's local servers.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace obgw::client {

using Secret = std::array<std::uint8_t, 16>;

// What `obgwctl client add` hands over, in either of its forms (JSON or
// name=value lines). Secrets are in network byte order.
struct Credentials {
  std::string name;
  std::string machineId;
  Secret serverSecret{};
  Secret clientSecret{};
};
// False, with a reason in error, when the text lacks a field or a secret is
// not 32 hex digits.
bool ParseCredentials(const std::string& text, Credentials& out, std::string& error);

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
};

class GatewayClient {
 public:
  GatewayClient();
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // Connects, completes the TLS handshake and checks the certificate
  // against pinFile (stored there, mode 0600, when the file does not exist).
  // pinFile empty: no pinning. False with a message in error(); a changed
  // certificate sets certificateChanged().
  bool connect(const std::string& host, const std::string& port, const std::string& pinFile,
               int timeoutSeconds);
  const std::string& error() const { return error_; }
  bool certificateChanged() const { return certificateChanged_; }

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
  bool logout();

  // GET of a relayed URL ("http://127.0.0.1:PORT/path"); the body (chunks
  // decoded) goes to out. Extra header lines end with CR LF.
  bool get(const std::string& url, const std::string& extraHeaders, FILE* out, ResponseHead& head);

  // The result code of the last control command that was refused ("" if none).
  const std::string& lastResult() const { return lastResult_; }

 private:
  bool sendAll(const std::string& bytes);
  // Buffered reads of the TLS stream.
  bool fill();
  bool readLine(std::string& line);
  bool readExact(std::size_t count, std::string& out);
  bool readHead(ResponseHead& head);
  // The body of a response: by Content-Length, chunked, or none at all (a
  // head alone: what the gateway relays for anything else).
  bool readBody(const ResponseHead& head, FILE* sink, std::string* into);
  bool fail(const std::string& message);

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
};

// The meaning of a control result code, for messages.
const char* ResultMeaning(const std::string& code);

}  // namespace obgw::client
