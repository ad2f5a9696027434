#include "platform/os/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_value.h"
#include "common/run_program.h"
#include "platform/os/system_root.h"

namespace obgw {

namespace {

// --- small file and process helpers ----------------------------------------

// Replaces path with text in one step: readers see the old or the new file.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The helper returns an error number, 0 for success. Moving it into errno gives callers the same
  // convention as the system calls around them.
  const int error = ReplaceFileAtomically(path, text, mode);
  errno = error;
  return error == 0;
}

// Creates path with text; fails with EEXIST when it exists (atomically, so
// two installers of one name cannot both succeed).
bool CreateFileExclusive(const std::string& path, const std::string& text, mode_t mode) {
  const int error = CreateFileAtomically(path, text, mode);
  errno = error;
  return error == 0;
}

// Reads until end of file instead of asking for the size first, because files under /proc report
// size 0. After a failed read, text may hold the part read so far.
bool ReadFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal that arrives before any data was read is not an error, so the read is repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return n == 0;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Follows symbolic links, so a dangling link counts as missing. So does a path that may not be
// looked up.
bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Runs systemctl and answers its exit status, or -1 with errno when it could
// not be run or was ended by a signal. What it prints goes on to our standard
// error (and output, unless `output` takes it), where an operator looks.
int RunSystemctl(const std::vector<std::string>& arguments, std::string* output) {
  const ProgramResult result = RunProgram(arguments);
  if (output != nullptr) {
    *output = result.out;
  } else {
    (void)std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    (void)std::fflush(stdout);
  }
  (void)std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  // Both ways of getting no exit status become -1, which callers can tell from a failure systemctl
  // itself reported, since that is positive.
  if (result.startError != 0) {
    errno = result.startError;
    return -1;
  }
  if (result.status < 0) {
    errno = EINTR;
    return -1;
  }
  return result.status;
}

// The start time of a process (clock ticks since boot), which tells a live
// process from a later one that reuses its pid. 0 when it does not exist.
unsigned long long ProcessStartTime(long pid) {
  std::string stat;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
    return 0;
  }
  // The command name may hold blanks and ")", so count from the last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  const char* cursor = stat.c_str() + close + 1;
  // Field 22 is the start time; the text behind ")" begins with field 3.
  for (int field = 3; field < 22; ++field) {
    // The cursor starts on the blank before field 3, and each pass moves it to the next blank. The
    // first pass ends before field 4, the nineteenth (field == 21) before field 22, where the
    // number is then parsed.
    cursor = std::strchr(cursor + 1, ' ');
    if (cursor == nullptr) {
      return 0;
    }
  }
  return std::strtoull(cursor + 1, nullptr, 10);
}

// --- the stand-in ------------------------------------------------------------

std::string RecordPath(const std::string& directory, const std::string& name) {
  // The name goes into the path unchanged, so it must have passed IsValidServiceName, which
  // refuses "/" and keeps the file inside the directory. A service "gate" gets gate.json for its
  // registration and gate.status.json for its state.
  return directory + "/" + name + ".json";
}

std::string StatusPath(const std::string& directory, const std::string& name) {
  return directory + "/" + name + ".status.json";
}

// The writing side of the status record, used inside the service process. The keys written here
// are the ones StandInServiceHandle::Read looks up, so both must change together.
class StandInStatusHandle final : public ServiceStatusHandle {
 public:
  StandInStatusHandle(std::string directory, std::string name)
      : directory_(std::move(directory)), name_(std::move(name)) {}

  bool SetStatus(const ServiceStatus& status) override {
    // The pid alone would not identify this process after its exit, because the kernel reuses
    // pids; the start time stored beside it does.
    const long pid = ::getpid();
    std::string json = "{\"pid\":" + std::to_string(pid) +
                       ",\"startTime\":" + std::to_string(ProcessStartTime(pid)) +
                       ",\"serviceType\":" + std::to_string(status.serviceType) +
                       ",\"state\":" + std::to_string(status.currentState) +
                       ",\"controlsAccepted\":" + std::to_string(status.controlsAccepted) +
                       ",\"win32ExitCode\":" + std::to_string(status.win32ExitCode) +
                       ",\"serviceSpecificExitCode\":" + std::to_string(status.serviceSpecificExitCode) +
                       ",\"checkPoint\":" + std::to_string(status.checkPoint) +
                       ",\"waitHint\":" + std::to_string(status.waitHint) + "}\n";
    // The folder is made on demand and usually exists already, so EEXIST is the normal case. Only
    // the last path component is created.
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    return ReplaceFile(StatusPath(directory_, name_), json, 0644);
  }

 private:
  std::string directory_;
  std::string name_;
};

// Keeps only the directory and the name. Each query or stop reads the status file again, so a
// handle may outlive several runs of the service.
class StandInServiceHandle final : public ServiceHandle {
 public:
  StandInServiceHandle(std::string directory, std::string name)
      : directory_(std::move(directory)), name_(std::move(name)) {}

