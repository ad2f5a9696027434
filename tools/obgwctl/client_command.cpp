// obgwctl client: registers remote clients in the registration database and
// hands each its credentials once.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_value.h"
#include "common/shared_string.h"
#include "config/registry_key.h"
#include "registration/obpsdb.h"
#include "tls/server_credentials.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

// IsValidName enforces this limit, and the usage text and add's error message print it, so
// changing it here keeps all three in step. A name of 64 characters passes and one of 65 is
// refused.
constexpr std::size_t kMaxNameLength = 64;

// Callers pass stdout when help was asked for and stderr after a mistake, so redirected output
// stays free of usage text when a command fails. The two trailing arguments fill %zu and %s in
// that order; a new placeholder in the text needs its argument at the matching place.
void PrintUsage(FILE* out) {
  (void)std::fprintf(
      out,
      "Usage: obgwctl client add NAME [--json] [--out FILE] [--qr] [--key KEY] [--port N]\n"
      "                          [--address A]\n"
      "       obgwctl client list\n"
      "       obgwctl client remove NAME\n"
      "       obgwctl client restore [--force]\n"
      "\n"
      "Registers the remote clients that may log in to the gateway.\n"
      "\n"
      "  add NAME      makes two random 16-byte secrets for a new client and prints what the\n"
      "                client needs: its name, the gateway's machine ID and both secrets\n"
      "                (32 lower-case hex digits each), and to pair it with this gateway: the\n"
      "                SHA-256 fingerprint of the gateway's certificate (made now if the gateway\n"
      "                has none yet), its port and, when known, its external address. They are\n"
      "                shown this once only. The format is in docs/protocol.md.\n"
      "    --json      print it as one JSON object (name=value lines otherwise)\n"
      "    --out FILE  write the same to a new file of mode 0600 instead of printing it; JSON\n"
      "                when FILE ends in .json\n"
      "    --qr        also print it as a QR code on the terminal, for a phone to scan\n"
      "    --key KEY   the gateway's configuration key, for its port (\"StaticExternalPort\", else\n"
      "                \"$ExternalPort\") and external address (\"ExternalIPAddress\", else\n"
      "                \"$ExternalIPAddress\")\n"
      "    --port N    the port to hand over (default: from --key, else none)\n"
      "    --address A the address to hand over (default: from --key, else none)\n"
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

// The bare word "help" counts too. The subcommands test their arguments with this before reading
// them as names, so "add help" and "remove help" print the usage instead of acting on a client
// called help.
bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "help") == 0;
}

// The ranges are spelled out rather than left to isalnum, so the locale has no say and bytes above
// 0x7F are refused. Line breaks and '=' are refused as well, which keeps the name=value form of
// the credentials unambiguous. Letter case is not looked at here: "Phone" and "phone" both pass,
// and a clash shows only when ObpsdbAddClient answers kObpsdbClientExists.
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

