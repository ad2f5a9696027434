// The one service object of the process: the options of its command line,
// its service status, and the gateway's run between start and stop.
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

enum RunMode : std::int32_t {
  RunModeNone = -1,
  RunModeInstall = 0,
  RunModeUninstall = 1,
  RunModeService = 2,
  RunModeDebug = 3,
};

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

class GatewayService {
 public:
  GatewayService();
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;
  virtual ~GatewayService();

  // The service run, from the start-pending report to the stop (argc and
  // argv of the service entry routine, not used). 0 for a clean stop, else
  // a service-specific or system error code.
  virtual std::uint32_t Run(int argc, char** argv);
  // Asks the run to stop. Safe from any thread, also before or during the
  // run's start-up: the run then stops as soon as its current step ends.
  virtual void Stop();
  // Power events, run to completion on the control thread. Before the run
  // listens, and after it has ended, they only keep the suspended mark.
  virtual void Suspend();
  virtual void Resume();
  // The parameter change (SIGHUP, `systemctl reload`), on the control thread: reads the reloadable
  // settings again and applies them without touching open connections; one event says what changed and
  // which changed settings wait for a restart. Before the run has screened its settings it does nothing.
  void Reload();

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
  // On-demand listening: presence publishing on and a router found. The
  // presence client then owns the listener.
  bool onDemandMode() const { return presenceEnabled && routerFound; }
  // The settings of the latest reading (at the run's start and at each
  // resume), as a copy. Safe from any thread.
  GatewaySettings Settings();
  // Reads the settings afresh from the configuration key.
  GatewaySettings ReadSettings();
  // Makes the configuration store hold a value that does not fit its
  // parameter as missing, reported once (event 6003), and reads them all.
  void ScreenSettings();

  // Command line and service control (service_control.cpp).
  bool ParseCommandLine(int argc, char** argv);
  bool Execute();
  bool Install(const char* programPath);
  // What Install registers for the parsed options and a program path.
  ServiceDefinition MakeServiceDefinition(const char* programPath) const;
  bool Uninstall();
  bool StartDispatcher();
  // Sends a status report when the process runs as a service; does nothing
  // and answers true otherwise. Safe from any thread.
  bool ReportStatus(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint,
                    std::uint32_t serviceSpecificExitCode);
  // The parameters whose screened value in the key differs from the one the run started with, that a
  // reload does not apply: they wait for a restart. Reads the key; safe from any thread.
  std::vector<std::string> SettingsAwaitingRestart();
  // Tells the service manager that a reload begins (true) or has ended.
  bool ReportReloading(bool reloading);
  // Waits until the run has ended; returns at once when no run has begun.
  void WaitUntilStopped();
  // A consistent copy of the status record.
  ServiceStatus CurrentStatus();

  // The result of the last service run (ServiceMain), 0 before any.
  std::uint32_t ServiceResult() const { return serviceResult_.load(); }
  void SetServiceResult(std::uint32_t code) { serviceResult_.store(code); }

  // --- service fields ---
  ConfigStore configStore;
  SharedString serviceName;
  SharedString displayName;
  SharedString registryRoot;
  SharedString registryExtension;
  SharedString configurationKey;
  SharedString programPath;
  ServiceStatus statusRecord;
  // Null whenever the process does not run as a service.
  ServiceStatusHandle* statusHandle = nullptr;
  RunMode runMode = RunModeNone;
  std::int32_t startType = SERVICE_AUTO_START;
  SharedString dependencies;

  // --- gateway fields ---
  // Exists from construction, so that a stop request during start-up is
  // kept; the run looks at it after each start-up step.
  ManualResetEvent stopEvent;
  std::uint32_t previousExecutionState = 0;
  // Set when the run ends; counts as existing once the run has created it.
  ManualResetEvent stoppedEvent;
  // The process's presence client while presence publishing runs; read
  // and cleared under presenceLock_.
  PresenceClient* presenceClient = nullptr;
  // Dotted IPv4, configured ("ExternalIPAddress") or learned.
  SharedString externalAddress;
  bool routerFound = false;
  bool externalAddressConfigured = false;
  bool firewallOnExternalAddress = false;
  bool presenceEnabled = false;
  // This PC's IPv4 addresses on which the firewall is active, in the reverse
  // order of their discovery; only when no external address is configured.
  std::vector<std::string> firewallAddresses;
  // The service-owned listener; changed only under powerLock_.
  Listener* listener = nullptr;

  // The router and firewall objects and the access policy of the run (the
  // system's by default; tests put their own in).
  PortCtrlFactory* portCtrls = nullptr;
  AccessPolicyLibrary* accessPolicy = nullptr;
  PresenceLibraryFactory presenceLibrary;

  // Where the run's events go instead of the process's sinks (tests), set
  // before the run.
  void SetEventSink(EventSink* sink) { context_.setEventSink(sink); }
  // What the gateway's connections share during the run; tests look into it.
  GatewayContext& Context() { return context_; }

 protected:
  // The run's end: event 101 when the last status report carries no error,
  // the stopped event, and the code to return.
  std::uint32_t FinishRun();
  // Opens the status socket of the run; a failure is a warning event.
  void StartStatusServer(StatusServer& server, EventReporter& events);
  bool StopRequested() { return stopEvent.IsSet(); }
  // Waits milliseconds, or less when a stop is requested; true when stopped.
  bool WaitForStop(int milliseconds);

  // The run's listening phase, under powerLock_.
  void StartListenerLocked(bool afterResume);
  void StopListenerLocked();
  ListenerHost MakeListenerHost();
  PortCtrlFactory& PortCtrls();

  // The presence login (gateway_presence.cpp): 0, or the run's stop code
  // after its events have been reported.
  std::uint32_t StartPresence(EventReporter& events, bool onDemand);
  // Signs out and destroys the presence client; waits for callers of it.
  void DestroyPresence();
  // The external address as the presence client reads and updates it.
  std::string CurrentExternalAddress();
  void StoreExternalAddress(const std::string& address);

 private:
  class PresenceHostImpl;
  friend class PresenceHostImpl;
  // Defined beside the host, so this header need not know it.
  struct PresenceHostDeleter {
    void operator()(PresenceHostImpl* host) const;
  };

  std::atomic<bool> stoppedEventCreated_{false};
  // For the status document: when the run began, and whether it has reached
  // its listening phase.
  std::atomic<std::time_t> startedAt_{0};
  std::atomic<bool> listeningStarted_{false};
  std::atomic<std::uint32_t> serviceResult_{0};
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

  // Serialises the power events with the run's listener start and stop.
  std::mutex powerLock_;
  bool listening_ = false;  // between the listener's start and the stop
  bool suspended_ = false;  // between Suspend and Resume
  SleepInhibitor sleepInhibitor_;

  // Held shared by every caller of presenceClient (the power events, the
  // session table's idle hook), exclusively by its destruction.
  std::shared_mutex presenceLock_;
  std::unique_ptr<PresenceHostImpl, PresenceHostDeleter> presenceHost_;
  // externalAddress once the presence client may update it.
  std::mutex externalAddressLock_;
  // The registration database the logins read.
  const Obpsdb loginDatabase_;
  GatewayContext context_;
};

// The process-wide service object.
GatewayService& TheGatewayService();

}  // namespace obgw
