// obgwctl status: asks the running gateway over its status socket under the
// system root and shows the answer to a person, or passes it on as JSON.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "service/status_server.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

// Asks the running gateway for its status document and prints it as text for a person or unchanged
// as JSON. RunStatusCommand picks a socket path, by name or through ChoosePath, reads the document
// and sorts failures by errno into not running, permission denied and the rest. Only a document
// that parses as a JSON object is shown. PrintForPerson then walks through it, with When, Number
// and Joined turning single members into text and Line keeping the columns straight.
constexpr char kDefaultName[] = "obgw";
// As systemctl and init scripts answer for a service that is not running.
constexpr int kNotRunning = 3;

void PrintHelp(FILE* out) {
  (void)std::fprintf(out,
                     "Usage: obgwctl status [NAME] [--json]\n"
                     "\n"
                     "Shows the running gateway: its state, listening port and addresses, router mapping\n"
                     "(and the IPv6 pinhole that goes with it where the router keeps one), the path\n"
                     "to the internet and whether clients there can reach it, mappings the router lost\n"
                     "and were made again,\n"
                     "firewall openings, presence, sessions, open connections, counters since its start,\n"
                     "certificate and the ports the relay may reach. NAME is the service's name (the\n"
                     "socket $OBGW_SYSROOT/run/NAME.sock); without it, the one gateway that has a socket\n"
                     "there, else \"%s\". Root or a member of the service's group may ask.\n"
                     "\n"
                     "  --json  the gateway's answer as one JSON object, for scripts\n"
                     "\n"
                     "Exit status: 0 shown, 1 the gateway could not be asked (permission denied, a bad\n"
                     "answer), 2 usage, 3 not running.\n",
                     kDefaultName);
}

// The one *.sock of the status folder, else the default name's socket; the
// folder itself when it may not be read, so that the refusal names it.
std::string ChoosePath() {
  std::string folder = StatusSocketFolder();
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  // errno is read straight after opendir, before another call can change it. Only a refused folder
  // is returned as such; a folder that does not exist falls through to the default socket, whose
  // absence is then reported as not running.
  if (dir == nullptr && errno == EACCES) {
    return folder;
  }
  if (dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // More than five characters are required, so a file called just ".sock", which has no
      // service name, does not count.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
        found.push_back(folder);
        found.back().append("/").append(name);
      }
    }
    ::closedir(dir);
  }
  // With no socket or with several there is no single choice, and the default name decides. A
  // gateway under another name then has to be named on the command line.
  return found.size() == 1 ? found.front() : StatusSocketPath(kDefaultName);
}

// The group that may ask: the socket's, or its folder's when the socket
// cannot even be looked at.
std::string GroupOf(const std::string& path) {
  struct stat info {};
  // The second stat is tried only if the first one fails. For a refused folder, path is the folder
  // itself, so the first already gives its group.
  if (::stat(path.c_str(), &info) != 0 && ::stat(StatusSocketFolder().c_str(), &info) != 0) {
    return "";
  }
  const group* entry = ::getgrgid(info.st_gid);
  // A group without an entry in the group database is shown by its number.
  return entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
}

// "2026-12-16T17:31:00Z" as "2026-12-16 17:31:00 UTC"; "never" for null.
std::string When(const JsonValue& value) {
  if (!value.isString()) {
    return "never";
  }
  std::string text = value.text();
  // Only the exact 20-character form is rewritten: position 10 holds the "T" and the last
  // character is "Z". Any other string is shown as it came.
  if (text.size() == 20 && text[10] == 'T' && text.back() == 'Z') {
    text[10] = ' ';
    text.pop_back();
    text += " UTC";
  }
  return text;
}

// Gives the whole part of a number, so 12.7 shows as 12, and "?" for a member that is missing or
// of another type.
std::string Number(const JsonValue& value) {
  return value.isNumber() ? std::to_string(static_cast<long long>(value.number())) : "?";
}

// Joins a list with ", ", strings as they are and other items through Number, so "tcp" and 80
// become "tcp, 80". The text in empty stands for a list without items.
std::string Joined(const std::vector<JsonValue>& items, const char* empty) {
  std::string out;
  for (const JsonValue& item : items) {
    out += (out.empty() ? "" : ", ") + (item.isString() ? item.text() : Number(item));
  }
  return out.empty() ? empty : out;
}

