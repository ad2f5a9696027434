// The gateway's service run: from the start-pending report to the stop, and
// the power events in between.
#include <pwd.h>
#include <strings.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "common/status_board.h"
#include "common/text.h"
#include "config/settings_table.h"
#include "events/event_reporter.h"
#include "gateway/control_commands.h"
#include "gateway/gateway_connection.h"
#include "gateway/gateway_context.h"
#include "gateway/session_table.h"
#include "net/listener_control.h"
#include "net/worker_thread.h"
#include "platform/os/event_log.h"
#include "platform/policy/access_policy.h"
#include "platform/portctrl/icf_port_ctrl.h"
#include "platform/portctrl/router_port_ctrl.h"
#include "platform/portctrl/system_port_ctrls.h"
#include "platform/portctrl/upnp_pinhole.h"
#include "presence/presence_client.h"
#include "registration/obpsdb.h"
#include "service/gateway_run.h"
#include "service/metrics_server.h"
#include "service/metrics_text.h"
#include "service/status_server.h"
#include "service/watchdog.h"

namespace obgw {

namespace {

// Windows' execution states, kept in previousExecutionState.
constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;
constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;

// How long the router probe waits between tries.
constexpr int kRouterRetryMilliseconds = 1500;
// How often the session table is swept for lapses to report and compared
// with the registration database: a removed client loses its sessions within
// a second (a stat of the file while it is unchanged).
constexpr std::chrono::milliseconds kLapseCheckInterval{500};
// The longest that check waits for the registration database's lock.
constexpr std::uint32_t kRevocationLockWaitMs = 200;

// Ready for clients: listening, and mapped on the router where one was found.
bool GatewayReady(StatusBoard& board, std::string& why) {
  const StatusBoard::Facts facts = board.facts();
  if (!facts.listening) {
    why = "not listening";
    return false;
  }
  if (board.routerFound.load() && !facts.routerMapped) {
    why = "a router was found, but the port is not mapped on it";
    return false;
  }
  return true;
}

// "MetricsAddress" set: /metrics, /healthz and /readyz on that loopback
// address for the run. Without it nothing listens.
void StartMetricsServer(MetricsServer& server, GatewayContext& context, EventReporter& events,
                        std::function<std::string()> document) {
  const char* setting = context.config().get("MetricsAddress");
  if (setting == nullptr || *setting == '\0') {
    return;
  }
  std::string error;
  const auto metrics = [document = std::move(document)] {
    JsonValue status;
    return JsonValue::Parse(document(), status) ? MetricsText(status) : std::string();
  };
  StatusBoard& board = context.board();
  const auto ready = [&board](std::string& why) { return GatewayReady(board, why); };
  if (!server.Start(setting, metrics, ready, error)) {
    // The gateway serves its clients without it.
    events.ReportFormatted(EVENTLOG_WARNING_TYPE,
                           "The metrics at \"MetricsAddress\" will not be answered: %s", error.c_str());
  }
}

// Milliseconds since the system started, suspended time included.
std::int64_t UptimeMilliseconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool FirewallActiveOn(PortCtrlFactory& ctrls, const std::string& address) {
  const std::unique_ptr<FirewallPortCtrl> firewall = ctrls.NewFirewallCtrl();
  bool active = false;
  return firewall->init(address.c_str()) == kPortCtrlOk && firewall->isExist(active) == kPortCtrlOk && active;
}

// One router probe: init, then isExist. False when either fails. protocol
// names how the router was found.
bool ProbeRouter(PortCtrlFactory& ctrls, bool& found, std::string& protocol) {
  found = false;
  const std::unique_ptr<RouterPortCtrl> router = ctrls.NewRouterCtrl();
  const bool answered = router->init() == kPortCtrlOk && router->isExist(found) == kPortCtrlOk;
  protocol = router->protocol();
  return answered;
}

// "RouterProtocols": which ways of asking the router for a port are tried,
// in order; a malformed value is reported and the default order kept.
void ApplyRouterProtocols(const GatewaySettings& settings, EventReporter& events) {
  std::vector<RouterProtocol> order = {RouterProtocol::kUpnp, RouterProtocol::kPcp, RouterProtocol::kNatPmp};
  if (settings.routerProtocols && !ParseRouterProtocols(settings.routerProtocols->c_str(), order)) {
    events.ReportParameterInvalid("RouterProtocols");
  }
  SetRouterProtocols(order);
}

// "EventFileMaxKB" (0: never roll over) and "EventFilesKept"; a malformed
// value keeps the default.
void ApplyEventFileSettings(const GatewaySettings& settings) {
  const std::uint64_t kilobytes = settings.eventFileMaxKilobytes.value_or(kDefaultEventFileMaxBytes / 1024);
  SetEventFileLimits(kilobytes * 1024, settings.eventFilesKept.value_or(kDefaultEventFilesKept));
}

}  // namespace

GatewayRun::GatewayRun(ConfigStore& config, RunHost& host)
    : config_(config), host_(host), context_(config, loginDatabase_, TheStatusBoard()) {}

GatewayRun::~GatewayRun() = default;

void GatewayRun::WaitUntilStopped() {
  if (!stoppedEventCreated_.load()) {
    return;
  }
  stoppedEvent_.Wait();
}

GatewaySettings GatewayRun::ReadSettings() {
  GatewaySettings settings = GatewaySettings::Read(config_);
  context_.storeSettings(settings);
  return settings;
}

void GatewayRun::ScreenSettings() {
  config_.SetScreen(SettingsScreen([this](const char* name, const std::string& problem) {
    context_.events().ReportParameterValueInvalid(name, problem.c_str());
  }));
  // Read now, so that each misfit is told at the start, not when a connection first needs it.
  for (const SettingRow& row : SettingsTable()) {
    if (row.misfit == SettingMisfit::kUsesDefault) {
      (void)config_.get(row.name);
    }
  }
  {
    const std::lock_guard<std::mutex> guard(powerLock_);
    remoteAccessSeen_ = IsRemoteAccessAllowed(AccessPolicy());
  }
  {
    const std::lock_guard<std::mutex> guard(startValuesLock_);
    startValues_.clear();
    for (const SettingRow& row : SettingsTable()) {
      if (row.need != SettingNeed::kWrittenBack && !IsReloadableSetting(row.name)) {
        startValues_.emplace_back(row.name, config_.PeekFresh(row.name));
      }
    }
  }
  screened_.store(true);
}

namespace {

std::string Quoted(const std::optional<std::string>& value) {
  return value.has_value() ? "\"" + *value + "\"" : "(unset)";
}

}  // namespace

std::vector<std::string> GatewayRun::SettingsAwaitingRestart() {
  std::vector<std::pair<std::string, std::optional<std::string>>> atStart;
  {
    const std::lock_guard<std::mutex> guard(startValuesLock_);
    atStart = startValues_;
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : atStart) {
    if (config_.PeekFresh(name.c_str()) != value) {
      names.push_back(name);
    }
  }
  return names;
}

void GatewayRun::Reload() {
  if (!screened_.load()) {
    return;
  }
  (void)host_.ReportReloading(true);
  std::string changed;
  std::string waiting;
  const auto add = [](std::string& list, const std::string& item) {
    list += (list.empty() ? "" : ", ") + item;
  };
  {
    // Not with a resume or suspend half done; connections go on meanwhile.
    const std::lock_guard<std::mutex> guard(powerLock_);
    const std::span<const char* const> reloadable = ReloadableSettingNames();
    const std::vector<ConfigStore::Change> changes =
        config_.Reread(std::vector<std::string>(reloadable.begin(), reloadable.end()));
    for (const ConfigStore::Change& change : changes) {
      add(changed, "\"" + change.name + "\" " + Quoted(change.before) + " -> " + Quoted(change.after));
    }
    // Applied here; the others are read where they are used, from the store just refreshed. Only the
    // reloadable fields are taken: the rest stay as the run (or its last resume) read them, as the
    // listener and the status use them.
    const GatewaySettings fresh = GatewaySettings::Read(config_);
    GatewaySettings settings = Settings();
    settings.eventFileMaxKilobytes = fresh.eventFileMaxKilobytes;
    settings.eventFilesKept = fresh.eventFilesKept;
    settings.deviceDiscoveryWaitMs = fresh.deviceDiscoveryWaitMs;
    settings.deviceDiscoveryInterface = fresh.deviceDiscoveryInterface;
    settings.loginFailureLimit = fresh.loginFailureLimit;
    settings.loginFailureWindowSeconds = fresh.loginFailureWindowSeconds;
    settings.loginCooldownSeconds = fresh.loginCooldownSeconds;
    context_.storeSettings(settings);
    ApplyEventFileSettings(settings);
    ApplyControlSettings(context_, settings);
    // Checked at every accept already; told here so that the change shows beside the others.
    const bool remoteAccess = IsRemoteAccessAllowed(AccessPolicy());
    if (remoteAccess != remoteAccessSeen_) {
      add(changed, std::string("\"RemoteAccess\" ") + (remoteAccessSeen_ ? "allowed" : "refused") + " -> " +
                       (remoteAccess ? "allowed" : "refused"));
      remoteAccessSeen_ = remoteAccess;
    }
    // What the key now holds that this run does not use: by name only (some are secrets).
    for (const std::string& name : SettingsAwaitingRestart()) {
      add(waiting, "\"" + name + "\"");
    }
  }
  EventReporter events = context_.events();
  (void)events.ReportSettingsReloaded(changed.empty() ? "nothing" : changed.c_str(),
                                      waiting.empty() ? "none" : waiting.c_str());
  (void)host_.ReportReloading(false);
}

std::uint32_t GatewayRun::Run() {
  listenerFailure_.store(0);
  ScreenSettings();
  // Pings systemd's watchdog while the accept loop turns, until the run returns.
  const std::unique_ptr<WatchdogNotifier> watchdog = StartServiceWatchdog();
  const GatewaySettings settings = ReadSettings();
  ApplyEventFileSettings(settings);
  EventReporter events = context_.events();
  // Logins fail while the registration database is damaged; the event names
  // the file and the repair, once for each state of the file.
  SetObpsdbDamageReporter(
      [this](const std::string& text) { context_.events().ReportText(EVENTLOG_ERROR_TYPE, text.c_str()); });

  ApplyRouterProtocols(settings, events);

  // The client limit is required.
  const char* maxClientText = config_.get("MaxClient");
  std::uint32_t maxClients = 0;
  std::uint32_t failure = 0;
  if (maxClientText == nullptr) {
    events.ReportParameterMissing("MaxClient");
    failure = kMaxClientMissing;
  } else if (!DecodeScrambledNumber(maxClientText, maxClients)) {
    events.ReportParameterInvalid("MaxClient");
    failure = kMaxClientNotDecodable;
  } else if (maxClients < kMinClients || maxClients > kMaxClients) {
    events.ReportParameterInvalid("MaxClient");
    failure = kMaxClientOutOfRange;
  }
  if (failure != 0) {
    host_.ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, failure);
    return failure;
  }
  context_.sessions().setMaxClients(static_cast<std::int32_t>(maxClients));

