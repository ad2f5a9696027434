#!/usr/bin/env python3
"""The real obgw against hostile clients and hostile media servers, with small
limits: a client that never reads, a target that never answers or hangs mid
body or sends a bad chunk size, a client that leaves during a hung relay, a
request body that never comes, sixty silent or stalled connections ahead of a
registered client, connections past "MaxConnections", a thousand wrong logins
from one address, and event files that roll over."""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client  # noqa: E402
import test_login_relay as relay  # noqa: E402
from gateway_client import Client, Connection, GatewayConnections  # noqa: E402

# Generous: the machine is shared and loaded.
SLACK = 20


def serving(gw):
    """Connections the gateway serves, each holding a thread. Not its thread
    count: a thread that has served a connection waits at the listening
    socket for the next one for a while."""
    result = subprocess.run([os.path.join(relay.BIN, "obgwctl"), "status", "--json"], env=gw.env,
                            capture_output=True, text=True, timeout=60, check=True)
    return json.loads(result.stdout)["connections"]["inUse"]


class HostileTarget:
    """A media server that misbehaves by path; it holds every socket it got
    until it is closed, so that a hang stays a hang."""

    BIG = b"x" * (32 * 1024 * 1024)

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.running = False
        self.listener.close()
        for sock in self.held:
            sock.close()

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = sock.recv(4096)
                if not piece:
                    return
                head += piece
            path = head.split(b" ")[1].decode()
            if path == "/silent" or path == "/sink":
                return  # reads nothing more, answers nothing
            if path == "/hang-mid-body":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"y" * 1000)
            elif path.startswith("/bad-chunk/"):
                size = path.rsplit("/", 1)[1].encode()
                sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + size +
                             b"\r\n" + b"z" * 64)
            elif path == "/big":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(self.BIG) + self.BIG)
            elif path == "/small":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall")
        except OSError:
            pass


