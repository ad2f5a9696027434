#!/usr/bin/env python3
"""IPv6 pinholes through a UPnP IGDv2 router, in namespaces.

The namespaces of the UPnP test (a PC, a router, an outside host), with IPv6
beside IPv4: the router forwards IPv6 between its LAN and WAN but its
forward chain drops what no rule lets through, and Debian's miniupnpd (built
with IPv6 and IGDv2's WANIPv6FirewallControl) adds a pinhole rule to that
chain for each AddPinhole. It runs in secure mode, where it opens a pinhole
only for the address that asks, which is why the router control asks over
IPv6.

First "obgwctl upnp status" says the router takes pinholes, and the
port-mapping helper shows that a pinhole lets the outside host reach a
listener on the PC over IPv6 while the port is mapped, and no longer after
it is closed. Then the real gateway runs on the PC: its start opens the
pinhole with the IPv4 mapping (an information event and "obgwctl status"
say so), its refresh renews it, suspend removes it and resume makes it
again, and stop removes it.

The addresses (2001:db8::/32 is the documentation prefix) exist only inside
these namespaces.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import netns_lab  # noqa: E402
from test_portmap_upnp import LAN_PC, LAN_ROUTER, ROUTER_RULES, WAN_OUTSIDE, WAN_ROUTER  # noqa: E402

PC6 = "2001:db8:231::2"
ROUTER_LAN6 = "2001:db8:231::1"
ROUTER_WAN6 = "2001:db8:1::1"
OUTSIDE6 = "2001:db8:1::2"
PORT = 59394
# How the pinhole rule names the PC's address: nft's raw match on the IPv6
# destination.
PC6_MATCH = "0x20010db8023100000000000000000002"

MINIUPNPD_CONF = """
ext_ifname=wan0
listening_ip=lan0
http_port=0
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
upnp_table_name=filter
upnp_nat_table_name=filter
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07f
allow 1024-65535 192.168.231.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""

check = netns_lab.check


def pinhole_rules(lab, router, port):
    """The router's pinhole rules for the PC's address and port."""
    listing = lab.ns(router, ["nft", "list", "chain", "inet", "filter", "miniupnpd"]).stdout
    return [line.strip() for line in listing.splitlines()
            if PC6_MATCH in line and "dport %d " % port in line]


