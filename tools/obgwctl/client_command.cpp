// obgwctl client: registers remote clients in the registration database and
// hands each its credentials once.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registration/obpsdb.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

constexpr std::size_t kMaxNameLength = 64;

void PrintUsage(FILE* out) {
  (void)std::fprintf(
      out,
      "Usage: obgwctl client add NAME [--json] [--out FILE]\n"
      "       obgwctl client list\n"
      "       obgwctl client remove NAME\n"
      "       obgwctl client restore [--force]\n"
      "\n"
      "Registers the remote clients that may log in to the gateway.\n"
      "\n"
      "  add NAME      makes two random 16-byte secrets for a new client and prints what the\n"
      "                client needs: its name, the gateway's machine ID and both secrets\n"
      "                (32 lower-case hex digits each). They are shown this once only.\n"
      "    --json      print {\"name\", \"machine_id\", \"server_secret\", \"client_secret\"}\n"
      "    --out FILE  write the same to a new file of mode 0600 instead of printing it\n"
      "  list          the names of the registered clients\n"
      "  remove NAME   unregisters a client\n"
      "  restore       puts back the last good copy of a damaged or missing database\n"
      "                (ObpsdbServer.dat.bak, refreshed after every change)\n"
      "    --force     restore even though the database passes its checks\n"
      "\n"
      "NAME: 1 to %zu letters, digits and . _ - @; unique regardless of letter case.\n"
      "The database is the file ObpsdbServer.dat in the platform's data directory\n"
      "($DATAPATH, else $OBGW_SYSROOT/%s/). A database that fails its checks is never\n"
      "rewritten: add, list and remove refuse, naming the file and the fix.\n",
      kMaxNameLength, kObpsdbDefaultDataDir);
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "help") == 0;
}

bool IsValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string ResultText(std::uint32_t code) {
  switch (code) {
    case kObpsdbDamaged: {
      std::string report;
      return ObpsdbCheck(&report) == kObpsdbDamaged ? report : "the registration database is damaged";
    }
    case kObpsdbLockTimeout:
      return "the registration database stayed locked by another program";
    case kObpsdbNoIdentity:
      return "the machine identity is unavailable (no disk serial, firmware identity or /etc/machine-id)";
    case kObpsdbNameListCut:
      return "the registration database holds more section names than can be read";
    case kObpsdbBadPayload:
      return "a record does not decrypt to a 16-byte value (was the database written on another machine?)";
    case kObpsdbCipherUnavailable:
      return "RC4 is not available (OpenSSL's legacy provider could not be loaded)";
    case kObpsdbNotEnoughSpace:
      return "a record does not decrypt to a 16-byte value (was the database written on another machine?)";
    default:
      return std::strerror(static_cast<int>(code));
  }
}