  // A stop requested during start-up ends the run at the next of these
  // checks; running is never reported after it.
  if (StopRequested()) {
    return FinishRun();
  }
  // Answers `obgwctl status` from here to the end of the run, so that a
  // slow router probe or the stop can be watched; the socket goes with it.
  StatusServer statusServer;
  StartStatusServer(statusServer, events);
  MetricsServer metricsServer;
  StartMetricsServer(metricsServer, context_, events, [this] { return StatusDocument(); });
  host_.ReportStatus(SERVICE_RUNNING, NO_ERROR, 0, 0);

  ApplyGatewaySettings();
  // Fixed for the run: with presence on and a router, the presence client
  // starts the listener when an address request needs the port.
  const bool onDemand = onDemandMode();
  if (onDemand && !CreateThreadRegistry()) {
    const std::uint32_t code = static_cast<std::uint32_t>(errno != 0 ? errno : EAGAIN);
    ReleaseGatewaySettings();
    return code;
  }
  if (presenceEnabled_) {
    const std::uint32_t presenceFailure = StartPresence(events, onDemand);
    if (presenceFailure != 0) {
      if (onDemand) {
        DestroyThreadRegistry();
      }
      ReleaseGatewaySettings();
      host_.ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, presenceFailure);
      return presenceFailure;
    }
  }

  // The stop and stopped events exist from construction; from here on the
  // stopped event counts as created, so WaitUntilStopped waits for it.
  stoppedEventCreated_.store(true);
  if (StopRequested()) {
    DestroyPresence();
    if (onDemand) {
      DestroyThreadRegistry();
    }
    ReleaseGatewaySettings();
    return FinishRun();
  }

  if (onDemand) {
    events.ReportStarted();
  } else if (!CreateThreadRegistry()) {
    const std::uint32_t code = static_cast<std::uint32_t>(errno != 0 ? errno : EAGAIN);
    DestroyPresence();
    ReleaseGatewaySettings();
    stoppedEvent_.Set();
    return code;
  }
  {
    const std::lock_guard<std::mutex> guard(powerLock_);
    listening_ = true;
    listeningStarted_.store(true);
    // A suspend during start-up leaves the listener to the resume.
    if (!onDemand && !suspended_) {
      StartListenerLocked(false);
    }
  }

  // A lapsed session is told to the event log within seconds, not only when
  // a client next comes by.
  context_.sessions().setLapseHook([this](const SessionOwner& owner) {
    context_.events().ReportSessionLapsed(owner.clientName.c_str(), owner.address.c_str(),
                                          owner.sessionId.c_str());
  });
  // This loop also sees the stop: a writer that holds the database's lock
  // delays the check to the next turn, never the loop (logins wait as ever).
  ObpsdbOptions revocationOptions;
  revocationOptions.lockWaitMs = kRevocationLockWaitMs;
  const Obpsdb revocationDatabase(revocationOptions);
  while (!stopEvent_.WaitFor(kLapseCheckInterval)) {
    context_.sessions().reportLapses();
    for (const SessionOwner& owner : EndRevokedSessions(context_.sessions(), revocationDatabase)) {
      context_.events().ReportSessionRevoked(owner.clientName.c_str(), owner.address.c_str(),
                                             owner.sessionId.c_str());
    }
  }
  context_.sessions().setLapseHook(nullptr);

  {
    const std::lock_guard<std::mutex> guard(powerLock_);
    StopListenerLocked();
    listening_ = false;
  }
  DestroyPresence();
  const std::uint32_t code = FinishRun();
  // The remaining connection threads get their second each.
  DestroyThreadRegistry();
  ReleaseGatewaySettings();
  return code;
}

