// The administrator's tool: one function per command group, each handed the
// arguments after the group's name. Each answers the process exit status.
#pragma once

namespace obgw::ctl {

int RunRegCommand(int argc, char** argv);
int RunEventsCommand(int argc, char** argv);
int RunClientCommand(int argc, char** argv);
int RunUpnpCommand(int argc, char** argv);
int RunFirewallCommand(int argc, char** argv);
int RunCertCommand(int argc, char** argv);
int RunRemoteAccessCommand(int argc, char** argv);
int RunCheckCommand(int argc, char** argv);

}  // namespace obgw::ctl
