// obgw-client: a reference remote client of the gateway. Finds the gateway
// through the presence service when asked to, then runs its commands in order
// on one TLS connection, logging in once when a command needs it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/obgw_client/gateway_client.h"
#include "tools/obgw_client/presence_locate.h"

namespace {

using obgw::client::Credentials;
using obgw::client::GatewayClient;

constexpr int kUsage = 2;
constexpr int kFailed = 1;
constexpr int kCertificateChanged = 3;
constexpr int kStatusAnswer = 4;

void PrintUsage(FILE* out) {
  (void)std::fprintf(
      out,
      "Usage: obgw-client --credentials FILE --host HOST --port PORT COMMAND [ARGS] [COMMAND [ARGS]]...\n"
      "       obgw-client --presence FILE --credentials FILE COMMAND [ARGS]...\n"
      "       obgw-client --presence FILE locate\n"
      "\n"
      "Talks to an obgw gateway over TLS. The commands run in order on one connection; the first\n"
      "command that needs a session logs in (once). With --presence instead of --host and --port,\n"
      "the gateway's address is first asked of the gateway through the presence service.\n"
      "\n"
      "Commands:\n"
      "  locate                ask the gateway for its address through the presence service and print\n"
      "                        it (https://A.B.C.D:PORT); first or alone, needs --presence\n"
      "  machine-id            print the gateway's machine ID (fails when it is not the one in the\n"
      "                        credentials)\n"
      "  login                 log in; print session_id=... and timeout=...\n"
      "  devices               print the gateway's list of local media servers\n"
      "  get URL [-o FILE] [-r RANGE]\n"
      "                        fetch http://127.0.0.1:PORT/PATH on the gateway's PC through its relay;\n"
      "                        the body goes to FILE (or standard output); RANGE is a Range header value\n"
      "  logout                end the session\n"
      "\n"
      "Options:\n"
      "  --credentials FILE    what 'obgwctl client add NAME --out FILE' wrote (JSON or name=value lines)\n"
      "  --presence FILE       how to reach the gateway through the presence service: name=value lines\n"
      "                          account=ID          this client's own account (alice@home.example)\n"
      "                          password=TEXT       its password\n"
      "                          gateway=ID          the gateway's account (its ParleyID, gw@home.example)\n"
      "                          record-key=HEX      32 hex digits, the gateway's AddressRecordKey\n"
      "                          server=HOST:PORT    the presence server (default: DNS SRV of the domain)\n"
      "                          ca-file=PEM         CA file for the server's certificate, or\n"
      "                          fingerprint=HEX     its SHA-256 fingerprint (pins it)\n"
      "                          timeout=SECONDS     for the whole address request (default 30)\n"
      "                        blank lines and lines starting with # are skipped. The file holds two\n"
      "                        secrets: keep it mode 0600 (a warning says when it is not)\n"
      "  --host HOST --port PORT\n"
      "                        the gateway (port 59392 unless it was configured otherwise)\n"
      "  --session ID          resume this session instead of starting a new one\n"
      "  --pin FILE            where the gateway's certificate fingerprint is kept (default: the\n"
      "                        credentials file name followed by .pin)\n"
      "  --no-login            never log in (a plain HTTPS server, e.g. for comparisons); needs --pin or\n"
      "                        no pinning at all with --pin ''\n"
      "  --timeout SECONDS     give up on a silent gateway after this long (default 60)\n"
      "\n"
      "The first connection pins the gateway's certificate (SHA-256 fingerprint, file mode 0600); a\n"
      "different certificate later is refused (exit status 3).\n"
      "Exit status: 0 success, 1 failure, 2 usage, 3 the gateway's certificate changed, 4 the gateway\n"
      "answered the address request with a status instead of its address (printed on standard error:\n"
      "Status_DisallowedByConsole when remote access is off, Error_CannotOpenPort when it has no port).\n");
}

struct Command {
  std::string name;
  std::string url;
  std::string outFile;
  std::string range;
};

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  text = contents.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string credentialsPath;
  std::string presencePath;
  std::string host;
  std::string port;
  std::string sessionId;
  std::string pinPath;
  bool pinGiven = false;
  bool noLogin = false;
  int timeout = 60;
  std::vector<Command> commands;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        (void)std::fprintf(stderr, "obgw-client: %s needs a value\n", arg.c_str());
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--credentials" || arg == "--presence" || arg == "--host" || arg == "--port" ||
        arg == "--session" || arg == "--pin" || arg == "--timeout") {
      std::string text;
      if (!value(text)) {
        return kUsage;
      }
      if (arg == "--credentials") {
        credentialsPath = text;
      } else if (arg == "--presence") {
        presencePath = text;
      } else if (arg == "--host") {
        host = text;
      } else if (arg == "--port") {
        port = text;
      } else if (arg == "--session") {
        sessionId = text;
      } else if (arg == "--pin") {
        pinPath = text;
        pinGiven = true;
      } else {
        timeout = std::atoi(text.c_str());
      }
    } else if (arg == "--no-login") {
      noLogin = true;
    } else if (arg == "locate" || arg == "machine-id" || arg == "login" || arg == "devices" ||
               arg == "logout") {
      commands.push_back({arg, "", "", ""});
    } else if (arg == "get") {
      Command command{arg, "", "", ""};
      if (!value(command.url)) {
        return kUsage;
      }
      while (i + 1 < argc && (std::strcmp(argv[i + 1], "-o") == 0 || std::strcmp(argv[i + 1], "-r") == 0)) {
        const bool out = std::strcmp(argv[++i], "-o") == 0;
        if (!value(out ? command.outFile : command.range)) {
          return kUsage;
        }
      }
      commands.push_back(command);
    } else {
      (void)std::fprintf(stderr, "obgw-client: unknown argument '%s'\n", arg.c_str());
      PrintUsage(stderr);
      return kUsage;
    }
  }
  const bool locateCommand = !commands.empty() && commands.front().name == "locate";
  if (locateCommand) {
    commands.erase(commands.begin());
  }
  const char* usageError = nullptr;
  if (!locateCommand && commands.empty()) {
    usageError = "a command is required";
  } else if (std::any_of(commands.begin(), commands.end(),
                         [](const Command& c) { return c.name == "locate"; })) {
    usageError = "locate comes first, before the other commands";
  } else if (locateCommand && presencePath.empty()) {
    usageError = "locate needs --presence FILE";
  } else if (!presencePath.empty() && (!host.empty() || !port.empty())) {
    usageError = "--presence finds the host and port; leave out --host and --port";
  } else if (presencePath.empty() && (host.empty() || port.empty())) {
    usageError = "--host and --port (or --presence) are required";
  } else if (!commands.empty() && credentialsPath.empty() && !noLogin) {
    usageError = "--credentials is required";
  }
  if (usageError != nullptr) {
    (void)std::fprintf(stderr, "obgw-client: %s\n", usageError);
    PrintUsage(stderr);
    return kUsage;
  }

  Credentials credentials;
  if (!credentialsPath.empty()) {
    std::string text;
    std::string error;
    if (!ReadFile(credentialsPath, text)) {
      (void)std::fprintf(stderr, "obgw-client: cannot read %s\n", credentialsPath.c_str());
      return kFailed;
    }
    if (!obgw::client::ParseCredentials(text, credentials, error)) {
      (void)std::fprintf(stderr, "obgw-client: %s: %s\n", credentialsPath.c_str(), error.c_str());
      return kFailed;
    }
  }
  if (!pinGiven && !credentialsPath.empty()) {
    pinPath = credentialsPath + ".pin";
  }

  if (!presencePath.empty()) {
    obgw::client::PresenceSettings settings;
    std::string error;
    std::string warning;
    const bool loaded = obgw::client::LoadPresenceSettings(presencePath, settings, error, warning);
    if (!warning.empty()) {
      (void)std::fprintf(stderr, "obgw-client: warning: %s: %s\n", presencePath.c_str(), warning.c_str());
    }
    if (!loaded) {
      (void)std::fprintf(stderr, "obgw-client: %s: %s\n", presencePath.c_str(), error.c_str());
      return kFailed;
    }
    std::string address;
    std::string message;
    switch (obgw::client::LocateGateway(settings, address, message)) {
      case obgw::client::LocateOutcome::kLocated:
        break;
      case obgw::client::LocateOutcome::kStatus:
        (void)std::fprintf(stderr, "obgw-client: the gateway answered %s\n", message.c_str());
        return kStatusAnswer;
      case obgw::client::LocateOutcome::kFailed:
        (void)std::fprintf(stderr, "obgw-client: locate: %s\n", message.c_str());
        return kFailed;
    }
    if (locateCommand) {
      (void)std::printf("%s\n", address.c_str());
      (void)std::fflush(stdout);
    }
    if (commands.empty()) {
      return 0;
    }
    if (!obgw::client::ParseGatewayUrl(address, host, port)) {
      (void)std::fprintf(stderr, "obgw-client: the gateway's address %s is not https://A.B.C.D:PORT\n",
                         address.c_str());
      return kFailed;
    }
  }

  GatewayClient client;
  if (!client.connect(host, port, pinPath, timeout)) {
    (void)std::fprintf(stderr, "obgw-client: %s\n", client.error().c_str());
    return client.certificateChanged() ? kCertificateChanged : kFailed;
  }

  bool loggedIn = false;
  auto ensureLogin = [&]() {
    if (loggedIn || noLogin) {
      return true;
    }
    int sessionTimeout = 0;
    if (!client.login(credentials, sessionId, sessionTimeout)) {
      return false;
    }
    loggedIn = true;
    return true;
  };

  for (const Command& command : commands) {
    bool ok = false;
    if (command.name == "machine-id") {
      std::string id;
      ok = client.machineId(id);
      if (ok) {
        (void)std::printf("%s\n", id.c_str());
        if (!credentials.machineId.empty() && id != credentials.machineId) {
          (void)std::fprintf(stderr, "obgw-client: this gateway's machine ID is not the one in %s (%s)\n",
                             credentialsPath.c_str(), credentials.machineId.c_str());
          ok = false;
        }
      }
    } else if (command.name == "login") {
      int sessionTimeout = 0;
      ok = !loggedIn && client.login(credentials, sessionId, sessionTimeout);
      if (ok) {
        loggedIn = true;
        (void)std::printf("session_id=%s\ntimeout=%d\n", sessionId.c_str(), sessionTimeout);
      }
    } else if (command.name == "devices") {
      std::string list;
      ok = ensureLogin() && client.deviceList(list);
      if (ok) {
        (void)std::fputs(list.c_str(), stdout);
        if (!list.empty() && list.back() != '\n') {
          (void)std::fputc('\n', stdout);
        }
      }
    } else if (command.name == "logout") {
      ok = ensureLogin() && client.logout();
      loggedIn = false;
    } else if (command.name == "get") {
      FILE* out = stdout;
      if (!command.outFile.empty()) {
        out = std::fopen(command.outFile.c_str(), "wb");
        if (out == nullptr) {
          (void)std::fprintf(stderr, "obgw-client: cannot write %s\n", command.outFile.c_str());
          return kFailed;
        }
      }
      const std::string extra = command.range.empty() ? "" : "Range: " + command.range + "\r\n";
      obgw::client::ResponseHead head;
      ok = ensureLogin() && client.get(command.url, extra, out, head);
      if (out != stdout && std::fclose(out) != 0) {
        ok = false;
      }
      (void)std::fflush(stdout);
    }
    if (!ok) {
      (void)std::fprintf(stderr, "obgw-client: %s: %s\n", command.name.c_str(),
                         client.error().empty() ? "failed" : client.error().c_str());
      return kFailed;
    }
    (void)std::fflush(stdout);
  }
  return 0;
}
