#!/usr/bin/env python3
"""The packaged fail2ban filter (packaging/fail2ban/filter.conf) against the
events a real obgw wrote: wrong logins, unregistered digests, clear text and
the login throttle's refusal from 127.0.0.x and ::1, beside successful
logins, relayed requests and logouts. fail2ban-regex reads the JSON event
file, and the same events as fail2ban shows journal entries
("HOST obgw[PID]: MESSAGE"); every failure line is matched with its own
address, no other line is matched. Skipped where fail2ban is not installed."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_client  # noqa: E402
import gateway_fixture  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

BIN = None
FILTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "fail2ban",
                      "filter.conf")
JAIL = os.path.join(os.path.dirname(FILTER), "jail.conf")

# The texts a ban must follow, by their start.
FAILURES = ("Invalid client authentication attempted from host: ", "Login attempted from unregistered host: ",
            "Login refused: ", "Non-SSL access attempted from host: ")


class Target(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


class Connection6(Connection):
    """A TLS connection to the gateway from ::1."""

    def __init__(self, port, timeout=30):  # pylint: disable=super-init-not-called
        raw = socket.create_connection(("::1", port), timeout=timeout)
        self.sock = gateway_client.tls_client_context().wrap_socket(raw)
        self.buffer = b""


def connect(port, source):
    return Connection6(port) if source == "::1" else Connection(port, source=source)


def clear_text(port, source):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    with socket.socket(family) as sock:
        sock.settimeout(30)
        sock.bind((source, 0))
        sock.connect((source if family == socket.AF_INET6 else "127.0.0.1", port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\n\r\n")
        while sock.recv(4096):
            pass


def regex(log, *options):
    """fail2ban-regex's matched (address, line) pairs of `log` with the filter."""
    result = subprocess.run(["fail2ban-regex", "--raw", "-o", "row", *options, log, FILTER],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("fail2ban-regex: %s %s" % (result.stdout, result.stderr))
    rows = []
    for line in result.stdout.splitlines():
        # Each row: ['ADDRESS', TIME, {...}], the address quoted as Python writes it.
        if line.startswith("['"):
            rows.append(line[2:line.index("'", 2)])
    return rows


@unittest.skipIf(shutil.which("fail2ban-regex") is None, "fail2ban-regex not installed (Debian's fail2ban)")
class Fail2banFilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = gateway_fixture.LocalHTTPServer(Target)
        cls.gw = gateway_fixture.RelayGateway(BIN, allowed_ports=str(cls.target.port))
        cls.gw.reg("AccessEventSource", "gwaccess")
        _, credentials = cls.gw.add_client("alice")
        cls.client = Client(credentials)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.cleanup()
        finally:
            cls.target.stop()

    def wrong_login(self, source):
        conn = connect(self.gw.port, source)
        try:
            nonce = os.urandom(16)
            answer = conn.control("Login1", Digest=self.client.digest(), SessionID="", Nonce=nonce.hex())
            self.assertEqual(answer["Result"], "200", answer)
            self.assertEqual(conn.control("Login2", ClientAuth="00" * 16)["Result"], "705")
        finally:
            conn.close()

    def unregistered(self, source):
        conn = connect(self.gw.port, source)
        try:
            answer = conn.control("Login1", Digest=os.urandom(16).hex(), SessionID="", Nonce="11" * 16)
            self.assertEqual(answer["Result"], "702", answer)
        finally:
            conn.close()

    def honest_round(self, source):
        conn = connect(self.gw.port, source)
        try:
            self.assertEqual(self.client.login(conn)["Result"], "200")
            for _ in range(3):
                self.assertEqual(conn.get(self.target.port, "/item").status, 200)
            self.assertEqual(conn.control("Logout")["Result"], "200")
        finally:
            conn.close()

    def test_failures_matched_with_their_address_and_nothing_else(self):
        self.honest_round("127.0.0.1")
        self.honest_round("::1")
        for source in ("127.0.0.2", "::1"):
            self.wrong_login(source)
            self.wrong_login(source)
        for source in ("127.0.0.3", "::1"):
            self.unregistered(source)
        # More than the noise throttle lets through (5 a minute): what reaches the file still bans.
        for source in ("127.0.0.4", "::1"):
            for _ in range(7):
                clear_text(self.gw.port, source)
        # Past the login throttle's limit (10 failures a minute): its refusal is told.
        for _ in range(12):
            self.unregistered("127.0.0.5")
        self.honest_round("127.0.0.1")

        def settled():
            texts = [e["message"] for e in self.gw.events()]
            return (sum(t.startswith("Non-SSL") for t in texts) >= 10
                    and any(t.startswith("Login refused: ") for t in texts)
                    and sum(t.startswith("Client \"alice\" logged out") for t in texts) == 3)

        self.gw.wait_for(settled, "the failures' and logouts' events")
        events = self.gw.events() + self.gw.events("gwaccess")
        expected = []
        for event in events:
            text = event["message"]
            if text.startswith(FAILURES):
                expected.append(text.rsplit(" ", 1)[1])
        # The wanted lines are there, from both families.
        kinds = {(e["message"].split(": ")[0], e["message"].rsplit(" ", 1)[1]) for e in events
                 if e["message"].startswith(FAILURES)}
        for kind, address in (("Invalid client authentication attempted from host", "127.0.0.2"),
                              ("Invalid client authentication attempted from host", "::1"),
                              ("Login attempted from unregistered host", "127.0.0.3"),
                              ("Login attempted from unregistered host", "::1"),
                              ("Non-SSL access attempted from host", "127.0.0.4"),
                              ("Non-SSL access attempted from host", "::1"),
                              ("Login refused", "127.0.0.5")):
            self.assertIn((kind, address), kinds)
        honest = [e["message"] for e in events if e["id"] in (7101, 7102, 7103, 7110)]
        self.assertGreaterEqual(len(honest), 3 * (2 + 3), honest)

        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "events.jsonl")
            journal = os.path.join(folder, "journal.log")
            with open(log, "w", encoding="utf-8") as f:
                for event in events:
                    f.write(json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n")
            # As fail2ban's journal reader hands an entry on: its time, host, identifier and pid, the text.
            with open(journal, "w", encoding="utf-8") as f:
                for event in events:
                    f.write("%s myhost obgw[%d]: %s\n" % (event["time"], self.gw.proc.pid, event["message"]))
            # The files as the gateway wrote them, not only their events rewritten here.
            raw = regex(os.path.join(self.gw.root, "eventlog", "gwsvc.jsonl")) + \
                regex(os.path.join(self.gw.root, "eventlog", "gwaccess.jsonl"))
            self.assertEqual(raw, expected)
            self.assertEqual(regex(log), expected)
            self.assertEqual(regex(journal), expected)

    def jail_dump(self, jail):
        """fail2ban-client's reading of the system's configuration with the packaged filter and `jail`."""
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, "fail2ban")
            shutil.copytree("/etc/fail2ban", config, ignore=shutil.ignore_patterns("obgw.conf"))
            shutil.copy(FILTER, os.path.join(config, "filter.d", "obgw.conf"))
            with open(os.path.join(config, "jail.d", "obgw.conf"), "w", encoding="utf-8") as f:
                f.write(jail)
            result = subprocess.run(["fail2ban-client", "-c", config, "-d"], capture_output=True, text=True,
                                    timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return [line for line in result.stdout.splitlines() if "'obgw'" in line]

    @unittest.skipIf(not os.path.isdir("/etc/fail2ban"), "no /etc/fail2ban to try the jail in")
    def test_jail_reads_the_journal_or_the_event_file_once_enabled(self):
        with open(JAIL, encoding="utf-8") as f:
            jail = f.read()
        self.assertEqual(self.jail_dump(jail), [], "the jail is off as shipped")
        enabled = jail.replace("enabled = false", "enabled = true")
        lines = self.jail_dump(enabled)
        self.assertIn("['add', 'obgw', 'systemd']", lines)
        self.assertIn("['set', 'obgw', 'addjournalmatch', 'SYSLOG_IDENTIFIER=obgw']", lines)
        self.assertIn("['set', 'obgw', 'maxretry', 5]", lines)
        # The documented change for a host without the journal, on the event file of a real gateway.
        log = os.path.join(self.gw.root, "eventlog", "gwsvc.jsonl")
        on_file = enabled.replace("backend = systemd\n", "backend = auto\n").replace(
            "journalmatch = SYSLOG_IDENTIFIER=obgw\n", "logpath = %s\n" % log)
        lines = self.jail_dump(on_file)
        self.assertIn("['add', 'obgw', 'auto']", lines)
        self.assertTrue(any("addlogpath" in line and log in line for line in lines), lines)

    def test_jail_is_off_and_names_the_filter(self):
        with open(JAIL, encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
        self.assertIn("[obgw]", lines)
        self.assertIn("enabled = false", lines)
        self.assertIn("filter = obgw", lines)


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