std::string NetworkHex(const std::uint8_t* guidLayout) {
  std::uint8_t bytes[16];
  GuidToNetworkOrder(guidLayout, bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int Add(int argc, char** argv) {
  std::string name;
  bool json = false;
  const char* outPath = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      outPath = argv[++i];
    } else if (argv[i][0] != '-' && name.empty()) {
      name = argv[i];
    } else {
      (void)std::fprintf(stderr, "obgwctl client add: unexpected argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
  }
  if (name.empty()) {
    (void)std::fprintf(stderr, "obgwctl client add: a client NAME is required\n");
    PrintUsage(stderr);
    return 2;
  }
  if (!IsValidName(name)) {
    (void)std::fprintf(
        stderr, "obgwctl client add: '%s' is not a valid client name (1 to %zu of A-Z a-z 0-9 . _ - @)\n",
        name.c_str(), kMaxNameLength);
    return 2;
  }

  // The credentials file is made first, private from its creation, and never
  // replaces an existing file.
  int outFd = -1;
  if (outPath != nullptr) {
    outFd = ::open(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (outFd < 0) {
      (void)std::fprintf(stderr, "obgwctl client add: cannot create %s: %s\n", outPath,
                         errno == EEXIST ? "the file exists (not overwritten)" : std::strerror(errno));
      return 1;
    }
  }
  auto fail = [&](const std::string& message) {
    (void)std::fprintf(stderr, "obgwctl client add: %s\n", message.c_str());
    if (outFd >= 0) {
      ::close(outFd);
      ::unlink(outPath);
    }
    return 1;
  };

  std::uint8_t machineId[16];
  if (const std::uint32_t code = ObpsdbGetMachineId(machineId); code != 0) {
    return fail("cannot get the gateway's machine ID: " + ResultText(code));
  }
  std::uint8_t serverSecret[16];
  std::uint8_t clientSecret[16];
  if (ObpsdbRandomFill(serverSecret, sizeof(serverSecret)) != 0 ||
      ObpsdbRandomFill(clientSecret, sizeof(clientSecret)) != 0) {
    return fail("cannot make random secrets");
  }
  const std::uint32_t added = ObpsdbAddClient(name, serverSecret, clientSecret);
  std::string credentials;
  if (added == 0) {
    const std::string id = NetworkHex(machineId);
    const std::string server = NetworkHex(serverSecret);
    const std::string client = NetworkHex(clientSecret);
    credentials = json
                      ? "{\"name\": \"" + name + "\", \"machine_id\": \"" + id + "\", \"server_secret\": \"" +
                            server + "\", \"client_secret\": \"" + client + "\"}\n"
                      : "name=" + name + "\nmachine_id=" + id + "\nserver_secret=" + server +
                            "\nclient_secret=" + client + "\n";
  }
  OPENSSL_cleanse(serverSecret, sizeof(serverSecret));
  OPENSSL_cleanse(clientSecret, sizeof(clientSecret));
  switch (added) {
    case 0:
      break;
    case kObpsdbClientExists:
      return fail("a client named '" + name + "' is already registered (names ignore letter case)");
    case kObpsdbOutOfReach:
      return fail(
          "the database holds too many client names for the gateway to find a new one; remove unused "
          "clients");
    default:
      return fail("cannot register '" + name + "': " + ResultText(added));
  }

  if (outFd >= 0) {
    const bool written = WriteAll(outFd, credentials) && ::fsync(outFd) == 0;
    const bool closed = ::close(outFd) == 0;
    outFd = -1;
    OPENSSL_cleanse(credentials.data(), credentials.size());
    if (!written || !closed) {
      const int error = errno;
      // A registration whose credentials were not handed over is useless.
      (void)ObpsdbRemoveClient(name);
      ::unlink(outPath);
      (void)std::fprintf(stderr, "obgwctl client add: cannot write %s: %s; '%s' was not registered\n",
                         outPath, std::strerror(error), name.c_str());
      return 1;
    }
    (void)std::printf("registered client '%s'; its credentials are in %s\n", name.c_str(), outPath);
    return 0;
  }
  (void)std::fputs(credentials.c_str(), stdout);
  OPENSSL_cleanse(credentials.data(), credentials.size());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int List(int argc, char** argv) {
  if (argc > 0) {
    if (IsHelp(argv[0])) {
      PrintUsage(stdout);
      return 0;
    }
    (void)std::fprintf(stderr, "obgwctl client list: unexpected argument '%s'\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  if (const std::uint32_t code = ObpsdbListClients(&names); code != 0) {
    (void)std::fprintf(stderr, "obgwctl client list: %s\n", ResultText(code).c_str());
    return 1;
  }
  for (const auto& name : names) {
    (void)std::printf("%s\n", name.c_str());
  }
  return 0;
}

int Restore(int argc, char** argv) {
  bool force = false;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--force") != 0) {
      (void)std::fprintf(stderr, "obgwctl client restore: unexpected argument '%s'\n", argv[i]);
      return 2;
    }
    force = true;
  }
  std::string report;
  const std::uint32_t code = ObpsdbRestore(force, &report);
  if (code != 0) {
    (void)std::fprintf(stderr, "obgwctl client restore: %s\n",
                       report.empty() ? ResultText(code).c_str() : report.c_str());
    return 1;
  }
  (void)std::printf("%s\n", report.c_str());
  return 0;
}

int Remove(int argc, char** argv) {
  if (argc > 0 && IsHelp(argv[0])) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc != 1) {
    (void)std::fprintf(stderr, "obgwctl client remove: exactly one client NAME is required\n");
    return 2;
  }
  const std::string name = argv[0];
  switch (const std::uint32_t code = ObpsdbRemoveClient(name)) {
    case 0:
      (void)std::printf("removed client '%s'\n", name.c_str());
      return 0;
    case ENOENT:
      (void)std::fprintf(stderr, "obgwctl client remove: no client named '%s'\n", name.c_str());
      return 1;
    case kObpsdbBadName:
      (void)std::fprintf(stderr, "obgwctl client remove: '%s' is not a client's name\n", name.c_str());
      return 1;
    default:
      (void)std::fprintf(stderr, "obgwctl client remove: %s\n", ResultText(code).c_str());
      return 1;
  }
}

}  // namespace

int RunClientCommand(int argc, char** argv) {
  if (argc < 1) {
    PrintUsage(stderr);
    return 2;
  }
  if (IsHelp(argv[0])) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(argv[0], "add") == 0) {
    return Add(argc - 1, argv + 1);
  }
  if (std::strcmp(argv[0], "list") == 0) {
    return List(argc - 1, argv + 1);
  }
  if (std::strcmp(argv[0], "remove") == 0) {
    return Remove(argc - 1, argv + 1);
  }
  if (std::strcmp(argv[0], "restore") == 0) {
    return Restore(argc - 1, argv + 1);
  }
  (void)std::fprintf(stderr, "obgwctl client: unknown command '%s'\n", argv[0]);
  PrintUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
