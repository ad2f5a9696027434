#include "service/service_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/registry_key.h"
#include "config/scrambler.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

// Parses args (after a program name) into a fresh service; answers the
// result and what was printed.
struct Parsed {
  bool ok = false;
  std::string printed;
  std::string errors;  // what went to standard error
};

Parsed Parse(GatewayService& service, std::vector<std::string> args) {
  args.insert(args.begin(), "obgw");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Parsed parsed;
  parsed.ok = service.ParseCommandLine(static_cast<int>(args.size()), argv.data());
  parsed.errors = testing::internal::GetCapturedStderr();
  parsed.printed = testing::internal::GetCapturedStdout();
  return parsed;
}

// Expected when a service or install command ends up without a configuration key; uninstall, debug
// and a command without a mode do not print it.
const char* const kNoKey = "config registry key is not specified.\n";

TEST(OptionGrammar, ModesValuesAndPrefixMatching) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    const char* name;
    const char* printed;
    const char* errors;
  };
  const Case cases[] = {
      // Every mode but Uninstall says that it has no key, no mode included.
      {{}, RunModeNone, "", kNoKey, ""},
      {{"/Service=Gw"}, RunModeService, "Gw", kNoKey, ""},
      {{"-install=Gw"}, RunModeInstall, "Gw", kNoKey, ""},  // dash and lower case
      {{"/UNINSTALL=Gw"}, RunModeUninstall, "Gw", "", ""},  // no key needed to remove
      {{"/Debug=Gw"}, RunModeDebug, "Gw", kNoKey, ""},
      // What matches no option is ignored, but named, with the option it is nearest to.
      {{"/Install", "/RegRoot=K"},
       RunModeNone,
       "",
       "",
       "obgw: ignoring unknown option /Install — did you mean /Install=?\n"},
      {{"/Debug=Gw", "/RegRot=K"},
       RunModeDebug,
       "Gw",
       kNoKey,
       "obgw: ignoring unknown option /RegRot= — did you mean /RegRoot=?\n"},
      {{"-regroot=K", "-Servce=Gw"},
       RunModeNone,
       "",
       "",
       "obgw: ignoring unknown option -Servce= — did you mean -Service=?\n"},
      {{"Service=Gw", "/Frob=1", "/RegRoot=K"},
       RunModeNone,
       "",
       "",
       "obgw: ignoring argument \"Service=Gw\" (options start with / or -)\n"
       "obgw: ignoring unknown option /Frob=\n"},
      {{"/Install=A", "/Service=B", "/RegRoot=K"}, RunModeService, "B", "", ""},  // later wins
      {{"/Service=", "/RegRoot=K"}, RunModeService, "", "", ""},  // empty name is still the mode
  };
  for (const auto& c : cases) {
    GatewayService service;
    const Parsed parsed = Parse(service, c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(parsed.ok) << where;
    EXPECT_EQ(service.options.runMode, c.mode) << where;
    EXPECT_STREQ(service.options.serviceName.c_str(), c.name) << where;
    EXPECT_EQ(parsed.printed, c.printed) << where;
    EXPECT_EQ(parsed.errors, c.errors) << where;
  }
}

