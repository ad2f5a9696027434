// The listening thread and the connection threads. A Listener chooses its
// port from the configured range, binds it while mapping it on the router and
// opening it in the firewall, publishes it ("$ExternalPort") and listens. A
// ConnectionThread runs a connection's serve(); when it is done, the thread
// waits at the listening socket for the next connection itself (an
// AcceptPost), and the listener accepts only while no thread waits there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_string.h"
#include "net/connection.h"
#include "net/listener_control.h"
#include "net/port_mapping.h"
#include "net/socket_address.h"
#include "net/worker_thread.h"

namespace obgw {

class ConfigStore;
class EventReporter;

// The listening settings and their defaults.
inline constexpr std::uint16_t kDefaultPort = 59392;
inline constexpr std::uint16_t kDefaultDynamicLastPort = 59519;

// Connection threads that only connections whose client has logged in may
// use, a tenth of them (rounded up): connections that have not logged in get
// the others.
constexpr std::int32_t LoggedInReserve(std::int32_t maxConnections) { return (maxConnections + 9) / 10; }
// Connections not logged in that one client address (AddressGroup: IPv4, or
// an IPv6 /64) may hold, a quarter of "MaxConnections" (rounded up: 50 of
// 200, 5 of 20): a flood from one address leaves the rest of the share to
// everyone else.
constexpr std::int32_t NotLoggedInPerAddress(std::int32_t maxConnections) { return (maxConnections + 3) / 4; }

// A connection being served, as the choice of one to end sees it.
struct RoomCandidate {
  std::string_view group;  // AddressGroup of its client
  bool loggedIn = false;
  bool ending = false;  // told to end already
};

// The connection chosen to make way for a new one.
struct RoomChoice {
  std::ptrdiff_t index = -1;  // into the candidates; -1: none
  bool addressFull = false;   // the new one's address held its share: one of its own
  std::int32_t held = 0;      // connections not logged in that its address held
};

// Which connection makes way for a new one from newGroup (candidates oldest
// first; logged-in and ending ones are neither chosen nor counted). When
// newGroup holds perAddress connections not logged in already, its oldest;
// else, when room is needed, the oldest one of the address that holds the
// most (the new one counted with its own), so that an address with few,
// such as a client in the middle of its handshake, is never chosen while
// another holds more. Of addresses that hold equally many, the one whose
// connection is oldest: an honest client logs in within a second, a silent
// one waits for its read limit.
RoomChoice ChooseConnectionToEnd(const std::vector<RoomCandidate>& candidates, std::string_view newGroup,
                                 std::int32_t perAddress, bool roomNeeded);

// The service states the listener reports, numbered as the service manager
// numbers them (SERVICE_STOPPED, SERVICE_RUNNING).
inline constexpr std::uint32_t kListenerReportsStopped = 1;
inline constexpr std::uint32_t kListenerReportsRunning = 4;

// The port range of the listening settings: "DynamicExternalPort" in
// on-demand mode, else "StaticExternalPort". A
// missing, empty or out-of-range value gives the default range.
void ListeningPortRange(ConfigStore& config, bool onDemand, std::uint16_t& first, std::uint16_t& last);

// Why no port of first..last could be bound, in words for the administrator
// (event 9004 and standard error): error is the errno of the last bind,
// address the one bound to ("" for any address).
std::string BindFailureReason(int error, std::uint16_t first, std::uint16_t last, const std::string& address);

// Connection threads that wait at the listening socket for their next
// connection, at most, and for how long each waits before it ends.
inline constexpr std::int32_t kMaxWaitingAcceptors = 64;
inline constexpr int kAcceptorWaitMilliseconds = 2000;

class AcceptPost;
class ConnectionThread;

class Listener : public WorkerThread {
 public:
  Listener(const ListenerHost& host, bool withReadyEvent);
  ~Listener() override;

  void RequestStop() override;
  void Body() override;

  // With a ready event: waits until the port listens or binding failed and
  // answers the port (0 on failure). Without one: 0 at once.
  std::uint16_t WaitReady();

  // Decides on a socket just accepted, by whichever thread accepted it: closed
  // (listener stopping, threads short, remote access off) or given its
  // connection. A waiting connection thread (self) takes the connection over
  // itself; the listener (self null) starts a ConnectionThread for it.
  // Answers whether self now serves a connection.
  bool Admit(int handle, const SocketAddress& peer, ConnectionThread* self);

  // Connection threads waiting at the socket for their next connection.
  std::int32_t WaitingThreads();
  // Starts a connection thread without a connection, to wait at the socket
  // (AcceptPost::AddSpare); false at the thread limit.
  bool StartSpare();

 private:
  class ListeningSocket : public PortMappedSocket {
   public:
    using PortMappedSocket::PortMappedSocket;
    ~ListeningSocket() override { Close(); }
  };

