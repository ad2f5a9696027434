#include "events/event_reporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "platform/os/event_log.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"

namespace obgw {
namespace {

using testsupport::MapConfig;
using testsupport::RecordingSink;

// Each test gets a new fixture object, so recorded events and configuration changes do not carry
// over. The environment is shared by the process, however, and has to be set again before each
// test.
class EventReporterTest : public testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES outrank LANG in the language choice, so they are removed and LANG alone
  // decides. "C" then gives English on a machine with any locale.
  void SetUp() override {
    config_.values["EventSource"] = "obgw";
    config_.values["AccessEventSource"] = "obgw-access";
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C", 1);
  }
  void TearDown() override { ::unsetenv("LANG"); }

  MapConfig config_;
  RecordingSink sink_;
  // Declared last because it holds references to the two members above: it is built after them and
  // destroyed before them.
  EventReporter reporter_{config_, sink_};
};

TEST_F(EventReporterTest, EachNamedOperationReportsItsEvent) {
  using R = EventReporter;
  const struct {
    const char* name;
    std::function<bool(R&)> report;
    std::uint16_t type;
    std::uint16_t category;
    std::uint32_t id;
    std::vector<std::string> strings;
    std::string message;
  } cases[] = {
      {"StartedOnPort",
       [](R& r) { return r.ReportStartedOnPort(59392); },
       4,
       1,
       100,
       {"59392"},
       "Service has started normally on port 59392"},
      {"StartedOnPort max",
       [](R& r) { return r.ReportStartedOnPort(65535); },
       4,
       1,
       100,
       {"65535"},
       "Service has started normally on port 65535"},
      {"Started", [](R& r) { return r.ReportStarted(); }, 4, 1, 106, {}, "Service has started normally"},
      {"Stopped", [](R& r) { return r.ReportStopped(); }, 4, 1, 101, {}, "Service has stopped"},
      {"RouterDetected",
       [](R& r) { return r.ReportRouterDetected(); },
       4,
       1,
       102,
       {},
       "UPnP conformed router has been detected"},
      {"ParleyLogin", [](R& r) { return r.ReportParleyLogin(); }, 4, 1, 104, {}, "PARLEY login succeeded"},
      {"ParleyLoginFailed",
       [](R& r) { return r.ReportParleyLoginFailed(0x40000005); },
       1,
       1,
       105,
       {"1073741829"},
       "PARLEY login failed (error status:1073741829)"},
      {"ParleyNetworkLogout",
       [](R& r) { return r.ReportParleyNetworkLogout(); },
       4,
       1,
       107,
       {},
       "PARLEY logouted with network error"},
      {"ParleyStandbyLogout",
       [](R& r) { return r.ReportParleyStandbyLogout(); },
       4,
       1,
       108,
       {},
       "PARLEY logouted with system standby "},
      {"ParleyRelogin",
       [](R& r) { return r.ReportParleyRelogin(); },
       4,
       1,
       109,
       {},
       "PARLEY relogin succeeded "},
      {"ParameterMissing",
       [](R& r) { return r.ReportParameterMissing("MaxClient"); },
       1,
       2,
       6001,
       {"MaxClient"},
       "configuration parameter \"MaxClient\" is missing or empty"},
      {"ParameterInvalid",
       [](R& r) { return r.ReportParameterInvalid("SessionTimeout"); },
       1,
       2,
       6002,
       {"SessionTimeout"},
       "configuration parameter \"SessionTimeout\" is invalid"},
      {"ParameterValueInvalid",
       [](R& r) {
         return r.ReportParameterValueInvalid(
             "StaticExternalPort", "\"abc\" is not a whole number from 1 to 65535; the gateway uses 59392");
       },
       1,
       2,
       6003,
       {"StaticExternalPort", "\"abc\" is not a whole number from 1 to 65535; the gateway uses 59392"},
       "configuration parameter \"StaticExternalPort\" is invalid: \"abc\" is not a whole number from 1 to "
       "65535; the gateway uses 59392"},
      {"SocketError",
       [](R& r) { return r.ReportSocketError("accept()"); },
       1,
       5,
       9001,
       {"accept()"},
       "Socket error (accept())"},
      {"RouterPortFailed",
       [](R& r) { return r.ReportRouterPortFailed(0x40000005); },
       1,
       5,
       9002,
       {"1073741829"},
       "Failed to bind and open port with router (error status:1073741829)"},
      {"FirewallPortFailed",
       [](R& r) { return r.ReportFirewallPortFailed(-2147467259); },
       1,
       5,
       9003,
       {"-2147467259"},
       "Failed to bind and open port with ICF (error status:-2147467259)"},
      {"PortFailed",
       [](R& r) { return r.ReportPortFailed(98, "port 59392 is already in use by another program"); },
       1,
       5,
       9004,
       {"98", "port 59392 is already in use by another program"},
       "Failed to bind and open port (error status:98): port 59392 is already in use by another program"},
      {"Text",
       [](R& r) { return r.ReportText(2, "disk 100% %1 full"); },
       2,
       6,
       1001,
       {"disk 100% %1 full"},
       "disk 100% %1 full"},
      {"Formatted",
       [](R& r) { return r.ReportFormatted(4, "%s=%d", "MaxClient", 8); },
       4,
       6,
       1001,
       {"MaxClient=8"},
       "MaxClient=8"},
      {"ClientLogin new",
       [](R& r) { return r.ReportClientLogin("alice", "10.0.0.2", "obgwsid-1", false); },
       4,
       3,
       7101,
       {"alice", "10.0.0.2", "obgwsid-1"},
       "Client \"alice\" logged in from host: 10.0.0.2 (new session obgwsid-1)"},
      {"ClientLogin resumed",
       [](R& r) { return r.ReportClientLogin("alice", "10.0.0.2", "obgwsid-1", true); },
       4,
       3,
       7102,
       {"alice", "10.0.0.2", "obgwsid-1"},
       "Client \"alice\" logged in from host: 10.0.0.2 (resumed session obgwsid-1)"},
      {"ClientLogout",
       [](R& r) { return r.ReportClientLogout("alice", "10.0.0.2", "obgwsid-1"); },
       4,
       3,
       7103,
       {"alice", "10.0.0.2", "obgwsid-1"},
       "Client \"alice\" logged out from host: 10.0.0.2 (session obgwsid-1)"},
      {"SessionLapsed",
       [](R& r) { return r.ReportSessionLapsed("alice", "10.0.0.2", "obgwsid-1"); },
       4,
       3,
       7104,
       {"alice", "10.0.0.2", "obgwsid-1"},
       "Session obgwsid-1 of client \"alice\" lapsed (last login from host: 10.0.0.2)"},
      {"Report",
       [](R& r) { return r.Report(2, 3, 7003, 1, "10.0.0.1"); },
       2,
       3,
       7003,
       {"10.0.0.1"},
       "Access from not allowed host: 10.0.0.1"},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    EXPECT_TRUE(c.report(reporter_)) << c.name;
    ASSERT_EQ(sink_.events.size(), 1u) << c.name;
    const EventRecord& event = sink_.events[0];
    EXPECT_EQ(event.source, "obgw") << c.name;
    EXPECT_EQ(event.type, c.type) << c.name;
    EXPECT_EQ(event.category, c.category) << c.name;
    EXPECT_EQ(event.id, c.id) << c.name;
    EXPECT_EQ(event.strings, c.strings) << c.name;
    EXPECT_EQ(event.message, c.message) << c.name;
    EXPECT_EQ(event.localMessage, c.message) << c.name;
  }
}

// An access entry must never fall back to "EventSource" when its own name is unusable, as access
// lines would then mix with the service's events.
TEST_F(EventReporterTest, AccessEntriesGoToTheirOwnSourceOrNowhere) {
  EXPECT_TRUE(reporter_.ReportAccess(2, "10.0.0.7 - - \"TRACE / HTTP/1.1\" 405"));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].source, "obgw-access");
  EXPECT_EQ(sink_.events[0].type, 2);
  // Category 0 sets plain access entries apart from ReportText, which sends the same message
  // number under category 6.
  EXPECT_EQ(sink_.events[0].category, 0);
  EXPECT_EQ(sink_.events[0].id, 1001u);
  EXPECT_EQ(sink_.events[0].message, "10.0.0.7 - - \"TRACE / HTTP/1.1\" 405");

  // The first pass has the parameter present but empty, the second has it removed. Both must count
  // as no source, and the final report in each pass shows that the other events are unaffected.
  for (const bool present : {true, false}) {
    sink_.events.clear();
    if (present) {
      config_.values["AccessEventSource"] = "";
    } else {
      config_.values.erase("AccessEventSource");
    }
    EXPECT_FALSE(reporter_.ReportAccess(4, "entry"));
    EXPECT_TRUE(sink_.events.empty());
    // Everything else still reaches "EventSource".
    EXPECT_TRUE(reporter_.ReportRouterDetected());
    ASSERT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].source, "obgw");
    EXPECT_EQ(sink_.events[0].id, 102u);
  }
}

