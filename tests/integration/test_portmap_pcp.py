#!/usr/bin/env python3
"""Port mapping by PCP and NAT-PMP, where the router does not speak UPnP.

The namespaces of the UPnP test (a PC, a router, an outside host), with
miniupnpd answering PCP and NAT-PMP on port 5351 and its UPnP turned off, and
short lifetimes (10 to 20 s) so that renewal shows within the test. First
"obgwctl router" maps and unmaps a port by hand; then the real gateway runs
on the PC: it finds the router by PCP, maps its port, renews the mapping
before its lifetime ends, removes it at suspend and makes it again at resume,
and removes it at stop. Asked for NAT-PMP only ("RouterProtocols"), it does
the same by NAT-PMP. (miniupnpd answers both on the one port and cannot turn
PCP off alone; the gateway's setting is what leaves PCP out.)
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import netns_lab  # noqa: E402
from test_portmap_upnp import LAN_PC, LAN_ROUTER, ROUTER_RULES, WAN_OUTSIDE, WAN_ROUTER  # noqa: E402

PORT = 59392
LIFETIME = 20

MINIUPNPD_CONF = """
ext_ifname=wan0
listening_ip=lan0
http_port=0
enable_upnp=no
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
min_lifetime=10
max_lifetime=%d
upnp_table_name=filter
upnp_nat_table_name=filter
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c
allow 1024-65535 192.168.231.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
""" % LIFETIME

check = netns_lab.check


def tls_reaches(lab, outside, port):
    """A TLS handshake from the outside host to the router's WAN address and port."""
    code = ("import socket,ssl,sys\n"
            "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
            "try:\n"
            "    s=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)\n"
            "    c.wrap_socket(s).close(); sys.exit(0)\n"
            "except OSError:\n"
            "    sys.exit(1)\n")
    return lab.ns(outside, [sys.executable, "-c", code, WAN_ROUTER, str(port)], check=False).returncode == 0


def log_lines(path, pattern):
    with open(path, encoding="utf-8", errors="replace") as log:
        return [line for line in log if re.search(pattern, line)]


def by_hand(lab, ctl, pc, outside):
    print("--- obgwctl router")
    status = lab.ns(pc, ctl + ["router", "status", "--protocols", "pcp"], check=False)
    print(status.stdout.rstrip())
    check(status.returncode == 0 and "protocol: PCP" in status.stdout, "PCP finds the router")
    check("router: udp://%s:5351" % LAN_ROUTER in status.stdout, "the router is the default gateway")
    check("lan address: %s" % LAN_PC in status.stdout, "this PC's address on the router's side")

    default = lab.ns(pc, ctl + ["router", "status"], check=False)
    check("protocol: PCP" in default.stdout, "without UPnP the default order finds it by PCP")

    lab.listener(pc, "0.0.0.0", PORT + 20)
    check(not lab.connects(outside, WAN_ROUTER, PORT + 20), "nothing reaches the PC before the mapping")
    for protocol, label in (("pcp", "PCP"), ("natpmp", "NAT-PMP")):
        mapped = lab.ns(pc, ctl + ["router", "map", str(PORT + 20), "--protocols", protocol], check=False)
        print(mapped.stdout.rstrip())
        check(mapped.returncode == 0 and "protocol: %s" % label in mapped.stdout, "%s maps the port" % label)
        granted = re.search(r"lifetime: (\d+) s", mapped.stdout)
        # miniupnpd bounds PCP lifetimes only; NAT-PMP gets what was asked.
        check(granted is not None and 0 < int(granted.group(1)) <= (LIFETIME if protocol == "pcp" else 7200),
              "%s: the lifetime the router granted is shown" % label)
        check("external address: %s" % WAN_ROUTER in mapped.stdout, "%s: the external address" % label)
        check(lab.connects(outside, WAN_ROUTER, PORT + 20), "%s: the outside host reaches the PC" % label)
        unmapped = lab.ns(pc, ctl + ["router", "unmap", str(PORT + 20), "--protocols", protocol], check=False)
        print(unmapped.stdout.rstrip())
        check(unmapped.returncode == 0, "%s removes the mapping" % label)
        check(not lab.connects(outside, WAN_ROUTER, PORT + 20), "%s: the outside host no longer gets through"
              % label)

    refused = lab.ns(pc, ctl + ["router", "map", "80", "--protocols", "pcp"], check=False)
    print(refused.stdout.rstrip())
    check(refused.returncode == 1 and "(0x200011" in refused.stdout,
          "a port the router's rules refuse: its PCP result is the answer")