  bool QueryStatus(ServiceStatus& status) override {
    long pid = 0;
    return Read(status, pid);
  }

  // Sends SIGTERM, which the dispatcher in the service process turns into SERVICE_CONTROL_STOP,
  // and returns without waiting. The pending state is set only in the caller's copy; the record on
  // disk changes when the service reports.
  bool ControlStop(ServiceStatus& status) override {
    long pid = 0;
    if (!Read(status, pid)) {
      return false;
    }
    // Both tests are needed: a service that reported stopped can still have a live process
    // finishing its exit, and that one must not be signalled again.
    if (status.currentState == SERVICE_STOPPED || pid <= 0) {
      errno = ESRCH;
      return false;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
      return false;
    }
    status.currentState = SERVICE_STOP_PENDING;
    return true;
  }

  // Removing the registration decides the result. The status file may not exist, as the service
  // may never have run, so failing to remove it is ignored. A running process is not stopped by
  // this.
  bool Delete() override {
    if (::unlink(RecordPath(directory_, name_).c_str()) != 0) {
      return false;
    }
    ::unlink(StatusPath(directory_, name_).c_str());
    return true;
  }

 private:
  // The status record; a service that never reported, or whose process is
  // gone, counts as stopped. pid is the live process, else 0.
  bool Read(ServiceStatus& status, long& pid) {
    status = ServiceStatus{};
    status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status.currentState = SERVICE_STOPPED;
    pid = 0;
    std::string json;
    if (!ReadFile(StatusPath(directory_, name_), json)) {
      // No status file is a valid answer, a service that never reported, and leaves the stopped
      // defaults in place. Another read error is a failure.
      return errno == ENOENT;
    }
    // A record that does not parse reads as one without fields.
    JsonValue record;
    (void)JsonValue::Parse(json, record);
    auto number = [&](const char* key, std::uint64_t& out) {
      return record[key].wholeNumber(UINT64_MAX, out);
    };
    std::uint64_t value = 0;
    // Where number() fails, the field keeps the default set above, so a partly filled record still
    // gives a usable status.
    auto field = [&](const char* key, std::uint32_t& out) {
      if (number(key, value)) {
        out = static_cast<std::uint32_t>(value);
      }
    };
    field("serviceType", status.serviceType);
    field("state", status.currentState);
    field("controlsAccepted", status.controlsAccepted);
    field("win32ExitCode", status.win32ExitCode);
    field("serviceSpecificExitCode", status.serviceSpecificExitCode);
    field("checkPoint", status.checkPoint);
    field("waitHint", status.waitHint);
    std::uint64_t recordedPid = 0;
    std::uint64_t recordedStart = 0;
    // The checks run from left to right, so the pid is looked up only once it is known to fit a
    // pid_t. A start time of 0 must be refused because ProcessStartTime answers 0 for a missing
    // process, and the two would match. Example: pid 812 was recorded with start 5000; if 812 now
    // belongs to a process started at 9000, the service counts as gone.
    const bool alive = number("pid", recordedPid) && number("startTime", recordedStart) && recordedPid > 0 &&
                       recordedPid <= static_cast<std::uint64_t>(INT_MAX) && recordedStart != 0 &&
                       ProcessStartTime(static_cast<long>(recordedPid)) == recordedStart;
    if (alive) {
      pid = static_cast<long>(recordedPid);
    } else if (status.currentState != SERVICE_STOPPED) {
      // The process ended without reporting it. The accepted controls and the progress fields
      // describe a live process, so they are cleared; the recorded exit codes stay.
      status.currentState = SERVICE_STOPPED;
      status.controlsAccepted = 0;
      status.checkPoint = 0;
      status.waitHint = 0;
    }
    return true;
  }

  std::string directory_;
  std::string name_;
};

// Registers a service as a JSON file. The start type is recorded but nothing is launched from it,
// which StartsServices tells the caller.
class StandInServiceManager final : public ServiceManager {
 public:
  explicit StandInServiceManager(std::string directory) : directory_(std::move(directory)) {}

  std::unique_ptr<ServiceHandle> CreateService(const ServiceDefinition& definition) override {
    if (!IsValidServiceName(definition.name)) {
      errno = EINVAL;
      return nullptr;
    }
    std::string json = "{\"name\":" + JsonQuote(definition.name) +
                       ",\"displayName\":" + JsonQuote(definition.displayName) +
                       ",\"commandLine\":" + JsonQuote(definition.commandLine) +
                       ",\"serviceType\":" + std::to_string(definition.serviceType) +
                       ",\"startType\":" + std::to_string(definition.startType) +
                       ",\"errorControl\":" + std::to_string(definition.errorControl) + ",\"dependencies\":[";
    for (std::size_t i = 0; i < definition.dependencies.size(); ++i) {
      // A comma goes before each element but the first, so no dependencies give [] and two give
      // ["a","b"].
      json += (i == 0 ? "" : ",") + JsonQuote(definition.dependencies[i]);
    }
    json += "]}\n";
    // Exclusive creation is also the duplicate check: a name already registered fails here with
    // EEXIST and its record stays untouched.
    if (!CreateFileExclusive(RecordPath(directory_, definition.name), json, 0644)) {
      return nullptr;
    }
    return std::make_unique<StandInServiceHandle>(directory_, definition.name);
  }