TEST(OptionGrammar, InvalidStartTypeOrDependenciesStopParsing) {
  struct Case {
    const char* bad;
    std::int32_t startType;  // what was kept before the bad option
  };
  const Case cases[] = {
      {"/StartType=5", SERVICE_AUTO_START},
      {"/StartType=x", SERVICE_AUTO_START},
      {"-starttype=1", SERVICE_AUTO_START},
      {"/Dependencies=Tcpip", SERVICE_AUTO_START},
      {"/StartType=99999999999999", SERVICE_AUTO_START},
  };
  for (const auto& c : cases) {
    GatewayService service;
    // The options behind the bad one are not looked at.
    const Parsed parsed = Parse(service, {"/Install=Gw", c.bad, "/RegRoot=K"});
    EXPECT_FALSE(parsed.ok) << c.bad;
    EXPECT_EQ(parsed.printed, std::string("Invalid option \"") + c.bad + "\"\n");
    EXPECT_TRUE(service.options.registryRoot.isEmpty()) << c.bad;
  }
  GatewayService service;
  const Parsed parsed = Parse(
      service, {"/Install=Gw", "/RegRoot=K", "/StartType=4x", "/Dependencies=Tcpip;Afd;", "/Dependencies="});
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(service.options.startType, SERVICE_DISABLED);
  EXPECT_TRUE(service.options.dependencies.isEmpty());  // the later, empty value wins
  GatewayService demand;
  EXPECT_TRUE(Parse(demand, {"/StartType=3", "/Dependencies=Tcpip;"}).ok);
  EXPECT_EQ(demand.options.startType, SERVICE_DEMAND_START);
  EXPECT_STREQ(demand.options.dependencies.c_str(), "Tcpip;");
}

TEST(OptionGrammar, ConfigurationKeyJoinsRootAndExtension) {
  struct Case {
    const char* root;  // null: option not given
    const char* extension;
    const char* key;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\Software", "\\Gw", "HKEY_LOCAL_MACHINE\\Software\\Gw"},
      {"A\\", "B", "A\\B"},
      {"A/", "B", "A/B"},
      {"C:", "B", "C:B"},
      {"A", "\\\\B", "A\\\\B"},  // only one leading "\" is dropped
      {nullptr, "Gw", "\\Gw"},   // an empty key becomes "\" + extension
      {"A", nullptr, "A"},
      {"A", "", "A"},
  };
  for (const auto& c : cases) {
    GatewayService service;
    std::vector<std::string> args = {"/Service=Gw"};
    if (c.root != nullptr) {
      args.push_back(std::string("/RegRoot=") + c.root);
    }
    if (c.extension != nullptr) {
      args.push_back(std::string("/RegExt=") + c.extension);
    }
    const Parsed parsed = Parse(service, args);
    EXPECT_STREQ(service.options.configurationKey.c_str(), c.key) << c.key;
    EXPECT_EQ(parsed.printed, "") << c.key;
    // The store reads the key field itself.
    EXPECT_STREQ(service.configStore.ConfigurationKey().c_str(), c.key);
  }
}

TEST(OptionGrammar, DisplayNameDefaultsToServiceName) {
  GatewayService plain;
  Parse(plain, {"/Install=Gw", "/RegRoot=K"});
  EXPECT_STREQ(plain.options.displayName.c_str(), "Gw");
  GatewayService named;
  Parse(named, {"/DisplayName=Home Gateway", "/Install=Gw", "/RegRoot=K"});
  EXPECT_STREQ(named.options.displayName.c_str(), "Home Gateway");
}

// errno is the input of FormatSystemError, so it is set directly before each call; the checks in
// between might change it. The code is printed in hex: EACCES is 13 and appears as 0xd.
TEST(SystemError, TextAndCodeOrEmptyWhenTooSmall) {
  char buffer[256];
  errno = ENOENT;
  EXPECT_STREQ(FormatSystemError(buffer, sizeof buffer), "No such file or directory (0x2)");
  errno = EACCES;
  EXPECT_STREQ(FormatSystemError(buffer, sizeof buffer), "Permission denied (0xd)");
  // "No such file or directory" is 25 characters: 39 fit, 38 do not.
  errno = ENOENT;
  EXPECT_STREQ(FormatSystemError(buffer, 39), "No such file or directory (0x2)");
  errno = ENOENT;
  // The limit is not the length of the result: message and code take 31 characters, or 32 with the
  // null, yet a buffer of 38 is refused. Here the function asks for 14 more than the 25 of the
  // message.
  EXPECT_STREQ(FormatSystemError(buffer, 38), "");
}

// --- status reports and the control handler ------------------------------------

