#!/usr/bin/env python3
"""Login and relay against the real obgw over TLS on loopback: the control
commands' result codes and events, relayed GETs to a local HTTP server
(chunked, by length, head only) compared byte for byte, obgw-client's whole
round with its certificate pin, and a real DLNA server (minidlna) where one
can run (skipped, with the reason, where it cannot). --harness runs the same against tests/relay_gateway instead of obgw
(the connection handling without the service around it)."""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Client, GatewayConnections, control_request, md5  # noqa: E402

BIN = None
TESTS = None
HARNESS = False
HEX = set("0123456789abcdef")


# --- the local HTTP server whose answers are relayed ---

BIG = os.urandom(5 * 1024 * 1024 + 123)
CHUNKED = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\n\r\n"
           b"7;name=\"value\"\r\nchunked\r\n"
           b"1000;x\r\n" + bytes(range(256)) * 16 + b"\r\n"
           b"3\r\nend\r\n"
           b"0\r\nX-Check: 1\r\nX-Other: two\r\n\r\n")
HEAD_ONLY = b"HTTP/1.1 204 No Content\r\nX-Only: head\r\n\r\n"


class LocalServer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        LocalServer.seen.append((self.requestline, dict(self.headers)))
        if self.path == "/chunked":
            self.wfile.write(CHUNKED)
        elif self.path == "/big":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(BIG) + BIG)
        elif self.path == "/head-only":
            # A 204 has no body: bytes after its head are not the client's.
            self.wfile.write(HEAD_ONLY + b"not relayed")
            self.close_connection = True
        elif self.path == "/until-close":
            # Neither length nor chunks: the body runs until the close.
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + BIG)
            self.close_connection = True
        else:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def Gateway(**settings):
    """The gateway of these tests (obgw, or the harness with --harness)."""
    return gateway_fixture.RelayGateway(BIN, TESTS if HARNESS else None, **settings)


