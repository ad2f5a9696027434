/*
 * Checks how a listening socket picks a port from a range while it asks a router and a firewall
 * for mappings, and how it gives those up at close. Scripted router and firewall objects stand in
 * for the real ones: they answer from one shared Script and write each call into it, and the tests
 * compare that list with the exact sequence they expect. The binding itself is real and happens on
 * loopback ports, some of them held by other sockets to force a skip. Expected calls are written
 * with "#k" marks, because the free range is only known at run time. Socket diagnostics and the
 * pinhole observer are hooks outside the socket object, so they are put back after use.
 */
#include "net/port_mapping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace obgw {
namespace {

// The answer a scripted firewall gives when it refuses; the tests expect to get this same value
// back from TakeError().
constexpr int kRefused = 0x20002004;

// What the scripted router and firewall hold and answer, and every call made.
struct Script {
  // Any other value makes init() fail, though the scripted router still accepts and records later
  // calls.
  int routerInitAnswer = 0;
  // Ports the router holds a mapping for: openPort adds to it, closePort removes from it and
  // isExistPort reads it, so a test can preset it and inspect what is left.
  std::set<int> routerMapped;
  // Overrides only the returned answer; the exists flag still comes from routerMapped.
  std::map<int, int> routerExistAnswer;  // port -> answer of isExistPort
  // A zero here is the same as no entry: the port is mapped and the call succeeds.
  std::map<int, int> routerOpenAnswer;   // port -> answer of openPort
  // By default the router offers no pinholes, so only a test that sets kPortCtrlOk here gets a
  // lease recorded.
  int pinholeAnswer = kPortCtrlNoPinholeService;
  // Kept apart from calls, which are the IPv4 mapping's.
  std::vector<std::string> pinholeCalls;
  std::map<std::string, std::set<int>> firewallOpen;
  // Any entry, even zero, makes openPort return it without recording the port in firewallOpen.
  std::map<std::string, int> firewallOpenAnswer;  // address -> answer of openPort
  std::vector<std::string> calls;
};

// Keeps no state of its own. The code under test may ask the factory for a new router object at
// each step, and what one object maps must be visible to the next, so everything lives in the
// Script.
class ScriptedRouter : public RouterPortCtrl {
 public:
  explicit ScriptedRouter(Script& script) : s_(script) {}
  int init() override {
    s_.calls.push_back("router.init");
    return s_.routerInitAnswer;
  }
  int isExist(bool& found) override {
    found = true;
    return 0;
  }
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description, int port,
                  bool tcp) override {
    EXPECT_TRUE(tcp);
    // The caller must pass usable buffers for the client and the description, even though this
    // router leaves both as they are.
    EXPECT_NE(client, nullptr);
    EXPECT_NE(description, nullptr);
    s_.calls.push_back("router.isExistPort " + std::to_string(port));
    exists = s_.routerMapped.count(port) != 0;
    enabled = exists;
    internalPort = port;
    const auto scripted = s_.routerExistAnswer.find(port);
    // A scripted answer wins over the flags set above. With 501 for a port that is not mapped,
    // exists is false and yet the question counts as failed.
    if (scripted != s_.routerExistAnswer.end()) {
      return scripted->second;
    }
    return exists ? 0 : kPortCtrlNoSuchEntry;
  }
  int openPort(int externalPort, int internalPort, const char* description, bool tcp,
               bool overwrite) override {
    EXPECT_TRUE(tcp);
    s_.calls.push_back("router.openPort " + std::to_string(externalPort) + " " +
                       std::to_string(internalPort) + " '" + description +
                       "' overwrite=" + (overwrite ? "1" : "0"));
    const auto scripted = s_.routerOpenAnswer.find(externalPort);
    // A refused port is logged but not added to routerMapped, as a router that answers with a
    // conflict creates nothing.
    if (scripted != s_.routerOpenAnswer.end() && scripted->second != 0) {
      return scripted->second;
    }
    s_.routerMapped.insert(externalPort);
    return 0;
  }
  int closePort(int port, bool tcp) override {
    EXPECT_TRUE(tcp);
    s_.calls.push_back("router.closePort " + std::to_string(port));
    // Erasing a port that was never mapped does nothing and still succeeds, so a close after a
    // plain bind works too.
    s_.routerMapped.erase(port);
    return 0;
  }
  int openPinhole(int port, bool tcp) override {
    EXPECT_TRUE(tcp);
    s_.pinholeCalls.push_back("open " + std::to_string(port));
    // Only a granted pinhole leaves a lease behind. Its address, 2001:db8::2, is what the pinhole
    // test expects the observer to hear.
    if (s_.pinholeAnswer == kPortCtrlOk) {
      NotePinhole(port, tcp, PinholeLease{"2001:db8::2", "7", 3600, "http://[2001:db8::1]:5000/ctl", "fc"});
    }
    return s_.pinholeAnswer;
  }
  int closePinhole(int port, bool tcp) override {
    EXPECT_TRUE(tcp);
    s_.pinholeCalls.push_back("close " + std::to_string(port));
    // Drops the lease noted by openPinhole, so that FindPinhole no longer finds the port after a
    // close.
    ForgetPinhole(port, tcp);
    return 0;
  }

