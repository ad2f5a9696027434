#!/usr/bin/env python3
"""Sessions ended from outside against the real obgw: a client removed from
the registration database loses its sessions at once (its connections close,
its relay in flight stops, event 7105 names it, a new login is refused)
while another client's session goes on; `obgwctl sessions` lists the live
sessions with their activity and `obgwctl sessions end` ends them the same
way (event 7106 names who), and only root or the service's group may ask."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Client, Connection, GatewayConnections  # noqa: E402

BIN = None
# A bound on "at once"; the gateway checks every half second. Never a speed check.
BOUND = 8


class TricklingServer:
    """A media server whose /trickle sends a long body slowly, so that a relay
    is in flight for as long as the test needs; it notes when the gateway's
    connection to it ends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open_trickles = 0
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.running = False
        self.listener.close()

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        with sock:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = sock.recv(4096)
                if not piece:
                    return
                head += piece
            path = head.split(b" ")[1]
            if path == b"/small":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall")
                return
            with self.lock:
                self.open_trickles += 1
            try:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
                for _ in range(100000):
                    sock.sendall(b"t" * 1000)
                    time.sleep(0.02)
            except OSError:
                pass  # the gateway closed its end
            finally:
                with self.lock:
                    self.open_trickles -= 1

    def trickles(self):
        with self.lock:
            return self.open_trickles


