#!/usr/bin/env python3
"""The real obgw with presence on, signed in to Debian's ejabberd instead of
Prosody (ejabberd_fixture.py: client port on 127.0.0.1, mod_sic, PEP, ping,
accounts made with ejabberdctl's register against the test's own node): the
sign-in (event 104, "$ExternalIPAddress" as ejabberd's mod_sic reports it) and
an address request of a second account through `obgw-client locate`, whose
sealed record opens to "https://" + address + ":" + port; with remote access
off the answer is "Status_DisallowedByConsole". A killed and restarted server
gives 107, a re-login and 109, and the address request works again. The gateway and the client
speak only standard XMPP and our own namespace, so any such server serves.

The gateway runs without "ExternalIPAddress", so that it learns the address
from the server; its router probe would then search the network, so the test
runs in a network namespace of its own with only loopback (re-executed under
`unshare --net`). Where no namespace can be made (not root) "ExternalIPAddress"
is set to 127.0.0.1 instead. Exits 77 where ejabberd cannot run."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ejabberd_fixture  # noqa: E402
import gateway_fixture  # noqa: E402

BIN = None
NETNS_MARK = "OBGW_EJABBERD_TEST_NETNS"
PRIVATE_NETWORK = False
GW_PASSWORD = "gw-Pa55word"
ALICE_PASSWORD = "alice-Pa55word"
RECORD_KEY = os.urandom(16).hex()
# Bounds for "soon" on a shared machine: generous, never a speed check.
SLACK = 60
LOCATE_TIMEOUT = 20
RECONNECT_INTERVAL = 3


class Gateway(gateway_fixture.Gateway):
    """obgw in a console run (/Debug=) on a temporary system root, presence on,
    signed in to `server`."""

    def __init__(self, server):
        super().__init__(BIN, "obgw-ejabberd-gw-", "Debug", ejabberd_fixture.free_port(), SLACK)
        self.server = server
        # On the host's network a router probe would leave loopback.
        values, scrambled = gateway_fixture.presence_settings(
            server, GW_PASSWORD, RECORD_KEY, port=self.port,
            external_address=None if PRIVATE_NETWORK else "127.0.0.1")
        values.update({"DeviceDiscoveryInterface": "127.0.0.1", "DeviceDiscoveryWait": "1500",
                       "ParleyAppGUID": "obgw", "ParleyPingInterval": "1000",
                       "ParleyReconnectInterval": str(RECONNECT_INTERVAL)})
        self.configure(values, scrambled)

    def start(self):
        """Started, signed in (104) and listening (100)."""
        super().start(hint="; see " + self.server.log)

    def locate(self):
        """obgw-client --presence FILE locate as alice: (exit status, stdout, stderr)."""
        return self.locate_as(self.server, "alice", ALICE_PASSWORD, RECORD_KEY, LOCATE_TIMEOUT)


class EjabberdPresenceTest(unittest.TestCase):
    def setUp(self):
        self.server = ejabberd_fixture.EjabberdServer()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.server.write_config()
        self.server.register("gw", GW_PASSWORD)
        self.server.register("alice", ALICE_PASSWORD)
        self.server.start()
        print("ejabberd listened %.1f s after its start" % self.server.startup_seconds, file=sys.stderr)
        self.gw = Gateway(self.server)
        self.addCleanup(self.gw.cleanup)

    def test_sign_in_and_address_request(self):
        self.gw.start()
        ids = [e["id"] for e in self.gw.events()]
        self.assertEqual(ids.count(104), 1, self.gw.summary())
        self.assertNotIn(105, ids)
        # What ejabberd's mod_sic tells the gateway on loopback (without a
        # namespace of our own it is the configured one).
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")

        self.gw.assert_located(self)

        # The status answer travels through ejabberd as an IQ error.
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.ctl("remote-access", "off")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out, err), (4, "", "obgw-client: the gateway answered Status_DisallowedByConsole\n"))
        self.gw.ctl("remote-access", "on")
        self.gw.assert_located(self)

        self.assertEqual([e for e in self.gw.events() if e["type"] == "error"], [])
        self.gw.assert_clean_stop()

    def test_restarted_server_gives_107_then_a_relogin_and_109(self):
        self.gw.start()
        # Written again by the re-login, not left over from the sign-in.
        self.gw.reg("$ExternalIPAddress", "0.0.0.0")
        before = len(self.gw.events())
        self.server.kill()
        self.gw.wait_for(lambda: self.gw.first(107, before) is not None, "event 107")
        # The same node and Mnesia data: the accounts are still there.
        self.server.start()
        self.gw.wait_for(lambda: self.gw.first(109, before) is not None, "event 109",
                         timeout=RECONNECT_INTERVAL + SLACK)
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.gw.assert_located(self)
        self.gw.assert_clean_stop()


def main():
    global BIN, PRIVATE_NETWORK
    BIN, rest = gateway_fixture.bin_argument()
    why = ejabberd_fixture.ejabberd_available()
    if why:
        print("SKIP: ejabberd cannot run here: " + why, file=sys.stderr)
        return ejabberd_fixture.SKIP
    gateway_fixture.add_sbin_to_path()
    PRIVATE_NETWORK = gateway_fixture.enter_private_network(NETNS_MARK)
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