// Six values of mixed kinds go into one message, so the whole sentence is compared: a swap of two
// arguments, such as 4000 bytes and 12 milliseconds, would show up here.
TEST_F(EventReporterTest, RelayedRequestsGoToTheAccessSourceWithTheirSummary) {
  EXPECT_TRUE(reporter_.ReportRelayed("10.0.0.7", "GET /a.mp3 HTTP/1.1", "alice", 206, 4000, 12));
  ASSERT_EQ(sink_.events.size(), 1u);
  const EventRecord& event = sink_.events[0];
  EXPECT_EQ(event.source, "obgw-access");
  EXPECT_EQ(event.type, 4);
  EXPECT_EQ(event.category, 64);
  EXPECT_EQ(event.id, 7110u);
  EXPECT_EQ(event.message,
            "10.0.0.7 \"GET /a.mp3 HTTP/1.1\" relayed for client \"alice\": status 206, 4000 bytes, 12 ms");

  sink_.events.clear();
  // "EventSource" is still set at this point, so the false result shows that relayed requests do
  // not use it either.
  config_.values.erase("AccessEventSource");
  EXPECT_FALSE(reporter_.ReportRelayed("10.0.0.7", "GET / HTTP/1.1", "alice", 200, 0, 0));
  EXPECT_TRUE(sink_.events.empty());
}

