/*
 * Judges the gateway's stored settings against one constant table and words each finding as a line
 * of text. A table row ties a setting's name, form, default, range and need to a check function,
 * which takes the value's text and returns an empty string when there is nothing to report.
 * CheckSettingValues first goes through the stored values, finds the row of each by name and runs
 * its check, then goes through the rows to find needed settings that are not stored. The checks
 * only report: numbers and lists they parse are dropped after the verdict, and nothing is kept
 * between calls, so they can run in any order.
 */
#include "service/settings_table.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>

#include "common/shared_string.h"
#include "common/text.h"
#include "config/registry_key.h"
#include "config/scrambler.h"
#include "gateway/relay_ports.h"
#include "platform/portctrl/port_ctrl.h"
#include "platform/presence/presence_library.h"

namespace obgw {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Accepts one optional sign followed by digits to the end, so "-5" and "+5" pass while "12x",
// "1.5" and " 5" do not. It judges the form alone, not the size or the sign; callers that care
// about those test them separately.
bool IsCleanDecimal(const std::string& text) {
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // True for a lone sign and for empty text. Reading text[0] of an empty std::string is allowed
  // and yields the null character, so i is then 0, which equals the size.
  if (i >= text.size()) {
    return false;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

// atoi's reading ("abc" is 0, "12x" is 12), said when it is not what was written.
std::string AtoiRule(const std::string& text) {
  // Clean text draws no message whatever its value, "-5" included; the rows using this rule state
  // no range.
  if (IsCleanDecimal(text)) {
    return {};
  }
  // atoi skips leading white space and stops at the first character that does not fit, so " 60" is
  // reported as read as 60 and "1.5" as read as 1.
  return Quoted(text) + " is not a decimal number; the gateway reads it as " +
         std::to_string(std::atoi(text.c_str()));
}

// strtoul's reading, for the presence client's numbers.
std::string StrtoulRule(const std::string& text) {
  // The minus sign is singled out because strtoul accepts it and wraps the result instead of
  // failing. "+5" still passes.
  if (IsCleanDecimal(text) && text[0] != '-') {
    return {};
  }
  // The cast keeps the low 32 bits, so "-1" is reported as 4294967295.
  return Quoted(text) + " is not a decimal number; the gateway reads it as " +
         std::to_string(static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10)));
}

// A port as the listener reads it: strtol's leading number, kept when it is 0 to 65535, else the default.
std::string PortRule(const std::string& text, long& port, const char* fallback) {
  // port is written even when a problem is returned; the callers use it only after an empty
  // result. fallback appears in the message alone and is never parsed.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good port look out of range.
  errno = 0;
  port = std::strtol(text.c_str(), &end, 10);
  // The range is tested before the form, so "70000x" is reported as falling back to the default,
  // not as being read as 70000.
  if (errno == ERANGE || port < 0 || port > 65535) {
    return Quoted(text) + " is not a port number (0 to 65535); the gateway uses " + fallback;
  }
  // With no digits at all strtol returns 0 and leaves end at the start, so "abc" passes the range
  // test above with port 0. This test must precede the next one, which would also catch "abc" but
  // without saying that the system then chooses the port.
  if (end == text.c_str()) {
    return Quoted(text) +
           " is not a decimal number; the gateway reads it as 0 and listens on a port the system chooses";
  }
  // Here some digits were read and something follows them: "8080x" is reported as read as 8080.
  if (*end != '\0') {
    return Quoted(text) + " is not a decimal number; the gateway reads it as " + std::to_string(port);
  }
  return {};
}

// Adds one finding to PortRule: a well-formed 0 is a valid port there, but leaves remote clients
// without a known port to connect to.
std::string CheckStaticPort(const std::string& text) {
  long port = 0;
  std::string problem = PortRule(text, port, "59392");
  if (problem.empty() && port == 0) {
    return "0 lets the system choose the port: remote clients cannot know it";
  }
  return problem;
}

// Splits the text at the dash and runs PortRule on each side; without a dash the single port is
// both ends of the range. "59392-59519" gives low 59392 and high 59519. A missing end, as in
// "59392-", leaves empty text for the second call, which PortRule reports as not a number.
std::string CheckDynamicPorts(const std::string& text) {
  // The search skips a leading minus sign so that it is not taken for the range dash: "-5" has no
  // dash then, is read whole as -5 and fails the range test.
  const std::size_t dash = text.find('-', text[0] == '-' ? 1 : 0);
  long low = 0;
  long high = 0;
  std::string problem = PortRule(text.substr(0, dash), low, "59392-59519");
  if (problem.empty() && dash != std::string::npos) {
    // This runs only when the low end was good. The else branch also covers a bad low end, where
    // high no longer matters because the problem is returned below.
    problem = PortRule(text.substr(dash + 1), high, "59392-59519");
  } else {
    high = low;
  }
  // PortRule's wording speaks of one end only, so it is replaced by a message that quotes the
  // whole setting.
  if (!problem.empty()) {
    return Quoted(text) + " is not a port or a range of ports; the gateway uses 59392-59519";
  }
  // Equal ends are a range of one port and pass; "6000-5000" is reported.
  if (high < low) {
    return Quoted(text) + " is an empty range; the gateway cannot listen";
  }
  return {};
}

// The read limits: whole decimal seconds, 0 to 86400; anything else keeps the default.
std::string CheckReadLimit(const std::string& text, const char* fallback) {
  std::uint64_t value = 0;
  // Empty text means the default and passes. 0 is within the range because the read limits use it
  // for "no limit".
  if (text.empty() || parseWholeNumber(text.c_str(), 0, 86400, value)) {
    return {};
  }
  return Quoted(text) + " is not a number of seconds from 0 to 86400; the gateway uses " + fallback;
}

// A whole decimal number from low to high, digits only; anything else keeps the default.
std::string CheckWhole(const std::string& text, std::uint64_t low, std::uint64_t high, const char* fallback) {
  // The bounds serve both the test and the message, so those two cannot disagree. The fallback is
  // only text and has to match the default given in the setting's row.
  std::uint64_t value = 0;
  if (parseWholeNumber(text.c_str(), low, high, value)) {
    return {};
  }
  return Quoted(text) + " is not a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
         "; the gateway uses " + fallback;
}

// A row's check receives the text alone, so these wrappers supply the bounds and the default. The
// last argument repeats the default shown in the same setting's row; change both together.
std::string CheckSend(const std::string& text) { return CheckReadLimit(text, "60"); }
std::string CheckRelayConnect(const std::string& text) { return CheckReadLimit(text, "10"); }
std::string CheckRelayRead(const std::string& text) { return CheckReadLimit(text, "60"); }
std::string CheckKeepTarget(const std::string& text) { return CheckWhole(text, 0, 1, "1"); }
std::string CheckFailureLimit(const std::string& text) { return CheckWhole(text, 0, 1000000, "10"); }
std::string CheckFailureWindow(const std::string& text) { return CheckWhole(text, 1, 86400, "60"); }
std::string CheckCooldown(const std::string& text) { return CheckWhole(text, 1, 86400, "300"); }
// 1ULL << 30 is the 1073741824 printed in the row's range. The unit is KiB, so the upper bound is
// 1 TiB.
std::string CheckEventFileSize(const std::string& text) { return CheckWhole(text, 0, 1ULL << 30, "10240"); }
std::string CheckMaxConnections(const std::string& text) { return CheckWhole(text, 1, 100000, "200"); }
std::string CheckEventFilesKept(const std::string& text) { return CheckWhole(text, 0, 100, "5"); }

std::string CheckFirstRead(const std::string& text) { return CheckReadLimit(text, "10"); }
std::string CheckHeadRead(const std::string& text) { return CheckReadLimit(text, "30"); }
std::string CheckBodyRead(const std::string& text) { return CheckReadLimit(text, "30"); }
std::string CheckIdle(const std::string& text) { return CheckReadLimit(text, "60"); }

// The list is built only to learn whether it parses; the ports in it are not looked at.
std::string CheckRelayPorts(const std::string& text) {
  PortList ports;
  if (!ports.parse(text)) {
    return Quoted(text) +
           " is not a list of ports and ranges (e.g. 8200,8096-8099) or *; the gateway relays "
           "to the media servers it finds only";
  }
  return {};
}

// Tells apart two outcomes: text with anything after the number gives the default, while a clean
// number outside the bounds is moved to the nearer bound. So "50ms" is reported as 1500, "50" as
// 100 and "20000" as 10000. Overflow needs no errno test, since strtol then returns the largest or
// smallest long, which clamps to the same bounds.
std::string CheckDiscoveryWait(const std::string& text) {
  char* end = nullptr;
  const long wait = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') {
    return Quoted(text) + " is not a decimal number; the gateway uses 1500";
  }
  if (wait < 100 || wait > 10000) {
    return Quoted(text) + " is out of bounds (100 to 10000); the gateway uses " +
           std::to_string(std::clamp(wait, 100L, 10000L));
  }
  return {};
}

