#!/usr/bin/env python3
"""obgwctl client against a temporary system root: the hand-over of a new
client's credentials (text, JSON, private file), refusals, list and remove,
and that the database never holds a secret in clear; a damaged database is
refused and never rewritten, `client restore` brings back the last good one,
writers killed at any moment leave the old or the new database, and the
gateway refuses logins on a damaged one with an event that names the fix."""

import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
from gateway_client import Connection  # noqa: E402

BIN = None
HEX32 = re.compile(r"^[0-9a-f]{32}$")


def guid_layouts(network_hex):
    """The hex of a value in network order and in GUID memory layout, both cases."""
    b = bytes.fromhex(network_hex)
    layout = bytes([b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]]) + b[8:]
    return [network_hex, network_hex.upper(), layout.hex(), layout.hex().upper()]


FIELDS = {"name", "machine_id", "server_secret", "client_secret", "fingerprint"}


class ClientRegistrationTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-client-")
        self.env = dict(os.environ, OBGW_SYSROOT=os.path.join(self.root, "sysroot"))
        self.db = os.path.join(self.root, "sysroot", "appdata", "Orbella Media Platform", "ObpsdbServer.dat")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def ctl(self, *args, code=0, umask=None):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "client", *args], env=self.env,
                                capture_output=True, text=True, timeout=60,
                                preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.assertEqual(result.returncode, code, f"{args}: {result.stdout} {result.stderr}")
        return result

    def parse_text(self, text):
        fields = dict(line.split("=", 1) for line in text.splitlines())
        self.assertEqual(set(fields), FIELDS)
        return fields

    def test_help_everywhere(self):
        for args in (["--help"], ["add", "--help"], ["list", "--help"], ["remove", "--help"]):
            out = self.ctl(*args).stdout
            self.assertIn("client add NAME", out)
        self.ctl(code=2)
        self.ctl("frobnicate", code=2)
        self.ctl("add", code=2)
        self.ctl("add", "x", "--colour", code=2)

    def test_add_list_remove(self):
        alice = self.parse_text(self.ctl("add", "alice").stdout)
        bob = json.loads(self.ctl("add", "bob", "--json").stdout)
        self.assertEqual(set(bob), FIELDS)
        # Paired with this gateway: its certificate, made at the first add. No
        # port without --key or --port: a guess would send the client astray.
        self.assertRegex(bob["fingerprint"], "^sha256:[0-9a-f]{64}$")
        self.assertEqual(alice["fingerprint"], bob["fingerprint"])
        self.assertEqual((alice["name"], bob["name"]), ("alice", "bob"))
        for creds in (alice, bob):
            for key in ("machine_id", "server_secret", "client_secret"):
                self.assertRegex(creds[key], HEX32)
        # One gateway, one machine ID; every secret fresh.
        self.assertEqual(alice["machine_id"], bob["machine_id"])
        secrets = {alice["server_secret"], alice["client_secret"], bob["server_secret"], bob["client_secret"]}
        self.assertEqual(len(secrets), 4)
        # The machine ID is a version 4 GUID in the order of its canonical text.
        self.assertEqual(alice["machine_id"][12], "4")

        refused = self.ctl("add", "ALICE", code=1)
        self.assertIn("already registered", refused.stderr)
        for bad in ("a b", "x" * 65, "semi;colon", "[x]"):
            self.ctl("add", bad, code=2)

        listing = self.ctl("list").stdout
        self.assertEqual(listing, "alice\nbob\n")

        with open(self.db) as f:
            stored = f.read()
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)
        for secret in secrets:
            for form in guid_layouts(secret):
                self.assertNotIn(form, stored)
                self.assertNotIn(form, listing)

        self.ctl("remove", "Bob")
        self.assertEqual(self.ctl("list").stdout, "alice\n")
        self.assertIn("no client named", self.ctl("remove", "bob", code=1).stderr)
        self.ctl("remove", "86A1D6460652B2F1", code=1)
        # The gateway's own entry survives; the machine ID stays.
        again = json.loads(self.ctl("add", "carol", "--json").stdout)
        self.assertEqual(again["machine_id"], alice["machine_id"])

    def test_out_file_is_private_and_never_overwritten(self):
        out = os.path.join(self.root, "carol.json")
        result = self.ctl("add", "carol", "--json", "--out", out, umask=0)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        with open(out) as f:
            creds = json.load(f)
        self.assertEqual(creds["name"], "carol")
        self.assertNotIn(creds["server_secret"], result.stdout)
        self.assertNotIn(creds["client_secret"], result.stdout)

        # A .json file gets JSON without being asked.
        frank_out = os.path.join(self.root, "frank.json")
        self.ctl("add", "frank", "--out", frank_out, "--port", "4433", "--address", "203.0.113.9")
        with open(frank_out) as f:
            frank = json.load(f)
        self.assertEqual((frank["port"], frank["address"]), (4433, "203.0.113.9"))
        self.ctl("add", "gina", "--port", "65536", code=2)

        text_out = os.path.join(self.root, "erin.txt")
        self.ctl("add", "erin", "--out", text_out)
        with open(text_out) as f:
            self.assertEqual(self.parse_text(f.read())["machine_id"], creds["machine_id"])

        # An existing file is not replaced, and nothing is registered then.
        with open(os.path.join(self.root, "taken"), "w") as f:
            f.write("keep")
        self.assertIn("exists", self.ctl("add", "dave", "--out", os.path.join(self.root, "taken"), code=1).stderr)
        with open(os.path.join(self.root, "taken")) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(self.ctl("list").stdout, "carol\nfrank\nerin\n")

        # A name that is refused leaves no credentials file behind.
        gone = os.path.join(self.root, "dup.json")
        self.ctl("add", "CAROL", "--out", gone, code=1)
        self.assertFalse(os.path.exists(gone))

    def test_port_and_address_from_the_gateway_key_and_the_qr_code(self):
        key = "HKEY_LOCAL_MACHINE\\Software\\Gw"
        for name, value in (("StaticExternalPort", "40001"), ("ExternalIPAddress", "198.51.100.7")):
            subprocess.run([os.path.join(BIN, "obgwctl"), "reg", "set", key, name, value], env=self.env,
                           check=True, capture_output=True, timeout=60)
        result = self.ctl("add", "hana", "--json", "--key", key, "--qr")
        text, _, picture = result.stdout.partition("}\n")
        creds = json.loads(text + "}")
        self.assertEqual((creds["port"], creds["address"]), (40001, "198.51.100.7"))
        if shutil.which("zbarimg") is None:
            self.skipTest("zbarimg is not installed (Debian package zbar-tools); the QR code was not decoded")
        image = os.path.join(self.root, "qr.pgm")
        write_terminal_qr_as_pgm(picture, image)
        decoded = subprocess.run(["zbarimg", "--raw", "-q", image], capture_output=True, text=True, timeout=60)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        self.assertEqual(json.loads(decoded.stdout), creds)


