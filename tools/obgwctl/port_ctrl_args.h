// What the router and firewall command groups share: the port argument and
// the way a library answer is shown.
#pragma once

namespace obgw {
class RouterPortCtrl;
}  // namespace obgw

namespace obgw::ctl {

// A TCP port, 1 to 65535, in decimal digits only.
bool ParsePort(const char* text, int& port);
// "WHAT: answer N (0x...): text" on standard output.
void PrintPortCtrlAnswer(const char* what, int answer);
// Asks the router (initialised, found) for PORT's TCP mapping and prints it as
// "port N/tcp: ..."; notMappedNote ends the line of an unmapped port. Answers
// the exit status: 0 shown, 1 the router's answer was a failure.
int ShowPortMapping(RouterPortCtrl& router, int port, const char* notMappedNote);

}  // namespace obgw::ctl