class RecordingStatus : public ServiceStatusHandle {
 public:
  // Stores the report before answering, so a refused one is kept too. A test sets answer to false
  // to play a service manager that turns the report down.
  bool SetStatus(const ServiceStatus& status) override {
    reports.push_back(status);
    return answer;
  }
  std::vector<ServiceStatus> reports;
  bool answer = true;
};

// Suspend and Resume only leave their names in calls, which shows both their number and their
// order. Stop is counted and then passed on, so the effects of the real method remain visible.
class FakeService : public GatewayService {
 public:
  std::uint32_t Run(int, char**) override { return 0; }
  void Stop() override {
    ++stops;
    GatewayService::Stop();
  }
  void Suspend() override { calls.push_back("suspend"); }
  void Resume() override { calls.push_back("resume"); }
  int stops = 0;
  std::vector<std::string> calls;
};

TEST(ReportStatus, CheckPointsControlsAndSpecificCode) {
  FakeService service;
  // Not a service: nothing is sent, and it counts as success.
  EXPECT_TRUE(service.ReportStatus(SERVICE_RUNNING, 0, 0, 0));
  EXPECT_EQ(service.CurrentStatus().currentState, 0u);

  RecordingStatus sink;
  service.SetStatusHandle(&sink);
  ASSERT_TRUE(service.ReportStatus(SERVICE_START_PENDING, 0, 3000, 0));
  ASSERT_TRUE(service.ReportStatus(SERVICE_START_PENDING, 0, 3000, 0));
  ASSERT_TRUE(service.ReportStatus(SERVICE_RUNNING, 0, 0, 0));
  ASSERT_TRUE(service.ReportStatus(SERVICE_STOP_PENDING, 0, 0, 0));
  ASSERT_TRUE(service.ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, 0x40000002));
  ASSERT_TRUE(service.ReportStatus(SERVICE_STOPPED, 0, 0, 0));
  ASSERT_EQ(sink.reports.size(), 6u);
  const auto& r = sink.reports;
  // The counter is process-wide: consecutive pending reports count up.
  const std::uint32_t first = r[0].checkPoint;
  EXPECT_GE(first, 1u);
  EXPECT_EQ(r[1].checkPoint, first + 1);
  EXPECT_EQ(r[2].checkPoint, 0u);
  EXPECT_EQ(r[3].checkPoint, first + 2);
  EXPECT_EQ(r[4].checkPoint, 0u);
  EXPECT_EQ(r[0].controlsAccepted, 0u);
  EXPECT_EQ(r[2].controlsAccepted, 0x49u);
  EXPECT_EQ(r[3].controlsAccepted, 0x49u);
  EXPECT_EQ(r[0].waitHint, 3000u);
  EXPECT_EQ(r[0].serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(r[4].win32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(r[4].serviceSpecificExitCode, 0x40000002u);
  // A zero specific code keeps the previous one.
  EXPECT_EQ(r[5].serviceSpecificExitCode, 0x40000002u);
  EXPECT_EQ(r[5].win32ExitCode, 0u);
  // A refused report is a failure.
  sink.answer = false;
  EXPECT_FALSE(service.ReportStatus(SERVICE_RUNNING, 0, 0, 0));
}

TEST(ControlHandler, StopInterrogateAndUnknownControls) {
  FakeService service;
  RecordingStatus sink;
  service.SetStatusHandle(&sink);
  service.ReportStatus(SERVICE_RUNNING, 0, 0, 0);
  EXPECT_EQ(ControlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &service), NO_ERROR);
  EXPECT_EQ(ControlHandler(2 /* pause */, 0, nullptr, &service), ERROR_CALL_NOT_IMPLEMENTED);
  ASSERT_EQ(sink.reports.size(), 3u);
  EXPECT_EQ(sink.reports[1].currentState, SERVICE_RUNNING);
  EXPECT_EQ(sink.reports[2].currentState, SERVICE_RUNNING);
  EXPECT_EQ(service.stops, 0);
  EXPECT_EQ(ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &service), NO_ERROR);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(sink.reports.back().currentState, SERVICE_STOP_PENDING);
  EXPECT_TRUE(service.Gateway().StopRequested());
}

