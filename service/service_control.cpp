/*
 * Carries out the gateway's command line: it installs or removes the service, or runs it and
 * passes control requests to it. ServiceProcessEntry parses the options and calls Execute, which
 * checks the configuration and branches on the run mode. Both running modes go through
 * StartDispatcher to ServiceMain, which registers ControlHandler, calls Run and reports the end.
 * Status reports from different threads meet in ReportStatus, where statusLock guards the record,
 * the handle and the check-point counter. The result of Run goes back through SetServiceResult,
 * which Execute reads once the dispatcher has returned.
 */
#include "service/service_control.h"

#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/os/event_log.h"
#include "platform/os/system_root.h"

namespace obgw {

namespace {

// Set by StartDispatcher for the length of the dispatcher call and null otherwise. ServiceMain and
// ConsoleCtrlHandler get no context argument, so they find the service here.
std::atomic<GatewayService*> currentService{nullptr};
// Used only by ControlHandler, which runs on the control thread.
std::atomic<bool> suspended{false};
// The status record and the check-point counter are shared by the service,
// control and listener threads.
std::mutex statusLock;
// Starts at 1 and is not reset when the service reaches running, because 0 is the check point of a
// state that is not pending.
std::uint32_t checkPointCounter = 1;

// The first four values are cast straight to RunMode while parsing, so they must stay equal to the
// values of that type.
enum OptionCode {
  kInstall = 0,
  kUninstall = 1,
  kService = 2,
  kDebug = 3,
  kRegRoot = 100,
  kDisplayName = 101,
  kStartType = 102,
  kDependencies = 103,
  kRegExt = 104,
};

// The name includes its "=": an option without one, such as "/Install", matches nothing, and the
// value starts right after the name.
struct Option {
  const char* name;
  OptionCode code;
};

// The mode options come first: they are tried in this order.
const Option kOptions[] = {
    {"Install=", kInstall},     {"Uninstall=", kUninstall},       {"Service=", kService},
    {"Debug=", kDebug},         {"RegRoot=", kRegRoot},           {"DisplayName=", kDisplayName},
    {"StartType=", kStartType}, {"Dependencies=", kDependencies}, {"RegExt=", kRegExt},
};

// Leading decimal digits; 0 when there are none. Saturates instead of
// overflowing: any such value is out of range anyway.
std::int32_t LeadingNumber(const char* text) {
  // 64 bits leave room for one more digit before the test: the value is at most 2147483647 when it
  // is multiplied, which gives 21474836479 at the most. Reading stops at the first other
  // character, so "2x" is 2.
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) {
      return INT32_MAX;
    }
  }
  return static_cast<std::int32_t>(value);
}

// An argument that matches no option is ignored, but named with the option it is nearest to: a typo of
// "/RegRoot=" would otherwise leave the key empty without a word.
void NoteIgnoredArgument(const char* argument) {
  if (argument[0] != '-' && argument[0] != '/') {
    (void)std::fprintf(stderr, "obgw: ignoring argument \"%s\" (options start with / or -)\n", argument);
    return;
  }
  const std::string body = argument + 1;
  const std::size_t equals = body.find('=');
  // The "=" is kept because the table's names have it too. "/RegRot=abc" is compared as "RegRot=",
  // one letter away from "RegRoot="; the limit is max(2, 7 / 3) = 2, so the hint is printed. The
  // value is left out of both messages.
  const std::string name = equals == std::string::npos ? body : body.substr(0, equals + 1);
  const Option* nearest = nullptr;
  std::size_t best = SIZE_MAX;
  for (const auto& candidate : kOptions) {
    const std::size_t distance = editDistanceIgnoringCase(name, candidate.name);
    // Strictly less, so on a tie the earlier entry of the table is suggested.
    if (distance < best) {
      best = distance;
      nearest = &candidate;
    }
  }
  // As for parameter names: a third of the name may be wrong, at least two letters.
  if (nearest != nullptr && best <= std::max<std::size_t>(2, name.size() / 3)) {
    (void)std::fprintf(stderr, "obgw: ignoring unknown option %c%s — did you mean %c%s?\n", argument[0],
                       name.c_str(), argument[0], nearest->name);
  } else {
    (void)std::fprintf(stderr, "obgw: ignoring unknown option %c%s\n", argument[0], name.c_str());
  }
}

