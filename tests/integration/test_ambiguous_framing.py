#!/usr/bin/env python3
"""The real obgw against requests and responses that two HTTP readers could
frame differently. A request the gateway would read one way and a media
server another (Content-Length with Transfer-Encoding, lengths that differ,
a folded line, a NUL in Host, two Hosts, a blank before a colon, an
absolute-form target naming another authority) is refused with 400 before
any of it reaches the media server. A response the client could frame
otherwise than the relay (lengths that differ or are no plain number, a
head beyond the limit, an endless chunk-size or trailer line) gets 502, or
the close once something of it went out; the next request is answered.
--harness runs the same against tests/relay_gateway."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_login_relay as relay  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

# Generous: the machine is shared and loaded.
SLACK = 20

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
NOT_DIGITS = "a Content-Length that is not plain digits"
HEAD_TOO_LONG = "a response head beyond 1048576 bytes"
LINE_TOO_LONG = "a chunk-size or trailer line beyond 65536 bytes"
# Answers that cannot be framed without guessing, by path, with the reason
# the error event gives.
UNFRAMABLE = {
    "/two-lengths": (b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n0123456789abc",
                     "Content-Length values that differ"),
    "/list": (b"HTTP/1.1 200 OK\r\nContent-Length: 12, 13\r\n\r\n0123456789abc", NOT_DIGITS),
    "/exponent": (b"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n0123456789abc", NOT_DIGITS),
    "/negative": (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n0123456789abc", NOT_DIGITS),
    "/sign": (b"HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n0123456789abc", NOT_DIGITS),
    "/letters": (b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789abc", NOT_DIGITS),
    "/23-digits": (b"HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890123\r\n\r\n0123456789abc",
                   "a Content-Length beyond 2^63 - 1"),
    "/10-mb-head": (b"HTTP/1.1 200 OK\r\nX-Fill: " + b"f" * (10 * 1024 * 1024), HEAD_TOO_LONG),
    "/200000-lines": (b"HTTP/1.1 200 OK\r\n" + b"X-Line: 1\r\n" * 200000 + b"Content-Length: 2\r\n\r\nok",
                      HEAD_TOO_LONG),
    "/endless-chunk-size": (CHUNKED_HEAD + b"1" * (1024 * 1024), LINE_TOO_LONG),
    "/endless-trailer": (CHUNKED_HEAD + b"3\r\nabc\r\n0\r\nX-Trailer: " + b"t" * (1024 * 1024), LINE_TOO_LONG),
}
INTERIM_THEN_EXPONENT = (b"HTTP/1.1 100 Continue\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\nbody")
CHUNKED_AND_LENGTH = (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabc\r\n0\r\n\r\n")


class RecordingTarget:
    """A media server that keeps each request head it gets, answers it by
    path (OK for any other) and closes."""

    def __init__(self, responses):
        self.responses = responses
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.heads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        with sock:
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    head += piece
                self.heads.append(head)
                target = head.split(b" ")[1].decode("latin-1") if b" " in head else ""
                if target.startswith("http://"):
                    target = "/" + target.split("/", 3)[-1]
                sock.sendall(self.responses.get(target, OK))
            except OSError:
                pass  # the gateway stopped reading


class AmbiguousFramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        responses = {path: answer for path, (answer, _) in UNFRAMABLE.items()}
        responses["/interim-then-exponent"] = INTERIM_THEN_EXPONENT
        responses["/chunked-and-length"] = CHUNKED_AND_LENGTH
        cls.target = RecordingTarget(responses)
        cls.gw = relay.Gateway(allowed_ports=str(cls.target.port))
        cls.alice = Client(cls.gw.add_client("alice")[1])
        cls.gw.start()
        cls.session = ""

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.target.close()

    def logged_in(self, source="127.0.0.1"):
        """A connection from `source` on which alice has logged in (one
        session for the whole class)."""
        conn = Connection(self.gw.port, source=source)
        self.addCleanup(conn.close)
        answer = self.alice.login(conn, AmbiguousFramingTest.session)
        self.assertEqual(answer["Result"], "200", answer)
        AmbiguousFramingTest.session = answer["SessionID"]
        return conn

    def test_ambiguous_requests_are_refused_with_400_and_reach_no_media_server(self):
        port = self.target.port
        host = b"Host: 127.0.0.1:%d\r\n" % port
        smuggled = b"GET /smuggled HTTP/1.1\r\n" + host + b"\r\n"
        cases = [
            (b"POST /a HTTP/1.1\r\n" + host + b"Content-Length: 49\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + smuggled, "Content-Length together with Transfer-Encoding"),
            (b"POST /a HTTP/1.1\r\n" + host + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
             + smuggled, "Content-Length values that differ"),
            (b"POST /a HTTP/1.1\r\n" + host + b"Content-Length: +5\r\n\r\nabcde", NOT_DIGITS),
            (b"POST /a HTTP/1.1\r\n" + host + b"Content-Length:\r\n %d\r\n\r\n" % len(smuggled) + smuggled,
             "an obsolete line fold"),
            (b"GET /a HTTP/1.1\r\nHost: 127.0.0.1:%d\0junk\r\n\r\n" % port, "a NUL, CR or LF inside a line"),
            (b"GET /a HTTP/1.1\r\n" + host + b"X-A: a\nContent-Length: 5\r\n\r\n", "a NUL, CR or LF inside a line"),
            (b"GET /a HTTP/1.1\r\n" + host + b"Host: 127.0.0.1:22\r\n\r\n", "more than one Host"),
            (b"GET /a HTTP/1.1\r\nHost : 127.0.0.1:%d\r\n\r\n" % port, "a blank before a field's colon"),
            (b"GET http://127.0.0.1:22/ HTTP/1.1\r\n" + host + b"\r\n",
             "an absolute-form target whose authority is not Host"),
        ]
        for number, (request, reason) in enumerate(cases, start=1):
            with self.subTest(reason, request=request[:70]):
                # An address of its own for each: the warnings are throttled
                # per address.
                source = "127.0.1.%d" % number
                conn = self.logged_in(source)
                conn.sock.sendall(request)
                answer = conn.response()
                self.assertEqual(answer.line, "HTTP/1.1 400 Bad Request ")
                self.assertEqual(answer.headers.get("connection"), "close")
                # Nothing more: the smuggled request is never answered.
                self.assertEqual(conn.read_until_closed(SLACK), (b"", True))
                self.gw.wait_for_event("warning", "Malformed request refused: %s from host: %s" % (reason, source))
        time.sleep(0.5)
        self.assertEqual(self.target.heads, [])

        # Absolute form naming the authority of Host is relayed as it came.
        conn = self.logged_in()
        request = b"GET http://127.0.0.1:%d/ok HTTP/1.1\r\n" % port + host + b"\r\n"
        conn.sock.sendall(request)
        answer = conn.response()
        self.assertEqual((answer.status, answer.body), (200, b"ok"))
        self.assertEqual(self.target.heads, [request])

    def test_unframable_responses_get_502_and_the_next_request_is_answered(self):
        for path, (_, reason) in UNFRAMABLE.items():
            with self.subTest(path):
                conn = self.logged_in()
                answer = conn.get(self.target.port, path)
                self.assertEqual(answer.line, "HTTP/1.1 502 Bad Gateway ")
                self.assertEqual(answer.headers.get("connection"), "close")
                self.assertEqual(conn.read_until_closed(SLACK), (b"", True))
                self.gw.wait_for_event("error", "target server on port %d answered with %s: 502 Bad Gateway to "
                                       "host: 127.0.0.1" % (self.target.port, reason))
                # A new connection is served as if nothing had happened.
                answer = self.logged_in().get(self.target.port, "/ok")
                self.assertEqual((answer.status, answer.body), (200, b"ok"))

    def test_an_unframable_response_after_its_interim_one_closes_the_connection(self):
        conn = self.logged_in()
        conn.sock.sendall(b"GET /interim-then-exponent HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        self.assertEqual(conn.read_until_closed(SLACK), (b"HTTP/1.1 100 Continue\r\n\r\n", True))
        self.gw.wait_for_event("error", "target server on port %d answered with %s: the connection to host "
                               "127.0.0.1 is closed" % (self.target.port, NOT_DIGITS))

    def test_chunked_with_a_length_is_relayed_chunked_without_the_length(self):
        conn = self.logged_in()
        answer = conn.get(self.target.port, "/chunked-and-length")
        self.assertEqual(answer.raw, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
        # Framed: the client connection goes on.
        answer = conn.get(self.target.port, "/ok")
        self.assertEqual((answer.status, answer.body), (200, b"ok"))


if __name__ == "__main__":
    relay.main()
