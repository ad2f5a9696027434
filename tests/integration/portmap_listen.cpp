// A listener as the gateway runs one, for the port-mapping integration test:
// binds a port of the range with the real router and firewall controls,
// prints the outcome, greets every connection with "hello" until its
// standard input closes, then closes the socket with its mappings.
//
//   portmap_listen FIRST LAST [--router] [--suspended] [--overwrite]
//                  [--name NAME] [--firewall ADDRESS]...
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/port_mapping.h"
#include "platform/portctrl/system_port_ctrls.h"

// Returns 2 for bad arguments, 1 when no listening socket could be set up, and 0 once the loop has
// ended and the socket was closed.
int main(int argc, char** argv) {
  using namespace obgw;
  if (argc < 3) {
    static_cast<void>(std::fprintf(stderr, "usage: portmap_listen FIRST LAST [options]\n"));
    return 2;
  }
  const auto first = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto last = static_cast<std::uint16_t>(std::atoi(argv[2]));
  PortMappingPlan plan;
  plan.displayName = "obgw";
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--router") {
      plan.routerFound = true;
    } else if (option == "--suspended") {
      plan.suspended = true;
    } else if (option == "--overwrite") {
      plan.overwrite = true;
    } else if (option == "--name" && i + 1 < argc) {
      // Takes the following argument as the value. If the option comes last, its condition fails
      // and it is reported as unknown.
      plan.displayName = argv[++i];
    } else if (option == "--firewall" && i + 1 < argc) {
      plan.firewallAddresses.emplace_back(argv[++i]);
    } else {
      static_cast<void>(std::fprintf(stderr, "portmap_listen: unknown option %s\n", argv[i]));
      return 2;
    }
  }

  StartSockets();
  PortMappedSocket socket(SystemPortCtrls());
  if (!socket.Create(AF_INET, SOCK_STREAM, 0, SD_RECEIVE)) {
    static_cast<void>(std::printf("failed socket %u\n", socket.LastError()));
    return 1;
  }
  // Starts as any address; after BindMapped its port is the one bound, which is printed for the
  // test and needed again by CloseMapped.
  SocketAddress address = SocketAddress::Any(AF_INET);
  if (!socket.BindMapped(plan, address, first, last)) {
    const std::uint32_t code = socket.LastError();
    // Only this code comes with a second, more specific one; for others the line shows 0x00000000.
    const std::uint32_t specific = code == ERROR_SERVICE_SPECIFIC_ERROR ? socket.TakeError() : 0;
    static_cast<void>(std::printf("failed %u 0x%08x\n", code, specific));
    static_cast<void>(std::fflush(stdout));
    socket.Close();
    return 1;
  }
  if (!socket.Listen(5)) {
    static_cast<void>(std::printf("failed listen %u\n", socket.LastError()));
    return 1;
  }
  static_cast<void>(std::printf("bound %u\n", address.port()));
  // Output to a pipe is buffered, so without the flush the test would wait for the port while this
  // process waits in poll.
  static_cast<void>(std::fflush(stdout));

  pollfd fds[2] = {{socket.Handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      // A failed poll, also one interrupted by a signal handler, still leads to the orderly close
      // below.
      break;
    }
    if (fds[1].revents != 0) {
      char buffer[64];
      // Input is read and dropped, since unread bytes would make poll return at once each time; 0
      // marks the end of input.
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
        break;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_in peer{};
      int handle = -1;
      if (socket.Accept(peer, handle)) {
        // MSG_NOSIGNAL turns a peer that has already left into an error result; SIGPIPE would end
        // the process before CloseMapped runs.
        static_cast<void>(send(handle, "hello", 5, MSG_NOSIGNAL));
        close(handle);
      }
    }
  }
  // Gets the same plan and address as the bind. The exit status is 0 either way, so a failure
  // shows only in the printed line.
  const bool closed = socket.CloseMapped(plan, address);
  static_cast<void>(std::printf("closed %d\n", closed ? 1 : 0));
  StopSockets();
  return 0;
}