// Covers both causes of a false result: no source name, where the sink must not be reached, and a
// sink that refuses the record.
TEST_F(EventReporterTest, FailsWithoutEventSourceOrWhenTheSinkRefuses) {
  config_.values["EventSource"] = "";
  EXPECT_FALSE(reporter_.ReportStopped());
  config_.values.erase("EventSource");
  EXPECT_FALSE(reporter_.ReportStopped());
  EXPECT_FALSE(reporter_.ReportText(1, "x"));
  EXPECT_TRUE(sink_.events.empty());
  // ReportAccess does not depend on "EventSource".
  EXPECT_TRUE(reporter_.ReportAccess(4, "entry"));

  config_.values["EventSource"] = "obgw";
  // The source name is valid again, so the failure below can come only from the sink's answer
  // being passed back.
  sink_.accept = false;
  EXPECT_FALSE(reporter_.ReportStopped());
}

// The same reporter object is used for both reports, so this test fails if the name is ever read
// once and kept.
TEST_F(EventReporterTest, ReadsTheSourceNameAtEveryReport) {
  EXPECT_TRUE(reporter_.ReportStopped());
  config_.values["EventSource"] = "renamed";
  EXPECT_TRUE(reporter_.ReportStopped());
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[0].source, "obgw");
  EXPECT_EQ(sink_.events[1].source, "renamed");
}