// Pads the label to 13 columns. The longest labels, such as "Certificate:", have 12, so a longer
// one would push its text out of line.
void Line(const char* label, const std::string& text) { std::printf("%-13s %s\n", label, text.c_str()); }

void PrintForPerson(const JsonValue& s) {
  (void)std::printf("%s: %s since %s (pid %s)\n", s["service"].text().c_str(), s["state"].text().c_str(),
                    When(s["startedAt"]).c_str(), Number(s["pid"]).c_str());

  const JsonValue& listening = s["listening"];
  Line("Listening:", listening.isObject() ? "port " + Number(listening["port"]) + " on " +
                                                Joined(listening["addresses"].items(), "no address")
                                          : "no");

  const JsonValue& router = s["router"];
  const JsonValue& mapping = router["mapping"];
  std::string routerText = router["found"].boolean() ? "found" : "not found";
  if (router["found"].boolean() && router["protocol"].isString()) {
    routerText += " by " + router["protocol"].text();
  }
  if (mapping.isObject()) {
    const std::string external = mapping["externalAddress"].text();
    routerText += "; " + (external.empty() ? std::string("(external address unknown)") : external) + ":" +
                  Number(mapping["externalPort"]) + " mapped since " + When(mapping["mappedAt"]) +
                  ", last refresh " + When(mapping["lastRefresh"]);
  } else if (router["found"].boolean()) {
    routerText += "; no mapping";
  }
  Line("Router:", routerText);
  const JsonValue& pinhole = mapping["pinhole"];
  if (pinhole.isObject()) {
    Line("IPv6:", "pinhole open on the router for port " + Number(pinhole["port"]) + " to [" +
                      pinhole["address"].text() + "], lease " + Number(pinhole["leaseSeconds"]) + " s");
  }
  const JsonValue& path = router["path"];
  if (path.isObject()) {
    Line("Path:", "this PC " + path["lanAddress"].text() + " -> router " + path["routerAddress"].text() +
                      " -> external address " +
                      (path["externalAddress"].text().empty() ? std::string("(unknown)")
                                                              : path["externalAddress"].text()) +
                      " (" + path["externalReach"].text() + ")");
  }
  const JsonValue& kept = router["kept"];
  if (kept.isObject() && (kept["lostRemade"].number() > 0 || kept["takenBack"].number() > 0 ||
                          kept["restartsNoticed"].number() > 0)) {
    std::string keptText = Number(kept["lostRemade"]) + " lost mapping(s) made again, " +
                           Number(kept["takenBack"]) + " taken back from another host or port";
    if (kept["lastRemadeAt"].isString()) {
      keptText += " (last " + When(kept["lastRemadeAt"]) + ")";
    }
    if (kept["restartsNoticed"].number() > 0) {
      keptText += "; router restarts noticed: " + Number(kept["restartsNoticed"]) + ", last " +
                  When(kept["lastRestartAt"]) + ": " + kept["lastRestartSign"].text();
    }
    Line("Kept:", keptText);
  }
  if (router["reachability"].isString()) {
    Line("Reachable:", "NO. " + router["reachability"].text());
  }

  std::string openings;
  for (const JsonValue& opening : s["firewall"]["openings"].items()) {
    openings += (openings.empty() ? "port " + Number(opening["port"]) + " open on " : ", ") +
                opening["address"].text();
  }
  Line("Firewall:", openings.empty() ? "no openings" : openings);

  const JsonValue& presence = s["presence"];
  std::string presenceText = "off";
  if (presence["enabled"].boolean()) {
    presenceText = presence["signedIn"].boolean() ? "signed in" : "not signed in";
    if (presence["onDemand"].boolean()) {
      presenceText += " (listening on demand)";
    }
    if (presence["lastError"].isString()) {
      presenceText += "; last error " + presence["lastError"].text() + " at " + When(presence["lastErrorAt"]);
    }
    const JsonValue& request = presence["lastAddressRequest"];
    presenceText += request.isObject()
                        ? "; last address request " + When(request["at"]) + ": " + request["answer"].text()
                        : "; no address request yet";
  }
  Line("Presence:", presenceText);

  const std::vector<JsonValue>& sessions = s["sessions"].items();
  Line("Sessions:", std::to_string(sessions.size()) + " of " + Number(s["maxClients"]));
  for (const JsonValue& session : sessions) {
    (void)std::printf("  %-16s %-16s logged in since %s, lapses in %s s\n", session["client"].text().c_str(),
                      session["address"].text().c_str(), When(session["loggedInSince"]).c_str(),
                      Number(session["lapsesInSeconds"]).c_str());
  }

  const JsonValue& connections = s["connections"];
  std::string ended;
  if (const JsonValue& room = connections["endedToMakeRoom"];
      room.isObject() && Number(room["total"]) != "0") {
    ended = "; " + Number(room["total"]) + " not logged in ended to make room";
    const std::vector<JsonValue>& by = room["byAddress"].items();
    if (!by.empty()) {
      ended += " (most from " + by.front()["address"].text() + ": " + Number(by.front()["count"]) + ")";
    }
  }
  Line("Connections:", Number(connections["inUse"]) + " of " + Number(connections["limit"]) +
                           " connections open" + ended);
  const JsonValue& counters = s["counters"];
  Line("Logins:",
       Number(counters["loginsSucceeded"]) + " succeeded, " + Number(counters["loginsFailed"]) + " failed");
  Line("Relayed:", Number(counters["relayedRequests"]) + " requests, " + Number(counters["relayedBytes"]) +
                       " bytes, " + Number(counters["relaysInProgress"]) + " in progress");

  const JsonValue& certificate = s["certificate"];
  Line("Certificate:", certificate.isObject()
                           ? certificate["subject"].text() + ", expires " + When(certificate["expires"])
                           : "none yet (made at the first connection)");

  const JsonValue& ports = s["relayPorts"];
  std::string portsText;
  if (ports["setting"].isString()) {
    portsText =
        "\"RelayAllowedPorts\" " + (ports["allowed"].isString()
                                        ? (ports["allowed"].text().empty() ? "none" : ports["allowed"].text())
                                        : std::string("malformed: adds no port"));
  } else {
    portsText = "\"RelayAllowedPorts\" not set";
  }
  portsText += "; media servers found: " + Joined(ports["mediaServers"].items(), "none");
  Line("Relay ports:", portsText);
}

}  // namespace