 private:
  Script& s_;
};

// One object speaks for the address last given to init(), and each logged call carries that
// address. The expected lists can therefore check in which order several addresses are asked and
// opened.
class ScriptedFirewall : public FirewallPortCtrl {
 public:
  explicit ScriptedFirewall(Script& script) : s_(script) {}
  int init(const char* address) override {
    address_ = address;
    s_.calls.push_back("fw.init " + address_);
    return 0;
  }
  int isExist(bool& active) override {
    active = true;
    return 0;
  }
  int isExistPort(bool& exists, bool& ours, char*& description, char*& chain, int port, bool tcp) override {
    EXPECT_TRUE(tcp);
    EXPECT_NE(description, nullptr);
    EXPECT_NE(chain, nullptr);
    s_.calls.push_back("fw.isExistPort " + address_ + " " + std::to_string(port));
    // Indexing creates an empty set for an address not seen before, so an unknown address simply
    // has no open port.
    exists = s_.firewallOpen[address_].count(port) != 0;
    ours = exists;
    return 0;
  }
  int openPort(int port, const char* description, bool tcp, bool overwrite) override {
    EXPECT_TRUE(tcp);
    s_.calls.push_back("fw.openPort " + address_ + " " + std::to_string(port) + " '" + description +
                       "' overwrite=" + (overwrite ? "1" : "0"));
    const auto scripted = s_.firewallOpenAnswer.find(address_);
    // The refusal belongs to the address, not the port. That is how a test lets kA open and has kB
    // fail for the same port.
    if (scripted != s_.firewallOpenAnswer.end()) {
      return scripted->second;
    }
    s_.firewallOpen[address_].insert(port);
    return 0;
  }
  int closePort(int port, bool tcp) override {
    EXPECT_TRUE(tcp);
    s_.calls.push_back("fw.closePort " + address_ + " " + std::to_string(port));
    s_.firewallOpen[address_].erase(port);
    return 0;
  }

 private:
  Script& s_;
  std::string address_;
};

class ScriptedFactory : public PortCtrlFactory {
 public:
  explicit ScriptedFactory(Script& script) : s_(script) {}
  std::unique_ptr<RouterPortCtrl> NewRouterCtrl() override { return std::make_unique<ScriptedRouter>(s_); }
  std::unique_ptr<FirewallPortCtrl> NewFirewallCtrl() override {
    return std::make_unique<ScriptedFirewall>(s_);
  }

 private:
  Script& s_;
};

