// What the running gateway shows its administrator (`obgwctl status`): counters
// and the few facts that only the code doing the work knows (the router
// mapping and its refresh, the firewall openings, the presence sign-in). Each
// subsystem notes its part as it happens; the status answer reads a copy.
// Nothing here holds a secret or a session ID.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace obgw {

class StatusBoard {
 public:
  // Counted since the process started.
  std::atomic<std::uint64_t> loginsSucceeded{0};
  std::atomic<std::uint64_t> loginsFailed{0};
  std::atomic<std::uint64_t> relayedRequests{0};
  // Bytes sent to clients from media servers, counted as they go, so that a
  // download in progress shows.
  std::atomic<std::uint64_t> relayedBytes{0};
  std::atomic<std::int32_t> relaysInProgress{0};
  // Client connections being served (each has a connection thread).
  std::atomic<std::int32_t> openConnections{0};
  // Connections the listener took from the socket, and those it closed at
  // once: no thread free (every one serves a logged-in client), or remote
  // access off by the access policy; clear text on the TLS port is refused
  // after its first read.
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> refusedNoRoom{0};
  std::atomic<std::uint64_t> refusedByPolicy{0};
  std::atomic<std::uint64_t> refusedClearText{0};
  // TLS handshakes begun (a hello that looked like TLS, or one that never
  // came whole) and those that failed.
  std::atomic<std::uint64_t> tlsHandshakes{0};
  std::atomic<std::uint64_t> tlsHandshakeFailures{0};
  // Addresses the login throttle began to refuse (once per address and
  // window, as its event line).
  std::atomic<std::uint64_t> throttledAddresses{0};
  // Events the sinks stored, and those that could not be stored in full.
  std::atomic<std::uint64_t> eventsWritten{0};
  std::atomic<std::uint64_t> eventsDropped{0};
  // Copies of the service's flags, which its run changes without a lock the
  // status answer could take.
  std::atomic<bool> routerFound{false};
  std::atomic<bool> presenceEnabled{false};

  struct Facts {
    bool listening = false;
    // "::" for every IPv4 and IPv6 address (one dual-stack socket), "0.0.0.0"
    // for every IPv4 address (a host without IPv6), or one dotted IPv4 address.
    std::string boundAddress;
    std::uint16_t port = 0;
    // How the router was found ("UPnP", "PCP", "NAT-PMP"); empty before.
    std::string routerProtocol;
    // The router forwards port to this PC; times in seconds since 1970.
    bool routerMapped = false;
    std::time_t mappedAt = 0;
    std::time_t refreshedAt = 0;  // 0: not refreshed yet
    // The local addresses whose firewall has port open; they outlive the
    // listener while suspended.
    std::vector<std::string> firewallAddresses;
    std::uint16_t firewallPort = 0;
    bool presenceSignedIn = false;
    std::int64_t presenceLastError = 0;  // 0: none yet
    std::time_t presenceErrorAt = 0;
    std::time_t addressRequestAt = 0;  // 0: none yet
    std::string addressRequestAnswer;
  };

  // The listener has bound: router is whether the port was mapped there,
  // firewall the addresses it was opened on (null: the openings are left as
  // they are).
  void noteBound(const std::string& address, std::uint16_t port, bool router,
                 const std::vector<std::string>* firewall);
  // The listener has closed; the firewall openings stay when keepFirewall.
  void noteClosed(bool keepFirewall);
  void noteRouterRefreshed();
  void noteRouterProtocol(const std::string& protocol);
  // 0: signed in; else the failure code.
  void notePresenceSignIn(std::int64_t result);
  // The presence session ended: reason is the failure code, 0 for a planned
  // sign-out (standby, stop).
  void notePresenceSignedOut(std::int64_t reason);
  void noteAddressRequest(const char* answer);

  // The answer code of a login (Login2's, or Login1's when it is no 200:
  // the login ends there); codes are the protocol's three digits.
  void noteLoginResult(const std::string& code);
  struct CodeCount {
    std::string code;
    std::uint64_t count = 0;
  };
  // By code, in code order.
  std::vector<CodeCount> loginResults();
  // A media server's answer relayed, by its status (100 to 599).
  void noteRelayedStatus(int status);
  // Answers relayed by status class: [0] 1xx ... [4] 5xx.
  std::vector<std::uint64_t> relayedByClass();

  // A connection was ended to make room for others; address is how its
  // client is counted (an IPv4 address, or an IPv6 /64).
  void noteEndedToMakeRoom(const std::string& address);
  struct AddressCount {
    std::string address;
    std::uint64_t count = 0;
  };
  // Connections ended to make room since the process started, and the
  // addresses with the most of them (kEndedAddressesKept at most), most
  // first.
  std::uint64_t endedToMakeRoom(std::vector<AddressCount>& byAddress);
  // A peer with many addresses must not grow the board without bound: a new
  // address then takes the place of the one with the fewest.
  static constexpr std::size_t kEndedAddressesKept = 32;

  Facts facts();
  // Back to the state of a new process (tests).
  void reset();

 private:
  std::mutex lock_;
  Facts facts_;
  std::uint64_t endedTotal_ = 0;
  std::vector<CodeCount> loginResults_;
  std::atomic<std::uint64_t> relayedClass_[5] = {};
  std::vector<AddressCount> endedByAddress_;
};

// The process's one board. It stays process-wide because code below the
// gateway writes to it with no run at hand: the event log (platform/os), the
// listener and its port mapping (net/), the HTTP connections, the presence
// client. The gateway's own code reaches it through its context
// (gateway/gateway_context.h), to which the run hands this board.
StatusBoard& TheStatusBoard();

}  // namespace obgw