TEST(ControlHandler, SuspendedMarkRunsEachHookOncePerCycle) {
  FakeService service;
  RecordingStatus sink;
  service.SetStatusHandle(&sink);
  service.ReportStatus(SERVICE_RUNNING, 0, 0, 0);
  auto power = [&](std::uint32_t event) {
    return ControlHandler(SERVICE_CONTROL_POWEREVENT, event, nullptr, &service);
  };
  // A resume without a preceding query does nothing.
  EXPECT_EQ(power(PBT_APMRESUMESUSPEND), NO_ERROR);
  EXPECT_EQ(power(PBT_APMSUSPEND), NO_ERROR);  // ignored
  EXPECT_EQ(power(PBT_APMQUERYSUSPEND), NO_ERROR);
  EXPECT_EQ(power(PBT_APMQUERYSUSPEND), NO_ERROR);  // already suspended
  EXPECT_EQ(power(PBT_APMRESUMEAUTOMATIC), NO_ERROR);
  EXPECT_EQ(power(PBT_APMRESUMECRITICAL), NO_ERROR);  // already resumed
  EXPECT_EQ(power(PBT_APMQUERYSUSPEND), NO_ERROR);
  EXPECT_EQ(power(PBT_APMRESUMECRITICAL), NO_ERROR);
  EXPECT_EQ(power(PBT_APMQUERYSUSPEND), NO_ERROR);
  EXPECT_EQ(power(PBT_APMRESUMESUSPEND), NO_ERROR);
  const std::vector<std::string> expected = {"suspend", "resume", "suspend", "resume", "suspend", "resume"};
  EXPECT_EQ(service.calls, expected);
  // Each power event reports the current state again.
  EXPECT_EQ(sink.reports.size(), 11u);
  EXPECT_EQ(sink.reports.back().currentState, SERVICE_RUNNING);
}

// The handler answers true only for a shutdown with a current service set. In the other cases it
// returns false and leaves the service alone.
TEST(ConsoleCtrlHandler, ShutDownStopsTheCurrentServiceAndWaits) {
  FakeService service;
  EXPECT_FALSE(ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT));  // no current service
  EXPECT_EQ(service.stops, 0);
  SetCurrentService(&service);
  EXPECT_FALSE(ConsoleCtrlHandler(0 /* Ctrl-C */));
  EXPECT_EQ(service.stops, 0);
  // No run has begun: the stopped event does not exist, so no wait.
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT));
  EXPECT_EQ(service.stops, 1);
  // The current service is kept beyond this test, so it is cleared before the local object goes
  // away.
  SetCurrentService(nullptr);
}

// --- the run ---------------------------------------------------------------------

class GatewayRun : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"run"};

  void SetUp() override {
    ASSERT_EQ(::setenv("OBGW_JOURNAL", "0", 1), 0);
    RegistryKey key;
    ASSERT_TRUE(key.Create(kKey));
    ASSERT_TRUE(key.SetText("EventSource", "gwtest"));
    // Stay on loopback: a configured external address means no router probe,
    // and the listening port is a free loopback one.
    ASSERT_TRUE(key.SetText("ExternalIPAddress", "127.0.0.1"));
    ASSERT_TRUE(key.SetText("StaticExternalPort", std::to_string(FreeLoopbackPort()).c_str()));
    ASSERT_TRUE(key.SetText("UseParley", "0"));
    ASSERT_TRUE(key.SetText("DenySuspendRequest", "0"));
  }
  static int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return port;
  }
  void SetMaxClient(const std::string& text) {
    RegistryKey key;
    ASSERT_TRUE(key.Open(kKey, false));
    ASSERT_TRUE(key.SetText("MaxClient", text.c_str()));
  }
  std::string Events() {
    std::ifstream in(root_.path() + "/eventlog/gwtest.jsonl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Prepare(GatewayService& service) {
    Parse(service, {"/Service=Gw", std::string("/RegRoot=") + kKey});
    service.SetStatusHandle(&sink_);
  }

  static constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\GwTest";
  RecordingStatus sink_;
};

