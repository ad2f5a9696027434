// Every parameter's samples, good and bad, fed to obgwctl's check and to the gateway's own reader of it,
// through a real key and the gateway's screen: the check says what the reader does (value used, default
// used, refused), and the screen tells a misfit exactly when the gateway replaces it by its default.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "config/gateway_settings.h"
#include "config/port_list.h"
#include "config/scrambler.h"
#include "config/settings_table.h"
#include "events/event_reporter.h"
#include "gateway/relay_ports.h"
#include "gateway/relay_settings.h"
#include "http/http_connection.h"
#include "net/listener.h"
#include "platform/os/event_log.h"
#include "platform/os/registry_hive.h"
#include "presence/address_record.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

constexpr char kRefused[] = "refused";
const std::string kGoodKey = EncodeScrambledText("00112233445566778899aabbccddeeff", 0x1234);

// What a reader of the gateway goes on with, as text; kRefused when it refuses the value.
using Reader = std::function<std::string(ConfigStore&)>;
// What that reader shows of a used value: its number by default.
using Shown = std::function<std::string(const SettingReading&)>;

std::string Number(const SettingReading& reading) { return std::to_string(reading.number); }
std::string Text(const SettingReading& reading) { return reading.text; }

template <typename T>
std::string Optional(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "unset";
}

Reader Settings(std::function<std::string(const GatewaySettings&)> field) {
  return [field = std::move(field)](ConfigStore& config) { return field(GatewaySettings::Read(config)); };
}

Reader Limit(std::int32_t ReadLimits::*limit) {
  return [limit](ConfigStore& config) { return std::to_string(ReadLimits::FromConfig(config).*limit); };
}

Reader PortRange(bool onDemand) {
  return [onDemand](ConfigStore& config) {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    ListeningPortRange(config, onDemand, first, last);
    return onDemand ? std::to_string(first) + "-" + std::to_string(last) : std::to_string(first);
  };
}

std::string KeepTarget(ConfigStore& config) {
  return ReadRelaySettings(config, ReadLimits::FromConfig(config)).keepTarget ? "1" : "0";
}

std::string AllowedPorts(ConfigStore& config) {
  RelayPorts ports(RelayPorts::Hooks{[](std::string& list) {
                                       list.clear();
                                       return true;
                                     },
                                     {}});
  (void)ports.applySetting(config.get("RelayAllowedPorts"));
  return ports.setting().text();
}

Reader RecordKeys(const char* name) {
  return [name](ConfigStore& config) -> std::string {
    AddressRecordKeys keys;
    const char* parameter = nullptr;
    const RecordKeysResult result = LoadAddressRecordKeys(config, keys, parameter);
    if (result == RecordKeysResult::kInvalid && std::string(parameter) == name) {
      return kRefused;
    }
    return result == RecordKeysResult::kOk ? "keys" : "no keys";
  };
}

// The event source an event goes to, as the reporter takes it from the key; kRefused when it reports none
// (the service does not start without "EventSource").
class SourceSink : public EventSink {
 public:
  bool Write(const EventRecord& event) override {
    source = event.source;
    return true;
  }
  std::string source;
};

Reader EventSource(bool access) {
  return [access](ConfigStore& config) -> std::string {
    SourceSink sink;
    EventReporter events(config, sink);
    const bool reported = access ? events.ReportAccess(EVENTLOG_INFORMATION_TYPE, "GET /")
                                 : events.ReportText(EVENTLOG_INFORMATION_TYPE, "started");
    return reported ? sink.source : access ? "not reported" : kRefused;
  };
}

struct RealReader {
  Reader read;
  Shown shown = Number;
};

