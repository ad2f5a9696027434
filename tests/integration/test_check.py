#!/usr/bin/env python3
"""obgwctl check against a table of configurations (each a mistake that used to
pass unnoticed, plus a clean one): the lines it prints and its exit status; its
--relay-ports search sent from "DeviceDiscoveryInterface" as the gateway's is;
obgw itself saying on stderr why it cannot start; and event 100 naming the port
the gateway really listens on."""

import os
import socket
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from test_relay_ports import FakeMediaServer  # noqa: E402

BIN = None
KEY = "HKEY_LOCAL_MACHINE\\Software\\obgw"
CLEAN = [("EventSource", "gw"), ("AccessEventSource", "gw-access"), ("StaticExternalPort", "59400")]


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-check-")
        self.env = gateway_fixture.gateway_env(self.root)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, *args, program="obgwctl"):
        return subprocess.run([os.path.join(BIN, program), *args], env=self.env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)

    def reg(self, name, value, *options):
        result = self.run_program("reg", "set", KEY, name, value, *options)
        self.assertEqual(result.returncode, 0, result.stderr)

    def configure(self, values, max_client=("8", "--scramble-number")):
        for name, value in values:
            self.reg(name, value)
        if max_client is not None:
            self.reg("MaxClient", *max_client)

    def test_configurations(self):
        cases = [
            # (what, values besides CLEAN, MaxClient as set, the lines check prints, exit status)
            ("clean", [], ("8", "--scramble-number"), [KEY + ": no problems found"], 0),
            ("a port that is no number", [("StaticExternalPort", "abc")], ("8", "--scramble-number"),
             ['StaticExternalPort: "abc" is not a whole number from 1 to 65535; the gateway uses 59392'], 1),
            ("a port out of bounds", [("StaticExternalPort", "70000")], ("8", "--scramble-number"),
             ['StaticExternalPort: "70000" is not a whole number from 1 to 65535; the gateway uses 59392'], 1),
            ("a misspelt name", [("StaticExtrnalPort", "59401")], ("8", "--scramble-number"),
             ["StaticExtrnalPort: not a parameter of the gateway; did you mean StaticExternalPort?"], 1),
            ("a scrambled number stored plain", [], ("8",),
             ['MaxClient: "8" is stored plain; the gateway reads only a scrambled value (set it with '
              "--scramble-number); the gateway does not start"], 1),
            ("a required one missing", [], None,
             ["MaxClient: missing; the gateway does not start without it (obgwctl reg set '%s' MaxClient VALUE "
              "--scramble-number)" % KEY], 1),
            ("out of bounds after unscrambling", [], ("33", "--scramble-number"),
             ["MaxClient: 33 is out of bounds (1 to 32); the gateway does not start"], 1),
            ("presence on by a word that means off", [("UseParley", "off")], ("8", "--scramble-number"),
             ['UseParley: "off" turns presence publishing on (only exactly "0" turns it off)',
              "ParleyID: missing; required with presence publishing on (obgwctl reg set '%s' ParleyID VALUE "
              "--scramble)" % KEY,
              "ParleyPasswd: missing; required with presence publishing on (obgwctl reg set '%s' ParleyPasswd "
              "VALUE --scramble)" % KEY,
              "AddressRecordKey: missing; required with presence publishing on (obgwctl reg set '%s' "
              "AddressRecordKey VALUE --scramble)" % KEY], 1),
        ]
        for what, values, max_client, lines, status in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.root, "registry"), ignore_errors=True)
                self.configure(CLEAN + values, max_client)
                result = self.run_program("check", KEY)
                self.assertEqual((result.stdout.splitlines(), result.returncode), (lines, status), result.stderr)
        # The default key is the package's, and obgwctl's short root names are accepted.
        self.assertEqual(self.run_program("check").returncode, 1)
        self.assertEqual(self.run_program("check", "HKLM\\Software\\obgw").returncode, 1)

    def test_what_the_gateway_opens_besides(self):
        self.configure(CLEAN)
        missing = KEY + "-missing"
        result = self.run_program("check", missing)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, r"^%s: the key cannot be opened: .+\n$" % missing.replace("\\", "\\\\"))

        # A certificate store that is no folder, a registration database that cannot be opened.
        with open(os.path.join(self.root, "certstore"), "w", encoding="utf-8") as f:
            f.write("not a folder\n")
        database = os.path.join(self.root, "appdata", "Orbella Media Platform", "ObpsdbServer.dat")
        os.makedirs(os.path.dirname(database))
        os.symlink("ObpsdbServer.dat", database)  # a loop: ELOOP on open
        lines = self.run_program("check", KEY).stdout.splitlines()
        self.assertEqual(lines, ["certificate store %s/certstore: cannot be read: Not a directory" % self.root,
                                 "registration database %s: cannot be read: Too many levels of symbolic links"
                                 % database])

    def test_relay_ports_lists_what_the_relay_may_reach(self):
        for setting, first in (("8200, 8096-8099", 'relay ports: 8096-8099,8200 ("RelayAllowedPorts")'),
                               ("*", 'relay ports: every port ("RelayAllowedPorts")'),
                               ("80-", 'relay ports: "RelayAllowedPorts" is malformed and adds no port')):
            with self.subTest(setting=setting):
                self.configure([("EventSource", "gwsvc"), ("RelayAllowedPorts", setting)])
                result = self.run_program("check", "--relay-ports", KEY)
                lines = result.stdout.splitlines()
                relay = [line for line in lines if line.startswith("relay ports: ")]
                # After the problems (or the all-clear), then what a search found.
                self.assertEqual(relay[0], first, result.stdout)
                self.assertEqual(lines[-len(relay):], relay)
                self.assertTrue(relay[1:], result.stdout)

    def test_relay_ports_search_goes_out_on_the_configured_interface(self):
        # A media server that answers on loopback only: the routing table's
        # choice of interface never reaches it, the setting does.
        server = FakeMediaServer("check")
        self.addCleanup(server.close)
        self.configure([("EventSource", "gwsvc"), ("DeviceDiscoveryInterface", "127.0.0.1"),
                        ("DeviceDiscoveryWait", "1000")])
        result = self.run_program("check", "--relay-ports", KEY)
        self.assertIn("relay ports: %d (a media server on this PC)" % server.port, result.stdout.splitlines(),
                      result.stdout + result.stderr)

    def test_obgw_says_why_it_cannot_start(self):
        self.configure(CLEAN, max_client=("8",))
        cases = [
            # (options, what stderr holds)
            (["/Debug=x", "/RegRoot=HKLM\\Software\\obgw"],
             ['configuration key "HKLM\\Software\\obgw" cannot be opened', "written in full"]),
            (["/Service=x", "/RegRoot=%s-missing" % KEY], ['configuration key "%s-missing" cannot be opened' % KEY]),
            (["/Service=x", "/RegRoot=%s" % KEY], ['configuration parameter "MaxClient" is invalid']),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                result = self.run_program(*options, program="obgw")
                self.assertEqual(result.returncode, 1, result.stderr)
                for text in expected:
                    self.assertIn(text, result.stderr)

    def test_event_100_names_the_port_listened_on(self):
        # (A value that does not fit is replaced by the default port, never 0: test_invalid_settings.py.)
        gateway = gateway_fixture.ServiceGateway(BIN, "obgw-check-port-", first_read_limit=10)
        self.addCleanup(gateway.cleanup)
        gateway.start()
        port = int(gateway.first(100)["strings"][0])
        self.assertEqual(port, gateway.port)
        self.assertEqual(gateway.reg_get("$ExternalPort"), str(port))
        with socket.create_connection(("127.0.0.1", port), timeout=gateway.slack):
            pass
        gateway.assert_clean_stop()


if __name__ == "__main__":
    BIN, rest = gateway_fixture.bin_argument()
    sys.exit(gateway_fixture.run_unittests(rest))