  std::unique_ptr<ServiceHandle> OpenService(const char* name) override {
    if (name == nullptr || !IsValidServiceName(name)) {
      errno = EINVAL;
      return nullptr;
    }
    // The handle keeps no open file. If the registration is removed after this check, Delete on
    // the handle fails with ENOENT.
    if (!FileExists(RecordPath(directory_, name))) {
      errno = ENOENT;
      return nullptr;
    }
    return std::make_unique<StandInServiceHandle>(directory_, name);
  }

  bool StartsServices() const override { return false; }
  std::string RegistrationPath(const std::string& name) const override {
    return RecordPath(directory_, name);
  }

 private:
  std::string directory_;
};

// --- systemd -----------------------------------------------------------------

std::string UnitName(const std::string& name) {
  static const char* const kSuffixes[] = {".service", ".socket", ".target", ".mount", ".automount", ".device",
                                          ".path",    ".timer",  ".slice",  ".scope", ".swap"};
  for (const char* suffix : kSuffixes) {
    const std::size_t length = std::strlen(suffix);
    // The name must be longer than the suffix, so a bare ".service" does not pass as a complete
    // unit name. "net.target" stays as it is, while "db" and "my.app" become "db.service" and
    // "my.app.service".
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
      return name;
    }
  }
  return name + ".service";
}

