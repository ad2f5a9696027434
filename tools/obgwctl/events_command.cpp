#include <cstdio>

#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

int RunEventsCommand(int, char**) {
  std::fprintf(stderr, "obgwctl events: not built yet\n");
  return 1;
}

}  // namespace obgw::ctl
