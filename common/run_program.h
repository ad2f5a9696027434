// Runs a system program (nft, iptables, systemctl) without a shell and
// collects what it prints. The arguments go to the program as they are: no quoting, no
// expansion.
#pragma once

#include <string>
#include <vector>

namespace obgw {

struct ProgramResult {
  // The exit status; -1 when the program could not be started or was killed.
  int status = -1;
  // errno of a failed start (ENOENT: not installed), else 0.
  int startError = 0;
  std::string out;
  std::string err;
};

// Looks the program up in the system folders (/usr/sbin, /sbin, /usr/bin,
// /bin) before PATH, since a service's PATH may lack the sbin folders. The
// program runs with LC_ALL=C so that its messages can be recognised, with
// standard input from /dev/null and no signal blocked.
ProgramResult RunProgram(const std::vector<std::string>& arguments);

}  // namespace obgw
