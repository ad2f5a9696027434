// The link from one client connection to the local media servers: a client
// socket to 127.0.0.1 that holds the target's response head while the
// gateway handler relays the response. One per client connection, created
// when the connection starts and ended with it; each relayed request opens a
// new target connection.
#pragma once

#include <netinet/in.h>
#include <cstdint>
#include <string>

#include "common/shared_string.h"
#include "http/http_connection.h"
#include "net/socket_stream.h"

namespace obgw {

class RelayConnection : public SocketStream {
 public:
  // The largest piece received or relayed at a time.
  static constexpr std::int32_t PieceSize = 4096;

  explicit RelayConnection(HttpConnection& clientConnection)
      : SocketStream(SD_BOTH), clientConnection(clientConnection) {}
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection() override;

  // Closes any open target connection, then connects a new IPv4 stream
  // socket to address, within "RelayConnectTimeout". On failure the client
  // has been answered: 503 when no socket can be made, 504 when the connect
  // ran out of time, 500 when it failed, each with its error event.
  bool connectTarget(const sockaddr_in& address);
  void closeTarget();
  // All bytes or false; a failure switches the client's keep-alive off.
  bool sendToTarget(const void* data, std::int32_t length);
  // Body bytes that came with the response head first, else one receive.
  // Negative on error (keep-alive off), 0 when the target closed. Every wait
  // for the target is bounded by "RelayReadTimeout" (timedOut is then set)
  // and ends as soon as the client has gone (clientGone).
  std::int32_t readFromTarget(void* buffer, std::int32_t maximum);
  // Receives until the head's CR LF CR LF; false (keep-alive off) when the
  // target ends or fails first.
  bool readResponseHead();
  // The head, its empty line included.
  const char* responseHeadBytes(std::int32_t& length) const;
  // A response header with the request header rules: name in any letter
  // case, value trimmed, folded lines joined, last occurrence wins; false
  // when missing or empty.
  bool responseHeader(const char* name, SharedString& out) const;
  // One line, CR LF kept, read a byte at a time. False on end of stream or
  // error (keep-alive off).
  bool readLine(std::string& line);
  // Exactly count bytes or false (keep-alive off).
  bool readExact(void* buffer, std::int32_t count);
  void resetResponseHead() { responseHead.discard(); }

  // The error event of a relay failure (message 1001), to the sink the
  // connection's events go to.
  void reportError(const char* text);

  RequestHead responseHead;
  HttpConnection& clientConnection;
  bool connected = false;
  // Why the last wait for the target ended without bytes.
  bool timedOut = false;
  bool clientGone = false;

 private:
  // One receive from the target once it has bytes, watching the client too.
  std::int32_t receiveFromTarget(void* buffer, std::int32_t maximum);
};

// Where the relay's and the gateway handler's events go; null (the default)
// means the process's sinks. For tests.
class EventSink;
void SetGatewayEventSink(EventSink* sink);
EventSink& GatewayEventSink();

}  // namespace obgw
