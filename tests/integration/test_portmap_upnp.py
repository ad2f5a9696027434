#!/usr/bin/env python3
"""The router control against a real UPnP Internet gateway, in namespaces.

Three namespaces: a PC, a router and an outside host, joined by veth pairs.
The router runs Debian's miniupnpd (nftables build) as its IGD. The PC runs
"obgwctl upnp", which must find the router by SSDP multicast, map a port, see
the mapping, let a connection from the outside host to the router's WAN
address reach a listener on the PC, and remove the mapping again.

miniupnpd refuses private and test-range WAN addresses, so the WAN side gets
a public-looking address that exists only inside these namespaces: nothing
is routed out of them.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_lab  # noqa: E402

LAN_PC = "192.168.231.2"
LAN_ROUTER = "192.168.231.1"
WAN_ROUTER = "45.231.0.1"
WAN_OUTSIDE = "45.231.0.2"
PORT = 59392

# The chains miniupnpd fills, loaded before it starts; with its defaults it
# uses table "filter" of family inet for both filtering and NAT.
ROUTER_RULES = """
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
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

MINIUPNPD_CONF = """
ext_ifname=wan0
listening_ip=lan0
http_port=0
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
notify_interval=30
clean_ruleset_interval=600
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=filter
upnp_nat_table_name=filter
allow 1024-65535 192.168.231.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""

check = netns_lab.check


PC_FIREWALL = """
table inet pcfw {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
    ct state established,related accept
    udp sport 1900 accept
  }
}
"""


def bind_and_close(lab, ctl, helper, pc, outside):
    """The listener's combined operation with the real controls: a PC behind
    the router with its own dropping firewall."""
    print("--- bind with router and firewall")
    if not os.path.exists(helper):
        check(False, "helper %s is built" % helper)
        return
    lab.ns(pc, ["nft", "-f", "-"], input=PC_FIREWALL)
    # The router maps PORT already: the operation must take the next port.
    lab.ns(pc, ctl + ["upnp", "map", str(PORT), "someone else"])
    listener = lab.start(pc, [helper, str(PORT), str(PORT + 2), "--router", "--name", "Media Gateway",
                              "--firewall", LAN_PC], stdin=subprocess.PIPE)
    line = listener.stdout.readline().strip()
    print(line)
    check(line == "bound %d" % (PORT + 1), "the mapped port is skipped and the next one bound")
    port = PORT + 1
    seen = lab.ns(pc, ctl + ["upnp", "status", str(port)], check=False)
    check('mapped to %s:%d, "Media Gateway %d"' % (LAN_PC, port, port) in seen.stdout,
          "the router maps the bound port with display name and port")
    rules = [rule for rule in lab.ns(pc, ["nft", "list", "ruleset"]).stdout.splitlines() if "obgw tcp" in rule]
    # The inet chain gets the opening's IPv4 and IPv6 rules.
    check(len(rules) == 2 and all("obgw tcp %s:%d Media Gateway %d" % (LAN_PC, port, port) in r for r in rules),
          "the PC's firewall has the port open")
    check(lab.connects(outside, WAN_ROUTER, port), "the outside host reaches the listener through both")

    listener.stdin.close()
    line = listener.stdout.readline().strip()
    print(line)
    check(line == "closed 1", "the listener closes with its mappings")
    listener.wait(timeout=30)
    after = lab.ns(pc, ctl + ["upnp", "status", str(port)], check=False)
    check("port %d/tcp: not mapped" % port in after.stdout, "closing removes the router mapping")
    listing = lab.ns(pc, ["nft", "list", "ruleset"]).stdout
    check("obgw tcp" not in listing, "closing removes the firewall opening")

    # A range of one port that the router maps: mapping error 0x40000005.
    failed = lab.ns(pc, [helper, str(PORT), str(PORT), "--router", "--firewall", LAN_PC], check=False,
                    input="")
    print(failed.stdout.strip())
    check(failed.returncode == 1 and failed.stdout.strip() == "failed 1066 0x40000005",
          "every port mapped: 1066 with 0x40000005")
    lab.ns(pc, ctl + ["upnp", "unmap", str(PORT)])

    # A firewall that refuses after the router mapped the port: without
    # CAP_NET_ADMIN (a user namespace of its own) nft answers "not permitted",
    # and the router mapping just made must go again.
    refused = lab.ns(pc, ["unshare", "-U", "-r", helper, str(PORT + 3), str(PORT + 3), "--router", "--overwrite",
                          "--name", "Media Gateway", "--firewall", LAN_PC], check=False, input="")
    print(refused.stdout.strip())
    if refused.stdout.startswith("failed") or refused.stdout.startswith("bound"):
        check(refused.stdout.strip() == "failed 1066 0x20002004", "the firewall's refusal is the mapping error")
        after = lab.ns(pc, ctl + ["upnp", "status", str(PORT + 3)], check=False)
        check("port %d/tcp: not mapped" % (PORT + 3) in after.stdout, "the router mapping is rolled back")
    else:
        print("note: no user namespaces here, refusal case not shown: %s" % refused.stderr.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    ctl = [os.path.join(args.bin, "obgwctl")]
    helper = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "tests", "portmap_listen")
    netns_lab.skip_unless_namespaces_work()
    miniupnpd = shutil.which("miniupnpd") or "/usr/sbin/miniupnpd"
    if not os.path.exists(miniupnpd):
        print("SKIP: miniupnpd not installed (scripts/install-deps installs miniupnpd-nftables)")
        return netns_lab.SKIP

    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-upnp-")
    try:
        pc, router, outside = netns_lab.router_lab(lab, LAN_PC, LAN_ROUTER, WAN_ROUTER, WAN_OUTSIDE)
        daemon, log_path = netns_lab.start_miniupnpd(lab, router, ROUTER_RULES, MINIUPNPD_CONF, work)

        # The daemon needs a moment to join the SSDP group; discovery is retried.
        status = None
        for _ in range(10):
            status = lab.ns(pc, ctl + ["upnp", "status"], check=False)
            if status.returncode == 0 or daemon.poll() is not None:
                break
        print(status.stdout.rstrip())
        if daemon.poll() is not None:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                print(log.read())
        check(status.returncode == 0, "init finds the router by multicast")
        check(re.search(r"router: http://%s:\d+/" % re.escape(LAN_ROUTER), status.stdout) is not None,
              "the router's description URL is on its LAN address")
        check("lan address: %s" % LAN_PC in status.stdout, "the router sees the PC's LAN address")
        check("external address: %s" % WAN_ROUTER in status.stdout, "the router tells its WAN address")

        before = lab.ns(pc, ctl + ["upnp", "status", str(PORT)], check=False)
        print(before.stdout.rstrip())
        check(before.returncode == 0 and "port %d/tcp: not mapped" % PORT in before.stdout,
              "an unmapped port is no failure")

        lab.listener(pc, "0.0.0.0", PORT)
        check(not lab.connects(outside, WAN_ROUTER, PORT), "nothing reaches the PC before the mapping")

        description = "Media Gateway %d" % PORT
        mapped = lab.ns(pc, ctl + ["upnp", "map", str(PORT), description], check=False)
        print(mapped.stdout.rstrip())
        check(mapped.returncode == 0 and "answer 0 " in mapped.stdout, "openPort maps the port")

        seen = lab.ns(pc, ctl + ["upnp", "status", str(PORT)], check=False)
        print(seen.stdout.rstrip())
        check('port %d/tcp: mapped to %s:%d, "%s"' % (PORT, LAN_PC, PORT, description) in seen.stdout,
              "isExistPort sees the mapping with its client and description")
        check(lab.connects(outside, WAN_ROUTER, PORT), "the outside host reaches the PC's listener")

        unmapped = lab.ns(pc, ctl + ["upnp", "unmap", str(PORT)], check=False)
        print(unmapped.stdout.rstrip())
        check(unmapped.returncode == 0, "closePort answers 0")
        after = lab.ns(pc, ctl + ["upnp", "status", str(PORT)], check=False)
        check("port %d/tcp: not mapped" % PORT in after.stdout, "closePort removes the mapping")
        check(not lab.connects(outside, WAN_ROUTER, PORT), "the outside host no longer gets through")

        # Markup in a description must neither be lost nor reach the SOAP body as markup.
        marked = 'Media <Gw> & "Co"'
        lab.ns(pc, ctl + ["upnp", "map", str(PORT + 10), marked])
        shown = lab.ns(pc, ctl + ["upnp", "status", str(PORT + 10)], check=False)
        check('"%s"' % marked in shown.stdout, "a description with markup comes back intact")
        lab.ns(pc, ctl + ["upnp", "unmap", str(PORT + 10)])

        # A port the router refuses by its permission rules: its UPnP error reaches the caller.
        refused = lab.ns(pc, ctl + ["upnp", "map", "80", "low port"], check=False)
        print(refused.stdout.rstrip())
        check(refused.returncode == 1 and re.search(r"answer (606|718|729) ", refused.stdout) is not None,
              "a router refusal is passed through as its UPnP error code")

        bind_and_close(lab, ctl, helper, pc, outside)
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)

    # Without any router the discovery answers, and says none was found.
    lab = netns_lab.Lab()
    try:
        alone = lab.namespace("alone")
        lab.link(alone, "a0", "192.168.232.2/24", lab.namespace("void"), "v0", "192.168.232.1/24")
        # No route for the search yet (as at boot): still an answer, none found.
        unrouted = lab.ns(alone, ctl + ["upnp", "status"], check=False)
        print(unrouted.stdout.rstrip())
        check(unrouted.returncode == 1 and "router: none found" in unrouted.stdout,
              "no network yet: init answers, none found")
        lab.ns(alone, ["ip", "route", "add", "default", "via", "192.168.232.1"])
        none = lab.ns(alone, ctl + ["upnp", "status"], check=False)
        print(none.stdout.rstrip())
        check(none.returncode == 1 and "router: none found" in none.stdout, "no router: init answers, none found")
    finally:
        lab.close()

    return netns_lab.summary()


if __name__ == "__main__":
    sys.exit(main())
