// The listening thread. A Listener chooses its port from the configured
// range, binds it while mapping it on the router and opening it in the
// firewall, publishes it ("$ExternalPort") and listens. It accepts each
// connection, decides on it (Admit) and hands it to the connection loop
// (net/connection_loop.h), which parks it until its first bytes come and
// serves it on a thread of its pool.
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
#include "net/connection_roster.h"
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

// Connections that only clients that have logged in may hold, a tenth of
// "MaxConnections" (rounded up): connections that have not logged in get the
// others.
constexpr std::int32_t LoggedInReserve(std::int32_t maxConnections) { return (maxConnections + 9) / 10; }
// Connections not logged in that one client address (AddressGroup: IPv4, or
// an IPv6 /64) may hold, a quarter of "MaxConnections" (rounded up: 50 of
// 200, 5 of 20): a flood from one address leaves the rest of the share to
// everyone else.
constexpr std::int32_t NotLoggedInPerAddress(std::int32_t maxConnections) { return (maxConnections + 3) / 4; }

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

class ConnectionLoop;

class Listener : public WorkerThread {
 public:
  Listener(const ListenerHost& host, bool withReadyEvent);
  ~Listener() override;

  void RequestStop() override;
  void Body() override;

  // With a ready event: waits until the port listens or binding failed and
  // answers the port (0 on failure). Without one: 0 at once.
  std::uint16_t WaitReady();

  // Decides on a socket just accepted: closed (listener stopping, no room,
  // remote access off) or given its connection, which the connection loop
  // takes.
  void Admit(int handle, const SocketAddress& peer);

  // Connections parked in the connection loop, and the threads of its pool
  // (0 while the listener does not listen).
  std::int32_t ParkedConnections();
  std::int32_t PoolThreads();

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
  // Whether a new connection from group (AddressGroup) may be served, after
  // ending one that has not logged in (ChooseConnectionToEnd) when its
  // address holds its share or "MaxConnections" are open.
  bool MakeRoom(std::int32_t maxConnections, const std::string& group);
  bool Stopping();
  std::shared_ptr<ConnectionLoop> Loop();

  ListenerHost host_;
  const bool withReadyEvent_;
  ListeningSocket socket_;
  SocketAddress address_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
  bool ready_ = false;
  std::uint16_t port_ = 0;
  int listening_ = -1;                    // the socket while it listens, for RequestStop
  std::shared_ptr<ConnectionLoop> loop_;  // while it listens
};

}  // namespace obgw
