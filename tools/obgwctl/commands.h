// The administrator's tool: one function per command group, each handed the
// arguments after the group's name. Each answers the process exit status.
#pragma once

#include <ctime>
#include <string>

namespace obgw {
class JsonValue;
}

namespace obgw::ctl {

int RunRegCommand(int argc, char** argv);
int RunEventsCommand(int argc, char** argv);
int RunClientCommand(int argc, char** argv);
int RunUpnpCommand(int argc, char** argv);
int RunRouterCommand(int argc, char** argv);
int RunFirewallCommand(int argc, char** argv);
int RunCertCommand(int argc, char** argv);
int RunRemoteAccessCommand(int argc, char** argv);
int RunCheckCommand(int argc, char** argv);
int RunStatusCommand(int argc, char** argv);
int RunMetricsCommand(int argc, char** argv);
int RunSessionsCommand(int argc, char** argv);

// Asks the running gateway NAME (empty: the one socket found, else "obgw")
// for its status document and parses it; 0, or the exit status after the
// reason was told on stderr as "obgwctl COMMAND: ..." (3: not running).
// With a request, the gateway's answer to that request line instead.
int AskGateway(const char* command, const std::string& name, std::string& document, JsonValue& status,
               const std::string& request = "");

// The start of `events --since WHEN` in the event files' time form
// ("2026-12-16T07:00:00.000Z"): WHEN is a span back from now ("90s", "30m",
// "1h", "2d") or a UTC date and time. Empty when WHEN is neither.
std::string SinceTime(const std::string& text, std::time_t now);

}  // namespace obgw::ctl
