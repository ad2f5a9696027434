#include <cstdio>

#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

int RunRegCommand(int, char**) {
  std::fprintf(stderr, "obgwctl reg: not built yet\n");
  return 1;
}

}  // namespace obgw::ctl
