#include "gateway/relay_ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace obgw {
namespace {

using Verdict = RelayPorts::Verdict;
using Change = RelayPorts::SettingChange;

TEST(DeviceListPortsTest, TakesThePortOfEachLoopbackDescriptionUrl) {
  const std::string list =
      "http://127.0.0.1:8200/rootDesc.xml\tMusic\n"
      "http://127.0.0.1:32469/DeviceDescription.xml\tVideos \\ more\n"
      "http://127.0.0.1:8200/other.xml\tSame server, other device\n"
      "http://192.168.1.5:9000/desc.xml\tnot on loopback\n"
      "http://127.0.0.1:0/desc.xml\tport 0\n"
      "http://127.0.0.1:70000/desc.xml\ttoo large\n"
      "http://127.0.0.1:80x/desc.xml\tnot a number\n"
      "garbage\n"
      "\n"
      "http://127.0.0.1:8096";
  // The set folds the two devices on 8200 into one port, and the last line counts although it has
  // no path, tab or newline after its port.
  EXPECT_EQ(DeviceListPorts(list), (std::set<std::uint16_t>{8096, 8200, 32469}));
  EXPECT_TRUE(DeviceListPorts("").empty());
}

// A device list whose answers and clock the test sets.
class RelayPortsTest : public testing::Test {
 protected:
  // The hooks capture the fixture and read its fields when they are called, so changes made after
  // RelayPorts is built still take effect. The list is written to out even when found is false,
  // which means only the return value marks a failed search.
  RelayPorts::Hooks Hooks() {
    RelayPorts::Hooks hooks;
    hooks.fetchDeviceList = [this](std::string& out) {
      ++searches;
      out = list;
      return found;
    };
    hooks.now = [this] { return now; };
    return hooks;
  }
  static std::string Server(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/desc.xml\tserver " + std::to_string(port) + "\n";
  }

