// obgwctl remote-access: the console's remote-access setting, which the
// gateway's listener asks for every accepted connection.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/policy/access_policy.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

// Shows or changes the stored setting that decides whether remote clients are let in.
// RunRemoteAccessCommand takes exactly one word and turns it into a call of SetRemoteAccess,
// ClearRemoteAccess or ReadRemoteAccess, which hand back a message in error when they return
// false. The usage text takes the value and key names from the same constants as the policy code
// declares, and goes to standard output or standard error as the caller chooses.
void PrintRemoteAccessUsage(FILE* out) {
  static_cast<void>(
      std::fprintf(out,
                   "Usage: obgwctl remote-access on|off|default|status\n"
                   "\n"
                   "Whether remote clients may connect to the gateway. Kept as the DWORD value\n"
                   "\"%s\" under HKEY_LOCAL_MACHINE\\%s.\n"
                   "  on       allow remote clients\n"
                   "  off      refuse every connection as it is accepted\n"
                   "  default  remove the setting (clients are allowed while it is unset)\n"
                   "  status   show the setting and what the gateway makes of it\n"
                   "\n"
                   "Takes effect at the next connection; no restart is needed.\n"
                   "Exit status: 0 on success, 1 when the registry cannot be read or written,\n"
                   "2 on bad usage.\n",
                   kRemoteAccessValue, kRemoteAccessKey));
}

}  // namespace

int RunRemoteAccessCommand(int argc, char** argv) {
  // argc is tested first, since argv[0] may be read only when there is a word.
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    PrintRemoteAccessUsage(stdout);
    return 0;
  }
  if (argc != 1) {
    PrintRemoteAccessUsage(stderr);
    return 2;
  }
  const std::string action = argv[0];
  std::string error;
  if (action == "on" || action == "off") {
    if (!SetRemoteAccess(action == "on", error)) {
      static_cast<void>(std::fprintf(stderr, "obgwctl remote-access: %s\n", error.c_str()));
      return 1;
    }
    return 0;
  }
  // Removing the setting differs from "on": both let clients in, but status then adds "(not set)".
  if (action == "default") {
    if (!ClearRemoteAccess(error)) {
      static_cast<void>(std::fprintf(stderr, "obgwctl remote-access: %s\n", error.c_str()));
      return 1;
    }
    return 0;
  }
  if (action == "status") {
    bool present = false;
    bool allowed = false;
    // The two flags answer separate questions: present whether a value is stored, allowed what
    // follows from it.
    if (!ReadRemoteAccess(present, allowed, error)) {
      static_cast<void>(
          std::fprintf(stderr, "obgwctl remote-access: %s (connections are refused)\n", error.c_str()));
      return 1;
    }
    // An unset value that allows clients prints "on (not set)"; a stored refusal prints just
    // "off".
    static_cast<void>(std::printf("%s%s\n", allowed ? "on" : "off", present ? "" : " (not set)"));
    return 0;
  }
  PrintRemoteAccessUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