TEST_F(GatewayRun, MaxClientFaultsStopWithTheirCodes) {
  struct Case {
    const char* text;  // null: missing
    std::uint32_t code;
    const char* event;
  };
  const std::string valid33 = EncodeScrambledNumber(33, 0x1234);
  const std::string valid0 = EncodeScrambledNumber(0, 7);
  std::string badCheck = EncodeScrambledNumber(8, 99);
  badCheck.back() = badCheck.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {nullptr, kMaxClientMissing, "\"id\":6001"},
      {"xyz", kMaxClientNotDecodable, "\"id\":6002"},
      {badCheck.c_str(), kMaxClientNotDecodable, "\"id\":6002"},
      {valid33.c_str(), kMaxClientOutOfRange, "\"id\":6002"},
      {valid0.c_str(), kMaxClientOutOfRange, "\"id\":6002"},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr) {
      SetMaxClient(c.text);
    }
    GatewayService service;
    Prepare(service);
    EXPECT_EQ(service.Run(0, nullptr), c.code);
    ASSERT_FALSE(sink_.reports.empty());
    const ServiceStatus last = sink_.reports.back();
    EXPECT_EQ(last.currentState, SERVICE_STOPPED);
    EXPECT_EQ(last.win32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(last.serviceSpecificExitCode, c.code);
    const std::string events = Events();
    EXPECT_NE(events.find(c.event), std::string::npos) << events;
    EXPECT_NE(events.find("MaxClient"), std::string::npos);
    EXPECT_EQ(events.find("\"id\":101"), std::string::npos);
    sink_.reports.clear();
    ASSERT_EQ(::truncate((root_.path() + "/eventlog/gwtest.jsonl").c_str(), 0), 0);
  }
}

TEST_F(GatewayRun, RunsUntilStoppedThenReportsEvent101) {
  SetMaxClient(EncodeScrambledNumber(8, 42));
  GatewayService service;
  Prepare(service);
  // Run blocks until it is stopped, so it gets its own thread, and the test stops it through the
  // control handler as the service manager would.
  auto run = std::async(std::launch::async, [&] { return service.Run(0, nullptr); });
  // Running is reported before the wait; the run does not end by itself.
  for (int i = 0; i < 500 && service.CurrentStatus().currentState != SERVICE_RUNNING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service.CurrentStatus().currentState, SERVICE_RUNNING);
  // A timeout is the wanted result here: after another 100 ms the run has still not returned.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &service);
  EXPECT_EQ(run.get(), 0u);
  service.WaitUntilStopped();  // returns: the stopped event is set
  EXPECT_NE(Events().find("\"id\":101"), std::string::npos);
}

// The stop arrives before Run is called, so Run must notice an event that is already set and not
// clear it. It still returns 0 and records event 101 like any run stopped on request.
TEST_F(GatewayRun, StopBeforeStartUpEndsTheRunWithoutReportingRunning) {
  SetMaxClient(EncodeScrambledNumber(8, 42));
  GatewayService service;
  Prepare(service);
  ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &service);
  EXPECT_EQ(service.Run(0, nullptr), 0u);  // does not wait for another stop
  // Goes through all reports, because a running state in the middle would not show in the last
  // one.
  for (const auto& report : sink_.reports) {
    EXPECT_NE(report.currentState, SERVICE_RUNNING);
  }
  EXPECT_NE(Events().find("\"id\":101"), std::string::npos);
}

}  // namespace
}  // namespace obgw
