/*
 * Covers what it takes to run the gateway as a service: quoting and splitting its command line,
 * writing the systemd unit, two service managers behind one interface, and the dispatcher. One
 * manager keeps JSON records in a folder and signals processes itself; the other writes unit files
 * and drives systemctl. The dispatcher runs a service main function and hands signals to a
 * registered handler as control codes. Its tests pass their results through the global seen, so
 * they depend on its state being set up before each run.
 */
#include "platform/os/service_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opening the stream truncates the file, so writing an empty text is how the tests below clear a
// log.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A folder of the test's own, which is also the system root.
class TempDir : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"svcmgr"};
};

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const char* const values[] = {
      "HKEY_LOCAL_MACHINE\\Software\\Gw",  // ordinary key
      "A\\",                               // a trailing backslash must not escape the closing quote
      "A\\\\",                             // two trailing backslashes
      "say \"hi\"",                        // embedded quotes and a blank
      "back\\\"slash",                     // a backslash right before a quote
      "",                                  // empty
      "tab\there",
  };
  for (const char* value : values) {
    const std::string line = "\"/opt/my prog/obgw\" /Service=Gw /RegRoot=" + QuoteCommandLineArgument(value);
    const auto words = SplitCommandLine(line);
    ASSERT_EQ(words.size(), 3u) << line;
    EXPECT_EQ(words[0], "/opt/my prog/obgw");
    EXPECT_EQ(words[1], "/Service=Gw");
    EXPECT_EQ(words[2], std::string("/RegRoot=") + value) << line;
  }
  // Ordinary values are quoted exactly as plain "..." wrapping.
  EXPECT_EQ(QuoteCommandLineArgument("HKEY_LOCAL_MACHINE\\Software\\Gw"),
            "\"HKEY_LOCAL_MACHINE\\Software\\Gw\"");
  // The program path takes no escapes.
  EXPECT_EQ(SplitCommandLine("\"C:\\x\\\" a")[0], "C:\\x\\");
}