namespace {

// `obgwctl sessions end`: "end-sessions all", "end-sessions client NAME" or
// "end-sessions id SESSION-ID" from the user uid. The sessions end as a
// removed client's do; the answer names them (never their IDs).
std::string EndSessionsCommand(SessionTable& sessions, const std::string& request, uid_t uid,
                               EventReporter events) {
  constexpr std::string_view kVerb = "end-sessions ";
  if (request.compare(0, kVerb.size(), kVerb) != 0) {
    return "{\"error\":\"unknown request\"}";
  }
  const std::string what = request.substr(kVerb.size());
  SessionTable::SessionPick pick;
  if (what == "all") {
    pick = [](const SessionRecord&) { return true; };
  } else if (what.compare(0, 7, "client ") == 0 && what.size() > 7) {
    const std::string name = what.substr(7);
    // Registered names are unique regardless of letter case.
    pick = [name](const SessionRecord& record) {
      return ::strcasecmp(record.clientName.c_str(), name.c_str()) == 0;
    };
  } else if (what.compare(0, 3, "id ") == 0 && what.size() > 3) {
    const std::string id = what.substr(3);
    pick = [id](const SessionRecord& record) { return record.sessionId.equals(id.c_str()); };
  } else {
    return "{\"error\":\"unknown request\"}";
  }
  std::string user = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    user = std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
  }
  std::string out = "{\"ended\":[";
  bool first = true;
  for (const SessionOwner& owner : sessions.endSessions(pick)) {
    events.ReportSessionEnded(owner.clientName.c_str(), owner.address.c_str(), owner.sessionId.c_str(),
                              user.c_str());
    out += first ? "{\"client\":" : ",{\"client\":";
    first = false;
    AppendJsonQuoted(out, owner.clientName);
    out += ",\"address\":";
    AppendJsonQuoted(out, owner.address);
    out += "}";
  }
  return out + "]}";
}

}  // namespace

