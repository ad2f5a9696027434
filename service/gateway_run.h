// The gateway's run between the service's start and stop: the settings and
// the router and firewall probes, the listener, the presence client, the
// power events and the parameter change, and the status of it all. The
// service (service/gateway_service.h) owns one and hands it the controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_string.h"
#include "config/config_store.h"
#include "config/gateway_settings.h"
#include "gateway/gateway_context.h"
#include "platform/os/service_manager.h"
#include "platform/os/sleep_inhibitor.h"
#include "registration/obpsdb.h"
#include "service/manual_reset_event.h"

namespace obgw {

class AccessPolicyLibrary;
class EventSink;
class Listener;
class PortCtrlFactory;
class PrlClient;
class PresenceClient;
class StatusServer;
class EventReporter;
struct ListenerHost;
struct PrlClientOptions;

// Makes the presence library's client (PrlClient::createPrlClient unless a
// test puts its own in); error is 0, or the code when the result is null.
using PresenceLibraryFactory = std::function<std::unique_ptr<PrlClient>(
    const std::string& application, const PrlClientOptions& options, int& error)>;

// Service-specific exit codes of the run (reported with
// ERROR_SERVICE_SPECIFIC_ERROR).
inline constexpr std::uint32_t kMaxClientNotDecodable = 0x40000001;
inline constexpr std::uint32_t kMaxClientOutOfRange = 0x40000002;
inline constexpr std::uint32_t kMaxClientMissing = 0x40000003;
inline constexpr std::uint32_t kParleyPasswdInvalid = 0x40000004;
inline constexpr std::uint32_t kParleyIdInvalid = 0x40000007;

// The limits of "MaxClient".
inline constexpr std::uint32_t kMinClients = 1;
inline constexpr std::uint32_t kMaxClients = 32;
// The system account the installed service runs as.
inline constexpr char kServiceAccount[] = "obgw";

// What the run needs of the service it runs in. Safe from any thread.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // The options of the command line, as parsed before the run.
  virtual std::string ServiceName() = 0;
  virtual std::string DisplayName() = 0;
  virtual std::string ProgramPath() = 0;
  // Status reports to the service manager (nothing, and true, when the
  // process does not run as a service).
  virtual bool ReportStatus(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint,
                            std::uint32_t serviceSpecificExitCode) = 0;
  virtual bool ReportReloading(bool reloading) = 0;
  virtual ServiceStatus CurrentStatus() = 0;
};

class GatewayRun {
 public:
  // config and host must outlive the run.
  GatewayRun(ConfigStore& config, RunHost& host);
  GatewayRun(const GatewayRun&) = delete;
  GatewayRun& operator=(const GatewayRun&) = delete;
  ~GatewayRun();

  // The router and firewall objects, the access policy, the event sink and
  // the presence library of the run (the system's by default); tests put
  // their own in before the run.
  void SetPortCtrls(PortCtrlFactory* ctrls) { portCtrls_ = ctrls; }
  void SetAccessPolicy(AccessPolicyLibrary* policy) { accessPolicy_ = policy; }
  void SetEventSink(EventSink* sink) { context_.setEventSink(sink); }
  void SetPresenceLibrary(PresenceLibraryFactory factory) { presenceLibrary_ = std::move(factory); }

  // From the start-pending report to the stop: 0 for a clean stop, else a
  // service-specific or system error code.
  std::uint32_t Run();
  // Asks the run to stop. Safe from any thread, also before or during the
  // run's start-up: the run then stops as soon as its current step ends.
  void Stop() { stopEvent_.Set(); }
  bool StopRequested() { return stopEvent_.IsSet(); }
  // Power events, run to completion on the control thread. Before the run
  // listens, and after it has ended, they only keep the suspended mark.
  void Suspend();
  void Resume();
  // The parameter change (SIGHUP, `systemctl reload`), on the control thread: reads the reloadable
  // settings again and applies them without touching open connections; one event says what changed and
  // which changed settings wait for a restart. Before the run has screened its settings it does nothing.
  void Reload();
  // Waits until the run has ended; returns at once when no run has begun.
  void WaitUntilStopped();

  // The settings, the router and the firewall probes.
  void ApplyGatewaySettings();
  // Lets the PC sleep again and forgets the firewall addresses.
  void ReleaseGatewaySettings();
  // The service-owned listener's port once it is bound (0 when binding
  // failed or there is no such listener).
  std::uint16_t ListenerPort();
  // The status document that `obgwctl status` shows (gateway_status.cpp):
  // one JSON object, without secrets or session IDs. Safe from any thread.
  std::string StatusDocument();
  // The settings of the latest reading (at the run's start and at each
  // resume), as a copy. Safe from any thread.
  GatewaySettings Settings() { return context_.settings(); }
  // The parameters whose screened value in the key differs from the one the run started with, that a
  // reload does not apply: they wait for a restart. Reads the key; safe from any thread.
  std::vector<std::string> SettingsAwaitingRestart();