class LoginRelayTest(GatewayConnections, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = gateway_fixture.LocalHTTPServer(LocalServer)
        cls.http_port = cls.http.port
        # The local server is no media server: named in the setting.
        cls.gw = Gateway(allowed_ports=str(cls.http_port))
        cls.alice_path, cls.alice_json = cls.gw.add_client("alice")
        cls.bob_path, cls.bob_json = cls.gw.add_client("bob")
        cls.alice = Client(cls.alice_json)
        cls.bob = Client(cls.bob_json)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.http.stop()

    def test_machine_id_is_stable_across_restarts(self):
        conn = self.connect()
        first = conn.control("GetMachineID")
        self.assertEqual(first["Result"], "200")
        self.assertEqual(len(first["MachineID"]), 32)
        self.assertTrue(set(first["MachineID"]) <= HEX, first)
        self.assertEqual(first["MachineID"], self.alice_json["machine_id"])
        conn.close()
        self.gw.assert_clean_stop()
        self.gw.start()
        again = self.connect().control("GetMachineID")
        self.assertEqual(again["MachineID"], first["MachineID"])

    def test_login_refusals_and_their_events(self):
        addr = "127.0.0.1"
        # A registered client logs in; a second new login of it is refused.
        first = self.connect()
        answer = self.bob.login(first)
        self.assertEqual(answer["Result"], "200", answer)
        session = answer["SessionID"]
        self.assertTrue(session.startswith("obgwsid-"), session)
        self.assertEqual(answer["Timeout"], "60")

        second = self.connect()
        answer = self.bob.login(second)
        self.assertEqual(answer["Result"], "706")
        self.assertTrue(second.closed())
        self.gw.wait_for_event("warning", "Login attempted from already logined host: " + addr)

        # A resumed login with the live session's ID keeps that ID.
        third = self.connect()
        answer = self.bob.login(third, session_id=session)
        self.assertEqual((answer["Result"], answer["SessionID"]), ("200", session))

        # A digest of 31 characters, and one that no registered client has.
        for digest in (self.alice.digest()[:31], md5(b"nobody").hex()):
            with self.subTest(digest=digest):
                conn = self.connect()
                answer = conn.control("Login1", Digest=digest, SessionID="", Nonce="")
                self.assertEqual(answer["Result"], "702")
                self.assertTrue(conn.closed())
        unregistered = self.gw.texts("warning").count("Login attempted from unregistered host: " + addr)
        self.assertEqual(unregistered, 2)

        # Login2 first.
        conn = self.connect()
        self.assertEqual(conn.control("Login2", ClientAuth="00" * 16)["Result"], "701")
        self.assertTrue(conn.closed())

        # A wrong proof.
        conn = self.connect()
        nonce = os.urandom(16)
        answer = conn.control("Login1", Digest=self.alice.digest(), SessionID="", Nonce=nonce.hex())
        self.assertEqual(answer["Result"], "200")
        self.assertEqual(answer["ServerAuth"], md5(self.alice.client, self.alice.server, nonce).hex())
        self.assertEqual(conn.control("Login2", ClientAuth=md5(b"wrong").hex())["Result"], "705")
        self.assertTrue(conn.closed())
        self.gw.wait_for_event("warning", "Invalid client authentication attempted from host: " + addr)

        self.assertEqual(first.control("Logout")["Result"], "200")

    def test_login2_after_the_resumed_session_ended_is_refused_and_nothing_is_relayed(self):
        owner = self.connect()
        answer = self.alice.login(owner)
        self.assertEqual(answer["Result"], "200", answer)
        conn = self.connect()
        nonce = os.urandom(16)
        challenge = conn.control("Login1", Digest=self.alice.digest(), SessionID=answer["SessionID"], Nonce=nonce.hex())
        self.assertEqual(challenge["Result"], "200")
        # The session ends between the two steps.
        self.assertEqual(owner.control("Logout")["Result"], "200")
        proof = md5(self.alice.client, self.alice.server, bytes.fromhex(challenge["Nonce"])).hex()
        head, body = control_request("Login2", ClientAuth=proof)
        seen = len(LocalServer.seen)
        # A GET right behind Login2, in the same write: it must not reach the media server.
        conn.sock.sendall(head.encode() + body + b"GET /big HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.http_port)
        refused = conn.response()
        self.assertIn(b"\r\nResult:707\r\n", refused.body)
        self.assertNotIn(b"SessionID", refused.body)
        self.assertTrue(conn.closed())
        self.assertEqual(len(LocalServer.seen), seen)

    def test_relayed_get(self):
        conn = self.connect()
        # Not logged in: 500, a warning, and the connection closes.
        status, _, _, _ = conn.get(self.http_port, "/chunked")
        self.assertEqual(status, 500)
        self.assertTrue(conn.closed())
        self.gw.wait_for_event("warning", "GET attempted without login from host: 127.0.0.1")

        conn = self.connect()
        self.assertEqual(self.alice.login(conn)["Result"], "200")
        # All on one connection: chunked (extensions and trailer kept), a
        # large body by length, a head alone, and a missing page.
        _, _, raw, _ = conn.get(self.http_port, "/chunked")
        self.assertEqual(raw, CHUNKED)
        status, headers, raw, body = conn.get(self.http_port, "/big")
        self.assertEqual((status, int(headers["content-length"])), (200, len(BIG)))
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(BIG).hexdigest())
        _, _, raw, _ = conn.get(self.http_port, "/head-only")
        self.assertEqual(raw, HEAD_ONLY)
        status, _, _, _ = conn.get(self.http_port, "/missing")
        self.assertEqual(status, 404)
        # The head reached the local server unchanged, Host included.
        line, headers = LocalServer.seen[-1]
        self.assertEqual(line, "GET /missing HTTP/1.1")
        self.assertEqual(headers["Host"], "127.0.0.1:%d" % self.http_port)
        self.assertEqual(conn.control("Logout")["Result"], "200")

    def test_obgw_client_round_and_certificate_pin(self):
        out = os.path.join(self.gw.root, "big.out")
        # Credentials from before they named the certificate: pinned on first use.
        old = os.path.join(self.gw.root, "alice-old.json")
        with open(os.open(old, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as f:
            json.dump({k: v for k, v in self.alice_json.items() if k != "fingerprint"}, f)
        command = [os.path.join(BIN, "obgw-client"), "--credentials", old, "--host", "127.0.0.1",
                   "--port", str(self.gw.port)]
        # The body without a length ends the connection; the next get goes on over a new one.
        until_close = os.path.join(self.gw.root, "until-close.out")
        result = subprocess.run(command + ["machine-id", "login", "devices", "get",
                                           "http://127.0.0.1:%d/until-close" % self.http_port, "-o", until_close,
                                           "get", "http://127.0.0.1:%d/big" % self.http_port, "-o", out, "logout"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], self.alice_json["machine_id"])
        self.assertTrue(lines[1].startswith("session_id=obgwsid-"), lines)
        for path in (out, until_close):
            with open(path, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(BIG).digest(), path)
        pin = old + ".pin"
        self.assertEqual(stat.S_IMODE(os.stat(pin).st_mode), 0o600)

        # A changed certificate is refused before anything is sent.
        with open(pin, "w", encoding="utf-8") as f:
            f.write("sha256:" + "00" * 32 + "\n")
        result = subprocess.run(command + ["login"], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 3)
        self.assertIn("certificate has changed", result.stderr)
        os.unlink(pin)


    def test_obgw_client_ignored_range_and_default_port(self):
        command = [os.path.join(BIN, "obgw-client"), "--credentials", self.bob_path, "--host", "127.0.0.1",
                   "--port", str(self.gw.port)]
        url = "http://127.0.0.1:%d/big" % self.http_port
        out = os.path.join(self.gw.root, "range.out")
        # The server ignores ranges: the whole file is no answer to one.
        result = subprocess.run(command + ["get", url, "-r", "bytes=0-9", "-o", out], capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("ignored the range", result.stderr)
        self.assertFalse(os.path.exists(out))
        result = subprocess.run(command + ["--allow-whole", "get", url, "-r", "bytes=0-9", "-o", out],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.path.getsize(out), len(BIG))

        # Credentials without a port: the gateway's default port.
        portless = os.path.join(self.gw.root, "bob-portless.json")
        with open(os.open(portless, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as f:
            json.dump({k: v for k, v in self.bob_json.items() if k != "port"}, f)
        try:
            listener = socket.create_server(("127.0.0.1", 59392))
        except OSError:
            self.skipTest("port 59392 is in use here")
        with listener:
            listener.settimeout(60)
            client = subprocess.Popen([os.path.join(BIN, "obgw-client"), "--credentials", portless, "--host",
                                       "127.0.0.1", "login"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            accepted, _ = listener.accept()
            accepted.close()
            client.communicate(timeout=60)
        self.assertEqual(client.returncode, 5)


SMALL = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall"
SMALL_CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nsmall\r\n0\r\n\r\n"
CLOSING = b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nclosing"
LIVE_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"
LIVE_PIECES = [b"first piece", os.urandom(100000), b"third", b"last"]


class KeptServer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Set by the live stream's reader once the client has everything sent so far.
    live_seen = None
    # A piece that had to go without the client having the ones before.
    live_held_back = False

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.server.connections += 1

    def do_GET(self):
        self.server.requests.append(self.path)
        if self.path == "/small":
            self.wfile.write(SMALL)
        elif self.path == "/chunked":
            self.wfile.write(SMALL_CHUNKED)
        elif self.path == "/closing":
            self.wfile.write(CLOSING)
            self.close_connection = True
        elif self.path == "/then-close":
            # Framed and kept, but the server goes away after it.
            self.wfile.write(SMALL)
            self.wfile.flush()
            self.close_connection = True
        elif self.path == "/until-close":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + BIG)
            self.close_connection = True
        elif self.path == "/not-modified":
            self.wfile.write(b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n")
        elif self.path == "/live":
            # Each piece only once the client has the ones before: a relay that
            # held the stream back would never see it end.
            self.wfile.write(LIVE_HEAD)
            self.wfile.flush()
            for piece in LIVE_PIECES:
                if not KeptServer.live_seen.wait(30):
                    KeptServer.live_held_back = True
                KeptServer.live_seen.clear()
                time.sleep(0.05)
                self.wfile.write(piece)
                self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.requests.append(self.path)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


class DroppingServer:
    """Answers the first request of a connection and closes it, unanswered, when the second comes."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.requests = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        with sock:
            buffered = b""
            for number in (1, 2):
                while b"\r\n\r\n" not in buffered:
                    piece = sock.recv(4096)
                    if not piece:
                        return
                    buffered += piece
                buffered = buffered[buffered.index(b"\r\n\r\n") + 4:]
                self.requests += 1
                if number == 1:
                    sock.sendall(SMALL)

    def stop(self):
        self.listener.close()


class KeptTargetTest(GatewayConnections, unittest.TestCase):
    """The connection to a media server kept between the requests of one client connection, and bodies that
    run until the media server closes."""

    @classmethod
    def setUpClass(cls):
        cls.servers = [gateway_fixture.LocalHTTPServer(KeptServer), gateway_fixture.LocalHTTPServer(KeptServer)]
        cls.dropping = DroppingServer()
        cls.gw = Gateway(allowed_ports="*")
        cls.alice = Client(cls.gw.add_client("alice")[1])
        cls.gw.start()
        cls.session = ""

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        for server in cls.servers:
            server.stop()
        cls.dropping.stop()

    def logged_in(self):
        conn, answer = self.connect_as(self.alice, KeptTargetTest.session)
        KeptTargetTest.session = answer["SessionID"]
        return conn

    def fetch(self, conn, server, path, extra=""):
        _, _, raw, _ = conn.get(server.port, path, extra)
        return raw

    def connections_for(self, server, fetches):
        """The connections server saw for fetches on one client connection, each checked byte for byte."""
        before = server.connections
        conn = self.logged_in()
        for path, extra, expected in fetches:
            self.assertEqual(self.fetch(conn, server, path, extra), expected, path)
        return server.connections - before

    def test_one_target_connection_serves_consecutive_requests_to_one_port(self):
        server = self.servers[0]
        fetches = [("/small", "", SMALL), ("/chunked", "", SMALL_CHUNKED), ("/not-modified", "",
                   b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"), ("/small", "", SMALL)]
        self.assertEqual(self.connections_for(server, fetches), 1)

    def test_a_new_target_connection_when_the_last_may_not_serve_again(self):
        server = self.servers[0]
        cases = [
            ("the target said close", [("/closing", "", CLOSING), ("/small", "", SMALL)]),
            ("the target closed between requests", [("/then-close", "", SMALL), ("/small", "", SMALL)]),
        ]
        for what, fetches in cases:
            self.assertEqual(self.connections_for(server, fetches), 2, what)
        # The client's "Connection: close" ends its own connection too: the next request comes on a new one.
        before = server.connections
        conn = self.logged_in()
        self.assertEqual(self.fetch(conn, server, "/small", "Connection: close\r\n"), SMALL)
        self.assertTrue(conn.closed())
        self.assertEqual(self.fetch(self.logged_in(), server, "/small"), SMALL)
        self.assertEqual(server.connections - before, 2)

    def test_requests_sent_in_one_write_are_answered_in_order(self):
        server = self.servers[0]
        conn = self.logged_in()
        host = b"Host: 127.0.0.1:%d\r\n" % server.port
        # A relayed body that looks like a request is the POST's, not a request of its own.
        body = b"GET /not-a-request HTTP/1.1\r\n" + host + b"\r\n"
        conn.sock.sendall(b"GET /small HTTP/1.1\r\n" + host + b"\r\n" +
                          b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: %d\r\n\r\n" % len(body) + body +
                          b"GET /chunked HTTP/1.1\r\n" + host + b"\r\n")
        self.assertEqual(conn.response().raw, SMALL)
        self.assertEqual(conn.response().raw, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(conn.response().raw, SMALL_CHUNKED)
        self.assertEqual(server.requests[-3:], ["/small", "/echo", "/chunked"])
        # And the connection goes on.
        self.assertEqual(self.fetch(conn, server, "/small"), SMALL)

    def test_a_new_target_connection_for_another_port(self):
        first, second = self.servers
        before = (first.connections, second.connections)
        conn = self.logged_in()
        for server in (first, second, first):
            self.assertEqual(self.fetch(conn, server, "/small"), SMALL)
        self.assertEqual((first.connections - before[0], second.connections - before[1]), (2, 1))

    def test_a_get_is_sent_again_when_the_target_dropped_the_kept_connection(self):
        conn = self.logged_in()
        self.assertEqual(self.fetch(conn, self.dropping, "/a"), SMALL)
        self.assertEqual(self.fetch(conn, self.dropping, "/b"), SMALL)
        self.assertEqual((self.dropping.connections, self.dropping.requests), (2, 3))

    def test_an_unframed_body_runs_until_the_target_closes_then_the_client_connection_closes(self):
        server = self.servers[1]
        conn = self.logged_in()
        conn.sock.sendall(b"GET /until-close HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port)
        received, closed = conn.read_until_closed(30)
        self.assertTrue(closed)
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
        self.assertEqual(len(received), len(head) + len(BIG))
        self.assertTrue(received == head + BIG)
        # A head-only status keeps the connection.
        conn = self.logged_in()
        self.assertEqual(self.fetch(conn, server, "/not-modified"),
                         b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n")
        self.assertEqual(self.fetch(conn, server, "/small"), SMALL)

    def test_a_live_stream_reaches_the_client_as_it_comes(self):
        server = self.servers[1]
        KeptServer.live_seen = threading.Event()
        conn = self.logged_in()
        conn.sock.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port)
        expected = LIVE_HEAD + b"".join(LIVE_PIECES)
        received = b""
        while True:
            piece = conn.sock.recv(65536)
            if not piece:
                break
            received += piece
            if expected.startswith(received) and len(received) in self.boundaries():
                KeptServer.live_seen.set()
        self.assertEqual(received, expected)
        self.assertFalse(KeptServer.live_held_back)

    @staticmethod
    def boundaries():
        ends = [len(LIVE_HEAD)]
        for piece in LIVE_PIECES:
            ends.append(ends[-1] + len(piece))
        return ends


class KeepTargetOffTest(GatewayConnections, unittest.TestCase):
    def test_one_target_connection_per_request(self):
        server = gateway_fixture.LocalHTTPServer(KeptServer)
        self.addCleanup(server.stop)
        gw = Gateway(allowed_ports="*")
        self.addCleanup(gw.cleanup)
        gw.reg("RelayKeepTarget", "0")
        alice = Client(gw.add_client("alice")[1])
        gw.start()
        conn, _ = self.connect_as(alice, gw=gw)
        for _ in range(3):
            self.assertEqual(conn.get(server.port, "/small")[2], SMALL)
        self.assertEqual(server.connections, 3)


class SessionLimitTest(GatewayConnections, unittest.TestCase):
    """"MaxClient" 1 and a short "SessionTimeout"."""

    def setUp(self):
        self.gw = Gateway(max_client=1, session_timeout=2)
        self.addCleanup(self.gw.cleanup)
        self.alice = Client(self.gw.add_client("alice")[1])
        self.bob = Client(self.gw.add_client("bob")[1])
        self.gw.start()

    def test_full_table_and_lapsed_session(self):
        conn = self.connect()
        answer = self.alice.login(conn)
        self.assertEqual((answer["Result"], answer["Timeout"]), ("200", "2"))
        session = answer["SessionID"]
        other = self.connect()
        self.assertEqual(self.bob.login(other)["Result"], "700")
        self.gw.wait_for_event(
            "warning", "Exceeds the limits of maximum number of clients login from host: 127.0.0.1")

        time.sleep(3.5)
        # The lapsed session: relayed GET 500 with an error event on a second
        # logged-in connection, ExtendSession 707, and no resumption.
        probe = self.connect()
        self.assertEqual(probe.control("Login1", Digest=self.alice.digest(), SessionID=session,
                                       Nonce="")["Result"], "704")
        status, _, _, _ = conn.get(gateway_fixture.free_port(), "/")
        self.assertEqual(status, 500)
        self.gw.wait_for_event("error", "GET failed for session timeout from host: 127.0.0.1")
        conn = self.connect()
        answer = self.alice.login(conn)
        self.assertEqual(answer["Result"], "200")
        time.sleep(3.5)
        self.assertEqual(conn.control("ExtendSession")["Result"], "707")
        self.assertTrue(conn.closed())

    def test_a_transfer_that_outlives_its_session_names_its_client(self):
        # A body that takes longer than the session lives.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def slow():
            sock, _ = listener.accept()
            with sock:
                sock.recv(65536)
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsl")
                time.sleep(3.5)
                sock.sendall(b"ow!")

        threading.Thread(target=slow, daemon=True).start()
        gw = Gateway(session_timeout=2, allowed_ports=str(listener.getsockname()[1]))
        self.addCleanup(gw.cleanup)
        gw.reg("AccessEventSource", "gwaccess")
        alice = Client(gw.add_client("alice")[1])
        gw.start()
        conn, _ = self.connect_as(alice, gw=gw)
        status, _, _, body = conn.get(listener.getsockname()[1], "/slow")
        self.assertEqual((status, body), (200, b"slow!"))
        gw.wait_for(lambda: [e["strings"][2] for e in gw.events("gwaccess") if e["id"] == 7110] == ["alice"],
                    "the access line of GET /slow naming alice")


BROWSE = """<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
<s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">
<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>
<StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount><SortCriteria></SortCriteria>
</u:Browse></s:Body></s:Envelope>"""


class DlnaTest(GatewayConnections, unittest.TestCase):
    """A real DLNA server (Debian's minidlna) on loopback, no port configured:
    read with a relayed Range request (found by the relay's own search),
    listed by "GetDeviceList" and browsed with a relayed POST."""

    def setUp(self):
        program = shutil.which("minidlnad") or "/usr/sbin/minidlnad"
        if not os.path.exists(program):
            self.skipTest("minidlna is not installed (Debian package minidlna; scripts/install-deps)")
        self.folder = tempfile.mkdtemp(prefix="obgw-dlna-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        media = os.path.join(self.folder, "media")
        os.mkdir(media)
        self.content = os.urandom(300000)
        with open(os.path.join(media, "clip.mp3"), "wb") as f:
            f.write(self.content)
        self.port = gateway_fixture.free_port()
        self.name = "obgw relay test %d" % self.port
        config = os.path.join(self.folder, "minidlna.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("port=%d\nnetwork_interface=lo\nmedia_dir=A,%s\ndb_dir=%s\nlog_dir=%s\nfriendly_name=%s\n"
                    "inotify=no\nnotify_interval=60\n" % (self.port, media, self.folder, self.folder, self.name))
        log = open(os.path.join(self.folder, "out.log"), "wb")
        self.addCleanup(log.close)
        # -d: in the foreground, with its log on standard output.
        self.dlna = subprocess.Popen([program, "-f", config, "-d", "-P", os.path.join(self.folder, "pid")],
                                     stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_dlna)
        self.media_url = self.wait_for_media()
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)
        self.alice = Client(self.gw.add_client("alice")[1])
        self.gw.start()

    def stop_dlna(self):
        self.dlna.terminate()
        try:
            self.dlna.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.dlna.kill()
            self.dlna.wait()

    def browse(self, post, object_id):
        body = (BROWSE % object_id).encode()
        return post("POST /ctl/ContentDir HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                    "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                    "Content-Length: %d\r\n\r\n" % (self.port, len(body)), body)

    def direct_post(self, head, body):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(head.encode() + body)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    return data
                data += piece

    def media_urls(self, answer):
        return re.findall(rb"http://127\.0\.0\.1:\d+/MediaItems/[^&<\"]+", answer)

    def wait_for_media(self):
        """The URL of the clip once minidlna has scanned it."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.dlna.poll() is not None:
                self.skipTest("minidlna could not run here (exit %d)" % self.dlna.returncode)
            try:
                # Music / All Music.
                urls = self.media_urls(self.direct_post_browse("1$4"))
                if urls:
                    return urls[0].decode()
            except OSError:
                pass
            time.sleep(0.2)
        self.skipTest("minidlna did not serve its media folder within 30 s")

    def direct_post_browse(self, object_id):
        return self.browse(self.direct_post, object_id)

    def test_listed_browsed_and_read_by_range_through_the_relay(self):
        conn, _ = self.connect_as(self.alice)
        # A Range GET before any listing: the gateway's own search finds the
        # server on the first request to its port.
        path = self.media_url.split("/", 3)[3]
        status, headers, _, body = conn.get(self.port, "/" + path, "Range: bytes=1000-4999\r\n")
        listing = conn.control("GetDeviceList")
        self.assertEqual(listing["Result"], "200")
        devices = listing["DeviceList"].replace("\\n", "\n").replace("\\\\", "\\")
        entry = "http://127.0.0.1:%d/rootDesc.xml\t%s\n" % (self.port, self.name)
        if entry not in devices:
            self.skipTest("SSDP on loopback does not reach minidlna here: %r" % devices)
        self.assertEqual(status, 206, headers)
        self.assertEqual(body, self.content[1000:5000])
        self.assertEqual(headers["content-range"], "bytes 1000-4999/%d" % len(self.content))

        # Browse through the relay (a POST with a body).
        status, _, _, answer = self.browse(lambda head, body: conn.request(head, body), "1$4")
        self.assertEqual(status, 200)
        self.assertIn(self.media_url.encode(), self.media_urls(answer))


class ImpostorTest(unittest.TestCase):
    """obgw-client against a TLS server that does not hold the client's
    secrets: it stops after "Login1" and never sends its own proof."""

    def test_client_sends_no_proof_to_a_gateway_that_cannot_prove_itself(self):
        folder = tempfile.mkdtemp(prefix="obgw-impostor-")
        self.addCleanup(shutil.rmtree, folder, True)
        key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=impostor", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        methods = []

        def serve():
            raw, _ = listener.accept()
            with context.wrap_socket(raw, server_side=True) as conn:
                data = b""
                while True:
                    while b"\r\n\r\n" not in data:
                        piece = conn.recv(4096)
                        if not piece:
                            return
                        data += piece
                    head, data = data.split(b"\r\n\r\n", 1)
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    while len(data) < length:
                        data += conn.recv(4096)
                    body, data = data[:length], data[length:]
                    method = re.search(rb"Method:(\w+)", body).group(1).decode()
                    methods.append(method)
                    answer = ("Response RMAP/1.0\r\nResult:200\r\nMethod:%s\r\nServerAuth:%s\r\nNonce:%s\r\n\r\n"
                              % (method, "ab" * 16, "cd" * 16)).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-cmtp; charset=UTF-8\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(answer) + answer)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        credentials = os.path.join(folder, "alice.json")
        with open(credentials, "w", encoding="utf-8") as f:
            json.dump({"name": "alice", "machine_id": "00" * 16, "server_secret": os.urandom(16).hex(),
                       "client_secret": os.urandom(16).hex()}, f)
        result = subprocess.run([os.path.join(BIN, "obgw-client"), "--credentials", credentials, "--host",
                                 "127.0.0.1", "--port", str(listener.getsockname()[1]), "login"],
                                capture_output=True, text=True, timeout=60)
        server.join(timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn("ServerAuth", result.stderr)
        self.assertEqual(methods, ["Login1"])


def main():
    global BIN, TESTS, HARNESS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--tests", default=None)
    parser.add_argument("--harness", action="store_true")
    args, rest = parser.parse_known_args()
    BIN = args.bin
    TESTS = args.tests or os.path.join(os.path.dirname(os.path.abspath(BIN)), "tests")
    HARNESS = args.harness
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
