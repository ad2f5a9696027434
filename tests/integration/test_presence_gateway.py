#!/usr/bin/env python3
"""The real obgw with presence publishing on, against a real Prosody that the
test starts itself (prosody_fixture.py: client port on 127.0.0.1, mod_ipcheck,
accounts made with prosodyctl): the sign-in (event 104, "$ExternalIPAddress"
learned from the server), address requests of a second XMPP account through
`obgw-client locate` (the opened record, remote access off and on), the
re-login after the server was killed and restarted (107, 109), the standby
sign-out and re-login (108, 109), the start-up failures (105, 6002) and a stop
during a waiting re-login.

The gateway is started without "ExternalIPAddress" so that it learns its
address from the server; its router probe would then search the network, so
the whole test runs in a network namespace of its own that has only loopback
(re-executed under `unshare --net`). Where no namespace can be made (not root),
or with OBGW_PRESENCE_TEST_NETNS=0, it runs on the host's loopback with
"ExternalIPAddress" set to 127.0.0.1 instead. Exits 77 where Prosody cannot run."""

import os
import signal
import subprocess
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import prosody_fixture  # noqa: E402

BIN = None
# Set in the re-executed test that runs inside its own network namespace.
NETNS_MARK = "OBGW_PRESENCE_TEST_NETNS"
PRIVATE_NETWORK = False
GATEWAY_PASSWORD = "gw-secret"
CLIENT_PASSWORD = "alice-secret"
RECORD_KEY = "00112233445566778899AABBCCDDEEFF"
OTHER_RECORD_KEY = "FFEEDDCCBBAA99887766554433221100"
RECONNECT_INTERVAL = 3
SUSPEND_RECONNECT_INTERVAL = 2
# Bounds for "soon" on a shared machine: generous, never a speed check.
SLACK = 20
# obgw-client's own wait for the gateway's presence and answer.
LOCATE_TIMEOUT = 15

# The codes the run stops with (events 105 and 6002, service status record).
NOT_AUTHORIZED = 0x20003004
CERTIFICATE_REJECTED = 0x20003005
PARLEY_ID_INVALID = 0x40000007
PARLEY_PASSWD_INVALID = 0x40000004

gateway_fixture.add_sbin_to_path()


def event_time(event):
    return datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


class Gateway(gateway_fixture.Gateway):
    """obgw as a service on a temporary system root and a free loopback port,
    presence on, signed in to `server`. A setting given as None is left
    unset; as a 1-tuple (text,), it is stored scrambled."""

    def __init__(self, server, **settings):
        super().__init__(BIN, "obgw-presence-", "Service", prosody_fixture.free_port(), SLACK)
        self.server = server
        # On the host's network a router probe would leave loopback.
        values, scrambled = gateway_fixture.presence_settings(
            server, GATEWAY_PASSWORD, RECORD_KEY, port=self.port,
            external_address=None if PRIVATE_NETWORK else "127.0.0.1")
        values.update({
            "AccessEventSource": "gwaccess", "ParleyAppGUID": "obgw-test", "ParleyPingInterval": "1000",
            "ParleyReconnectInterval": str(RECONNECT_INTERVAL),
            "ParleySuspendReconnectInterval": str(SUSPEND_RECONNECT_INTERVAL),
        })
        for name, value in settings.items():
            scrambled.pop(name, None)
            values.pop(name, None)
            if value is None:
                continue
            if isinstance(value, tuple):
                scrambled[name] = value[0]
            else:
                values[name] = value
        self.configure(values, scrambled)

    def locate(self, record_key=RECORD_KEY, account="alice", password=CLIENT_PASSWORD):
        """obgw-client --presence FILE locate: (exit status, stdout, stderr)."""
        return self.locate_as(self.server, account, password, record_key, LOCATE_TIMEOUT)


def new_server(add_cleanup):
    """A Prosody of the test's own with the gateway's and a client's account."""
    server = prosody_fixture.ProsodyServer()
    add_cleanup(server.__exit__, None, None, None)
    server.write_config()
    server.register("gw", GATEWAY_PASSWORD)
    server.register("alice", CLIENT_PASSWORD)
    server.start()
    return server


def new_gateway(test, server, **settings):
    gw = Gateway(server, **settings)
    test.addCleanup(gw.cleanup)
    return gw


