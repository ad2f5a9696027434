#!/usr/bin/env python3
"""The real obgw on a loopback port against the TLS clients people use, with
their default settings: curl (HTTP/1.1, and with h2 offered), wget, Python's
default context, openssl s_client with a client hello of over 1500 bytes, a
hello split over several segments, and headless Chromium. Also what must
still be refused: clear text, a record header followed by silence, and many
failed handshakes from one address, which add a bounded number of lines."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client  # noqa: E402
import gateway_fixture  # noqa: E402

BIN = None
FIRST_READ_LIMIT = 3
SLACK = 30
# What a GET without a login gets, and the warning it leaves.
NO_LOGIN = "GET attempted without login from host: 127.0.0.1"
HANDSHAKE_FAILED = "TLS handshake with host 127.0.0.1 failed: "


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def tool_missing(name):
    return shutil.which(name) is None


class FirstRecordProxy:
    """A loopback TCP proxy to the gateway that notes the length of the first
    TLS record the client sends, so a test can show its hello was large."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.first_record = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target), timeout=SLACK)
        head = b""
        while len(head) < 5:
            piece = client.recv(5 - len(head))
            if not piece:
                break
            head += piece
        if len(head) == 5:
            self.first_record = int.from_bytes(head[3:5], "big")
        server.sendall(head)

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        other = threading.Thread(target=pump, args=(server, client), daemon=True)
        other.start()
        pump(client, server)
        other.join(SLACK)
        client.close()
        server.close()

    def close(self):
        self.listener.close()


class TlsClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = gateway_fixture.ServiceGateway(BIN, "obgw-tls-clients-", FIRST_READ_LIMIT)
        cls.addClassCleanup(cls.gw.cleanup)
        cls.gw.start()
        cls.url = "https://127.0.0.1:%d/" % cls.gw.port
        # The first handshake makes the gateway's certificate (an RSA key
        # generation, which on a busy machine can take seconds): made here, so
        # that it counts against no test's first-read limit (the split hello's
        # pauses take most of it).
        with socket.create_connection(("127.0.0.1", cls.gw.port), timeout=SLACK) as raw:
            with gateway_client.tls_client_context().wrap_socket(raw) as tls:
                tls.sendall(b"HEAD / HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n")
                tls.recv(100)

    @classmethod
    def tearDownClass(cls):
        cls.gw.assert_clean_stop()

    def warnings(self, prefix):
        return [e["strings"][0] for e in self.gw.events()
                if e["type"] == "warning" and e["strings"] and e["strings"][0].startswith(prefix)]

    def test_curl_with_its_defaults_over_http11_and_with_h2_offered(self):
        if tool_missing("curl"):
            self.skipTest("curl is not installed")
        for extra in ([], ["--http2"], ["--http1.1"]):
            with self.subTest(options=extra):
                head = run(["curl", "-sk", "-I", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                            *extra, self.url])
                self.assertEqual(head.stdout, "501 1.1", head.stderr)
                get = run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", *extra, self.url])
                self.assertEqual(get.stdout, "500", get.stderr)

    def test_wget_with_its_defaults(self):
        if tool_missing("wget"):
            self.skipTest("wget is not installed")
        result = run(["wget", "--no-check-certificate", "--tries=1", "-O", "-", self.url])
        self.assertIn("500", result.stderr)
        self.assertNotIn("Unable to establish SSL connection", result.stderr)

    def test_python_default_context(self):
        context = gateway_client.tls_client_context()
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=SLACK) as raw:
            with context.wrap_socket(raw) as conn:
                conn.sendall(b"HEAD / HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n")
                self.assertTrue(conn.recv(4096).startswith(b"HTTP/1.1 501 "))

    def test_openssl_s_client_with_a_hello_over_1500_bytes(self):
        if tool_missing("openssl"):
            self.skipTest("openssl is not installed")
        proxy = FirstRecordProxy(self.gw.port)
        self.addCleanup(proxy.close)
        long_name = ".".join(["label%02d-%s" % (i, "x" * 50) for i in range(4)]) + ".example"
        protocols = ",".join(["proto-%02d-%s" % (i, "y" * 40) for i in range(24)] + ["http/1.1"])
        result = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % proxy.port, "-servername", long_name,
                      "-alpn", protocols, "-groups", "X25519:P-256:P-384:P-521:X448:ffdhe2048:ffdhe3072",
                      "-ign_eof", "-quiet"],
                     input="HEAD / HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n")
        self.assertIsNotNone(proxy.first_record)
        self.assertGreater(proxy.first_record, 1500)
        self.assertIn("HTTP/1.1 501 ", result.stdout, result.stderr)

    def test_a_hello_split_over_three_segments_is_served(self):
        context = gateway_client.tls_client_context()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing)
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=SLACK) as raw:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            hello = outgoing.read()
            # The header split too: the gateway must not need it whole.
            for piece in (hello[:3], hello[3:200], hello[200:]):
                raw.sendall(piece)
                time.sleep(0.3)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    self.assertTrue(data, "the gateway closed during the handshake")
                    incoming.write(data)
            tls.write(b"HEAD / HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n")
            raw.sendall(outgoing.read())
            answer = b""
            while b"\r\n" not in answer:
                try:
                    answer += tls.read(4096)
                except ssl.SSLWantReadError:
                    data = raw.recv(65536)
                    self.assertTrue(data, "the gateway closed before answering")
                    incoming.write(data)
            self.assertTrue(answer.startswith(b"HTTP/1.1 501 "), answer)

    def test_headless_chromium_loads_the_page(self):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("chromium is not installed (Debian package chromium)")
        profile = tempfile.mkdtemp(prefix="obgw-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        before = len(self.warnings(NO_LOGIN))
        result = run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + profile, "--ignore-certificate-errors", "--dump-dom", self.url],
                     timeout=120)
        if "Missing X server" in result.stderr or "cannot open display" in result.stderr:
            self.skipTest("chromium cannot run here: %s" % result.stderr.strip()[-200:])
        # Its GET reached the request loop over TLS (no login: refused with a
        # 500, which the browser reports as a failed page load, not a TLS error).
        self.gw.wait_for(lambda: len(self.warnings(NO_LOGIN)) > before, "Chromium's GET",
                         timeout=SLACK)
        for failure in ("ERR_SSL", "ERR_CONNECTION", "ERR_CERT", "ERR_EMPTY_RESPONSE"):
            self.assertNotIn(failure, result.stderr)

    def test_clear_text_is_still_refused_with_its_warning(self):
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=SLACK) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\n\r\n")
            self.assertEqual(plain.recv(100), b"")
        self.gw.wait_for(lambda: self.warnings("Non-SSL access attempted from host: 127.0.0.1"),
                         "the clear-text warning")

    def test_a_record_header_then_silence_is_dropped_at_the_first_read_limit(self):
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=SLACK) as raw:
            raw.sendall(b"\x16\x03\x01\x02\x00" + b"\x01" * 40)
            began = time.monotonic()
            self.assertEqual(raw.recv(100), b"")
            self.assertLess(time.monotonic() - began, FIRST_READ_LIMIT + SLACK)
        self.gw.wait_for(lambda: any("first-read time limit" in w for w in self.warnings(HANDSHAKE_FAILED)),
                         "the handshake-failure warning naming the time limit")


