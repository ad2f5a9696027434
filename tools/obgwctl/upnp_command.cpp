// obgwctl upnp: asks the router what the gateway would ask it, so that an
// operator can see whether port mapping works: discovery, the router's
// addresses, one port's entry, and mapping or unmapping a port by hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/portctrl/upnp_pinhole.h"
#include "platform/portctrl/upnp_port_ctrl.h"
#include "tools/obgwctl/commands.h"
#include "tools/obgwctl/port_ctrl_args.h"

namespace obgw::ctl {

namespace {

// Dispatches one verb to a handler that parses its arguments, finds the router through FindRouter
// and then makes at most one port request on it. The handlers share no state: each builds its own
// UpnpPortCtrl on the stack, and FindRouter must succeed on it before a port call is made.
// Arguments are checked before discovery, so bad usage returns 2 without waiting for the network.
// Return values serve as the exit status that the usage text promises.
void PrintUpnpUsage(FILE* out) {
  static_cast<void>(
      std::fprintf(out,
                   "Usage: obgwctl upnp status [PORT]\n"
                   "       obgwctl upnp map PORT [DESCRIPTION] [--overwrite]\n"
                   "       obgwctl upnp unmap PORT\n"
                   "\n"
                   "Finds the UPnP Internet gateway of this network by SSDP (waiting up to %d ms) and:\n"
                   "  status   shows the router, this PC's address as the router sees it, the router's\n"
                   "           external address, whether it takes IPv6 pinholes (IGDv2's IPv6 firewall\n"
                   "           control) and to which address of this PC the gateway would open one, and,\n"
                   "           with PORT, the router's TCP entry for that port\n"
                   "  map      forwards TCP port PORT of the router to the same port of this PC, without\n"
                   "           a lease limit (DESCRIPTION defaults to \"obgw PORT\"); --overwrite takes the\n"
                   "           port over from another client\n"
                   "  unmap    removes the router's TCP entry for PORT\n"
                   "\n"
                   "Exit status: 0 on success, 1 when the router is missing or refuses, 2 on bad usage.\n",
                   kUpnpDiscoveryWaitMs));
}

// init and isExist; false (with a message) when no router can be used.
bool FindRouter(UpnpPortCtrl& router) {
  // A good answer here does not yet mean a router was found, which is why isExist is asked
  // separately below.
  const int answer = router.init();
  if (answer != kPortCtrlOk) {
    PrintPortCtrlAnswer("discovery", answer);
    return false;
  }
  bool found = false;
  router.isExist(found);
  if (!found) {
    static_cast<void>(std::printf("router: none found\n"));
    return false;
  }
  static_cast<void>(
      std::printf("router: %s\nlan address: %s\nexternal address: %s\n", router.RouterUrl().c_str(),
                  router.LanAddress().c_str(),
                  router.ExternalAddress().empty() ? "(unknown)" : router.ExternalAddress().c_str()));
  // Pinhole support is only reported. A router without it still counts as found, so IPv4 mapping
  // goes ahead.
  const int pinholes = router.PinholeService();
  const std::string address = SystemPinholeAddress();
  if (pinholes != kPortCtrlOk) {
    static_cast<void>(std::printf("ipv6 pinholes: no (%s)\n", PortCtrlAnswerText(pinholes)));
  } else {
    static_cast<void>(std::printf("ipv6 pinholes: yes, to %s\n", address.empty()
                                                                     ? "(this PC has no global IPv6 address)"
                                                                     : address.c_str()));
  }
  return true;
}

int Status(int argc, char** argv) {
  int port = 0;
  // The port is optional, but an argument that does not parse is bad usage rather than a plain
  // status request.
  if (argc > 1 || (argc == 1 && !ParsePort(argv[0], port))) {
    PrintUpnpUsage(stderr);
    return 2;
  }
  UpnpPortCtrl router;
  if (!FindRouter(router)) {
    return 1;
  }
  // Zero means no PORT was given; finding the router is then enough for success.
  if (port == 0) {
    return 0;
  }
  return ShowPortMapping(router, port, "");
}

int Map(int argc, char** argv) {
  int port = 0;
  bool overwrite = false;
  const char* description = nullptr;
  int positional = 0;
  // The flag is matched first, so it may stand anywhere and cannot serve as a description. The
  // first other argument must be a port, the second is taken as the description whatever it looks
  // like, and a third is bad usage. For example, "--overwrite 8080 web" gives port 8080,
  // description "web" and overwrite set.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--overwrite") == 0) {
      overwrite = true;
    } else if (positional == 0 && ParsePort(argv[i], port)) {
      ++positional;
    } else if (positional == 1) {
      description = argv[i];
      ++positional;
    } else {
      PrintUpnpUsage(stderr);
      return 2;
    }
  }
  // Catches an empty argument list or a lone --overwrite, neither of which fails inside the loop.
  if (port == 0) {
    PrintUpnpUsage(stderr);
    return 2;
  }
  // Only a missing description gets the default, "obgw 8080" for port 8080; an empty argument is
  // kept as it is.
  const std::string text = description != nullptr ? description : "obgw " + std::to_string(port);
  UpnpPortCtrl router;
  if (!FindRouter(router)) {
    return 1;
  }
  const int answer = router.openPort(port, port, text.c_str(), true, overwrite);
  PrintPortCtrlAnswer("map", answer);
  return answer == kPortCtrlOk ? 0 : 1;
}

// Unlike the port for status, PORT is required here, so exactly one argument is accepted.
int Unmap(int argc, char** argv) {
  int port = 0;
  if (argc != 1 || !ParsePort(argv[0], port)) {
    PrintUpnpUsage(stderr);
    return 2;
  }
  UpnpPortCtrl router;
  if (!FindRouter(router)) {
    return 1;
  }
  const int answer = router.closePort(port, true);
  PrintPortCtrlAnswer("unmap", answer);
  return answer == kPortCtrlOk ? 0 : 1;
}

}  // namespace

// Expects argv[0] to be the verb, not the program name; handlers receive only what follows it.
int RunUpnpCommand(int argc, char** argv) {
  if (argc < 1) {
    PrintUpnpUsage(stderr);
    return 2;
  }
  const char* verb = argv[0];
  // Requested help goes to stdout with status 0, while a missing or unknown verb prints the same
  // text to stderr and returns 2.
  if (std::strcmp(verb, "--help") == 0 || std::strcmp(verb, "-h") == 0) {
    PrintUpnpUsage(stdout);
    return 0;
  }
  if (std::strcmp(verb, "status") == 0) {
    return Status(argc - 1, argv + 1);
  }
  if (std::strcmp(verb, "map") == 0) {
    return Map(argc - 1, argv + 1);
  }
  if (std::strcmp(verb, "unmap") == 0) {
    return Unmap(argc - 1, argv + 1);
  }
  PrintUpnpUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