  void SignalReady(std::uint16_t port);
  void ReportStopped(std::uint32_t code, std::uint32_t specific);
  PortMappingPlan Plan();
  void AcceptLoop(std::uint16_t port);
  // Whether a new connection from group (AddressGroup) may have a thread,
  // after ending one that has not logged in (ChooseConnectionToEnd) when
  // its address holds its share or threads are short.
  // selfWaiting: the deciding thread is a connection thread, registered and
  // counted already, that will serve the connection.
  bool MakeRoom(std::int32_t maxConnections, const std::string& group, bool selfWaiting);
  bool Stopping();
  // The post while it listens (null before and after), read under lock_.
  std::shared_ptr<AcceptPost> Post();

  ListenerHost host_;
  const bool withReadyEvent_;
  ListeningSocket socket_;
  SocketAddress address_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
  bool ready_ = false;
  std::uint16_t port_ = 0;
  std::shared_ptr<AcceptPost> post_;  // while it listens

  // One decision at a time, so that the thread limit holds when the
  // listener and waiting threads accept at once.
  std::mutex admitLock_;
};

// The listening socket as the connection threads share it. A thread that has
// served a connection waits here in accept(), so the next connection needs
// no hand-over from the listener to another thread (which cost a sleep and a
// wake-up per connection). The system hands each connection to one waiting
// thread; the listener accepts only while none waits, and starts a thread
// for what it accepts.
class AcceptPost {
 public:
  AcceptPost(Listener& listener, int handle) : listener_(listener), handle_(handle) {}

  // The calling connection thread waits for a connection and takes it
  // (Listener::Admit). False when it should end instead: the post closed,
  // nothing came for kAcceptorWaitMilliseconds while others wait too,
  // enough others wait, or the thread was told to stop. A spare is a
  // thread started by AddSpare.
  bool ServeNext(ConnectionThread& thread, bool spare);
  // Starts a spare thread to wait here, unless at the thread limit.
  void AddSpare();

  // For the listener: while threads wait in accept or are on their way,
  // waits until none is, the post closes, or the time is up, and answers
  // true; at once false when none is.
  bool WaitWhileOthersAccept(std::chrono::milliseconds limit);
  std::int32_t Waiting();
  bool Closed();
  // Closes the post and wakes every thread waiting in accept (a shut-down
  // listening socket fails their accept). Never blocks.
  void Shut();
  // Shut, then waits until no thread uses the socket, so that the listener
  // may close it.
  void Drain();

 private:
  Listener& listener_;  // alive while a thread uses the socket (Drain)
  const int handle_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::int32_t waiting_ = 0;   // threads in accept()
  std::int32_t starting_ = 0;  // spares started, not yet waiting
  std::int32_t using_ = 0;     // threads in accept() or deciding
};

class ConnectionThread : public WorkerThread {
 public:
  // Takes over the accepted socket; the thread is on the connection roster
  // while it serves a connection. With a post, it serves the connections it
  // accepts there after this one.
  ConnectionThread(std::unique_ptr<Connection> connection, const char* remoteAddress,
                   std::shared_ptr<AcceptPost> post = nullptr);
  ~ConnectionThread() override;

  // Interrupts the connection, so that a blocked read returns and
  // KillThread ends the thread in time. A thread waiting in accept is ended
  // only with all the others (KillAllThreads, the registry's end): the post
  // is shut, which wakes it.
  void RequestStop() override;
  void Body() override;

  // The roster calls these only while the thread is on it.
  Connection& connection() { return *connection_; }
  const std::string& remoteAddress() const { return remoteAddress_; }

  // For the post: whether the thread may wait in accept (not told to
  // stop), and the end of that wait. Attach ends it with a connection.
  bool BeginWaiting();
  void EndWaiting();
  void Attach(std::unique_ptr<Connection> connection, std::string remoteAddress);

 private:
  void Detach();

  std::mutex lock_;  // the connection's exchange against RequestStop
  std::unique_ptr<Connection> connection_;
  std::string remoteAddress_;
  const std::shared_ptr<AcceptPost> post_;
  bool waiting_ = false;
};

// Every ConnectionThread that serves a connection, oldest connection first,
// with whether it has been told to end. Process-wide: connection threads may outlive their
// listener.
class ConnectionRoster {
 public:
  struct Counts {
    std::int32_t notLoggedIn = 0;  // not logged in, not ending
    std::int32_t ending = 0;       // interrupted, not yet gone
  };

  void Add(ConnectionThread* thread);
  void Remove(ConnectionThread* thread);
  Counts Count();

  struct Ended {
    std::string address;  // of the client whose connection was ended; "" for none
    std::string group;    // AddressGroup of that address
    RoomChoice choice;
  };
  // Interrupts the connection ChooseConnectionToEnd picks for a new one from
  // newGroup, if any.
  Ended EndToMakeRoom(const std::string& newGroup, std::int32_t perAddress, bool roomNeeded);

 private:
  struct Entry {
    ConnectionThread* thread;
    std::string group;
    bool ending;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;  // oldest first
};

ConnectionRoster& TheConnectionRoster();

}  // namespace obgw
