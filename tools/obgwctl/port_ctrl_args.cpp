/*
 * Turns a port argument into a number and prints port control answers and router mappings for the
 * command groups.
 */
#include "tools/obgwctl/port_ctrl_args.h"

#include <cstdio>
#include <cstring>

#include "platform/portctrl/port_ctrl.h"

namespace obgw::ctl {

bool ParsePort(const char* text, int& port) {
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow; the range test at
  // the end refuses 0 and 65536 upwards. Leading zeros count: "00080" is 80, "000080" is refused.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 5) {
    return false;
  }
  port = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return false;
    }
    port = port * 10 + (*c - '0');
  }
  return port >= 1 && port <= 65535;
}

void PrintPortCtrlAnswer(const char* what, int answer) {
  // The cast shows a negative answer as its bit pattern, -1 as 0xffffffff.
  static_cast<void>(std::printf("%s: answer %d (0x%08x): %s\n", what, answer, static_cast<unsigned>(answer),
                                PortCtrlAnswerText(answer)));
}

int ShowPortMapping(RouterPortCtrl& router, int port, const char* notMappedNote) {
  bool exists = false;
  bool enabled = false;
  char client[kPortCtrlTextSize] = {};
  char description[kPortCtrlTextSize] = {};
  char* clientText = client;
  char* descriptionText = description;
  int internalPort = 0;
  const int answer =
      router.isExistPort(exists, enabled, clientText, internalPort, descriptionText, port, true);
  // A missing entry is a valid result, shown as "not mapped" with status 0.
  if (answer != kPortCtrlOk && answer != kPortCtrlNoSuchEntry) {
    PrintPortCtrlAnswer("port query", answer);
    return 1;
  }
  if (!exists) {
    static_cast<void>(std::printf("port %d/tcp: not mapped%s\n", port, notMappedNote));
  } else {
    static_cast<void>(std::printf("port %d/tcp: mapped to %s:%d%s, \"%s\"\n", port, client, internalPort,
                                  enabled ? "" : " (disabled)", description));
  }
  return 0;
}

}  // namespace obgw::ctl
