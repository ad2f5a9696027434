// obgwctl firewall: shows what the gateway's firewall control sees (the
// input filter chains, on which local addresses the firewall is active, our
// openings) and opens, closes or sweeps openings by hand.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/portctrl/icf_port_ctrl.h"
#include "platform/portctrl/system_port_ctrls.h"
#include "tools/obgwctl/commands.h"
#include "tools/obgwctl/port_ctrl_args.h"

namespace obgw::ctl {

namespace {

void PrintFirewallUsage(FILE* out) {
  static_cast<void>(std::fprintf(
      out,
      "Usage: obgwctl firewall status [ADDRESS...]\n"
      "       obgwctl firewall open ADDRESS PORT [DESCRIPTION] [--overwrite]\n"
      "       obgwctl firewall close ADDRESS PORT\n"
      "       obgwctl firewall sweep\n"
      "\n"
      "Reads the host firewall through nftables (which also shows iptables-nft rules); needs\n"
      "CAP_NET_ADMIN.\n"
      "  status   lists the input filter chains of families ip, ip6 and inet, the openings the gateway\n"
      "           made, and whether the firewall is active on each local IPv4 address (or on the\n"
      "           addresses given)\n"
      "  open     opens TCP PORT on ADDRESS, and on IPv6, in every input chain that blocks it\n"
      "           (DESCRIPTION defaults to \"obgw PORT\"); --overwrite replaces an opening of ours\n"
      "  close    removes our openings of TCP PORT on ADDRESS\n"
      "  sweep    removes every opening of ours (left by a gateway that did not stop cleanly)\n"
      "\n"
      "Exit status: 0 on success, 1 when the firewall cannot be read or refuses, 2 on bad usage.\n"));
}

// Always answers 1, so a caller can print the failure and return the exit status in one statement.
int Fail(const char* what, int answer) {
  PrintPortCtrlAnswer(what, answer);
  return 1;
}

// Lists the chains first, then tests each address by itself. If the chains cannot be read, nothing
// else is tried, and the exit status is 1.
int Status(int argc, char** argv) {
  std::vector<FirewallChain> chains;
  const int answer = IcfPortCtrl::ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return Fail("firewall", answer);
  }
  static_cast<void>(std::printf("input chains:%s\n", chains.empty() ? " none" : ""));
  for (const auto& chain : chains) {
    static_cast<void>(std::printf("  %s %s %s: policy %s, %zu rules%s\n", chain.family.c_str(),
                                  chain.table.c_str(), chain.name.c_str(), chain.policy.c_str(),
                                  chain.rules.size(), chain.iptablesManaged ? ", managed by iptables" : ""));
    for (const auto& rule : chain.rules) {
      // An opening is recognised by its rule's comment alone: the rule is listed if the comment
      // parses as a tag. Other rules are only included in the chain's count.
      OpeningTag tag;
      if (ParseOpeningTag(rule.comment, tag)) {
        static_cast<void>(std::printf("    opening: %s %s:%d \"%s\"\n", tag.protocol.c_str(),
                                      tag.address.c_str(), tag.port, tag.description.c_str()));
      }
    }
  }
  std::vector<std::string> addresses;
  addresses.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    addresses.emplace_back(argv[i]);
  }
  // Local addresses are looked up only when none were given. The result is ignored: if the list
  // stays empty, no address lines are printed.
  if (addresses.empty()) {
    (void)LocalIPv4Addresses(addresses);
  }
  int status = 0;
  for (const auto& address : addresses) {
    // Each address gets a control of its own, since init ties the object to one address.
    IcfPortCtrl firewall;
    int result = firewall.init(address.c_str());
    bool active = false;
    if (result == kPortCtrlOk) {
      result = firewall.isExist(active);
    }
    if (result != kPortCtrlOk) {
      // A failing address does not stop the rest, but the exit status stays 1 even if later ones
      // succeed.
      status = Fail(address.c_str(), result);
      continue;
    }
    static_cast<void>(std::printf(
        "%s (%s): %s\n", address.c_str(),
        firewall.InterfaceName().empty() ? "no local interface" : firewall.InterfaceName().c_str(),
        active ? "active" : "inactive"));
  }
  return status;
}

// Both verbs share the argument handling. The answer is 2 for bad arguments, 1 when the firewall
// control reports a failure and 0 when done.
int OpenOrClose(bool open, int argc, char** argv) {
  bool overwrite = false;
  std::vector<const char*> positional;
  for (int i = 0; i < argc; ++i) {
    // --overwrite may stand anywhere among the arguments of open. For close it counts as an
    // ordinary argument, so "close ADDRESS PORT --overwrite" has three, one too many, and gets the
    // usage text.
    if (open && std::strcmp(argv[i], "--overwrite") == 0) {
      overwrite = true;
    } else {
      positional.push_back(argv[i]);
    }
  }
  int port = 0;
  const size_t most = open ? 3 : 2;
  // The count is tested first, so positional[1] is read only when it exists.
  if (positional.size() < 2 || positional.size() > most || !ParsePort(positional[1], port)) {
    PrintFirewallUsage(stderr);
    return 2;
  }
  IcfPortCtrl firewall;
  int answer = firewall.init(positional[0]);
  if (answer != kPortCtrlOk) {
    return Fail(positional[0], answer);
  }
  if (open) {
    // Without a third argument, port 8443 gets the description "obgw 8443". The string is a local
    // copy that lives through the openPort call.
    const std::string description = positional.size() == 3 ? positional[2] : "obgw " + std::to_string(port);
    answer = firewall.openPort(port, description.c_str(), true, overwrite);
  } else {
    answer = firewall.closePort(port, true);
  }
  if (answer != kPortCtrlOk) {
    return Fail(open ? "open" : "close", answer);
  }
  static_cast<void>(std::printf("%s: %s:%d/tcp\n", open ? "opened" : "closed", positional[0], port));
  return 0;
}

int Sweep(int argc) {
  if (argc != 0) {
    PrintFirewallUsage(stderr);
    return 2;
  }
  int removed = 0;
  const int answer = IcfPortCtrl::Sweep(removed);
  // The count is printed before the answer is judged, so rules counted before a failure are still
  // reported.
  static_cast<void>(std::printf("removed %d opening rule%s\n", removed, removed == 1 ? "" : "s"));
  return answer == kPortCtrlOk ? 0 : Fail("sweep", answer);
}

}  // namespace

// Dispatches on the first argument. Help goes to standard output with status 0; a missing or
// unknown verb prints the same text to standard error with status 2.
int RunFirewallCommand(int argc, char** argv) {
  if (argc < 1) {
    PrintFirewallUsage(stderr);
    return 2;
  }
  const char* verb = argv[0];
  if (std::strcmp(verb, "--help") == 0 || std::strcmp(verb, "-h") == 0) {
    PrintFirewallUsage(stdout);
    return 0;
  }
  if (std::strcmp(verb, "status") == 0) {
    return Status(argc - 1, argv + 1);
  }
  if (std::strcmp(verb, "open") == 0 || std::strcmp(verb, "close") == 0) {
    // The verb is one of two here, so a single comparison is enough to tell OpenOrClose which.
    return OpenOrClose(std::strcmp(verb, "open") == 0, argc - 1, argv + 1);
  }
  if (std::strcmp(verb, "sweep") == 0) {
    return Sweep(argc - 1);
  }
  PrintFirewallUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