class SignedInGatewayTest(unittest.TestCase):
    """One server and one signed-in gateway: sign-in, address requests, the
    standby sign-out and re-login."""

    @classmethod
    def setUpClass(cls):
        cls.server = new_server(cls.addClassCleanup)
        cls.gw = Gateway(cls.server)
        cls.addClassCleanup(cls.gw.cleanup)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        # After all that, a clean stop (under the sanitizers: no report).
        cls.gw.assert_clean_stop()

    def test_sign_in_reports_104_and_writes_the_external_address(self):
        self.assertEqual(self.gw.count(104), 1, self.gw.summary())
        self.assertEqual(self.gw.count(105), 0, self.gw.summary())
        self.assertEqual(self.gw.first(100)["strings"], [str(self.gw.port)])
        # What the XMPP server sees of the gateway on loopback.
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.assertEqual([e for e in self.gw.events() if e["type"] == "error"], [])

    def test_address_request_follows_the_remote_access_setting(self):
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.assert_located(self)

        # A client without the record key gets nothing it can open.
        code, out, _ = self.gw.locate(record_key=OTHER_RECORD_KEY)
        self.assertEqual((code, out), (1, ""))

        self.gw.ctl("remote-access", "off")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out, err),
                         (4, "", "obgw-client: the gateway answered Status_DisallowedByConsole\n"))

        self.gw.ctl("remote-access", "on")
        self.gw.assert_located(self)

    def test_standby_signs_out_and_signs_in_again_after_the_fixed_delay(self):
        before = len(self.gw.events())
        listening = self.gw.count(100)
        self.gw.proc.send_signal(signal.SIGUSR1)
        self.gw.wait_for(lambda: self.gw.first(108, before) is not None, "event 108")
        self.gw.proc.send_signal(signal.SIGUSR2)
        self.gw.wait_for(lambda: self.gw.first(109, before) is not None, "event 109",
                         timeout=SUSPEND_RECONNECT_INTERVAL + SLACK)
        self.gw.wait_for(lambda: self.gw.count(100) > listening, "event 100 of the resumed listener")
        standby, relogin = self.gw.first(108, before), self.gw.first(109, before)
        # The delay is honoured (timestamps have milliseconds).
        self.assertGreaterEqual(event_time(relogin) - event_time(standby), SUSPEND_RECONNECT_INTERVAL - 0.05)
        self.assertIsNone(self.gw.first(107, before), self.gw.summary())
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.gw.assert_located(self)


class ServerLossTest(unittest.TestCase):
    """The XMPP server goes away under a signed-in gateway."""

    def setUp(self):
        self.server = new_server(self.addCleanup)

    def test_killed_and_restarted_server_gives_107_then_a_relogin_and_109(self):
        gw = new_gateway(self, self.server)
        gw.start()
        gw.assert_located(self)
        if PRIVATE_NETWORK:
            # Written again by the re-login, not left over from the sign-in. (A
            # configured address is kept as it is.)
            gw.reg("$ExternalIPAddress", "0.0.0.0")
        before = len(gw.events())

        self.server.kill()
        gw.wait_for(lambda: gw.first(107, before) is not None, "event 107")
        self.server.start()
        gw.wait_for(lambda: gw.first(109, before) is not None, "event 109",
                    timeout=RECONNECT_INTERVAL + SLACK)
        self.assertEqual(gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.assertIsNone(gw.first(108, before), gw.summary())
        # Registered as provider again: requests are answered.
        gw.assert_located(self)
        gw.assert_clean_stop()
        self.assertEqual(gw.count(101), 1)

    def test_stop_during_a_waiting_relogin_ends_the_run(self):
        gw = new_gateway(self, self.server, ParleyReconnectInterval="600")
        gw.start()
        before = len(gw.events())
        self.server.kill()
        gw.wait_for(lambda: gw.first(107, before) is not None, "event 107")
        time.sleep(0.5)  # inside the re-login's wait
        seconds = gw.assert_clean_stop()
        self.assertLess(seconds, SLACK)
        self.assertEqual(gw.count(101), 1, gw.summary())
        self.assertIsNone(gw.first(109, before), gw.summary())


class StartFailureTest(unittest.TestCase):
    def test_presence_faults_stop_the_run_with_their_code(self):
        server = new_server(self.addCleanup)
        cases = [
            # (what, settings, event id, event strings, stop code)
            ("wrong password", {"ParleyPasswd": ("not-the-password",)}, 105, [str(NOT_AUTHORIZED)],
             NOT_AUTHORIZED),
            ("other certificate pinned", {"ParleyCertFingerprint": "00" * 32}, 105, [str(CERTIFICATE_REJECTED)],
             CERTIFICATE_REJECTED),
            ("ParleyID missing", {"ParleyID": None}, 6002, ["ParleyID"], PARLEY_ID_INVALID),
            ("ParleyID not scrambled", {"ParleyID": "gw@" + server.domain}, 6002, ["ParleyID"], PARLEY_ID_INVALID),
            ("ParleyPasswd missing", {"ParleyPasswd": None}, 6002, ["ParleyPasswd"], PARLEY_PASSWD_INVALID),
        ]
        for what, settings, event_id, strings, code in cases:
            with self.subTest(what):
                gw = new_gateway(self, server, **settings)
                gw.launch()
                try:
                    status = gw.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail("obgw still runs; events %r" % gw.summary())
                self.assertNotEqual(status, 0)
                errors = gw.errors()
                self.assertFalse(gateway_fixture.sanitizer_report(errors), errors)
                ids = [e["id"] for e in gw.events()]
                self.assertIn(event_id, ids, gw.summary())
                self.assertEqual(next(e for e in gw.events() if e["id"] == event_id)["strings"], strings)
                for never in (100, 104, 106):
                    self.assertNotIn(never, ids, gw.summary())
                record = gw.status()
                self.assertIsNotNone(record)
                self.assertEqual((record["state"], record["win32ExitCode"], record["serviceSpecificExitCode"]),
                                 (1, 1066, code))


def main():
    global BIN, PRIVATE_NETWORK
    BIN, rest = gateway_fixture.bin_argument()
    why = prosody_fixture.prosody_available()
    if why:
        print("SKIP: " + why)
        return prosody_fixture.SKIP
    PRIVATE_NETWORK = gateway_fixture.enter_private_network(NETNS_MARK)
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