// One number carries two kinds of result: the kObpsdb codes and plain errno values. Codes with no
// text of their own reach strerror in the default branch, so a new kObpsdb code needs a case here
// to get a meaningful message.
std::string ResultText(std::uint32_t code) {
  switch (code) {
    case kObpsdbDamaged: {
      std::string report;
      // The check is run again to get its detailed report. The report is used only when this
      // second run also finds damage; otherwise the database has changed since the first answer
      // and the general sentence is returned.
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
    case ENOSPC:
    case EDQUOT:
      // The strerror text is copied into a std::string first, since the rest of the message is
      // joined on with +.
      return std::string(std::strerror(static_cast<int>(code))) + ": the file system of " +
             Obpsdb().DataDirectory() +
             " is full; the database was left as it was (free some space and try again)";
    default:
      return std::strerror(static_cast<int>(code));
  }
}

// Takes 16 bytes and gives 32 lower-case digits, after GuidToNetworkOrder has set the byte order.
// Add uses it for the machine ID and both secrets, so all three are written in the same order.
std::string NetworkHex(const std::uint8_t* guidLayout) {
  std::uint8_t bytes[16];
  GuidToNetworkOrder(guidLayout, bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0xA7 gives index 10, 'a', then index 7, '7'.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about
  // to go out of scope.
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return text;
}

// What a client needs to pair with this gateway besides its secrets.
struct Pairing {
  // Either "sha256:" followed by the hex digest or empty; Add leaves the field out of the
  // credentials when it is empty.
  std::string fingerprint;
  // Empty when unknown: a guessed port would send the client astray.
  std::string port;
  // Free text that is not checked for form, which is why the JSON output passes it through
  // JsonQuote. Empty when unknown.
  std::string address;
};

// The digit test comes first because atoi would accept a sign, leading blanks or trailing text.
// The limit of five characters keeps the value at 99999 or less, well inside an int. "00080"
// passes as 80, while "0" and "65536" fail the range test.
bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::atoi(text.c_str());
  return value >= 1 && value <= 65535;
}

// The SHA-256 fingerprint of the certificate the gateway serves, found or
// made the way the gateway does it; empty, with a reason, when there is none.
std::string GatewayFingerprint(std::string& reason) {
  ServerCredentials credentials;
  // The certificate code reports its steps on standard output, which may
  // carry the credentials here: they go to standard error meanwhile.
  (void)std::fflush(stdout);
  // The duplicate remembers where standard output really goes so that it can be put back. The
  // flush before the switch sends text already buffered to its proper place; the flush after
  // Acquire pushes the certificate code's text out while descriptor 1 still points at standard
  // error. Without the second one that text would surface later among the credentials.
  const int savedStdout = ::dup(STDOUT_FILENO);
  if (savedStdout >= 0) {
    (void)::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  const std::uint32_t status = credentials.Acquire(CertificateName().c_str());
  (void)std::fflush(stdout);
  if (savedStdout >= 0) {
    (void)::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
  }
  if (status != SEC_E_OK || credentials.CredentialsHandle() == nullptr) {
    reason = "no server certificate could be found or made";
    return "";
  }
  // The get0 call lends the certificate without passing ownership, so it is not freed here, and it
  // must be used while the credentials object is still alive.
  X509* certificate = SSL_CTX_get0_certificate(credentials.CredentialsHandle());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    reason = "the server certificate cannot be hashed";
    return "";
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "sha256:";
  // SHA-256 gives 32 bytes, so the result is 7 characters of prefix and 64 digits, 71 in all.
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

// The port and external address that the configuration under key names.
bool ReadPairingFromKey(const char* key, Pairing& pairing, std::string& error) {
  RegistryKey registry;
  // Only a key that cannot be opened is an error. Missing or unusable values leave the fields of
  // pairing as they were, and the answer is still true.
  if (!registry.Open(key, true)) {
    error = "cannot open the key " + std::string(key) + ": " + registry.LastError();
    return false;
  }
  SharedString value;
  // The first name with a usable port wins. A StaticExternalPort of "0" fails IsPort, so the loop
  // goes on to $ExternalPort rather than stopping without a port.
  for (const char* name : {"StaticExternalPort", "$ExternalPort"}) {
    if (registry.QueryText(name, value) && IsPort(value.c_str())) {
      // Going through a number drops leading zeros, so "00443" becomes "443". The JSON output
      // writes the port unquoted, and JSON does not allow a number to start with zero.
      pairing.port = std::to_string(std::atoi(value.c_str()));
      break;
    }
  }
  for (const char* name : {"ExternalIPAddress", "$ExternalIPAddress"}) {
    if (registry.QueryText(name, value) && !value.isEmpty()) {
      pairing.address = value.c_str();
      break;
    }
  }
  return true;
}

// The QR code of text on a terminal: two module rows per line in half
// blocks, black on white whatever the terminal's colours, with the quiet
// zone of four modules that scanners need.
bool PrintQrCode(const std::string& text, FILE* out) {
  // Version 0 lets the library pick the smallest symbol that holds the text. It returns null when
  // there is none, as with text that is too long, and the function then answers false. The
  // unique_ptr frees the code on every way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                       QRcode_free);
  if (!code) {
    return false;
  }
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  // Takes coordinates that include the quiet zone and shifts them to the symbol's own. Everything
  // outside the symbol counts as light, which draws the margin and also lets the loop below ask
  // for a row past the end. The lowest bit of each data byte tells whether the module is dark.
  auto dark = [&](int row, int column) {
    row -= kQuiet;
    column -= kQuiet;
    return row >= 0 && row < width && column >= 0 && column < width &&
           (code->data[row * width + column] & 1) != 0;
  };
  std::string lines;
  // A symbol's width is odd, so size is odd too and the last line has only one real row. With a
  // width of 21, size is 29 and 15 lines are printed; the last pairs row 28 with row 29, which
  // dark reports as light.
  for (int row = 0; row < size; row += 2) {
    // Colours are set and reset on each line, so the white background does not run on past the
    // line break.
    lines += "\033[30;47m";
    for (int column = 0; column < size; ++column) {
      const bool top = dark(row, column);
      const bool bottom = dark(row + 1, column);
      // The glyph paints the dark half in the black foreground and leaves the other half to the
      // white background: full block for both, upper or lower half block for one, a blank for
      // neither.
      lines += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    lines += "\033[0m\n";
  }
  return std::fputs(lines.c_str(), out) >= 0;
}

// The order of steps matters. Arguments are checked before anything is created, the output file is
// claimed next, then the pairing data and secrets are gathered, the file is written, and only then
// is the client registered. Exit status 2 means wrong arguments, 1 a failure later on.
int Add(int argc, char** argv) {
  std::string name;
  bool json = false;
  bool qr = false;
  const char* outPath = nullptr;
  const char* key = nullptr;
  const char* port = nullptr;
  const char* address = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(stdout);
      return 0;
    }
    // An option given last without its value matches none of the value branches, and its leading
    // '-' keeps it from being taken as the name, so it ends up as an unexpected argument. A second
    // name ends there too.
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--qr") == 0) {
      qr = true;
    } else if (std::strcmp(argv[i], "--out") == 0 && hasValue) {
      outPath = argv[++i];
    } else if (std::strcmp(argv[i], "--key") == 0 && hasValue) {
      key = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      port = argv[++i];
    } else if (std::strcmp(argv[i], "--address") == 0 && hasValue) {
      address = argv[++i];
    } else if (argv[i][0] != '-' && name.empty()) {
      name = argv[i];
    } else {
      (void)std::fprintf(stderr, "obgwctl client add: unexpected argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
  }
  if (port != nullptr && !IsPort(port)) {
    (void)std::fprintf(stderr, "obgwctl client add: --port '%s' is not a port (1 to 65535)\n", port);
    return 2;
  }
  if (outPath != nullptr) {
    const std::string path = outPath;
    // The length test must come first: on a shorter path size() - 5 would wrap around and compare
    // would throw. For "x.json", 6 characters, the comparison starts at position 1.
    json = json || (path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0);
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
    // O_EXCL makes the open fail if anything already has that name, a symbolic link included. The
    // unlink calls further down rely on this: the file they delete is one this run created.
    outFd = ::open(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (outFd < 0) {
      (void)std::fprintf(stderr, "obgwctl client add: cannot create %s: %s\n", outPath,
                         errno == EEXIST ? "the file exists (not overwritten)" : std::strerror(errno));
      return 1;
    }
  }
  // For use only after the open above has succeeded, since it deletes outPath. It captures outFd
  // by reference and so sees the -1 set once the file is closed, but it still unlinks, so a
  // refused registration leaves no credentials file behind.
  auto fail = [&](const std::string& message) {
    (void)std::fprintf(stderr, "obgwctl client add: %s\n", message.c_str());
    if (outFd >= 0) {
      ::close(outFd);
    }
    if (outPath != nullptr) {
      ::unlink(outPath);
    }
    return 1;
  };

  Pairing pairing;
  if (key != nullptr) {
    std::string error;
    if (!ReadPairingFromKey(key, pairing, error)) {
      return fail(error);
    }
  }
  // Applied after the key's values so that the command line wins. An empty --address likewise
  // replaces the key's address, and the field is then left out.
  if (port != nullptr) {
    pairing.port = std::to_string(std::atoi(port));
  }
  if (address != nullptr) {
    pairing.address = address;
  }
  std::string reason;
  pairing.fingerprint = GatewayFingerprint(reason);
  if (pairing.fingerprint.empty()) {
    // Still usable: the client then pins the certificate on first use.
    (void)std::fprintf(stderr, "obgwctl client add: warning: %s; the credentials carry no fingerprint\n",
                       reason.c_str());
  }

  std::uint8_t machineId[16];
  if (const std::uint32_t code = ObpsdbGetMachineId(machineId); code != 0) {
    return fail("cannot get the gateway's machine ID: " + ResultText(code));
  }
  // The raw arrays go to ObpsdbAddClient as they are, while the client's copy passes through
  // NetworkHex. Both must come from the same arrays, or the client would hold secrets that differ
  // from the registered ones.
  std::uint8_t serverSecret[16];
  std::uint8_t clientSecret[16];
  if (ObpsdbRandomFill(serverSecret, sizeof(serverSecret)) != 0 ||
      ObpsdbRandomFill(clientSecret, sizeof(clientSecret)) != 0) {
    return fail("cannot make random secrets");
  }
  std::string credentials;
  {
    const std::string id = NetworkHex(machineId);
    const std::string server = NetworkHex(serverSecret);
    const std::string client = NetworkHex(clientSecret);
    if (json) {
      // The object is left open here, because the optional fields each bring their own leading
      // comma and the closing brace is added last.
      credentials = "{\"name\": " + JsonQuote(name) + ", \"machine_id\": \"" + id +
                    "\", \"server_secret\": \"" + server + "\", \"client_secret\": \"" + client + "\"";
      if (!pairing.fingerprint.empty()) {
        credentials += ", \"fingerprint\": \"" + pairing.fingerprint + "\"";
      }
      if (!pairing.port.empty()) {
        credentials += ", \"port\": " + pairing.port;
      }
      if (!pairing.address.empty()) {
        credentials += ", \"address\": " + JsonQuote(pairing.address);
      }
      credentials += "}\n";
    } else {
      credentials = "name=" + name + "\nmachine_id=" + id + "\nserver_secret=" + server +
                    "\nclient_secret=" + client + "\n";
      if (!pairing.fingerprint.empty()) {
        credentials += "fingerprint=" + pairing.fingerprint + "\n";
      }
      if (!pairing.port.empty()) {
        credentials += "port=" + pairing.port + "\n";
      }
      if (!pairing.address.empty()) {
        credentials += "address=" + pairing.address + "\n";
      }
    }
  }
  // The hand-over is written before the registration: a client registered
  // whose credentials could not be written would have to be removed again,
  // and on a full disk that removal could fail too.
  if (outFd >= 0) {
    // The first error is the one kept: close is called in any case, but its errno counts only if
    // the write and fsync succeeded. The fsync and the checked close bring out errors that a
    // buffered write can hide, before the client is registered.
    int error = WriteAll(outFd, credentials.data(), credentials.size());
    if (error == 0 && ::fsync(outFd) != 0) {
      error = errno;
    }
    if (::close(outFd) != 0 && error == 0) {
      error = errno;
    }
    // The descriptor is closed by now and its number may be used again, so fail must not close it
    // a second time.
    outFd = -1;
    if (error != 0) {
      OPENSSL_cleanse(serverSecret, sizeof(serverSecret));
      OPENSSL_cleanse(clientSecret, sizeof(clientSecret));
      OPENSSL_cleanse(credentials.data(), credentials.size());
      ::unlink(outPath);
      (void)std::fprintf(stderr, "obgwctl client add: cannot write %s: %s; '%s' was not registered\n",
                         outPath, std::strerror(error), name.c_str());
      return 1;
    }
  }
  const std::uint32_t added = ObpsdbAddClient(name, serverSecret, clientSecret);
  // The raw secrets are wiped whatever the result, as nothing below needs them. The text is wiped
  // here only on failure; after a success it still has to be printed and perhaps drawn as a QR
  // code, and is wiped after that.
  OPENSSL_cleanse(serverSecret, sizeof(serverSecret));
  OPENSSL_cleanse(clientSecret, sizeof(clientSecret));
  if (added != 0) {
    OPENSSL_cleanse(credentials.data(), credentials.size());
  }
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

  if (outPath != nullptr) {
    (void)std::printf("registered client '%s'; its credentials are in %s\n", name.c_str(), outPath);
  } else {
    (void)std::fputs(credentials.c_str(), stdout);
  }
  // The code holds the same text as the hand-over, JSON or lines, and goes to standard output even
  // with --out. Failing to draw it is only a warning, because the client is registered and its
  // credentials are already handed over.
  if (qr && !PrintQrCode(credentials, stdout)) {
    (void)std::fprintf(stderr, "obgwctl client add: the credentials do not fit a QR code\n");
  }
  OPENSSL_cleanse(credentials.data(), credentials.size());
  // Printed text may still sit in the buffer, so a full disk or closed pipe can show up only at
  // this flush. Status 1 then means the output was lost; the client stays registered.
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
  // Nothing is printed unless the whole list was read, so a script does not mistake part of it for
  // all clients.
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
  // ObpsdbRestore fills the report with the text to show, on success and on failure alike. If it
  // fails with an empty report, ResultText explains the code instead.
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
  // The name is not checked with IsValidName first; the database decides, answering kObpsdbBadName
  // for a name it does not take as a client's and ENOENT for one it does not hold.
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

// Each subcommand gets the arguments after its own name, and its return value becomes the exit
// status. A missing or unknown subcommand gives 2 with the usage on standard error, while a
// request for help gives 0.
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