// Bad form and bad range share one message because the consequence is the same. A number too large
// for long comes back as LONG_MAX and so fails the upper bound.
std::string CheckPingInterval(const std::string& text) {
  char* end = nullptr;
  const long milliseconds = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || milliseconds < 100 || milliseconds > 3600000) {
    return Quoted(text) +
           " is not a number of milliseconds from 100 to 3600000; with presence on the gateway does not "
           "start";
  }
  return {};
}

// Uses the presence client's own parser, so the accepted forms are decided there; the options it
// fills in are thrown away.
std::string CheckServer(const std::string& text) {
  PrlClientOptions options;
  if (!ParsePrlServer(text, options)) {
    return Quoted(text) + " is not host, host:port or [v6]:port; with presence on the gateway does not start";
  }
  return {};
}

// Counts hex digits and ignores all other characters, so 64 digits pass with or without colons
// between the bytes. Hex letters and digits in a prefix count too: "SHA256:" before a full
// fingerprint adds A, 2, 5 and 6, which makes 68 and is reported. The cast is needed because
// isxdigit is undefined for negative char values.
std::string CheckFingerprint(const std::string& text) {
  const auto digits = std::count_if(text.begin(), text.end(),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (digits != 64) {
    return Quoted(text) + " is not a SHA-256 fingerprint (64 hex digits); no server certificate will match";
  }
  return {};
}

// inet_pton returns 1 only for a full four-part address; host names and short forms such as "10.1"
// give 0. The finding is a warning, as the text is used regardless.
std::string CheckIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return Quoted(text) +
           " is not a dotted IPv4 address; the gateway takes it as its external address anyway";
  }
  return {};
}

