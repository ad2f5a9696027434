#!/usr/bin/env python3
"""obgwctl events against files written by the real event sink: JSON shape,
time order across sources, re-rendering in English and Japanese, --follow,
and the errors for bad input."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

BIN = None
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


# Runs inside a private mount namespace: puts a socket where the journal's
# would be, runs the command given, and prints the fields of the one datagram
# it receives as JSON.
JOURNAL_HELPER = r"""
import json, os, socket, struct, subprocess, sys
os.makedirs("/run/systemd", exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
os.makedirs("/run/systemd/journal")
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind("/run/systemd/journal/socket")
subprocess.run(sys.argv[1:], check=True)
sock.settimeout(10)
data = sock.recv(1 << 20)
fields = {}
while data:
    line, sep, rest = data.partition(b"\n")
    if b"=" in line:
        key, _, value = line.partition(b"=")
        data = rest
    else:
        key = line
        size = struct.unpack("<Q", rest[:8])[0]
        value, data = rest[8:8 + size], rest[8 + size + 1:]
    fields[key.decode()] = value.decode()
print(json.dumps(fields))
"""


class EventsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-events-")
        self.env = gateway_fixture.gateway_env(self.root)
        for name in ("LC_ALL", "LC_MESSAGES"):
            self.env.pop(name, None)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def ctl(self, *args, env=None, check=True):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "events", *args], env=env or self.env,
                                capture_output=True, timeout=30)
        if check:
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result

    def write(self, source, event_id, *strings, type_="information", category=None):
        args = ["write", "--source", source, "--id", str(event_id), "--type", type_]
        if category is not None:
            args += ["--category", str(category)]
        self.ctl(*args, *strings)

    def lines(self, *args, env=None):
        return self.ctl(*args, env=env).stdout.decode().splitlines()

    def test_sink_writes_valid_json_lines(self):
        nasty = b'quote" back\\ nl\n ctl\x01 bad\xff \xe7\x8a\xb6\xe6\x85\x8b'
        self.write("obgw", 100, "59392", category=1)
        self.write("obgw", 1001, nasty, type_="warning", category=6)
        with open(os.path.join(self.root, "eventlog", "obgw.jsonl"), "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"\n"))
        events = [json.loads(line) for line in raw.decode("utf-8").splitlines()]
        self.assertEqual(len(events), 2)
        for event in events:
            self.assertEqual(set(event), {"time", "source", "type", "category", "id", "strings", "message"})
            self.assertRegex(event["time"], TIME_RE)
        self.assertEqual(events[0]["message"], "Service has started normally on port 59392")
        self.assertEqual((events[0]["type"], events[0]["category"], events[0]["id"]), ("information", 1, 100))
        expected = 'quote" back\\ nl\n ctl\x01 bad\ufffd 状態'
        self.assertEqual(events[1]["strings"], [expected])
        self.assertEqual(events[1]["message"], expected)
        self.assertEqual(events[1]["type"], "warning")

    def test_lists_every_source_in_time_order_and_renders_each_language(self):
        self.write("obgw", 100, "59392", category=1)
        self.write("obgw-access", 1001, "10.0.0.9 TRACE / 405", type_="warning")
        self.write("obgw", 105, "1073741829", type_="error", category=1)
        # An older event appended later, with a stale stored text: shown first, text from the table.
        with open(os.path.join(self.root, "eventlog", "obgw.jsonl"), "a") as f:
            f.write(json.dumps({"time": "2020-01-01T00:00:00.000Z", "source": "obgw", "type": "information",
                                "category": 1, "id": 102, "strings": [], "message": "stale"}) + "\n")

        out = self.lines()
        self.assertEqual(len(out), 4, out)
        self.assertEqual(out[0], "2020-01-01T00:00:00.000Z obgw information Status 102 "
                                 "UPnP conformed router has been detected")
        self.assertRegex(out[1], r"^\S+ obgw information Status 100 Service has started normally on port 59392$")
        self.assertRegex(out[2], r"^\S+ obgw-access warning None 1001 10\.0\.0\.9 TRACE / 405$")
        self.assertRegex(out[3], r"^\S+ obgw error Status 105 PARLEY login failed \(error status:1073741829\)$")

        self.assertEqual(len(self.lines("--source", "obgw-access")), 1)
        ja = self.lines("--lang", "ja", "--source", "obgw")
        self.assertTrue(ja[2].endswith(" obgw error 状態 105 PARLEYサービスへのログインに失敗しました(エラー番号:1073741829)"), ja)
        # The locale picks the language when --lang is absent.
        env = dict(self.env, LANG="ja_JP.UTF-8")
        self.assertEqual(self.lines("--source", "obgw", env=env), ja)

    def test_control_characters_stay_on_one_line(self):
        self.write("obgw-access", 1001, "GET /\x1b[2J HTTP/1.1\r\nX: y")
        out = self.lines()
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].endswith(" GET /\\x1b[2J HTTP/1.1\\r\\nX: y"), out)

    def test_follow_prints_new_events(self):
        self.write("obgw", 101, category=1)
        proc = subprocess.Popen([os.path.join(BIN, "obgwctl"), "events", "--follow"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        self.assertIn(b"Service has stopped", self.read_line(proc))
        self.write("obgw-new", 104, category=1)  # a source that did not exist at the start
        self.assertIn(b"obgw-new information Status 104 PARLEY login succeeded", self.read_line(proc))
        self.write("obgw", 9001, "accept()", type_="error", category=5)
        self.assertIn(b"obgw error Runtime 9001 Socket error (accept())", self.read_line(proc))
        # Rotated away and started afresh: the new file is read from its start.
        path = os.path.join(self.root, "eventlog", "obgw.jsonl")
        os.rename(path, path + ".1")
        self.write("obgw", 102, category=1)
        self.assertIn(b"obgw information Status 102 UPnP conformed router has been detected", self.read_line(proc))
        proc.terminate()
        proc.wait(timeout=10)

    def test_the_audit_trail_is_shown_once_from_either_copy(self):
        login = ("alice", "127.0.0.1", "obgwsid-1")
        self.write("obgw", 7101, *login, category=3)
        self.write("obgw", 1001, "Non-SSL access attempted from host: 127.0.0.1", type_="warning", category=6)
        self.write("obgw", 1001, "Login attempted from unregistered host: 127.0.0.1", type_="warning", category=6)
        path = os.path.join(self.root, "eventlog", "obgw.jsonl")
        audit = os.path.join(self.root, "eventlog", "audit", "obgw.jsonl")
        with open(audit) as f:
            copies = f.read().splitlines()
        # The same lines: the logins, not the noise.
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(copies, [lines[0], lines[2]])
        shown = self.lines("--source", "obgw", "--lang", "en")
        self.assertEqual(len(shown), 3, shown)

        # The source's file rolled away (the oldest dropped): the copies are shown.
        os.unlink(path)
        self.write("obgw", 101, category=1)
        shown = self.lines("--lang", "en")
        self.assertEqual(len(shown), 3, shown)
        self.assertTrue(shown[0].endswith(' 7101 Client "alice" logged in from host: 127.0.0.1 (new session '
                                          'obgwsid-1)'), shown)
        self.assertIn("Login attempted from unregistered host: 127.0.0.1", shown[1])
        self.assertIn("Service has stopped", shown[2])

        # Two events alike to the millisecond are two events, in both places.
        with open(path, "a") as f:
            f.write(copies[0] + "\n")
        with open(audit, "a") as f:
            f.write(copies[0] + "\n")
        self.assertEqual(len([line for line in self.lines("--lang", "en") if " 7101 " in line]), 2)

        # Followed, an audit event comes once, though written twice.
        proc = subprocess.Popen([os.path.join(BIN, "obgwctl"), "events", "--follow", "--lang", "en"],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        for _ in range(4):
            self.read_line(proc)
        self.write("obgw", 7103, *login, category=3)
        self.write("obgw", 101, category=1)
        self.assertIn(b" 7103 ", self.read_line(proc))
        self.assertIn(b"Service has stopped", self.read_line(proc))

    def read_line(self, proc, timeout=15):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no output from obgwctl events --follow")
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 1)
                self.assertNotEqual(chunk, b"", "obgwctl events --follow ended")
                line += chunk
        return line

    def test_bad_input_gives_clear_errors(self):
        self.write("obgw", 101, category=1)
        with open(os.path.join(self.root, "eventlog", "obgw.jsonl"), "a") as f:
            f.write("{not json\n")
        result = self.ctl("--source", "obgw")
        self.assertEqual(len(result.stdout.splitlines()), 1)
        self.assertIn(b"malformed line", result.stderr)

        os.mkdir(os.path.join(self.root, "eventlog", "odd.jsonl"))
        cases = [
            (["--bogus"], 2, b"unknown argument '--bogus'"),
            (["--lang", "fr"], 2, b"unknown language 'fr'"),
            (["--source"], 2, b"--source needs a value"),
            (["--source", "../etc"], 2, b"bad source name"),
            (["--source", "missing"], 1, b"cannot read"),
            (["--source", "odd"], 1, b"not a regular file"),
            (["write", "--source", "a/b", "--id", "1"], 2, b"bad source name"),
            (["write", "--source", "obgw", "--id", "x"], 2, b"bad id"),
            (["write", "--source", "obgw", "--id", "1", "--type", "fatal"], 2, b"bad type"),
        ]
        for args, code, message in cases:
            result = self.ctl(*args, check=False)
            self.assertEqual(result.returncode, code, args)
            self.assertIn(message, result.stderr, args)

    def test_journal_gets_fields_when_present(self):
        # A private mount namespace with a journal socket of our own stands in for systemd.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private journal socket")
        env = dict(self.env, LANG="ja_JP.UTF-8")
        del env["OBGW_JOURNAL"]
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace here")
        result = subprocess.run(
            ["unshare", "-m", "--propagation", "private", sys.executable, "-c", JOURNAL_HELPER,
             os.path.join(BIN, "obgwctl"), "events", "write", "--source", "obgw", "--id", "105", "--type", "error",
             "--category", "1", "-5"],
            env=env, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        fields = json.loads(result.stdout)
        self.assertEqual(fields["SYSLOG_IDENTIFIER"], "obgw")
        self.assertEqual(fields["PRIORITY"], "3")
        self.assertEqual(fields["EVENT_TYPE"], "error")
        self.assertEqual(fields["EVENT_CATEGORY"], "1")
        self.assertEqual(fields["EVENT_ID"], "105")
        self.assertEqual(fields["EVENT_STRING_1"], "-5")
        self.assertEqual(fields["MESSAGE"], "PARLEYサービスへのログインに失敗しました(エラー番号:-5)")
        # The file still gets the event, in English.
        with open(os.path.join(self.root, "eventlog", "obgw.jsonl")) as f:
            self.assertEqual(json.loads(f.read())["message"], "PARLEY login failed (error status:-5)")

    def test_help(self):
        out = self.ctl("--help").stdout
        self.assertIn(b"--follow", out)
        self.assertIn(b"--lang", out)


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest, verbosity=1)


if __name__ == "__main__":
    sys.exit(main())
