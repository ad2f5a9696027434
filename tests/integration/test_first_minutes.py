#!/usr/bin/env python3
"""What a new user meets first, against the real obgw on loopback:
obgw-client never leaves its client locked out (interrupted downloads, closed
output pipes, failed fetches), explains a gateway that closes before
answering, checks ports, says when no media server was found, refuses a
gateway whose certificate is not the one its credentials name, and logs the
audit events; then scripts/demo run non-interactively from start to end."""

import glob
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay  # noqa: E402

BIN = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SLOW_SIZE = 8 * 1024 * 1024


class SlowServer(test_login_relay.LocalServer):
    """The relay test's local server, plus a body that trickles in."""

    def do_GET(self):
        if self.path != "/slow":
            super().do_GET()
            return
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SLOW_SIZE)
        piece = b"x" * 65536
        try:
            for _ in range(SLOW_SIZE // len(piece)):
                self.wfile.write(piece)
                time.sleep(0.05)
        except OSError:
            pass
        self.close_connection = True


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = gateway_fixture.LocalHTTPServer(SlowServer)
        cls.http_port = cls.http.port
        cls.gw = test_login_relay.Gateway(session_timeout=600)
        cls.gw.reg("AccessEventSource", "gwaccess")
        # The local server is no media server: the relay must be told it may go there.
        cls.gw.reg("RelayAllowedPorts", str(cls.http_port))
        cls.path, cls.creds = cls.gw.add_client("alice")
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.http.stop()

    def setUp(self):
        self.folder = os.path.join(self.gw.root, self.id().rsplit(".", 1)[1])
        os.mkdir(self.folder)

    def command(self, *args, credentials=None):
        return [os.path.join(BIN, "obgw-client"), "--credentials", credentials or self.path, "--host",
                "127.0.0.1", "--port", str(self.gw.port), *args]

    def run_client(self, *args, credentials=None, timeout=120):
        return subprocess.run(self.command(*args, credentials=credentials), capture_output=True, text=True,
                              timeout=timeout, env=self.gw.env)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def assert_not_locked_out(self):
        """A fresh run logs in at once (no 706) and leaves no session behind."""
        result = self.run_client("login", "logout")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("706", result.stderr)
        self.assertFalse(os.path.exists(self.path + ".session"))

    def audit(self):
        return [(e["id"], e["strings"]) for e in self.gw.events() if 7101 <= e["id"] <= 7104]

    def wait_for_audit(self, condition, what):
        """The gateway writes an audit event just after its answer: wait for it, boundedly."""
        self.gw.wait_for(lambda: condition(self.audit()), "%s in the audit events" % what)

    def test_interrupted_download_logs_out_and_leaves_no_file(self):
        out = os.path.join(self.folder, "song.mp3")
        proc = subprocess.Popen(self.command("get", self.url("/slow"), "-o", out), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.gw.env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            parts = glob.glob(out + ".part*")
            if parts and os.path.getsize(parts[0]) > 0:
                break
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            time.sleep(0.05)
        else:
            proc.kill()
            self.fail("the download did not start within 60 s")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 128 + signal.SIGINT, err)
        self.assertEqual(glob.glob(out + "*"), [], "an interrupted fetch leaves no file")
        # Logged out on the way out, on a new connection that resumed the
        # session (the first one was in the middle of a body).
        def logged_out(audit):
            tail = audit[-3:]
            return [i for i, _ in tail] == [7101, 7102, 7103] and len({tuple(s) for _, s in tail}) == 1

        self.wait_for_audit(logged_out, "login, resumed login and logout of one session after the interrupt")
        self.assert_not_locked_out()

    def test_closed_output_pipe_ends_quietly_and_logs_out(self):
        # As curl does: status 23 and one line, none with -q.
        for quiet in ([], ["-q"]):
            client = subprocess.Popen(self.command(*quiet, "get", self.url("/big")), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self.gw.env)
            head = subprocess.run(["head", "-c", "10"], stdin=client.stdout, capture_output=True, timeout=60)
            client.stdout.close()
            err = client.stderr.read().decode()
            client.stderr.close()
            self.assertEqual(client.wait(timeout=60), 23, err)
            self.assertEqual(head.stdout, test_login_relay.BIG[:10])
            self.assertEqual(err.strip(), "" if quiet else
                             "obgw-client: the output was closed before the whole body was written")
            self.assert_not_locked_out()

    def test_failed_fetch_leaves_no_file_and_keeps_an_old_one(self):
        fresh = os.path.join(self.folder, "fresh.bin")
        old = os.path.join(self.folder, "old.bin")
        with open(old, "wb") as f:
            f.write(b"keep me")
        for out in (fresh, old):
            result = self.run_client("get", self.url("/missing"), "-o", out)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("404", result.stderr)
        self.assertFalse(os.path.exists(fresh))
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(sorted(os.listdir(self.folder)), ["old.bin"])
        # A whole body replaces the old file, with the usual mode.
        result = self.run_client("get", self.url("/big"), "-o", old)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(old, "rb") as f:
            self.assertEqual(f.read(), test_login_relay.BIG)
        self.assertNotEqual(stat.S_IMODE(os.stat(old).st_mode), 0o600)
        # Not a terminal: no progress line.
        self.assertEqual(result.stderr, "")
        self.assert_not_locked_out()

    def test_a_session_kept_open_is_resumed_by_the_next_run(self):
        result = self.run_client("login", "--keep-session")
        self.assertEqual(result.returncode, 0, result.stderr)
        session = re.search(r"session_id=(\S+)", result.stdout).group(1)
        kept = self.path + ".session"
        with open(kept, encoding="utf-8") as f:
            self.assertEqual(f.read(), session + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        result = self.run_client("login")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("session_id=" + session, result.stdout)
        self.assertIn("resumed", result.stderr)
        self.assertFalse(os.path.exists(kept))
        self.wait_for_audit(lambda audit: (7102, ["alice", "127.0.0.1", session]) in audit, "resumed login")
        # A kept ID whose session ended is dropped for a new login.
        with open(kept, "w", encoding="utf-8") as f:
            f.write(session + "\n")
        result = self.run_client("login")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("logging in anew", result.stderr)
        self.assertFalse(os.path.exists(kept))

    def test_usage_errors_and_an_empty_device_list(self):
        for port in ("99999", "0", "80x"):
            result = self.run_client("--port", port, "login")
            self.assertEqual(result.returncode, 2, port)
            self.assertIn("1 to 65535", result.stderr)
        result = self.run_client("devices")
        self.assertEqual(result.returncode, 0, result.stderr)
        if result.stdout:
            self.skipTest("a media server of another test answered on loopback: %r" % result.stdout)
        self.assertIn("no media servers found", result.stderr)

    def test_remote_access_off_is_explained(self):
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.ctl("remote-access", "off")
        for _ in range(3):
            result = self.run_client("login")
            self.assertEqual(result.returncode, 5, result.stderr)
            self.assertIn("closed the connection before answering: remote access may be off", result.stderr)
        self.gw.ctl("remote-access", "default")
        self.assert_not_locked_out()

    def test_credentials_name_the_certificate_from_the_first_connection(self):
        self.assertRegex(self.creds["fingerprint"], "^sha256:[0-9a-f]{64}$")
        forged = dict(self.creds, fingerprint="sha256:" + "ab" * 32)
        path = os.path.join(self.folder, "forged.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w", encoding="utf-8") as f:
            json.dump(forged, f)
        result = self.run_client("login", credentials=path)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("not the one its credentials name", result.stderr)
        self.assertFalse(os.path.exists(path + ".pin"))
        # The same in name=value form, with the true fingerprint and the port
        # (no --port then), logs in and needs no pin file.
        lines = os.path.join(self.folder, "lines.txt")
        with open(os.open(lines, os.O_WRONLY | os.O_CREAT, 0o600), "w", encoding="utf-8") as f:
            f.write("".join("%s=%s\n" % item for item in dict(self.creds, port=self.gw.port).items()))
        result = subprocess.run([os.path.join(BIN, "obgw-client"), "--credentials", lines, "--host", "127.0.0.1",
                                 "machine-id", "login"], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(lines + ".pin"))

    def test_relayed_requests_are_in_the_access_log_and_since_filters(self):
        result = self.run_client("get", self.url("/big"), "-o", os.path.join(self.folder, "big"))
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = ["127.0.0.1", "GET /big HTTP/1.1", "alice", "200", str(len(test_login_relay.BIG))]
        # Written just after the response went out: waited for, boundedly.
        self.gw.wait_for(lambda: expected in [e["strings"][:5] for e in self.gw.events("gwaccess") if e["id"] == 7110],
                         "the access log event of GET /big")

        def shown(*args):
            out = self.gw.ctl("events", "--source", "gwaccess", "--lang", "en", *args)
            return [line for line in out.splitlines() if " 7110 " in line]

        self.assertTrue(any('"GET /big HTTP/1.1" relayed for client "alice": status 200' in line
                            for line in shown("--since", "1h")))
        self.assertEqual(shown("--since", "2999-01-01"), [])
        self.assertEqual(len(shown("--since", "2000-01-01T00:00:00Z")), len(shown()))


class DemoTest(unittest.TestCase):
    def test_demo_does_the_main_job_and_stops(self):
        root = os.path.join(gateway_fixture.tempfile.mkdtemp(prefix="obgw-demo-"))
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, OBGW_BUILD_DIR=os.path.dirname(BIN), OBGW_DEMO_ROOT=root,
                   OBGW_DEMO_PORT=str(gateway_fixture.free_port()), OBGW_JOURNAL="0", LANG="C.UTF-8")
        result = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), "--once", "--no-build"], env=env,
                                capture_output=True, text=True, timeout=300)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertRegex(output, r"session_id=obgwsid-")
        self.assertRegex(output, r"the fetched file's SHA-256 matches the original: [0-9a-f]{64}")
        self.assertIn("logged out", output)
        if "starting minidlna" in output and "could not run here" not in output:
            if "no media servers found" in output:
                self.skipTest("SSDP on loopback does not reach minidlna here")
            self.assertRegex(output, r"http://127\.0\.0\.1:\d+/rootDesc\.xml\tobgw demo library")
        else:
            self.assertIn("plain HTTP file server", output)
        pid = int(re.search(r"listens on TLS port \d+ \(pid (\d+)\)", output).group(1))
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        events = gateway_fixture.read_events(root, "obgw")
        logins = [e["strings"][:2] for e in events if e["id"] == 7101]
        self.assertEqual(logins, [["demo", "127.0.0.1"]])
        self.assertIn(7103, [e["id"] for e in events])
        relayed = [e for e in gateway_fixture.read_events(root, "obgw-access") if e["id"] == 7110]
        self.assertTrue(relayed, output)
        self.assertEqual((relayed[-1]["strings"][2], relayed[-1]["strings"][3]), ("demo", "200"))


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    test_login_relay.BIN = BIN
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
