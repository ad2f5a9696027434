// The one service object of the process: the options of its command line,
// its service status and the service manager's controls. The gateway's run
// between start and stop is a GatewayRun of its own (service/gateway_run.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/shared_string.h"
#include "config/config_store.h"
#include "platform/os/service_manager.h"
#include "service/gateway_run.h"

namespace obgw {

enum RunMode : std::int32_t {
  RunModeNone = -1,
  RunModeInstall = 0,
  RunModeUninstall = 1,
  RunModeService = 2,
  RunModeDebug = 3,
};

// The options of obgw's command line as ParseCommandLine reads them, and
// the program's own path (Execute).
struct ServiceOptions {
  RunMode runMode = RunModeNone;
  SharedString serviceName;
  SharedString displayName;
  SharedString registryRoot;
  SharedString registryExtension;
  // The registry root with the extension appended.
  SharedString configurationKey;
  std::int32_t startType = SERVICE_AUTO_START;
  SharedString dependencies;
  SharedString programPath;
};

class GatewayService : private RunHost {
 public:
  GatewayService();
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;
  ~GatewayService() override;

  // The service run, from the start-pending report to the stop (argc and
  // argv of the service entry routine, not used). 0 for a clean stop, else
  // a service-specific or system error code.
  virtual std::uint32_t Run(int argc, char** argv);
  // Asks the run to stop. Safe from any thread, also before or during the
  // run's start-up: the run then stops as soon as its current step ends.
  virtual void Stop();
  // Power events, run to completion on the control thread.
  virtual void Suspend();
  virtual void Resume();
  // The parameter change, on the control thread.
  void Reload();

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
                    std::uint32_t serviceSpecificExitCode) override;
  // Tells the service manager that a reload begins (true) or has ended.
  bool ReportReloading(bool reloading) override;
  // Waits until the run has ended; returns at once when no run has begun.
  void WaitUntilStopped();
  // A consistent copy of the status record.
  ServiceStatus CurrentStatus() override;

  // The result of the last service run (ServiceMain), 0 before any.
  std::uint32_t ServiceResult() const { return serviceResult_.load(); }
  void SetServiceResult(std::uint32_t code) { serviceResult_.store(code); }

  // The gateway's run (tests reach its seams and findings through it).
  GatewayRun& Gateway() { return run_; }

  // Attaches the service manager's status handle (null: the process does not
  // run as a service), clearing the record's service-specific code. Safe
  // from any thread.
  void SetStatusHandle(ServiceStatusHandle* handle);

  // The options, parsed before the run and read-only after that. The store
  // reads the configuration key they name.
  ServiceOptions options;
  ConfigStore configStore;

 private:
  // The options as the run reads them.
  std::string ServiceName() override { return options.serviceName.c_str(); }
  std::string DisplayName() override { return options.displayName.c_str(); }
  std::string ProgramPath() override { return options.programPath.c_str(); }

  // Under the status lock of service_control.cpp.
  ServiceStatus statusRecord_;
  ServiceStatusHandle* statusHandle_ = nullptr;
  std::atomic<std::uint32_t> serviceResult_{0};
  GatewayRun run_;
};

// The process-wide service object.
GatewayService& TheGatewayService();

}  // namespace obgw