// One word for a POSIX shell: as it is when the shell would not take it apart, else in single quotes.
std::string ShellWord(const std::string& word) {
  // An empty word must be quoted as well, or the shell would drop the argument.
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") ==
          std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The installed command line as a shell runs it, with the system root it was installed under.
std::string ForegroundCommand(const ServiceDefinition& definition) {
  std::string command;
  // The variable is named only when it is set now: the shell that runs the command later may not
  // have it, and the gateway would then use another root.
  const char* root = std::getenv("OBGW_SYSROOT");
  if (root != nullptr && *root != '\0') {
    command = "OBGW_SYSROOT=" + ShellWord(SystemRoot()) + " ";
  }
  // The stored line follows the service manager's quoting, not the shell's. It is split into plain
  // words first and each word is quoted anew.
  const std::vector<std::string> words = SplitCommandLine(definition.commandLine);
  for (std::size_t i = 0; i < words.size(); ++i) {
    command += (i == 0 ? "" : " ") + ShellWord(words[i]);
  }
  return command;
}

void PauseOneSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

// Sends the present state once more, with no error and no wait hint. In a pending state this also
// takes a new check point.
void ReportCurrentState(GatewayService& service) {
  service.ReportStatus(service.CurrentStatus().currentState, NO_ERROR, 0, 0);
}

}  // namespace

GatewayService* CurrentService() { return currentService.load(); }
void SetCurrentService(GatewayService* service) { currentService.store(service); }

char* FormatSystemError(char* buffer, std::size_t size) {
  // Read before anything else, since a later call could change errno.
  const int error = errno;
  if (buffer == nullptr || size == 0) {
    return buffer;
  }
  char scratch[256];
  // This is the GNU form of strerror_r: the text may lie in scratch or in a static string, so only
  // the returned pointer is used.
  const char* text = strerror_r(error, scratch, sizeof scratch);
  // 14 is the room for " (0x" (4), up to eight hex digits, ")" and the closing null. "Permission
  // denied" has 17 characters and so needs a buffer of 31. A text that does not fit leaves an
  // empty string rather than a cut one.
  if (text == nullptr || *text == '\0' || std::strlen(text) + 14 > size) {
    buffer[0] = '\0';
    return buffer;
  }
  (void)std::snprintf(buffer, size, "%s (0x%x)", text, static_cast<unsigned>(error));
  return buffer;
}

// Fills options from the arguments; a later option overwrites an earlier one. Only a bad StartType
// or Dependencies value makes it fail, while unknown arguments are reported and skipped. The
// configuration key and the default display name are worked out after the loop, so the order of
// the options does not matter for them.
bool GatewayService::ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument == nullptr) {
      continue;
    }
    if (argument[0] != '-' && argument[0] != '/') {
      NoteIgnoredArgument(argument);
      continue;
    }
    const char* body = argument + 1;
    const Option* option = nullptr;
    // Compares just the length of the option's name, ignoring case, and leaves the rest of the
    // argument as the value.
    for (const auto& candidate : kOptions) {
      if (strncasecmp(body, candidate.name, std::strlen(candidate.name)) == 0) {
        option = &candidate;
        break;
      }
    }
    if (option == nullptr) {
      NoteIgnoredArgument(argument);
      continue;
    }
    const char* value = body + std::strlen(option->name);
    switch (option->code) {
      case kInstall:
      case kUninstall:
      case kService:
      case kDebug:
        // The mode and the service name are set together, so a second mode option replaces both.
        options.runMode = static_cast<RunMode>(option->code);
        options.serviceName.assign(value);
        break;
      case kRegRoot:
        options.registryRoot.assign(value);
        break;
      case kDisplayName:
        options.displayName.assign(value);
        break;
      case kStartType:
        // "/StartType=" and "/StartType=auto" both read as 0 and are refused by the range test, as
        // is a number that saturated.
        options.startType = LeadingNumber(value);
        if (options.startType < SERVICE_AUTO_START || options.startType > SERVICE_DISABLED) {
          std::printf("Invalid option \"%s\"\n", argument);
          return false;
        }
        break;
      case kDependencies:
        // An empty list is allowed. "A;B;" passes, but "A;B" is refused.
        if (*value != '\0' && !endsWith(value, ";", true)) {
          std::printf("Invalid option \"%s\"\n", argument);
          return false;
        }
        options.dependencies.assign(value);
        break;
      case kRegExt:
        options.registryExtension.assign(value);
        break;
    }
  }

  options.configurationKey.assign(options.registryRoot.get());
  if (!options.registryExtension.isEmpty()) {
    const char* extension = options.registryExtension.c_str();
    // One leading backslash is skipped, so that "\Sub" and "Sub" name the same key.
    if (*extension == '\\') {
      ++extension;
    }
    appendPathComponent(options.configurationKey, extension);
  }
  // Every mode but Uninstall reads the key: without one, the checks that follow would only say that
  // "EventSource" is missing.
  if (options.runMode != RunModeUninstall && options.configurationKey.isEmpty()) {
    // Only the message is given here and parsing still succeeds; Execute tests the key again and
    // ends the run.
    std::printf("config registry key is not specified.\n");
  }
  // Done after the loop because the mode option that brings the name may come after the others.
  if (options.displayName.isEmpty()) {
    options.displayName.assign(options.serviceName.get());
  }
  return true;
}