// Builds the address in network byte order. Port 0 is passed where the socket under test is to
// fill in the port itself.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket bound to a loopback port, standing for another program's.
class Blocker {
 public:
  // Binding without listening is enough to make another bind to the same address and port fail. If
  // no socket can be made, the bind fails as well and bound() stays false.
  explicit Blocker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = LoopbackAddress(port);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Blocker() { ::close(fd_); }
  // A copy would close the same descriptor twice, the second time perhaps one that now belongs to
  // another socket.
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// The first of kPorts consecutive loopback ports that are all free now.
constexpr int kPorts = 4;
// Tries random starting points from 20000 to 60000 until a whole run of ports can be bound. The
// random start keeps test programs running side by side from all probing the same ports.
int FreePortBase() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int base = pick(random);
    bool free = true;
    for (int i = 0; i < kPorts && free; ++i) {
      // The temporary Blocker is destroyed at the end of this statement, so each port is released
      // right after the probe and is free for the test to bind.
      free = Blocker(base + i).bound();
    }
    if (free) {
      return base;
    }
  }
  ADD_FAILURE() << "no free loopback ports";
  // The failure is already recorded, so the test is marked failed whatever happens next; the value
  // only lets the caller carry on.
  return 40000;
}

// Collects the messages of the socket diagnostic hook for as long as it lives, then puts the
// earlier hook back. The hook holds a pointer to this object, which is why it can't be copied.
class Diagnostics {
 public:
  Diagnostics() {
    previous_ =
        SetSocketDiagnosticOutput([this](const char*, const char* message) { lines.emplace_back(message); });
  }
  ~Diagnostics() { SetSocketDiagnosticOutput(previous_); }
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;
  std::vector<std::string> lines;

 private:
  SocketDiagnosticOutput previous_;
};

// "#k" in a text stands for the k-th port of the free range.
std::string Ports(std::string text, int base) {
  // Counts down so that a longer mark would be replaced before a shorter one that begins it, such
  // as "#10" before "#1", should kPorts grow. With base 30000, "router.openPort #1 #1 'Gw #1'"
  // becomes "router.openPort 30001 30001 'Gw 30001'".
  for (int k = kPorts - 1; k >= 0; --k) {
    const std::string mark = "#" + std::to_string(k);
    // Searching from the start each time still ends, because the digits put in contain no "#".
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), std::to_string(base + k));
    }
  }
  return text;
}

// Selects which of the four bind methods a case calls.
enum class Op { kPlain, kRouter, kFirewall, kBoth };

// Both addresses come from ranges reserved for documentation. They serve only as keys for the
// scripted firewall; the sockets themselves bind to loopback.
const std::string kA = "192.0.2.10";
const std::string kB = "198.51.100.20";

struct BindCase {
  const char* name;
  Op op;
  // A first offset above the last gives an empty range, which must fail without a single router or
  // firewall call.
  int first;  // offsets into the free range
  int last;
  bool overwrite;
  std::vector<int> busy;  // ports another socket holds
  // Runs before the bind and gets the base, since the ports to preset are not known when the table
  // is written.
  std::function<void(Script&, int base)> setup;
  std::vector<std::string> addresses;
  bool result;
  // The value TakeError() must give; 0 means that the failure, if there was one, did not come from
  // a mapping.
  std::uint32_t mappingError;
  // Can be 0 or more even when the result is false: a port that was bound before the mapping
  // failed stays bound until the socket is closed.
  int bound;           // offset of the bound port, -1 for none
  bool rangeReported;  // "bind" went to the diagnostic hook
  std::vector<std::string> calls;
};

// Setup for cases that change nothing. An empty std::function would throw when the loop calls it,
// so there has to be a real function.
void Nothing(Script&, int) {}