// The gateway's readers that can be run here. The others are the service's own: "MaxClient" at the run's
// start, the presence account and server options at the presence login, "MetricsAddress"; they decode and
// parse with the functions the rows call (DecodeScrambledNumber, DecodeScrambledText, ParsePrlServer,
// ParseMetricsAddress).
std::map<std::string, RealReader> RealReaders() {
  return {
      {"EventSource", {EventSource(false), Text}},
      {"AccessEventSource", {EventSource(true), Text}},
      {"SessionTimeout",
       {Settings([](const GatewaySettings& s) { return Optional(s.sessionTimeoutSeconds); })}},
      {"UseParley", {Settings([](const GatewaySettings& s) { return std::to_string(s.presence ? 1 : 0); })}},
      {"ExternalIPAddress", {Settings([](const GatewaySettings& s) { return s.externalAddress; }), Text}},
      {"DenySuspendRequest",
       {Settings([](const GatewaySettings& s) { return std::string(s.keepAwake ? "awake" : "may sleep"); }),
        [](const SettingReading& r) { return std::string(r.number != 0 ? "awake" : "may sleep"); }}},
      {"InitialWaitTime",
       {Settings([](const GatewaySettings& s) { return Optional(s.initialWaitSeconds); })}},
      {"ResumeWaitTime",
       {Settings([](const GatewaySettings& s) {
          return std::to_string(s.resumeWaitSeconds) + "/" + std::to_string(s.presenceResumeWaitSeconds);
        }),
        [](const SettingReading& r) { return Number(r) + "/" + Number(r); }}},
      {"StaticExternalPort", {PortRange(false)}},
      {"DynamicExternalPort",
       {PortRange(true),
        [](const SettingReading& r) {
          return r.text.find('-') == std::string::npos ? r.text + "-" + r.text : r.text;
        }}},
      {"ExternalPortOverwrite",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.portOverwrite ? 1 : 0); })}},
      {"PeriodicPortReopen",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.portReopenSeconds); })}},
      {"RouterProtocols",
       {Settings([](const GatewaySettings& s) { return s.routerProtocols.value_or("unset"); }), Text}},
      {"MaxConnections",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.maxConnections); })}},
      {"ParleyTimeout",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.parleyTimeoutMs); })}},
      {"ParleyReconnectInterval",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.parleyReconnectIntervalMs); })}},
      {"ParleySuspendReconnectInterval",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.parleySuspendReconnectSeconds); })}},
      {"ParleyPingInterval", {Settings([](const GatewaySettings& s) {
         return s.parleyPingInvalid ? std::string(kRefused) : Optional(s.parleyPingMs);
       })}},
      {"FirstReadTimeout", {Limit(&ReadLimits::firstRead)}},
      {"HeadReadTimeout", {Limit(&ReadLimits::headRead)}},
      {"BodyReadTimeout", {Limit(&ReadLimits::bodyRead)}},
      {"IdleTimeout", {Limit(&ReadLimits::idle)}},
      {"SendTimeout", {Limit(&ReadLimits::send)}},
      {"RelayConnectTimeout", {Limit(&ReadLimits::relayConnect)}},
      {"RelayReadTimeout", {Limit(&ReadLimits::relayRead)}},
      {"RelayKeepTarget", {KeepTarget}},
      {"LoginFailureLimit",
       {Settings([](const GatewaySettings& s) { return Optional(s.loginFailureLimit); })}},
      {"LoginFailureWindow",
       {Settings([](const GatewaySettings& s) { return Optional(s.loginFailureWindowSeconds); })}},
      {"LoginCooldown",
       {Settings([](const GatewaySettings& s) { return Optional(s.loginCooldownSeconds); })}},
      {"EventFileMaxKB",
       {Settings([](const GatewaySettings& s) { return Optional(s.eventFileMaxKilobytes); })}},
      {"EventFilesKept", {Settings([](const GatewaySettings& s) { return Optional(s.eventFilesKept); })}},
      {"DeviceDiscoveryWait",
       {Settings([](const GatewaySettings& s) { return std::to_string(s.deviceDiscoveryWaitMs); })}},
      {"DeviceDiscoveryInterface",
       {Settings([](const GatewaySettings& s) { return s.deviceDiscoveryInterface; }), Text}},
      {"RelayAllowedPorts",
       {AllowedPorts,
        [](const SettingReading& r) {
          PortList list;
          (void)list.parse(r.text);
          return list.text();
        }}},
      {"AddressRecordKey",
       {RecordKeys("AddressRecordKey"), [](const SettingReading&) { return std::string("keys"); }}},
      {"AddressRecordSeedKey",
       {RecordKeys("AddressRecordSeedKey"), [](const SettingReading&) { return std::string("keys"); }}},
  };
}

struct Sample {
  std::string text;
  SettingOutcome outcome;
};

constexpr auto kUsed = SettingOutcome::kUsed;
constexpr auto kDefault = SettingOutcome::kDefault;
constexpr auto kRefusedOutcome = SettingOutcome::kRefused;

