#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/heartbeat.h"
#include "common/status_board.h"
#include "common/text.h"
#include "config/config_store.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "net/connection_loop.h"
#include "net/port_mapping_watch.h"
#include "platform/policy/access_policy.h"

namespace obgw {

namespace {

// A decimal number as atoi reads it, with where it ended.
long LeadingNumber(const char* text, const char** end) {
  char* stop = nullptr;
  const long value = std::strtol(text, &stop, 10);
  *end = stop;
  return value;
}

bool IsPort(long value) { return value >= 0 && value <= 65535; }

// Errors of accept() that belong to one connection that went away before it
// was taken; the listening socket is fine (accept(2) asks to retry them).
bool IsConnectionError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EPERM:  // a firewall rule refused the connection
      return true;
    default:
      return false;
  }
}

// The next connection of a listening socket, or -1 with errno.
int AcceptOne(int listening, SocketAddress& peer) {
  int handle = -1;
  do {
    socklen_t size = SocketAddress::capacity();
    handle = ::accept4(listening, peer.data(), &size, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  return handle;
}

// Connections one turn of the accept loop takes at most.
constexpr int kAcceptsPerTurn = 64;

void CloseAccepted(int handle) {
  ::shutdown(handle, SHUT_RDWR);
  ::close(handle);
}

// Lines a minute per address about connections ended to make room.
constexpr std::uint32_t kEndedConnectionLinesPerMinute = 5;

}  // namespace

void ListeningPortRange(ConfigStore& config, bool onDemand, std::uint16_t& first, std::uint16_t& last) {
  if (onDemand) {
    first = kDefaultPort;
    last = kDefaultDynamicLastPort;
    const char* value = config.get("DynamicExternalPort");
    if (value == nullptr || *value == '\0') {
      return;
    }
    const char* end = nullptr;
    const long low = LeadingNumber(value, &end);
    long high = low;
    if (*end == '-') {
      const char* rest = nullptr;
      high = LeadingNumber(end + 1, &rest);
    }
    if (IsPort(low) && IsPort(high)) {
      first = static_cast<std::uint16_t>(low);
      last = static_cast<std::uint16_t>(high);
    }
    return;
  }
  first = kDefaultPort;
  last = kDefaultPort;
  const char* value = config.get("StaticExternalPort");
  if (value == nullptr || *value == '\0') {
    return;
  }
  const char* end = nullptr;
  const long port = LeadingNumber(value, &end);
  if (IsPort(port)) {
    first = static_cast<std::uint16_t>(port);
    last = first;
  }
}

std::string BindFailureReason(int error, std::uint16_t first, std::uint16_t last,
                              const std::string& address) {
  if (first > last) {
    return "the port range " + std::to_string(first) + "-" + std::to_string(last) + " holds no port";
  }
  const bool range = first < last;
  const std::string ports =
      range ? "ports " + std::to_string(first) + "-" + std::to_string(last) : "port " + std::to_string(first);
  const std::string on = address.empty() ? "" : " on " + address;
  switch (error) {
    case EADDRINUSE:
      // Of a range, some ports may have been skipped as mapped or open already.
      return range ? "no port of " + std::to_string(first) + "-" + std::to_string(last) + on +
                         " is free: each is in use by another program or mapped already"
                   : ports + on + " is already in use by another program";
    case EACCES:
      return ports + on + " may not be bound by this process (permission denied)";
    case EADDRNOTAVAIL:
      return address.empty() ? ports + ": no address to bind is available"
                             : ports + ": the address " + address + " is not an address of this PC";
    default:
      return ports + on + " could not be bound: " + std::strerror(error);
  }
}

Listener::Listener(const ListenerHost& host, bool withReadyEvent)
    : host_(host), withReadyEvent_(withReadyEvent), socket_(host.portCtrls, SD_RECEIVE) {
  // The owner keeps its pointer for WaitReady and StopThread, also when the
  // body ends by itself after a failed bind.
  KeepAfterBody();
}

Listener::~Listener() = default;

void Listener::RequestStop() {
  const std::lock_guard<std::mutex> guard(lock_);
  stopRequested_ = true;
  changed_.notify_all();
  // Wakes the accept loop's wait at once; the socket stays open until the
  // loop has left it.
  if (listening_ >= 0) {
    (void)::shutdown(listening_, SHUT_RD);
  }
}

std::shared_ptr<ConnectionLoop> Listener::Loop() {
  const std::lock_guard<std::mutex> guard(lock_);
  return loop_;
}

std::int32_t Listener::ParkedConnections() {
  const std::shared_ptr<ConnectionLoop> loop = Loop();
  return loop != nullptr ? loop->Parked() : 0;
}

std::int32_t Listener::PoolThreads() {
  const std::shared_ptr<ConnectionLoop> loop = Loop();
  return loop != nullptr ? loop->PoolThreads() : 0;
}

bool Listener::Stopping() {
  const std::lock_guard<std::mutex> guard(lock_);
  return stopRequested_;
}

std::uint16_t Listener::WaitReady() {
  if (!withReadyEvent_) {
    return 0;
  }
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return ready_; });
  return port_;
}

