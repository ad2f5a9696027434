// obgw-client serve: a local HTTP/1.1 server that makes every ordinary
// player a remote client. Each media server the gateway lists gets a local
// port of its own, so that its absolute paths resolve unchanged; requests to
// it are relayed over the pool's logged-in connections, and the absolute
// URLs in its documents that name it are rewritten to name the proxy. The
// base port answers a listing of the servers and playlists of their folders.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/obgw_client/session_pool.h"

namespace obgw::client {

constexpr int kDefaultServePort = 59400;

struct ServeOptions {
  // An address literal: IPv4, or IPv6 without brackets.
  std::string listenHost = "127.0.0.1";
  int listenPort = kDefaultServePort;
  // Who may connect (CIDR texts); empty: anyone who reaches the address.
  std::vector<std::string> allow;
  // "REMOTEPORT LOCALPORT" lines, so that a server keeps its local port
  // (and a player's saved URLs keep working) from one run to the next.
  std::string statePath;
  bool verbose = false;
  // Announce the home's media servers by SSDP on the LAN of listenHost (an
  // IPv4 address of this machine on it), so that a TV there finds them.
  bool announce = false;
  // What the announced UDNs are derived from (the gateway's machine ID), so
  // that they stay the same run to run.
  std::string announceSalt;
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080" or a port alone (on
// 127.0.0.1). False with a reason.
bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error);

// An address range of --allow: "192.168.1.0/24", "2001:db8::/32", or a
// single address.
struct AddressRange {
  int family = AF_INET;
  unsigned char bytes[16] = {};
  int prefix = 0;
};
bool ParseAddressRange(const std::string& text, AddressRange& out);
// An IPv4 peer seen on an IPv6 socket (::ffff:a.b.c.d) counts as IPv4.
bool InAnyRange(const sockaddr_storage& peer, const std::vector<AddressRange>& ranges);

// The state file's "REMOTEPORT LOCALPORT" lines; bad lines are skipped.
std::map<int, int> ParsePortState(const std::string& text);
std::string FormatPortState(const std::map<int, int>& ports);

// Serve's answer when a connection thread did not end in time: the caller
// logs out and ends the process without tearing down what it uses.
constexpr int kServeStragglers = -1;

// Runs until *stop is non-zero, then ends the transfers in flight and
// returns (the caller logs out through the pool). The exit status: 0, 1
// when the listening socket cannot be made, 2 for a malformed --allow, or
// kServeStragglers.
int Serve(const ServeOptions& options, SessionPool& pool, const volatile std::sig_atomic_t* stop);

}  // namespace obgw::client
