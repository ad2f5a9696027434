// The service control manager as the service host calls it: register, open,
// stop, query and delete a service; the dispatcher that runs the service in
// this process; the control handler and the status reports.
//
// Two implementations, chosen at run time: systemd when it runs (unit files,
// systemctl, sd_notify), else a small stand-in that keeps its records under
// $OBGW_SYSROOT/services/. Every Linux call of the service host lives here.
//
// Failures answer false or null and leave the reason in errno, which the
// caller turns into text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/win32_error.h"

namespace obgw {

// Service states.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

// Service types (recorded; the Linux managers run every service in its own process).
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr std::uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
inline constexpr std::int32_t SERVICE_AUTO_START = 2;
inline constexpr std::int32_t SERVICE_DEMAND_START = 3;
inline constexpr std::int32_t SERVICE_DISABLED = 4;

inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

// Controls accepted, controls and power events.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr std::uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
// Read the settings that can change while running again (SIGHUP, systemctl reload).
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr std::uint32_t PBT_APMQUERYSUSPEND = 0;
inline constexpr std::uint32_t PBT_APMSUSPEND = 4;
inline constexpr std::uint32_t PBT_APMRESUMECRITICAL = 6;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// What registering a service records.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  // The full command line, program path first, quoted as a Windows-style
  // command line: "\"path\" /Service=Gw /RegRoot=\"...\"".
  std::string commandLine;
  std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  std::int32_t startType = SERVICE_AUTO_START;
  std::uint32_t errorControl = SERVICE_ERROR_NORMAL;
  // Names of the services this one needs.
  std::vector<std::string> dependencies;
  // The account the service runs as (systemd's User= and Group=); empty runs it as root.
  std::string account;
  // The system root the service is to use; empty or the default /var/lib/obgw for the default.
  std::string systemRoot;
};

// One registered service.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // Asks a running service to stop. False (errno ESRCH) when it is not
  // running; then nothing was sent. On success status holds the state just
  // after the request.
  virtual bool ControlStop(ServiceStatus& status) = 0;
  virtual bool QueryStatus(ServiceStatus& status) = 0;
  // Removes the registration.
  virtual bool Delete() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Null with errno EEXIST when a service of that name exists, EINVAL when a
  // name is not usable (letters, digits, "_", "-", ".", ":" only).
  virtual std::unique_ptr<ServiceHandle> CreateService(const ServiceDefinition& definition) = 0;
  // Null with errno ENOENT when no such service is registered.
  virtual std::unique_ptr<ServiceHandle> OpenService(const char* name) = 0;
  // Whether the manager starts the services it registers (systemd at boot and on request); the stand-in
  // only keeps their records.
  virtual bool StartsServices() const = 0;
  // Where the registration of a service of that name is kept: its unit file, or the stand-in's record.
  virtual std::string RegistrationPath(const std::string& name) const = 0;
};

// The manager of this machine: systemd when /run/systemd/system exists, else
// the stand-in. Null with errno when it cannot be used with full access
// (e.g. EACCES for an unprivileged user).
std::unique_ptr<ServiceManager> OpenServiceManager();

// True when systemd is the running service manager.
bool SystemdRuns();

// The systemd implementation over a unit folder and a systemctl program
// (tests give both; the real ones are $OBGW_SYSTEMD_UNIT_DIR, default
// /etc/systemd/system, and "systemctl").
std::unique_ptr<ServiceManager> OpenSystemdServiceManager(const std::string& unitDirectory,
                                                          const std::string& systemctl);
// The stand-in over a records folder (normally $OBGW_SYSROOT/services).
std::unique_ptr<ServiceManager> OpenStandInServiceManager(const std::string& recordDirectory);

// Splits a Windows-style command line into arguments (the program path:
// quoted text, no escapes; the rest: the usual backslash-before-quote rules).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::string QuoteCommandLineArgument(const std::string& argument);
// The text of a systemd unit file for a service definition: the service runs
// as its account with CAP_NET_ADMIN only, in a read-only system except for its
// system root; see docs/service.md. Empty with errno EINVAL when the command
// line, a dependency name, the account or the system root cannot be expressed.
std::string SystemdUnitText(const ServiceDefinition& definition);

// --- the running service -------------------------------------------------

// Where status reports of the running service go.
class ServiceStatusHandle {
 public:
  virtual ~ServiceStatusHandle() = default;
  virtual bool SetStatus(const ServiceStatus& status) = 0;
  // A reload of the settings begins (true) or has ended (false); systemd shows the unit "reloading"
  // in between. The stand-in's record has no such state.
  virtual bool SetReloading(bool /*reloading*/) { return true; }
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using HandlerFunctionEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                            void* context);
using ConsoleHandlerRoutine = bool (*)(std::uint32_t controlType);

struct ServiceTableEntry {
  const char* serviceName;
  ServiceMainFunction serviceMain;
};

enum class DispatchMode {
  // Started as a service: status reports go to systemd (when it started us,
  // NOTIFY_SOCKET) or to the stand-in's status record.
  Service,
  // A foreground run from a console: no status reports.
  Console,
};

// Runs the first service of the table on a service thread of this process
// and turns the calling thread into the control thread until the service
// main routine returns: SIGTERM and SIGINT are the stop control, SIGUSR1 a
// query to suspend, SIGUSR2 the resume from suspend, SIGHUP the parameter
// change (a reload of the settings). The signals are
// blocked in the calling thread (and the threads it starts) from then on.
// False with errno when the dispatcher cannot start.
bool StartServiceCtrlDispatcher(const ServiceTableEntry* table, DispatchMode mode);

// Registers the control handler of the service being dispatched. False
// (errno ENOENT) when no dispatcher runs that service. statusHandle receives
// the status sink, or null when the process does not run as a service (a
// console run, or started by hand while systemd runs); it lives as long as
// the dispatcher.
bool RegisterServiceCtrlHandlerEx(const char* serviceName, HandlerFunctionEx handler, void* context,
                                  ServiceStatusHandle*& statusHandle);

// Adds a handler of console control events. Linux has no console events: a
// system shut-down reaches the service as SIGTERM (the stop control), so the
// handlers are kept but nothing calls them; see docs/service.md.
bool SetConsoleCtrlHandler(ConsoleHandlerRoutine routine, bool add);

// The stand-in's status sink for a service name (what the dispatcher uses in
// DispatchMode::Service when systemd does not run).
std::unique_ptr<ServiceStatusHandle> OpenStandInStatusHandle(const std::string& recordDirectory,
                                                             const std::string& serviceName);

// The watchdog interval the service manager asks of this process (systemd's WATCHDOG_USEC, for this pid
// when WATCHDOG_PID says), zero when it asks for none.
std::chrono::microseconds ServiceWatchdogInterval();
// Tells the service manager's watchdog that the service is alive (WATCHDOG=1). False with errno when it
// could not be sent.
bool NotifyServiceWatchdog();

// The full path of the running program (from /proc/self/exe). False with
// errno when it cannot be read.
bool GetProgramPath(std::string& path);

// True when name can name a service (and so a file): 1 to 255 characters
// from letters, digits, "_", "-", ".", ":"; not starting with ".".
bool IsValidServiceName(const std::string& name);

}  // namespace obgw
