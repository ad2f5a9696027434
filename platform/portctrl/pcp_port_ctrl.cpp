/*
 * Opens and closes port mappings on the IPv4 default gateway, in PCP over a socket of its own and
 * in NAT-PMP through libnatpmp. In both classes init must come first: it asks the gateway one
 * question and sets found_, without which CallCheck turns the port calls away. openPort sends the
 * request, hands back a grant for another external port and notes an accepted one in the
 * process-wide lease table. isExistPort answers from that table alone, and closePort takes the
 * internal port from it. Epochs in the answers go to NoteServerEpoch, and a restart seen there
 * stays set in lostState_.
 */
#include "platform/portctrl/pcp_port_ctrl.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace obgw {

namespace {

using Clock = std::chrono::steady_clock;

bool ValidPort(int port) { return port > 0 && port <= 65535; }

std::string Dotted(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  static_cast<void>(::inet_ntop(AF_INET, &address, text, sizeof text));
  return text;
}

// The caller's buffer must hold kPortCtrlTextSize bytes. Longer text is cut to one byte less, so
// that the terminating zero still fits; with a null buffer the text is simply left out.
void CopyText(char* to, const std::string& from) {
  if (to == nullptr) {
    return;
  }
  const std::size_t length = from.size() < kPortCtrlTextSize - 1 ? from.size() : kPortCtrlTextSize - 1;
  std::memcpy(to, from.data(), length);
  to[length] = '\0';
}

// The checks before every call that asks the router: 0 when it may go on.
int CallCheck(bool initialized, bool found, int port, int otherPort = 1, bool textGiven = true) {
  // The order decides the code: a call before init answers kPortCtrlNotInitialized even with a bad
  // port, and arguments are judged only once a router has been found.
  if (!initialized) {
    return kPortCtrlNotInitialized;
  }
  if (!found) {
    return kPortCtrlNoRouter;
  }
  if (!ValidPort(port) || !ValidPort(otherPort) || !textGiven) {
    return kPortCtrlInvalidArgument;
  }
  return kPortCtrlOk;
}

// isExistPort of both protocols: neither can be asked what it maps, so the
// answer comes from the leases this process holds.
int LeaseQuery(bool initialized, bool found, bool& exists, bool& enabled, char*& client, int& internalPort,
               char*& description, int port, bool tcp) {
  // Cleared before the checks, so a failed call leaves no stale answer in these three. client and
  // description are written only when a lease is found.
  exists = false;
  enabled = false;
  internalPort = 0;
  if (const int answer = CallCheck(initialized, found, port); answer != kPortCtrlOk) {
    return answer;
  }
  RouterLease lease;
  if (!FindRouterLease(port, tcp, lease)) {
    return kPortCtrlNoSuchEntry;
  }
  exists = true;
  enabled = true;
  internalPort = lease.internalPort;
  CopyText(client, lease.client);
  CopyText(description, lease.description);
  return kPortCtrlOk;
}

// A MAP nonce that stays the same for this host, port and protocol, so that
// a later process (a restarted gateway, obgwctl) can renew or remove the
// mapping: the server ties a mapping to the nonce that made it.
PcpNonce MappingNonce(int internalPort, bool tcp) {
  // The internal port is part of the seed and the external port is not. closePort must therefore
  // arrive at the internal port that openPort used, or its nonce differs from the one that made
  // the mapping.
  std::string seed = "obgw port mapping";
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (file >> id) {
    seed += id;
  } else {
    char host[256] = {};
    static_cast<void>(::gethostname(host, sizeof host - 1));
    seed += host;
  }
  seed += tcp ? "/tcp/" : "/udp/";
  seed += std::to_string(internalPort);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  PcpNonce nonce{};
  if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
      length >= nonce.size()) {
    std::memcpy(nonce.data(), digest, nonce.size());
  }
  return nonce;
}