// Anything but "0" means on, so "no" or "false" does the reverse of what it says; that is why
// every text other than "0" and "1" is reported. PresenceOn applies the same reading and has to
// stay in step with this message.
std::string CheckUseParley(const std::string& text) {
  if (text == "0" || text == "1") {
    return {};
  }
  return Quoted(text) + " turns presence publishing on (only exactly \"0\" turns it off)";
}

// The opposite rule to CheckUseParley: here unknown text means off, so "yes" is reported as having
// no effect.
std::string CheckOverwrite(const std::string& text) {
  if (text == "0" || text == "1") {
    return {};
  }
  return Quoted(text) + " leaves it off (only exactly \"1\" turns it on)";
}

// The parsed order is not used; only the parser's verdict counts, including its refusal of a
// repeated name.
std::string CheckRouterProtocols(const std::string& text) {
  std::vector<RouterProtocol> order;
  if (ParseRouterProtocols(text.c_str(), order)) {
    return {};
  }
  return Quoted(text) +
         " is not a list of \"upnp\", \"pcp\" and \"natpmp\" (each at most once); the gateway "
         "uses \"upnp pcp natpmp\"";
}

// Shared by the text and number checks; option is the obgwctl switch that writes the matching
// form. The result has no closing full stop, so CheckMaxClient can append the consequence.
std::string PlainHint(const std::string& text, const char* option) {
  return Quoted(text) + " is stored plain; the gateway reads only a scrambled value (set it with " + option +
         ")";
}