// Checks from the cheapest to the most specific: a mode, a key, the program's path, a
// configuration that loads, an event source. Uninstall is exempt from the configuration checks, so
// that a service can still be removed when its key is gone. A failed check prints its reason here
// or earlier, apart from the program path, which is passed on as a plain false.
bool GatewayService::Execute() {
  if (options.runMode == RunModeNone) {
    (void)std::fprintf(stderr,
                       "obgw: no mode given: /Install=NAME, /Uninstall=NAME, /Service=NAME or /Debug=NAME "
                       "(obgw --help)\n");
    return false;
  }
  if (options.runMode != RunModeUninstall && options.configurationKey.isEmpty()) {
    return false;  // said while parsing
  }
  std::string path;
  if (!GetProgramPath(path)) {
    return false;
  }
  options.programPath.assign(path.c_str());

  // Load is called for Uninstall too, but its failure is then ignored.
  if (!configStore.Load() && options.runMode != RunModeUninstall) {
    // The exit status alone would leave the administrator guessing.
    (void)std::fprintf(stderr, "obgw: the configuration key \"%s\" cannot be opened: %s\n",
                       options.configurationKey.c_str(), configStore.LoadError().c_str());
    const std::string key = options.configurationKey.c_str();
    // A short root is not recognised as a root, so "HKLM\Software\Gw" would be looked for below
    // HKEY_LOCAL_MACHINE. rfind with position 0 tests only the start of the key.
    if (key.rfind("HKLM\\", 0) == 0 || key.rfind("HKCU\\", 0) == 0 || key.rfind("HKU\\", 0) == 0 ||
        key.rfind("HKCR\\", 0) == 0 || key.rfind("HKCC\\", 0) == 0) {
      (void)std::fprintf(stderr,
                         "obgw: /RegRoot= takes the root written in full (HKEY_LOCAL_MACHINE\\...); other "
                         "texts are keys below HKEY_LOCAL_MACHINE\n");
    }
    return false;
  }
  if (options.runMode != RunModeUninstall) {
    // Install is checked as well, so that a service whose configuration lacks the parameter is not
    // registered.
    const char* source = configStore.get("EventSource");
    if (source == nullptr || *source == '\0') {
      std::printf("Configuration parameter 'EventSource' is not found.\n");
      return false;
    }
  }

  switch (options.runMode) {
    case RunModeInstall:
      return Install(options.programPath.c_str());
    case RunModeUninstall:
      return Uninstall();
    case RunModeService:
      std::printf("\nStartServiceCtrlDispatcher being called.\n");
      std::printf("This may take several seconds.  Please wait.\n");
      (void)std::fflush(stdout);
      // The order matters: ServiceResult is read after the dispatcher has returned, when
      // ServiceMain has stored it. A service that was dispatched but failed in Run therefore still
      // gives exit status 1.
      return StartDispatcher() && ServiceResult() == 0;
    case RunModeDebug:
      // The console run: the service run in the foreground, every event
      // also shown on standard error.
      SetEventEcho(true);
      (void)std::fprintf(stderr, "Running service '%s' in the foreground; Ctrl-C stops it.\n",
                         options.serviceName.c_str());
      return StartDispatcher() && ServiceResult() == 0;
    case RunModeNone:
      break;
  }
  return false;
}