// Rounds down to whole milliseconds and stops at 0: with 0.7 ms left the result is 0, which
// exchange and await take as the end. A negative timeout would make poll wait without limit.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool DefaultGatewayIPv4(std::uint32_t& gateway) {
  // Iface Destination Gateway Flags ...: hexadecimal words in the kernel's
  // (network) byte order; RTF_GATEWAY is 0x2.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string destination;
    std::string via;
    std::string flags;
    if (!(fields >> name >> destination >> via >> flags)) {
      continue;
    }
    const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == "00000000" && (flagBits & 0x2) != 0) {
      // The kernel prints the word as an integer, so parsing it as one restores the same bytes in
      // memory. On a little-endian host 0101A8C0 becomes the bytes C0 A8 01 01, already in network
      // order, and no htonl is needed.
      gateway = static_cast<std::uint32_t>(std::strtoul(via.c_str(), nullptr, 16));
      return gateway != 0;
    }
  }
  return false;
}

PcpPortCtrl::~PcpPortCtrl() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
}

std::string PcpPortCtrl::LanAddress() const { return found_ ? Dotted(client_) : std::string(); }

// The addresses stay empty until a server is found. The external one stays empty until an openPort
// succeeds, because init's ANNOUNCE does not fill it.
RouterPath PcpPortCtrl::path() const {
  RouterPath out;
  out.protocol = "PCP";
  if (found_) {
    out.lanAddress = Dotted(client_);
    out.routerAddress = Dotted(gateway_);
    out.externalAddress = external_;
  }
  return out;
}

void PcpPortCtrl::heardEpoch(std::uint32_t epoch) {
  if (NoteServerEpoch("PCP " + Dotted(gateway_), epoch)) {
    lostState_ = true;
  }
}

// Every path answers kPortCtrlOk; the outcome is in found_ and natPmpOnly_. initialized_ is set
// before anything is tried, so a second call returns at once without asking: looking for a router
// again takes a new object.
int PcpPortCtrl::init() {
  if (initialized_) {
    return kPortCtrlOk;
  }
  initialized_ = true;
  std::uint32_t gateway = 0;
  if (!DefaultGatewayIPv4(gateway)) {
    return kPortCtrlOk;  // no network yet, or no router: a later probe may find one
  }
  gateway_ = gateway;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    return kPortCtrlOk;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kPcpServerPort);
  server.sin_addr.s_addr = gateway;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connected: only the gateway's answers arrive, and an ICMP refusal ends
  // the wait at once.
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return kPortCtrlOk;
  }
  // Connecting a UDP socket fixes the local address used towards the gateway. Each request carries
  // that address, and a PCP server answers with an address mismatch when it differs from the
  // packet's source.
  client_ = local.sin_addr.s_addr;
  PcpResponse response;
  if (exchange(BuildPcpAnnounce(client_), kPcpOpcodeAnnounce, nullptr, response) != kPortCtrlOk) {
    return kPortCtrlOk;
  }
  if (response.version == 0) {
    natPmpOnly_ = true;
    return kPortCtrlOk;
  }
  found_ = response.result == kPcpSuccess;
  if (found_) {
    heardEpoch(response.epoch);
  }
  return kPortCtrlOk;
}

int PcpPortCtrl::isExist(bool& found) {
  found = initialized_ && found_;
  return initialized_ ? kPortCtrlOk : kPortCtrlNotInitialized;
}