void GatewayRun::StartStatusServer(StatusServer& server, EventReporter& events) {
  startedAt_.store(std::time(nullptr));
  listeningStarted_.store(false);
  const std::string serviceName = host_.ServiceName();
  const std::string name = serviceName.empty() ? std::string(kServiceAccount) : serviceName;
  std::string error;
  server.SetCommand([this](const std::string& request, uid_t uid) {
    return EndSessionsCommand(context_.sessions(), request, uid, context_.events());
  });
  if (!server.Start(
          StatusSocketPath(name), [this] { return StatusDocument(); }, error)) {
    // The gateway serves its clients without it.
    events.ReportFormatted(EVENTLOG_WARNING_TYPE, "obgwctl status will not be answered: %s", error.c_str());
  }
}

std::uint32_t GatewayRun::FinishRun() {
  // The stop control's stop-pending report cleared the exit code; a failure
  // reported after it leaves its error.
  std::uint32_t code = host_.CurrentStatus().win32ExitCode;
  if (code == 0) {
    // A stop control after the listener's failure cleared the status's code.
    code = listenerFailure_.load();
  }
  if (code == 0) {
    context_.events().ReportStopped();
  }
  SetObpsdbDamageReporter({});
  stoppedEventCreated_.store(true);
  stoppedEvent_.Set();
  return code;
}

