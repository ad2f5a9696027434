// obgw-unit-file: prints the systemd unit that "obgw /Install=..." writes, for
// a program path and the install options, so that the packaged unit is the
// one the installer writes. Used by the build; not installed.
//   obgw-unit-file PROGRAM /Install=NAME [/RegRoot=KEY] [/DisplayName=TEXT] ...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/service_manager.h"
#include "service/gateway_service.h"

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] != '/') {
    (void)std::fprintf(stderr, "Usage: obgw-unit-file /ABSOLUTE/PATH/obgw /Install=NAME [obgw options]\n");
    return 2;
  }
  // The package's unit uses the default system root, whatever the build's
  // environment says.
  ::unsetenv("OBGW_SYSROOT");
  obgw::GatewayService service;
  // The options as obgw reads them: argv[0] is the program name.
  if (!service.ParseCommandLine(argc - 1, argv + 1)) {
    return 1;
  }
  const std::string text = obgw::SystemdUnitText(service.MakeServiceDefinition(argv[1]));
  if (text.empty()) {
    (void)std::fprintf(stderr, "obgw-unit-file: the options cannot be expressed as a unit\n");
    return 1;
  }
  (void)std::fputs(text.c_str(), stdout);
  return 0;
}