// Builds what the service manager records. The command line holds the options a run needs, with
// root and extension kept apart because parsing joins them again at each start. The start type and
// the dependencies go into fields of their own and do not appear in it.
ServiceDefinition GatewayService::MakeServiceDefinition(const char* path) const {
  // Values are quoted so that the command line splits back into exactly
  // these arguments, even when a value ends with "\" or holds a quote.
  std::string commandLine = "\"" + std::string(path) + "\" /Service=" + options.serviceName.c_str();
  if (!options.registryRoot.isEmpty()) {
    commandLine += " /RegRoot=" + QuoteCommandLineArgument(options.registryRoot.c_str());
  }
  if (!options.registryExtension.isEmpty()) {
    commandLine += " /RegExt=" + QuoteCommandLineArgument(options.registryExtension.c_str());
  }
  if (!options.displayName.isEmpty()) {
    commandLine += " /DisplayName=" + QuoteCommandLineArgument(options.displayName.c_str());
  }

  ServiceDefinition definition;
  definition.name = options.serviceName.c_str();
  definition.displayName = options.displayName.c_str();
  definition.commandLine = commandLine;
  definition.serviceType = SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  definition.startType = options.startType;
  definition.errorControl = SERVICE_ERROR_NORMAL;
  // "A;B;" is the list A, B; an empty entry ends it.
  const std::string list = options.dependencies.c_str();
  // For "A;B;" start goes 0, 2, 4: it takes "A", then "B", and ends at the size of 4. An empty
  // entry stops the loop, so "A;;B;" gives A alone.
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = list.find(';', start);
    const std::size_t stop = end == std::string::npos ? list.size() : end;
    if (stop == start) {
      break;
    }
    definition.dependencies.push_back(list.substr(start, stop - start));
    start = stop + 1;
  }
  definition.account = kServiceAccount;
  // Recorded so that the service runs with the system root it was installed under, whatever the
  // environment is later.
  definition.systemRoot = SystemRoot();
  return definition;
}

bool GatewayService::Install(const char* path) {
  const ServiceDefinition definition = MakeServiceDefinition(path);
  // A warning and no failure: the account can still be created between installing and the first
  // start. It is looked up only where systemd runs.
  if (SystemdRuns() && ::getpwnam(kServiceAccount) == nullptr) {
    (void)std::fprintf(stderr,
                       "obgw: warning: the service runs as user '%s', which does not exist; create it with\n"
                       "  adduser --system --group --home %s %s\n",
                       kServiceAccount, SystemRoot().c_str(), kServiceAccount);
  }

  char error[256];
  std::unique_ptr<ServiceManager> manager = OpenServiceManager();
  if (manager == nullptr) {
    // The reason comes from errno, so no call that may change it belongs between the failed call
    // and this line. The other failure messages of Install and Uninstall rely on the same.
    std::printf("OpenSCManager() failed - %s\n", FormatSystemError(error, sizeof error));
    return false;
  }
  std::unique_ptr<ServiceHandle> service = manager->CreateService(definition);
  if (service == nullptr) {
    std::printf("CreateService() failed - %s\n", FormatSystemError(error, sizeof error));
    return false;
  }
  std::printf("Service '%s' installed.\n", options.serviceName.c_str());
  if (!manager->StartsServices()) {
    // The record alone runs nothing: say so, and what to run.
    std::printf(
        "Without systemd nothing starts it: it is recorded in %s.\n"
        "Run the gateway in the foreground (Ctrl-C stops it), by hand or from your init system:\n"
        "  %s\n"
        "With /Debug=%s in place of /Service=%s it also shows its events on the terminal.\n",
        manager->RegistrationPath(definition.name).c_str(), ForegroundCommand(definition).c_str(),
        options.serviceName.c_str(), options.serviceName.c_str());
  }
  return true;
}

