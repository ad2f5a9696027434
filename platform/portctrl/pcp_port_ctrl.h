// RouterPortCtrl for routers without UPnP: PCP (RFC 6887) written here, and
// NAT-PMP (RFC 6886) on libnatpmp. Both speak to the default gateway on UDP
// port 5351 and grant mappings for a lifetime, which the listener's refresh
// renews (see RouterLease in platform/portctrl/port_ctrl.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/portctrl/pcp_message.h"
#include "platform/portctrl/port_ctrl.h"

namespace obgw {

// How long one question waits for the router's answer, retransmissions
// included. A router on the local network answers within milliseconds.
inline constexpr int kPcpAnswerWaitMs = 1500;
// The lifetime asked for; routers may grant less, and the refresh follows
// what they grant.
inline constexpr std::uint32_t kRouterLeaseRequestSeconds = 7200;

// The IPv4 default gateway from the kernel's routing table, network byte
// order; false when there is none.
bool DefaultGatewayIPv4(std::uint32_t& gateway);

class PcpPortCtrl : public RouterPortCtrl {
 public:
  PcpPortCtrl() = default;
  PcpPortCtrl(const PcpPortCtrl&) = delete;
  PcpPortCtrl& operator=(const PcpPortCtrl&) = delete;
  ~PcpPortCtrl() override;

  // Sends ANNOUNCE to the default gateway. 0 also when nothing answered.
  int init() override;
  int isExist(bool& found) override;
  // From the leases this process holds: PCP cannot be asked.
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description, int port,
                  bool tcp) override;
  // Asks for exactly externalPort (PREFER_FAILURE); overwrite cannot take a
  // port from another host under PCP and is ignored.
  int openPort(int externalPort, int internalPort, const char* description, bool tcp,
               bool overwrite) override;
  int closePort(int port, bool tcp) override;
  const char* protocol() const override { return "PCP"; }
  std::string externalAddress() const override { return external_; }
  RouterPath path() const override;
  bool asksRouter() const override { return false; }
  bool lostState() const override { return lostState_; }

  // After init: the gateway answered in NAT-PMP's version only, so NAT-PMP
  // is worth asking; when it did not answer at all, it is not.
  bool natPmpOnly() const { return natPmpOnly_; }
  std::string LanAddress() const;
  std::uint32_t grantedSeconds() const { return granted_; }

 private:
  // One request and its answer, retransmitted within kPcpAnswerWaitMs; an
  // answer whose opcode (or MAP nonce) does not match is not ours.
  int exchange(const std::vector<std::uint8_t>& request, std::uint8_t opcode, const PcpNonce* nonce,
               PcpResponse& response);
  int map(int externalPort, int internalPort, bool tcp, std::uint32_t lifetime, PcpResponse& response);

  // Notes the epoch of an answer; a restart it shows sets lostState_.
  void heardEpoch(std::uint32_t epoch);

  int socket_ = -1;
  std::uint32_t client_ = 0;   // network byte order
  std::uint32_t gateway_ = 0;  // network byte order
  bool lostState_ = false;
  bool initialized_ = false;
  bool found_ = false;
  bool natPmpOnly_ = false;
  std::string external_;
  std::uint32_t granted_ = 0;
};

class NatPmpPortCtrl : public RouterPortCtrl {
 public:
  NatPmpPortCtrl();
  NatPmpPortCtrl(const NatPmpPortCtrl&) = delete;
  NatPmpPortCtrl& operator=(const NatPmpPortCtrl&) = delete;
  ~NatPmpPortCtrl() override;

  // Asks the default gateway for its external address. 0 also when nothing
  // answered.
  int init() override;
  int isExist(bool& found) override;
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description, int port,
                  bool tcp) override;
  // A router that offers another external port than asked for gets that
  // mapping back at once: the answer is kPortCtrlPortUnavailable.
  int openPort(int externalPort, int internalPort, const char* description, bool tcp,
               bool overwrite) override;
  int closePort(int port, bool tcp) override;
  const char* protocol() const override { return "NAT-PMP"; }
  std::string externalAddress() const override { return external_; }
  RouterPath path() const override;
  bool asksRouter() const override { return false; }
  bool lostState() const override { return lostState_; }
  std::string LanAddress() const { return lanAddress_; }
  std::uint32_t grantedSeconds() const { return granted_; }

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  bool initialized_ = false;
  bool found_ = false;
  std::string external_;
  std::string lanAddress_;
  std::string gateway_;
  std::uint32_t granted_ = 0;
  bool lostState_ = false;
};

}  // namespace obgw
