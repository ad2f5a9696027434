#include "config/settings_table.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include <arpa/inet.h>

#include "common/name_value_list.h"
#include "common/shared_string.h"
#include "common/text.h"
#include "config/metrics_address.h"
#include "config/port_list.h"
#include "config/registry_key.h"
#include "config/scrambler.h"
#include "platform/portctrl/port_ctrl.h"
#include "platform/presence/presence_library.h"

namespace obgw {

namespace {

using Parse = SettingReading (*)(const SettingRow& row, const std::string& text);

constexpr std::int64_t kInt32Min = INT32_MIN;
constexpr std::int64_t kInt32Max = INT32_MAX;
constexpr std::int64_t kUint32Max = UINT32_MAX;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What the gateway goes on with, from the row's default: "the gateway uses 59392".
std::string UsesDefault(const SettingRow& row) {
  if (std::isdigit(static_cast<unsigned char>(row.byDefault[0])) != 0) {
    return std::string("the gateway uses ") + row.byDefault;
  }
  return std::string("the gateway goes on as if it were missing (") + row.byDefault + ")";
}

SettingReading Used(std::int64_t number = 0, std::string problem = {}) {
  return {SettingOutcome::kUsed, number, {}, std::move(problem)};
}

// The default: silent for an empty text, else with the problem and what the gateway uses instead.
SettingReading Default(std::string problem = {}) {
  return {SettingOutcome::kDefault, 0, {}, std::move(problem)};
}

SettingReading Refused(std::string problem) { return {SettingOutcome::kRefused, 0, {}, std::move(problem)}; }

// Digits, with a leading "-" only where low is negative: a text that every reader of a decimal parameter
// (atoi, strtol, strtoul, the whole-number rule) reads the same way. False for anything else, or out of
// low to high.
bool ReadDecimal(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-' && low < 0;
  const std::size_t first = negative ? 1 : 0;
  if (text.size() == first || text.size() - first > 18) {
    return false;
  }
  std::int64_t magnitude = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

bool IsDigits(const std::string& text, std::size_t first) {
  return text.size() > first && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
}

// The number a row's default names; 0 when it names none ("keep the system awake").
std::int64_t DefaultNumber(const SettingRow& row) {
  std::int64_t value = 0;
  return ReadDecimal(row.byDefault, INT64_MIN / 10, INT64_MAX / 10, value) ? value : 0;
}

// A decimal parameter by its row: the form, the bounds, the default.
SettingReading ParseDecimal(const SettingRow& row, const std::string& text) {
  std::int64_t value = 0;
  if (text.empty()) {
    return Default();
  }
  if (ReadDecimal(text, row.low, row.high, value)) {
    return Used(value);
  }
  if (row.bounds[0] != '\0') {
    return Default(Quoted(text) + " is not a whole number from " + row.bounds + "; " + UsesDefault(row));
  }
  if (IsDigits(text, !text.empty() && text[0] == '-' ? 1 : 0)) {
    return Default(Quoted(text) + " is out of range (" + std::to_string(row.low) + " to " +
                   std::to_string(row.high) + "); " + UsesDefault(row));
  }
  return Default(Quoted(text) + " is not a decimal number; " + UsesDefault(row));
}

// A port or a range "a-b" of ports, each 1 to 65535, a <= b; the number is the first port.
SettingReading ParseDynamicPorts(const SettingRow& row, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  const std::size_t dash = text.find('-');
  std::int64_t low = 0;
  std::int64_t high = 0;
  const bool ports = dash == std::string::npos
                         ? ReadDecimal(text, 1, 65535, low)
                         : ReadDecimal(text.substr(0, dash), 1, 65535, low) &&
                               ReadDecimal(text.substr(dash + 1), 1, 65535, high) && low <= high;
  if (ports) {
    return Used(low);
  }
  return Default(Quoted(text) + " is not a port or a range a-b of ports (1 to 65535, a <= b); " +
                 UsesDefault(row));
}

SettingReading ParseRelayPorts(const SettingRow& row, const std::string& text) {
  PortList ports;
  if (!ports.parse(text)) {
    return Default(Quoted(text) + " is not a list of ports and ranges (e.g. 8200,8096-8099) or *; " +
                   UsesDefault(row));
  }
  return text.empty() ? Default() : Used();
}

// The presence client's own rule (strtol, nothing after the number): with presence on, a value that breaks
// it fails the login.
SettingReading ParsePingInterval(const SettingRow& row, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  char* end = nullptr;
  const long milliseconds = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || milliseconds < row.low || milliseconds > row.high) {
    return Refused(Quoted(text) + " is not a number of milliseconds from " + row.bounds +
                   "; with presence on the gateway does not start");
  }
  return Used(milliseconds);
}

SettingReading ParseServer(const SettingRow& /*row*/, const std::string& text) {
  PrlClientOptions options;
  if (!ParsePrlServer(text, options)) {
    return Refused(Quoted(text) +
                   " is not host, host:port or [v6]:port; with presence on the gateway does not start");
  }
  return text.empty() ? Default() : Used();
}

// A pin that cannot match fails the presence login closed, never falls back to the system's CAs.
SettingReading ParseFingerprint(const SettingRow& /*row*/, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  const auto digits = std::count_if(text.begin(), text.end(),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (digits != 64) {
    return Refused(Quoted(text) +
                   " is not a SHA-256 fingerprint (64 hex digits); no server certificate will match");
  }
  return Used();
}

SettingReading ParseIPv4(const SettingRow& row, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return Default(Quoted(text) + " is not a dotted IPv4 address; " + UsesDefault(row));
  }
  return Used();
}

SettingReading ParseMetricsAddressSetting(const SettingRow& row, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string error;
  if (!ParseMetricsAddress(text, address, length, error)) {
    return Default(Quoted(text) + ": " + error + "; " + UsesDefault(row));
  }
  return Used();
}

// Flags whose rule gives every text a meaning: the gateway reads them as they stand. Any text but "0"
// turns presence on, the empty one too.
SettingReading ParseUseParley(const SettingRow& /*row*/, const std::string& text) {
  if (text == "0" || text == "1") {
    return Used(text == "1" ? 1 : 0);
  }
  return Used(1, Quoted(text) + " turns presence publishing on (only exactly \"0\" turns it off)");
}

SettingReading ParseOverwrite(const SettingRow& /*row*/, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  if (text == "0" || text == "1") {
    return Used(text == "1" ? 1 : 0);
  }
  return Used(0, Quoted(text) + " leaves it off (only exactly \"1\" turns it on)");
}

SettingReading ParseRouterProtocolsSetting(const SettingRow& row, const std::string& text) {
  if (text.empty()) {
    return Default();
  }
  std::vector<RouterProtocol> order;
  if (ParseRouterProtocols(text.c_str(), order)) {
    return Used();
  }
  return Default(Quoted(text) + " is not a list of \"upnp\", \"pcp\" and \"natpmp\" (each at most once); " +
                 UsesDefault(row));
}

std::string PlainHint(const std::string& text, const char* option) {
  return Quoted(text) + " is stored plain; the gateway reads only a scrambled value (set it with " + option +
         ")";
}

// Unscrambled into decoded; else the problem.
std::string Unscramble(const std::string& text, SharedString& decoded) {
  if (!DecodeScrambledText(text.c_str(), decoded)) {
    const bool looksScrambled =
        text.size() >= 10 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    return looksScrambled ? "cannot be unscrambled (damaged or not written by obgwctl)"
                          : PlainHint(text, "--scramble");
  }
  return {};
}

// An empty text does not unscramble: what needs the value fails as for any other that does not.
SettingReading ParseScrambledText(const SettingRow& /*row*/, const std::string& text) {
  if (text.empty()) {
    return Refused("is empty; with presence on the gateway does not start");
  }
  SharedString decoded;
  std::string problem = Unscramble(text, decoded);
  return problem.empty() ? Used() : Refused(std::move(problem));
}

SettingReading ParseMaxClient(const SettingRow& row, const std::string& text) {
  std::uint32_t number = 0;
  if (!DecodeScrambledNumber(text.c_str(), number)) {
    if (IsDigits(text, 0)) {
      return Refused(PlainHint(text, "--scramble-number") + "; the gateway does not start");
    }
    return Refused("cannot be unscrambled as a number; the gateway does not start");
  }
  if (number < row.low || number > row.high) {
    return Refused(std::to_string(number) + " is out of bounds (" + row.bounds +
                   "); the gateway does not start");
  }
  return Used(number);
}

SettingReading ParseParleyId(const SettingRow& /*row*/, const std::string& text) {
  SharedString decoded;
  std::string problem = text.empty() ? std::string() : Unscramble(text, decoded);
  if (problem.empty() && decoded.isEmpty()) {
    problem = "is empty; with presence on the gateway does not start";
  }
  return problem.empty() ? Used() : Refused(std::move(problem));
}

SettingReading ParseRecordKey(const SettingRow& /*row*/, const std::string& text) {
  if (text.empty()) {
    return Refused("is empty; the gateway answers every address request Error_CannotOpenPort");
  }
  SharedString decoded;
  std::string problem = Unscramble(text, decoded);
  if (problem.empty()) {
    const std::string key = decoded.isEmpty() ? "" : decoded.c_str();
    if (key.size() != 32 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      problem = "does not hold 32 hex digits; the gateway answers every address request Error_CannotOpenPort";
    }
  }
  return problem.empty() ? Used() : Refused(std::move(problem));
}

// Any text, used as it stands.
SettingReading ParseAsStands(const SettingRow& /*row*/, const std::string& text) {
  return text.empty() ? Default() : Used();
}

// A decimal parameter whose misfit the gateway reports and replaces by its default.
constexpr SettingRow Decimal(const char* name, const char* byDefault, const char* bounds, std::int64_t low,
                             std::int64_t high, const char* meaning) {
  return {name,         SettingForm::kDecimal,       byDefault, bounds, SettingNeed::kOptional, meaning,
          ParseDecimal, SettingMisfit::kUsesDefault, low,       high};
}

// Any other parameter: its check, and what the gateway does with a value the check refuses.
constexpr SettingRow Other(const char* name, SettingForm form, const char* byDefault, const char* bounds,
                           SettingNeed need, const char* meaning, Parse parse, SettingMisfit misfit) {
  return {name, form, byDefault, bounds, need, meaning, parse, misfit, 0, 0};
}

// Read at start and kept, but used by nothing.
constexpr SettingRow Unused(const char* name) {
  return Other(name, SettingForm::kText, "—", "", SettingNeed::kOptional, "read at start, unused",
               ParseAsStands, SettingMisfit::kOwnRule);
}

constexpr auto kOwn = SettingMisfit::kOwnRule;
constexpr auto kDefault = SettingMisfit::kUsesDefault;
constexpr auto kText = SettingForm::kText;
constexpr auto kOptional = SettingNeed::kOptional;

// The rows, in the order of docs/configuration.md. Constant: there before any static object reads a setting.
constexpr std::array kRows = {
    Other("EventSource", kText, "none", "", SettingNeed::kRequired, "event source of the service's events",
          ParseAsStands, kOwn),
    Other("AccessEventSource", kText, "access lines are not reported", "", kOptional,
          "event source of the access log lines", ParseAsStands, kOwn),
    SettingRow{"MaxClient", SettingForm::kScrambledNumber, "none", "1 to 32", SettingNeed::kRequired,
               "most sessions at a time", ParseMaxClient, kOwn, 1, 32},
    Decimal("SessionTimeout", "60", "", kInt32Min, kInt32Max, "seconds a session lives without renewal"),
    Other("UseParley", kText, "presence publishing off", "off only for exactly \"0\"", kOptional,
          "presence publishing", ParseUseParley, kOwn),
    Other("ParleyID", SettingForm::kScrambledText, "none", "", SettingNeed::kRequiredWithPresence,
          "presence account", ParseParleyId, kOwn),
    Other("ParleyPasswd", SettingForm::kScrambledText, "none", "", SettingNeed::kRequiredWithPresence,
          "password of the presence account", ParseScrambledText, kOwn),
    Other("ParleyAppGUID", kText, "—", "", kOptional, "application identifier at the presence login",
          ParseAsStands, kOwn),
    Other("ExternalIPAddress", kText, "learned; the router is probed", "dotted IPv4", kOptional,
          "the gateway's external address", ParseIPv4, kDefault),
    Decimal("DenySuspendRequest", "keep the system awake", "", kInt32Min, kInt32Max,
            "0 lets the system sleep when idle"),
    Decimal("InitialWaitTime", "no waiting", "", kInt32Min, kInt32Max,
            "router probe wait after boot, seconds since system start"),
    // Read as a signed and as an unsigned number (the run, the presence client): both agree from 0 up.
    Decimal("ResumeWaitTime", "60", "0 to 2147483647", 0, kInt32Max,
            "router probe wait after resume, seconds"),
    // 0 would be a port the system chooses, which remote clients cannot know.
    Decimal("StaticExternalPort", "59392", "1 to 65535", 1, 65535, "listening port"),
    Other("DynamicExternalPort", kText, "59392-59519", "port or \"a-b\"", kOptional,
          "port range of on-demand listening", ParseDynamicPorts, kDefault),
    Other("ExternalPortOverwrite", kText, "off", "on only for exactly \"1\"", kOptional,
          "take over a router mapping of another host", ParseOverwrite, kOwn),
    Decimal("PeriodicPortReopen", "300", "", kInt32Min, kInt32Max,
            "router mapping refresh, seconds; 0 turns it off"),
    Other("RouterProtocols", kText, "upnp pcp natpmp", "\"upnp\", \"pcp\", \"natpmp\"", kOptional,
          "ways of asking the router for a port, in order", ParseRouterProtocolsSetting, kDefault),
    Decimal("MaxConnections", "200", "1 to 100000", 1, 100000,
            "client connections open at once; a tenth is kept for logged-in clients"),
    Decimal("ConnectionThreads", "64", "1 to 1000", 1, 1000,
            "threads that serve requests at most; an idle connection holds none"),
    Decimal("ParleyTimeout", "5000", "0 to 4294967295", 0, kUint32Max, "presence calls, milliseconds"),
    Decimal("ParleyReconnectInterval", "200", "0 to 4294967295", 0, kUint32Max, "presence re-login"),
    Decimal("ParleySuspendReconnectInterval", "15", "0 to 4294967295", 0, kUint32Max,
            "presence re-login after standby, seconds"),
    Other("ParleyServer", kText, "DNS SRV of the ID's domain", "host, host:port or [v6]:port", kOptional,
          "presence server", ParseServer, kOwn),
    Other("ParleyCAFile", kText, "the system's CAs", "PEM file", kOptional,
          "CA of a self-hosted presence server", ParseAsStands, kOwn),
    Other("ParleyCertFingerprint", kText, "none", "SHA-256 hex", kOptional,
          "pins the presence server's certificate", ParseFingerprint, kOwn),
    SettingRow{"ParleyPingInterval", SettingForm::kDecimal, "3000", "100 to 3600000", kOptional,
               "presence keep-alive ping and its time-out, milliseconds", ParsePingInterval, kOwn, 100,
               3600000},
    Decimal("FirstReadTimeout", "10", "0 to 86400", 0, 86400,
            "the first bytes and the whole TLS handshake, seconds; 0: no limit"),
    Decimal("HeadReadTimeout", "30", "0 to 86400", 0, 86400, "whole request head, seconds; 0: no limit"),
    Decimal("BodyReadTimeout", "30", "0 to 86400", 0, 86400,
            "each read of a request body, seconds; 0: no limit"),
    Decimal("IdleTimeout", "60", "0 to 86400", 0, 86400,
            "wait for the next request on a persistent connection, seconds; 0: no limit"),
    Decimal(
        "SendTimeout", "60", "0 to 86400", 0, 86400,
        "a write to the client that makes no progress this long ends the connection, seconds; 0: no limit"),
    Decimal("RelayConnectTimeout", "10", "0 to 86400", 0, 86400,
            "the relay's connect to a media server, seconds; 0: no limit"),
    Decimal("RelayReadTimeout", "60", "0 to 86400", 0, 86400,
            "each wait for the media server, seconds; 0: no limit"),
    Decimal(
        "RelayKeepTarget", "1", "0 to 1", 0, 1,
        "1: a media-server connection serves a client's next request to the same port; 0: one per request"),
    Decimal("LoginFailureLimit", "10", "0 to 1000000", 0, 1000000,
            "failed logins of one address within the window that start its cool-down; 0: no throttle"),
    Decimal("LoginFailureWindow", "60", "1 to 86400", 1, 86400,
            "seconds over which failed logins are counted"),
    Decimal("LoginCooldown", "300", "1 to 86400", 1, 86400,
            "seconds an address is refused after too many failed logins"),
    Decimal("EventFileMaxKB", "10240", "0 to 1073741824", 0, std::int64_t{1} << 30,
            "KiB at which an event file rolls over; 0: never"),
    Decimal("EventFilesKept", "5", "0 to 100", 0, 100, "rolled event files kept"),
    Decimal("DeviceDiscoveryWait", "1500", "100 to 10000", 100, 10000,
            "how long \"GetDeviceList\" waits for SSDP answers, milliseconds"),
    Other("DeviceDiscoveryInterface", kText, "the routing table's choice", "IPv4 address or interface name",
          kOptional, "interface the SSDP search is sent from", ParseAsStands, kOwn),
    Other("RelayAllowedPorts", kText, "none: only the media servers found",
          "ports and ranges, e.g. 8200,32400,8096-8099, or *", kOptional,
          "ports on 127.0.0.1 the relay may reach besides the media servers found", ParseRelayPorts,
          kDefault),
    Other("MetricsAddress", kText, "off", "127.0.0.1:PORT or [::1]:PORT", kOptional,
          "serves /metrics, /healthz and /readyz over HTTP there", ParseMetricsAddressSetting, kDefault),
    Other("AddressRecordKey", SettingForm::kScrambledText, "none", "32 hex digits",
          SettingNeed::kRequiredWithPresence, "the record key that seals the published address",
          ParseRecordKey, kOwn),
    Other("AddressRecordSeedKey", SettingForm::kScrambledText, "16 random bytes per process", "32 hex digits",
          kOptional, "the key of the sealing's random generator", ParseRecordKey, kOwn),
    Unused("Port"),
    Unused("AccessLog"),
    Unused("ErrorLog"),
    Unused("ExecAccessName"),
    Unused("ExecAlias"),
    Unused("ExecRoot"),
    Unused("HostsAllow"),
    Unused("DocumentRoot"),
    Other("$ExternalIPAddress", kText, "—", "", SettingNeed::kWrittenBack, "the external address in use",
          ParseAsStands, kOwn),
    Other("$ExternalPort", SettingForm::kDecimal, "—", "", SettingNeed::kWrittenBack,
          "the port bound by the listener", ParseAsStands, kOwn),
};

// As the gateway reads "UseParley" (GatewaySettings::presence).
bool PresenceOn(const std::vector<RegistryValue>& values) {
  for (const auto& value : values) {
    if (strcasecmp(value.name.c_str(), "UseParley") == 0) {
      SharedString text;
      if (!ValueText(value, text) || text.get() == nullptr) {
        return false;
      }
      const SettingReading reading = ParseSetting(*FindSetting("UseParley"), text.c_str());
      return reading.outcome == SettingOutcome::kUsed && reading.number != 0;
    }
  }
  return false;
}

}  // namespace

std::span<const SettingRow> SettingsTable() { return kRows; }

const SettingRow* FindSetting(std::string_view name) {
  for (const auto& row : kRows) {
    if (name.size() == std::string_view(row.name).size() &&
        strncasecmp(row.name, name.data(), name.size()) == 0) {
      return &row;
    }
  }
  return nullptr;
}

SettingReading ParseSetting(const SettingRow& row, const char* text) {
  SettingReading reading;
  if (text == nullptr) {
    reading = Default();
  } else if (*text == '\0' && row.need == SettingNeed::kRequired) {
    reading = Refused("empty; the gateway does not start without it");
  } else {
    reading = row.parse(row, text);
  }
  if (reading.outcome == SettingOutcome::kUsed) {
    reading.text = text;
  } else if (reading.outcome == SettingOutcome::kDefault) {
    reading.number = DefaultNumber(row);
  }
  return reading;
}

SettingReading ReadSetting(NameValueList& config, const char* name) {
  const SettingRow* row = FindSetting(name);
  if (row == nullptr) {
    (void)std::fprintf(stderr, "obgw: \"%s\" is read but is not in the settings table\n", name);
    std::abort();
  }
  return ParseSetting(*row, config.get(row->name));
}

std::int64_t ReadDecimalSetting(NameValueList& config, const char* name) {
  return ReadSetting(config, name).number;
}

std::string NearestSettingName(std::string_view name) {
  const SettingRow* nearest = nullptr;
  std::size_t best = SIZE_MAX;
  for (const auto& row : kRows) {
    const std::size_t distance = editDistanceIgnoringCase(name, row.name);
    if (distance < best) {
      best = distance;
      nearest = &row;
    }
  }
  // A third of the name may be wrong, at least two letters.
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  return nearest != nullptr && best <= allowed ? nearest->name : "";
}

std::string CheckSettingValue(const RegistryValue& value) {
  const SettingRow* row = FindSetting(value.name);
  if (row == nullptr || row->need == SettingNeed::kWrittenBack) {
    return {};
  }
  SharedString text;
  if (!ValueText(value, text) || text.get() == nullptr) {
    return std::string(row->name) + ": a " + RegistryTypeName(value.type) +
           " value has no text; the gateway takes it as missing";
  }
  const std::string problem = ParseSetting(*row, text.c_str()).problem;
  return problem.empty() ? problem : std::string(row->name) + ": " + problem;
}

std::vector<std::string> CheckSettingValues(const std::vector<RegistryValue>& values,
                                            const std::string& keyPath) {
  std::vector<std::string> lines;
  for (const auto& value : values) {
    if (FindSetting(value.name) == nullptr) {
      const std::string nearest = NearestSettingName(value.name);
      lines.push_back(value.name + ": not a parameter of the gateway" +
                      (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
      continue;
    }
    std::string line = CheckSettingValue(value);
    if (!line.empty()) {
      lines.push_back(std::move(line));
    }
  }

  const bool presence = PresenceOn(values);
  for (const auto& row : kRows) {
    const bool needed =
        row.need == SettingNeed::kRequired || (presence && row.need == SettingNeed::kRequiredWithPresence);
    if (!needed) {
      continue;
    }
    const bool present = std::any_of(values.begin(), values.end(), [&](const RegistryValue& value) {
      return strcasecmp(value.name.c_str(), row.name) == 0;
    });
    if (present) {
      continue;
    }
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

ValueScreen SettingsScreen(std::function<void(const char* name, const std::string& problem)> refused) {
  ValueScreen screen;
  screen.judge = [](const char* name, const char* text) {
    const SettingRow* row = FindSetting(name);
    if (row == nullptr || row->misfit != SettingMisfit::kUsesDefault) {
      return ScreenVerdict::kUse;
    }
    const SettingReading reading = ParseSetting(*row, text);
    if (reading.outcome == SettingOutcome::kUsed) {
      return ScreenVerdict::kUse;
    }
    return reading.problem.empty() ? ScreenVerdict::kAsMissing : ScreenVerdict::kRefused;
  };
  screen.refused = [refused = std::move(refused)](const char* name, const char* text) {
    const SettingRow* row = FindSetting(name);
    refused(row->name, ParseSetting(*row, text).problem);
  };
  return screen;
}

namespace {

// Each is read where it is used (a new connection, a relay, a login, an event line) or applied by the
// reload itself, so taking the new value affects no connection that is open.
constexpr const char* kReloadable[] = {
    "FirstReadTimeout",  "HeadReadTimeout",     "BodyReadTimeout",     "IdleTimeout",
    "SendTimeout",       "RelayConnectTimeout", "RelayReadTimeout",    "RelayKeepTarget",
    "RelayAllowedPorts", "LoginFailureLimit",   "LoginFailureWindow",  "LoginCooldown",
    "EventFileMaxKB",    "EventFilesKept",      "DeviceDiscoveryWait", "DeviceDiscoveryInterface",
};

}  // namespace

std::span<const char* const> ReloadableSettingNames() { return kReloadable; }

bool IsReloadableSetting(std::string_view name) {
  return std::any_of(std::begin(kReloadable), std::end(kReloadable), [name](const char* reloadable) {
    return name.size() == std::strlen(reloadable) && ::strncasecmp(name.data(), reloadable, name.size()) == 0;
  });
}

}  // namespace obgw
