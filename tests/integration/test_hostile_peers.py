#!/usr/bin/env python3
"""The real obgw against hostile clients and hostile media servers, with small
limits: a client that never reads, a target that never answers or hangs mid
body or sends a bad chunk size, a client that leaves during a hung relay, a
request body that never comes, sixty silent or stalled connections ahead of a
registered client, connections past "MaxConnections", a thousand wrong logins
from one address, event files that roll over, and floods of clear text that
must neither grow the event files nor push the audit trail out of them."""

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
        for n in range(40):
            # Clear text on the TLS port: one warning each, from a host of its
            # own (a few a minute from one host are written).
            clear_text(gw.port, "127.0.2.%d" % (n + 1))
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
        non_ssl = [line for line in lines if "Non-SSL access attempted from host: 127.0.2." in line]
        self.assertGreater(len(non_ssl), 5)
        self.assertLess(len(non_ssl), 40)


def clear_text(port, source, timeout=30):
    """One clear-text connection from `source` to the TLS port, read until the
    gateway closes it (so that the wait in TIME_WAIT is the gateway's, and
    the flood does not run out of local ports)."""
    with socket.socket() as raw:
        raw.settimeout(timeout)
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            while raw.recv(4096):
                pass
        except OSError:
            pass


def event_lines(gw, folder=""):
    """Every line of the kept files of gwsvc in the event folder (or its
    folder `folder`), oldest file first."""
    path = os.path.join(gw.root, "eventlog", folder, "gwsvc.jsonl")
    lines = []
    for name in [path + ".%d" % n for n in range(10, 0, -1)] + [path]:
        if os.path.exists(name):
            with open(name, encoding="utf-8") as f:
                lines += [line for line in f.read().splitlines() if line]
    return lines


class ClearTextFloodTest(GatewayConnections, unittest.TestCase):
    """Clear text on the TLS port by the hundred thousand: the warnings of a
    host are a few a minute, and a login and a failed login written before
    stay in the kept files, even when the flood comes from many hosts."""

    # One address's flood: enough to roll 16 KiB files hundreds of times over
    # if every connection wrote its line (about 230 bytes each).
    CONNECTIONS = 100000
    WORKERS = 16
    # Per host and minute of a kind, and the summary line after it.
    PER_MINUTE = 5 + 1

    def setUp(self):
        self.gw = relay.Gateway()
        self.addCleanup(self.gw.cleanup)
        self.gw.reg("EventFileMaxKB", "16")
        self.gw.reg("EventFilesKept", "3")
        _, alice = self.gw.add_client("alice")
        self.alice = Client(alice)
        self.gw.start()
        # The audit trail before the flood: a login and a failed one.
        conn, answer = self.connect_as(self.alice)
        self.session = answer["SessionID"]
        conn.close()
        wrong = self.connect()
        self.assertEqual(wrong.control("Login1", Digest=gateway_client.md5(b"nobody").hex(), SessionID="",
                                       Nonce="")["Result"], "702")
        self.gw.wait_for(lambda: self.audit_lines(event_lines(self.gw)) == 2, "the login and the failed login")
        self.audit = self.audit_lines(event_lines(self.gw), text=True)

    def audit_lines(self, lines, text=False):
        found = [line for line in lines
                 if '"id":7101' in line and self.session in line
                 or "Login attempted from unregistered host: 127.0.0.1" in line]
        return found if text else len(found)

    def flood(self, sources):
        """`sources` (a list of addresses, one connection each, in turn) over
        WORKERS threads; answers the seconds it took."""
        began = time.monotonic()
        errors = []

        def work(part):
            for source in part:
                try:
                    clear_text(self.gw.port, source)
                except OSError as error:
                    errors.append(error)
        with ThreadPoolExecutor(self.WORKERS) as pool:
            list(pool.map(work, [sources[i::self.WORKERS] for i in range(self.WORKERS)]))
        # A refused connection now and then is the listener's affair, not this test's.
        self.assertLess(len(errors), len(sources) // 100 + 1, errors[:5])
        return time.monotonic() - began

    def assert_audit_kept(self):
        """The login and the failed login are in the kept files (the audit
        folder's at least), and obgwctl events shows each once."""
        self.assertEqual(self.audit_lines(event_lines(self.gw, "audit"), text=True), self.audit)
        shown = self.gw.ctl("events", "--source", "gwsvc", "--lang", "en").splitlines()
        self.assertEqual(len([line for line in shown if " 7101 " in line and self.session in line]), 1, shown[-20:])
        self.assertEqual(len([line for line in shown
                              if "Login attempted from unregistered host: 127.0.0.1" in line]), 1, shown[-20:])

    def test_a_flood_from_one_host_adds_a_few_lines_a_minute(self):
        before = event_lines(self.gw)
        seconds = self.flood(["127.0.0.1"] * self.CONNECTIONS)
        after = event_lines(self.gw)
        # Nothing rolled away: the files hold what they held, and a little more.
        self.assertEqual(after[:len(before)], before)
        added = after[len(before):]
        minutes = int(seconds // 60) + 2
        self.assertLessEqual(len(added), self.PER_MINUTE * minutes, "%d lines in %.0f s" % (len(added), seconds))
        self.assertGreaterEqual(len([line for line in added if "Non-SSL access attempted" in line]), 1)
        self.assertEqual(self.audit_lines(after, text=True), self.audit)
        self.assert_audit_kept()

    def test_a_flood_from_many_hosts_cannot_roll_the_audit_trail_away(self):
        # One line from each of 3000 hosts: the event files roll over, again
        # and again, but the audit trail has files of its own.
        sources = ["127.1.%d.%d" % (n // 250, n % 250 + 1) for n in range(3000)]
        self.flood(sources)
        self.assertTrue(os.path.exists(os.path.join(self.gw.root, "eventlog", "gwsvc.jsonl.3")))
        self.assertEqual(self.audit_lines(event_lines(self.gw)), 0, "the flood did not roll the login away")
        self.assert_audit_kept()


if __name__ == "__main__":
    relay.main()