class FailedHandshakesTest(unittest.TestCase):
    """A gateway of its own, so that no other test's failures share the count."""

    def setUp(self):
        self.gw = gateway_fixture.ServiceGateway(BIN, "obgw-tls-failures-", FIRST_READ_LIMIT)
        self.addCleanup(self.gw.cleanup)
        self.gw.start()

    def test_many_failed_handshakes_add_a_bounded_number_of_lines(self):
        # A handshake record whose hello is nonsense: the library refuses it at once.
        probe = b"\x16\x03\x01\x00\x08" + b"\x01\x00\x00\x04\x03\x03\x00\x00"
        for _ in range(200):
            with socket.create_connection(("127.0.0.1", self.gw.port), timeout=SLACK) as raw:
                raw.sendall(probe)
                try:
                    while raw.recv(4096):
                        pass
                except OSError:
                    pass
        self.gw.wait_for(lambda: self.gw.events() and len(self.failures()) >= 1, "a handshake-failure warning")
        time.sleep(1)
        lines = self.failures()
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 10, lines)
        self.assertTrue(all(line.startswith(HANDSHAKE_FAILED) or "more lines from host 127.0.0.1" in line
                            for line in lines), lines)
        self.assertFalse([e for e in self.gw.events() if "Non-SSL" in e["strings"][0]])
        self.gw.assert_clean_stop()

    def failures(self):
        return [e["strings"][0] for e in self.gw.events()
                if e["type"] == "warning" and e["strings"] and "127.0.0.1" in e["strings"][0]
                and ("TLS handshake" in e["strings"][0])]


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
