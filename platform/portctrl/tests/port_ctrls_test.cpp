/*
 * Runs real child programs to check how RunProgram collects output, exit status and start errors,
 * and then checks the codes that the router and firewall controls answer when they are called too
 * early or with bad arguments. The child tests need a Linux host with sh, head, echo, grep and
 * /proc. The control tests call no router: UpnpPortCtrl is never initialised here, and IcfPortCtrl
 * gets as far as refusing port numbers. A last test keeps the answer codes and their texts in
 * step.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "common/run_program.h"
#include "platform/portctrl/icf_port_ctrl.h"
#include "platform/portctrl/upnp_port_ctrl.h"

namespace obgw {
namespace {

TEST(RunProgramTest, CollectsBothStreamsAndTheExitStatus) {
  const ProgramResult result = RunProgram({"sh", "-c", "echo out; echo \"$LC_ALL\" >&2; exit 3"});
  EXPECT_EQ(result.startError, 0);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "C\n");  // messages in a form the callers can recognise

  // More than a pipe holds on both streams at once must not stall either side.
  const ProgramResult big =
      RunProgram({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 0"});
  // The child fills stdout before it touches stderr. A runner that read one stream to its end
  // before the other would wait forever on a child blocked on a full pipe.
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 200000u);

  // Arguments reach the program as they are: no shell looks at them.
  const ProgramResult literal = RunProgram({"echo", "$(id) ; `id` \"x\""});
  EXPECT_EQ(literal.out, "$(id) ; `id` \"x\"\n");

  // A program that can't be started is told apart from one that failed: startError holds the
  // errno, and status is -1, which no exit status can be.
  const ProgramResult missing = RunProgram({"obgw-no-such-program"});
  EXPECT_EQ(missing.startError, ENOENT);
  EXPECT_EQ(missing.status, -1);
}

TEST(RunProgramTest, StartsWithNoSignalBlocked) {
  // As from the service dispatcher, which blocks the signals it waits for.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // A child inherits the signal mask through fork and exec, so RunProgram has to clear it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const ProgramResult result = RunProgram({"grep", "SigBlk", "/proc/self/status"});
  // The mask goes back before the output is judged, so a failed check can't leave SIGTERM blocked
  // for later tests.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  // SIGTERM is signal 15, bit 14 of the mask, so a block that leaked through would read
  // 0000000000004000.
  EXPECT_EQ(result.out, "SigBlk:\t0000000000000000\n");
}

TEST(PortCtrlTest, CallsBeforeInitAndBadArgumentsAnswerCodes) {
  UpnpPortCtrl router;
  // The flags start as true so that the checks prove the call cleared them even though it failed.
  bool found = true;
  EXPECT_EQ(router.isExist(found), kPortCtrlNotInitialized);
  EXPECT_FALSE(found);
  bool exists = true;
  bool enabled = true;
  char* none = nullptr;
  int internalPort = 1;
  EXPECT_EQ(router.isExistPort(exists, enabled, none, internalPort, none, 59392, true),
            kPortCtrlNotInitialized);
  EXPECT_FALSE(exists);
  EXPECT_EQ(router.openPort(59392, 59392, "x", true, false), kPortCtrlNotInitialized);
  EXPECT_EQ(router.closePort(59392, true), kPortCtrlNotInitialized);
  EXPECT_EQ(router.openPinhole(59392, true), kPortCtrlNotInitialized);
  EXPECT_EQ(router.closePinhole(59392, true), kPortCtrlNotInitialized);

  IcfPortCtrl firewall;
  bool active = true;
  EXPECT_EQ(firewall.isExist(active), kFirewallNotInitialized);
  EXPECT_FALSE(active);
  EXPECT_EQ(firewall.openPort(59392, "x", true, false), kFirewallNotInitialized);
  for (const char* address : {"", "localhost", "1.2.3", "1.2.3.4; id", "::1"}) {
    EXPECT_EQ(firewall.init(address), kFirewallInvalidAddress) << address;
  }
  EXPECT_EQ(firewall.init(nullptr), kFirewallInvalidAddress);
  ASSERT_EQ(firewall.init("127.0.0.1"), kPortCtrlOk);
  EXPECT_EQ(firewall.InterfaceName(), "lo");
  // 0 and 65536 lie just outside the port range. They are tried after a successful init, as
  // otherwise the answer would be kFirewallNotInitialized.
  EXPECT_EQ(firewall.openPort(0, "x", true, false), kFirewallInvalidArgument);
  EXPECT_EQ(firewall.closePort(65536, true), kFirewallInvalidArgument);
  // A second init on the same object replaces the first, so "lo" must not linger.
  ASSERT_EQ(firewall.init("192.0.2.254"), kPortCtrlOk);  // not local: no interface, no exemption
  EXPECT_EQ(firewall.InterfaceName(), "");
}

TEST(PortCtrlTest, EveryAnswerCodeHasItsOwnText) {
  // The list is kept by hand: a new answer code is covered only once it is added here.
  const int codes[] = {kPortCtrlNotInitialized,
                       kPortCtrlNoRouter,
                       kPortCtrlDiscoveryFailed,
                       kPortCtrlInvalidArgument,
                       kPortCtrlRouterUnreachable,
                       kPortCtrlBadResponse,
                       kPortCtrlNoSuchEntry,
                       kFirewallNotInitialized,
                       kFirewallInvalidAddress,
                       kFirewallUnavailable,
                       kFirewallPermissionDenied,
                       kFirewallCommandFailed,
                       kFirewallBadListing,
                       kFirewallAlreadyOpen,
                       kFirewallInvalidArgument,
                       718,
                       kPortCtrlNoPinholeService,
                       kPortCtrlPinholeNotNeeded,
                       kPortCtrlPinholeNotAllowed,
                       kPortCtrlNoIPv6Address,
                       703};
  for (const int code : codes) {
    // Zero is kPortCtrlOk, so a failure code of 0 would read as success.
    EXPECT_NE(code, 0);
    EXPECT_STRNE(PortCtrlAnswerText(code), "unknown answer") << code;
  }
  EXPECT_STREQ(PortCtrlAnswerText(0x12345), "unknown answer");
}

}  // namespace
}  // namespace obgw
