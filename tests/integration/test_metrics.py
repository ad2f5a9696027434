#!/usr/bin/env python3
"""obgwctl metrics against the real obgw: its output passes promtool's check
(skipped, with the reason, where Debian's prometheus is not installed), holds
no client address, and its counters move as a scripted session expects: one
login, three relayed requests, one clear-text connection refused. And the
"MetricsAddress" page: /metrics, /healthz, /readyz (200 listening, 503 while
suspended, which closes the listener), a refused non-loopback address."""

import http.client
import http.server
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Client, GatewayConnections  # noqa: E402

BIN = None
BODY = b"m" * 1000


class Target(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\S+)$")


def parse(text):
    """{(name, labels): value} of the exposition text; comment lines must be HELP or TYPE."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            assert re.match(r"^# (HELP|TYPE) [a-z_]+ ", line), line
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        out[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return out


class MetricsTest(GatewayConnections, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = gateway_fixture.LocalHTTPServer(Target)
        cls.gw = gateway_fixture.RelayGateway(BIN, allowed_ports=str(cls.target.port))
        _, credentials = cls.gw.add_client("alice")
        cls.client = Client(credentials)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.cleanup()
        finally:
            cls.target.stop()

    def metrics(self):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "metrics"], env=self.gw.env, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_counters_follow_a_session(self):
        before = parse(self.metrics())
        conn, _ = self.connect_as(self.client)
        for _ in range(3):
            self.assertEqual(conn.get(self.target.port, "/item").body, BODY)
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=30) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\n\r\n")
            while plain.recv(4096):
                pass
        self.gw.wait_for(lambda: any(t.startswith("Non-SSL") for t in self.gw.texts("warning")), "clear text's event")
        text = self.metrics()
        after = parse(text)

        def moved(name, labels=""):
            return after.get((name, labels), 0) - before.get((name, labels), 0)

        self.assertEqual(moved("obgw_connections_accepted_total"), 2)
        self.assertEqual(moved("obgw_connections_refused_total", '{reason="clear_text"}'), 1)
        self.assertEqual(moved("obgw_connections_refused_total", '{reason="no_room"}'), 0)
        self.assertEqual(moved("obgw_tls_handshakes_total"), 1)
        self.assertEqual(moved("obgw_tls_handshake_failures_total"), 0)
        self.assertEqual(moved("obgw_logins_total", '{code="200"}'), 1)
        self.assertEqual(moved("obgw_relayed_requests_total"), 3)
        self.assertEqual(moved("obgw_relayed_responses_total", '{class="2xx"}'), 3)
        self.assertEqual(moved("obgw_relayed_responses_total", '{class="5xx"}'), 0)
        self.assertGreaterEqual(moved("obgw_relayed_bytes_total"), 3 * len(BODY))
        self.assertLess(moved("obgw_relayed_bytes_total"), 3 * (len(BODY) + 500))
        self.assertEqual(after[("obgw_sessions", "")], 1)
        self.assertEqual(after[("obgw_connections_open", "")], 1)
        self.assertGreater(moved("obgw_events_written_total"), 0)
        self.assertEqual(after[("obgw_events_dropped_total", "")], 0)
        self.assertEqual(after[("obgw_listening", "")], 1)
        self.assertEqual(after[("obgw_state", '{state="running"}')], 1)
        # Neither the client's address nor its name.
        self.assertNotIn("127.0.0.1", text)
        self.assertNotIn("alice", text)

        if shutil.which("promtool") is None:
            self.skipTest("promtool not installed (Debian's prometheus): the text format is not checked by it")
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

    def test_not_running(self):
        env = dict(self.gw.env, OBGW_SYSROOT=os.path.join(self.gw.root, "elsewhere"))
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "metrics"], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("obgwctl metrics: the gateway is not running", result.stderr)


def fetch(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        conn.close()


class MetricsPageTest(unittest.TestCase):
    def start(self, address):
        gw = gateway_fixture.RelayGateway(BIN)
        self.addCleanup(gw.cleanup)
        gw.reg("MetricsAddress", address)
        gw.start()
        return gw

    def test_pages_and_readiness_through_suspend(self):
        port = gateway_fixture.free_port()
        gw = self.start("127.0.0.1:%d" % port)
        self.assertEqual(fetch(port, "/healthz")[::2], (200, "ok\n"))
        self.assertEqual(fetch(port, "/readyz")[::2], (200, "ready\n"))
        status, kind, text = fetch(port, "/metrics")
        self.assertEqual((status, kind), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertEqual(parse(text)[("obgw_listening", "")], 1)
        if shutil.which("promtool") is not None:
            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                   timeout=60)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.assertEqual(fetch(port, "/metrics", "POST")[0], 405)
        self.assertEqual(fetch(port, "/status")[0], 404)
        self.assertEqual(fetch(port, "/metrics", "HEAD")[::2], (200, ""))

        # Suspended, the listener is closed: alive, not ready.
        gw.proc.send_signal(signal.SIGUSR1)
        gw.wait_for(lambda: fetch(port, "/readyz")[0] == 503, "/readyz 503 while suspended")
        self.assertEqual(fetch(port, "/readyz")[::2], (503, "not listening\n"))
        self.assertEqual(fetch(port, "/healthz")[0], 200)
        self.assertEqual(parse(fetch(port, "/metrics")[2])[("obgw_listening", "")], 0)
        gw.proc.send_signal(signal.SIGUSR2)
        gw.wait_for(lambda: fetch(port, "/readyz")[0] == 200, "/readyz 200 after the resume")

    def test_a_non_loopback_address_is_refused(self):
        port = gateway_fixture.free_port()
        gw = self.start("0.0.0.0:%d" % port)
        gw.wait_for(lambda: any(e["id"] == 6003 and "MetricsAddress" in e["message"] for e in gw.events()),
                    "event 6003 of MetricsAddress")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
