// What the router and firewall command groups share: the port argument and
// the way a library answer is shown.
#pragma once

namespace obgw::ctl {

// A TCP port, 1 to 65535, in decimal digits only.
bool ParsePort(const char* text, int& port);
// "WHAT: answer N (0x...): text" on standard output.
void PrintPortCtrlAnswer(const char* what, int answer);

}  // namespace obgw::ctl
