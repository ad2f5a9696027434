#!/usr/bin/env python3
"""The gateway keeps its router mapping: a router that restarts with an empty
table, a mapping deleted or re-pointed behind its back, and an external
address the internet cannot reach.

Namespaces: a PC and a neighbour on the LAN (a bridge in the router), the
router, and an outside host on its WAN side. The router is Debian's
miniupnpd, by UPnP and then by PCP and NAT-PMP (UPnP off); for the external
address it is tests/integration/fake_igd.py, which maps whatever its WAN
address is (miniupnpd refuses to map behind another NAT).

1. Restart, with default settings: the daemon is killed, its forwarding
   rules flushed and it is started again; the outside host must reach the
   gateway again within 10 s of the daemon's start (the figure is printed),
   and an information event says the mapping was lost and made again.
2. With "PeriodicPortReopen" 8: the neighbour deletes the mapping (upnpc -d),
   and the next refresh makes it again (event 111); the neighbour maps the
   port to itself, and the next refresh takes it back (event 112).
3. A WAN address of 100.64.0.2: one warning event, the status line, the
   line of "obgwctl check" and the path of "obgwctl router status"; with a
   public-looking address none of them.
"""

import json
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

PC = "192.168.231.2"
NEIGHBOUR = "192.168.231.3"
ROUTER = "192.168.231.1"
WAN_ROUTER = "45.231.0.1"
WAN_OUTSIDE = "45.231.0.2"
PORT = 59392
# What the issue asks for: reachable again within this many seconds of the
# daemon's start. The bounded wait is the only timing the test holds to.
BACK_WITHIN = 10

RULES = """
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br0" oifname "wan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
"""

