// The gateway's connection handling without the service around it, for the
// login and relay integration test when it is asked to run without obgw's own
// listener: accepts on 127.0.0.1 at an ephemeral port (written to standard
// output as "port N"), serves each connection with the gateway handler on a
// thread of its own, and ends at SIGTERM or when standard input closes.
//
//   relay_gateway REGISTRY_KEY
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/shared_string.h"
#include "common/status_board.h"
#include "config/config_store.h"
#include "config/gateway_settings.h"
#include "gateway/control_commands.h"
#include "gateway/gateway_connection.h"
#include "gateway/gateway_context.h"
#include "http/http_connection.h"
#include "net/socket_stream.h"
#include "registration/obpsdb.h"

int main(int argc, char** argv) {
  using namespace obgw;
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: relay_gateway REGISTRY_KEY\n");
    return 2;
  }
  static const SharedString key(argv[1]);
  static ConfigStore config(key);
  if (!config.Load()) {
    (void)std::fprintf(stderr, "relay_gateway: %s\n", config.LoadError().c_str());
    return 1;
  }
  std::uint32_t maxClients = 0;
  const char* maxClientText = config.get("MaxClient");
  if (maxClientText == nullptr || !DecodeScrambledNumber(maxClientText, maxClients)) {
    (void)std::fprintf(stderr, "relay_gateway: MaxClient missing\n");
    return 1;
  }
  static const Obpsdb database;
  static GatewayContext context(config, database, TheStatusBoard());
  context.sessions().setMaxClients(static_cast<std::int32_t>(maxClients));
  const GatewaySettings settings = GatewaySettings::Read(config);
  context.storeSettings(settings);
  if (settings.sessionTimeoutSeconds) {
    context.sessions().setTimeoutSeconds(*settings.sessionTimeoutSeconds);
  }
  ApplyControlSettings(context, settings);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    (void)std::fprintf(stderr, "relay_gateway: cannot listen\n");
    return 1;
  }
  // The connections being served, so that the end can interrupt and wait
  // for them before the process-wide objects go.
  std::mutex lock;
  std::set<HttpConnection*> live;
  bool stopping = false;
  std::vector<std::thread> threads;
  auto finish = [&] {
    {
      const std::lock_guard<std::mutex> guard(lock);
      stopping = true;
      for (HttpConnection* connection : live) {
        connection->interrupt();
      }
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    ::close(listener);
    return 0;
  };

  (void)std::printf("port %u\n", ntohs(address.sin_port));
  (void)std::fflush(stdout);

  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      continue;
    }
    if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) {
      char byte = 0;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) {
        return finish();
      }
    }
    if ((waits[0].revents & POLLIN) == 0) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (accepted < 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    (void)::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    threads.emplace_back([&, accepted, remote = std::string(text), program = std::string(argv[0])] {
      HttpConnection connection(
          program.c_str(), config, accepted, remote.c_str(),
          [](HttpConnection& served) { return std::make_unique<GatewayConnection>(served, context); });
      {
        const std::lock_guard<std::mutex> guard(lock);
        live.insert(&connection);
        if (stopping) {
          connection.interrupt();
        }
      }
      connection.serve();
      const std::lock_guard<std::mutex> guard(lock);
      live.erase(&connection);
    });
  }
}
