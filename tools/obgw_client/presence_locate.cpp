/*
 * Turns name=value text into checked settings, asks the gateway for its sealed address with them,
 * and opens the answer. LoadPresenceSettings reads the file and hands its text to
 * ParsePresenceSettings. LocateGateway then sends the request and passes the reply through the
 * record key and IsPrintableGatewayUrl, while DescribeLocateFailure puts a failed request into
 * words. ParseGatewayUrl is a separate, stricter step that splits an address into host and port.
 */
#include "tools/obgw_client/presence_locate.h"

#include <arpa/inet.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/presence/xmpp_address_request.h"
#include "platform/presence/xmpp_presence.h"

namespace obgw::client {

namespace {

// The strip set includes '\r', so a file with CRLF line ends parses like one with LF. Text made of
// blanks alone gives "".
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Decimal digits only, no leading zero, value in [low, high].
bool ParseBoundedNumber(const std::string& text, long low, long high, long& value) {
  // Nine digits at most keep std::stol within even a 32-bit long (999999999 is below 2147483647),
  // so it cannot throw. A sign or a blank fails the digit test; a single "0" goes on to the range
  // check.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  // value is already written when the range check fails, so callers must look at the result first.
  value = std::stol(text);
  return value >= low && value <= high;
}

std::string LineError(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

bool ParsePresenceSettings(const std::string& text, PresenceSettings& out, std::string& error) {
  // Each name here needs a branch in the chain below; without one its line would be accepted and
  // silently ignored.
  static const std::set<std::string> kKnown = {"account", "password",    "gateway",    "server",
                                               "ca-file", "fingerprint", "record-key", "timeout"};
  // Filled locally and copied to out at the very end, so a refused text leaves the caller's
  // settings as they were.
  PresenceSettings settings;
  std::set<std::string> seen;
  std::string server;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    // Skipped lines count too, so the number in a message matches the line in an editor.
    ++number;
    const std::string line = Trimmed(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The first '=' splits the line, so a value may hold another: "password=a=b" gives "a=b".
    // Blanks at either end of a value are lost, even in a password.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = LineError(number, "not a name=value line");
      return false;
    }
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    // Names come from the file's author; values may be secrets and are never
    // quoted back.
    if (kKnown.count(name) == 0) {
      error = LineError(number, "unknown name '" + name + "'");
      return false;
    }
    if (!seen.insert(name).second) {
      error = LineError(number, "'" + name + "' is given twice");
      return false;
    }
    if (name == "account") {
      settings.account = value;
      if (PrlUtil::parseParleyId(value).empty()) {
        error = LineError(number, "account is not an ID of the form account@domain");
        return false;
      }
    } else if (name == "password") {
      settings.password = value;
    } else if (name == "gateway") {
      settings.gateway = value;
      if (PrlUtil::parseParleyId(value).empty()) {
        error = LineError(number, "gateway is not an ID of the form account@domain");
        return false;
      }
    } else if (name == "server") {
      server = value;
      if (value.empty() || !ParsePrlServer(value, settings.options)) {
        error = LineError(number, "server is not host, host:port or [IPv6]:port");
        return false;
      }
    } else if (name == "ca-file") {
      settings.options.caFile = value;
    } else if (name == "fingerprint") {
      const std::string hex = NormalizeFingerprint(value);
      // The size holds the digest to 32 bytes; the look at the raw value refuses characters other
      // than hex digits and colons, whatever normalizing does with them.
      if (hex.size() != 64 || value.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) {
        error = LineError(number, "fingerprint is not a SHA-256 fingerprint (64 hex digits, colons allowed)");
        return false;
      }
      settings.options.certFingerprint = hex;
    } else if (name == "record-key") {
      if (!ParseRecordKeyText(value, settings.recordKey)) {
        error = LineError(number, "record-key is not 32 hex digits");
        return false;
      }
    } else if (name == "timeout") {
      long seconds = 0;
      // The upper bound also keeps LocateGateway's conversion to milliseconds within an int: 3600
      // * 1000 is 3600000.
      if (!ParseBoundedNumber(value, 1, 3600, seconds)) {
        error = LineError(number, "timeout is not a number of seconds from 1 to 3600");
        return false;
      }
      settings.timeoutSeconds = static_cast<int>(seconds);
    }
  }
  // Only the presence of the line counts here: "password=" passes this loop and is caught by the
  // check after it. The other three had their values checked on their own lines.
  for (const char* name : {"account", "password", "gateway", "record-key"}) {
    if (seen.count(name) == 0) {
      error = std::string("no ") + name + "= line";
      return false;
    }
  }
  if (settings.password.empty()) {
    error = "the password is empty";
    return false;
  }
  out = settings;
  return true;
}

bool LoadPresenceSettings(const std::string& path, PresenceSettings& out, std::string& error,
                          std::string& warning) {
  warning.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the file";
    return false;
  }
  struct stat status {};
  // A failed stat just means no warning. The warning is set before parsing, so it stands even when
  // the text is then refused.
  if (::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    warning = std::string("the file is readable by ") +
              ((status.st_mode & S_IROTH) != 0 ? "others" : "its group") + " (mode " + mode +
              ") but holds the account's password and the record key; chmod 600 it";
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  return ParsePresenceSettings(contents.str(), out, error);
}

std::string DescribeLocateFailure(int code, const PresenceSettings& settings) {
  const std::string server =
      settings.options.serverHost.empty()
          ? "the presence server of " + settings.account.substr(settings.account.find('@') + 1)
          : "the presence server " + settings.options.serverHost + ":" +
                std::to_string(settings.options.serverPort);
  switch (code) {
    case kPrlNotAuthorized:
      return server + " refused the sign-in of " + settings.account + " (wrong account or password)";
    case kPrlCertificateRejected:
      return "the certificate of " + server + " was rejected (check ca-file or fingerprint)";
    case kPrlConnectFailed:
      return "cannot connect to " + server;
    case kPrlStreamFailed:
      return server + " broke off the stream";
    case kPrlTimeout:
      return "no answer from the gateway " + settings.gateway + " within " +
             std::to_string(settings.timeoutSeconds) + " s (is it signed in, with presence on?)";
    case kPrlServerRefused:
      return "the request to " + settings.gateway + " was refused (no gateway answers at that ID)";
    case kPrlInvalidArgument:
      return "the account or gateway ID is not valid";
    default: {
      char text[16];
      (void)std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
      return std::string("the address request failed (error ") + text + ")";
    }
  }
}

LocateOutcome LocateGateway(const PresenceSettings& settings, std::string& address, std::string& message) {
  address.clear();
  message.clear();
  XmppAddressAnswer answer;
  const int code = AskGatewayAddress(settings.options, settings.account, settings.password, settings.gateway,
                                     settings.timeoutSeconds * 1000, answer);
  if (code != kPrlOk) {
    message = DescribeLocateFailure(code, settings);
    return LocateOutcome::kFailed;
  }
  // A status text ends the call before answer.data is looked at, so the record key plays no part
  // in it.
  if (!answer.status.empty()) {
    // Any account may answer; keep its text from steering the terminal.
    message = answer.status;
    for (char& c : message) {
      if (c < ' ' || c > '~') {
        c = '?';
      }
    }
    return LocateOutcome::kStatus;
  }
  std::string opened;
  if (!OpenAddressRecord(settings.recordKey, answer.data, opened)) {
    message =
        "the gateway's answer does not open with this record key (is record-key the gateway's "
        "AddressRecordKey?)";
    return LocateOutcome::kFailed;
  }
  if (!IsPrintableGatewayUrl(opened)) {
    message = "the gateway's answer opened, but to something other than an https:// address";
    return LocateOutcome::kFailed;
  }
  address = opened;
  return LocateOutcome::kLocated;
}

bool IsPrintableGatewayUrl(const std::string& url) {
  static const std::string kScheme = "https://";
  if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  for (const char c : url) {
    if (c <= ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

bool ParseGatewayUrl(const std::string& url, std::string& host, std::string& port) {
  static const std::string kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  const std::string rest = url.substr(kScheme.size());
  // An IPv6 address is bracketed, since its colons would run into the port's.
  const bool bracketed = !rest.empty() && rest.front() == '[';
  // In "[::1]:80" the "]:" is at 4, so colon is 5 and the address is the 3 characters from index
  // 1. Without "]:", npos + 1 wraps to 0, which the next test refuses; in the plain form 0 means
  // an empty host.
  const std::size_t colon = bracketed ? rest.find("]:") + 1 : rest.find(':');
  if (colon == std::string::npos || colon == 0) {
    return false;
  }
  const std::string address = bracketed ? rest.substr(1, colon - 2) : rest.substr(0, colon);
  const std::string portText = rest.substr(colon + 1);
  long value = 0;
  if (!ParseBoundedNumber(portText, 1, 65535, value)) {
    return false;
  }
  if (bracketed) {
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return false;
    }
    host = address;
    port = portText;
    return true;
  }
  int parts = 0;
  std::size_t start = 0;
  // Each turn takes the text up to the next dot, or the rest. An empty part is no number, so
  // "1..0.1" and a trailing dot are refused; the count after the loop catches too few or too many
  // parts.
  while (true) {
    const std::size_t dot = address.find('.', start);
    const std::string part =
        address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long octet = 0;
    if (!ParseBoundedNumber(part, 0, 255, octet)) {
      return false;
    }
    ++parts;
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts != 4) {
    return false;
  }
  host = address;
  port = portText;
  return true;
}

}  // namespace obgw::client
