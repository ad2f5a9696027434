// The listening thread and the connection threads. A Listener chooses its
// port from the configured range, binds it while mapping it on the router and
// opening it in the firewall, publishes it ("$ExternalPort"), listens, and
// hands every accepted connection to a ConnectionThread of its own, which
// runs the connection's serve().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
// The service states the listener reports, numbered as the service manager
// numbers them (SERVICE_STOPPED, SERVICE_RUNNING).
inline constexpr std::uint32_t kListenerReportsStopped = 1;
inline constexpr std::uint32_t kListenerReportsRunning = 4;

// The port range of the listening settings: "DynamicExternalPort" in
// on-demand mode, else "StaticExternalPort". A
// missing, empty or out-of-range value gives the default range.
void ListeningPortRange(ConfigStore& config, bool onDemand, std::uint16_t& first, std::uint16_t& last);

class Listener : public WorkerThread {
 public:
  Listener(const ListenerHost& host, bool withReadyEvent);
  ~Listener() override;

  void RequestStop() override;
  void Body() override;

  // With a ready event: waits until the port listens or binding failed and
  // answers the port (0 on failure). Without one: 0 at once.
  std::uint16_t WaitReady();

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
  // Whether a new connection may have a thread, after ending the oldest
  // connection that has not logged in when threads are short.
  bool MakeRoom(EventReporter& events, std::int32_t maxConnections);
  void Dispatch(int handle, const SocketAddress& peer);
  void RefreshRouter(std::uint16_t port, const std::string& description);

  ListenerHost host_;
  const bool withReadyEvent_;
  ListeningSocket socket_;
  SocketAddress address_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
  bool ready_ = false;
  std::uint16_t port_ = 0;
};

class ConnectionThread : public WorkerThread {
 public:
  // Takes over the accepted socket; the thread is on the connection roster
  // for as long as it exists.
  ConnectionThread(std::unique_ptr<Connection> connection, const char* remoteAddress);
  ~ConnectionThread() override;

  // Interrupts the connection, so that a blocked read returns and
  // KillThread ends the thread in time.
  void RequestStop() override { connection_->interrupt(); }
  void Body() override { connection_->serve(); }

  Connection& connection() { return *connection_; }
  const std::string& remoteAddress() const { return remoteAddress_; }

 private:
  std::unique_ptr<Connection> connection_;
  const std::string remoteAddress_;
};

// Every ConnectionThread in existence, oldest first, with whether it has
// been told to end. Process-wide: connection threads may outlive their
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
  // Interrupts the oldest connection that has not logged in and is not
  // ending yet; answers its client's address, or "" when there is none.
  std::string EndOldestNotLoggedIn();

 private:
  struct Entry {
    ConnectionThread* thread;
    bool ending;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;  // oldest first
};

ConnectionRoster& TheConnectionRoster();

}  // namespace obgw
