#!/usr/bin/env python3
"""A reload of the real obgw (SIGHUP, what `systemctl reload` sends): a
"RelayAllowedPorts" changed with `obgwctl reg set` is not used before it and
is used after it, on a connection that logged in before and stays open; one
event (115) names the change with its old and new value, and names a changed
setting that only a restart applies ("MaxConnections") without applying it."""

import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Client, GatewayConnections  # noqa: E402
from test_relay_ports import LocalServer  # noqa: E402

BIN = None


class ReloadTest(GatewayConnections, unittest.TestCase):
    def server(self, name):
        server = LocalServer(name)
        self.addCleanup(server.close)
        return server

    def reloaded(self, gw, count):
        gw.signal(signal.SIGHUP)
        gw.wait_for(lambda: gw.count(115) == count, "event 115 number %d" % count)
        return [e for e in gw.events() if e["id"] == 115][-1]

    def status_limit(self, gw):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "status", "--json"], env=gw.env,
                                capture_output=True, text=True, timeout=60)
        return json.loads(result.stdout)["connections"]["limit"]

    def check(self, gw):
        """obgwctl check of the gateway's key: the lines it prints."""
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "check", gateway_fixture.KEY], env=gw.env,
                                capture_output=True, text=True, timeout=60)
        return result.stdout.splitlines()

    def test_a_reload_applies_relay_ports_to_an_open_connection_and_tells_the_change(self):
        first = self.server("first")
        second = self.server("second")
        gw = gateway_fixture.RelayGateway(BIN, allowed_ports=str(first.port))
        gw.signal = lambda signum: gw.proc.send_signal(signum)
        self.addCleanup(gw.cleanup)
        client = Client(gw.add_client("alice")[1])
        other = Client(gw.add_client("bob")[1])
        gw.start()
        conn = self.connect_as(client, gw=gw)[0]
        self.assertEqual(conn.get(first.port, "/a")[::3], (200, b"first /a"))
        self.assertEqual(conn.get(second.port, "/a")[0], 403)

        both = "%d,%d" % (first.port, second.port)
        gw.reg("RelayAllowedPorts", both)
        gw.reg("MaxConnections", "150")
        # Until the reload the running gateway keeps what it read.
        self.assertEqual(conn.get(second.port, "/b")[0], 403)
        self.assertEqual(second.accepted, 0)

        event = self.reloaded(gw, 1)
        self.assertEqual((event["type"], event["category"]), ("information", 1), event)
        self.assertEqual(event["strings"], ['"RelayAllowedPorts" "%d" -> "%s"' % (first.port, both),
                                            '"MaxConnections"'], gw.summary())
        self.assertEqual(event["message"], "Settings reloaded; changed: %s; not applied until a restart: %s"
                         % tuple(event["strings"]))
        # The connection that logged in before the reload goes on, now with the new port.
        self.assertEqual(conn.get(second.port, "/c")[::3], (200, b"second /c"))
        self.assertEqual(conn.get(first.port, "/d")[::3], (200, b"first /d"))
        self.assertEqual(second.accepted, 1)
        # A new login works as before; the connection limit waits for a restart.
        fresh = self.connect_as(other, gw=gw)[0]
        self.assertEqual(fresh.get(second.port, "/e")[::3], (200, b"second /e"))
        self.assertEqual(gw.status()["state"], 4)

        # obgwctl check names what waits for a restart, and nothing the reload applied.
        waiting = [line for line in self.check(gw) if "restart" in line]
        self.assertEqual(waiting, ["MaxConnections: changed since the running gateway Gw started; a reload does "
                                   "not apply it, a restart does (systemctl restart)"])
        self.assertEqual(self.status_limit(gw), 200)

        # Nothing changed since: said so; the port taken away again is refused after the next reload.
        self.assertEqual(self.reloaded(gw, 2)["strings"], ["nothing", '"MaxConnections"'])
        gw.reg("RelayAllowedPorts", str(first.port))
        self.assertEqual(self.reloaded(gw, 3)["strings"][0],
                         '"RelayAllowedPorts" "%s" -> "%d"' % (both, first.port))
        self.assertEqual(conn.get(second.port, "/f")[0], 403)
        self.assertEqual(conn.get(first.port, "/g")[::3], (200, b"first /g"))
        gw.assert_clean_stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    gateway_fixture.add_sbin_to_path()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