// Passes any text that decodes, even to an empty result; checks that need more build on this one.
std::string CheckScrambledText(const std::string& text) {
  SharedString decoded;
  if (!DecodeScrambledText(text.c_str(), decoded)) {
    // Chooses the wording when decoding fails. Ten or more characters, all hex digits, are taken
    // for a damaged scrambled value; anything else, such as "secret", for a value entered without
    // scrambling. This is a guess from the look of the text and affects the message only.
    const bool looksScrambled =
        text.size() >= 10 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    return looksScrambled ? "cannot be unscrambled (damaged or not written by obgwctl)"
                          : PlainHint(text, "--scramble");
  }
  return {};
}

// Decodes first and looks at the plain form only after a failure, so that a decimal number that
// does not decode gets the advice on how to store it. Each problem found here keeps the gateway
// from starting, and each message says so.
std::string CheckMaxClient(const std::string& text) {
  std::uint32_t number = 0;
  if (!DecodeScrambledNumber(text.c_str(), number)) {
    if (IsCleanDecimal(text)) {
      return PlainHint(text, "--scramble-number") + "; the gateway does not start";
    }
    return "cannot be unscrambled as a number; the gateway does not start";
  }
  // The range applies to the decoded number, and the message shows that number because the stored
  // text would tell the reader nothing: a decoded 40 is reported as "40 is out of bounds".
  if (number < 1 || number > 32) {
    return std::to_string(number) + " is out of bounds (1 to 32); the gateway does not start";
  }
  return {};
}

// An empty account can hide behind stored text that is not empty, so the empty test in
// CheckSettingValues does not find it; the value has to be decoded to tell.
std::string CheckParleyId(const std::string& text) {
  std::string problem = CheckScrambledText(text);
  if (problem.empty()) {
    SharedString decoded;
    // The result can be ignored, since CheckScrambledText has just decoded the same text
    // successfully.
    DecodeScrambledText(text.c_str(), decoded);
    if (decoded.isEmpty()) {
      return "is empty; with presence on the gateway does not start";
    }
  }
  return problem;
}

// Serves both record key rows. The length and digit tests apply to the decoded key, not to the
// stored text.
std::string CheckRecordKey(const std::string& text) {
  std::string problem = CheckScrambledText(text);
  if (problem.empty()) {
    SharedString decoded;
    DecodeScrambledText(text.c_str(), decoded);
    // An empty decoded value becomes "" without calling c_str on it, and then fails the length
    // test below.
    const std::string key = decoded.isEmpty() ? "" : decoded.c_str();
    if (key.size() != 32 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return "does not hold 32 hex digits; the gateway answers every address request Error_CannotOpenPort";
    }
  }
  return problem;
}

// For rows whose text has no rule to check. It exists so that each row has a callable check,
// because CheckSettingValues calls it without testing for null.
std::string CheckNothing(const std::string& /*text*/) { return {}; }