void Listener::SignalReady(std::uint16_t port) {
  const std::lock_guard<std::mutex> guard(lock_);
  port_ = port;
  ready_ = true;
  changed_.notify_all();
}

void Listener::ReportStopped(std::uint32_t code, std::uint32_t specific) {
  // In on-demand mode the presence client owns the listener; the service's
  // state is not the listener's to report.
  if (!host_.modes.onDemand() && host_.reportStatus) {
    host_.reportStatus(kListenerReportsStopped, code, specific);
  }
}

PortMappingPlan Listener::Plan() {
  PortMappingPlan plan;
  plan.routerFound = host_.routerFound;
  plan.suspended = host_.modes.isSuspended();
  plan.overwrite = host_.settings.portOverwrite;
  plan.displayName = host_.displayName.c_str();
  plan.firewallAddresses = host_.firewallAddresses;
  return plan;
}

void Listener::Body() {
  EventReporter events = host_.eventSink != nullptr ? EventReporter(host_.config, *host_.eventSink)
                                                    : EventReporter(host_.config);
  const bool onDemand = host_.modes.onDemand();
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  ListeningPortRange(host_.config, onDemand, first, last);

  // An IPv4 external address to bind keeps the socket IPv4 only. Otherwise
  // one dual-stack socket serves IPv6 clients and IPv4 clients (as
  // IPv4-mapped addresses) on the same port; a host without IPv6 gets an
  // IPv4 socket as before.
  in_addr external{};
  const bool bindExternal =
      host_.firewallOnExternalAddress && ::inet_pton(AF_INET, host_.externalAddress.c_str(), &external) == 1;
  const int family = !bindExternal && DualStackAvailable() ? AF_INET6 : AF_INET;
  if (!socket_.Create(family, SOCK_STREAM, 0, SD_RECEIVE)) {
    const std::uint32_t code = socket_.LastError();
    events.ReportSocketError("socket()");
    ReportStopped(code, 0);
    SignalReady(0);
    return;
  }
  // Connections of the previous listener that are still in TIME_WAIT must
  // not keep a new listener (after a resume or a restart) off its port.
  const int one = 1;
  (void)::setsockopt(socket_.Handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: every write of a connection is a whole
  // answer or flight (a head, a body piece, a handshake flight, a ticket),
  // so none should wait for the acknowledgement of the one before it. With Nagle's rule a
  // response that followed a ticket waited for the client's delayed
  // acknowledgement.
  (void)::setsockopt(socket_.Handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  address_ = SocketAddress::Any(family);
  if (family == AF_INET6) {
    // DualStackAvailable set it on its probe: it does not fail here.
    (void)AllowIPv4Mapped(socket_.Handle());
  } else if (bindExternal) {
    sockaddr_in specific{};
    specific.sin_family = AF_INET;
    specific.sin_addr = external;
    address_ = SocketAddress(specific);
  }

  const PortMappingPlan plan = Plan();
  if (!socket_.BindMapped(plan, address_, first, last)) {
    std::uint32_t code = socket_.LastError();
    if (code == ERROR_SERVICE_SPECIFIC_ERROR && socket_.LastBindError() != 0) {
      // The range ran out because its binds failed (another program holds
      // the port): a bind failure, told as such, not as the router's or the
      // firewall's "every port mapped" (0x40000005, 0x40000006).
      const std::uint32_t specific = socket_.TakeError();
      if (specific == kErrorAllPortsMapped || specific == kErrorAllPortsOpen) {
        code = static_cast<std::uint32_t>(socket_.LastBindError());
      } else {
        socket_.SetMappingError(specific);
      }
    }
    if (code == ERROR_SERVICE_SPECIFIC_ERROR) {
      const std::uint32_t specific = socket_.TakeError();
      if (plan.routerFound) {
        events.ReportRouterPortFailed(static_cast<std::int32_t>(specific));
      } else {
        events.ReportFirewallPortFailed(static_cast<std::int32_t>(specific));
      }
      ReportStopped(ERROR_SERVICE_SPECIFIC_ERROR, specific);
    } else {
      // The errno alone ("98") left the administrator guessing which port and why.
      const std::string reason = BindFailureReason(static_cast<int>(code), first, last,
                                                   bindExternal ? host_.externalAddress.c_str() : "");
      events.ReportPortFailed(static_cast<std::int32_t>(code), reason.c_str());
      ReportStopped(code, 0);
    }
    SignalReady(0);
    socket_.Close();
    return;
  }

  if (address_.port() == 0) {
    // Port 0 (a "StaticExternalPort" that reads as 0): the system chose
    // one, and the events and "$ExternalPort" must name that one.
    SocketAddress bound;
    socklen_t length = SocketAddress::capacity();
    if (::getsockname(socket_.Handle(), bound.data(), &length) == 0) {
      address_.setPort(bound.port());
    }
  }
  const std::uint16_t port = address_.port();
  host_.config.SetNumber("$ExternalPort", port);

  // Ready once it listens, so that whoever waited can connect at once. The
  // queue of connections not yet accepted is as long as the system allows:
  // with a short one, a burst of clients (a page's parallel requests, a
  // reconnecting app) overflows it and each client dropped waits a second
  // or more for its connect to be retried.
  const bool listening = socket_.Listen(-1);
  SignalReady(port);
  if (!listening) {
    const std::uint32_t code = socket_.LastError();
    events.ReportSocketError("listen()");
    ReportStopped(code, 0);
  } else {
    if (!onDemand) {
      if (host_.reportStatus) {
        host_.reportStatus(kListenerReportsRunning, 0, 0);
      }
      events.ReportStartedOnPort(port);
    }
    AcceptLoop(port);
  }

  PortMappingPlan closing = Plan();
  closing.routerFound = plan.routerFound;
  socket_.CloseMapped(closing, address_);
}

void Listener::AcceptLoop(std::uint16_t port) {
  EventReporter events = host_.eventSink != nullptr ? EventReporter(host_.config, *host_.eventSink)
                                                    : EventReporter(host_.config);
  // Refreshes the router mapping and makes it again at once when the router
  // announces a restart.
  std::unique_ptr<MappingKeeper> keeper;
  if (host_.routerFound) {
    keeper = std::make_unique<MappingKeeper>(
        host_.portCtrls, events, port, std::string(host_.displayName.c_str()) + " " + std::to_string(port),
        host_.settings.portReopenSeconds);
  }

  // Connections accepted inherit the limit; Admit takes it off again from
  // those that do not set their own.
  const timeval oneSecond{1, 0};
  (void)::setsockopt(socket_.Handle(), SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond);
  // The loop waits in poll; accept only takes what has come (the accepted
  // sockets do not inherit this).
  (void)::fcntl(socket_.Handle(), F_SETFL, ::fcntl(socket_.Handle(), F_GETFL) | O_NONBLOCK);
  const std::shared_ptr<ConnectionLoop> loop = ConnectionLoop::Running(host_.settings.connectionThreads);
  if (loop == nullptr) {
    return;  // no thread can be started: the run is ending
  }
  struct Closing {
    Listener& listener;
    ConnectionLoop& loop;
    ~Closing() {
      {
        const std::lock_guard<std::mutex> guard(listener.lock_);
        listener.listening_ = -1;
        listener.loop_ = nullptr;
      }
      loop.Release();
    }
  } closing{*this, *loop};
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (stopRequested_) {
      return;
    }
    loop_ = loop;
    listening_ = socket_.Handle();
  }

  // Each turn (at least one a second: every wait below is bounded) tells the service manager's watchdog
  // that the loop moves; a loop stuck anywhere stops its pings.
  struct Beating {
    Heartbeat& heartbeat;
    explicit Beating(Heartbeat& h) : heartbeat(h) { heartbeat.Begin(); }
    ~Beating() { heartbeat.End(); }
    Beating(const Beating&) = delete;
    Beating& operator=(const Beating&) = delete;
  } beating{AcceptLoopHeartbeat()};
  // Test seam: while this file exists the loop holds without a turn, as a hung one would.
  const char* stallFile = std::getenv("OBGW_TEST_STALL_ACCEPT_LOOP");

  for (;;) {
    while (stallFile != nullptr && ::access(stallFile, F_OK) == 0 && !Stopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Stopping()) {
      return;
    }
    beating.heartbeat.Stamp();
    const std::int32_t readable = socket_.WaitReadable(&oneSecond);
    if (readable < 0) {
      const std::uint32_t code = socket_.LastError();
      if (Stopping()) {
        return;
      }
      events.ReportSocketError("select()");
      ReportStopped(code, 0);
      return;
    }
    if (readable == 0) {
      if (keeper) {
        keeper->Tick();
      }
      continue;
    }

    // A burst of clients is taken in one turn; the socket waits no longer
    // than its queue is empty.
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      SocketAddress peer;
      const int handle = AcceptOne(socket_.Handle(), peer);
      if (handle < 0) {
        const int error = errno;
        if (Stopping()) {
          return;  // the socket was shut to stop
        }
        if (IsConnectionError(error)) {
          break;  // that client is gone, or none waits (EAGAIN); the listening socket is fine
        }
        events.ReportSocketError("accept()");
        ReportStopped(static_cast<std::uint32_t>(error), 0);
        return;
      }
      Admit(handle, peer);
    }
  }
}