// kPortCtrlOk means that an answer to this request was read, even if it is a refusal: callers must
// still look at response.version and response.result. Datagrams that do not match are dropped and
// do not extend the deadline.
int PcpPortCtrl::exchange(const std::vector<std::uint8_t>& request, std::uint8_t opcode,
                          const PcpNonce* nonce, PcpResponse& response) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPcpAnswerWaitMs);
  // Sent again after 250 ms, then after 500 ms more, and so on.
  int interval = 250;
  // Due at once, so the first pass sends. Within the 1500 ms the sends fall at about 0, 250 and
  // 750 ms; the next would be due at 1750 ms, past the deadline.
  Clock::time_point resend = Clock::now();
  for (;;) {
    if (Clock::now() >= resend) {
      if (::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        return kPortCtrlRouterUnreachable;
      }
      resend = Clock::now() + std::chrono::milliseconds(interval);
      interval *= 2;
    }
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      return kPortCtrlRouterUnreachable;
    }
    const int untilResend = MillisecondsLeft(resend);
    pollfd waiting{socket_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, untilResend < left ? untilResend : left);
    if (ready < 0 && errno != EINTR) {
      return kPortCtrlRouterUnreachable;
    }
    if (ready <= 0) {
      continue;
    }
    // Four bytes longer than the longest message allowed. recv cuts a longer datagram to the
    // buffer's size, and the cut one still exceeds kPcpMaxMessage, so it cannot pass for a message
    // of permitted length.
    std::uint8_t answer[kPcpMaxMessage + 4];
    const ssize_t received = ::recv(socket_, answer, sizeof answer, 0);
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return kPortCtrlRouterUnreachable;  // ECONNREFUSED: nothing listens there
    }
    if (!ParsePcpResponse(answer, static_cast<std::size_t>(received), response)) {
      continue;
    }
    if (response.version == 0) {
      return kPortCtrlOk;
    }
    // The nonce is compared only on success; a refusal is matched by its opcode. A late success
    // for another port has another nonce, so it is skipped and the wait goes on.
    if (response.opcode != opcode ||
        (nonce != nullptr && response.result == kPcpSuccess && response.nonce != *nonce)) {
      continue;
    }
    return kPortCtrlOk;
  }
}

// Lifetime 0 deletes, any other value creates or renews. A refusal comes back as
// kPortCtrlPcpResultBase plus the server's code, which PortCtrlAnswerText puts into words.
int PcpPortCtrl::map(int externalPort, int internalPort, bool tcp, std::uint32_t lifetime,
                     PcpResponse& response) {
  PcpMapRequest request;
  request.nonce = MappingNonce(internalPort, tcp);
  request.protocol = tcp ? kPcpProtocolTcp : kPcpProtocolUdp;
  request.internalPort = static_cast<std::uint16_t>(internalPort);
  request.suggestedExternalPort = static_cast<std::uint16_t>(externalPort);
  request.clientAddress = client_;
  request.lifetime = lifetime;
  // PREFER_FAILURE goes along only when a port is asked for; a deletion has no port to insist on.
  request.preferFailure = lifetime != 0;
  const int answer = exchange(BuildPcpMap(request), kPcpOpcodeMap, &request.nonce, response);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  if (response.version == 0) {
    return kPortCtrlPcpResultBase + kPcpUnsuppVersion;
  }
  if (response.result != kPcpSuccess) {
    return kPortCtrlPcpResultBase + response.result;
  }
  heardEpoch(response.epoch);
  return kPortCtrlOk;
}

int PcpPortCtrl::isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort,
                             char*& description, int port, bool tcp) {
  return LeaseQuery(initialized_, found_, exists, enabled, client, internalPort, description, port, tcp);
}

int PcpPortCtrl::openPort(int externalPort, int internalPort, const char* description, bool tcp,
                          bool /*overwrite*/) {
  if (const int answer = CallCheck(initialized_, found_, externalPort, internalPort, description != nullptr);
      answer != kPortCtrlOk) {
    return answer;
  }
  PcpResponse response;
  const int answer = map(externalPort, internalPort, tcp, kRouterLeaseRequestSeconds, response);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  if (response.externalPort != externalPort) {
    // A server that ignored PREFER_FAILURE: another port is no use here.
    PcpResponse ignored;
    // Gives the unwanted grant back with lifetime 0. Asked for 443 and granted 50000, it requests
    // removal of the 50000 mapping and answers kPortCtrlPortUnavailable whatever comes of that; no
    // lease is noted.
    static_cast<void>(map(response.externalPort, internalPort, tcp, 0, ignored));
    return kPortCtrlPortUnavailable;
  }
  external_ = response.externalAddress;
  granted_ = response.lifetime;
  RouterLease lease;
  lease.protocol = "PCP";
  lease.internalPort = internalPort;
  lease.client = Dotted(client_);
  lease.description = description;
  lease.externalAddress = external_;
  lease.seconds = granted_;
  NoteRouterLease(externalPort, tcp, lease);
  return kPortCtrlOk;
}