int AskGateway(const char* command, const std::string& name, std::string& document, JsonValue& status,
               const std::string& request) {
  const std::string path = name.empty() ? ChoosePath() : StatusSocketPath(name);

  std::string error;
  // A folder that may not be read is refused before any socket is tried.
  const bool folderRefused = path == StatusSocketFolder();
  if (folderRefused || !AskStatusServer(path, request, document, error)) {
    const int code = folderRefused ? EACCES : errno;
    if (code == ENOENT || code == ECONNREFUSED || code == ENOTDIR) {
      (void)std::fprintf(stderr, "obgwctl %s: the gateway is not running (%s: %s)\n", command, path.c_str(),
                         code == ECONNREFUSED ? "a socket nobody answers" : "no status socket");
      return kNotRunning;
    }
    if (code == EACCES || code == EPERM) {
      const std::string group = GroupOf(path);
      (void)std::fprintf(stderr, "obgwctl %s: permission denied on %s: run it as root%s%s%s\n", command,
                         path.c_str(), group.empty() ? "" : " or as a member of the group '", group.c_str(),
                         group.empty() ? "" : "'");
      return 1;
    }
    (void)std::fprintf(stderr, "obgwctl %s: cannot ask the gateway at %s: %s\n", command, path.c_str(),
                       error.c_str());
    return 1;
  }
  if (!JsonValue::Parse(document, status) || !status.isObject()) {
    (void)std::fprintf(stderr, "obgwctl %s: the gateway's answer at %s is no JSON object\n", command,
                       path.c_str());
    return 1;
  }
  return 0;
}

int RunStatusCommand(int argc, char** argv) {
  bool json = false;
  std::string name;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintHelp(stdout);
      return 0;
    }
    if (argument == "--json") {
      json = true;
    } else if (!argument.empty() && argument[0] != '-' && name.empty()) {
      name = argument;
    } else {
      (void)std::fprintf(stderr, "obgwctl status: unexpected argument '%s'\n", argument.c_str());
      PrintHelp(stderr);
      return 2;
    }
  }
  std::string document;
  JsonValue status;
  if (const int failed = AskGateway("status", name, document, status); failed != 0) {
    return failed;
  }
  if (json) {
    (void)std::fputs(document.c_str(), stdout);
  } else {
    PrintForPerson(status);
  }
  return 0;
}

}  // namespace obgw::ctl
