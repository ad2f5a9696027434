#!/usr/bin/env python3
"""obgw-client finds the gateway through the presence service: a throw-away
Prosody (prosody_fixture.py) with an account for the gateway and one for the
remote client, the real obgw with presence on, and a local HTTP server to
relay to. `obgw-client --presence F locate` prints the gateway's address;
`--presence F --credentials C login get ...` logs in and relays without being
told host or port; a wrong record key, a wrong password, an unpinned server
certificate and an absent gateway fail with exit status 1; remote access off
gives exit status 4 and "Status_DisallowedByConsole". Exits 77 (skipped) where
Prosody cannot run."""

import http.server
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import prosody_fixture  # noqa: E402

BIN = None
GW_PASSWORD = "gw-Pa55word"
ALICE_PASSWORD = "alice-Pa55word"
RECORD_KEY = os.urandom(16).hex()
BODY = b"relayed through a located gateway\n"


class LocalServer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/hello":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
        else:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


class Gateway(gateway_fixture.Gateway):
    """obgw in a console run (/Debug=) on a temporary system root, signed in
    to the presence server."""

    def __init__(self, server):
        super().__init__(BIN, "obgw-locate-", "Debug", prosody_fixture.free_port(), slack=60)
        # A configured address: no router probe leaves loopback.
        values, scrambled = gateway_fixture.presence_settings(server, GW_PASSWORD, RECORD_KEY, port=self.port,
                                                              external_address="127.0.0.1")
        values.update({"DeviceDiscoveryInterface": "127.0.0.1", "DeviceDiscoveryWait": "1500",
                       "ParleyAppGUID": "obgw"})
        self.configure(values, scrambled)

    def add_client_file(self, name):
        """Registers client `name` with its credentials in obgwctl's default form: their path."""
        path = os.path.join(self.root, name + ".cred")
        self.ctl("client", "add", name, "--out", path)
        return path


class ClientLocateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody_fixture.ProsodyServer()
        cls.server.__enter__()
        cls.http = None
        cls.gw = None
        try:
            cls.server.register("gw", GW_PASSWORD)
            cls.server.register("alice", ALICE_PASSWORD)
            cls.server.start()
            cls.http = gateway_fixture.LocalHTTPServer(LocalServer)
            cls.http_port = cls.http.port
            cls.gw = Gateway(cls.server)
            # The local server is no media server: named in the setting.
            cls.gw.reg("RelayAllowedPorts", str(cls.http_port))
            cls.credentials = cls.gw.add_client_file("alice")
            cls.gw.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw is not None:
                try:
                    if cls.gw.proc is not None:
                        cls.gw.assert_clean_stop()
                finally:
                    cls.gw.cleanup()
        finally:
            if cls.http is not None:
                cls.http.stop()
            cls.server.__exit__(None, None, None)

    def presence_file(self, mode=0o600, **changes):
        fields = gateway_fixture.presence_fields(self.server, "alice", ALICE_PASSWORD, RECORD_KEY, 20)
        fields.update(changes)
        fd, path = tempfile.mkstemp(prefix="presence-", dir=self.gw.root)
        os.close(fd)
        gateway_fixture.write_presence_file(path, fields, mode, comment="alice's way to her gateway")
        self.addCleanup(os.unlink, path)
        return path

    def client(self, *args):
        result = subprocess.run([os.path.join(BIN, "obgw-client"), *args], capture_output=True, text=True,
                                timeout=120)
        # The secrets live in the files only; nothing prints them back.
        for secret in (ALICE_PASSWORD, GW_PASSWORD, RECORD_KEY, RECORD_KEY.upper()):
            self.assertNotIn(secret, result.stdout + result.stderr)
        return result

    def test_locate_prints_the_gateway_address(self):
        result = self.client("--presence", self.presence_file(), "locate")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "https://127.0.0.1:%d\n" % self.gw.port)
        self.assertEqual(result.stderr, "")

        # A file others can read still works, with a warning.
        result = self.client("--presence", self.presence_file(mode=0o644), "locate")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "https://127.0.0.1:%d\n" % self.gw.port)
        self.assertIn("warning", result.stderr)
        self.assertIn("chmod 600", result.stderr)

    def test_locate_then_login_and_relayed_get(self):
        result = self.client("--presence", self.presence_file(), "--credentials", self.credentials, "locate",
                             "login", "get", "http://127.0.0.1:%d/hello" % self.http_port, "logout")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines(keepends=True)
        self.assertEqual(lines[0], "https://127.0.0.1:%d\n" % self.gw.port)
        self.assertTrue(lines[1].startswith("session_id=obgwsid-"), lines)
        self.assertTrue(lines[2].startswith("timeout="), lines)
        self.assertEqual("".join(lines[3:]).encode(), BODY)
        # The credentials name the gateway's certificate: no pin on first use.
        self.assertFalse(os.path.exists(self.credentials + ".pin"))

        # Without locate: the address is found silently, and the certificate still matches.
        result = self.client("--presence", self.presence_file(), "--credentials", self.credentials, "get",
                             "http://127.0.0.1:%d/hello" % self.http_port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.encode(), BODY)

    def test_failures_say_why(self):
        # Only the first 8 bytes of the key count, and not their lowest bits
        # (DES parity): change a bit that keys DES.
        wrong_key = "%02x" % (int(RECORD_KEY[:2], 16) ^ 0x10) + RECORD_KEY[2:]
        other_fingerprint = ":".join(["AB"] * 32)
        cases = [
            ({"record-key": wrong_key}, "does not open with this record key"),
            ({"password": "not-" + ALICE_PASSWORD}, "wrong account or password"),
            ({"fingerprint": other_fingerprint}, "certificate"),
            # An account with no gateway signed in: nobody answers in time.
            ({"gateway": "nobody@" + self.server.domain, "timeout": "3"}, "no answer from the gateway"),
        ]
        for changes, reason in cases:
            with self.subTest(changes=list(changes)):
                result = self.client("--presence", self.presence_file(**changes), "locate")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(reason, result.stderr)
        # With commands to run, a failed locate runs none of them.
        result = self.client("--presence", self.presence_file(**{"record-key": wrong_key}), "--credentials",
                             self.credentials, "login")
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)

    def test_usage_errors(self):
        presence = self.presence_file()
        for args in (["locate"],
                     ["--presence", presence],
                     ["--presence", presence, "--host", "127.0.0.1", "--port", str(self.gw.port), "locate"],
                     ["--presence", presence, "login"],
                     ["--presence", presence, "--credentials", self.credentials, "login", "locate"]):
            with self.subTest(args=args):
                result = self.client(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
        result = self.client("--presence", self.presence_file(acount="x"), "locate")
        self.assertEqual(result.returncode, 1)
        self.assertIn("unknown name 'acount'", result.stderr)

    def test_remote_access_off_is_a_status_answer(self):
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.ctl("remote-access", "off")
        result = self.client("--presence", self.presence_file(), "locate")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "obgw-client: the gateway answered Status_DisallowedByConsole\n")
        result = self.client("--presence", self.presence_file(), "--credentials", self.credentials, "login")
        self.assertEqual((result.returncode, result.stdout), (4, ""), result.stderr)

        self.gw.ctl("remote-access", "on")
        result = self.client("--presence", self.presence_file(), "locate")
        self.assertEqual(result.returncode, 0, result.stderr)


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    why = prosody_fixture.prosody_available()
    if why:
        print("SKIP: Prosody cannot run here: " + why, file=sys.stderr)
        return prosody_fixture.SKIP
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
