// obgwctl sessions: the running gateway's live sessions, through its status
// socket, and ending them (a client's, one by its ID, or all of them).
#include <cstdio>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

void PrintHelp(FILE* out) {
  (void)std::fputs(
      "Usage: obgwctl sessions [--service NAME] [--json]\n"
      "       obgwctl sessions end NAME|SESSION-ID|--all [--service NAME] [--json]\n"
      "\n"
      "Lists the running gateway's live sessions: client, address, logged in since, last\n"
      "activity (the last login or relayed request), requests relayed and bytes sent to the\n"
      "client. 'end' ends the sessions of the client NAME, the session SESSION-ID (as the\n"
      "login events name it) or, with --all, every session (sign out everywhere): their\n"
      "connections close at once and relays in flight stop; the client may log in again.\n"
      "The gateway reports each in an event that names who ended it. Root or a member of\n"
      "the service's group may ask, as for 'obgwctl status'.\n"
      "\n"
      "  --service NAME  the gateway $OBGW_SYSROOT/run/NAME.sock (default: the one found, else obgw)\n"
      "  --all           with 'end': every session\n"
      "  --json          the gateway's answer as one JSON object, for scripts\n"
      "\n"
      "Exit status: 0 done, 1 the gateway could not be asked or no session matched, 2 usage,\n"
      "3 not running.\n",
      out);
}

// "2026-12-16T17:31:00Z" as "2026-12-16 17:31:00"; "-" for null.
std::string When(const JsonValue& value) {
  if (!value.isString()) {
    return "-";
  }
  std::string text = value.text();
  if (text.size() == 20 && text[10] == 'T' && text.back() == 'Z') {
    text[10] = ' ';
    text.pop_back();
  }
  return text;
}

std::string Number(const JsonValue& value) {
  return value.isNumber() ? std::to_string(static_cast<unsigned long long>(value.number())) : "?";
}

int List(const std::string& service, bool json) {
  std::string document;
  JsonValue status;
  if (const int failed = AskGateway("sessions", service, document, status); failed != 0) {
    return failed;
  }
  const std::vector<JsonValue>& sessions = status["sessions"].items();
  if (json) {
    // Only the sessions, as the status answer gives them.
    std::string out = "{\"sessions\":[";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const JsonValue& s = sessions[i];
      out += i == 0 ? "{\"client\":" : ",{\"client\":";
      AppendJsonQuoted(out, s["client"].text());
      out += ",\"address\":";
      AppendJsonQuoted(out, s["address"].text());
      out += ",\"since\":";
      s["loggedInSince"].isString() ? AppendJsonQuoted(out, s["loggedInSince"].text())
                                    : (void)(out += "null");
      out += ",\"lastActivity\":";
      s["lastActivity"].isString() ? AppendJsonQuoted(out, s["lastActivity"].text()) : (void)(out += "null");
      out += ",\"requests\":" + Number(s["requests"]) + ",\"bytes\":" + Number(s["bytes"]) +
             ",\"lapsesInSeconds\":" + Number(s["lapsesInSeconds"]) + "}";
    }
    (void)std::printf("%s]}\n", out.c_str());
    return 0;
  }
  if (sessions.empty()) {
    (void)std::printf("No live session.\n");
    return 0;
  }
  (void)std::printf("%-16s %-16s %-19s %-19s %9s %14s\n", "CLIENT", "ADDRESS", "SINCE (UTC)", "LAST ACTIVITY",
                    "REQUESTS", "BYTES");
  for (const JsonValue& s : sessions) {
    (void)std::printf("%-16s %-16s %-19s %-19s %9s %14s\n", s["client"].text().c_str(),
                      s["address"].text().c_str(), When(s["loggedInSince"]).c_str(),
                      When(s["lastActivity"]).c_str(), Number(s["requests"]).c_str(),
                      Number(s["bytes"]).c_str());
  }
  return 0;
}

int End(const std::string& service, const std::string& which, bool all, bool json) {
  std::string request = "end-sessions ";
  if (all) {
    request += "all";
  } else if (which.compare(0, 8, "obgwsid-") == 0) {
    request += "id " + which;
  } else {
    request += "client " + which;
  }
  std::string document;
  JsonValue answer;
  if (const int failed = AskGateway("sessions end", service, document, answer, request); failed != 0) {
    return failed;
  }
  if (!answer["error"].isNull()) {
    // A gateway from before this request answers with its status document.
    (void)std::fprintf(stderr, "obgwctl sessions end: the gateway refused the request: %s\n",
                       answer["error"].text().c_str());
    return 1;
  }
  if (!answer["ended"].isArray()) {
    (void)std::fprintf(stderr, "obgwctl sessions end: the gateway does not end sessions (an older obgw?)\n");
    return 1;
  }
  const std::vector<JsonValue>& ended = answer["ended"].items();
  if (json) {
    (void)std::fputs(document.c_str(), stdout);
    (void)std::fputc('\n', stdout);
  } else {
    for (const JsonValue& s : ended) {
      (void)std::printf("Ended the session of %s (last login from %s)\n", s["client"].text().c_str(),
                        s["address"].text().c_str());
    }
  }
  if (ended.empty() && !all) {
    (void)std::fprintf(stderr, "obgwctl sessions end: no live session of '%s'\n", which.c_str());
    return 1;
  }
  if (ended.empty() && !json) {
    (void)std::printf("No live session.\n");
  }
  return 0;
}

}  // namespace

int RunSessionsCommand(int argc, char** argv) {
  bool json = false;
  bool all = false;
  bool end = false;
  std::string service;
  std::string which;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintHelp(stdout);
      return 0;
    }
    if (argument == "--json") {
      json = true;
    } else if (argument == "--all") {
      all = true;
    } else if (argument == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (argument == "end" && i == 0) {
      end = true;
    } else if (end && which.empty() && !argument.empty() && argument[0] != '-') {
      which = argument;
    } else {
      (void)std::fprintf(stderr, "obgwctl sessions: unexpected argument '%s'\n", argument.c_str());
      PrintHelp(stderr);
      return 2;
    }
  }
  if (!end && all) {
    (void)std::fprintf(stderr, "obgwctl sessions: --all goes with 'end'\n");
    return 2;
  }
  if (end && (all == !which.empty())) {
    (void)std::fprintf(stderr, "obgwctl sessions end: name one client, one session ID or --all\n");
    PrintHelp(stderr);
    return 2;
  }
  return end ? End(service, which, all, json) : List(service, json);
}

}  // namespace obgw::ctl