bool GatewayRun::WaitForStop(int milliseconds) {
  constexpr int kStep = 100;
  for (int waited = 0; waited < milliseconds; waited += kStep) {
    if (StopRequested()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStep, milliseconds - waited)));
  }
  return StopRequested();
}

PortCtrlFactory& GatewayRun::PortCtrls() { return portCtrls_ != nullptr ? *portCtrls_ : SystemPortCtrls(); }

AccessPolicyLibrary& GatewayRun::AccessPolicy() {
  return accessPolicy_ != nullptr ? *accessPolicy_ : SystemAccessPolicy();
}

void GatewayRun::ApplyGatewaySettings() {
  EventReporter events = context_.events();
  PortCtrlFactory& ctrls = PortCtrls();
  const GatewaySettings settings = ReadSettings();
  ApplyControlSettings(context_, settings);

  // Keep the PC awake unless "DenySuspendRequest" reads as 0.
  previousExecutionState_ = sleepInhibitor_.Held() ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  if (!settings.keepAwake) {
    sleepInhibitor_.Release();
  } else {
    const std::string displayName = host_.DisplayName();
    sleepInhibitor_.Acquire(displayName.empty() ? "obgw" : displayName.c_str(),
                            "Remote clients reach this PC's media servers");
  }

  // The listener opens an IPv6 pinhole with its router mapping where the
  // router can; one information event says what came of it (not repeated
  // at refreshes and resumes while it stays the same).
  SetPinholeObserver([this](int port, int answer, const char* address) {
    EventReporter reporter = context_.events();
    if (answer == kPortCtrlOk) {
      reporter.ReportFormatted(EVENTLOG_INFORMATION_TYPE,
                               "IPv6: the router lets TCP port %d through to [%s] (a pinhole, renewed "
                               "within its lease of %u s)",
                               port, address, kPinholeLeaseSeconds);
    } else {
      reporter.ReportFormatted(EVENTLOG_INFORMATION_TYPE, "IPv6: no pinhole on the router for port %d: %s",
                               port, PortCtrlAnswerText(answer));
    }
  });

  routerFound_ = false;
  externalAddressConfigured_ = false;
  firewallOnExternalAddress_ = false;

  presenceEnabled_ = settings.presence;
  context_.board().presenceEnabled = presenceEnabled_;
  context_.board().routerFound = false;

  if (settings.sessionTimeoutSeconds) {
    context_.sessions().setTimeoutSeconds(*settings.sessionTimeoutSeconds);
  }

  if (portCtrls_ == nullptr) {
    // Openings that a run which ended without closing its port left in the
    // host firewall go before this run opens anything. Without a firewall or
    // the permission to change it there is nothing to remove.
    int removed = 0;
    IcfPortCtrl::Sweep(removed);
  }

  std::vector<std::string> addresses;
  if (!settings.externalAddress.empty()) {
    const char* configured = settings.externalAddress.c_str();
    externalAddress_.assign(configured);
    config_.SetText("$ExternalIPAddress", configured);
    externalAddressConfigured_ = true;
    if (!LocalIPv4Addresses(addresses)) {
      return;
    }
    for (const std::string& address : addresses) {
      if (FirewallActiveOn(ctrls, address) && address == externalAddress_.c_str()) {
        firewallOnExternalAddress_ = true;
        break;
      }
    }
    return;
  }

  bool found = false;
  std::string protocol;
  bool answered = ProbeRouter(ctrls, found, protocol);
  if (answered && !found) {
    if (settings.initialWaitSeconds) {
      // Retry until the PC has been up this long: at boot the network may
      // not be ready yet.
      const std::int64_t limit = static_cast<std::int64_t>(*settings.initialWaitSeconds) * 1000;
      while (UptimeMilliseconds() < limit && !found && answered) {
        if (WaitForStop(kRouterRetryMilliseconds)) {
          break;
        }
        answered = ProbeRouter(ctrls, found, protocol);
      }
    }
  }
  if (answered && found) {
    if (protocol == "UPnP") {
      events.ReportRouterDetected();
    } else {
      events.ReportRouterDetectedBy(protocol.c_str());
    }
    routerFound_ = true;
    context_.board().routerFound = true;
    context_.board().noteRouterProtocol(protocol);
  }

  if (!LocalIPv4Addresses(addresses)) {
    return;
  }
  for (const std::string& address : addresses) {
    if (FirewallActiveOn(ctrls, address)) {
      firewallAddresses_.insert(firewallAddresses_.begin(), address);
    }
  }
}