// A decimal row's samples from its bounds: the ends fit, one past them and texts that are no whole number
// do not; a misfit is the default, or refused where the parameter has a rule of its own.
std::vector<Sample> DecimalSamples(const SettingRow& row) {
  const SettingOutcome misfit = row.misfit == SettingMisfit::kUsesDefault ? kDefault : kRefusedOutcome;
  std::vector<Sample> samples = {{std::to_string(row.low), kUsed},
                                 {std::to_string(row.high), kUsed},
                                 {std::to_string(row.low - 1), misfit},
                                 {std::to_string(row.high + 1), misfit},
                                 {"12x", misfit},
                                 {"", kDefault}};
  if (row.low <= 7 && row.high >= 7) {
    samples.push_back(
        {"0"
         "7",
         kUsed});
  }
  if (row.misfit == SettingMisfit::kUsesDefault) {
    samples.push_back({" 7", kDefault});  // strtol would have read it; the gateway does not
  }
  return samples;
}

std::vector<Sample> OtherSamples(const std::string& name) {
  const std::string scrambled = EncodeScrambledText("gw@home.example", 0x1234);
  static const std::map<std::string, std::vector<Sample>> samples = {
      {"EventSource", {{"gw", kUsed}, {"", kRefusedOutcome}}},
      {"AccessEventSource", {{"gw-access", kUsed}, {"", kDefault}}},
      {"MaxClient",
       {{EncodeScrambledNumber(8, 0x1234), kUsed},
        {EncodeScrambledNumber(33, 0x1234), kRefusedOutcome},
        {"8", kRefusedOutcome},
        {"", kRefusedOutcome}}},
      {"UseParley", {{"0", kUsed}, {"1", kUsed}, {"off", kUsed}, {"", kUsed}}},
      {"ParleyID",
       {{scrambled, kUsed},
        {EncodeScrambledText("", 0x1234), kRefusedOutcome},
        {"gw@home", kRefusedOutcome},
        {"", kRefusedOutcome}}},
      {"ParleyPasswd", {{scrambled, kUsed}, {"secret", kRefusedOutcome}, {"", kRefusedOutcome}}},
      {"ParleyAppGUID", {{"{app}", kUsed}, {"", kDefault}}},
      {"ExternalIPAddress",
       {{"203.0.113.7", kUsed}, {"203.0.113.300", kDefault}, {"gw.example", kDefault}, {"", kDefault}}},
      {"DynamicExternalPort",
       {{"60000-60010", kUsed},
        {"60000", kUsed},
        {"60010-60000", kDefault},
        {"60000-70000", kDefault},
        {"0-10", kDefault},
        {"x", kDefault},
        {"", kDefault}}},
      {"ExternalPortOverwrite", {{"1", kUsed}, {"0", kUsed}, {"yes", kUsed}, {"01", kUsed}, {"", kDefault}}},
      {"RouterProtocols",
       {{"pcp upnp", kUsed},
        {"natpmp,upnp", kUsed},
        {"upnp upnp", kDefault},
        {"ftp", kDefault},
        {"", kDefault}}},
      {"ParleyServer",
       {{"xmpp.example:5222", kUsed}, {"[::1]:5222", kUsed}, {"[::1", kRefusedOutcome}, {"", kDefault}}},
      {"ParleyCAFile", {{"/etc/ca.pem", kUsed}, {"", kDefault}}},
      {"ParleyCertFingerprint", {{std::string(64, 'a'), kUsed}, {"ab:cd", kRefusedOutcome}, {"", kDefault}}},
      {"DeviceDiscoveryInterface", {{"127.0.0.1", kUsed}, {"eth0", kUsed}, {"", kDefault}}},
      {"RelayAllowedPorts",
       {{"8200, 8096-8099", kUsed}, {"*", kUsed}, {"8200-80", kDefault}, {"80-", kDefault}, {"", kDefault}}},
      {"MetricsAddress",
       {{"127.0.0.1:9464", kUsed},
        {"[::1]:9464", kUsed},
        {"0.0.0.0:9464", kDefault},
        {"9464", kDefault},
        {"", kDefault}}},
      {"AddressRecordKey",
       {{kGoodKey, kUsed},
        {EncodeScrambledText("0011", 0x1234), kRefusedOutcome},
        {"0011", kRefusedOutcome},
        {"", kRefusedOutcome}}},
      {"AddressRecordSeedKey",
       {{kGoodKey, kUsed}, {EncodeScrambledText("0011", 0x1234), kRefusedOutcome}, {"", kRefusedOutcome}}},
  };
  const auto found = samples.find(name);
  if (found != samples.end()) {
    return found->second;
  }
  return {{"anything", kUsed}, {"", kDefault}};  // read as they stand: the unused ones
}

