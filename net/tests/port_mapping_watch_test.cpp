/*
 * Checks the path from a router's datagram to a remade port mapping. Hand-made SSDP, PCP and
 * NAT-PMP datagrams go through the parser and the tracker, which decides whether they are signs of
 * a restart; the pacer turns signs into a bounded number of checks; the keeper asks the router,
 * opens the port again and reports events. The keeper tests run against a fake router whose state
 * is one Table, shared by the controllers the factory makes. Time is passed in as plain seconds,
 * so nothing here sleeps. Mapping health is held outside the keeper and has to be reset between
 * cases.
 */
#include "net/port_mapping_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/event_reporter.h"
#include "events/message_table.h"
#include "testsupport/map_config.h"
#include "testsupport/recording_sink.h"

namespace obgw {
namespace {

// The header names come in mixed case so that a parser relying on one spelling fails. An empty
// bootId leaves BOOTID.UPNP.ORG out altogether, while an empty location still sends a Location
// header without a value.
std::string Notify(const std::string& nts, const std::string& nt, const std::string& location,
                   const std::string& bootId) {
  std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nnt: " + nt + "\r\nNTS: " + nts +
                     "\r\nLocation: " + location + "\r\n";
  if (!bootId.empty()) {
    text += "BOOTID.UPNP.ORG: " + bootId + "\r\n";
  }
  return text + "\r\n";
}

constexpr char kIgd[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
// Both the tracker below and TableRouter's UPnP path start from this URL, so an alive carrying it
// comes from the router already known.
constexpr char kUrl[] = "http://192.168.1.1:5000/rootDesc.xml";

RouterDatagram Ssdp(const std::string& nts, const std::string& nt, const std::string& location,
                    const std::string& bootId) {
  return {RouterDatagram::kSsdp, Notify(nts, nt, location, bootId)};
}

// An unsolicited PCP ANNOUNCE answer with the server's epoch.
RouterDatagram PcpAnnounce(std::uint32_t epoch) {
  // All 24 bytes of the header start as zero, so the fields not set below, the result code among
  // them, stay 0.
  std::string data(24, '\0');
  data[0] = 2;
  // The top bit marks an answer; the other seven bits hold the opcode, which is 0 for ANNOUNCE.
  data[1] = static_cast<char>(0x80);
  // The epoch goes out highest byte first: 500 is 0x1F4 and becomes the bytes 0, 0, 1, 0xF4 at
  // offsets 8 to 11.
  for (int i = 0; i < 4; ++i) {
    data[8 + i] = static_cast<char>((epoch >> (24 - 8 * i)) & 0xff);
  }
  return {RouterDatagram::kPcpPort, data};
}

// A NAT-PMP external address answer: epoch and address a.b.c.d.
RouterDatagram NatPmpAddress(std::uint32_t epoch, const std::vector<int>& address) {
  // Byte 0 stays 0, the NAT-PMP version, where PCP has 2. The layouts differ behind it: the epoch
  // is at offset 4 here and at offset 8 in PcpAnnounce, though both use the same datagram kind.
  std::string data(12, '\0');
  data[1] = static_cast<char>(128);
  for (int i = 0; i < 4; ++i) {
    data[4 + i] = static_cast<char>((epoch >> (24 - 8 * i)) & 0xff);
    data[8 + i] = static_cast<char>(address[static_cast<std::size_t>(i)]);
  }
  return {RouterDatagram::kPcpPort, data};
}

TEST(SsdpNotify, ReadsTheHeadersWhateverTheirCase) {
  SsdpNotify notify;
  ASSERT_TRUE(ParseSsdpNotify(Notify("ssdp:alive", kIgd, kUrl, "17"), notify));
  EXPECT_EQ(notify.nts, "ssdp:alive");
  EXPECT_EQ(notify.nt, kIgd);
  EXPECT_EQ(notify.location, kUrl);
  EXPECT_EQ(notify.bootId, "17");
  // A search request and a bare 200 answer are no announcements and must be refused, even into a
  // notify that already holds good values.
  EXPECT_FALSE(ParseSsdpNotify("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", notify));
  EXPECT_FALSE(ParseSsdpNotify("HTTP/1.1 200 OK\r\n\r\n", notify));
}

// Each row: datagrams one second apart, and which of them are signs.
TEST(AnnouncementTracker, TellsRestartsFromRepeats) {
  // Same host as kUrl but another port. From a gateway device this is a sign even without a
  // BOOTID; from the media server it is not, because that device's restart says nothing about the
  // mappings.
  const std::string other = "http://192.168.1.1:6000/rootDesc.xml";
  const std::string mediaServer = "urn:schemas-upnp-org:device:MediaServer:1";
  struct Row {
    const char* what;
    std::vector<RouterDatagram> datagrams;
    std::vector<bool> signs;
  } rows[] = {
      {"repeated alive of the same boot",
       {Ssdp("ssdp:alive", kIgd, kUrl, "7"), Ssdp("ssdp:alive", kIgd, kUrl, "7")},
       {false, false}},
      {"a new BOOTID",
       {Ssdp("ssdp:alive", kIgd, kUrl, "7"), Ssdp("ssdp:alive", kIgd, kUrl, "8")},
       {false, true}},
      {"a new description URL without BOOTID (UPnP 1.0)", {Ssdp("ssdp:alive", kIgd, other, "")}, {true}},
      {"byebye", {Ssdp("ssdp:byebye", kIgd, "", "")}, {true}},
      {"another device of the router restarting",
       {Ssdp("ssdp:alive", mediaServer, other, "1"), Ssdp("ssdp:byebye", mediaServer, "", "")},
       {false, false}},
      {"a PCP server's start, and its repeats",
       {PcpAnnounce(3), PcpAnnounce(4), PcpAnnounce(6)},
       {true, false, false}},
      {"a PCP epoch that went back", {PcpAnnounce(500), PcpAnnounce(2)}, {true, true}},
      {"NAT-PMP: the same address repeated, then a new one",
       {NatPmpAddress(10, {203, 0, 113, 7}), NatPmpAddress(11, {203, 0, 113, 7}),
        NatPmpAddress(12, {198, 51, 100, 9})},
       {true, false, true}},
      {"too short to be an answer", {{RouterDatagram::kPcpPort, std::string(4, '\0')}}, {false}},
  };
  for (const Row& row : rows) {
    // A tracker remembers what it heard, so each row needs its own. It starts out knowing the URL
    // and the external address. A first alive with the known URL is no sign, but a first PCP or
    // NAT-PMP answer is one whatever its epoch: the rows begin with 3, 500 and 10.
    AnnouncementTracker tracker(kUrl, "203.0.113.7");
    // The signs are indexed by datagram below, so a row with lists of unequal length has to stop
    // here.
    ASSERT_EQ(row.datagrams.size(), row.signs.size()) << row.what;
    for (std::size_t i = 0; i < row.datagrams.size(); ++i) {
      // The clock moves one second per datagram. PCP epochs 3, 4 and 6 arrive at 100, 101 and 102:
      // the last is one second ahead of the clock, which still counts as a repeat.
      const std::string sign = tracker.Consider(row.datagrams[i], 100.0 + static_cast<double>(i));
      EXPECT_EQ(!sign.empty(), row.signs[i]) << row.what << ", datagram " << i << ": " << sign;
    }
  }
}

TEST(CheckPacer, AnnouncementsInALoopGetAFewChecksAMinute) {
  CheckPacer pacer;
  int checks = 0;
  double first = -1;
  for (int second = 0; second < 60; ++second) {
    const double now = second;
    // Signs keep arriving while a check is already pending. They must not push it back, or a
    // router announcing every second would not be checked at all. The 0.5 takes the place of a
    // random draw for the delay; with 0 the check is due at once, as the next test shows.
    pacer.Sign(now, 0.5);
    if (pacer.Due(now)) {
      ++checks;
      // The -1 means no check yet, so just the first due time is kept.
      first = first < 0 ? now : first;
      pacer.Done(now, true);
    }
  }
  EXPECT_GE(first, 0);
  EXPECT_LE(first, CheckPacer::kMaxDelaySeconds);
  // At most a full bucket at the start plus what flows in during 60 seconds. The lower bound below
  // it shows that pacing slows the checks without stopping them after the first.
  EXPECT_LE(checks, CheckPacer::kBurst + static_cast<int>(60 / CheckPacer::kSecondsPerToken));
  EXPECT_GE(checks, 2);
}

TEST(CheckPacer, AFailedCheckIsTriedAgainAFewTimes) {
  CheckPacer pacer;
  pacer.Sign(0, 0);
  std::vector<double> tried;
  // 200 seconds in steps of a tenth. The retry delays add up to 62 seconds, which leaves ample
  // time for waits on the bucket and for an unwanted extra try to show up.
  for (int tenth = 0; tenth < 2000; ++tenth) {
    const double now = tenth / 10.0;
    if (pacer.Due(now)) {
      tried.push_back(now);
      pacer.Done(now, false);
    }
  }
  // The first, then retries 2, 4, 8, 16, 32 s later (the bucket allowing).
  ASSERT_EQ(tried.size(), 1u + CheckPacer::kRetries);
  EXPECT_DOUBLE_EQ(tried[0], 0);
  // The loop can notice a due retry up to one step of 0.1 s late, so the tolerance is slightly
  // more than a step.
  EXPECT_NEAR(tried[1], 2, 0.11);
  // When the retries are used up the sign is dropped; without that, a router that stays away would
  // be tried for ever.
  EXPECT_FALSE(pacer.Pending());
}

TEST(Epoch, ShowsARestart) {
  // What counts is how far the epoch moved against how far our clock moved. In the fourth row the
  // epoch advances 5 while the clock advances 300; in the last it is 31 against 30, and a
  // difference of one second is let pass.
  struct Row {
    std::uint32_t previous;
    std::int64_t previousAt;
    std::uint32_t epoch;
    std::int64_t at;
    bool restart;
  } rows[] = {
      {100, 1000, 130, 1030, false},  // in step
      {100, 1000, 99, 1000, false},   // one second back is rounding
      {100, 1000, 2, 1030, true},     // went back: restarted
      {100, 1000, 105, 1300, true},   // moved far less than our clock: restarted in between
      {100, 1000, 1000, 1030, true},  // far more: another server's state
      {100, 1000, 131, 1030, false},  // within two seconds
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EpochShowsRestart(row.previous, row.previousAt, row.epoch, row.at), row.restart)
        << row.previous << "@" << row.previousAt << " then " << row.epoch << "@" << row.at;
  }
  // The last epoch is kept by server name outside the test, so this call needs a name not noted
  // before in the process. The next call goes from 50 back to 1 and therefore shows a restart.
  EXPECT_FALSE(NoteServerEpoch("test 192.0.2.1", 50));  // nothing before
  EXPECT_TRUE(NoteServerEpoch("test 192.0.2.1", 1));
}

TEST(ExternalAddress, PublicOrNot) {
  const struct {
    const char* address;
    AddressReach reach;
  } rows[] = {
      {"45.231.0.1", AddressReach::kPublic},
      {"8.8.8.8", AddressReach::kPublic},
      {"10.1.2.3", AddressReach::kPrivate},
      {"172.16.0.1", AddressReach::kPrivate},
      {"172.31.255.255", AddressReach::kPrivate},
      {"172.32.0.1", AddressReach::kPublic},
      {"192.168.0.1", AddressReach::kPrivate},
      {"100.64.0.2", AddressReach::kShared},
      {"100.127.255.255", AddressReach::kShared},
      {"100.128.0.1", AddressReach::kPublic},
      {"127.0.0.1", AddressReach::kNotPublic},
      {"169.254.3.4", AddressReach::kNotPublic},
      {"203.0.113.7", AddressReach::kNotPublic},
      {"0.0.0.0", AddressReach::kUnknown},
      {"", AddressReach::kUnknown},
      {"2001:db8::1", AddressReach::kUnknown},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ClassifyExternalAddress(row.address), row.reach) << row.address;
  }
}

TEST(ExternalAddress, TheWarningIsTheEventsText) {
  // The status line, obgwctl's and the event say the same words.
  const std::string notPublic = ReachabilityProblem("100.64.3.7", "", 59392);
  EXPECT_EQ(
      notPublic,
      "The router's internet address (100.64.3.7) is not public: this home is behind another NAT (the "
      "internet provider's, or a second router). Clients on the internet cannot reach port 59392 through "
      "it. Ask for a public address, map the port on the outer router too, or use IPv6.");
  EXPECT_EQ(notPublic, RenderMessage(113, MessageLanguage::English, {"100.64.3.7", "59392"}));
  // The router's own address is public here, so the problem shows just in the second address, the
  // one seen from outside. Message 114 takes both addresses and then the port, where 113 takes one
  // address and the port.
  const std::string notSeen = ReachabilityProblem("45.231.0.1", "45.231.9.9", 443);
  EXPECT_EQ(notSeen, RenderMessage(114, MessageLanguage::English, {"45.231.0.1", "45.231.9.9", "443"}));
  EXPECT_NE(MessageText(113, MessageLanguage::Japanese), nullptr);
  EXPECT_NE(MessageText(114, MessageLanguage::Japanese), nullptr);
  EXPECT_EQ(ReachabilityProblem("45.231.0.1", "45.231.0.1", 443), "");
  EXPECT_EQ(ReachabilityProblem("45.231.0.1", "", 443), "");
  EXPECT_EQ(ReachabilityProblem("45.231.0.1", "2001:db8::5", 443), "");  // another family says nothing
  EXPECT_EQ(ReachabilityProblem("0.0.0.0", "45.231.9.9", 443), "");
}

// A router whose table the test holds: UPnP (asked) or PCP (lease notes only).
struct Table {
  bool upnp = true;
  // The defaults describe the mapping the keeper wants: present, and pointing at this host's own
  // address and port.
  bool mapped = true;
  std::string client = "192.168.1.20";
  int internalPort = 59392;
  // Handed out by lostState(). It is how a PCP loss becomes known, since that kind of router is
  // not asked for its entries.
  bool lostState = false;
  bool reachable = true;
  std::string external = "45.231.0.1";
  // Counts init calls over all controllers made from this table; the tests read it as the number
  // of checks.
  int inits = 0;
  std::vector<std::string> opens;
};

// The controller keeps nothing itself and works on the test's Table by reference. A test can
// therefore change the router between two steps, and the table has to outlive the controllers.
class TableRouter : public RouterPortCtrl {
 public:
  explicit TableRouter(Table& table) : t_(table) {}
  int init() override {
    ++t_.inits;
    return 0;
  }
  int isExist(bool& found) override {
    found = t_.reachable;
    return 0;
  }
  // The client text is written into a buffer the caller supplies, which must hold
  // kPortCtrlTextSize characters. The other text argument is left as it came.
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*&, int, bool) override {
    exists = t_.mapped;
    enabled = exists;
    internalPort = t_.internalPort;
    (void)std::snprintf(client, kPortCtrlTextSize, "%s", t_.client.c_str());
    // A missing entry has its own code, so a lost mapping can be told from a question that failed.
    return exists ? 0 : kPortCtrlNoSuchEntry;
  }
  // Opening puts the table right, as a real router would, so the next refresh finds the mapping as
  // made and does not report the same loss again. The call is recorded first, with its overwrite
  // flag, for example as "59392 overwrite".
  int openPort(int externalPort, int, const char*, bool, bool overwrite) override {
    t_.opens.push_back(std::to_string(externalPort) + (overwrite ? " overwrite" : ""));
    t_.mapped = true;
    t_.client = "192.168.1.20";
    t_.internalPort = externalPort;
    return 0;
  }
  int closePort(int, bool) override { return 0; }
  const char* protocol() const override { return t_.upnp ? "UPnP" : "PCP"; }
  RouterPath path() const override {
    // The external address is read from the table at each call, so a test that changes it is
    // noticed at the next refresh. A description URL exists for UPnP alone.
    return {protocol(), "192.168.1.20", "", t_.upnp ? kUrl : "", t_.external};
  }
  // Selects how a loss is found: true makes the keeper look at the entry through isExistPort,
  // false leaves it to lostState().
  bool asksRouter() const override { return t_.upnp; }
  bool lostState() const override { return t_.lostState; }