def gateway_run(lab, bin_dir, pc, outside, log_path, protocols, label, **settings):
    print("--- the gateway, %s" % label)
    gw = gateway_fixture.ServiceGateway(bin_dir, "obgw-pcp-", 10, RouterProtocols=protocols,
                                        StaticExternalPort=str(PORT), ResumeWaitTime="20", **settings)
    gw.ctl("reg", "delete", gateway_fixture.KEY, "ExternalIPAddress")
    gw.namespace = pc
    try:
        gw.start()
        detected = gw.first(110)
        check(detected is not None and detected["strings"] == [label],
              "event 110 names %s as the way the router was found" % label)
        check(gw.count(102) == 0, "no UPnP router is claimed")
        check(tls_reaches(lab, outside, PORT), "%s: an outside client reaches the gateway through the router"
              % label)

        # Renewed before the lifetime runs out: after more than a lifetime
        # the router has been asked again, and the port still leads in.
        pattern = r"(PCP MAP|NAT-PMP port mapping request).*%d" % PORT
        made = len(log_lines(log_path, pattern))
        time.sleep(LIFETIME + 5)
        renewed = len(log_lines(log_path, pattern))
        check(renewed > made, "%s: the mapping was renewed (%d requests, then %d)" % (label, made, renewed))
        check(tls_reaches(lab, outside, PORT), "%s: reachable after more than one lifetime" % label)

        gw.signal(signal.SIGUSR1)
        check(netns_lab.wait_until(lambda: not tls_reaches(lab, outside, PORT), 30),
              "%s: suspend removes the mapping" % label)
        started = gw.count(100)
        gw.signal(signal.SIGUSR2)
        gw.wait_for(lambda: gw.count(100) > started, "event 100 after resume", timeout=60)
        check(tls_reaches(lab, outside, PORT), "%s: resume maps the port again" % label)

        gw.assert_clean_stop()
        check(not tls_reaches(lab, outside, PORT), "%s: stop removes the mapping" % label)
        # No IPv6 pinhole by PCP or NAT-PMP: one information line, no warning.
        told = [text for text in gw.texts("information") if text.startswith("IPv6:")]
        check(told == ["IPv6: no pinhole on the router for port %d: the router offers no IPv6 firewall control"
                       % PORT], "%s: one information event says there is no pinhole: %r" % (label, told))
        check(not any("IPv6" in text for text in gw.texts("warning") + gw.texts("error")),
              "%s: no warning or error about IPv6" % label)
    except AssertionError as failure:
        check(False, "%s: %s" % (label, failure))
    finally:
        gw.cleanup()


def main():
    bin_dir, _ = gateway_fixture.bin_argument()
    ctl = [os.path.join(bin_dir, "obgwctl")]
    netns_lab.skip_unless_namespaces_work()
    miniupnpd = shutil.which("miniupnpd") or "/usr/sbin/miniupnpd"
    if not os.path.exists(miniupnpd):
        print("SKIP: miniupnpd not installed (scripts/install-deps installs miniupnpd-nftables)")
        return netns_lab.SKIP

    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-pcp-")
    try:
        pc, router, outside = netns_lab.router_lab(lab, LAN_PC, LAN_ROUTER, WAN_ROUTER, WAN_OUTSIDE)
        daemon, log_path = netns_lab.start_miniupnpd(lab, router, ROUTER_RULES, MINIUPNPD_CONF, work)
        ready = netns_lab.wait_until(
            lambda: daemon.poll() is not None or log_lines(log_path, r"Listening for NAT-PMP/PCP"), 10)
        if daemon.poll() is not None or not ready:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                print(log.read())
        check(daemon.poll() is None, "miniupnpd runs with PCP and NAT-PMP")
        by_hand(lab, ctl, pc, outside)
        gateway_run(lab, bin_dir, pc, outside, log_path, "upnp pcp natpmp", "PCP")
        # NAT-PMP grants the 7200 s asked for here: the refresh interval
        # is what renews it within the test.
        gateway_run(lab, bin_dir, pc, outside, log_path, "natpmp", "NAT-PMP", PeriodicPortReopen="8")
        if netns_lab.failures:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                print("--- miniupnpd\n" + log.read()[-4000:])
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
    return netns_lab.summary()


if __name__ == "__main__":
    sys.exit(main())