void Listener::Admit(int handle, const SocketAddress& peer) {
  const std::shared_ptr<ConnectionLoop> loop = Loop();
  if (loop == nullptr || Stopping()) {
    CloseAccepted(handle);
    return;
  }
  std::string address = peer.text();
  StatusBoard& board = TheStatusBoard();
  board.connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
  if (!MakeRoom(host_.settings.maxConnections, AddressGroup(address))) {
    // Every connection is a logged-in client's. Closed at once: a wait here
    // would hold every other client up behind this one. The listener goes
    // on, so that busy clients cannot shut the gateway.
    board.refusedNoRoom.fetch_add(1, std::memory_order_relaxed);
    CloseAccepted(handle);
    return;
  }
  if (!IsRemoteAccessAllowed(host_.accessPolicy)) {
    board.refusedByPolicy.fetch_add(1, std::memory_order_relaxed);
    CloseAccepted(handle);
    return;
  }
  std::unique_ptr<Connection> connection =
      host_.connections ? host_.connections(handle, address.c_str()) : nullptr;
  if (connection == nullptr) {
    (void)::close(handle);
    return;
  }
  if (!connection->setsOwnReadLimit()) {
    // The wait limit of the listening socket, which the accepted one inherits.
    const timeval none{0, 0};
    (void)::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }
  TheConnectionRoster().Add(connection.get(), address);
  loop->Admit(std::move(connection));
}