void GatewayRun::ReleaseGatewaySettings() {
  SetPinholeObserver(nullptr);
  firewallAddresses_.clear();
  previousExecutionState_ = sleepInhibitor_.Held() ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  sleepInhibitor_.Release();
}

ListenerHost GatewayRun::MakeListenerHost() {
  return ListenerHost{
      .config = config_,
      .modes = context_.sessions(),
      .portCtrls = PortCtrls(),
      .accessPolicy = AccessPolicy(),
      .displayName = host_.DisplayName(),
      .externalAddress = CurrentExternalAddress(),
      .routerFound = routerFound_,
      .firewallOnExternalAddress = firewallOnExternalAddress_,
      .firewallAddresses = firewallAddresses_,
      .reportStatus =
          [this](std::uint32_t state, std::uint32_t code, std::uint32_t specific) {
            host_.ReportStatus(state, code, 0, specific);
            if (state == SERVICE_STOPPED) {
              // A listener that reports the service stopped has no port and will
              // not get one: the run ends with its code, so that the process exits
              // non-zero and a service manager's restart policy applies, rather
              // than running on unreachable while it counts as running.
              listenerFailure_.store(code != 0 ? code : ERROR_SERVICE_SPECIFIC_ERROR);
              stopEvent_.Set();
            }
          },
      .eventSink = context_.eventSink(),
      .connections = GatewayConnections(host_.ProgramPath().c_str(), context_),
      .settings = Settings(),
  };
}