int PcpPortCtrl::closePort(int port, bool tcp) {
  if (const int answer = CallCheck(initialized_, found_, port); answer != kPortCtrlOk) {
    return answer;
  }
  RouterLease lease;
  // The nonce and the request both need the internal port, which the lease holds. With no live
  // lease, as after a restart of this process, the two ports are taken to be equal.
  const int internalPort = FindRouterLease(port, tcp, lease) ? lease.internalPort : port;
  // Forgotten before the router is asked, so the entry is gone even when the removal fails.
  ForgetRouterLease(port, tcp);
  PcpResponse response;
  return map(port, internalPort, tcp, 0, response);
}

// NAT-PMP

struct NatPmpPortCtrl::Session {
  natpmp_t handle{};
  // Set only after initnatpmp has succeeded, so that the destructor does not close a handle that
  // was never opened.
  bool open = false;
  ~Session() {
    if (open) {
      closenatpmp(&handle);
    }
  }

  // Waits for the answer to the pending request (the library sends it again
  // on its own schedule) until kPcpAnswerWaitMs has passed.
  int await(natpmpresp_t& response) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPcpAnswerWaitMs);
    for (;;) {
      const int result = readnatpmpresponseorretry(&handle, &response);
      if (result != NATPMP_TRYAGAIN) {
        return result;
      }
      const int left = MillisecondsLeft(deadline);
      if (left == 0) {
        return NATPMP_TRYAGAIN;
      }
      timeval timeout{};
      int wait = left;
      if (getnatpmprequesttimeout(&handle, &timeout) == 0) {
        // A retry due in 0.25 s gives 250 ms. One due in less than a millisecond, or overdue, is
        // raised to 1 ms so that the loop does not spin; a later one is capped by the deadline.
        const long retry = timeout.tv_sec * 1000 + timeout.tv_usec / 1000;
        wait = retry < left ? static_cast<int>(retry < 1 ? 1 : retry) : left;
      }
      pollfd waiting{handle.s, POLLIN, 0};
      // The result is not needed: after data, a timeout or a signal alike, the next call of
      // readnatpmpresponseorretry reads the answer or sends the request again.
      static_cast<void>(::poll(&waiting, 1, wait));
    }
  }
};

namespace {

// The library's answer as one of ours: the server's result codes keep their
// number (RFC 6886, 3.5); anything else means the router did not answer.
int NatPmpAnswer(int result) {
  // When await runs out of time its NATPMP_TRYAGAIN lands in the default, so a timeout reads as an
  // unreachable router.
  switch (result) {
    case 0:
      return kPortCtrlOk;
    case NATPMP_ERR_UNSUPPORTEDVERSION:
      return kPortCtrlNatPmpResultBase + 1;
    case NATPMP_ERR_NOTAUTHORIZED:
      return kPortCtrlNatPmpResultBase + 2;
    case NATPMP_ERR_NETWORKFAILURE:
      return kPortCtrlNatPmpResultBase + 3;
    case NATPMP_ERR_OUTOFRESOURCES:
      return kPortCtrlNatPmpResultBase + 4;
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
      return kPortCtrlNatPmpResultBase + 5;
    case NATPMP_ERR_UNDEFINEDERROR:
      return kPortCtrlBadResponse;
    default:
      return kPortCtrlRouterUnreachable;
  }
}

}  // namespace

// The header only declares Session, so constructor and destructor stand here, where the type is
// complete and unique_ptr can delete it.
NatPmpPortCtrl::NatPmpPortCtrl() : session_(std::make_unique<Session>()) {}
NatPmpPortCtrl::~NatPmpPortCtrl() = default;