// The rows, in the order of docs/configuration.md.
const std::array kRows = {
    SettingRow{"EventSource", SettingForm::kText, "none", "", SettingNeed::kRequired,
               "event source of the service's events", CheckNothing},
    SettingRow{"AccessEventSource", SettingForm::kText, "access lines are not reported", "",
               SettingNeed::kOptional, "event source of the access log lines", CheckNothing},
    SettingRow{"MaxClient", SettingForm::kScrambledNumber, "none", "1 to 32", SettingNeed::kRequired,
               "most sessions at a time", CheckMaxClient},
    SettingRow{"SessionTimeout", SettingForm::kDecimal, "60", "", SettingNeed::kOptional,
               "seconds a session lives without renewal", AtoiRule},
    SettingRow{"UseParley", SettingForm::kText, "presence publishing off", "off only for exactly \"0\"",
               SettingNeed::kOptional, "presence publishing", CheckUseParley},
    SettingRow{"ParleyID", SettingForm::kScrambledText, "none", "", SettingNeed::kRequiredWithPresence,
               "presence account", CheckParleyId},
    SettingRow{"ParleyPasswd", SettingForm::kScrambledText, "none", "", SettingNeed::kRequiredWithPresence,
               "password of the presence account", CheckScrambledText},
    SettingRow{"ParleyAppGUID", SettingForm::kText, "none", "", SettingNeed::kOptional,
               "application identifier at the presence login", CheckNothing},
    SettingRow{"ExternalIPAddress", SettingForm::kText, "learned; the router is probed", "dotted IPv4",
               SettingNeed::kOptional, "the gateway's external address", CheckIPv4},
    SettingRow{"DenySuspendRequest", SettingForm::kDecimal, "keep the system awake", "",
               SettingNeed::kOptional, "0 lets the system sleep when idle", AtoiRule},
    SettingRow{"InitialWaitTime", SettingForm::kDecimal, "no waiting", "", SettingNeed::kOptional,
               "router probe wait after boot, seconds since system start", AtoiRule},
    SettingRow{"ResumeWaitTime", SettingForm::kDecimal, "60", "", SettingNeed::kOptional,
               "router probe wait after resume, seconds", AtoiRule},
    SettingRow{"StaticExternalPort", SettingForm::kDecimal, "59392", "0 to 65535", SettingNeed::kOptional,
               "listening port", CheckStaticPort},
    SettingRow{"DynamicExternalPort", SettingForm::kText, "59392-59519", "a port or \"a-b\"",
               SettingNeed::kOptional, "port range of on-demand listening", CheckDynamicPorts},
    SettingRow{"ExternalPortOverwrite", SettingForm::kText, "off", "on only for exactly \"1\"",
               SettingNeed::kOptional, "take over a router mapping of another host", CheckOverwrite},
    SettingRow{"PeriodicPortReopen", SettingForm::kDecimal, "300", "", SettingNeed::kOptional,
               "router mapping refresh, seconds; 0 turns it off", AtoiRule},
    SettingRow{"RouterProtocols", SettingForm::kText, "upnp pcp natpmp", "\"upnp\", \"pcp\", \"natpmp\"",
               SettingNeed::kOptional, "ways of asking the router for a port, in order",
               CheckRouterProtocols},
    SettingRow{"MaxConnections", SettingForm::kDecimal, "200", "1 to 100000", SettingNeed::kOptional,
               "client connections served at once, one thread each; a tenth is kept for logged-in clients",
               CheckMaxConnections},
    SettingRow{"ParleyTimeout", SettingForm::kDecimal, "5000", "", SettingNeed::kOptional,
               "presence calls, milliseconds", StrtoulRule},
    SettingRow{"ParleyReconnectInterval", SettingForm::kDecimal, "200", "", SettingNeed::kOptional,
               "presence re-login", StrtoulRule},
    SettingRow{"ParleySuspendReconnectInterval", SettingForm::kDecimal, "15", "", SettingNeed::kOptional,
               "presence re-login after standby, seconds", StrtoulRule},
    SettingRow{"ParleyServer", SettingForm::kText, "DNS SRV of the ID's domain",
               "host, host:port or [v6]:port", SettingNeed::kOptional, "presence server", CheckServer},
    SettingRow{"ParleyCAFile", SettingForm::kText, "the system's CAs", "a PEM file", SettingNeed::kOptional,
               "CA of a self-hosted presence server", CheckNothing},
    SettingRow{"ParleyCertFingerprint", SettingForm::kText, "none", "SHA-256 hex", SettingNeed::kOptional,
               "pins the presence server's certificate", CheckFingerprint},
    SettingRow{"ParleyPingInterval", SettingForm::kDecimal, "3000", "100 to 3600000", SettingNeed::kOptional,
               "presence keep-alive ping and its time-out, milliseconds", CheckPingInterval},
    SettingRow{"FirstReadTimeout", SettingForm::kDecimal, "10", "0 to 86400", SettingNeed::kOptional,
               "the first bytes and the whole TLS handshake, seconds; 0: no limit", CheckFirstRead},
    SettingRow{"HeadReadTimeout", SettingForm::kDecimal, "30", "0 to 86400", SettingNeed::kOptional,
               "whole request head, seconds; 0: no limit", CheckHeadRead},
    SettingRow{"BodyReadTimeout", SettingForm::kDecimal, "30", "0 to 86400", SettingNeed::kOptional,
               "each read of a request body, seconds; 0: no limit", CheckBodyRead},
    SettingRow{"IdleTimeout", SettingForm::kDecimal, "60", "0 to 86400", SettingNeed::kOptional,
               "wait for the next request on a persistent connection, seconds; 0: no limit", CheckIdle},
    SettingRow{
        "SendTimeout", SettingForm::kDecimal, "60", "0 to 86400", SettingNeed::kOptional,
        "a write to the client that makes no progress this long ends the connection, seconds; 0: no limit",
        CheckSend},
    SettingRow{"RelayConnectTimeout", SettingForm::kDecimal, "10", "0 to 86400", SettingNeed::kOptional,
               "the relay's connect to a media server, seconds; 0: no limit", CheckRelayConnect},
    SettingRow{"RelayReadTimeout", SettingForm::kDecimal, "60", "0 to 86400", SettingNeed::kOptional,
               "each wait for the media server, seconds; 0: no limit", CheckRelayRead},
    SettingRow{
        "RelayKeepTarget", SettingForm::kDecimal, "1", "0 to 1", SettingNeed::kOptional,
        "1: a media-server connection serves a client's next request to the same port; 0: one per request",
        CheckKeepTarget},
    SettingRow{"LoginFailureLimit", SettingForm::kDecimal, "10", "0 to 1000000", SettingNeed::kOptional,
               "failed logins of one address within the window that start its cool-down; 0: no throttle",
               CheckFailureLimit},
    SettingRow{"LoginFailureWindow", SettingForm::kDecimal, "60", "1 to 86400", SettingNeed::kOptional,
               "seconds over which failed logins are counted", CheckFailureWindow},
    SettingRow{"LoginCooldown", SettingForm::kDecimal, "300", "1 to 86400", SettingNeed::kOptional,
               "seconds an address is refused after too many failed logins", CheckCooldown},
    SettingRow{"EventFileMaxKB", SettingForm::kDecimal, "10240", "0 to 1073741824", SettingNeed::kOptional,
               "KiB at which an event file rolls over; 0: never", CheckEventFileSize},
    SettingRow{"EventFilesKept", SettingForm::kDecimal, "5", "0 to 100", SettingNeed::kOptional,
               "rolled event files kept", CheckEventFilesKept},
    SettingRow{"DeviceDiscoveryWait", SettingForm::kDecimal, "1500", "100 to 10000", SettingNeed::kOptional,
               "how long \"GetDeviceList\" waits for SSDP answers, milliseconds", CheckDiscoveryWait},
    SettingRow{"DeviceDiscoveryInterface", SettingForm::kText, "the routing table's choice",
               "IPv4 address or interface name", SettingNeed::kOptional,
               "interface the SSDP search is sent from", CheckNothing},
    SettingRow{"RelayAllowedPorts", SettingForm::kText, "none: only the media servers found",
               "ports and ranges, e.g. 8200,8096-8099, or *", SettingNeed::kOptional,
               "ports on 127.0.0.1 the relay may reach besides the media servers found", CheckRelayPorts},
    SettingRow{"AddressRecordKey", SettingForm::kScrambledText, "none", "32 hex digits",
               SettingNeed::kRequiredWithPresence, "the record key that seals the published address",
               CheckRecordKey},
    SettingRow{"AddressRecordSeedKey", SettingForm::kScrambledText, "16 random bytes per process",
               "32 hex digits", SettingNeed::kOptional, "the key of the sealing's random generator",
               CheckRecordKey},
    // Read at start and kept, but used by nothing.
    SettingRow{"Port", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"AccessLog", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"ErrorLog", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"ExecAccessName", SettingForm::kText, "none", "", SettingNeed::kOptional,
               "read at start, unused", CheckNothing},
    SettingRow{"ExecAlias", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"ExecRoot", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"HostsAllow", SettingForm::kText, "none", "", SettingNeed::kOptional, "read at start, unused",
               CheckNothing},
    SettingRow{"DocumentRoot", SettingForm::kText, "none", "", SettingNeed::kOptional,
               "read at start, unused", CheckNothing},
    SettingRow{"$ExternalIPAddress", SettingForm::kText, "—", "", SettingNeed::kWrittenBack,
               "the external address in use", CheckNothing},
    SettingRow{"$ExternalPort", SettingForm::kDecimal, "—", "", SettingNeed::kWrittenBack,
               "the port bound by the listener", CheckNothing},
};

