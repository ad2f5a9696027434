#!/usr/bin/env python3
"""The real obgw and obgwctl on a system root of its own, a 2 MiB tmpfs that
the test fills up: event lines are written whole or not at all, and the lines
lost meanwhile are told once there is room again; `client add`, `client
remove` and `reg set` say that the disk is full and leave the registration
database (with its copy) and the hive as they were, or, with a little room
left, either store the client and say so or store nothing. Skipped, with the
reason, where no tmpfs can be mounted (not root, or no right to mount)."""

import argparse
import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

BIN = None
PAGE = 4096
DATA_DIR = os.path.join("appdata", "Orbella Media Platform")


class SmallDisk:
    """A tmpfs of `size` mounted on a new folder, unmounted by close()."""

    def __init__(self, size="2m"):
        self.path = tempfile.mkdtemp(prefix="obgw-full-")
        self.mounted = False
        self.filler = os.path.join(self.path, "filler")
        if os.geteuid() != 0:
            self.reason = "not root: no tmpfs can be mounted"
            return
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", self.path],
                                capture_output=True, text=True, timeout=60)
        self.mounted = result.returncode == 0
        self.reason = "mount -t tmpfs refused: " + result.stderr.strip()

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=True, timeout=60)
            self.mounted = False
        shutil.rmtree(self.path, ignore_errors=True)

    def fill(self, leave_pages=0):
        """Fills the disk, then frees `leave_pages` pages again. Files with a
        part of their last page unused can still grow into it."""
        self.free_all()
        with open(self.filler, "wb", buffering=0) as f:
            block = b"\0" * PAGE
            while True:
                try:
                    f.write(block)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    break
        size = os.path.getsize(self.filler)
        os.truncate(self.filler, max(size - leave_pages * PAGE, 0))

    def free_all(self):
        if os.path.exists(self.filler):
            os.unlink(self.filler)


class FullDiskCase(unittest.TestCase):
    def setUp(self):
        self.disk = SmallDisk()
        self.addCleanup(self.disk.close)
        if not self.disk.mounted:
            self.skipTest(self.disk.reason)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def clear_text(port, source):
    """Clear text on the TLS port from `source`: one warning line (the first
    lines of a host are written), read until the gateway closes."""
    with socket.socket() as raw:
        raw.settimeout(30)
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            while raw.recv(4096):
                pass
        except OSError:
            pass