def wait_until(condition, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("not within %d s: %s" % (bound, what))


class SessionEndTest(GatewayConnections, unittest.TestCase):
    def setUp(self):
        self.target = TricklingServer()
        self.addCleanup(self.target.close)
        self.gw = gateway_fixture.RelayGateway(BIN, session_timeout=300, allowed_ports=str(self.target.port))
        self.addCleanup(self.gw.cleanup)
        self.clients = {name: Client(self.gw.add_client(name)[1]) for name in ("alice", "bob")}
        self.gw.start()

    def login(self, name, session=""):
        conn = Connection(self.gw.port)
        self.addCleanup(conn.close)
        answer = self.clients[name].login(conn, session_id=session)
        self.assertEqual(answer["Result"], "200", answer)
        return conn, answer["SessionID"]

    def start_trickle(self, conn):
        """A relayed download in flight on conn: its head and some body have come."""
        conn.sock.sendall(b"GET /trickle HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        while b"\r\n\r\n" not in conn.buffer or len(conn.buffer) - conn.buffer.index(b"\r\n\r\n") < 3000:
            conn._fill()

    def assert_cut(self, conn, what):
        """conn closes within the bound, whatever it was receiving."""
        deadline = time.monotonic() + BOUND
        conn.buffer = b""
        while time.monotonic() < deadline:
            conn.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if not conn.sock.recv(1 << 20):
                    return
            except socket.timeout:
                break
            except OSError:  # ssl.SSLError is one
                return
        self.fail(what + " still open after %d s" % BOUND)

    def assert_alive(self, conn, name):
        status, _, _, body = conn.get(self.target.port, "/small")
        self.assertEqual((status, body), (200, b"small"), name)

    def ended_events(self, event_id):
        return [e["strings"] for e in self.gw.events() if e["id"] == event_id]

    def test_removed_client_loses_its_sessions_at_once(self):
        downloading, session = self.login("alice")
        # The same session resumed on a second connection, idle.
        idle, resumed = self.login("alice", session)
        self.assertEqual(resumed, session)
        bob, _ = self.login("bob")
        self.start_trickle(downloading)
        wait_until(lambda: self.target.trickles() == 1, "the download reaching the media server")

        self.gw.ctl("client", "remove", "alice")

        self.assert_cut(downloading, "the downloading connection")
        self.assert_cut(idle, "the idle connection of the same session")
        wait_until(lambda: self.target.trickles() == 0, "the relay to the media server stopping")
        wait_until(lambda: self.ended_events(7105), "event 7105")
        self.assertEqual(self.ended_events(7105), [["alice", "127.0.0.1", session]])
        # A new login of the removed client is refused as for anyone unregistered.
        again = Connection(self.gw.port)
        self.addCleanup(again.close)
        self.assertEqual(self.clients["alice"].login(again)["Result"], "702")
        # The other client's session is untouched.
        self.assert_alive(bob, "bob after alice's removal")
        self.assertEqual([e for e in self.gw.summary() if e[0] == 7104], [])

    def sessions(self, *args, prefix=()):
        return subprocess.run([*prefix, os.path.join(BIN, "obgwctl"), "sessions", *args], env=self.gw.env,
                              capture_output=True, text=True, timeout=60)

    def test_owner_lists_and_ends_every_session(self):
        alice, _ = self.login("alice")
        bob, _ = self.login("bob")
        self.assert_alive(alice, "alice before the listing")

        listed = self.sessions("--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        by_client = {s["client"]: s for s in json.loads(listed.stdout)["sessions"]}
        self.assertEqual(sorted(by_client), ["alice", "bob"])
        self.assertEqual((by_client["alice"]["requests"], by_client["bob"]["requests"]), (1, 0))
        # The head and the five body bytes of /small reached alice.
        self.assertGreater(by_client["alice"]["bytes"], 5)
        self.assertEqual(by_client["bob"]["bytes"], 0)
        for entry in by_client.values():
            self.assertEqual(entry["address"], "127.0.0.1")
            self.assertLessEqual(entry["since"], entry["lastActivity"])
        shown = self.sessions()
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = [line.split() for line in shown.stdout.splitlines()[1:]]
        self.assertEqual(sorted(row[:2] for row in rows), [["alice", "127.0.0.1"], ["bob", "127.0.0.1"]])
        # Listing shows no session ID.
        self.assertNotIn("obgwsid-", shown.stdout + listed.stdout)

        self.start_trickle(alice)
        wait_until(lambda: self.target.trickles() == 1, "the download reaching the media server")
        ended = self.sessions("end", "--all")
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assertIn("Ended the session of alice", ended.stdout)
        self.assertIn("Ended the session of bob", ended.stdout)
        self.assert_cut(alice, "alice's downloading connection")
        self.assert_cut(bob, "bob's idle connection")
        wait_until(lambda: self.target.trickles() == 0, "the relay to the media server stopping")
        user = "user %s (uid %d)" % (pwd.getpwuid(os.getuid()).pw_name, os.getuid())
        wait_until(lambda: len(self.ended_events(7106)) == 2, "two 7106 events")
        self.assertEqual(sorted((e[0], e[3]) for e in self.ended_events(7106)), [("alice", user), ("bob", user)])
        self.assertEqual(json.loads(self.sessions("--json").stdout)["sessions"], [])

        # Still registered: a new login works, and ending one client by name
        # leaves the other.
        alice, _ = self.login("alice")
        bob, bob_session = self.login("bob")
        ended = self.sessions("end", "ALICE")  # names are unique regardless of case
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assert_cut(alice, "alice's connection after 'end ALICE'")
        self.assert_alive(bob, "bob after alice's end")
        # By session ID, as the login event names it.
        ended = self.sessions("end", bob_session)
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assert_cut(bob, "bob's connection after ending its ID")
        nothing = self.sessions("end", "alice")
        self.assertEqual(nothing.returncode, 1, nothing.stdout)
        self.assertIn("no live session", nothing.stderr)
        self.assertEqual(self.ended_events(7105), [])

    def test_a_stranger_may_not_list_or_end_sessions(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run obgwctl as another user")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        alice, _ = self.login("alice")
        # The system root open to all, as a package's is to the service's
        # group: the socket's own mode refuses the stranger.
        os.chmod(self.gw.root, 0o755)
        os.chmod(os.path.join(self.gw.root, "run"), 0o755)
        stranger = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
        for args in (("--json",), ("end", "--all")):
            with self.subTest(args=args):
                result = self.sessions(*args, prefix=stranger)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("permission denied", result.stderr)
        self.assert_alive(alice, "alice after the stranger's try")
        self.assertEqual(self.ended_events(7106), [])


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