// tolower is undefined for negative char values, hence the cast for bytes above 127.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Counts the fewest insertions, deletions and substitutions that turn a into b, ignoring case. One
// row is enough: after round i, row[j] is the distance between the first i characters of a and the
// first j of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, and the last cell gives 1.
// Two swapped letters cost 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    // Before any character of a is taken, reaching the first j characters of b costs j insertions.
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value one column to the left, which the row itself loses when
    // that column is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      // The three candidates are dropping a character of a, inserting one of b, and matching or
      // replacing. row[j] still holds the previous round's value here, while row[j - 1] is already
      // this round's.
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The first value named UseParley decides, in any letter case. Missing, textless or empty counts
// as off, exactly "0" is off, and all other text is on.
bool PresenceOn(const std::vector<RegistryValue>& values) {
  for (const auto& value : values) {
    if (strcasecmp(value.name.c_str(), "UseParley") == 0) {
      SharedString text;
      // The order matters: the text is read only after ValueText has succeeded and the result is
      // known not to be empty.
      return ValueText(value, text) && !text.isEmpty() && std::string(text.c_str()) != "0";
    }
  }
  return false;
}

}  // namespace

const char* SettingFormName(SettingForm form) {
  switch (form) {
    case SettingForm::kDecimal:
      return "decimal";
    case SettingForm::kText:
      return "text";
    case SettingForm::kScrambledText:
      return "scrambled text";
    case SettingForm::kScrambledNumber:
      return "scrambled number";
  }
  // Reached only for a number outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new form is not handled.
  return "";
}

