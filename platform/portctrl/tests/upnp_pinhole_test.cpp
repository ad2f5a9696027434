/*
 * Checks the parts of the pinhole code that can be tested without a router: reading lines in the
 * format of the kernel's IPv6 address and route tables, choosing the address to open to, turning a
 * firewall status into an answer code, and keeping leases and outcomes. The first four tests are
 * tables of inputs and expected results, with no shared state. The last one works on the
 * process-wide lease table and observer, so it must find no lease held and has to leave both
 * empty.
 */
#include "platform/portctrl/upnp_pinhole.h"

#include <gtest/gtest.h>
#include <miniupnpc/upnpcommands.h>

#include <string>
#include <vector>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {
namespace {

// The fields are address, interface index, prefix length, scope, flags and name, all numbers in
// hex. Flags may run to three digits, as in 101, while scope has two.
TEST(UpnpPinholeTest, ReadsIfInet6Lines) {
  struct Case {
    const char* line;
    bool read;
    const char* text;
    const char* interfaceName;
    unsigned scope;
    unsigned flags;
  };
  const std::vector<Case> cases = {
      {"20010db8023100000000000000000002 03 40 00 80     pc0", true, "2001:db8:231::2", "pc0", 0x00, 0x80},
      {"fe80000000000000d0a1b2fffec3d4e5 02 40 20 80    eth0", true, "fe80::d0a1:b2ff:fec3:d4e5", "eth0",
       0x20, 0x80},
      {"00000000000000000000000000000001 01 80 10 80       lo", true, "::1", "lo", 0x10, 0x80},
      {"fd310000000000000000000000000002 04 40 00 101 wlan0", true, "fd31::2", "wlan0", 0x00, 0x101},
      {"20010db8 03 40 00 80 pc0", false, "", "", 0, 0},                          // address cut short
      {"20010db802310000000000000000000z 03 40 00 80 pc0", false, "", "", 0, 0},  // not hex
      {"20010db8023100000000000000000002 03 40 00 80", false, "", "", 0, 0},      // no interface
      {"20010db8023100000000000000000002 03 40 0g 80 pc0", false, "", "", 0, 0},  // scope not hex
      {"", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LocalIPv6Address address;
    // A wrong verdict ends the test here, since the fields of an address that was not read mean
    // nothing.
    ASSERT_EQ(ParseIfInet6Line(c.line, address), c.read);
    if (c.read) {
      EXPECT_EQ(address.text, c.text);
      EXPECT_EQ(address.interfaceName, c.interfaceName);
      EXPECT_EQ(address.scope, c.scope);
      EXPECT_EQ(address.flags, c.flags);
    }
  }
}

TEST(UpnpPinholeTest, FindsDefaultRouteLines) {
  // 32 zeros are the address ::, which with length 00 stands for the default route and in the next
  // hop column for no gateway.
  const std::string zero(32, '0');
  const std::string hop = "fe800000000000000000000000000001";
  struct Case {
    std::string line;
    bool isDefault;
    const char* interfaceName;
    std::uint32_t metric;
  };
  // The metric is hex, so 00000064 is 100. In the flags, 00450003 has the up bit 0x1 and not the
  // reject bit 0x200, while 00000201 has both and 00000002 has neither.
  const std::vector<Case> cases = {
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000001 00000000 00000003     pc0", true, "pc0",
       0x400},
      {zero + " 00 " + zero + " 00 " + hop + " 00000064 00000001 00000000 00450003   wlan0", true, "wlan0",
       100},
      // The kernel's unreachable default on lo, and a reject route elsewhere.
      {zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo", false, "", 0},
      {zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00000201    eth0", false, "", 0},
      // Down, a prefix route, a host route.
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000001 00000000 00000002     pc0", false, "", 0},
      {"20010db8023100000000000000000000 40 " + zero + " 00 " + zero +
           " 00000100 00000001 00000000 00000001 pc0",
       false, "", 0},
      {zero + " 80 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001 pc0", false, "", 0},
      {zero + " 00 " + zero + " 00 " + hop + " 400 00000001 00000000 00000003 pc0", false, "",
       0},  // metric cut
      {"garbage", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    std::uint32_t metric = 0;
    // The metric "400" must be refused although it is valid hex: the kernel writes eight digits,
    // so fewer mean a damaged line.
    ASSERT_EQ(ParseDefaultRouteLine(c.line, name, metric), c.isDefault);
    if (c.isDefault) {
      EXPECT_EQ(name, c.interfaceName);
      EXPECT_EQ(metric, c.metric);
    }
  }
}

TEST(UpnpPinholeTest, ChoosesTheAddressToOpenTo) {
  // The values are text, interface, scope and flags, the last two as the kernel gives them.
  const LocalIPv6Address linkLocal{"fe80::1", "pc0", 0x20, 0x80};
  const LocalIPv6Address loopback{"::1", "lo", 0x10, 0x80};
  const LocalIPv6Address global{"2001:db8:231::2", "pc0", 0x00, 0x80};
  const LocalIPv6Address temporary{"2001:db8:231::77", "pc0", 0x00, 0x01};
  const LocalIPv6Address uniqueLocal{"fd31::2", "pc0", 0x00, 0x80};
  const LocalIPv6Address otherGlobal{"2001:db8:999::5", "vpn0", 0x00, 0x80};
  const LocalIPv6Address tentative{"2001:db8:231::3", "pc0", 0x00, 0x40};
  const LocalIPv6Address deprecated{"2001:db8:231::4", "pc0", 0x00, 0x20};
  const LocalIPv6Address dadFailed{"2001:db8:231::5", "pc0", 0x00, 0x08};
  // Scope 0x00 and flag 0x80 are those of a good global address, so this one and the multicast one
  // can be refused only by looking at the address itself.
  const LocalIPv6Address mapped{"::ffff:192.0.2.1", "pc0", 0x00, 0x80};
  const LocalIPv6Address multicast{"ff0e::1", "pc0", 0x00, 0x80};
  struct Case {
    const char* what;
    std::vector<LocalIPv6Address> addresses;
    const char* routeInterface;
    const char* chosen;
  };
  // The interface outranks the kind of address: with a route on pc0, fd31::2 there beats the
  // global 2001:db8:999::5 on vpn0. With no route named, the interface no longer counts and the
  // global address wins.
  const std::vector<Case> cases = {
      {"nothing", {}, "", ""},
      {"only link-local and loopback", {loopback, linkLocal}, "pc0", ""},
      {"global over link-local", {linkLocal, global}, "pc0", "2001:db8:231::2"},
      {"global over unique local", {uniqueLocal, global}, "pc0", "2001:db8:231::2"},
      {"unique local when alone (a lab)", {linkLocal, uniqueLocal}, "pc0", "fd31::2"},
      {"stable over temporary", {temporary, global}, "pc0", "2001:db8:231::2"},
      {"temporary when alone", {linkLocal, temporary}, "pc0", "2001:db8:231::77"},
      {"the default route's interface first", {otherGlobal, uniqueLocal}, "pc0", "fd31::2"},
      {"any interface without a default route", {otherGlobal, uniqueLocal}, "", "2001:db8:999::5"},
      {"the system's order breaks ties", {otherGlobal, global}, "", "2001:db8:999::5"},
      {"addresses not in use are left out",
       {tentative, deprecated, dadFailed, uniqueLocal},
       "pc0",
       "fd31::2"},
      {"mapped and multicast are left out", {mapped, multicast}, "pc0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Most cases list the expected loser first, so that simply taking the first usable address
    // would fail.
    EXPECT_EQ(ChoosePinholeAddress(c.addresses, c.routeInterface), c.chosen);
  }

  // Whether an address the router saw (or a pinhole was made for) is still
  // one to keep a pinhole for; the text may be written another way.
  const std::vector<LocalIPv6Address> host = {linkLocal, global, temporary, deprecated};
  struct Held {
    const char* text;
    bool usable;
  };
  // The second text spells out the first one's zeros and must still match, so the comparison can't
  // be on strings. fe80::1 is on the host, but a link-local address is no use for a pinhole.
  for (const Held& held : std::vector<Held>{{"2001:db8:231::2", true},
                                            {"2001:0db8:0231:0:0:0:0:2", true},
                                            {"2001:db8:231::77", true},
                                            {"2001:db8:231::4", false},  // deprecated now
                                            {"2001:db8:231::9", false},  // gone
                                            {"fe80::1", false},
                                            {"not an address", false},
                                            {"", false}}) {
    EXPECT_EQ(IsPinholeAddress(host, held.text), held.usable) << held.text;
  }
}

TEST(UpnpPinholeTest, ReadsTheFirewallStatus) {
  struct Case {
    bool present;
    int result;
    int enabled;
    int allowed;
    int answer;
  };
  // The first three cases carry 1 and 1 for enabled and allowed, so a missing service or a failed
  // call must win over values that look good.
  const std::vector<Case> cases = {
      {false, UPNPCOMMAND_SUCCESS, 1, 1, kPortCtrlNoPinholeService},
      {true, UPNPCOMMAND_HTTP_ERROR, 1, 1, kPortCtrlNoPinholeService},
      {true, 401, 1, 1, kPortCtrlNoPinholeService},
      {true, UPNPCOMMAND_SUCCESS, 0, 1, kPortCtrlPinholeNotNeeded},
      {true, UPNPCOMMAND_SUCCESS, 1, 0, kPortCtrlPinholeNotAllowed},
      {true, UPNPCOMMAND_SUCCESS, 1, 1, kPortCtrlOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PinholeServiceAnswer(c.present, c.result, c.enabled, c.allowed), c.answer)
        << c.present << " " << c.result << " " << c.enabled << " " << c.allowed;
  }
}

// The listener's refresh interval takes held pinholes into account, and the
// observer hears each outcome once.
TEST(UpnpPinholeTest, HeldPinholesShortenTheRefreshAndOutcomesAreToldOnce) {
  // Pinholes count in the same shortest lease as router port mappings, so one left by another test
  // would upset the figures below.
  ASSERT_EQ(ShortestRouterLease(), 0u);
  // The values are address, unique id, seconds, control URL and service type.
  NotePinhole(40000, true,
              PinholeLease{"2001:db8::2", "7", kPinholeLeaseSeconds, "http://[2001:db8::1]:5000/ctl", "fc"});
  EXPECT_EQ(ShortestRouterLease(), kPinholeLeaseSeconds);
  PinholeLease lease;
  ASSERT_TRUE(FindPinhole(40000, true, lease));
  EXPECT_EQ(lease.uniqueId, "7");
  // The key is port and protocol together, so the other protocol on port 40000 has no pinhole.
  EXPECT_FALSE(FindPinhole(40000, false, lease));
  ForgetPinhole(40000, true);
  EXPECT_EQ(ShortestRouterLease(), 0u);
  EXPECT_FALSE(FindPinhole(40000, true, lease));

  std::vector<std::string> heard;
  // The observer holds a reference to heard, so it must be taken off before heard goes out of
  // scope.
  SetPinholeObserver([&heard](int port, int answer, const char* address) {
    heard.push_back(std::to_string(port) + " " + std::to_string(answer) + " " + address);
  });
  TellPinholeOutcome(40000, kPortCtrlOk, "2001:db8::2");
  TellPinholeOutcome(40000, kPortCtrlOk, "2001:db8::2");  // a resume: the same again
  TellPinholeOutcome(40000, kPortCtrlPinholeNotAllowed, "");
  // The code is the same as in the first outcome, but the address has changed, and that makes it
  // news.
  TellPinholeOutcome(40000, kPortCtrlOk, "2001:db8::3");
  SetPinholeObserver(nullptr);
  // With no observer set this must be harmless and add nothing to heard.
  TellPinholeOutcome(40000, kPortCtrlOk, "2001:db8::4");
  const std::string notAllowed = std::to_string(kPortCtrlPinholeNotAllowed);
  // Five outcomes leave three entries: the repeat and the one after the observer was removed are
  // missing. The refusal ends in a blank because its address is empty.
  EXPECT_EQ(heard, (std::vector<std::string>{"40000 0 2001:db8::2", "40000 " + notAllowed + " ",
                                             "40000 0 2001:db8::3"}));
}

}  // namespace
}  // namespace obgw