// Asks the service to stop, waits for it and then deletes the record. Stopping is no condition for
// the removal: Delete is also tried when the stop request fails or the service does not reach the
// stopped state.
bool GatewayService::Uninstall() {
  char error[256];
  std::unique_ptr<ServiceManager> manager = OpenServiceManager();
  if (manager == nullptr) {
    std::printf("OpenSCManager() failed - %s\n", FormatSystemError(error, sizeof error));
    return false;
  }
  std::unique_ptr<ServiceHandle> service = manager->OpenService(options.serviceName.c_str());
  if (service == nullptr) {
    std::printf("OpenService() failed - %s\n", FormatSystemError(error, sizeof error));
    return false;
  }
  ServiceStatus status;
  if (service->ControlStop(status)) {
    std::printf("Stopping %s.", options.serviceName.c_str());
    (void)std::fflush(stdout);
    PauseOneSecond();
    // Asks once a second and leaves the loop when the state is no longer stop pending or the query
    // fails; the test after it tells a real stop from the rest.
    while (service->QueryStatus(status) && status.currentState == SERVICE_STOP_PENDING) {
      std::printf(".");
      (void)std::fflush(stdout);
      PauseOneSecond();
    }
    if (status.currentState == SERVICE_STOPPED) {
      std::printf("\n%s stopped.\n", options.displayName.c_str());
    } else {
      std::printf("\n%s failed to stop.\n", options.serviceName.c_str());
    }
  }
  if (!service->Delete()) {
    std::printf("DeleteService() failed - %s\n", FormatSystemError(error, sizeof error));
    return false;
  }
  std::printf("Service '%s' is removed.\n", options.serviceName.c_str());
  return true;
}

// Makes this object the current service, runs the dispatcher and undoes both links afterwards. The
// current service must be set first, because ServiceMain returns at once when there is none.
bool GatewayService::StartDispatcher() {
  char name[256];
  (void)std::snprintf(name, sizeof name, "%s", options.serviceName.c_str());
  // The pair of nulls marks the end of the table.
  const ServiceTableEntry table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  SetCurrentService(this);
  const bool dispatched = StartServiceCtrlDispatcher(
      table, options.runMode == RunModeDebug ? DispatchMode::Console : DispatchMode::Service);
  SetCurrentService(nullptr);
  {
    // The handle is cleared under the lock, so a thread that reports later finds null and returns
    // instead of using a handle whose dispatcher has ended.
    std::lock_guard<std::mutex> guard(statusLock);
    statusHandle_ = nullptr;
  }
  return dispatched;
}

// Updates the record and sends it in one locked step, so that reports from different threads do
// not mix and check points go out in rising order. Without a handle, before the service is
// registered or after the dispatcher has ended, it does nothing and counts as success.
bool GatewayService::ReportStatus(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint,
                                  std::uint32_t serviceSpecificExitCode) {
  std::lock_guard<std::mutex> guard(statusLock);
  if (statusHandle_ == nullptr) {
    return true;
  }
  statusRecord_.serviceType = SERVICE_WIN32_OWN_PROCESS;
  // While starting, no control is accepted; the first report of another state opens stop, power
  // and parameter change requests.
  statusRecord_.controlsAccepted =
      state == SERVICE_START_PENDING
          ? 0
          : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PARAMCHANGE);
  statusRecord_.currentState = state;
  statusRecord_.win32ExitCode = win32ExitCode;
  statusRecord_.waitHint = waitHint;
  // A rising check point shows the manager that a pending state makes progress. Two pending
  // reports and then running give 1, 2, 0, and the next pending report gives 3.
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    statusRecord_.checkPoint = 0;
  } else {
    statusRecord_.checkPoint = checkPointCounter++;
  }
  // Zero means no new code, not a cleared one: a code given during the run stays in the record
  // through later reports, until SetStatusHandle resets it.
  if (serviceSpecificExitCode != 0) {
    statusRecord_.serviceSpecificExitCode = serviceSpecificExitCode;
  }
  return statusHandle_->SetStatus(statusRecord_);
}

// Shares the lock with ReportStatus, so the handle cannot be cleared during the call. As there, no
// handle counts as success.
bool GatewayService::ReportReloading(bool reloading) {
  std::lock_guard<std::mutex> guard(statusLock);
  return statusHandle_ == nullptr || statusHandle_->SetReloading(reloading);
}

