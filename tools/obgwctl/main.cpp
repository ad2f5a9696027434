#include <cstdio>
#include <cstring>

#include "platform/os/system_root.h"
#include "tools/obgwctl/commands.h"

namespace {

// The name must match the argument exactly; abbreviations are not accepted.
struct CommandGroup {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

// One row per command group; each group explains itself with --help.
const CommandGroup kGroups[] = {
    {"check", obgw::ctl::RunCheckCommand, "check the configuration key as the gateway will read it"},
    {"status", obgw::ctl::RunStatusCommand, "show the running gateway: sessions, mappings, counters"},
    {"sessions", obgw::ctl::RunSessionsCommand, "list the live sessions and end them (sign out everywhere)"},
    {"metrics", obgw::ctl::RunMetricsCommand, "print the running gateway's counters for Prometheus"},
    {"reg", obgw::ctl::RunRegCommand, "read and write registry values (plain and scrambled)"},
    {"events", obgw::ctl::RunEventsCommand, "show the event log"},
    {"client", obgw::ctl::RunClientCommand, "register, list and remove remote clients"},
    {"upnp", obgw::ctl::RunUpnpCommand, "ask the router: discovery, port mappings"},
    {"router", obgw::ctl::RunRouterCommand, "map a port by UPnP, PCP or NAT-PMP, as the gateway does"},
    {"firewall", obgw::ctl::RunFirewallCommand, "show the host firewall and the gateway's openings"},
    {"cert", obgw::ctl::RunCertCommand, "list, import and remove the server certificates"},
    {"remote-access", obgw::ctl::RunRemoteAccessCommand, "allow or refuse remote clients"},
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: obgwctl COMMAND [ARGS...]\n"
               "\n"
               "Administers an obgw gateway. The system root is $OBGW_SYSROOT (default /var/lib/obgw).\n"
               "\n"
               "Commands:\n");
  for (const auto& group : kGroups) {
    // The column is 14 wide to fit the longest name, "remote-access" with 13 characters; a longer
    // one would push its summary out of line.
    std::fprintf(out, "  %-14s %s\n", group.name, group.summary);
  }
  std::fprintf(out, "\nRun 'obgwctl COMMAND --help' for the arguments of a command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  for (const auto& group : kGroups) {
    if (std::strcmp(argv[1], group.name) == 0) {
      // Skips the program name and the group name, so a group sees its own first argument as
      // argv[0].
      const int status = group.run(argc - 2, argv + 2);
      // The administrator runs obgwctl as root; the service runs as the
      // owner of the system root and must be able to read what was written.
      (void)obgw::HandBackToSystemRootOwner();
      return status;
    }
  }
  std::fprintf(stderr, "obgwctl: unknown command '%s'\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}
