#!/usr/bin/env python3
"""obgwctl client against a temporary system root: the hand-over of a new
client's credentials (text, JSON, private file), refusals, list and remove,
and that the database never holds a secret in clear."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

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


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest, verbosity=1)


if __name__ == "__main__":
    sys.exit(main())
