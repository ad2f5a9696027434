// FirewallPortCtrl on the host firewall (nftables, which also holds the rules
// of iptables-nft). A table of our own cannot open a port, since an accept in
// one base chain does not override a drop in another; so an opening is an
// accept rule at the top of every input filter chain (ip, ip6, inet) that
// blocks the address's interface, tagged with a comment "obgw <protocol>
// <address>:<port> <description>": for the IPv4 address, and for the port on
// IPv6 (firewall_ruleset.h). Tables managed by iptables-nft are changed
// through iptables or ip6tables, others through nft's JSON interface. Needs CAP_NET_ADMIN; without it, or
// without nftables, every call answers a code.
#pragma once

#include <string>
#include <vector>

#include "platform/portctrl/firewall_ruleset.h"
#include "platform/portctrl/port_ctrl.h"

namespace obgw {

class IcfPortCtrl : public FirewallPortCtrl {
 public:
  IcfPortCtrl() = default;
  ~IcfPortCtrl() override = default;

  int init(const char* address) override;
  int isExist(bool& active) override;
  int isExistPort(bool& exists, bool& ours, char*& description, char*& chain, int port, bool tcp) override;
  int openPort(int port, const char* description, bool tcp, bool overwrite) override;
  int closePort(int port, bool tcp) override;

  // The address given to init and the interface that holds it (empty when no
  // local interface does).
  const std::string& Address() const { return address_; }
  const std::string& InterfaceName() const { return interface_; }

  // The input filter chains of families ip, ip6 and inet, with the comments of
  // iptables rules filled in.
  static int ReadInputChains(std::vector<FirewallChain>& chains);
  // Removes every opening of ours, whatever its address: what a run that
  // ended without closing its ports left behind. Meant for start-up, before
  // any port is opened. removed counts the rules taken out.
  static int Sweep(int& removed);

 private:
  bool initialized_ = false;
  std::string address_;
  std::string interface_;
};

}  // namespace obgw
