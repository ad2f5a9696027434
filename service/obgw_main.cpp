// obgw: the gateway service executable. It installs and removes its own
// service and runs as that service; see docs/service.md.
#include <cstdio>
#include <cstring>

#include "service/gateway_service.h"
#include "service/service_control.h"

namespace {

// The text repeats rules that the code in service_control.cpp carries out: the option names, the
// range 2 to 4 of StartType and the closing ";" of Dependencies. A change there needs one here. It
// is passed to printf as the format, so a percent sign in it would have to be doubled.
void PrintHelp() {
  std::printf(
      "Usage: obgw /Install=NAME   [/RegRoot=KEY] [/RegExt=SUBKEY] [/DisplayName=TEXT]\n"
      "                            [/StartType=2|3|4] [/Dependencies=A;B;]\n"
      "       obgw /Uninstall=NAME [/DisplayName=TEXT]\n"
      "       obgw /Service=NAME   /RegRoot=KEY [/RegExt=SUBKEY]\n"
      "       obgw /Debug=NAME     /RegRoot=KEY [/RegExt=SUBKEY]\n"
      "\n"
      "Options start with \"/\" or \"-\"; names are case-insensitive; later options win; unknown ones\n"
      "are named on stderr and ignored.\n"
      "  /Install=NAME        register the service NAME with the service manager\n"
      "  /Uninstall=NAME      stop the service NAME if it runs, then remove it\n"
      "  /Service=NAME        run as the service NAME (the installed command line)\n"
      "  /Debug=NAME          run the service in the foreground, events also on stderr;\n"
      "                       Ctrl-C stops it\n"
      "  /RegRoot=KEY         the configuration key, e.g. HKEY_LOCAL_MACHINE\\Software\\Gw\n"
      "  /RegExt=SUBKEY       appended to the configuration key with a \"\\\"\n"
      "  /DisplayName=TEXT    the service's display name (default: NAME)\n"
      "  /StartType=N         2 automatic (default), 3 on demand, 4 disabled\n"
      "  /Dependencies=LIST   services it needs, each followed by \";\"\n"
      "\n"
      "The system root is $OBGW_SYSROOT (default /var/lib/obgw). Exit status: 0 on\n"
      "success, 1 otherwise.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is given only when it is the sole argument. Beside others, "--help" reaches the option
  // parser, which matches it to nothing and names it on stderr as ignored.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintHelp();
    return 0;
  }
  // Gives 0 or 1, which becomes the exit status.
  return obgw::ServiceProcessEntry(obgw::TheGatewayService(), argc, argv);
}