  std::string list;
  bool found = true;
  // Atomic because the last test counts searches from several threads.
  std::atomic<int> searches{0};
  // An hour past the clock's epoch, so the current time never equals a default time point.
  RelayPorts::Clock::time_point now = RelayPorts::Clock::time_point() + std::chrono::hours(1);
};

TEST_F(RelayPortsTest, SettingAllowsWithoutASearchAndAMalformedOneAllowsNothing) {
  RelayPorts ports(Hooks());
  EXPECT_EQ(ports.applySetting("8080,9000-9001"), Change::Applied);
  EXPECT_EQ(ports.applySetting("8080,9000-9001"), Change::None);
  EXPECT_EQ(ports.check(8080), Verdict::Setting);
  EXPECT_EQ(ports.check(9001), Verdict::Setting);
  EXPECT_EQ(searches, 0);

  // A typing error does not leave the old list, nor open every port.
  EXPECT_EQ(ports.applySetting("8080,9000-9001,x"), Change::Malformed);
  // The same malformed text again is no change, so a caller that reapplies an unchanged setting
  // gets Malformed only once.
  EXPECT_EQ(ports.applySetting("8080,9000-9001,x"), Change::None);
  EXPECT_TRUE(ports.setting().empty());
  EXPECT_EQ(ports.check(8080), Verdict::Refused);

  EXPECT_EQ(ports.applySetting("*"), Change::Applied);
  for (const std::uint16_t port : {1, 22, 2375, 65535}) {
    EXPECT_EQ(ports.check(port), Verdict::Setting) << port;
  }
  // Unset again: media servers only.
  EXPECT_EQ(ports.applySetting(nullptr), Change::Applied);
  EXPECT_TRUE(ports.setting().empty());
}

TEST_F(RelayPortsTest, AnUnlistedPortSearchesAtMostOncePerInterval) {
  RelayPorts ports(Hooks());
  list = Server(8200);
  // The first request to a server searches, later ones do not.
  EXPECT_EQ(ports.check(8200), Verdict::MediaServer);
  EXPECT_EQ(ports.check(8200), Verdict::MediaServer);
  EXPECT_EQ(searches, 1);

  // A server started since then, asked for within the interval: refused
  // without a search, as is every other port a scan tries.
  list = Server(8200) + Server(9000);
  // One millisecond short of the interval. 9000 is already in the list by now, so refusing it
  // proves that no search took place.
  now += RelayPorts::kSearchInterval - std::chrono::milliseconds(1);
  for (int port = 9000; port < 9100; ++port) {
    EXPECT_EQ(ports.check(static_cast<std::uint16_t>(port)), Verdict::Refused);
  }
  EXPECT_EQ(searches, 1);

  // Once the interval is over, the next unlisted port searches again.
  now += std::chrono::milliseconds(1);
  // Exactly one full interval after the first search, which is enough for a new one.
  EXPECT_EQ(ports.check(9000), Verdict::MediaServer);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(ports.mediaServerPorts(), (std::set<std::uint16_t>{8200, 9000}));
}

TEST_F(RelayPortsTest, AServerStaysUntilTwoSearchesMissItAndAFailedSearchChangesNothing) {
  RelayPorts ports(Hooks());
  list = Server(8200) + Server(9000);
  EXPECT_EQ(ports.check(8200), Verdict::MediaServer);

  // One search misses 9000 (a lost answer): still allowed.
  list = Server(8200);
  now += RelayPorts::kSearchInterval;
  // 1234 is in neither list, so asking for it is what sets off the search; asking for 9000 would
  // not, since that port is still known.
  EXPECT_EQ(ports.check(1234), Verdict::Refused);
  EXPECT_EQ(ports.check(9000), Verdict::MediaServer);

  // A search that fails keeps what was listed.
  found = false;
  now += RelayPorts::kSearchInterval;
  // This fetch also hands back a list without 9000, but reports failure. If it counted as a miss,
  // it would be the second one and 9000 would be dropped.
  EXPECT_EQ(ports.check(1234), Verdict::Refused);
  EXPECT_EQ(ports.check(9000), Verdict::MediaServer);
  EXPECT_EQ(searches, 3);

  // A second search without it: gone.
  found = true;
  now += RelayPorts::kSearchInterval;
  EXPECT_EQ(ports.check(1234), Verdict::Refused);
  // The misses are the second and fourth searches. The failed third one neither added to the count
  // nor reset it, or 9000 would still be allowed here.
  EXPECT_EQ(ports.check(9000), Verdict::Refused);
  EXPECT_EQ(ports.check(8200), Verdict::MediaServer);
}

TEST_F(RelayPortsTest, AListShownToAClientIsUsedAtOnceWithoutTakingTheIntervalsSearch) {
  RelayPorts ports(Hooks());
  ports.noteDeviceList(Server(8200));
  EXPECT_EQ(ports.check(8200), Verdict::MediaServer);
  EXPECT_EQ(searches, 0);
  // The first unlisted port still searches.
  list = Server(8200) + Server(9000);
  // The clock has not moved since the list was noted, so this search shows that noting a list does
  // not start an interval.
  EXPECT_EQ(ports.check(9000), Verdict::MediaServer);
  EXPECT_EQ(searches, 1);
}

TEST_F(RelayPortsTest, RequestsDuringASearchWaitForItInsteadOfSearchingAgain) {
  std::promise<void> release;
  // Shared, so that more than one search could wait on it if RelayPorts wrongly started several.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  RelayPorts::Hooks hooks = Hooks();
  hooks.fetchDeviceList = [&](std::string& out) {
    // A promise may be set only once; a second search must show up in the count below and not as
    // an exception from here.
    if (++searches == 1) {
      started.set_value();
    }
    released.wait();
    out = Server(8200) + Server(9000);
    return true;
  };
  RelayPorts ports(hooks);
  ASSERT_EQ(ports.applySetting("7000"), Change::Applied);
  auto first = std::async(std::launch::async, [&] { return ports.check(8200); });
  // From here on the first search is known to be running and blocked, so the next two requests
  // cannot become the one that starts it.
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return ports.check(9000); });
  auto third = std::async(std::launch::async, [&] { return ports.check(1234); });
  // A port of the setting is not held up by the search.
  EXPECT_EQ(ports.check(7000), Verdict::Setting);
  release.set_value();
  EXPECT_EQ(first.get(), Verdict::MediaServer);
  EXPECT_EQ(second.get(), Verdict::MediaServer);
  EXPECT_EQ(third.get(), Verdict::Refused);
  // The clock stands still, so even a request whose thread starts only after the release finds the
  // interval's search used up, and the count stays at 1 whatever the scheduling.
  EXPECT_EQ(searches, 1);
}

}  // namespace
}  // namespace obgw