void GatewayRun::StartListenerLocked(bool afterResume) {
  if (afterResume && routerFound_) {
    // The router may take a while to come back after a standby.
    const std::int64_t deadline =
        static_cast<std::int64_t>(std::time(nullptr)) + Settings().resumeWaitSeconds;
    bool found = false;
    for (;;) {
      found = false;
      const std::unique_ptr<RouterPortCtrl> router = PortCtrls().NewRouterCtrl();
      (void)router->init();
      if (router->isExist(found) != kPortCtrlOk) {
        found = false;
        break;
      }
      if (found || static_cast<std::int64_t>(std::time(nullptr)) >= deadline ||
          WaitForStop(kRouterRetryMilliseconds)) {
        break;
      }
    }
    routerFound_ = found;
    context_.board().routerFound = found;
  }
  Listener* created = CreateListener(MakeListenerHost());
  if (!StartListener(created)) {
    return;  // the registry is gone: the run is ending
  }
  listener_ = created;
  if (afterResume) {
    (void)ListenerReadyPort(listener_);
  }
}

void GatewayRun::StopListenerLocked() {
  if (listener_ != nullptr) {
    StopListener(listener_);
    listener_ = nullptr;
  }
}

void GatewayRun::Suspend() {
  {
    const std::lock_guard<std::mutex> guard(powerLock_);
    if (suspended_) {
      return;
    }
    suspended_ = true;
    context_.sessions().setSuspended(true);
    if (listening_) {
      if (onDemandMode()) {
        // The on-demand listener goes with its router mapping; the firewall
        // openings stay for the resume, as the table now says suspended.
        const std::shared_lock<std::shared_mutex> presenceGuard(presenceLock_);
        if (presenceClient_ != nullptr) {
          presenceClient_->DropPortMapping();
        }
      } else {
        // Suspended now, so the listener removes its router mapping only and
        // keeps the firewall openings for the resume.
        StopListenerLocked();
      }
      KillAllThreads();
    }
    context_.sessions().clearAll();
  }
  // The presence service is told before the network goes; the client signs
  // in again after "ParleySuspendReconnectInterval". Outside the power lock:
  // an address request in progress may be waiting for ListenerPort.
  const std::shared_lock<std::shared_mutex> presenceGuard(presenceLock_);
  if (presenceClient_ != nullptr) {
    presenceClient_->SignOutForStandby();
  }
}

void GatewayRun::Resume() {
  {
    const std::shared_lock<std::shared_mutex> presenceGuard(presenceLock_);
    if (presenceClient_ != nullptr && onDemandMode()) {
      // The next address request waits for the router and maps again.
      presenceClient_->MarkResumed();
    }
  }
  const std::lock_guard<std::mutex> guard(powerLock_);
  if (!suspended_) {
    return;
  }
  // A changed setting takes effect from the resume on; what the run set up
  // at its start (presence, the external address) stays.
  ApplyControlSettings(context_, ReadSettings());
  if (listening_ && listener_ == nullptr && !onDemandMode()) {
    StartListenerLocked(true);
  }
  suspended_ = false;
  context_.sessions().setSuspended(false);
}

std::uint16_t GatewayRun::ListenerPort() {
  const std::lock_guard<std::mutex> guard(powerLock_);
  return listener_ != nullptr ? ListenerReadyPort(listener_) : 0;
}

}  // namespace obgw