def write_terminal_qr_as_pgm(text, path, scale=4):
    """The half-block QR code that `client add --qr` prints, as a PGM image:
    each character is one module wide and two high."""
    halves = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
    rows = []
    for line in text.splitlines():
        line = re.sub(r"\x1b\[[0-9;]*m", "", line)
        if not line:
            continue
        top = [halves[c][0] for c in line]
        bottom = [halves[c][1] for c in line]
        rows += [top, bottom]
    width = len(rows[0])
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width * scale, len(rows) * scale))
        for row in rows:
            line = bytes(0 if dark else 255 for dark in row for _ in range(scale))
            f.write(line * scale)


def damaged_cases(good):
    """(what, damaged bytes) for a good database's bytes."""
    flipped = bytearray(good)
    for at in (len(good) // 4, len(good) // 2, 3 * len(good) // 4):
        flipped[at] ^= 0x01
    return [("truncated to half", good[:len(good) // 2]),
            ("truncated to zero", b""),
            ("three bytes flipped", bytes(flipped)),
            ("junk appended", good + b"\x00\x7fjunk\xff\n")]


class DamagedDatabaseTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-damage-")
        self.env = dict(os.environ, OBGW_SYSROOT=os.path.join(self.root, "sysroot"))
        self.folder = os.path.join(self.root, "sysroot", "appdata", "Orbella Media Platform")
        self.db = os.path.join(self.folder, "ObpsdbServer.dat")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_ctl(self, *args):
        return subprocess.run([os.path.join(BIN, "obgwctl"), "client", *args], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def read(self):
        with open(self.db, "rb") as f:
            return f.read()

    def others(self):
        """Files beside the database other than itself and its copy."""
        return sorted(set(os.listdir(self.folder)) - {"ObpsdbServer.dat", "ObpsdbServer.dat.bak"})

    def test_each_damage_is_refused_untouched_and_restored(self):
        for name in ("c1", "c2", "c3"):
            self.assertEqual(self.run_ctl("add", name).returncode, 0)
        good = self.read()
        for what, damaged in damaged_cases(good):
            with self.subTest(what):
                with open(self.db, "wb") as f:
                    f.write(damaged)
                for args in (("add", "c4"), ("remove", "c1"), ("list",)):
                    result = self.run_ctl(*args)
                    self.assertEqual(result.returncode, 1, "%s: %s" % (args, result.stdout))
                    self.assertIn(self.db, result.stderr)
                    self.assertIn("obgwctl client restore", result.stderr)
                    self.assertNotIn("client_secret", result.stdout)  # no credentials handed out
                self.assertEqual(self.read(), damaged)
                self.assertEqual(self.others(), [])

                restored = self.run_ctl("restore")
                self.assertEqual(restored.returncode, 0, restored.stderr)
                self.assertEqual(self.read(), good)
                self.assertEqual(self.run_ctl("list").stdout, "c1\nc2\nc3\n")
        # A good database is not replaced by its copy unless asked.
        refused = self.run_ctl("restore")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("passes its checks", refused.stderr)
        self.assertEqual(self.run_ctl("restore", "--force").returncode, 0)

    def test_killed_writers_leave_old_or_new_and_no_temporaries(self):
        self.assertEqual(self.run_ctl("add", "base").returncode, 0)
        names = ["base"]
        rng = random.Random(15)
        for round_ in range(30):
            before = list(names)
            if round_ % 3 == 2 and len(names) > 1:
                victim = names[-1]
                args, after = ("remove", victim), [n for n in names if n != victim]
            else:
                new = "k%d" % round_
                args, after = ("add", new), names + [new]
            proc = subprocess.Popen([os.path.join(BIN, "obgwctl"), "client", *args], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.03))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            listing = self.run_ctl("list")
            self.assertEqual(listing.returncode, 0, "round %d: %s" % (round_, listing.stderr))
            now = listing.stdout.split()
            self.assertIn(now, (before, after), "round %d" % round_)
            names = now
        self.assertEqual(self.run_ctl("add", "last").returncode, 0)
        self.assertEqual(self.others(), [])

    def test_gateway_refuses_a_damaged_database_and_says_how_to_repair_it(self):
        gw = gateway_fixture.ServiceGateway(BIN, "obgw-damage-gw-", first_read_limit=10)
        self.addCleanup(gw.cleanup)
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "client", "add", "c1"], env=gw.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        db = os.path.join(gw.root, "appdata", "Orbella Media Platform", "ObpsdbServer.dat")
        with open(db, "rb") as f:
            good = f.read()
        with open(db, "wb") as f:
            f.write(good[:len(good) // 2])
        gw.start()
        for _ in range(3):
            conn = Connection(gw.port)
            try:
                self.assertEqual(conn.control("GetMachineID")["Result"], "708")
            finally:
                conn.close()
        with open(db, "rb") as f:
            self.assertEqual(f.read(), good[:len(good) // 2])
        reports = [e for e in gw.events() if e["type"] == "error" and any(db in s for s in e["strings"])]
        self.assertEqual(len(reports), 1, gw.summary())
        self.assertIn("obgwctl client restore", reports[0]["strings"][0])
        gw.assert_clean_stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest, verbosity=1)


if __name__ == "__main__":
    sys.exit(main())
