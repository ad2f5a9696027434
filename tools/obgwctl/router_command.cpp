// obgwctl router: asks the router for a port the way the gateway does, by
// UPnP, PCP or NAT-PMP, whichever answers first, and says which it used.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/portctrl/pcp_port_ctrl.h"
#include "platform/portctrl/router_port_ctrl.h"
#include "platform/portctrl/upnp_port_ctrl.h"
#include "tools/obgwctl/commands.h"
#include "tools/obgwctl/port_ctrl_args.h"

namespace obgw::ctl {

namespace {

void PrintRouterUsage(FILE* out) {
  static_cast<void>(std::fprintf(
      out,
      "Usage: obgwctl router status [PORT] [--protocols LIST]\n"
      "       obgwctl router map PORT [DESCRIPTION] [--protocols LIST]\n"
      "       obgwctl router unmap PORT [--protocols LIST]\n"
      "\n"
      "Finds the router as the gateway does: by UPnP (SSDP, up to %d ms), then by PCP and NAT-PMP\n"
      "at the default gateway (UDP port 5351, up to %d ms each); the first that answers is used.\n"
      "LIST orders and limits them, as the \"RouterProtocols\" parameter does: \"upnp pcp natpmp\".\n"
      "  status   shows the protocol, the router, this PC's address as the router sees it, the\n"
      "           external address, the path this PC -> router -> external address and whether\n"
      "           that address is public (a private or shared one means another NAT that\n"
      "           clients on the internet cannot get through), and, with PORT, what is known of\n"
      "           that TCP port's mapping (PCP and NAT-PMP cannot be asked: only mappings this\n"
      "           command made now)\n"
      "  map      forwards TCP port PORT of the router to the same port of this PC; by PCP and\n"
      "           NAT-PMP for the lifetime the router grants (shown), which the gateway renews\n"
      "           for its own port and this command does not\n"
      "  unmap    removes the router's TCP mapping of PORT\n"
      "\n"
      "Exit status: 0 on success, 1 when no router answers or it refuses, 2 on bad usage.\n",
      kUpnpDiscoveryWaitMs, kPcpAnswerWaitMs));
}

// The words after the verb, sorted by ParseArguments.
struct Arguments {
  std::vector<std::string> positional;
  // The order to try when --protocols is not given. ParseRouterProtocols writes its result here.
  std::vector<RouterProtocol> order = {RouterProtocol::kUpnp, RouterProtocol::kPcp, RouterProtocol::kNatPmp};
};

// Accepts --protocols at any place among the words. Other words count as positional, dashed ones
// included, so a mistyped option is caught later by the argument count or by ParsePort.
bool ParseArguments(int argc, char** argv, Arguments& out) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--protocols") == 0) {
      if (i + 1 >= argc || !ParseRouterProtocols(argv[i + 1], out.order)) {
        return false;
      }
      // Steps over the list just used, which would otherwise be taken for a PORT or DESCRIPTION.
      ++i;
    } else {
      out.positional.emplace_back(argv[i]);
    }
  }
  return true;
}

// The way out as the router tells it, like a network self-check: this PC,
// the router, the external address and whether the internet can reach it.
void PrintPath(const RouterPath& path, int port) {
  const AddressReach reach = ClassifyExternalAddress(path.externalAddress);
  static_cast<void>(std::printf(
      "path: this PC %s -> router %s (%s) -> external address %s: %s\n",
      path.lanAddress.empty() ? "(unknown)" : path.lanAddress.c_str(),
      path.routerAddress.empty() ? "(unknown)" : path.routerAddress.c_str(), path.protocol.c_str(),
      path.externalAddress.empty() ? "(unknown)" : path.externalAddress.c_str(), AddressReachText(reach)));
  const std::string problem = ReachabilityProblem(path.externalAddress, "", port);
  if (!problem.empty()) {
    static_cast<void>(std::printf("%s\n", problem.c_str()));
  }
}