class FullDiskEventsTest(FullDiskCase):
    def setUp(self):
        super().setUp()
        # The gateway's system root on the small disk.
        saved = tempfile.tempdir
        tempfile.tempdir = self.disk.path
        try:
            self.gw = gateway_fixture.RelayGateway(BIN)
        finally:
            tempfile.tempdir = saved
        self.addCleanup(self.gw.cleanup)
        self.alice = Client(self.gw.add_client("alice")[1])
        self.bob = Client(self.gw.add_client("bob")[1])
        self.gw.start()
        self.folder = os.path.join(self.gw.root, "eventlog")
        self.path = os.path.join(self.folder, "gwsvc.jsonl")

    def login(self, client):
        conn = Connection(self.gw.port)
        self.addCleanup(conn.close)
        self.assertEqual(client.login(conn)["Result"], "200")

    def assert_whole_lines(self):
        for name in (self.path, os.path.join(self.folder, "audit", "gwsvc.jsonl")):
            data = read_bytes(name) or b""
            self.assertTrue(data == b"" or data.endswith(b"\n"), "%s ends inside a line: %r" % (name, data[-80:]))
            for line in data.splitlines():
                json.loads(line)

    def test_lines_stay_whole_and_the_lost_ones_are_told_when_room_returns(self):
        self.login(self.alice)
        self.gw.wait_for(lambda: self.gw.count(7101) == 1, "the first login")

        self.disk.fill()
        # Warnings from hosts of their own until the file's last page is full
        # and lines go missing; then a login, lost too.
        for n in range(1, 61):
            clear_text(self.gw.port, "127.0.4.%d" % n)
            self.assert_whole_lines()
        self.login(self.bob)
        self.assert_whole_lines()
        full = os.path.getsize(self.path)
        self.assertEqual(self.gw.count(7101), 1)

        self.disk.free_all()
        clear_text(self.gw.port, "127.0.5.1")
        self.gw.wait_for(lambda: os.path.getsize(self.path) > full, "a line once there is room")
        self.assert_whole_lines()
        events = self.gw.events()
        notes = [e for e in events if e["id"] == 1001 and "could not be written to " + self.path in e["message"]]
        self.assertEqual(len(notes), 1, [e["message"] for e in events[-5:]])
        self.assertRegex(notes[0]["message"], r"^\d+ events could not be written to .* \(No space left on device\)$")
        self.assertEqual(events[-2:], [notes[0], events[-1]])
        self.assertEqual(events[-1]["strings"], ["Non-SSL access attempted from host: 127.0.5.1"])

        result = subprocess.run([os.path.join(BIN, "obgwctl"), "events", "--lang", "en"], env=self.gw.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("malformed", result.stderr)
        self.assertIn("could not be written to", result.stdout)
        self.assertIn("Non-SSL access attempted from host: 127.0.5.1", result.stdout)


class FullDiskRegistrationTest(FullDiskCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.disk.path, "sysroot")
        self.env = gateway_fixture.gateway_env(self.root)
        self.db = os.path.join(self.root, DATA_DIR, "ObpsdbServer.dat")
        self.hive = os.path.join(self.root, "registry", "HKEY_LOCAL_MACHINE.reg")
        self.ctl("reg", "set", gateway_fixture.KEY, "EventSource", "gwsvc")
        self.ctl("client", "add", "alice")

    def ctl(self, *args, code=0):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), *args], env=self.env, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, code, "%s: %s %s" % (args, result.stdout, result.stderr))
        return result

    def stored(self):
        """The database, its copy, the hive and the files beside the database."""
        return (read_bytes(self.db), read_bytes(self.db + ".bak"), read_bytes(self.hive),
                sorted(os.listdir(os.path.dirname(self.db))))

    def clients(self):
        return self.ctl("client", "list").stdout.split()

    def test_a_full_disk_is_named_and_nothing_changes(self):
        before = self.stored()
        out = os.path.join(self.disk.path, "bob.json")
        self.disk.fill()
        for args in (["client", "add", "bob"], ["client", "add", "bob", "--out", out],
                     ["client", "remove", "alice"],
                     ["reg", "set", gateway_fixture.KEY, "StaticExternalPort", "60001"]):
            with self.subTest(args=args):
                result = self.ctl(*args, code=1)
                self.assertIn("No space left on device", result.stderr)
                self.assertNotIn("too many client names", result.stderr)
                self.assertEqual(self.stored(), before)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(self.clients(), ["alice"])

        self.disk.free_all()
        self.ctl("client", "add", "bob")
        self.assertEqual(self.clients(), ["alice", "bob"])

    def test_with_a_little_room_a_client_is_stored_and_said_to_be_or_neither(self):
        # Room for the new file but not its copy, and a little more or less:
        # the answer and the database agree, and the database passes its checks.
        for n, pages in enumerate(range(8)):
            name = "client%d" % n
            with self.subTest(pages=pages):
                before = self.stored()
                self.disk.fill(leave_pages=pages)
                result = subprocess.run([os.path.join(BIN, "obgwctl"), "client", "add", name], env=self.env,
                                        capture_output=True, text=True, timeout=60)
                self.disk.free_all()
                if result.returncode == 0:
                    self.assertIn(name, self.clients())
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("No space left on device", result.stderr)
                    self.assertEqual(self.stored(), before)
                # A retry is never "already registered" after a refusal.
                retry = subprocess.run([os.path.join(BIN, "obgwctl"), "client", "add", name], env=self.env,
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(retry.returncode, 1 if result.returncode == 0 else 0, retry.stderr)
                self.assertEqual(self.clients().count(name), 1)
                restore = subprocess.run([os.path.join(BIN, "obgwctl"), "client", "restore"], env=self.env,
                                         capture_output=True, text=True, timeout=60)
                self.assertIn("passes its checks", restore.stderr)
                self.assertEqual(read_bytes(self.db), read_bytes(self.db + ".bak"))


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