// One word of ExecStart=, quoted for systemd: C escapes, "%%" for
// specifiers and "$$" for variables.
std::string SystemdQuote(const std::string& word) {
  // The word is quoted whether it needs it or not, so blanks and empty words survive. Example: the
  // word a"b 50% becomes "a\"b 50%%".
  std::string out = "\"";
  for (const char c : word) {
    // Plain char may be signed. Without the cast, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // An escape such as \x0a takes four characters and a terminator, so eight bytes are
          // enough.
          char escaped[8];
          (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A free text for Description=: one line, no specifiers, no continuation.
std::string SystemdText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // A line break in the text would end the Description= line and let the rest be read as
      // another directive, so control characters become blanks.
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  // A backslash at the end of a line joins it to the next one in a unit file. Blanks are removed
  // in the same loop, because a backslash may stand before them.
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// Works through systemctl child processes and keeps no state of its own between calls. The unit
// file's path is needed only to delete it.
class SystemdServiceHandle final : public ServiceHandle {
 public:
  SystemdServiceHandle(std::string unitPath, std::string unit, std::string systemctl)
      : unitPath_(std::move(unitPath)), unit_(std::move(unit)), systemctl_(std::move(systemctl)) {}

  bool QueryStatus(ServiceStatus& status) override {
    status = ServiceStatus{};
    status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::string state;
    const int exitStatus = RunSystemctl({systemctl_, "show", "-p", "ActiveState", "--value", unit_}, &state);
    if (exitStatus != 0) {
      // For -1, RunSystemctl has already set errno to the reason, which must not be overwritten.
      if (exitStatus > 0) {
        errno = EIO;  // systemctl said why on its standard error
      }
      return false;
    }
    // systemctl ends its output with a line break, and the comparisons below need the bare word.
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) {
      state.pop_back();
    }
    if (state == "active" || state == "reloading") {
      status.currentState = SERVICE_RUNNING;
      // systemd does not know which controls a service takes, so this is a fixed set. It matches
      // what the dispatcher can deliver from signals: stop, power events and changed parameters.
      status.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PARAMCHANGE;
    } else if (state == "activating") {
      status.currentState = SERVICE_START_PENDING;
    } else if (state == "deactivating") {
      status.currentState = SERVICE_STOP_PENDING;
    } else {
      // Takes in "inactive" and "failed" alike. The exit codes stay at their defaults, so a failed
      // service is not told apart from one that ended normally.
      status.currentState = SERVICE_STOPPED;
    }
    return true;
  }

  bool ControlStop(ServiceStatus& status) override {
    if (!QueryStatus(status)) {
      return false;
    }
    if (status.currentState == SERVICE_STOPPED) {
      errno = ESRCH;
      return false;
    }
    // With --no-block, systemctl only queues the stop job, so success means requested, not
    // stopped. The caller has to query until the state changes.
    if (RunSystemctl({systemctl_, "stop", "--no-block", unit_}, nullptr) != 0) {
      errno = EIO;
      return false;
    }
    status.currentState = SERVICE_STOP_PENDING;
    return true;
  }

  bool Delete() override {
    // Disabling a unit that was never enabled fails harmlessly.
    RunSystemctl({systemctl_, "disable", unit_}, nullptr);
    if (::unlink(unitPath_.c_str()) != 0) {
      return false;
    }
    // Makes systemd forget the removed file. By now the registration is gone, so a failure here
    // does not change the result.
    RunSystemctl({systemctl_, "daemon-reload"}, nullptr);
    return true;
  }

 private:
  std::string unitPath_;
  std::string unit_;
  std::string systemctl_;
};

// The unit file in unitDirectory_ is the registration. After writing or removing one, systemd has
// to be told through daemon-reload, as it keeps its own loaded copy.
class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(std::string unitDirectory, std::string systemctl)
      : unitDirectory_(std::move(unitDirectory)), systemctl_(std::move(systemctl)) {}

  std::unique_ptr<ServiceHandle> CreateService(const ServiceDefinition& definition) override {
    if (!IsValidServiceName(definition.name)) {
      errno = EINVAL;
      return nullptr;
    }
    // The whole definition is checked while the text is built, so a refused one leaves nothing on
    // disk. An empty text means refused, with errno already set.
    const std::string text = SystemdUnitText(definition);
    if (text.empty()) {
      return nullptr;
    }
    // The suffix is added even to a name that already ends in it. OpenService and RegistrationPath
    // do the same, so all of them arrive at one path.
    const std::string unit = definition.name + ".service";
    const std::string path = unitDirectory_ + "/" + unit;
    if (!CreateFileExclusive(path, text, 0644)) {
      return nullptr;
    }
    // The reload comes first so that systemd knows the new file before it is enabled. Services
    // with another start type are installed but not linked into the boot.
    bool configured = RunSystemctl({systemctl_, "daemon-reload"}, nullptr) == 0;
    if (configured && definition.startType == SERVICE_AUTO_START) {
      configured = RunSystemctl({systemctl_, "enable", unit}, nullptr) == 0;
    }
    if (!configured) {
      // Leave nothing half-installed behind.
      ::unlink(path.c_str());
      RunSystemctl({systemctl_, "daemon-reload"}, nullptr);
      // Set last, because the clean-up above can change errno itself.
      errno = EIO;
      return nullptr;
    }
    return std::make_unique<SystemdServiceHandle>(path, unit, systemctl_);
  }

  std::unique_ptr<ServiceHandle> OpenService(const char* name) override {
    if (name == nullptr || !IsValidServiceName(name)) {
      errno = EINVAL;
      return nullptr;
    }
    const std::string unit = std::string(name) + ".service";
    const std::string path = unitDirectory_ + "/" + unit;
    // Looks only in unitDirectory_, so a unit installed in another of systemd's folders is not
    // found here.
    if (!FileExists(path)) {
      errno = ENOENT;
      return nullptr;
    }
    return std::make_unique<SystemdServiceHandle>(path, unit, systemctl_);
  }

  bool StartsServices() const override { return true; }
  std::string RegistrationPath(const std::string& name) const override {
    return unitDirectory_ + "/" + name + ".service";
  }

 private:
  std::string unitDirectory_;
  std::string systemctl_;
};

// Turns service states into sd_notify messages. The unit text asks for Type=notify, so systemd
// treats the service as started only after the READY=1 sent here.
class SystemdStatusHandle final : public ServiceStatusHandle {
 public:
  bool SetStatus(const ServiceStatus& status) override {
    std::string message;
    switch (status.currentState) {
      case SERVICE_RUNNING:
        message = "READY=1\nSTATUS=Running";
        break;
      case SERVICE_START_PENDING:
        message = "STATUS=Starting";
        break;
      case SERVICE_STOP_PENDING:
        message = "STOPPING=1\nSTATUS=Stopping";
        break;
      case SERVICE_STOPPED:
        // This exit code says that the real one is in serviceSpecificExitCode. That value appears
        // in hexadecimal in the status text, while EXIT_STATUS stays 1.
        if (status.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
          // The longest result, with eight hexadecimal digits, is 63 characters and a terminator.
          char text[96];
          (void)std::snprintf(text, sizeof text, "STATUS=Stopped: service-specific error 0x%x\nEXIT_STATUS=1",
                              status.serviceSpecificExitCode);
          message = text;
        } else if (status.win32ExitCode != 0) {
          // The other codes the service reports are system (errno) values.
          message = "STATUS=Stopped: error " + std::to_string(status.win32ExitCode) +
                    "\nERRNO=" + std::to_string(status.win32ExitCode);
        } else {
          message = "STOPPING=1\nSTATUS=Stopped";
        }
        break;
      default:
        message = "STATUS=State " + std::to_string(status.currentState);
    }
    // waitHint is in milliseconds and systemd wants microseconds: 5000 becomes 5000000. The
    // product is formed in 64 bits, as 32 would overflow from 4294968 ms on, a little over 71
    // minutes.
    if (status.waitHint > 0 &&
        (status.currentState == SERVICE_START_PENDING || status.currentState == SERVICE_STOP_PENDING)) {
      // Give a slow start or stop the time it announces.
      message +=
          "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<unsigned long long>(status.waitHint) * 1000);
    }
    return Send(message);
  }

  bool SetReloading(bool reloading) override {
    // READY=1 also ends a reload, so each call with true needs a later one with false; until then
    // systemd regards the unit as reloading.
    if (!reloading) {
      return Send("READY=1\nSTATUS=Running");
    }
    // MONOTONIC_USEC lets systemd tell this reload from an earlier one.
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 12 s and 345678901 ns give 12345678 microseconds.
    const unsigned long long micros = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                      static_cast<unsigned long long>(now.tv_nsec) / 1000;
    return Send("RELOADING=1\nSTATUS=Reloading the settings\nMONOTONIC_USEC=" + std::to_string(micros));
  }

 private:
  // sd_notify returns a negative error number instead of setting errno. It returns 0 when no
  // notify socket is set, which counts as success here. The first argument 0 leaves NOTIFY_SOCKET
  // in the environment, so later messages still find it.
  static bool Send(const std::string& message) {
    const int result = sd_notify(0, message.c_str());
    if (result < 0) {
      errno = -result;
      return false;
    }
    return true;
  }
};

// --- the dispatcher ----------------------------------------------------------

struct DispatcherState {
  // Guards the fields below, which are shared by the control thread and the service thread.
  std::mutex lock;
  // True from before the service thread starts until it has been joined. Registration is refused
  // outside that span.
  bool running = false;
  std::string serviceName;
  // Null means not registered yet; the control thread then leaves signals waiting.
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  // Replaced only by the next dispatcher start, so that a service object
  // that kept the pointer never sees it freed under it.
  std::unique_ptr<ServiceStatusHandle> statusHandle;
  DispatchMode mode = DispatchMode::Console;
  // Borrowed: StartServiceCtrlDispatcher opens and closes this eventfd. -1 while no dispatcher
  // runs.
  int wakeFd = -1;
};

// One dispatcher state for the process, built on first use, which the language makes thread-safe
// for a local static.
DispatcherState& Dispatcher() {
  static DispatcherState state;
  return state;
}

// Must be held while the list from ConsoleHandlers() is used, since that function hands out the
// bare reference.
std::mutex consoleHandlersLock;
std::vector<ConsoleHandlerRoutine>& ConsoleHandlers() {
  static std::vector<ConsoleHandlerRoutine> handlers;
  return handlers;
}

// Adds one to the eventfd's counter, which ends a poll on it. A wake sent before the poll starts
// is not lost, because the counter keeps its value until it is read; several wakes merge into one.
void Wake(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The name becomes part of file and unit names, so only listed characters pass. Without "/" it
// cannot leave its folder, and refusing a leading dot rules out "." and "..". "@" is refused as
// well, which SystemdUnitText works around for dependencies.
bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The reverse of QuoteCommandLineArgument, with simpler rules for the first word. Example: "/opt/a
// b/gw" -n "x y" gives the three words /opt/a b/gw, -n and x y. A quote that is not closed runs to
// the end of the text, and a blank line gives no words.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> words;
  std::size_t at = 0;
  const std::size_t end = commandLine.size();
  auto blank = [&](std::size_t i) { return commandLine[i] == ' ' || commandLine[i] == '\t'; };
  while (at < end && blank(at)) {
    ++at;
  }
  if (at == end) {
    return words;
  }
  // The program path: quotes group, nothing escapes.
  std::string program;
  bool quoted = false;
  // A quote only switches grouping on or off and may stand inside the word. A pair of quotes alone
  // gives an empty program, which is still added as the first word.
  for (; at < end && (quoted || !blank(at)); ++at) {
    if (commandLine[at] == '"') {
      quoted = !quoted;
    } else {
      program += commandLine[at];
    }
  }
  words.push_back(program);
  for (;;) {
    while (at < end && blank(at)) {
      ++at;
    }
    if (at == end) {
      break;
    }
    std::string word;
    quoted = false;
    while (at < end && (quoted || !blank(at))) {
      if (commandLine[at] == '\\') {
        std::size_t count = 0;
        while (at < end && commandLine[at] == '\\') {
          ++count;
          ++at;
        }
        if (at < end && commandLine[at] == '"') {
          // Backslashes are special only in front of a quote: each pair gives one, and an odd one
          // left over makes the quote literal. Three and a quote give \" in the word. Two and a
          // quote give one backslash, and the quote stays for the next pass, which switches
          // grouping. Elsewhere they are copied, so a\b stays a\b.
          word.append(count / 2, '\\');
          if (count % 2 == 1) {
            word += '"';
            ++at;
          }
        } else {
          word.append(count, '\\');
        }
      } else if (commandLine[at] == '"') {
        quoted = !quoted;
        ++at;
      } else {
        word += commandLine[at++];
      }
    }
    // Added even when empty, so "" passes an empty argument. Pieces without a blank between them
    // join: a"b c"d is the one word ab cd.
    words.push_back(word);
  }
  return words;
}

// Quotes each argument, even an empty one, so that SplitCommandLine gives back the same text. It
// is meant for the words after the program path, as the first word is split without escapes.
std::string QuoteCommandLineArgument(const std::string& argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      // Backslashes are held back, because how many to write depends on the character after them.
      // For a\"b the one before the quote becomes three, giving "a\\\"b"; a final one, as in dir\,
      // is doubled to "dir\\" so that it does not escape the closing quote.
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, backslashes are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

namespace {

// The folder systemd makes for StateDirectory=obgw in the unit text. The two must change together,
// since SystemdUnitText leaves this path out of the unit.
constexpr char kDefaultSystemRoot[] = "/var/lib/obgw";

// A user name that needs no quoting in User= and Group=.
bool IsPlainAccountName(const std::string& name) {
  // Refusing a leading digit also refuses numeric ids, so "1000" does not pass as an account.
  if (name.empty() || name.size() > 32 || name[0] == '-' || (name[0] >= '0' && name[0] <= '9')) {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// An absolute folder path that needs no quoting or escaping in a unit file,
// without "." or ".." components.
bool IsPlainAbsolutePath(const std::string& path) {
  // A length below 2 also refuses "/" itself, which would make the whole file system writable
  // through ReadWritePaths=.
  if (path.size() < 2 || path[0] != '/') {
    return false;
  }
  for (const char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.' || c == '/')) {
      return false;
    }
  }
  // The added slash lets a last component match as well: "/srv/.." becomes "/srv/../" and is
  // refused, while "/srv/..x" passes.
  const std::string padded = path + "/";
  return padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos;
}

// What the gateway needs of the system, and nothing else: its port (any
// above 1023), CAP_NET_ADMIN for its firewall openings, netlink for the
// adapters and nftables, a UNIX socket for sd_notify and the journal, and
// write access to its system root only.
constexpr char kSandbox[] =
    "AmbientCapabilities=CAP_NET_ADMIN\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

}  // namespace

// Builds the unit file as text without touching the disk. Values from the definition are either
// checked against a narrow character set or escaped, because a stray line break would start a new
// directive. An empty result means refused, with errno set to EINVAL.
std::string SystemdUnitText(const ServiceDefinition& definition) {
  const std::vector<std::string> words = SplitCommandLine(definition.commandLine);
  if (words.empty() || words[0].empty() || words[0][0] != '/') {
    errno = EINVAL;
    return {};
  }
  // Both values are optional, and empty means not given. Without an account no User= line is
  // written, and a system service then runs as root.
  if ((!definition.account.empty() && !IsPlainAccountName(definition.account)) ||
      (!definition.systemRoot.empty() && !IsPlainAbsolutePath(definition.systemRoot))) {
    errno = EINVAL;
    return {};
  }
  std::string text = "[Unit]\nDescription=" + SystemdText(definition.displayName) + "\n";
  text += "Documentation=man:obgw(8)\nWants=network-online.target\nAfter=network-online.target\n";
  for (const auto& dependency : definition.dependencies) {
    std::string unit = UnitName(dependency);
    // A template instance ("name@x.service") is a fair dependency too.
    const std::string plain = unit.substr(0, unit.rfind('.'));
    std::string check = plain;
    for (char& c : check) {
      if (c == '@') {
        c = '_';
      }
    }
    if (!IsValidServiceName(check)) {
      errno = EINVAL;
      return {};
    }
    // Both lines are needed: Requires= starts the dependency along with this unit, and After=
    // makes this unit wait for it. With Requires= alone the two would start at the same time.
    text.append("After=").append(unit).append("\nRequires=").append(unit).append("\n");
  }
  // A failure is retried a few times (a port still taken, a network not
  // yet up); a configuration fault, which fails the same way every time,
  // then stops being retried.
  text += "StartLimitIntervalSec=60\nStartLimitBurst=3\n";
  if (definition.startType == SERVICE_DISABLED) {
    // Disabled: nothing may start it, by hand or at boot (no [Install]).
    text += "RefuseManualStart=yes\n";
  }
  text += "\n[Service]\nType=notify\nExecStart=";
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The words are quoted anew for systemd, whose rules differ from those of commandLine; the
    // original text is not copied.
    text += (i == 0 ? "" : " ") + SystemdQuote(words[i]);
  }
  // systemctl reload: SIGHUP makes the gateway read its reloadable settings again; it tells systemd
  // RELOADING=1 and READY=1 around that, so the reload waits for them.
  text += "\nExecReload=/bin/kill -HUP $MAINPID";
  // The gateway pings while its accept loop turns (at least once a second); a hung one is restarted.
  text += "\nWatchdogSec=30";
  // on-failure leaves a service alone after a clean exit, but restarts it after an error or a
  // missed watchdog ping.
  text += "\nRestart=on-failure\nRestartSec=5\n";
  if (!definition.account.empty()) {
    // The group takes the account's name, so a group of that name has to exist too.
    text += "User=" + definition.account + "\nGroup=" + definition.account + "\n";
  }
  // The default system root is the service's state folder, which systemd
  // creates and hands to the account; another one is named and made writable.
  text += "StateDirectory=obgw\nStateDirectoryMode=0750\n";
  // ProtectSystem=strict in the sandbox makes the file system read-only for the service, so
  // another root needs ReadWritePaths= to be usable. The default root gets its write access from
  // StateDirectory=.
  if (!definition.systemRoot.empty() && definition.systemRoot != kDefaultSystemRoot) {
    text += "Environment=OBGW_SYSROOT=" + definition.systemRoot +
            "\nReadWritePaths=" + definition.systemRoot + "\n";
  }
  // New files get no access for others and no write access for the group: 0666 becomes 0640.
  text += "UMask=0027\n";
  text += kSandbox;
  // A service started on demand gets this section too, so it can be enabled later by hand.
  // CreateService enables only automatic ones.
  if (definition.startType != SERVICE_DISABLED) {
    text += "\n[Install]\nWantedBy=multi-user.target\n";
  }
  return text;
}

// systemd makes this folder early in the boot when it is the init process, so having systemctl
// installed is not enough. lstat keeps a symbolic link from counting as the folder.
bool SystemdRuns() {
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ServiceManager> OpenSystemdServiceManager(const std::string& unitDirectory,
                                                          const std::string& systemctl) {
  // Write access is asked for up front, so a caller without it gets null with errno set here, even
  // if it only wants to query a service.
  if (::access(unitDirectory.c_str(), W_OK | X_OK) != 0) {
    return nullptr;
  }
  return std::make_unique<SystemdServiceManager>(unitDirectory, systemctl);
}

std::unique_ptr<ServiceManager> OpenStandInServiceManager(const std::string& recordDirectory) {
  if (::mkdir(recordDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
    return nullptr;
  }
  if (::access(recordDirectory.c_str(), W_OK | X_OK) != 0) {
    return nullptr;
  }
  return std::make_unique<StandInServiceManager>(recordDirectory);
}

std::unique_ptr<ServiceManager> OpenServiceManager() {
  if (SystemdRuns()) {
    // An empty variable counts as unset; otherwise unit paths would begin directly at "/".
    const char* directory = std::getenv("OBGW_SYSTEMD_UNIT_DIR");
    return OpenSystemdServiceManager(
        directory != nullptr && *directory != '\0' ? directory : "/etc/systemd/system", "systemctl");
  }
  // RegisterServiceCtrlHandlerEx takes the same "services" folder for its status handle, which is
  // how the manager finds what the service reports.
  const std::string directory = SystemPath("services", true);
  if (directory.empty()) {
    return nullptr;
  }
  return OpenStandInServiceManager(directory);
}

std::unique_ptr<ServiceStatusHandle> OpenStandInStatusHandle(const std::string& recordDirectory,
                                                             const std::string& serviceName) {
  // Checks nothing and creates nothing yet; the first SetStatus makes the folder if needed.
  return std::make_unique<StandInStatusHandle>(recordDirectory, serviceName);
}

// The full time limit set by systemd, or 0 when no pings are expected from this process or asking
// failed. With WatchdogSec=30 it is 30000000, and pings have to come more often than that.
std::chrono::microseconds ServiceWatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

// Also returns true when no notify socket is set, so it may be called outside systemd.
bool NotifyServiceWatchdog() {
  const int result = sd_notify(0, "WATCHDOG=1");
  if (result < 0) {
    errno = -result;
    return false;
  }
  return true;
}

bool GetProgramPath(std::string& path) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) {
    return false;
  }
  // readlink cuts off a long target without saying so. A full buffer may therefore be a truncated
  // path and is refused.
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  path.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

// Runs the first table entry and returns only when its service main has ended. The calling thread
// becomes the control thread, on which the handler is called. A second call while one is running
// fails with EBUSY.
bool StartServiceCtrlDispatcher(const ServiceTableEntry* table, DispatchMode mode) {
  if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr) {
    errno = EINVAL;
    return false;
  }
  DispatcherState& state = Dispatcher();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.running) {
      errno = EBUSY;
      return false;
    }
  }

  // Block the control signals before the service thread exists, so that it
  // and every thread it starts inherit the mask and only the signalfd below
  // ever sees them. They stay blocked afterwards: a late signal must not kill
  // a process that is finishing its exit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGHUP);
  // The pthread functions return their error instead of setting errno.
  if (const int failed = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); failed != 0) {
    errno = failed;
    return false;
  }
  // Reads the blocked signals as data, so they are handled in an ordinary loop instead of in a
  // signal handler, where hardly any function may be called.
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    return false;
  }
  // Wakes the control thread for two events: a handler was registered, or the service main has
  // returned.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int saved = errno;
    ::close(signalFd);
    errno = saved;
    return false;
  }

  std::string name = table[0].serviceName;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // Filled in before the thread starts, because the service main may register its handler at
    // once and is refused unless running and the name are set. A handler left from an earlier run
    // must be gone by then.
    state.running = true;
    state.serviceName = name;
    state.handler = nullptr;
    state.context = nullptr;
    state.mode = mode;
    state.wakeFd = wakeFd;
  }

  std::atomic<bool> serviceEnded{false};
  // The service main takes char* arguments, so it gets a writable copy with its own terminator.
  std::vector<char> argument0(name.begin(), name.end());
  argument0.push_back('\0');
  const ServiceMainFunction serviceMain = table[0].serviceMain;
  // The thread uses local variables by reference, which holds because it is joined before this
  // function returns.
  std::thread serviceThread([&] {
    char* argv[] = {argument0.data(), nullptr};
    serviceMain(1, argv);
    // Set before the wake, so that the control thread finds it true when its poll returns and
    // leaves the loop.
    serviceEnded = true;
    Wake(wakeFd);
  });

  // The control thread. Signals wait in the kernel until the service has
  // registered its handler, so an early stop request is not lost.
  while (!serviceEnded) {
    bool registered = false;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      registered = state.handler != nullptr;
    }
    // Without a handler only the first entry is polled, and the second keeps revents 0.
    // Registration wakes this poll, and the next round includes the signals that have been
    // waiting.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = ::poll(fds, registered ? 2 : 1, -1);
    if (ready < 0) {
      continue;  // EINTR
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // Resets the counter. Left above zero, it would make each later poll return at once.
      std::uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
    }
    if (!registered || (fds[1].revents & POLLIN) == 0) {
      continue;
    }
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      continue;
    }
    // SIGTERM and SIGINT both keep this default. Signals of one kind do not queue, so two SIGHUPs
    // sent before this read arrive as one.
    std::uint32_t control = SERVICE_CONTROL_STOP;
    std::uint32_t eventType = 0;
    switch (info.ssi_signo) {
      case SIGUSR1:
        control = SERVICE_CONTROL_POWEREVENT;
        eventType = PBT_APMQUERYSUSPEND;
        break;
      case SIGUSR2:
        control = SERVICE_CONTROL_POWEREVENT;
        eventType = PBT_APMRESUMESUSPEND;
        break;
      case SIGHUP:
        control = SERVICE_CONTROL_PARAMCHANGE;
        break;
      default:
        break;
    }
    HandlerFunctionEx handler = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      // Copied under the lock but called without it: the handler may call functions that take the
      // same lock, and std::mutex would deadlock on that. It cannot be null here, as registered
      // was true and only the end of this function clears it.
      handler = state.handler;
      context = state.context;
    }
    // Runs on the control thread, so later signals wait until the handler returns.
    handler(control, eventType, nullptr, context);
  }
  // Comes before the descriptors are closed, because the thread's last act is to write to wakeFd.
  serviceThread.join();

  {
    std::lock_guard<std::mutex> guard(state.lock);
    // Cleared under the lock before wakeFd is closed, so a late registration is refused and does
    // not write to a closed descriptor.
    state.running = false;
    state.handler = nullptr;
    state.context = nullptr;
    state.wakeFd = -1;
  }
  ::close(wakeFd);
  ::close(signalFd);
  return true;
}

