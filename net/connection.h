// What the listener knows of an accepted connection: a thread of the
// connection pool runs serve(), another thread may interrupt() it, and the
// listener asks whether its client has logged in when it must end one to
// make room. The protocol spoken on it belongs to the layers above (http/,
// gateway/), which hand the listener a factory of connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace obgw {

// How a turn of serve() ended: the connection is closed, or it waits for its
// client's next bytes without a thread (parked) and is served again once
// they come, or once its wait ends.
enum class ServeOutcome { Done, Park };

// What a parked connection waits for: bytes on socket, until until.
struct ParkedWait {
  int socket = -1;
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Serves the connection until it is closed (Done) or, once parking is
  // allowed, until it waits for its client between requests (Park). Each
  // turn runs on one thread; a request never spans two turns.
  virtual ServeOutcome serve() = 0;
  // Lets serve() park. Answers whether the connection waits parked for its
  // first bytes before its first turn.
  virtual bool allowParking() { return false; }
  // While parked: the socket and the end of the wait.
  virtual ParkedWait parkedWait() const { return {}; }
  // The parked wait ended without bytes (its time limit, or the end of the
  // service): the next turn ends the connection as a read limit would.
  virtual void waitExpired() {}
  // Makes a blocked read or write of serve() return, and a parked
  // connection's socket readable. Safe from any thread; never blocks.
  virtual void interrupt() = 0;
  // Whether the client has logged in, as of the end of its last request.
  // Safe from any thread.
  virtual bool loggedIn() const = 0;
  // Whether serve() sets the socket's read limit (SO_RCVTIMEO) itself before
  // any read that can block. Such a socket keeps the one-second limit of the
  // listening socket it came from, which saves a system call on every
  // connection; any other gets its socket without a limit.
  virtual bool setsOwnReadLimit() const { return false; }
};

// A connection over an accepted socket, which it takes over (and closes);
// remoteAddress is the client's address as the listener saw it.
using ConnectionFactory =
    std::function<std::unique_ptr<Connection>(int acceptedSocket, const char* remoteAddress)>;

}  // namespace obgw