// Runs discovery and prints what was found; false means that the caller should stop with status 1,
// the reason being printed already. A failed discovery and one that ran well but met no router are
// told apart in the output.
bool FindRouter(AutoRouterPortCtrl& router) {
  const int answer = router.init();
  if (answer != kPortCtrlOk) {
    PrintPortCtrlAnswer("discovery", answer);
    return false;
  }
  // An answer of kPortCtrlOk from init does not yet mean that there is a router, so this is asked
  // separately.
  bool found = false;
  router.isExist(found);
  if (!found) {
    static_cast<void>(std::printf("router: none found\n"));
    return false;
  }
  // An empty address means that it is not known, and the others are still shown.
  const std::string external = router.externalAddress();
  static_cast<void>(std::printf("protocol: %s\nrouter: %s\nlan address: %s\nexternal address: %s\n",
                                router.protocol(), router.RouterUrl().c_str(), router.LanAddress().c_str(),
                                external.empty() ? "(unknown)" : external.c_str()));
  return true;
}

int Status(const Arguments& args) {
  int port = 0;
  if (args.positional.size() > 1 ||
      (args.positional.size() == 1 && !ParsePort(args.positional[0].c_str(), port))) {
    PrintRouterUsage(stderr);
    return 2;
  }
  AutoRouterPortCtrl router(args.order);
  if (!FindRouter(router)) {
    return 1;
  }
  PrintPath(router.path(), port);
  if (port == 0) {
    return 0;
  }
  return ShowPortMapping(
      router, port, std::strcmp(router.protocol(), "UPnP") == 0 ? "" : " (as far as this command knows)");
}

int Map(const Arguments& args) {
  int port = 0;
  if (args.positional.empty() || args.positional.size() > 2 || !ParsePort(args.positional[0].c_str(), port)) {
    PrintRouterUsage(stderr);
    return 2;
  }
  // Without a DESCRIPTION the mapping is named after its port, for example "obgw 8443".
  const std::string text = args.positional.size() == 2 ? args.positional[1] : "obgw " + std::to_string(port);
  AutoRouterPortCtrl router(args.order);
  if (!FindRouter(router)) {
    return 1;
  }
  // The router's port and this PC's port are the same number, so the mapping does not translate
  // ports.
  const int answer = router.openPort(port, port, text.c_str(), true, false);
  PrintPortCtrlAnswer("map", answer);
  RouterLease lease;
  // The lease is looked up only after a successful mapping. When none is found the lifetime lines
  // are left out and the command still succeeds.
  if (answer == kPortCtrlOk && FindRouterLease(port, true, lease)) {
    static_cast<void>(
        std::printf("lifetime: %u s\nexternal address: %s\n", lease.seconds,
                    lease.externalAddress.empty() ? "(unknown)" : lease.externalAddress.c_str()));
  }
  return answer == kPortCtrlOk ? 0 : 1;
}

// Needs exactly one PORT. The router is searched for again, as no earlier run left anything to
// reuse.
int Unmap(const Arguments& args) {
  int port = 0;
  if (args.positional.size() != 1 || !ParsePort(args.positional[0].c_str(), port)) {
    PrintRouterUsage(stderr);
    return 2;
  }
  AutoRouterPortCtrl router(args.order);
  if (!FindRouter(router)) {
    return 1;
  }
  const int answer = router.closePort(port, true);
  PrintPortCtrlAnswer("unmap", answer);
  return answer == kPortCtrlOk ? 0 : 1;
}

}  // namespace

int RunRouterCommand(int argc, char** argv) {
  // Tested before argv[0] is read and before argc - 1 is passed on.
  if (argc < 1) {
    PrintRouterUsage(stderr);
    return 2;
  }
  const char* verb = argv[0];
  if (std::strcmp(verb, "--help") == 0 || std::strcmp(verb, "-h") == 0) {
    PrintRouterUsage(stdout);
    return 0;
  }
  Arguments args;
  if (!ParseArguments(argc - 1, argv + 1, args)) {
    PrintRouterUsage(stderr);
    return 2;
  }
  if (std::strcmp(verb, "status") == 0) {
    return Status(args);
  }
  if (std::strcmp(verb, "map") == 0) {
    return Map(args);
  }
  if (std::strcmp(verb, "unmap") == 0) {
    return Unmap(args);
  }
  PrintRouterUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