class SettingsAgreement : public ::testing::Test {
 protected:
  // A system root of its own for each sample, so that no hive grows long.
  void NextRoot() { root_.emplace("agreement"); }

  // A key of its own holding what every start needs, and name = text unless name is null.
  std::string Key(const char* name, const std::string& text) {
    const std::string subkey = "Software\\Agreement" + std::to_string(++keys_);
    std::map<std::string, std::string> values = {{"EventSource", "gw"},
                                                 {"MaxClient", EncodeScrambledNumber(8, 0x1234)},
                                                 {"AddressRecordKey", kGoodKey}};
    if (name != nullptr) {
      values[name] = text;
    }
    for (const auto& [valueName, valueText] : values) {
      RegistryValue value{valueName, REG_SZ, {}};
      value.data.assign(valueText.begin(), valueText.end());
      value.data.push_back(0);
      std::string error;
      EXPECT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).SetValue(subkey, value, true, error),
                RegStatus::kOk)
          << error;
    }
    return "HKEY_LOCAL_MACHINE\\" + subkey;
  }

  std::optional<testsupport::TempSystemRoot> root_;
  int keys_ = 0;
};

TEST_F(SettingsAgreement, CheckAndTheGatewaysReaderAgreeOnEveryParametersSamples) {
  const std::map<std::string, RealReader> readers = RealReaders();
  for (const SettingRow& row : SettingsTable()) {
    if (row.need == SettingNeed::kWrittenBack) {
      continue;
    }
    const std::vector<Sample> samples =
        row.form == SettingForm::kDecimal ? DecimalSamples(row) : OtherSamples(row.name);
    const auto reader = readers.find(row.name);
    for (const Sample& sample : samples) {
      SCOPED_TRACE(std::string(row.name) + " = \"" + sample.text + "\"");
      const SettingReading reading = ParseSetting(row, sample.text.c_str());
      EXPECT_EQ(reading.outcome, sample.outcome);

      // What obgwctl check and obgwctl reg set say of it.
      RegistryValue value{row.name, REG_SZ, {}};
      value.data.assign(sample.text.begin(), sample.text.end());
      value.data.push_back(0);
      const std::string line = CheckSettingValue(value);
      const bool saysDefault = line.find("the gateway uses") != std::string::npos ||
                               line.find("as if it were missing") != std::string::npos;
      EXPECT_EQ(line.empty(), reading.problem.empty()) << line;
      EXPECT_EQ(saysDefault, reading.outcome == kDefault && !line.empty()) << line;

      // What the gateway does with it: read from a key through its screen.
      NextRoot();
      const SharedString keyPath(Key(row.name, sample.text).c_str());
      ConfigStore config(keyPath);
      std::vector<std::string> told;
      config.SetScreen(SettingsScreen([&told](const char* name, const std::string& problem) {
        told.push_back(std::string(name) + ": " + problem);
      }));
      (void)config.get(row.name);
      const bool tellsMisfit = row.misfit == SettingMisfit::kUsesDefault && reading.outcome == kDefault &&
                               !reading.problem.empty();
      EXPECT_EQ(told, tellsMisfit ? std::vector<std::string>{line} : std::vector<std::string>{});
      if (reader == readers.end()) {
        continue;
      }
      const std::string used = reader->second.read(config);
      switch (reading.outcome) {
        case kUsed:
          EXPECT_EQ(used, reader->second.shown(reading));
          break;
        case kDefault: {
          const SharedString missingPath(Key(nullptr, "").c_str());
          ConfigStore missing(missingPath);
          EXPECT_EQ(used, reader->second.read(missing)) << "the default";
          break;
        }
        case kRefusedOutcome:
          EXPECT_EQ(used, kRefused);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace obgw