bool Listener::MakeRoom(std::int32_t maxConnections, const std::string& group) {
  ConnectionRoster& roster = TheConnectionRoster();
  const ConnectionRoster::Counts counts = roster.Count();
  // Connections told to end are on their way out (their sockets are shut
  // down); they are not counted, unless so many linger that something is
  // wrong.
  if (counts.ending >= maxConnections) {
    return false;
  }
  const std::int32_t busy = counts.open - counts.ending;
  const bool full = busy >= maxConnections;
  const bool shareTaken = counts.notLoggedIn >= maxConnections - LoggedInReserve(maxConnections);
  // Silent or stalled clients must not keep a registered client out, nor
  // may one address take every thread from the others.
  const ConnectionRoster::Ended ended =
      roster.EndToMakeRoom(group, NotLoggedInPerAddress(maxConnections), full || shareTaken);
  if (ended.address.empty()) {
    return !full;
  }
  TheStatusBoard().noteEndedToMakeRoom(ended.group);
  EventReporter events = host_.eventSink != nullptr ? EventReporter(host_.config, *host_.eventSink)
                                                    : EventReporter(host_.config);
  static EventThrottle throttle(kEndedConnectionLinesPerMinute, 60);
  SharedString text;
  if (ended.choice.addressFull) {
    text.format(
        "Connection from host %s ended to make room: its address held %d connections not logged in, "
        "as many as one address may",
        ended.address.c_str(), static_cast<int>(ended.choice.held));
  } else {
    text.format(
        "Connection from host %s ended to make room: the connection threads are taken, and its "
        "address held the most connections not logged in (%d)",
        ended.address.c_str(), static_cast<int>(ended.choice.held));
  }
  // By address group: a peer that takes a fresh IPv6 address for every
  // connection is still one source of lines.
  (void)ReportThrottledWarning(events, throttle, ended.group, "Connections ended to make room", text.c_str());
  return busy - 1 < maxConnections;
}

Listener* CreateListener(const ListenerHost& host) { return new Listener(host, true); }

bool StartListener(Listener* listener) {
  if (StartThread(listener, THREAD_PRIORITY_NORMAL)) {
    return true;
  }
  delete listener;  // not registered: still ours
  return false;
}

void StopListener(Listener* listener) { StopThread(listener); }

std::uint16_t ListenerReadyPort(Listener* listener) { return listener->WaitReady(); }

}  // namespace obgw