class RelayLimitsTest(GatewayConnections, unittest.TestCase):
    SEND = 3
    RELAY_READ = 12
    BODY_READ = 3

    @classmethod
    def setUpClass(cls):
        cls.target = HostileTarget()
        cls.gw = relay.Gateway(allowed_ports=str(cls.target.port))
        for name, value in {"SendTimeout": cls.SEND, "RelayReadTimeout": cls.RELAY_READ, "RelayConnectTimeout": 3,
                            "BodyReadTimeout": cls.BODY_READ}.items():
            cls.gw.reg(name, str(value))
        cls.alice = Client(cls.gw.add_client("alice")[1])
        cls.gw.start()
        cls.session = ""

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.target.close()

    def logged_in(self):
        conn, answer = self.connect_as(self.alice, RelayLimitsTest.session)
        RelayLimitsTest.session = answer["SessionID"]
        return conn

    def settled_threads(self):
        """Connections served once none of an earlier test is left."""
        self.gw.wait_for(lambda: serving(self.gw) == 0, "earlier connections gone", SLACK)
        return 0

    def test_client_that_never_reads_is_dropped_after_the_send_limit(self):
        before = self.settled_threads()
        conn = self.logged_in()
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.sock.sendall(b"GET /big HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        # Never read: the thread must end once its sends make no progress.
        self.gw.wait_for(lambda: serving(self.gw) <= before, "the connection thread ended", self.SEND + SLACK)

    def test_silent_target_gives_504_within_the_read_limit(self):
        conn = self.logged_in()
        started = time.monotonic()
        conn.sock.settimeout(self.RELAY_READ + SLACK)
        status, _, _, _ = conn.get(self.target.port, "/silent")
        self.assertEqual(status, 504)
        self.assertLess(time.monotonic() - started, self.RELAY_READ + SLACK)
        self.assertTrue(conn.closed())
        self.gw.wait_for_event("error", "target server did not answer within %d seconds from host: 127.0.0.1"
                               % self.RELAY_READ)

    def test_target_hanging_mid_body_ends_the_client_connection(self):
        conn = self.logged_in()
        conn.sock.sendall(b"GET /hang-mid-body HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        data, closed = conn.read_until_closed(self.RELAY_READ + SLACK)
        self.assertTrue(closed)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK"), data[:100])
        self.assertEqual(data.count(b"HTTP/"), 1)
        self.assertTrue(data.endswith(b"y" * 1000))

    def test_client_leaving_a_hung_relay_frees_its_thread(self):
        before = self.settled_threads()
        conns = [self.logged_in() for _ in range(5)]
        for conn in conns:
            conn.sock.sendall(b"GET /silent HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        time.sleep(1)
        self.assertGreaterEqual(serving(self.gw), before + 5)
        for conn in conns:
            conn.close()
        # Well before the read limit would end them.
        self.gw.wait_for(lambda: serving(self.gw) <= before, "the five threads ended", self.RELAY_READ - 4)

    def test_relayed_body_that_never_arrives_ends_at_the_body_limit(self):
        before = self.settled_threads()
        conn = self.logged_in()
        conn.sock.sendall(b"POST /sink HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 1000000000\r\n\r\nabc"
                          % self.target.port)
        _, closed = conn.read_until_closed(self.BODY_READ + SLACK)
        self.assertTrue(closed)
        self.gw.wait_for(lambda: serving(self.gw) <= before, "the connection thread ended", SLACK)

    def test_bad_chunk_size_after_the_body_started_closes_without_a_status_line(self):
        cases = [
            ("zz", "not a hex number"),
            ("00", "zero, not the last-chunk line"),
            ("1" + "0" * 16, "beyond 64 bits"),
        ]
        for size, why in cases:
            with self.subTest(why):
                conn = self.logged_in()
                conn.sock.sendall(b"GET /bad-chunk/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                  % (size.encode(), self.target.port))
                data, closed = conn.read_until_closed(SLACK)
                self.assertTrue(closed)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
                self.assertTrue(body.startswith(b"5\r\nhello\r\n"), body)
                self.assertNotIn(b"HTTP/", body)


class ThreadLimitTest(GatewayConnections, unittest.TestCase):
    FIRST_READ = 10
    # "MaxConnections": two of them are kept for logged-in clients.
    MAX_CONNECTIONS = 20

    def setUp(self):
        self.target = HostileTarget()
        self.addCleanup(self.target.close)
        self.gw = relay.Gateway(allowed_ports=str(self.target.port), max_client=32)
        self.gw.reg("FirstReadTimeout", str(self.FIRST_READ))
        self.gw.reg("HeadReadTimeout", "60")
        self.gw.reg("MaxConnections", str(self.MAX_CONNECTIONS))
        self.alice = Client(self.gw.add_client("alice")[1])
        self.gw.start()
        self.addCleanup(self.gw.cleanup)
        self.held = []
        self.addCleanup(self.close_held)

    def close_held(self):
        for sock in self.held:
            try:
                sock.close()
            except OSError:
                pass

    def fetch(self, conn, session=""):
        answer = self.alice.login(conn, session)
        self.assertEqual(answer["Result"], "200", answer)
        status, _, _, body = conn.get(self.target.port, "/small")
        self.assertEqual((status, body), (200, b"small"))
        return answer["SessionID"]

    def test_sixty_silent_or_stalled_connections_do_not_keep_a_registered_client_out(self):
        # Three times "MaxConnections".
        for i in range(3 * self.MAX_CONNECTIONS):
            raw = socket.create_connection(("127.0.0.1", self.gw.port), timeout=30)
            self.held.append(raw)
            if i % 2:
                # Stalled: through the handshake, then not a byte of a request.
                try:
                    self.held.append(gateway_client.tls_client_context().wrap_socket(raw))
                except (OSError, ssl.SSLError):
                    pass  # already ended to make room
        started = time.monotonic()
        self.fetch(self.connect())
        self.assertLess(time.monotonic() - started, self.FIRST_READ + 1)

    def test_connections_past_the_thread_limit_are_refused_at_once(self):
        # Logged-in connections (one session) take every thread.
        session = ""
        for _ in range(self.MAX_CONNECTIONS):
            conn = Connection(self.gw.port)
            self.held.append(conn.sock)
            session = self.fetch(conn, session)
        started = time.monotonic()
        for _ in range(10):
            raw = socket.create_connection(("127.0.0.1", self.gw.port), timeout=30)
            raw.settimeout(30)
            try:
                self.assertEqual(raw.recv(1), b"")
            except ConnectionResetError:
                pass
            raw.close()
        # One by one they would have waited five seconds each.
        self.assertLess(time.monotonic() - started, 25)
        # A thread set free serves again.
        self.held.pop().close()
        conn = None
        deadline = time.monotonic() + SLACK
        while conn is None:
            try:
                conn = Connection(self.gw.port)
                self.fetch(conn, session)
            except (OSError, ssl.SSLError, EOFError):
                conn = None
                self.assertLess(time.monotonic(), deadline, "no thread was set free")
                time.sleep(0.2)
        conn.close()


class LoginThrottleTest(unittest.TestCase):
    LIMIT = 5
    COOLDOWN = 10

    def setUp(self):
        self.gw = relay.Gateway()
        self.gw.reg("LoginFailureLimit", str(self.LIMIT))
        self.gw.reg("LoginFailureWindow", "120")
        self.gw.reg("LoginCooldown", str(self.COOLDOWN))
        self.alice = Client(self.gw.add_client("alice")[1])
        self.gw.start()
        self.addCleanup(self.gw.cleanup)

    def login_from(self, address):
        conn = Connection(self.gw.port, source=address)
        try:
            return self.alice.login(conn)["Result"]
        finally:
            conn.close()

    def wrong_login(self, wait_for_answer=True):
        conn = Connection(self.gw.port, source="127.0.0.1")
        try:
            head, body = gateway_client.control_request("Login1", Digest="0" * 32, SessionID="", Nonce="00")
            conn.sock.sendall(head.encode() + body)
            if wait_for_answer:
                _, _, _, data = conn.response()
                return data
            return None
        finally:
            conn.close()

    def login_lines(self):
        return [t for t in self.gw.texts("warning") if "login" in t.lower() and "127.0.0.1" in t]

    def test_thousand_wrong_logins_from_one_address(self):
        for _ in range(self.LIMIT):
            self.assertIn(b"Result:702", self.wrong_login())
        # Throttled: even the right secrets are refused from that address...
        self.assertEqual(self.login_from("127.0.0.1"), "702")
        self.gw.wait_for_event("warning", "Login refused: too many failed logins from host: 127.0.0.1")
        # ...while another address logs in at once.
        self.assertEqual(self.login_from("127.0.0.2"), "200")

        # The rest of the thousand; the answers are not waited for.
        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(lambda _: self.wrong_login(wait_for_answer=False), range(1000 - self.LIMIT)))
        # The first failures and one line for the throttled one; the rest
        # are only counted, for a summary once the window is over.
        lines = self.login_lines()
        self.assertLessEqual(len(lines), 4 * self.LIMIT, lines)

        # After the cool-down the address logs in again. Wrong logins of the
        # thousand that the gateway takes only after the cool-down (a loaded
        # machine works through them slowly) rightly start a new one, so the
        # wait allows a few.
        deadline = time.monotonic() + 4 * (self.COOLDOWN + SLACK)
        while self.login_from("127.0.0.1") != "200":
            self.assertLess(time.monotonic(), deadline, "still refused after the cool-down")
            time.sleep(1)


class EventRollOverTest(unittest.TestCase):
    def test_event_files_roll_over_and_read_back(self):
        gw = relay.Gateway()
        self.addCleanup(gw.cleanup)
        gw.reg("EventFileMaxKB", "1")
        gw.reg("EventFilesKept", "3")
        gw.start()
        for _ in range(40):
            # Clear text on the TLS port: one warning each.
            with socket.create_connection(("127.0.0.1", gw.port), timeout=30) as raw:
                raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
                raw.settimeout(30)
                try:
                    raw.recv(1)
                except OSError:
                    pass
        path = os.path.join(gw.root, "eventlog", "gwsvc.jsonl")
        files = [path] + [path + ".%d" % n for n in (1, 2, 3)]
        stored = []
        for name in files:
            self.assertTrue(os.path.exists(name), name)
            self.assertLessEqual(os.path.getsize(name), 1024 + 400, name)
            with open(name, encoding="utf-8") as f:
                stored += [json.loads(line) for line in f if line.strip()]
        self.assertFalse(os.path.exists(path + ".4"))
        lines = gw.ctl("events", "--source", "gwsvc", "--lang", "en").splitlines()
        # Every event of every kept file, oldest first; the oldest files went.
        self.assertEqual(len(lines), len(stored))
        self.assertEqual(lines, sorted(lines))
        non_ssl = [line for line in lines if "Non-SSL access attempted from host: 127.0.0.1" in line]
        self.assertGreater(len(non_ssl), 5)
        self.assertLess(len(non_ssl), 40)


if __name__ == "__main__":
    relay.main()
