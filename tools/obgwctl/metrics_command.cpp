// obgwctl metrics: the running gateway's counters in the Prometheus text
// format, made from its status answer (as `obgwctl status --json` shows it),
// for a node exporter's text file folder or a scrape script.
#include <cstdio>
#include <string>

#include "common/json_value.h"
#include "service/metrics_text.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

void PrintHelp(FILE* out) {
  (void)std::fputs(
      "Usage: obgwctl metrics [NAME]\n"
      "\n"
      "Prints the running gateway's counters in the Prometheus text format: connections\n"
      "accepted, open and refused by reason, TLS handshakes and their failures, logins by\n"
      "result code, sessions, relayed requests by status class and bytes, throttled\n"
      "addresses, the router mapping and presence state, events written and dropped.\n"
      "No address, client name or secret is in them. NAME is the service's name, as\n"
      "for `obgwctl status`; root or a member of the service's group may ask. The\n"
      "setting \"MetricsAddress\" serves the same at /metrics over HTTP on loopback.\n"
      "\n"
      "Exit status: 0 printed, 1 the gateway could not be asked, 2 usage, 3 not running.\n",
      out);
}

}  // namespace

int RunMetricsCommand(int argc, char** argv) {
  std::string name;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintHelp(stdout);
      return 0;
    }
    if (!argument.empty() && argument[0] != '-' && name.empty()) {
      name = argument;
    } else {
      (void)std::fprintf(stderr, "obgwctl metrics: unexpected argument '%s'\n", argument.c_str());
      PrintHelp(stderr);
      return 2;
    }
  }
  std::string document;
  JsonValue status;
  if (const int failed = AskGateway("metrics", name, document, status); failed != 0) {
    return failed;
  }
  (void)std::fputs(MetricsText(status).c_str(), stdout);
  return 0;
}

}  // namespace obgw::ctl