# secure_mode off: the neighbour may delete and re-point the PC's mapping,
# as any host on a LAN with such a router can. system_uptime off: the
# PCP/NAT-PMP epoch starts at 0 with the daemon, as after a router's reboot.
CONF = """
ext_ifname=wan0
listening_ip=br0
http_port=0
enable_upnp=%(upnp)s
enable_natpmp=%(natpmp)s
secure_mode=no
system_uptime=no
notify_interval=30
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07e
upnp_table_name=filter
upnp_nat_table_name=filter
allow 1024-65535 192.168.231.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""

check = netns_lab.check


def lan_lab(lab, wan_router, wan_outside):
    """PC and neighbour on the router's bridge br0; the outside host on wan0."""
    pc = lab.namespace("pc")
    neighbour = lab.namespace("nb")
    router = lab.namespace("router")
    outside = lab.namespace("outside")
    lab.ns(router, ["ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"])
    for host, ifname, port, address in ((pc, "pc0", "lan0", PC), (neighbour, "nb0", "lan1", NEIGHBOUR)):
        netns_lab.run(["ip", "link", "add", ifname, "netns", host, "type", "veth", "peer", "name", port,
                       "netns", router])
        lab.ns(host, ["ip", "addr", "add", address + "/24", "dev", ifname])
        lab.ns(host, ["ip", "link", "set", ifname, "up"])
        lab.ns(router, ["ip", "link", "set", port, "master", "br0"])
        lab.ns(router, ["ip", "link", "set", port, "up"])
        lab.ns(host, ["ip", "route", "add", "default", "via", ROUTER])
    lab.ns(router, ["ip", "addr", "add", ROUTER + "/24", "dev", "br0"])
    lab.ns(router, ["ip", "link", "set", "br0", "up"])
    lab.link(router, "wan0", wan_router + "/24", outside, "out0", wan_outside + "/24")
    lab.ns(router, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
    return pc, neighbour, router, outside


def reaches(lab, outside, wan, timeout=1.0):
    """A TLS handshake from the outside host through the router's WAN address."""
    code = ("import socket,ssl,sys\n"
            "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
            "try:\n"
            "    s=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))\n"
            "    c.wrap_socket(s).close(); sys.exit(0)\n"
            "except OSError:\n"
            "    sys.exit(1)\n")
    return lab.ns(outside, [sys.executable, "-c", code, wan, str(PORT), str(timeout)],
                  check=False).returncode == 0


class Daemon:
    """miniupnpd in the router namespace, which can be killed and started again."""

    def __init__(self, lab, router, work, upnp):
        self.lab, self.router, self.work = lab, router, work
        self.conf = os.path.join(work, "miniupnpd.conf")
        with open(self.conf, "w", encoding="ascii") as out:
            out.write(CONF % {"upnp": "yes" if upnp else "no", "natpmp": "no" if upnp else "yes"})
        self.log = os.path.join(work, "miniupnpd.log")
        self.process = None

    def start(self):
        with open(self.log, "a", encoding="utf-8") as log:
            self.process = self.lab.start(self.router, [shutil.which("miniupnpd") or "/usr/sbin/miniupnpd", "-d",
                                                        "-f", self.conf, "-P", os.path.join(self.work, "pid")],
                                          stdout=log)
        return time.monotonic()

    def kill(self):
        """As a crash or a power cut: no goodbye; then its rules go, as at a reboot."""
        self.process.kill()
        self.process.wait()
        for chain in ("miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"):
            self.lab.ns(self.router, ["nft", "flush", "chain", "inet", "filter", chain])

    def tail(self):
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return log.read()[-3000:]


def gateway(bin_dir, pc, **settings):
    gw = gateway_fixture.ServiceGateway(bin_dir, "obgw-keep-", 10, StaticExternalPort=str(PORT),
                                        ResumeWaitTime="20", **settings)
    gw.ctl("reg", "delete", gateway_fixture.KEY, "ExternalIPAddress")  # the router is probed
    gw.namespace = pc
    return gw


def status(gw):
    return json.loads(gw.ctl("status", "--json"))


def restart(lab, bin_dir, work, label, upnp, protocols):
    print("--- %s: the router restarts with an empty table" % label)
    pc, _, router, outside = lan_lab(lab, WAN_ROUTER, WAN_OUTSIDE)
    lab.ns(router, ["nft", "-f", "-"], input=RULES)
    daemon = Daemon(lab, router, work, upnp)
    up = daemon.start()
    time.sleep(1)  # the daemon joins its groups
    gw = gateway(bin_dir, pc, RouterProtocols=protocols)
    try:
        gw.start()
        check(netns_lab.wait_until(lambda: reaches(lab, outside, WAN_ROUTER), 20),
              "%s: the outside host reaches the gateway" % label)
        # A router that had been up for a while: its epoch (PCP, NAT-PMP)
        # then clearly goes back at the restart.
        time.sleep(max(0.0, up + 12 - time.monotonic()))
        daemon.kill()
        check(not reaches(lab, outside, WAN_ROUTER), "%s: the killed router forwards nothing" % label)
        started = daemon.start()
        back = netns_lab.wait_until(lambda: reaches(lab, outside, WAN_ROUTER), BACK_WITHIN, step=0.2)
        seconds = time.monotonic() - started
        print("%s: reachable again %.1f s after the daemon started" % (label, seconds))
        check(back, "%s: reachable again within %d s of the daemon's start" % (label, BACK_WITHIN))
        lost = [e for e in gw.events() if e["id"] == 111]
        check(len(lost) == 1 and "announced" in lost[0]["strings"][1],
              "%s: one event says the router had lost the mapping, noticed at its announcement: %r"
              % (label, [e["strings"] for e in lost]))
        kept = status(gw)["router"]["kept"]
        check(kept["lostRemade"] == 1 and kept["restartsNoticed"] >= 1,
              "%s: obgwctl status counts it: %r" % (label, kept))
        shown = gw.ctl("status")
        check("Kept:" in shown and "1 lost mapping(s) made again" in shown, "%s: the status line says so" % label)
        gw.assert_clean_stop()
    except AssertionError as failure:
        check(False, "%s: %s" % (label, failure))
    finally:
        gw.cleanup()
        if netns_lab.failures:
            print("--- miniupnpd\n" + daemon.tail())


def behind_its_back(lab, bin_dir, ctl, work):
    print("--- UPnP: the mapping deleted and re-pointed by another host")
    pc, neighbour, router, outside = lan_lab(lab, WAN_ROUTER, WAN_OUTSIDE)
    lab.ns(router, ["nft", "-f", "-"], input=RULES)
    daemon = Daemon(lab, router, work, True)
    daemon.start()
    time.sleep(1)
    gw = gateway(bin_dir, pc, PeriodicPortReopen="8")

    def mapped_to():
        shown = lab.ns(pc, ctl + ["upnp", "status", str(PORT)], check=False).stdout
        return shown

    try:
        gw.start()
        check(netns_lab.wait_until(lambda: reaches(lab, outside, WAN_ROUTER), 20), "the gateway is reachable")
        cases = [
            ("deleted", [["upnpc", "-d", str(PORT), "TCP"]], 111),
            ("re-pointed at the neighbour", [["upnpc", "-d", str(PORT), "TCP"],
                                             ["upnpc", "-a", NEIGHBOUR, str(PORT), str(PORT), "TCP"]], 112),
        ]
        for what, commands, event in cases:
            told = gw.count(event)
            for command in commands:
                lab.ns(neighbour, command, check=False)
            taken = mapped_to()
            check("mapped to %s:%d" % (PC, PORT) not in taken, "%s: the router no longer maps the PC (%s)"
                  % (what, taken.strip()))
            back = netns_lab.wait_until(lambda: "mapped to %s:%d" % (PC, PORT) in mapped_to(), 8 + 10, step=0.5)
            check(back, "%s: the next refresh maps the port to the PC again" % what)
            check(reaches(lab, outside, WAN_ROUTER), "%s: the outside host reaches the gateway again" % what)
            check(gw.count(event) == told + 1, "%s: event %d tells it: %r" % (what, event, [
                e["strings"] for e in gw.events() if e["id"] == event]))
        kept = status(gw)["router"]["kept"]
        check(kept["lostRemade"] == 1 and kept["takenBack"] == 1, "obgwctl status counts both: %r" % kept)
        gw.assert_clean_stop()
    except AssertionError as failure:
        check(False, "behind its back: %s" % failure)
    finally:
        gw.cleanup()
        if netns_lab.failures:
            print("--- miniupnpd\n" + daemon.tail())


def external_address(bin_dir, ctl, here):
    """One row per WAN address: whether the owner is warned."""
    rows = [("100.64.0.2", "100.64.0.1", True, "shared (carrier-grade NAT)"),
            (WAN_ROUTER, WAN_OUTSIDE, False, "public")]
    for wan, outside_address, warned, reach in rows:
        print("--- the router's external address %s" % wan)
        sub = netns_lab.Lab()
        gw = None
        try:
            pc, router, _ = netns_lab.router_lab(sub, PC, ROUTER, wan, outside_address)
            igd = sub.start(router, [sys.executable, os.path.join(here, "fake_igd.py"), ROUTER, wan])
            line = igd.stdout.readline()
            check(line.startswith("ready"), "the lab router serves: %r" % line)
            path = sub.ns(pc, ctl + ["router", "status", str(PORT)], check=False)
            print(path.stdout.rstrip())
            check("path: this PC %s -> router %s (UPnP) -> external address %s: %s" % (PC, ROUTER, wan, reach)
                  in path.stdout, "%s: obgwctl router status shows the path" % wan)
            check(("is not public" in path.stdout) == warned, "%s: and says whether the internet can reach it"
                  % wan)

            gw = gateway(bin_dir, pc, PeriodicPortReopen="5")
            gw.start()
            gw.wait_for(lambda: status(gw)["router"]["mapping"] is not None, "the mapping")
            time.sleep(12)  # two refreshes: the warning must not come again
            warnings = [e for e in gw.events() if e["id"] == 113]
            check(len(warnings) == (1 if warned else 0) and all(e["type"] == "warning" for e in warnings),
                  "%s: %s warning event: %r" % (wan, "one" if warned else "no", [e["message"] for e in warnings]))
            shown = gw.ctl("status")
            line = [text for text in shown.splitlines() if text.startswith("Reachable:")]
            expected = ("Reachable:    NO. The router's internet address (%s) is not public: this home is behind "
                        "another NAT" % wan)
            check((len(line) == 1 and line[0].startswith(expected)) if warned else not line,
                  "%s: the status line: %r" % (wan, line))
            check(("Path:         this PC %s -> router %s -> external address %s (%s)" % (PC, ROUTER, wan, reach))
                  in shown, "%s: obgwctl status shows the path" % wan)
            checked = subprocess.run(ctl + ["check", gateway_fixture.KEY], env=gw.env, capture_output=True,
                                     text=True, timeout=60)
            print(checked.stdout.rstrip())
            check(("is not public" in checked.stdout) == warned and (checked.returncode == 1) == warned,
                  "%s: obgwctl check says the same" % wan)
            gw.assert_clean_stop()
        except AssertionError as failure:
            check(False, "%s: %s" % (wan, failure))
        finally:
            if gw is not None:
                gw.cleanup()
            sub.close()


def main():
    bin_dir, _ = gateway_fixture.bin_argument()
    ctl = [os.path.join(bin_dir, "obgwctl")]
    here = os.path.dirname(os.path.abspath(__file__))
    netns_lab.skip_unless_namespaces_work()
    for tool in ("miniupnpd", "upnpc"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("SKIP: %s not installed (scripts/install-deps installs miniupnpd-nftables and miniupnpc)"
                  % tool)
            return netns_lab.SKIP
    rows = [("UPnP", True, "upnp pcp natpmp"), ("PCP", False, "upnp pcp natpmp"), ("NAT-PMP", False, "natpmp")]
    for label, upnp, protocols in rows:
        lab = netns_lab.Lab()
        work = tempfile.mkdtemp(prefix="obgw-keep-")
        try:
            restart(lab, bin_dir, work, label, upnp, protocols)
        finally:
            lab.close()
            shutil.rmtree(work, ignore_errors=True)
    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-keep-")
    try:
        behind_its_back(lab, bin_dir, ctl, work)
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
    external_address(bin_dir, ctl, here)
    return netns_lab.summary()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