TEST(SystemdUnit, HoldsQuotedCommandDependenciesAndInstallSection) {
  ServiceDefinition definition;
  definition.name = "Gw";
  // In a unit file a line break would start a new directive and a percent sign would start a
  // specifier. The text must therefore come out on one line with the sign doubled.
  definition.displayName = "Home 100% gateway\nExecStartPre=/bin/false";
  definition.commandLine =
      "\"/opt/o bgw/obgw\" /Service=Gw /RegRoot=\"HKEY_LOCAL_MACHINE\\Software\\Gw$x\" "
      "/DisplayName=\"a\\\"b\"";
  // A bare name gets the .service suffix, while a name that already carries a unit type keeps it.
  definition.dependencies = {"Tcpip", "network-online.target"};
  const std::string text = SystemdUnitText(definition);
  EXPECT_NE(text.find("Description=Home 100%% gateway ExecStartPre=/bin/false\n"), std::string::npos) << text;
  // The words may stay inside the description; what must not occur is a line that begins with
  // them.
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
  EXPECT_NE(text.find("After=Tcpip.service\nRequires=Tcpip.service\n"), std::string::npos);
  EXPECT_NE(text.find("After=network-online.target\nRequires=network-online.target\n"), std::string::npos);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  // The command line is split into words and each is quoted anew by systemd's rules: backslashes
  // and quotes are escaped, and $ is doubled because systemd would otherwise expand $x as a
  // variable. The quotes after /RegRoot= vanish and new ones enclose the whole word.
  EXPECT_NE(text.find("ExecStart=\"/opt/o bgw/obgw\" \"/Service=Gw\" "
                      "\"/RegRoot=HKEY_LOCAL_MACHINE\\\\Software\\\\Gw$$x\" \"/DisplayName=a\\\"b\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
  // systemctl reload is SIGHUP to the gateway itself ($MAINPID for systemd to fill in, not escaped).
  EXPECT_NE(text.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nWatchdogSec=30\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("RefuseManualStart"), std::string::npos);
  // Without an account it runs as root; the sandbox is there all the same.
  EXPECT_EQ(text.find("User="), std::string::npos);
  EXPECT_EQ(text.find("Environment="), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("\nCapabilityBoundingSet=CAP_NET_ADMIN\n"), std::string::npos);
  EXPECT_NE(text.find("\nProtectSystem=strict\n"), std::string::npos);
  EXPECT_NE(text.find("\nStateDirectory=obgw\n"), std::string::npos);

  definition.startType = SERVICE_DISABLED;
  const std::string disabled = SystemdUnitText(definition);
  // A disabled service is one that cannot be started by hand and has no [Install] section, so
  // there is nothing for enable to act on.
  EXPECT_NE(disabled.find("RefuseManualStart=yes\n"), std::string::npos);
  EXPECT_EQ(disabled.find("[Install]"), std::string::npos);

  definition.dependencies = {"../../etc/evil"};
  errno = 0;
  // Empty text together with EINVAL means refusal. errno is cleared first because a successful
  // call need not reset it, and an old value could pass for a new one.
  EXPECT_EQ(SystemdUnitText(definition), "");
  EXPECT_EQ(errno, EINVAL);
}

TEST(SystemdUnit, RunsAsTheAccountWithItsSystemRootWritable) {
  ServiceDefinition definition;
  definition.name = "obgw";
  definition.displayName = "obgw";
  definition.commandLine = "\"/usr/sbin/obgw\" /Service=obgw";
  definition.account = "obgw";
  definition.systemRoot = "/var/lib/obgw";
  std::string text = SystemdUnitText(definition);
  EXPECT_NE(text.find("\nUser=obgw\nGroup=obgw\n"), std::string::npos) << text;
  // The bounding set merely limits what a process may gain. A service that runs under an ordinary
  // account also needs the capability as ambient to hold it after exec.
  EXPECT_NE(text.find("\nAmbientCapabilities=CAP_NET_ADMIN\n"), std::string::npos);
  // The default system root is the state folder itself.
  EXPECT_EQ(text.find("ReadWritePaths="), std::string::npos);

  definition.systemRoot = "/srv/obgw-root";
  text = SystemdUnitText(definition);
  // ProtectSystem=strict makes the file system read-only for the service, so a root outside the
  // state folder must be listed as writable and also be passed on in the environment.
  EXPECT_NE(text.find("\nEnvironment=OBGW_SYSROOT=/srv/obgw-root\nReadWritePaths=/srv/obgw-root\n"),
            std::string::npos)
      << text;

  // Nothing that a unit file would read another way gets in.
  const struct {
    const char* account;
    const char* root;
  } refused[] = {{"ob gw", ""},        {"-obgw", ""},           {"obgw\nUser=root", ""}, {"obgw", "relative"},
                 {"obgw", "/srv/a b"}, {"obgw", "/srv/../etc"}, {"obgw", "/srv/x%i"}};
  // The account cases leave the root empty and the root cases use a good account, so one field
  // alone is at fault each time. Refused are blanks, a leading dash, a line break, a relative
  // path, a ".." component and a percent sign.
  for (const auto& r : refused) {
    definition.account = r.account;
    definition.systemRoot = r.root;
    errno = 0;
    EXPECT_EQ(SystemdUnitText(definition), "") << r.account << " " << r.root;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(ServiceName, OnlyNamesThatAreSafeAsFileNames) {
  EXPECT_TRUE(IsValidServiceName("Gw"));
  EXPECT_TRUE(IsValidServiceName("obgw-demo_1.x:y"));
  // The name becomes part of a file name and of a unit name, where @ would mark a template
  // instance.
  for (const char* bad : {"", ".hidden", "a/b", "..", "a b", "a\\b", "a@b"}) {
    EXPECT_FALSE(IsValidServiceName(bad)) << bad;
  }
  EXPECT_FALSE(IsValidServiceName(std::string(256, 'a')));
}

using StandIn = TempDir;

TEST_F(StandIn, RecordsCreateOpenDelete) {
  auto manager = OpenStandInServiceManager(root_.path() + "/services");
  ASSERT_NE(manager, nullptr);
  ServiceDefinition definition;
  definition.name = "Gw";
  definition.displayName = "Gate \"way\"";
  definition.commandLine = "\"/bin/obgw\" /Service=Gw";
  definition.startType = SERVICE_DEMAND_START;
  definition.dependencies = {"Tcpip", "Afd"};
  ASSERT_NE(manager->CreateService(definition), nullptr);
  const std::string record = ReadText(root_.path() + "/services/Gw.json");
  EXPECT_NE(record.find("\"displayName\":\"Gate \\\"way\\\"\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"commandLine\":\"\\\"/bin/obgw\\\" /Service=Gw\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"startType\":3"), std::string::npos);
  EXPECT_NE(record.find("\"dependencies\":[\"Tcpip\",\"Afd\"]"), std::string::npos);

  errno = 0;
  // A second create must not replace the existing record; the caller learns the reason from
  // EEXIST.
  EXPECT_EQ(manager->CreateService(definition), nullptr);
  EXPECT_EQ(errno, EEXIST);
  definition.name = "../x";
  EXPECT_EQ(manager->CreateService(definition), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(manager->OpenService("Other"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  auto service = manager->OpenService("Gw");
  ASSERT_NE(service, nullptr);
  // Installed but never run: stopped, and a stop request is refused.
  ServiceStatus status;
  ASSERT_TRUE(service->QueryStatus(status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  errno = 0;
  // With no process behind the record there is nobody to signal, hence ESRCH.
  EXPECT_FALSE(service->ControlStop(status));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(service->Delete());
  EXPECT_EQ(manager->OpenService("Gw"), nullptr);
}

TEST_F(StandIn, StopSignalsTheLiveProcessAndADeadOneCountsAsStopped) {
  const std::string directory = root_.path() + "/services";
  auto manager = OpenStandInServiceManager(directory);
  ASSERT_NE(manager, nullptr);
  ServiceDefinition definition;
  definition.name = "Gw";
  definition.commandLine = "\"/bin/obgw\" /Service=Gw";
  auto service = manager->CreateService(definition);
  ASSERT_NE(service, nullptr);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A dispatcher test may have blocked SIGTERM in this process.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ServiceStatus running;
    running.currentState = SERVICE_RUNNING;
    running.checkPoint = 0;
    // The status is set from within the child so that the record names the child's pid, which is
    // the process the stop has to reach.
    const bool ok = OpenStandInStatusHandle(directory, "Gw")->SetStatus(running);
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    // pause returns after a handled signal, so the loop keeps the child alive until a signal ends
    // it.
    for (;;) {
      ::pause();
    }
  }
  char answer = 0;
  // Blocks until the child has written its record; querying earlier could find no status at all.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(answer, 'y');

  ServiceStatus status;
  ASSERT_TRUE(service->QueryStatus(status));
  EXPECT_EQ(status.currentState, SERVICE_RUNNING);
  ASSERT_TRUE(service->ControlStop(status));
  // The stop is a request: the call returns while the process may still be ending, so the state is
  // pending and not stopped.
  EXPECT_EQ(status.currentState, SERVICE_STOP_PENDING);
  int wstatus = 0;
  // Reaping comes before the next query, because an exited child that has not been waited for
  // still occupies its pid.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
  // The record still says running, but its process is gone.
  ASSERT_TRUE(service->QueryStatus(status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);

  // A record naming a live pid that belongs to another process (its start
  // time differs) is not signalled: here that pid is this test itself.
  WriteText(directory + "/Gw.status.json",
            "{\"pid\":" + std::to_string(::getpid()) + ",\"startTime\":1,\"state\":4}\n");
  ASSERT_TRUE(service->QueryStatus(status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  // Going by the pid alone, the stop would send SIGTERM to this test. The recorded start time of 1
  // does not fit the process, so the record counts as stale.
  EXPECT_FALSE(service->ControlStop(status));
  EXPECT_TRUE(service->Delete());
  // Deleting the service takes the status record with it, so a later service of the same name does
  // not inherit an old pid.
  EXPECT_FALSE(std::ifstream(directory + "/Gw.status.json").good());
}

using Systemd = TempDir;

TEST_F(Systemd, InstallStopAndRemoveThroughSystemctl) {
  const std::string units = root_.path() + "/units";
  ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
  const std::string log = root_.path() + "/systemctl.log";
  const std::string stateFile = root_.path() + "/state";
  const std::string systemctl = root_.path() + "/systemctl";
  // A shell script takes the place of systemctl. It appends its arguments to the log, and for
  // "show" it prints the state file, so the test sets the state systemd would report by writing
  // that file.
  WriteText(systemctl, "#!/bin/sh\necho \"$*\" >> '" + log + "'\nif [ \"$1\" = show ]; then cat '" +
                           stateFile + "'; fi\nexit 0\n");
  ASSERT_EQ(::chmod(systemctl.c_str(), 0755), 0);
  auto manager = OpenSystemdServiceManager(units, systemctl);
  ASSERT_NE(manager, nullptr);

  ServiceDefinition definition;
  definition.name = "Gw";
  definition.displayName = "Gw";
  definition.commandLine = "\"/usr/bin/obgw\" /Service=Gw";
  ASSERT_NE(manager->CreateService(definition), nullptr);
  EXPECT_NE(ReadText(units + "/Gw.service").find("ExecStart=\"/usr/bin/obgw\" \"/Service=Gw\"\n"),
            std::string::npos);
  // The order matters: systemd has to reload before it knows the new unit, and only then is it
  // enabled. The exact comparison also rules out further calls.
  EXPECT_EQ(ReadText(log), "daemon-reload\nenable Gw.service\n");
  errno = 0;
  EXPECT_EQ(manager->CreateService(definition), nullptr);
  EXPECT_EQ(errno, EEXIST);

  auto service = manager->OpenService("Gw");
  ASSERT_NE(service, nullptr);
  ServiceStatus status;
  WriteText(stateFile, "inactive\n");
  // An inactive unit has nothing to stop, so the request fails.
  EXPECT_FALSE(service->ControlStop(status));
  WriteText(stateFile, "active\n");
  ASSERT_TRUE(service->ControlStop(status));
  EXPECT_EQ(status.currentState, SERVICE_STOP_PENDING);
  WriteText(stateFile, "deactivating\n");
  ASSERT_TRUE(service->QueryStatus(status));
  EXPECT_EQ(status.currentState, SERVICE_STOP_PENDING);
  WriteText(log, "");
  EXPECT_TRUE(service->Delete());
  // The unit is disabled while its file still exists, as systemctl reads the [Install] section
  // from it; the reload afterwards makes systemd forget the removed unit.
  EXPECT_EQ(ReadText(log), "disable Gw.service\ndaemon-reload\n");
  EXPECT_EQ(manager->OpenService("Gw"), nullptr);

  // Demand start: registered, not enabled.
  WriteText(log, "");
  definition.startType = SERVICE_DEMAND_START;
  ASSERT_NE(manager->CreateService(definition), nullptr);
  EXPECT_EQ(ReadText(log), "daemon-reload\n");
}

// --- the dispatcher: signals become controls on the control thread -----------

struct Seen {
  // Atomic because the handler raises it on the control thread while the service main function
  // polls it from its own.
  std::atomic<int> stops{0};
  // Has no lock: the handler appends to it, and the test reads it after the dispatcher has
  // returned.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> controls;  // control thread only
  std::atomic<int> count{0};
  std::thread::id controlThread;
  bool registered = false;
  ServiceStatusHandle* statusHandle = nullptr;
};
// A service main function receives nothing but argc and argv, so its results have to travel
// through a global. Values stay from one test to the next unless a test resets them.
Seen seen;

// The context is the pointer given at registration, here the address of seen.
std::uint32_t RecordingHandler(std::uint32_t control, std::uint32_t eventType, void*, void* context) {
  auto* record = static_cast<Seen*>(context);
  record->controls.emplace_back(control, eventType);
  record->controlThread = std::this_thread::get_id();
  if (control == SERVICE_CONTROL_STOP) {
    ++record->stops;
  }
  // Raised last, so whoever sees a count of n knows that the first n controls are already
  // recorded.
  ++record->count;
  return NO_ERROR;
}

// Gives up silently after 1000 rounds of 10 ms, about ten seconds. A missing signal therefore does
// not hang the run but shows up as a difference in the recorded controls.
void WaitForCount(int n) {
  for (int i = 0; i < 1000 && seen.count < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RecordingServiceMain(int argc, char** argv) {
  if (argc != 1) {
    return;
  }
  // Sent before the handler exists: held until it is registered.
  ::kill(::getpid(), SIGUSR1);
  // Leaves the signal time to arrive while no handler is registered, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  seen.registered = RegisterServiceCtrlHandlerEx(argv[0], RecordingHandler, &seen, seen.statusHandle);
  if (!seen.registered) {
    return;
  }
  // Each signal is sent after the one before it has been handled. Pending signals of different
  // kinds have no promised order of arrival, so sending them together could mix up the expected
  // list.
  WaitForCount(1);
  ::kill(::getpid(), SIGUSR2);
  WaitForCount(2);
  ::kill(::getpid(), SIGTERM);
  // Returning ends the service, so the function waits until the stop has been delivered as well.
  for (int i = 0; i < 1000 && seen.stops == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Dispatcher, SignalsArriveAsControlsOnTheCallingThread) {
  seen.controls.clear();
  seen.count = 0;
  seen.stops = 0;
  // The pair of null pointers ends the table.
  const ServiceTableEntry table[] = {{"Gw", RecordingServiceMain}, {nullptr, nullptr}};
  ASSERT_TRUE(StartServiceCtrlDispatcher(table, DispatchMode::Console));
  ASSERT_TRUE(seen.registered);
  EXPECT_EQ(seen.statusHandle, nullptr);  // a console run reports no status
  // The calling thread serves the controls while the service main function, which sleeps waiting
  // for them, runs on a thread of its own.
  EXPECT_EQ(seen.controlThread, std::this_thread::get_id());
  // SIGUSR1 arrives as the suspend query, SIGUSR2 as resume and SIGTERM as stop; stop carries no
  // event type, so its second value is 0.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND},
      {SERVICE_CONTROL_STOP, 0u},
  };
  EXPECT_EQ(seen.controls, expected);
  // No dispatcher runs now: registration is refused.
  ServiceStatusHandle* handle = nullptr;
  EXPECT_FALSE(RegisterServiceCtrlHandlerEx("Gw", RecordingHandler, &seen, handle));
}

void ReportingServiceMain(int, char** argv) {
  seen.registered = RegisterServiceCtrlHandlerEx(argv[0], RecordingHandler, &seen, seen.statusHandle);
  // The handle stays null when registration fails or the run has no status to report, so it is
  // tested before use.
  if (seen.statusHandle != nullptr) {
    ServiceStatus status;
    status.currentState = SERVICE_START_PENDING;
    status.checkPoint = 7;
    status.waitHint = 3000;
    seen.statusHandle->SetStatus(status);
  }
}

TEST_F(StandIn, ServiceRunReportsStatusToTheRecord) {
  // Where systemd runs, a service run does not write the record this test reads.
  if (SystemdRuns()) {
    GTEST_SKIP() << "systemd runs here; the stand-in is not used";
  }
  const ServiceTableEntry table[] = {{"Gw", ReportingServiceMain}, {nullptr, nullptr}};
  // No folder is passed in; the dispatcher finds services below the system root that the fixture
  // has set.
  ASSERT_TRUE(StartServiceCtrlDispatcher(table, DispatchMode::Service));
  ASSERT_TRUE(seen.registered);
  ASSERT_NE(seen.statusHandle, nullptr);
  const std::string record = ReadText(root_.path() + "/services/Gw.status.json");
  EXPECT_NE(record.find("\"pid\":" + std::to_string(::getpid()) + ","), std::string::npos) << record;
  // 2 is the number of SERVICE_START_PENDING, the state set by the service main function.
  EXPECT_NE(record.find("\"state\":2,"), std::string::npos) << record;
  EXPECT_NE(record.find("\"checkPoint\":7,"), std::string::npos) << record;
  EXPECT_NE(record.find("\"waitHint\":3000}"), std::string::npos) << record;
}

TEST_F(StandIn, ServiceRunWithANameUnfitForAFileIsRefused) {
  if (SystemdRuns()) {
    GTEST_SKIP() << "systemd runs here; the stand-in is not used";
  }
  // Preset to true so that the false expected below must come from this run's registration, which
  // also proves that the service main function was called.
  seen.registered = true;
  const ServiceTableEntry table[] = {{"../escape", ReportingServiceMain}, {nullptr, nullptr}};
  // The dispatcher itself still succeeds; the unfit name is turned down at registration.
  ASSERT_TRUE(StartServiceCtrlDispatcher(table, DispatchMode::Service));
  EXPECT_FALSE(seen.registered);
  // Taken literally, "../escape" would lead from the services folder up into the system root, so
  // that is where a stray status file would appear.
  EXPECT_FALSE(std::ifstream(root_.path() + "/escape.status.json").good());
}

}  // namespace
}  // namespace obgw