int NatPmpPortCtrl::init() {
  if (initialized_) {
    return kPortCtrlOk;
  }
  initialized_ = true;
  if (initnatpmp(&session_->handle, 0, 0) != 0) {
    return kPortCtrlOk;  // no default gateway or no socket: not found
  }
  session_->open = true;
  natpmpresp_t response{};
  if (sendpublicaddressrequest(&session_->handle) < 0 || session_->await(response) != 0) {
    return kPortCtrlOk;
  }
  found_ = true;
  external_ = Dotted(response.pnu.publicaddress.addr.s_addr);
  gateway_ = Dotted(session_->handle.gateway);
  // NoteServerEpoch stands left of the || because it must run each time to record the epoch; the
  // other way round, a lostState_ already set would skip it. gateway_ is part of the key and has
  // to be filled before this.
  lostState_ = NoteServerEpoch("NAT-PMP " + gateway_, response.epoch) || lostState_;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(session_->handle.s, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    lanAddress_ = Dotted(local.sin_addr.s_addr);
  }
  return kPortCtrlOk;
}

RouterPath NatPmpPortCtrl::path() const {
  RouterPath out;
  out.protocol = "NAT-PMP";
  if (found_) {
    out.lanAddress = lanAddress_;
    out.routerAddress = gateway_;
    out.externalAddress = external_;
  }
  return out;
}

int NatPmpPortCtrl::isExist(bool& found) {
  found = initialized_ && found_;
  return initialized_ ? kPortCtrlOk : kPortCtrlNotInitialized;
}

int NatPmpPortCtrl::isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort,
                                char*& description, int port, bool tcp) {
  return LeaseQuery(initialized_, found_, exists, enabled, client, internalPort, description, port, tcp);
}

int NatPmpPortCtrl::openPort(int externalPort, int internalPort, const char* description, bool tcp,
                             bool /*overwrite*/) {
  if (const int answer = CallCheck(initialized_, found_, externalPort, internalPort, description != nullptr);
      answer != kPortCtrlOk) {
    return answer;
  }
  const int protocol = tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  natpmpresp_t response{};
  if (sendnewportmappingrequest(&session_->handle, protocol, static_cast<std::uint16_t>(internalPort),
                                static_cast<std::uint16_t>(externalPort), kRouterLeaseRequestSeconds) < 0) {
    return kPortCtrlRouterUnreachable;
  }
  const int answer = NatPmpAnswer(session_->await(response));
  if (answer != kPortCtrlOk) {
    return answer;
  }
  // In NAT-PMP the external port is only a suggestion, so the answer has to be compared. An
  // unwanted mapping is removed by its internal port, with external port and lifetime 0, and no
  // lease is noted.
  if (response.pnu.newportmapping.mappedpublicport != externalPort) {
    natpmpresp_t ignored{};
    if (sendnewportmappingrequest(&session_->handle, protocol, static_cast<std::uint16_t>(internalPort), 0,
                                  0) >= 0) {
      static_cast<void>(session_->await(ignored));
    }
    return kPortCtrlPortUnavailable;
  }
  granted_ = response.pnu.newportmapping.lifetime;
  lostState_ = NoteServerEpoch("NAT-PMP " + gateway_, response.epoch) || lostState_;
  RouterLease lease;
  lease.protocol = "NAT-PMP";
  lease.internalPort = internalPort;
  lease.client = lanAddress_;
  lease.description = description;
  lease.externalAddress = external_;
  lease.seconds = granted_;
  NoteRouterLease(externalPort, tcp, lease);
  return kPortCtrlOk;
}

int NatPmpPortCtrl::closePort(int port, bool tcp) {
  if (const int answer = CallCheck(initialized_, found_, port); answer != kPortCtrlOk) {
    return answer;
  }
  RouterLease lease;
  // NAT-PMP removes by internal port: to close external 8443 that leads to internal 443, the lease
  // must supply the 443. Without a lease, 8443 itself is sent as the internal port.
  const int internalPort = FindRouterLease(port, tcp, lease) ? lease.internalPort : port;
  ForgetRouterLease(port, tcp);
  // Lifetime 0 removes; the external port is sent as 0 (RFC 6886, 3.4).
  natpmpresp_t response{};
  if (sendnewportmappingrequest(&session_->handle, tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP,
                                static_cast<std::uint16_t>(internalPort), 0, 0) < 0) {
    return kPortCtrlRouterUnreachable;
  }
  return NatPmpAnswer(session_->await(response));
}

}  // namespace obgw