// Called once registration has given a handle and before the first report. The specific exit code
// is reset so that one from an earlier run is not reported again.
void GatewayService::SetStatusHandle(ServiceStatusHandle* handle) {
  std::lock_guard<std::mutex> guard(statusLock);
  statusHandle_ = handle;
  statusRecord_.serviceType = SERVICE_WIN32_OWN_PROCESS;
  statusRecord_.serviceSpecificExitCode = 0;
}

// Returns a copy made under the lock, which the caller can read without holding it.
ServiceStatus GatewayService::CurrentStatus() {
  std::lock_guard<std::mutex> guard(statusLock);
  return statusRecord_;
}

// The body of the service, called by the dispatcher. It registers for controls, stores the handle,
// reports start pending and stays in Run until the service ends. Once a service is found, each way
// out stores a result, since Execute takes its exit status from there.
void ServiceMain(int argc, char** argv) {
  GatewayService* service = CurrentService();
  if (service == nullptr) {
    return;
  }
  SetConsoleCtrlHandler(ConsoleCtrlHandler, true);
  const char* name =
      argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : service->options.serviceName.c_str();
  ServiceStatusHandle* handle = nullptr;
  // The service itself is passed as the context, which ControlHandler casts back.
  if (!RegisterServiceCtrlHandlerEx(name, ControlHandler, service, handle)) {
    service->SetServiceResult(static_cast<std::uint32_t>(errno));
    return;
  }
  service->SetStatusHandle(handle);
  std::uint32_t result = 0;
  // The 3000 is the wait hint in milliseconds. If even this first report fails, Run is not called
  // and errno becomes the result.
  if (!service->ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000, 0)) {
    result = static_cast<std::uint32_t>(errno);
  } else {
    result = service->Run(argc, argv);
  }
  if (result == 0) {
    // Run need not report the stop when it succeeds. After a failure the stopped state is reported
    // only if Run has not done so, because a second report would replace the exit code it gave.
    service->ReportStatus(SERVICE_STOPPED, NO_ERROR, 0, 0);
  } else if (service->CurrentStatus().currentState != SERVICE_STOPPED) {
    // The run failed without saying so (a system error): the service must
    // not stay in its last state.
    service->ReportStatus(SERVICE_STOPPED, result, 0, 0);
  }
  service->SetServiceResult(result);
}

// Turns a control request into a call on the service and returns the answer for the sender.
// ConsoleCtrlHandler also calls it directly, to stop the service at shutdown.
std::uint32_t ControlHandler(std::uint32_t control, std::uint32_t eventType, void* /*eventData*/,
                             void* context) {
  auto& service = *static_cast<GatewayService*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Reported before Stop is called: afterwards ServiceMain may already have reported stopped,
      // and this report would put the state back to pending.
      service.ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 0, 0);
      service.Stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      ReportCurrentState(service);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      service.Reload();
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      if (eventType == PBT_APMQUERYSUSPEND) {
        // The flag pairs the calls: repeated suspend queries reach Suspend once, and when one
        // wake-up sends more than one resume event, only the first calls Resume. A resume without
        // an earlier suspend does nothing but report the state.
        if (!suspended.load()) {
          suspended.store(true);
          service.Suspend();
        }
      } else if (eventType == PBT_APMRESUMECRITICAL || eventType == PBT_APMRESUMESUSPEND ||
                 eventType == PBT_APMRESUMEAUTOMATIC) {
        if (suspended.load()) {
          service.Resume();
          suspended.store(false);
        }
      }
      // A suspend request is never refused.
      ReportCurrentState(service);
      return NO_ERROR;
    default:
      // An unknown control still gets the current state reported, along with the error.
      ReportCurrentState(service);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Takes only the shutdown event. False for the others means, by the Win32 convention, that the
// next handler gets them.
bool ConsoleCtrlHandler(std::uint32_t controlType) {
  GatewayService* service = CurrentService();
  if (service == nullptr || controlType != CTRL_SHUTDOWN_EVENT) {
    return false;
  }
  ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, service);
  // The system may end the process once a shutdown handler returns, so this waits until the
  // service has finished.
  service->WaitUntilStopped();
  return true;
}

// A failed parse skips Execute, so nothing is installed, removed or run on a bad command line.
int ServiceProcessEntry(GatewayService& service, int argc, char** argv) {
  return service.ParseCommandLine(argc, argv) && service.Execute() ? 0 : 1;
}

}  // namespace obgw