// The span points into a constant with static storage, so callers may keep it.
std::span<const SettingRow> SettingsTable() { return kRows; }

// Ignores letter case and returns null for an unknown name. The row belongs to the table and must
// not be freed.
const SettingRow* FindSetting(std::string_view name) {
  for (const auto& row : kRows) {
    // Without the length test strncasecmp would accept a mere prefix, so "Max" would match
    // "MaxClient". The comparison is bounded by the size because a string_view need not end in a
    // null character.
    if (name.size() == std::string_view(row.name).size() &&
        strncasecmp(row.name, name.data(), name.size()) == 0) {
      return &row;
    }
  }
  return nullptr;
}

std::string NearestSettingName(std::string_view name) {
  const SettingRow* nearest = nullptr;
  std::size_t best = SIZE_MAX;
  for (const auto& row : kRows) {
    const std::size_t distance = EditDistance(name, row.name);
    // The strict comparison keeps the earlier row on a tie, so the suggestion depends on the
    // table's order.
    if (distance < best) {
      best = distance;
      nearest = &row;
    }
  }
  // A third of the name may be wrong, at least two letters.
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  // "Prot" may differ by max(2, 4 / 3) = 2, and the swapped letters cost exactly 2, so "Port" is
  // suggested. A name of 12 letters may differ by 4. Beyond the allowance the result is empty and
  // the caller leaves out the suggestion.
  return nearest != nullptr && best <= allowed ? nearest->name : "";
}