// To be called from the service main while the dispatcher runs. It can succeed with a null
// statusHandle, in console mode or under systemd without a notify socket, so callers have to check
// the pointer before reporting.
bool RegisterServiceCtrlHandlerEx(const char* serviceName, HandlerFunctionEx handler, void* context,
                                  ServiceStatusHandle*& statusHandle) {
  statusHandle = nullptr;
  DispatcherState& state = Dispatcher();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.running || serviceName == nullptr || state.serviceName != serviceName || handler == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (state.mode == DispatchMode::Service && !SystemdRuns() && !IsValidServiceName(state.serviceName)) {
    // The stand-in's status record is named after the service.
    errno = EINVAL;
    return false;
  }
  // A registration that gets this far replaces the handle, so a pointer from an earlier one must
  // not be used after it.
  state.statusHandle.reset();
  if (state.mode == DispatchMode::Service) {
    if (SystemdRuns()) {
      // Only a process that systemd started has a socket to report to.
      const char* socket = std::getenv("NOTIFY_SOCKET");
      if (socket != nullptr && *socket != '\0') {
        state.statusHandle = std::make_unique<SystemdStatusHandle>();
      }
    } else {
      state.statusHandle = OpenStandInStatusHandle(SystemPath("services"), state.serviceName);
    }
  }
  // The caller gets a plain pointer and must not delete it; the dispatcher state keeps ownership.
  statusHandle = state.statusHandle.get();
  state.handler = handler;
  state.context = context;
  // Done under the lock, which the dispatcher also needs to take wakeFd back, so the descriptor is
  // still open here.
  Wake(state.wakeFd);
  return true;
}

// Adding does not look for duplicates: a routine added twice is in the list twice and needs two
// removals. Removing takes the earliest match and fails with ENOENT when there is none.
bool SetConsoleCtrlHandler(ConsoleHandlerRoutine routine, bool add) {
  std::lock_guard<std::mutex> guard(consoleHandlersLock);
  auto& handlers = ConsoleHandlers();
  if (add) {
    handlers.push_back(routine);
    return true;
  }
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (*it == routine) {
      // erase invalidates the iterator, so the loop must not go on after it.
      handlers.erase(it);
      return true;
    }
  }
  errno = ENOENT;
  return false;
}

}  // namespace obgw
