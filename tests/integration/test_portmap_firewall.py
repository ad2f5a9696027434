#!/usr/bin/env python3
"""The firewall control against a real host firewall, in network namespaces.

A server namespace with a dropping input chain, and a client namespace joined
to it by a veth pair. For an nftables chain of policy drop, for iptables'
"-P INPUT DROP", and for both at once (an accept in one base chain does not
override a drop in the other), "obgwctl firewall" must find the firewall
active, open the port so that the client's connection comes in, over IPv4
and IPv6 alike (ip6tables' "-P INPUT DROP" joins iptables'), and close it
so that the connection is blocked again.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_lab  # noqa: E402

SERVER = "10.231.0.1"
CLIENT = "10.231.0.2"
SERVER6 = "fd00:231::1"
CLIENT6 = "fd00:231::2"
PORT = 59392

# The tagged rules of one opening: IPv4 and IPv6 in the inet chain, one in
# each of iptables' ip and ip6 filter tables.
RULES_PER_OPENING = {"nftables": 2, "iptables": 2, "both": 4}

NFT_DROP = """
table inet hostfw {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
    ct state established,related accept
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
  }
}
"""

check = netns_lab.check


def set_up_firewall(lab, ns, kind):
    if kind in ("nftables", "both"):
        lab.ns(ns, ["nft", "-f", "-"], input=NFT_DROP)
    if kind in ("iptables", "both"):
        for program in ("iptables", "ip6tables"):
            lab.ns(ns, [program, "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"])
            lab.ns(ns, [program, "-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
                        "-j", "ACCEPT"])
            if program == "ip6tables":
                # Neighbour discovery, without which no IPv6 packet finds the server.
                lab.ns(ns, [program, "-A", "INPUT", "-p", "ipv6-icmp", "-j", "ACCEPT"])
            lab.ns(ns, [program, "-P", "INPUT", "DROP"])


def tagged_rules(lab, ns):
    """Our rules as nft and iptables show them."""
    listing = lab.ns(ns, ["nft", "list", "ruleset"]).stdout
    rules = [line.strip() for line in listing.splitlines() if 'comment "obgw ' in line]
    for program in ("iptables", "ip6tables"):
        saved = lab.ns(ns, [program, "-S"], check=False).stdout
        rules += [line.strip() for line in saved.splitlines() if '--comment "obgw ' in line]
    return rules


def scenario(lab, ctl, kind):
    print("--- firewall: %s" % kind)
    server = lab.namespace("srv-" + kind[:4])
    client = lab.namespace("cli-" + kind[:4])
    lab.link(server, "srv0", SERVER + "/24", client, "cli0", CLIENT + "/24")
    lab.ns(server, ["ip", "addr", "add", SERVER6 + "/64", "dev", "srv0", "nodad"])
    lab.ns(client, ["ip", "addr", "add", CLIENT6 + "/64", "dev", "cli0", "nodad"])
    lab.listener(server, SERVER, PORT)
    lab.listener(server, SERVER6, PORT)
    check(lab.connects(client, SERVER, PORT), "%s: connection comes in before the firewall is up" % kind)
    check(lab.connects(client, SERVER6, PORT), "%s: IPv6 connection comes in before the firewall is up" % kind)
    set_up_firewall(lab, server, kind)
    check(not lab.connects(client, SERVER, PORT), "%s: dropping firewall blocks the connection" % kind)
    check(not lab.connects(client, SERVER6, PORT), "%s: dropping firewall blocks IPv6 too" % kind)

    status = lab.ns(server, ctl + ["firewall", "status", SERVER, "127.0.0.1"], check=False)
    print(status.stdout.rstrip())
    check(status.returncode == 0, "%s: status answers" % kind)
    check("%s (srv0): active" % SERVER in status.stdout, "%s: active on the server address" % kind)
    check("127.0.0.1 (lo): inactive" in status.stdout, "%s: loopback accepted, so inactive there" % kind)

    description = "Media Gateway %d" % PORT
    opened = lab.ns(server, ctl + ["firewall", "open", SERVER, str(PORT), description], check=False)
    print(opened.stdout.rstrip())
    check(opened.returncode == 0, "%s: open answers 0" % kind)
    rules = tagged_rules(lab, server)
    print("\n".join(rules))
    chains = RULES_PER_OPENING[kind]
    check(len(rules) == chains, "%s: one tagged accept rule per blocking chain and family" % kind)
    check(all("obgw tcp %s:%d %s" % (SERVER, PORT, description) in rule for rule in rules),
          "%s: tag carries prefix, address, port and description" % kind)
    if kind != "nftables":
        saved = lab.ns(server, ["iptables", "-S", "INPUT"]).stdout.splitlines()
        first_rule = [line for line in saved if line.startswith("-A ")][0]
        check("--comment" in first_rule, "%s: written through iptables at the top of INPUT" % kind)
    check(lab.connects(client, SERVER, PORT), "%s: open port lets the connection in" % kind)
    check(lab.connects(client, SERVER6, PORT), "%s: open port lets the IPv6 connection in" % kind)
    check(not lab.connects(client, SERVER, PORT + 1), "%s: other ports stay blocked" % kind)

    again = lab.ns(server, ctl + ["firewall", "open", SERVER, str(PORT)], check=False)
    check(again.returncode == 1 and "already open" in again.stdout,
          "%s: opening again without overwrite is refused" % kind)
    again = lab.ns(server, ctl + ["firewall", "open", SERVER, str(PORT), "Renamed", "--overwrite"], check=False)
    rules = tagged_rules(lab, server)
    check(again.returncode == 0 and len(rules) == chains and all("Renamed" in rule for rule in rules),
          "%s: overwrite replaces our rule instead of adding one" % kind)

    closed = lab.ns(server, ctl + ["firewall", "close", SERVER, str(PORT)], check=False)
    check(closed.returncode == 0, "%s: close answers 0" % kind)
    check(tagged_rules(lab, server) == [], "%s: close removes every tagged rule" % kind)
    check(not lab.connects(client, SERVER, PORT), "%s: closed port blocks the connection again" % kind)
    check(not lab.connects(client, SERVER6, PORT), "%s: closed port blocks IPv6 again" % kind)

    # What a crashed run leaves behind goes with the sweep.
    lab.ns(server, ctl + ["firewall", "open", SERVER, str(PORT)])
    lab.ns(server, ctl + ["firewall", "open", SERVER, str(PORT + 1)])
    swept = lab.ns(server, ctl + ["firewall", "sweep"], check=False)
    print(swept.stdout.rstrip())
    check(swept.returncode == 0 and "removed %d opening rules" % (2 * chains) in swept.stdout,
          "%s: sweep removes every tagged rule" % kind)
    check(tagged_rules(lab, server) == [], "%s: nothing tagged is left" % kind)
    check(not lab.connects(client, SERVER, PORT), "%s: swept port is blocked" % kind)


def unprivileged(ctl):
    """Without CAP_NET_ADMIN the answer is a code, not a crash."""
    print("--- firewall: no permission")
    if not os.path.exists("/usr/bin/unshare"):
        return
    result = netns_lab.run(["unshare", "-U", "-r"] + ctl + ["firewall", "status", "127.0.0.1"], check=False)
    print(result.stdout.rstrip())
    if "Operation not permitted" in result.stderr and result.returncode != 1:
        return  # user namespaces are off: nothing to show
    check(result.returncode == 1 and "needs CAP_NET_ADMIN" in result.stdout,
          "no permission is reported as an answer code")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    ctl = [os.path.join(args.bin, "obgwctl")]
    netns_lab.skip_unless_namespaces_work()
    lab = netns_lab.Lab()
    try:
        for kind in ("nftables", "iptables", "both"):
            scenario(lab, ctl, kind)
            lab.close()
        unprivileged(ctl)
    finally:
        lab.close()
    return netns_lab.summary()


if __name__ == "__main__":
    sys.exit(main())