TEST(PortMappingTest, BindOperationsTryPortsInOrderAndLeaveTheRightMappingError) {
  // The error for an exhausted range depends on what was asked. Plain and firewall binds give
  // kErrorAllPortsOpen, while binds with a router give kErrorAllPortsMapped. A router bind whose
  // ports were unmapped but busy locally gives 0, as no mapping stood in the way. A failed
  // question or opening passes on its own answer, such as 501 or 718.
  const std::vector<BindCase> cases = {
      {"plain: first free port", Op::kPlain, 0, 2, false, {0}, Nothing, {}, true, 0, 1, false, {}},
      {"plain: range exhausted",
       Op::kPlain,
       0,
       1,
       false,
       {0, 1},
       Nothing,
       {},
       false,
       kErrorAllPortsOpen,
       -1,
       true,
       {}},
      {"plain: empty range",
       Op::kPlain,
       1,
       0,
       false,
       {},
       Nothing,
       {},
       false,
       kErrorAllPortsOpen,
       -1,
       true,
       {}},

      {"router: port mapped elsewhere, next one taken",
       Op::kRouter,
       0,
       1,
       false,
       {},
       [](Script& s, int base) { s.routerMapped = {base}; },
       {},
       true,
       0,
       1,
       false,
       {"router.init", "router.isExistPort #0", "router.isExistPort #1",
        "router.openPort #1 #1 'Gw #1' overwrite=0"}},
      {"router: one-port range already mapped",
       Op::kRouter,
       0,
       0,
       false,
       {},
       [](Script& s, int base) { s.routerMapped = {base}; },
       {},
       false,
       kErrorAllPortsMapped,
       -1,
       true,
       {"router.init", "router.isExistPort #0"}},
      {"router: overwrite maps the first port that binds whatever the router held",
       Op::kRouter,
       0,
       2,
       true,
       {0},
       [](Script& s, int base) {
         // Port #0 is both mapped and busy locally, port #1 only mapped. With overwrite the router
         // is not asked about either, so only the local bind decides: #0 fails, #1 binds and its
         // mapping is replaced.
         s.routerMapped = {base, base + 1};
       },
       {},
       true,
       0,
       1,
       false,
       {"router.init", "router.openPort #1 #1 'Gw #1' overwrite=1"}},
      {"router: locally busy ports exhaust the range with no mapping error",
       Op::kRouter,
       0,
       1,
       false,
       {0, 1},
       Nothing,
       {},
       false,
       0,
       -1,
       true,
       {"router.init", "router.isExistPort #0", "router.isExistPort #1"}},
      {"router: failed question is the answer",
       Op::kRouter,
       0,
       1,
       false,
       {},
       [](Script& s, int base) { s.routerExistAnswer[base] = 501; },
       {},
       false,
       501,
       -1,
       false,
       {"router.init", "router.isExistPort #0"}},
      {"router: conflict reaches the caller, port stays bound",
       Op::kRouter,
       0,
       1,
       false,
       {},
       [](Script& s, int base) { s.routerOpenAnswer[base] = 718; },
       {},
       false,
       718,
       0,
       false,
       {"router.init", "router.isExistPort #0", "router.openPort #0 #0 'Gw #0' overwrite=0"}},
      {"router: init failure leaves no mapping error",
       Op::kRouter,
       0,
       1,
       false,
       {},
       [](Script& s, int) { s.routerInitAnswer = kPortCtrlDiscoveryFailed; },
       {},
       false,
       0,
       -1,
       false,
       {"router.init"}},

      {"firewall: active on two addresses, both opened alike",
       Op::kFirewall,
       0,
       1,
       false,
       {},
       Nothing,
       {kA, kB},
       true,
       0,
       0,
       false,
       {"fw.init " + kA, "fw.isExistPort " + kA + " #0", "fw.init " + kB, "fw.isExistPort " + kB + " #0",
        "fw.init " + kA, "fw.openPort " + kA + " #0 'Gw #0' overwrite=0", "fw.init " + kB,
        "fw.openPort " + kB + " #0 'Gw #0' overwrite=0"}},
      {"firewall: port open on the first address skips it without asking the second",
       Op::kFirewall,
       0,
       1,
       false,
       {},
       [](Script& s, int base) { s.firewallOpen[kA] = {base}; },
       {kA, kB},
       true,
       0,
       1,
       false,
       {"fw.init " + kA, "fw.isExistPort " + kA + " #0", "fw.init " + kA, "fw.isExistPort " + kA + " #1",
        "fw.init " + kB, "fw.isExistPort " + kB + " #1", "fw.init " + kA,
        "fw.openPort " + kA + " #1 'Gw #1' overwrite=0", "fw.init " + kB,
        "fw.openPort " + kB + " #1 'Gw #1' overwrite=0"}},
      {"firewall: every port open",
       Op::kFirewall,
       0,
       0,
       false,
       {},
       [](Script& s, int base) { s.firewallOpen[kB] = {base}; },
       {kA, kB},
       false,
       kErrorAllPortsOpen,
       -1,
       true,
       {"fw.init " + kA, "fw.isExistPort " + kA + " #0", "fw.init " + kB, "fw.isExistPort " + kB + " #0"}},
      {"firewall: second address refuses, the first keeps its opening",
       Op::kFirewall,
       0,
       1,
       true,
       {},
       [](Script& s, int) { s.firewallOpenAnswer[kB] = kRefused; },
       {kA, kB},
       false,
       kRefused,
       0,
       false,
       {"fw.init " + kA, "fw.openPort " + kA + " #0 'Gw #0' overwrite=1", "fw.init " + kB,
        "fw.openPort " + kB + " #0 'Gw #0' overwrite=1"}},
      {"firewall: empty list is a plain bind",
       Op::kFirewall,
       0,
       2,
       false,
       {0},
       Nothing,
       {},
       true,
       0,
       1,
       false,
       {}},

      {"both: empty range",
       Op::kBoth,
       2,
       1,
       false,
       {},
       Nothing,
       {kA},
       false,
       kErrorAllPortsMapped,
       -1,
       true,
       {}},
      {"both: mapped or open ports are skipped, both questions asked each time",
       Op::kBoth,
       0,
       2,
       false,
       {},
       [](Script& s, int base) {
         // The router blocks #0 and the firewall blocks #1, each for its own reason, so only #2
         // passes both questions.
         s.routerMapped = {base};
         // The firewall is still asked about #0, which the router already holds, so this entry is
         // what rules out the second port and not the first.
         s.firewallOpen[kA] = {base + 1};
       },
       {kA},
       true,
       0,
       2,
       false,
       {"router.init", "router.isExistPort #0", "fw.init " + kA, "fw.isExistPort " + kA + " #0",
        "router.init", "router.isExistPort #1", "fw.init " + kA, "fw.isExistPort " + kA + " #1",
        "router.init", "router.isExistPort #2", "fw.init " + kA, "fw.isExistPort " + kA + " #2",
        "router.init", "router.openPort #2 #2 'Gw #2' overwrite=1", "fw.init " + kA,
        "fw.openPort " + kA + " #2 'Gw #2' overwrite=1"}},
      {"both: firewall refusal rolls the router mapping back",
       Op::kBoth,
       0,
       1,
       false,
       {},
       [](Script& s, int) { s.firewallOpenAnswer[kB] = kRefused; },
       {kA, kB},
       false,
       kRefused,
       0,
       false,
       {"router.init", "router.isExistPort #0", "fw.init " + kA, "fw.isExistPort " + kA + " #0",
        "fw.init " + kB, "fw.isExistPort " + kB + " #0", "router.init",
        "router.openPort #0 #0 'Gw #0' overwrite=1", "fw.init " + kA,
        "fw.openPort " + kA + " #0 'Gw #0' overwrite=1", "fw.init " + kB,
        "fw.openPort " + kB + " #0 'Gw #0' overwrite=1", "router.init", "router.closePort #0"}},
      {"both: failed router question still asks the firewall",
       Op::kBoth,
       0,
       1,
       false,
       {},
       [](Script& s, int base) { s.routerExistAnswer[base] = 606; },
       {kA},
       false,
       606,
       -1,
       false,
       {"router.init", "router.isExistPort #0", "fw.init " + kA, "fw.isExistPort " + kA + " #0"}},
      {"both: router conflict fails before the firewall",
       Op::kBoth,
       0,
       1,
       true,
       {},
       [](Script& s, int base) { s.routerOpenAnswer[base] = 718; },
       {kA},
       false,
       718,
       0,
       false,
       {"router.init", "router.openPort #0 #0 'Gw #0' overwrite=1"}},
      {"both: everything mapped",
       Op::kBoth,
       0,
       1,
       false,
       {},
       [](Script& s, int base) {
         // Both ports of the range are mapped and there are no firewall addresses, so the router
         // alone exhausts it: two questions, no opening and no bound port.
         s.routerMapped = {base, base + 1};
       },
       {},
       false,
       kErrorAllPortsMapped,
       -1,
       true,
       {"router.init", "router.isExistPort #0", "router.init", "router.isExistPort #1"}},
      {"both: init failure when opening leaves no mapping error",
       Op::kBoth,
       0,
       1,
       true,
       {},
       [](Script& s, int) { s.routerInitAnswer = kPortCtrlDiscoveryFailed; },
       {kA},
       false,
       0,
       0,
       false,
       {"router.init"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int base = FreePortBase();
    // The blockers live until the end of this round, so the busy ports stay taken during the bind
    // and are released before the next case picks its range.
    std::vector<std::unique_ptr<Blocker>> blockers;
    for (const int offset : c.busy) {
      blockers.push_back(std::make_unique<Blocker>(base + offset));
      ASSERT_TRUE(blockers.back()->bound());
    }
    Script script;
    c.setup(script, base);
    ScriptedFactory factory(script);
    PortMappedSocket socket(factory);
    ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
    SocketAddress address(LoopbackAddress(0));
    // For the plain empty range, offsets 1 and 0 with base 30000 give 30001 to 30000, so there is
    // no port to try.
    const auto first = static_cast<std::uint16_t>(base + c.first);
    const auto last = static_cast<std::uint16_t>(base + c.last);
    // Installed just before the bind, so that only messages from the operation under test are
    // counted.
    Diagnostics diagnostics;
    bool result = false;
    switch (c.op) {
      case Op::kPlain:
        result = socket.BindPlain(address, first, last);
        break;
      case Op::kRouter:
        result = socket.BindWithRouter(address, first, last, c.overwrite, "Gw");
        break;
      case Op::kFirewall:
        result = socket.BindWithFirewall(address, first, last, c.overwrite, "Gw", c.addresses);
        break;
      case Op::kBoth:
        result = socket.BindWithRouterAndFirewall(address, first, last, c.overwrite, "Gw", c.addresses);
        break;
    }
    EXPECT_EQ(result, c.result);
    std::vector<std::string> expected;
    for (const auto& call : c.calls) {
      expected.push_back(Ports(call, base));
    }
    // Compares the whole list, so an extra question, a missing rollback or a changed order fails
    // the case just as a wrong port does.
    EXPECT_EQ(script.calls, expected);

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Asks the kernel, not the object, which port is held. A socket that was never bound reports
    // port 0, which is the expected value when the offset is -1.
    ASSERT_EQ(::getsockname(socket.Handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), c.bound < 0 ? 0 : base + c.bound);
    if (c.bound >= 0) {
      // The bind writes the chosen port back into the caller's address, and the close methods are
      // later given that same address to undo the mappings.
      EXPECT_EQ(address.port(), base + c.bound);
    }
    EXPECT_EQ(diagnostics.lines.size(), c.rangeReported ? 1u : 0u);
    if (c.rangeReported && !diagnostics.lines.empty()) {
      // Searching backwards from position 0 can match only at the very start, so this checks the
      // prefix and leaves the rest of the message open.
      EXPECT_EQ(diagnostics.lines[0].rfind("bind failed! Error: ", 0), 0u) << diagnostics.lines[0];
    }
    // The service-specific code tells the caller that TakeError() has a mapping error to give. It
    // must be absent when there is none, even if the bind failed for a local reason.
    if (c.mappingError != 0) {
      EXPECT_EQ(socket.LastError(), ERROR_SERVICE_SPECIFIC_ERROR);
    } else {
      EXPECT_NE(socket.LastError(), ERROR_SERVICE_SPECIFIC_ERROR);
    }
    // Taking the error also clears it, so the second call gives 0 and an old error can't be
    // mistaken for that of a later bind.
    EXPECT_EQ(socket.TakeError(), c.mappingError);
    EXPECT_EQ(socket.TakeError(), 0u);
    socket.Close();
  }
}

TEST(PortMappingTest, FailedBindsLeaveTheFirstAddressOpenButNoRouterMapping) {
  Script script;
  script.firewallOpenAnswer[kB] = kRefused;
  ScriptedFactory factory(script);
  const int base = FreePortBase();
  {
    PortMappedSocket socket(factory);
    ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
    SocketAddress address(LoopbackAddress(0));
    // The range is one port. The router maps it, kA opens it and kB refuses, so the failure comes
    // when two of the three steps are already done.
    ASSERT_FALSE(socket.BindWithRouterAndFirewall(address, base, base, false, "Gw", {kA, kB}));
    socket.Close();
  }
  // Only the router mapping is rolled back. The preset refusal kept kB from ever recording the
  // port.
  EXPECT_TRUE(script.routerMapped.empty());
  EXPECT_EQ(script.firewallOpen[kA], std::set<int>{base});  // nothing rolled back in the firewall
  EXPECT_TRUE(script.firewallOpen[kB].empty());
}

TEST(PortMappingTest, ListenerChoiceFollowsRouterAndSuspendedMark) {
  struct Case {
    bool routerFound;
    bool suspended;
    std::vector<std::string> bindCalls;
    std::vector<std::string> closeCalls;
  };
  // The plan picks the bind: router and firewall when a router is found, the router alone while
  // suspended, the firewall alone without a router, and a plain bind when suspended with no
  // router. Only the combined bind opens with overwrite=1, although it too asks first whether the
  // port is taken.
  const std::vector<Case> cases = {
      {true,
       false,
       {"router.init", "router.isExistPort #0", "fw.init " + kA, "fw.isExistPort " + kA + " #0",
        "router.init", "router.openPort #0 #0 'Media Gateway #0' overwrite=1", "fw.init " + kA,
        "fw.openPort " + kA + " #0 'Media Gateway #0' overwrite=1"},
       {"router.init", "router.closePort #0", "fw.init " + kA, "fw.closePort " + kA + " #0"}},
      {true,
       true,
       {"router.init", "router.isExistPort #0", "router.openPort #0 #0 'Media Gateway #0' overwrite=0"},
       {"router.init", "router.closePort #0"}},  // firewall openings stay while suspended
      {false,
       false,
       {"fw.init " + kA, "fw.isExistPort " + kA + " #0", "fw.init " + kA,
        "fw.openPort " + kA + " #0 'Media Gateway #0' overwrite=0"},
       {"fw.init " + kA, "fw.closePort " + kA + " #0"}},
      {false, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("router ") + (c.routerFound ? "found" : "absent") +
                 (c.suspended ? ", suspended" : ""));
    const int base = FreePortBase();
    Script script;
    ScriptedFactory factory(script);
    PortMappingPlan plan;
    plan.routerFound = c.routerFound;
    plan.suspended = c.suspended;
    plan.displayName = "Media Gateway";
    plan.firewallAddresses = {kA};
    PortMappedSocket socket(factory);
    ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
    SocketAddress address(LoopbackAddress(0));
    // The range has two ports but the first one is free everywhere, so each expected list names #0
    // only.
    ASSERT_TRUE(socket.BindMapped(plan, address, base, base + 1));
    std::vector<std::string> expected;
    for (const auto& call : c.bindCalls) {
      expected.push_back(Ports(call, base));
    }
    EXPECT_EQ(script.calls, expected);

    // Forgets the bind calls, so the comparison below sees only what closing asks for.
    script.calls.clear();
    // Uses the same plan and the address that now holds the bound port; the mappings to remove are
    // found from these two.
    EXPECT_TRUE(socket.CloseMapped(plan, address));
    EXPECT_EQ(socket.Handle(), INVALID_SOCKET);
    expected.clear();
    for (const auto& call : c.closeCalls) {
      expected.push_back(Ports(call, base));
    }
    EXPECT_EQ(script.calls, expected);
    // The pinhole goes with the router mapping, at stop and at suspend.
    const std::string port = std::to_string(base);
    // A pinhole is asked for only with a router mapping, whether suspended or not, and the
    // scripted router logs the request even though it answers that it has no such service.
    const std::vector<std::string> pinholeCalls =
        c.routerFound ? std::vector<std::string>{"open " + port, "close " + port}
                      : std::vector<std::string>{};
    EXPECT_EQ(script.pinholeCalls, pinholeCalls);

    // The port is free again, and a second close does nothing.
    EXPECT_TRUE(Blocker(base).bound());
    script.calls.clear();
    // The handle is already invalid, so all three report success without asking the router or the
    // firewall. Closing twice is therefore harmless.
    EXPECT_TRUE(socket.CloseWithRouterAndFirewall(address, {kA}));
    EXPECT_TRUE(socket.CloseWithRouter(address));
    EXPECT_TRUE(socket.CloseWithFirewall(address, {kA}));
    EXPECT_TRUE(script.calls.empty());
  }
}

// The pinhole rides along with the router mapping: whatever the router
// answers for it, the bind succeeds, and the observer hears what became of it.
TEST(PortMappingTest, PinholeOutcomeIsToldButNeverFailsTheBind) {
  struct Case {
    int pinholeAnswer;
    // The answer and the address as the observer gets them. A failed pinhole has an empty address,
    // which leaves just the space after the number.
    std::string heard;
  };
  const std::vector<Case> cases = {
      {kPortCtrlOk, "0 2001:db8::2"},
      {kPortCtrlPinholeNotAllowed, std::to_string(kPortCtrlPinholeNotAllowed) + " "},
      {kPortCtrlRouterUnreachable, std::to_string(kPortCtrlRouterUnreachable) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinholeAnswer);
    const int base = FreePortBase();
    Script script;
    script.pinholeAnswer = c.pinholeAnswer;
    ScriptedFactory factory(script);
    std::vector<std::string> heard;
    // The observer writes into a vector local to this round, so it has to be removed before the
    // round ends.
    SetPinholeObserver([&heard](int port, int answer, const char* address) {
      heard.push_back(std::to_string(port) + " " + std::to_string(answer) + " " + address);
    });
    PortMappedSocket socket(factory);
    ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
    SocketAddress address(LoopbackAddress(0));
    ASSERT_TRUE(socket.BindWithRouter(address, base, base, false, "Gw"));
    // Exactly one report per bind is expected, and it names the mapped port first.
    EXPECT_EQ(heard, std::vector<std::string>{std::to_string(base) + " " + c.heard});
    EXPECT_TRUE(socket.CloseWithRouter(address));
    PinholeLease lease;
    // Closing the router mapping must also drop the lease; for the two failing answers there was
    // none to begin with.
    EXPECT_FALSE(FindPinhole(base, true, lease));
    SetPinholeObserver(nullptr);
  }

  // The firewall refused after the router mapped: the mapping is taken back
  // and no pinhole is asked for.
  const int base = FreePortBase();
  Script script;
  // The router would grant a pinhole if asked, so an empty call list shows that the request waits
  // until the firewall has agreed.
  script.pinholeAnswer = kPortCtrlOk;
  script.firewallOpenAnswer[kA] = kRefused;
  ScriptedFactory factory(script);
  PortMappedSocket socket(factory);
  ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
  SocketAddress address(LoopbackAddress(0));
  ASSERT_FALSE(socket.BindWithRouterAndFirewall(address, base, base, true, "Gw", {kA}));
  socket.Close();
  EXPECT_TRUE(script.pinholeCalls.empty());
}

TEST(PortMappingTest, ClosingIgnoresRouterAndFirewallFailures) {
  Script script;
  // Makes every router init fail. The bind below is a plain one, so the failure can only show
  // itself at the close.
  script.routerInitAnswer = kPortCtrlNoRouter;
  ScriptedFactory factory(script);
  const int base = FreePortBase();
  PortMappedSocket socket(factory);
  ASSERT_TRUE(socket.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
  SocketAddress address(LoopbackAddress(0));
  ASSERT_TRUE(socket.BindPlain(address, base, base));
  // Succeeds although the router can't be reached: giving up the socket must not depend on the
  // router answering.
  EXPECT_TRUE(socket.CloseWithRouter(address));
  EXPECT_EQ(socket.Handle(), INVALID_SOCKET);
  // A failed init does not end the attempt, and closePort is still called for the port that was
  // bound.
  const std::vector<std::string> expected = {"router.init", Ports("router.closePort #0", base)};
  EXPECT_EQ(script.calls, expected);
}

}  // namespace
}  // namespace obgw
