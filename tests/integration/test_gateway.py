#!/usr/bin/env python3
"""The real obgw on a loopback port of a temporary system root, over real TLS:
the clear-text refusal, the 501 refusal and its access line, HTTP versions and
keep-alive, the oversized head, the Date header, the first-read limit and the
thread limit, SIGTERM, and a suspend and resume (SIGUSR1, SIGUSR2)."""

import os
import signal
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client  # noqa: E402
import gateway_fixture  # noqa: E402
from gateway_client import Connection, GatewayConnections  # noqa: E402

BIN = None
FIRST_READ_LIMIT = 2
# Bounds for things that happen "at once" or "after the limit": generous, the
# machine is shared.
SLACK = 10


def control_request(version, extra=""):
    """A GetMachineID control request: answered 200 without a login."""
    return gateway_client.control_request("GetMachineID", version, extra)


class Gateway(gateway_fixture.ServiceGateway):
    """obgw as a service on a temporary system root and a free loopback port."""

    def __init__(self):
        super().__init__(BIN, "obgw-gateway-", FIRST_READ_LIMIT)


class RequestTest(GatewayConnections, unittest.TestCase):
    """One gateway for the request-level behaviour."""

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()
        cls.addClassCleanup(cls.gw.cleanup)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        # A clean stop after all that traffic (under the sanitizers: no report).
        cls.gw.assert_clean_stop()

    def test_clear_text_gets_no_response_and_a_warning(self):
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=30) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\n\r\n")
            self.assertEqual(plain.recv(100), b"")
        text = "Non-SSL access attempted from host: 127.0.0.1"
        self.gw.wait_for(lambda: any(e["type"] == "warning" and e["strings"] == [text] for e in self.gw.events()),
                         "the clear-text warning")

    def test_head_with_connection_close_gets_501_and_an_error_access_line(self):
        conn = self.connect()
        response = conn.request("HEAD /x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n")
        self.assertEqual(response.line, "HTTP/1.1 501 Not Implemented ")
        self.assertEqual(response.headers.get("connection"), "close")
        self.assertEqual(response.body, b"")
        self.assertTrue(conn.closed())

        def logged():
            return any(e["type"] == "error" and e["strings"][0].endswith('"HEAD /x HTTP/1.1" 501 0')
                       for e in self.gw.events("gwaccess"))
        self.gw.wait_for(logged, "the access line")

    def test_versions_and_keep_alive(self):
        cases = [
            # (requests as (version, extra headers), expected status lines, closed afterwards)
            ([("HTTP/2.0", "")], ["HTTP/1.1 505 HTTP Version Not Supported "], True),
            # Control answers write their own status line, without the blank.
            ([("HTTP/1.15", ""), ("HTTP/1.15", "")], ["HTTP/1.15 200 OK", "HTTP/1.15 200 OK"], False),
            ([("HTTP/1.1", "Connection: Close\r\n"), ("HTTP/1.1", "Connection: close\r\n")],
             ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK"], True),
            ([("HTTP/1.0", "Keep-Alive: 300\r\n"), ("", "Connection: Keep-Alive\r\n")],
             ["HTTP/1.0 200 OK", "HTTP/1.0 200 OK"], False),
            ([("HTTP/1.0", "")], ["HTTP/1.0 200 OK"], True),
        ]
        for requests, expected, closed in cases:
            with self.subTest(requests=requests):
                conn = self.connect()
                for (version, extra), status_line in zip(requests, expected):
                    self.assertEqual(conn.request(*control_request(version, extra)).line, status_line)
                self.assertEqual(conn.closed(), closed)

    def test_oversized_head_gets_the_internal_error_page(self):
        conn = self.connect()
        conn.sock.sendall(b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 33000)
        response = conn.response()
        self.assertEqual(response.line, "HTTP/1.1 500 Internal Server Error ")
        self.assertEqual(len(response.body), 257)
        self.assertEqual(response.headers.get("content-length"), "257")
        self.assertTrue(conn.closed())

    def test_date_header_form(self):
        conn = self.connect()
        before = time.time()
        date = conn.request(*control_request("HTTP/1.1")).headers["date"]
        self.assertRegex(date, r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                               r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
        stamp = time.mktime(time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")) - time.mktime(time.gmtime(0))
        self.assertLess(abs(stamp - before), 120)

    def test_remote_access_off_refuses_connections_and_the_listener_goes_on(self):
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.ctl("remote-access", "off")
        self.assertEqual(self.gw.ctl("remote-access", "status"), "off\n")
        with self.assertRaises((ssl.SSLError, OSError)):
            Connection(self.gw.port).close()
        self.gw.ctl("remote-access", "on")
        conn = self.connect()
        self.assertEqual(conn.request(*control_request("HTTP/1.1")).line, "HTTP/1.1 200 OK")

    def test_silent_clients_are_dropped_and_do_not_lock_out_others(self):
        # One silent client alone: dropped after the first-read limit.
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=FIRST_READ_LIMIT + SLACK) as silent:
            self.assertEqual(silent.recv(1), b"")
        self.assertGreater(time.monotonic() - began, FIRST_READ_LIMIT - 0.5)

        # Fifty of them hold every connection thread; a real client gets in
        # once they are dropped, and the listener still runs.
        idle = []
        try:
            for _ in range(50):
                idle.append(socket.create_connection(("127.0.0.1", self.gw.port), timeout=30))
            time.sleep(0.5)
            began = time.monotonic()
            served = None
            while served is None and time.monotonic() - began < FIRST_READ_LIMIT + 5 + SLACK:
                try:
                    conn = Connection(self.gw.port, timeout=FIRST_READ_LIMIT + 5 + SLACK)
                    served = conn.request(*control_request("HTTP/1.1"))
                    conn.close()
                except (OSError, ssl.SSLError, EOFError):
                    time.sleep(0.2)
            self.assertIsNotNone(served, "a real client was locked out")
            self.assertEqual(served.line, "HTTP/1.1 200 OK")
            for sock in idle:
                sock.settimeout(SLACK)
                self.assertEqual(sock.recv(1), b"")
        finally:
            for sock in idle:
                sock.close()


class LifecycleTest(GatewayConnections, unittest.TestCase):
    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)
        self.gw.start()

    def test_sigterm_ends_the_accept_loop_logs_101_and_exits_0(self):
        status, seconds = self.gw.stop()
        self.assertEqual(status, 0)
        self.assertLess(seconds, SLACK)
        self.assertEqual(self.gw.count(101), 1)
        self.assertEqual([e for e in self.gw.events() if e["type"] == "error"], [])

    def test_suspend_and_resume_give_a_new_listener(self):
        conn = self.connect()
        self.assertEqual(conn.request(*control_request("HTTP/1.1")).line, "HTTP/1.1 200 OK")

        self.gw.signal(signal.SIGUSR1)

        def refused():
            try:
                socket.create_connection(("127.0.0.1", self.gw.port), timeout=5).close()
                return False
            except ConnectionRefusedError:
                return True
            except ConnectionResetError:
                # Reset while the listening socket was closing: ask again.
                return False
        self.gw.wait_for(refused, "the listening port closed by the suspend")
        # The open connection was ended with the connection threads.
        self.assertTrue(conn.closed(wait=SLACK))

        self.gw.signal(signal.SIGUSR2)
        self.gw.wait_for(lambda: self.gw.count(100) == 2, "event 100 of the new listener")
        again = self.connect()
        self.assertEqual(again.request(*control_request("HTTP/1.1")).line, "HTTP/1.1 200 OK")

        status, _ = self.gw.stop()
        self.assertEqual(status, 0)
        self.assertEqual(self.gw.count(101), 1)


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
