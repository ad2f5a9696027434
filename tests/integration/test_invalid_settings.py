#!/usr/bin/env python3
"""The real obgw with configuration values that do not fit their parameter:
each is reported once, at the start (error event 6003 naming the value and what
the gateway uses instead, and a line on stderr), and the gateway goes on with
the parameter's default: "StaticExternalPort" "abc" listens on 59392, never on
a port the system chooses; "MaxConnections" "0" serves 200 at once. Still once
after connections and a suspend and resume that read them again.

The default port must be the test's own: it runs in a network namespace of its
own where it can (re-executed under `unshare --net`); where it cannot, it exits
77 (skipped) when 59392 is taken on the host."""

import json
import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client  # noqa: E402
import gateway_fixture  # noqa: E402

BIN = None
NETNS_MARK = "OBGW_INVALID_SETTINGS_TEST_NETNS"
SKIP = 77
DEFAULT_PORT = 59392

# (parameter, the value stored, what event 6003 says of it)
MISFITS = [
    ("StaticExternalPort", "abc", '"abc" is not a whole number from 1 to 65535; the gateway uses 59392'),
    ("MaxConnections", "0", '"0" is not a whole number from 1 to 100000; the gateway uses 200'),
    ("FirstReadTimeout", "soon", '"soon" is not a whole number from 0 to 86400; the gateway uses 10'),
    ("RelayAllowedPorts", "80-", '"80-" is not a list of ports and ranges (e.g. 8200,8096-8099) or *; the gateway '
                                 "goes on as if it were missing (none: only the media servers found)"),
]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class InvalidSettingsTest(unittest.TestCase):
    def status(self, gw):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "status", "--json"], env=gw.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_each_misfit_is_reported_once_and_its_default_used(self):
        settings = {name: value for name, value, _ in MISFITS}
        gw = gateway_fixture.ServiceGateway(BIN, "obgw-invalid-", first_read_limit=settings.pop("FirstReadTimeout"),
                                            **settings)
        self.addCleanup(gw.cleanup)
        gw.start()
        self.assertEqual(gw.first(100)["strings"], [str(DEFAULT_PORT)], gw.summary())
        self.assertEqual(gw.reg_get("$ExternalPort"), str(DEFAULT_PORT))
        # Each connection reads "FirstReadTimeout" again.
        for _ in range(3):
            gateway_client.Connection(DEFAULT_PORT, timeout=gw.slack).close()
        self.assertEqual(self.status(gw)["connections"]["limit"], 200)

        # The resume reads the settings again and listens on the same port.
        gw.signal(signal.SIGUSR1)
        gw.wait_for(lambda: self.status(gw)["listening"] is None, "the suspended listener")
        gw.signal(signal.SIGUSR2)
        gw.wait_for(lambda: gw.count(100) == 2, "event 100 after the resume")
        self.assertEqual([e["strings"] for e in gw.events() if e["id"] == 100], [[str(DEFAULT_PORT)]] * 2)
        gateway_client.Connection(DEFAULT_PORT, timeout=gw.slack).close()

        reported = [e for e in gw.events() if e["id"] == 6003]
        self.assertEqual(sorted(e["strings"] for e in reported),
                         sorted([name, problem] for name, _, problem in MISFITS), gw.summary())
        for event in reported:
            self.assertEqual((event["type"], event["category"]), ("error", 2))
            self.assertEqual(event["message"], 'configuration parameter "%s" is invalid: %s' % tuple(event["strings"]))
        # The first events: nothing was served before they were told.
        self.assertEqual(sorted(e["id"] for e in gw.events()[:len(MISFITS)]), [6003] * len(MISFITS))
        errors = gw.errors()
        for name, _, problem in MISFITS:
            self.assertEqual(errors.count('obgw: configuration parameter "%s" is invalid: %s (obgwctl check)\n'
                                          % (name, problem)), 1, errors)
        gw.assert_clean_stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    gateway_fixture.add_sbin_to_path()
    if not gateway_fixture.enter_private_network(NETNS_MARK) and not port_is_free(DEFAULT_PORT):
        print("SKIP: port %d is taken on this host and no network namespace can be made" % DEFAULT_PORT)
        return SKIP
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
