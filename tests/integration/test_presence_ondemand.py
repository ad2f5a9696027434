#!/usr/bin/env python3
"""On-demand listening with presence on, in network namespaces.

Three namespaces joined by veth pairs:

    pc (obgw) --LAN-- router (miniupnpd, NAT) --WAN-- outside (Prosody, the remote client)

The PC runs the real obgw with presence on. It finds the router at start-up,
so it runs in on-demand mode: no listener and no port mapping until a remote
client asks for its address through Prosody. The remote client
(obgw-client) sits outside, where it reaches Prosody and the router's WAN
address but not the PC.

Why Prosody sits outside: the external address the gateway answers with is
what the presence server sees (mod_ipcheck). The router masquerades what
leaves by its WAN side, so Prosody sees the router's WAN address, the one
address at which the outside client reaches the PC through the mapping. A
server on the LAN would report the PC's own LAN address, useless outside.

miniupnpd refuses private WAN addresses, so the WAN side has a public-looking
address that exists only inside these namespaces: nothing is routed out of
them.

Shown: at start events 102 and 106, no event 100, and no redirect on the
router; the first address request maps one port of "DynamicExternalPort"'s
default range and answers "https://" + WAN address + ":" + that port; the
outside client logs in through the router, and the mapping stays while its
session lives; it resumes the session and logs out, and when it closes the
mapping goes and the PC no longer accepts on that port; a second request
maps again; a stop while mapped removes the mapping.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import netns_lab  # noqa: E402
import prosody_fixture  # noqa: E402
# The router of the port-mapping test: its addresses, nftables chains and miniupnpd configuration.
from test_portmap_upnp import LAN_PC, LAN_ROUTER, MINIUPNPD_CONF, ROUTER_RULES, WAN_OUTSIDE, WAN_ROUTER  # noqa: E402

KEY = gateway_fixture.KEY
FIRST_PORT, LAST_PORT = 59392, 59519  # "DynamicExternalPort" when unset
RECORD_KEY = "00112233445566778899aabbccddeeff"
EVENT_STARTED_ON_PORT = 100
EVENT_ROUTER = 102
EVENT_LOGIN = 104
EVENT_LOGIN_FAILED = 105
EVENT_ON_DEMAND = 106

check = netns_lab.check


def wait_until(predicate, seconds, step=0.25):
    return netns_lab.wait_until(predicate, seconds, step)


class Gateway(gateway_fixture.Gateway):
    """obgw in the PC namespace on a temporary system root, run as /Debug=
    (its output in the fixture's stderr file)."""

    def __init__(self, lab, pc, bin_dir):
        super().__init__(bin_dir, "obgw-ondemand-root-", "Debug")
        self.lab = lab
        self.pc = pc

    def ctl(self, *args):
        # In the PC namespace, so that everything the gateway derives from the
        # machine is seen the same way by the tool.
        result = self.lab.ns(self.pc, [os.path.join(self.bin, "obgwctl"), *args], check=False, env=self.env,
                             timeout=60)
        if result.returncode != 0:
            raise RuntimeError("obgwctl %s: %s%s" % (" ".join(args), result.stdout, result.stderr))
        return result.stdout

    def launch(self):
        with open(self.stderr_path, "w", encoding="utf-8") as log:
            self.proc = self.lab.start(self.pc, [os.path.join(self.bin, "obgw"), "/Debug=Gw", "/RegRoot=" + KEY],
                                       stdout=log, env=self.env)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def ids(self):
        return [e["id"] for e in self.events()]


def router_redirects(lab, router):
    """{external port: "address:port"} of miniupnpd's redirects in the router's nftables."""
    listing = lab.ns(router, ["nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"]).stdout
    return {int(port): target for port, target in re.findall(r"dport (\d+) dnat ip to ([\d.]+:\d+)", listing)}


def accepts(lab, ns, address, port):
    """True when a TCP connection from the namespace to address:port is accepted."""
    code = ("import socket,sys\n"
            "try:\n"
            "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()\n"
            "except OSError:\n"
            "    sys.exit(1)\n")
    return lab.ns(ns, [sys.executable, "-c", code, address, str(port)], check=False).returncode == 0


def start_router(lab, router, pc, ctl, env, work):
    daemon, _ = netns_lab.start_miniupnpd(lab, router, ROUTER_RULES, MINIUPNPD_CONF, work)
    # The daemon needs a moment to join the SSDP group: the gateway's own
    # probe at start-up is not retried, so wait until a discovery finds it.
    for _ in range(10):
        if daemon.poll() is not None:
            break
        if lab.ns(pc, ctl + ["upnp", "status"], check=False, env=env).returncode == 0:
            return True
    return False


def locate(lab, outside, client, presence):
    """obgw-client's address request from outside: (exit status, stdout, stderr)."""
    result = lab.ns(outside, [client, "--presence", presence, "locate"], check=False, timeout=90)
    print("locate: exit %d, %r %s" % (result.returncode, result.stdout.strip(), result.stderr.strip()),
          flush=True)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def run_client(lab, outside, client, presence, credentials, *commands):
    """obgw-client from outside: locates the gateway, then runs the commands on one connection."""
    result = lab.ns(outside, [client, "--presence", presence, "--credentials", credentials, *commands],
                    check=False, timeout=120)
    print("client %s: exit %d, %r %s" % (" ".join(commands), result.returncode, result.stdout,
                                         result.stderr.strip()), flush=True)
    return result


def answered_port(answer):
    match = re.fullmatch(r"https://%s:(\d+)" % re.escape(WAN_ROUTER), answer)
    return int(match.group(1)) if match else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    netns_lab.skip_unless_namespaces_work()
    if not os.path.exists(shutil.which("miniupnpd") or "/usr/sbin/miniupnpd"):
        print("SKIP: miniupnpd not installed (scripts/install-deps installs miniupnpd-nftables)")
        return netns_lab.SKIP
    why = prosody_fixture.prosody_available()
    if why:
        print("SKIP: " + why)
        return netns_lab.SKIP

    ctl = [os.path.join(bin_dir, "obgwctl")]
    client = os.path.join(bin_dir, "obgw-client")
    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-ondemand-")
    gateway = None
    try:
        pc, router, outside = netns_lab.router_lab(lab, LAN_PC, LAN_ROUTER, WAN_ROUTER, WAN_OUTSIDE)

        gateway = Gateway(lab, pc, bin_dir)
        if not check(start_router(lab, router, pc, ctl, gateway.env, work), "the PC finds miniupnpd"):
            return 1

        with prosody_fixture.ProsodyServer(os.path.join(work, "prosody"), interface=WAN_OUTSIDE,
                                           prefix=["ip", "netns", "exec", outside]) as server:
            server.register("gw", "gw-secret")
            server.register("alice", "alice-secret")
            server.start()

            # No "StaticExternalPort": on-demand listening on "DynamicExternalPort"'s range.
            plain, scrambled = gateway_fixture.presence_settings(server, "gw-secret", RECORD_KEY, host=WAN_OUTSIDE)
            gateway_fixture.store_settings(gateway.reg, plain, scrambled)
            credentials = os.path.join(work, "alice.json")
            gateway.ctl("client", "add", "alice", "--json", "--out", credentials)
            presence = gateway_fixture.write_presence_file(
                os.path.join(work, "alice.presence"),
                gateway_fixture.presence_fields(server, "alice", "alice-secret", RECORD_KEY, 30, host=WAN_OUTSIDE))

            run_scenario(lab, gateway, router, pc, outside, client, credentials, presence)
    finally:
        if gateway is not None and gateway.running():
            gateway.stop()
        if netns_lab.failures and gateway is not None and gateway.errors():
            print("--- obgw's output\n" + gateway.errors())
        lab.close()
        if gateway is not None:
            gateway.cleanup()
        shutil.rmtree(work, ignore_errors=True)

    return netns_lab.summary()


def run_scenario(lab, gateway, router, pc, outside, client, credentials, presence):
    # Launched only: on-demand mode never logs the event 100 that start() waits for; the wait below is this
    # scenario's own.
    gateway.launch()
    print("--- start-up")
    # Router discovery (2 s) and the sign-in; a failed sign-in (105) or a
    # service-owned listener (100) ends the wait early.
    started = wait_until(lambda: {EVENT_ON_DEMAND, EVENT_LOGIN_FAILED, EVENT_STARTED_ON_PORT} & set(gateway.ids())
                         or not gateway.running(), 60)
    ids = gateway.ids()
    print("events: %s" % ids, flush=True)
    if not check(started and gateway.running() and EVENT_ON_DEMAND in ids, "obgw starts in on-demand mode"):
        return
    check(EVENT_ROUTER in ids, "event 102: the router is found")
    check(EVENT_LOGIN in ids, "event 104: signed in to the presence server")
    check(EVENT_ON_DEMAND in ids, "event 106: started in on-demand mode")
    check(EVENT_STARTED_ON_PORT not in ids, "no event 100: the service owns no listener")
    external = gateway.ctl("reg", "get", KEY, "$ExternalIPAddress").strip()
    check(external == WAN_ROUTER, "the external address is the router's WAN address (%s)" % external)
    check(router_redirects(lab, router) == {}, "the router has no redirect before any address request")
    check(not accepts(lab, router, LAN_PC, FIRST_PORT), "nothing listens on the PC yet")

    print("--- the first address request")
    code, answer, _ = locate(lab, outside, client, presence)
    port = answered_port(answer)
    check(code == 0 and FIRST_PORT <= port <= LAST_PORT,
          "the answer opens to https://%s:PORT with PORT in %d-%d" % (WAN_ROUTER, FIRST_PORT, LAST_PORT))
    redirects = router_redirects(lab, router)
    print("router redirects: %s" % redirects, flush=True)
    check(redirects == {port: "%s:%d" % (LAN_PC, port)}, "the router maps exactly that port to the PC")

    print("--- log in through the router, close with the session live")
    mapped = {port: "%s:%d" % (LAN_PC, port)}
    first = run_client(lab, outside, client, presence, credentials, "--keep-session", "machine-id", "login")
    session = re.search(r"^session_id=(\S+)$", first.stdout, re.M)
    check(first.returncode == 0 and session is not None,
          "the outside client locates the gateway and logs in through the router")
    # The connection has closed but a session is left: the gateway is not idle.
    check(not wait_until(lambda: router_redirects(lab, router) != mapped, 3),
          "the mapping stays while the session lives")

    print("--- resume the session, log out, close")
    second = run_client(lab, outside, client, presence, credentials, "--session",
                        session.group(1) if session else "", "logout")
    check(second.returncode == 0, "the client resumes its session and logs out")
    # The last connection closed with no session left: the listener stops
    # (within its one-second accept poll) and takes the mapping with it.
    check(wait_until(lambda: router_redirects(lab, router) == {}, 20), "the mapping goes after the client closes")
    check(not accepts(lab, router, LAN_PC, port), "the PC no longer accepts on port %d" % port)
    check(not accepts(lab, outside, WAN_ROUTER, port), "the outside host no longer gets through")

    print("--- a second address request")
    code, answer, _ = locate(lab, outside, client, presence)
    again = answered_port(answer)
    check(code == 0 and FIRST_PORT <= again <= LAST_PORT, "the second request is answered with a port")
    check(router_redirects(lab, router) == {again: "%s:%d" % (LAN_PC, again)}, "the router maps it again")
    check(accepts(lab, outside, WAN_ROUTER, again), "the outside host gets through to the new listener")
    # That bare connection closed with no session: the gateway is idle again.
    check(wait_until(lambda: router_redirects(lab, router) == {}, 20), "and the mapping goes again when it closes")

    print("--- stop while mapped")
    code, answer, _ = locate(lab, outside, client, presence)
    mapped = answered_port(answer)
    check(code == 0 and router_redirects(lab, router) == {mapped: "%s:%d" % (LAN_PC, mapped)},
          "a third request maps again")
    status, _ = gateway.stop()
    log = gateway.errors()
    check(status == 0, "SIGTERM stops obgw with exit status 0 (got %s)" % status)
    check(not gateway_fixture.sanitizer_report(log), "no sanitizer report")
    check(EVENT_STARTED_ON_PORT not in gateway.ids(), "never event 100 in on-demand mode")
    check(router_redirects(lab, router) == {}, "the stop removes the on-demand mapping")


if __name__ == "__main__":
    sys.exit(main())
