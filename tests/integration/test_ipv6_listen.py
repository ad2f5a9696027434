#!/usr/bin/env python3
"""The gateway reached over IPv6, in network namespaces.

The gateway's namespace "pc" has a host firewall that drops what it does not
accept; an "outside" namespace has IPv6 only, a "lan" namespace IPv4 only,
each joined to "pc" by a veth pair. The gateway opens its port in the
firewall for both families on its own; obgw-client logs in from either side
on the same port, clear text is reported with the client's address in its
usual form, and the openings go with the gateway.
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import netns_lab  # noqa: E402

PC6 = "fd00:1::1"
OUTSIDE6 = "fd00:1::2"
PC4 = "10.233.0.1"
LAN4 = "10.233.0.2"

# A host firewall as an administrator writes it: loopback, answers and the
# neighbour discovery IPv6 needs; everything else is dropped.
HOST_FIREWALL = """
table inet hostfw {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
    ct state established,related accept
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } accept
  }
}
"""

BIN = None


class NamespaceGateway(gateway_fixture.ServiceGateway):
    """The service in the lab's "pc" namespace, presence off. No external
    address is configured, so that it looks for the firewall on this PC's
    addresses (the router probe finds nothing in the lab)."""

    def __init__(self, bin_dir, namespace):
        super().__init__(bin_dir, "obgw-ipv6-", 30, ExternalIPAddress="")
        self.namespace = namespace


def clear_text(lab, namespace, host, port):
    """Sends a clear-text request from the namespace; True when it got through to the gateway (which
    then closes the connection without an answer)."""
    code = ("import socket,sys\n"
            "try:\n"
            "    c=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)\n"
            "    c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); sys.exit(0 if c.recv(1)==b'' else 1)\n"
            "except OSError:\n"
            "    sys.exit(1)\n")
    return lab.ns(namespace, [sys.executable, "-c", code, host, str(port)], check=False).returncode == 0


def tagged_rules(lab, namespace):
    listing = lab.ns(namespace, ["nft", "list", "ruleset"]).stdout
    return [line.strip() for line in listing.splitlines() if 'comment "obgw ' in line]


class IPv6ListenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netns_lab.Lab()
        cls.pc = cls.lab.namespace("pc")
        cls.outside = cls.lab.namespace("outside")
        cls.lan = cls.lab.namespace("lan")
        cls.lab.link(cls.pc, "pc6", PC6 + "/64", cls.outside, "out0", OUTSIDE6 + "/64")
        cls.lab.link(cls.pc, "pc4", PC4 + "/24", cls.lan, "lan0", LAN4 + "/24")
        # The outside has IPv6 only: no IPv4 address, no IPv4 route.
        cls.lab.ns(cls.pc, ["nft", "-f", "-"], input=HOST_FIREWALL)
        cls.gw = NamespaceGateway(BIN, cls.pc)
        cls.credentials, _ = cls.gw.add_client("remote")
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.cleanup()
        finally:
            cls.lab.close()

    def client(self, namespace, host, *commands):
        return self.lab.ns(namespace, [os.path.join(BIN, "obgw-client"), "--credentials", self.credentials,
                                       "--host", host, "--port", str(self.gw.port), "--quiet", *commands],
                           check=False, timeout=60)

    def test_1_opening_covers_both_families(self):
        rules = tagged_rules(self.lab, self.pc)
        print("\n".join(rules))
        self.assertTrue(any("meta nfproto ipv6" in rule and "dport %d" % self.gw.port in rule for rule in rules),
                        rules)
        self.assertTrue(any("ip daddr %s" % PC4 in rule for rule in rules), rules)
        # Nothing else got through the firewall: another port stays shut for IPv6.
        self.assertFalse(clear_text(self.lab, self.outside, PC6, self.gw.port + 1))

    def test_2_ipv6_client_logs_in_and_is_named_in_rfc5952_text(self):
        for host in (PC6, "[%s]" % PC6):
            result = self.client(self.outside, host, "login", "logout")
            self.assertEqual(result.returncode, 0, "%s: %s%s" % (host, result.stdout, result.stderr))
        self.assertTrue(clear_text(self.lab, self.outside, PC6, self.gw.port))
        self.gw.wait_for_event("warning", "Non-SSL access attempted from host: %s" % OUTSIDE6)

    def test_3_ipv4_client_on_the_same_port_is_named_as_before(self):
        result = self.client(self.lan, PC4, "login", "logout")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(clear_text(self.lab, self.lan, PC4, self.gw.port))
        # Dotted, never the ::ffff: form the dual-stack socket sees.
        self.gw.wait_for_event("warning", "Non-SSL access attempted from host: %s" % LAN4)
        self.assertFalse(any("::ffff:" in text for text in self.gw.texts("warning")), self.gw.texts("warning"))

    def test_4_stopping_removes_every_opening(self):
        self.gw.assert_clean_stop()
        self.assertEqual(tagged_rules(self.lab, self.pc), [])


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    netns_lab.skip_unless_namespaces_work()
    probe = socket.has_ipv6 and os.path.exists("/proc/net/if_inet6")
    if not probe:
        print("SKIP: this kernel has no IPv6")
        return netns_lab.SKIP
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