 private:
  Table& t_;
};

class TableFactory : public PortCtrlFactory {
 public:
  explicit TableFactory(Table& table) : t_(table) {}
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<TableRouter>(t_); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override { return nullptr; }

 private:
  Table& t_;
};

// Mapping health belongs to the process, not to a keeper. It is reset before each test so that
// earlier ones don't show through, and after it so that nothing is left behind.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMappingHealth(); }
  void TearDown() override { ResetMappingHealth(); }

  std::unique_ptr<MappingKeeper> Keeper(std::int64_t refreshSeconds) {
    // The path is noted before the keeper exists, as an opened mapping would leave it, so the URL
    // and the external address are known from the first Step. The fixed 0.5 below replaces the
    // random draw and makes the delays repeatable.
    NoteRouterPath(TableRouter(table_).path());
    return std::make_unique<MappingKeeper>(factory_, events_, 59392, "Media Gateway 59392", refreshSeconds,
                                           [] { return 0.5; });
  }
  std::vector<std::string> Told() {
    std::vector<std::string> out;
    for (const EventRecord& event : sink_.events) {
      out.push_back(std::to_string(event.id) + " " + event.message);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: factory_ refers to table_, and
  // events_ is given config_ and sink_, so these have to come first.
  Table table_;
  TableFactory factory_{table_};
  testsupport::MapConfig config_{{"EventSource", "obgw"}};
  testsupport::RecordingSink sink_;
  EventReporter events_{config_, sink_};
};

// Each row: what the router holds at the refresh, and what the keeper says.
TEST_F(KeeperTest, TheRefreshAsksWhatTheRouterMaps) {
  // The told text is the event's id, a space and its message. In the two PCP rows the table says
  // not mapped, yet that alone is no loss: lostState is what separates them.
  struct Row {
    const char* what;
    bool upnp;
    bool mapped;
    std::string client;
    int internalPort;
    bool lostState;
    std::string told;  // "" for nothing
    std::uint64_t lost;
    std::uint64_t takenBack;
  } rows[] = {
      {"UPnP, mapped as made", true, true, "192.168.1.20", 59392, false, "", 0, 0},
      {"UPnP, lost", true, false, "", 0, false,
       "111 The router had lost the mapping of port 59392; made again (found at the periodic check)", 1, 0},
      {"UPnP, pointing at another host", true, true, "192.168.1.30", 59392, false,
       "112 The router's mapping of port 59392 pointed at 192.168.1.30:59392; taken back (found at the "
       "periodic "
       "check)",
       0, 1},
      {"UPnP, pointing at another port", true, true, "192.168.1.20", 8080, false,
       "112 The router's mapping of port 59392 pointed at 192.168.1.20:8080; taken back (found at the "
       "periodic "
       "check)",
       0, 1},
      {"PCP, renewed", false, false, "", 0, false, "", 0, 0},
      {"PCP, the epoch shows a restart", false, false, "", 0, true,
       "111 The router had lost the mapping of port 59392; made again (found at the periodic check)", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // SetUp runs once for the whole test, so each row has to clear the health and the events
    // itself. The table is assigned in place, which keeps the factory's reference to it valid.
    ResetMappingHealth();
    sink_.events.clear();
    table_ = Table{};
    table_.upnp = row.upnp;
    table_.mapped = row.mapped;
    table_.client = row.client;
    table_.internalPort = row.internalPort;
    table_.lostState = row.lostState;
    const auto keeper = Keeper(10);
    keeper->Step(1000, {});  // plans the first refresh
    keeper->Step(1010, {});
    // The refresh opens the port exactly once in every row, even when the mapping was found as
    // made. It overwrites, since an entry pointing at another host has to be replaced.
    ASSERT_EQ(table_.opens, std::vector<std::string>{"59392 overwrite"});
    EXPECT_EQ(Told(), row.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.told});
    const MappingHealth health = CurrentMappingHealth();
    EXPECT_EQ(health.lostRemade, row.lost);
    EXPECT_EQ(health.takenBack, row.takenBack);
    // The time is set just when something was made again: in the first row 0 + 0 leaves it at 0.
    EXPECT_EQ(health.lastRemadeAt != 0, row.lost + row.takenBack > 0);
  }
}

TEST_F(KeeperTest, AnAnnouncedRestartIsCheckedAtOnceAndALoopIsBounded) {
  table_.upnp = false;
  // With 300 seconds between refreshes, the check seen at 1001 can come from the announcement
  // alone.
  const auto keeper = Keeper(300);
  keeper->Step(1000, {PcpAnnounce(3000)});  // a start, heard first
  EXPECT_EQ(table_.inits, 0) << "not before the random delay";
  keeper->Step(1001, {});
  ASSERT_EQ(table_.inits, 1);
  table_.lostState = true;  // the MAP answer's epoch tells the restart
  // No Step has run since lostState was set, so this one restart was counted from the
  // announcement.
  EXPECT_EQ(CurrentMappingHealth().restartsNoticed, 1u);

  // A router that announces a restart every second (every epoch out of
  // step with the one before, or a new BOOTID each time): a few checks a
  // minute, not sixty.
  const int bound = CheckPacer::kBurst + static_cast<int>(60 / CheckPacer::kSecondsPerToken);
  // In the PCP loop the epoch jumps between 0 and 100000 while the clock moves one second, so each
  // answer is out of step. In the SSDP loop the second itself is the BOOTID, so it differs every
  // time.
  const struct {
    const char* what;
    std::function<RouterDatagram(int)> announcement;
  } loops[] = {
      {"PCP", [](int second) { return PcpAnnounce(second % 2 == 0 ? 0 : 100000); }},
      {"SSDP", [](int second) { return Ssdp("ssdp:alive", kIgd, kUrl, std::to_string(second)); }},
  };
  double now = 1100;
  for (const auto& loop : loops) {
    table_.inits = 0;
    for (int second = 0; second < 60; ++second) {
      keeper->Step(now + second, {loop.announcement(second)});
    }
    now += 200;  // the bucket full again
    EXPECT_GE(table_.inits, 2) << loop.what;
    EXPECT_LE(table_.inits, bound) << loop.what;
  }
}

TEST_F(KeeperTest, AnAddressTheInternetCannotReachIsToldOnce) {
  table_.external = "100.64.0.2";
  {
    // The steps run from 1000 to 1029, so the refreshes at 1010 and 1020 meet the same address
    // again. The inner scope then destroys this keeper before the next is made.
    const auto keeper = Keeper(10);
    for (int second = 0; second < 30; ++second) {
      keeper->Step(1000 + second, {});
    }
  }
  // The listener made anew (a resume) says nothing more.
  const auto resumed = Keeper(10);
  // The new keeper has no memory of its own, so what was already told must be remembered outside
  // it.
  resumed->Step(2000, {});
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].id, 113u);
  EXPECT_EQ(sink_.events[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(CurrentMappingHealth().reachability, ReachabilityProblem("100.64.0.2", "", 59392));

  // Once the address is public it is cleared; the presence service seeing
  // another address is the next warning.
  table_.external = "45.231.0.1";
  // The refresh planned at 2000 falls due here and brings in the new address; the step after it
  // gives the keeper another turn to clear the old warning.
  resumed->Step(2010, {});
  resumed->Step(2011, {});
  EXPECT_EQ(CurrentMappingHealth().reachability, "");
  NotePresenceAddress("45.231.7.7");
  // The next refresh would be at 2020, so the warning comes from comparing the noted addresses and
  // needs no new question to the router.
  resumed->Step(2012, {});
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[1].id, 114u);
  NotePresenceAddress("45.231.0.1");
  resumed->Step(2013, {});
  // Agreement clears the text but is not an event, so the count stays at two.
  EXPECT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(CurrentMappingHealth().reachability, "");
}

TEST_F(KeeperTest, APublicAddressIsNoWarning) {
  const auto keeper = Keeper(10);
  keeper->Step(1000, {});
  // This step includes a refresh that finds the mapping as made, so neither a loss nor an address
  // warning has any ground.
  keeper->Step(1010, {});
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(CurrentMappingHealth().reachability, "");
}

}  // namespace
}  // namespace obgw