TEST_F(EventReporterTest, TheAuditTrailIsMarkedForFilesOfItsOwn) {
  using R = EventReporter;
  const struct {
    const char* name;
    std::function<bool(R&)> report;
    bool audit;
  } cases[] = {
      {"login", [](R& r) { return r.ReportClientLogin("alice", "10.0.0.2", "s", false); }, true},
      {"resumed login", [](R& r) { return r.ReportClientLogin("alice", "10.0.0.2", "s", true); }, true},
      {"logout", [](R& r) { return r.ReportClientLogout("alice", "10.0.0.2", "s"); }, true},
      {"lapse", [](R& r) { return r.ReportSessionLapsed("alice", "10.0.0.2", "s"); }, true},
      {"unknown digest",
       [](R& r) { return r.ReportText(2, "Login attempted from unregistered host: 10.0.0.2"); }, true},
      {"wrong proof",
       [](R& r) { return r.ReportText(2, "Invalid client authentication attempted from host: 10.0.0.2"); },
       true},
      {"already in",
       [](R& r) { return r.ReportText(2, "Login attempted from already logined host: 10.0.0.2"); }, true},
      {"table full",
       [](R& r) {
         return r.ReportText(2, "Exceeds the limits of maximum number of clients login from host: 10.0.0.2");
       },
       true},
      {"throttled",
       [](R& r) { return r.ReportText(2, "Login refused: too many failed logins from host: 10.0.0.2"); },
       true},
      {"throttle summary",
       [](R& r) { return r.ReportText(2, "Login refused: 12 more failed logins from host: 10.0.0.2"); },
       true},
      {"clear text", [](R& r) { return r.ReportText(2, "Non-SSL access attempted from host: 10.0.0.2"); },
       false},
      {"no login", [](R& r) { return r.ReportText(2, "GET attempted without login from host: 10.0.0.2"); },
       false},
      {"quoted further on",
       [](R& r) { return r.ReportText(2, "x: Login attempted from unregistered host: 10.0.0.2"); }, false},
      {"stop", [](R& r) { return r.ReportStopped(); }, false},
      {"access entry", [](R& r) { return r.ReportAccess(2, "Login refused: 10.0.0.2"); }, false},
      {"relayed", [](R& r) { return r.ReportRelayed("10.0.0.2", "GET / HTTP/1.1", "alice", 200, 1, 1); },
       false},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    ASSERT_TRUE(c.report(reporter_)) << c.name;
    ASSERT_EQ(sink_.events.size(), 1u) << c.name;
    EXPECT_EQ(sink_.events[0].audit, c.audit) << c.name;
    EXPECT_EQ(IsAuditEvent(sink_.events[0]), c.audit) << c.name;
  }
}

// The buffer also holds the terminator, so 1999 characters of the 5000 remain. The call still has
// to succeed, because cut text counts as reported.
TEST_F(EventReporterTest, FormattedTextIsCutAt1999Characters) {
  const std::string longText(5000, 'x');
  EXPECT_TRUE(reporter_.ReportFormatted(4, "%s", longText.c_str()));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].message, std::string(1999, 'x'));
}

TEST_F(EventReporterTest, LocalTextFollowsTheLocaleWhileTheStoredTextStaysEnglish) {
  ::setenv("LANG", "ja_JP.UTF-8", 1);
  // LANG was changed after the reporter was built, so this also relies on the locale being read at
  // every report. The port, 59392, must be inserted into both language versions.
  EXPECT_TRUE(reporter_.ReportStartedOnPort(59392));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].message, "Service has started normally on port 59392");
  EXPECT_EQ(sink_.events[0].localMessage, "サービスは正常に開始されました(ポート番号:59392)");
  // This is the Japanese name of category 1. The record's category text exists in the local
  // language alone, unlike the message.
  EXPECT_EQ(sink_.events[0].localCategory, "状態");
}

}  // namespace
}  // namespace obgw
