// Control messages: the bodies of type "application/x-cmtp" that carry the
// RMAP protocol in POST requests to "*". One message serves one request: it
// holds the request body, answers field queries on it, collects the
// response and writes it, with its HTTP envelope, in one write.
//
// Request body: "Request " protocol "/" version EOL, "Method:" method EOL,
// then "key:value" lines. EOL is CR LF, a lone CR or a lone LF. Values are
// escaped: CR as \r, LF as \n, backslash as two backslashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/shared_string.h"

namespace obgw {

// What a control message needs of the HTTP connection it came on. The
// gateway adapts its HttpConnection to this; tests use a fake.
class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  // The trimmed value of a request header of the current head; false when
  // the header is absent or its value empty.
  virtual bool getHeader(const char* name, SharedString& out) = 0;
  // Body bytes: those that arrived with the head first, then one read of
  // the stream. 0 or less: the stream ended or failed.
  virtual std::int32_t readBody(char* buffer, std::int32_t maximum) = 0;
  // Writes all bytes; true when everything was written.
  virtual bool sendBytes(const char* data, std::size_t length) = 0;
  // The connection closes after the current response.
  virtual void disableKeepAlive() = 0;
  // Whether it will (keep-alive is off, or the request asked for the close).
  virtual bool willClose() = 0;
  // A request variable such as SERVER_PROTOCOL; false when unset or empty.
  virtual bool getVariable(const char* name, SharedString& out) = 0;
  // The status line and the Date header.
  virtual bool sendStatusHead(const char* status) = 0;
  // "Connection: close" when keep-alive is off, then the empty line.
  virtual bool endHeaders() = 0;
  // The current time in the HTTP date form.
  virtual std::string httpDate() = 0;
  // The client's dotted address ("0.0.0.0" when unknown).
  virtual std::string peerAddress() = 0;
  // A warning event of the application category (message 1001).
  virtual void reportWarning(const char* text) = 0;

  // The audit trail's login and logout events of the client at this
  // connection's address; nothing unless a connection reports them.
  enum class Audit { kNewLogin, kResumedLogin, kLogout };
  virtual void reportAudit(Audit /*what*/, const std::string& /*clientName*/,
                           const std::string& /*sessionId*/) {}
  // Holds the answer back up to milliseconds; false when the client left
  // meanwhile. Without a client to watch, it answers at once.
  virtual bool holdAnswer(std::int32_t milliseconds) {
    (void)milliseconds;
    return true;
  }
};

inline constexpr char kControlContentType[] = "application/x-cmtp";
inline constexpr char kControlServerInfoHeader[] =
    "X-AV-Server-Info: av=2.0; cn=\"Taskel Corporation\"; mn=\"Orbella Media\"; mv=1.0\r\n";

class ControlMessage {
 public:
  virtual ~ControlMessage() = default;
  // Fills the three parts of the start and method lines; false when the
  // body was not received whole or the lines do not parse.
  virtual bool parseStartLine(SharedString& protocol, SharedString& version, SharedString& method) = 0;
  // The unescaped value of the first line whose whole key equals name
  // (case-sensitive). An empty value answers true and leaves value as it was.
  virtual bool getField(const char* name, SharedString& value) = 0;
  // Starts the response; method may be null (no "Method:" line). False when
  // a response was already begun.
  virtual bool beginResponse(const char* protocol, const char* version, const char* method,
                             const char* result) = 0;
  // Appends "name:escaped value"; false unless a response is begun and unsent.
  virtual bool addField(const char* name, const char* value) = 0;
  // Completes the response and writes it with its envelope in one write.
  virtual bool send() = 0;
};

class CmtpMessage : public ControlMessage {
 public:
  explicit CmtpMessage(ControlConnection& connection) : connection_(connection) {}

  bool parseStartLine(SharedString& protocol, SharedString& version, SharedString& method) override;
  bool getField(const char* name, SharedString& value) override;
  bool beginResponse(const char* protocol, const char* version, const char* method,
                     const char* result) override;
  bool addField(const char* name, const char* value) override;
  bool send() override;

  // Reads the announced body, in reads of at most 512 bytes.
  void readBody(std::uint32_t announced);
  // For tests and tools: take a body as if received.
  void setBody(std::string body, bool complete);

  bool bodyComplete() const { return bodyComplete_; }
  const std::string& response() const { return response_; }
  int responseState() const { return responseState_; }

 private:
  ControlConnection& connection_;
  // The request body as text: it ends at its first NUL byte, if any.
  std::string body_;
  bool bodyComplete_ = false;
  bool startLineParsed_ = false;
  SharedString protocol_;
  SharedString version_;
  SharedString method_;
  std::size_t fieldsStart_ = 0;
  std::string response_;
  // 0 = nothing begun, 1 = response begun, 2 = response sent.
  int responseState_ = 0;
};

// Checks Content-Length (present, at most maxLength) and Content-Type
// ("application/x-cmtp" prefix, case-sensitive) and reads the body. On a
// refusal the HTTP error (411, 413, 415) has been written and the answer is
// null; the caller only reports it.
std::unique_ptr<CmtpMessage> openControlMessage(ControlConnection& connection, std::uint32_t maxLength);

// A bodyless error response to a refused control request; the connection
// closes after it. status is the whole status text ("411 Length Required").
bool sendControlError(ControlConnection& connection, const char* status);

// Field value escaping of the control bodies.
std::string escapeControlValue(const char* value);
// Unescapes length bytes: \r, \n, any other escaped byte as itself; a
// trailing lone backslash is dropped.
std::string unescapeControlValue(const char* value, std::size_t length);

}  // namespace obgw
