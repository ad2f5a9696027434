// Announces the devices it is given until SIGTERM or SIGINT, for the network test of SsdpAnnouncer:
//   ssdp_announce_tool --address IFADDR [--allow A.B.C.D/N]... [--max-age S]
//                      --device UDN,LOCATION,DEVICETYPE[,SERVICETYPE...]...
// Prints "ready" once it listens, and its counts when it ends.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/obgw_client/ssdp_announce.h"

namespace {

// Turns the command line into announcer options and a device list, runs one SsdpAnnouncer with
// them and prints its counts after a signal. Each option takes a value, so main walks the
// arguments in pairs; a malformed one ends in Usage() and status 2 before an announcer exists.
// Networks from --allow pass through ParseNetwork into a callback that decides by a peer's IPv4
// address. The order at the end matters: signals are blocked, then the announcer is configured and
// started, then given its devices, and only then is "ready" printed.
struct Network {
  std::uint32_t address = 0;  // host order
  std::uint32_t mask = 0;
};

// Reads "A.B.C.D/N", or a bare address as a single host (/32). out is written only on success.
bool ParseNetwork(const std::string& text, Network& out) {
  const std::size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string rest = text.substr(slash + 1);
    // Two digits at most keep atoi in range; "33" to "99" pass here and fail the bits > 32 test
    // below.
    if (rest.empty() || rest.size() > 2 || rest.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = std::atoi(rest.c_str());
  }
  in_addr parsed{};
  if (bits > 32 || inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. /24 shifts by 8 and
  // gives 0xFFFFFF00.
  out.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  out.address = ntohl(parsed.s_addr) & out.mask;
  return true;
}

// Empty fields are kept: "a,,b" gives three parts and "" gives one, so the result has at least one
// element.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) {
      return parts;
    }
    at = comma + 1;
  }
}

int Usage() {
  (void)std::fprintf(stderr,
                     "usage: ssdp_announce_tool --address IFADDR [--allow A.B.C.D/N]... [--max-age S] "
                     "--device UDN,LOCATION,DEVICETYPE[,SERVICETYPE...]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::vector<Network> allowed;
  std::vector<obgw::client::AnnouncedDevice> devices;
  obgw::client::SsdpAnnouncerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return Usage();
    }
    const std::string value = argv[++i];
    if (option == "--address") {
      address = value;
    } else if (option == "--allow") {
      Network network;
      if (!ParseNetwork(value, network)) {
        return Usage();
      }
      allowed.push_back(network);
    } else if (option == "--max-age") {
      options.maxAgeSeconds = std::atoi(value.c_str());
    } else if (option == "--device") {
      const std::vector<std::string> parts = SplitCommas(value);
      if (parts.size() < 3) {
        return Usage();
      }
      devices.push_back(
          {parts[0], parts[1], parts[2], std::vector<std::string>(parts.begin() + 3, parts.end())});
    } else {
      return Usage();
    }
  }
  if (address.empty() || devices.empty()) {
    return Usage();
  }
  if (!allowed.empty()) {
    // The callback captures its own copy of the networks. It is set only when --allow was given;
    // otherwise options.allow keeps its default.
    options.allow = [allowed](const sockaddr_storage& peer) {
      if (peer.ss_family != AF_INET) {
        return false;
      }
      const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
      const std::uint32_t host = ntohl(in.sin_addr.s_addr);
      for (const Network& network : allowed) {
        if ((host & network.mask) == network.address) {
          return true;
        }
      }
      return false;
    };
  }

  // Blocked before the announcer's thread exists, so that only sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  obgw::client::SsdpAnnouncer announcer;
  announcer.configure(options);
  std::string error;
  if (!announcer.start(address, error)) {
    (void)std::fprintf(stderr, "ssdp_announce_tool: %s\n", error.c_str());
    return 1;
  }
  announcer.update(devices);
  (void)std::printf("ready\n");
  (void)std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  announcer.stop();
  const auto counts = announcer.counts();
  (void)std::printf("notifies %lu answers %lu ignored %lu\n", counts.notifies, counts.answers,
                    counts.searchesIgnored);
  return 0;
}