  // What the gateway's connections share during the run.
  GatewayContext& Context() { return context_; }
  // What the settings and probes found (ApplyGatewaySettings), for the
  // listener and the tests.
  bool RouterFound() const { return routerFound_; }
  bool ExternalAddressConfigured() const { return externalAddressConfigured_; }
  bool FirewallOnExternalAddress() const { return firewallOnExternalAddress_; }
  std::vector<std::string> FirewallAddresses() const { return firewallAddresses_; }
  // Dotted IPv4, configured ("ExternalIPAddress") or learned.
  std::string CurrentExternalAddress();

 private:
  class PresenceHostImpl;
  friend class PresenceHostImpl;
  // Defined beside the host, so this header need not know it.
  struct PresenceHostDeleter {
    void operator()(PresenceHostImpl* host) const;
  };

  // On-demand listening: presence publishing on and a router found. The
  // presence client then owns the listener.
  bool onDemandMode() const { return presenceEnabled_ && routerFound_; }
  // Reads the settings afresh from the configuration key.
  GatewaySettings ReadSettings();
  // Makes the configuration store hold a value that does not fit its
  // parameter as missing, reported once (event 6003), and reads them all.
  void ScreenSettings();
  // The run's end: event 101 when the last status report carries no error,
  // the stopped event, and the code to return.
  std::uint32_t FinishRun();
  // Opens the status socket of the run; a failure is a warning event.
  void StartStatusServer(StatusServer& server, EventReporter& events);
  // Waits milliseconds, or less when a stop is requested; true when stopped.
  bool WaitForStop(int milliseconds);

  // The run's listening phase, under powerLock_.
  void StartListenerLocked(bool afterResume);
  void StopListenerLocked();
  ListenerHost MakeListenerHost();
  PortCtrlFactory& PortCtrls();
  AccessPolicyLibrary& AccessPolicy();

  // The presence login (gateway_presence.cpp): 0, or the run's stop code
  // after its events have been reported.
  std::uint32_t StartPresence(EventReporter& events, bool onDemand);
  // Signs out and destroys the presence client; waits for callers of it.
  void DestroyPresence();
  // The external address as the presence client updates it.
  void StoreExternalAddress(const std::string& address);

  ConfigStore& config_;
  RunHost& host_;
  PortCtrlFactory* portCtrls_ = nullptr;
  AccessPolicyLibrary* accessPolicy_ = nullptr;
  PresenceLibraryFactory presenceLibrary_;
  // The registration database the logins read.
  const Obpsdb loginDatabase_;
  GatewayContext context_;

  // Exists from construction, so that a stop request during start-up is
  // kept; the run looks at it after each start-up step.
  ManualResetEvent stopEvent_;
  // Set when the run ends; counts as existing once the run has created it.
  ManualResetEvent stoppedEvent_;
  std::atomic<bool> stoppedEventCreated_{false};
  // For the status document: when the run began, and whether it has reached
  // its listening phase.
  std::atomic<std::time_t> startedAt_{0};
  std::atomic<bool> listeningStarted_{false};
  // The code of a listener that reported the service stopped (its port could
  // not be bound, or listen or accept failed): the run ends with it.
  std::atomic<std::uint32_t> listenerFailure_{0};
  // Set once the run has screened its settings: a reload before then would read them unscreened.
  std::atomic<bool> screened_{false};
  // "RemoteAccess" as the last start or reload saw it (under powerLock_), so a reload can tell its change.
  bool remoteAccessSeen_ = true;
  // The key's screened values of the parameters a reload does not apply, as the run's start found them
  // (under startValuesLock_): a reload and the status name those that differ now, which wait for a restart.
  std::mutex startValuesLock_;
  std::vector<std::pair<std::string, std::optional<std::string>>> startValues_;

  // What ApplyGatewaySettings found; written before the listener starts.
  std::uint32_t previousExecutionState_ = 0;
  bool routerFound_ = false;
  bool externalAddressConfigured_ = false;
  bool firewallOnExternalAddress_ = false;
  bool presenceEnabled_ = false;
  // This PC's IPv4 addresses on which the firewall is active, in the reverse
  // order of their discovery; only when no external address is configured.
  std::vector<std::string> firewallAddresses_;
  // Dotted IPv4, configured or learned; under externalAddressLock_ once the
  // presence client may update it.
  std::mutex externalAddressLock_;
  SharedString externalAddress_;

  // Serialises the power events with the run's listener start and stop.
  std::mutex powerLock_;
  bool listening_ = false;  // between the listener's start and the stop
  bool suspended_ = false;  // between Suspend and Resume
  // The service-owned listener; changed only under powerLock_.
  Listener* listener_ = nullptr;
  SleepInhibitor sleepInhibitor_;

  // The process's presence client while presence publishing runs; read
  // and cleared under presenceLock_, which every caller of it (the power
  // events, the session table's idle hook) holds shared and its destruction
  // exclusively.
  std::shared_mutex presenceLock_;
  PresenceClient* presenceClient_ = nullptr;
  std::unique_ptr<PresenceHostImpl, PresenceHostDeleter> presenceHost_;
};

}  // namespace obgw
