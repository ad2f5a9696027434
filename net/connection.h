// What the listener knows of an accepted connection: a thread of its own runs
// serve(), another thread may interrupt() it, and the listener asks whether
// its client has logged in when it must end one to make room. The protocol
// spoken on it belongs to the layers above (http/, gateway/), which hand the
// listener a factory of connections.
#pragma once

#include <functional>
#include <memory>

namespace obgw {

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // The whole connection; returns once it is closed. Called once, on the
  // connection's thread.
  virtual void serve() = 0;
  // Makes a blocked read or write of serve() return. Safe from any thread;
  // never blocks.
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