// Returns the findings on stored values first, in their given order, then the missing settings in
// table order; an empty result means nothing to report. keyPath is used only in the commands
// suggested for missing settings.
std::vector<std::string> CheckSettingValues(const std::vector<RegistryValue>& values,
                                            const std::string& keyPath) {
  std::vector<std::string> lines;
  for (const auto& value : values) {
    const SettingRow* row = FindSetting(value.name);
    // Unknown names are reported in the stored spelling; the findings further down use the table's
    // spelling.
    if (row == nullptr) {
      const std::string nearest = NearestSettingName(value.name);
      lines.push_back(value.name + ": not a parameter of the gateway" +
                      (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
      continue;
    }
    // These values are output of the gateway, not configuration, so their content is not judged.
    if (row->need == SettingNeed::kWrittenBack) {
      continue;
    }
    SharedString text;
    // Must come before isEmpty and c_str below, which need a text to work on.
    if (!ValueText(value, text) || text.get() == nullptr) {
      lines.push_back(std::string(row->name) + ": a " + RegistryTypeName(value.type) +
                      " value has no text; the gateway takes it as missing");
      continue;
    }
    // Past this test the text is not empty, so the check functions do not depend on a rule for
    // empty values.
    if (text.isEmpty()) {
      // Empty counts as missing for the required ones; the others below.
      if (row->need == SettingNeed::kRequired) {
        lines.push_back(std::string(row->name) + ": empty; the gateway does not start without it");
      }
      continue;
    }
    const std::string problem = row->check(text.c_str());
    if (!problem.empty()) {
      lines.push_back(std::string(row->name) + ": " + problem);
    }
  }

  // Worked out from all the values before the second pass, because it decides whether the rows
  // required with presence are needed at all.
  const bool presence = PresenceOn(values);
  for (const auto& row : kRows) {
    const bool needed =
        row.need == SettingNeed::kRequired || (presence && row.need == SettingNeed::kRequiredWithPresence);
    if (!needed) {
      continue;
    }
    // Only the name counts here, in any letter case as in FindSetting. A stored value of an
    // unsuitable type has already been reported by the first pass and is not called missing as
    // well.
    const bool present = std::any_of(values.begin(), values.end(), [&](const RegistryValue& value) {
      return strcasecmp(value.name.c_str(), row.name) == 0;
    });
    if (present) {
      continue;
    }
    // Builds a command to copy, with VALUE left for the reader to replace; the single quotes keep
    // the shell from interpreting backslashes or spaces in the path. The switch follows the row's
    // form, so that the value is stored in the form its check expects: for MaxClient the command
    // ends in "MaxClient VALUE --scramble-number".
    std::string how = "obgwctl reg set '" + keyPath + "' " + row.name + " VALUE";
    if (row.form == SettingForm::kScrambledNumber) {
      how += " --scramble-number";
    } else if (row.form == SettingForm::kScrambledText) {
      how += " --scramble";
    }
    lines.push_back(std::string(row.name) + ": missing; " +
                    (row.need == SettingNeed::kRequired ? "the gateway does not start without it"
                                                        : "required with presence publishing on") +
                    " (" + how + ")");
  }
  return lines;
}

}  // namespace obgw