def listener6(lab, pc, port):
    """An IPv6-only listener on the PC that greets with "hello" (the port's
    IPv4 side stays free for the gateway)."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
            "s.bind(('::', int(sys.argv[1]))); s.listen(8); print('ready', flush=True)\n"
            "while True:\n"
            "    c,_=s.accept(); c.sendall(b'hello'); c.close()\n")
    process = lab.start(pc, [sys.executable, "-c", code, str(port)])
    line = process.stdout.readline()
    if line.strip() != "ready":
        raise RuntimeError("IPv6 listener did not start: %s" % line)
    return process


def log_text(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        return log.read()


def by_hand(lab, ctl, helper, pc, router, outside):
    print("--- obgwctl and the port-mapping helper")
    status = None
    for _ in range(10):
        status = lab.ns(pc, ctl + ["upnp", "status"], check=False)
        if status.returncode == 0:
            break
        time.sleep(0.3)
    print(status.stdout.rstrip())
    check(status.returncode == 0 and "ipv6 pinholes: yes, to %s" % PC6 in status.stdout,
          "obgwctl upnp status: the router takes pinholes, for the PC's global address")

    port = PORT + 1
    greeter = listener6(lab, pc, port)
    check(not lab.connects(outside, PC6, port), "the router's firewall keeps IPv6 out before any pinhole")
    listener = lab.start(pc, [helper, str(port), str(port), "--router", "--name", "Media Gateway"],
                         stdin=subprocess.PIPE)
    line = listener.stdout.readline().strip()
    print(line)
    check(line == "bound %d" % port, "the helper binds with the router mapping")
    rules = pinhole_rules(lab, router, port)
    print("\n".join(rules))
    check(len(rules) == 1, "the router holds one pinhole for the PC's address and port")
    check(lab.connects(outside, PC6, port), "the outside host reaches the PC over IPv6 through the pinhole")
    listener.stdin.close()
    line = listener.stdout.readline().strip()
    check(line == "closed 1", "the helper closes with its mappings")
    listener.wait(timeout=30)
    check(not pinhole_rules(lab, router, port), "closing deletes the pinhole")
    check(not lab.connects(outside, PC6, port), "the outside host no longer gets in over IPv6")
    greeter.terminate()
    greeter.wait(timeout=10)


def gateway_run(lab, bin_dir, pc, router, log_path):
    print("--- the gateway")
    # The refresh every few seconds shows the renewal within the test.
    gw = gateway_fixture.ServiceGateway(bin_dir, "obgw-pinhole-", 10, StaticExternalPort=str(PORT),
                                        ResumeWaitTime="20", PeriodicPortReopen="4")
    gw.ctl("reg", "delete", gateway_fixture.KEY, "ExternalIPAddress")
    gw.namespace = pc
    opened = "IPv6: the router lets TCP port %d through to [%s]" % (PORT, PC6)
    try:
        gw.start()
        check(len(pinhole_rules(lab, router, PORT)) == 1, "the gateway's start opens the pinhole")
        gw.wait_for(lambda: any(text.startswith(opened) for text in gw.texts("information")),
                    "the pinhole's information event")
        check(True, "an information event tells the pinhole")
        shown = subprocess.run([os.path.join(bin_dir, "obgwctl"), "status"], env=gw.env, capture_output=True,
                               text=True, timeout=60)
        print(shown.stdout.rstrip())
        check("pinhole open on the router for port %d to [%s], lease 3600 s" % (PORT, PC6) in shown.stdout,
              "obgwctl status shows the pinhole")

        updates = log_text(log_path).count("#UpdatePinhole")
        gw.wait_for(lambda: log_text(log_path).count("#UpdatePinhole") > updates, "a pinhole renewal")
        check(True, "the refresh renews the pinhole")
        check(len(pinhole_rules(lab, router, PORT)) == 1, "renewed, still one pinhole")

        gw.signal(signal.SIGUSR1)
        check(netns_lab.wait_until(lambda: not pinhole_rules(lab, router, PORT), 30), "suspend deletes the pinhole")
        started = gw.count(100)
        gw.signal(signal.SIGUSR2)
        gw.wait_for(lambda: gw.count(100) > started, "event 100 after resume", timeout=60)
        check(len(pinhole_rules(lab, router, PORT)) == 1, "resume opens the pinhole again")
        texts = [text for text in gw.texts("information") if text.startswith("IPv6:")]
        check(len(texts) == 1, "the same outcome is told once, not at every refresh and resume: %r" % texts)

        gw.assert_clean_stop()
        check(not pinhole_rules(lab, router, PORT), "stop deletes the pinhole")
    except AssertionError as failure:
        check(False, str(failure))
    finally:
        gw.cleanup()


def main():
    bin_dir, _ = gateway_fixture.bin_argument()
    ctl = [os.path.join(bin_dir, "obgwctl")]
    helper = os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "tests", "portmap_listen")
    netns_lab.skip_unless_namespaces_work()
    miniupnpd = shutil.which("miniupnpd") or "/usr/sbin/miniupnpd"
    if not os.path.exists(miniupnpd):
        print("SKIP: miniupnpd not installed (scripts/install-deps installs miniupnpd-nftables)")
        return netns_lab.SKIP

    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-pinhole-")
    try:
        pc, router, outside = netns_lab.router_lab(lab, LAN_PC, LAN_ROUTER, WAN_ROUTER, WAN_OUTSIDE)
        for ns, device, address in ((pc, "pc0", PC6), (router, "lan0", ROUTER_LAN6), (router, "wan0", ROUTER_WAN6),
                                    (outside, "out0", OUTSIDE6)):
            lab.ns(ns, ["ip", "-6", "addr", "add", address + "/64", "dev", device, "nodad"])
        lab.ns(pc, ["ip", "-6", "route", "add", "default", "via", ROUTER_LAN6])
        lab.ns(outside, ["ip", "-6", "route", "add", "default", "via", ROUTER_WAN6])
        lab.ns(router, ["sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"])
        daemon, log_path = netns_lab.start_miniupnpd(lab, router, ROUTER_RULES, MINIUPNPD_CONF, work)
        ready = netns_lab.wait_until(lambda: daemon.poll() is not None or "HTTP IPv6 address" in log_text(log_path),
                                     10)
        check(daemon.poll() is None and ready, "miniupnpd runs with IPv6")
        if not os.path.exists(helper):
            check(False, "helper %s is built" % helper)
        else:
            by_hand(lab, ctl, helper, pc, router, outside)
        gateway_run(lab, bin_dir, pc, router, log_path)
        if netns_lab.failures:
            print("--- miniupnpd\n" + "\n".join(line for line in log_text(log_path).splitlines()
                                               if "SSDP" not in line)[-6000:])
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
    return netns_lab.summary()


if __name__ == "__main__":
    sys.exit(main())
