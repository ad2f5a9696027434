#!/usr/bin/env python3
"""obgwctl reg against a temporary system root: every value type and both
scrambled forms through set/get/export/import, the warning on a gateway
parameter's value that does not fit, refusals, an unparsable hive left alone,
and concurrent writers in separate processes losing nothing."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

BIN = None
KEY = "HKEY_LOCAL_MACHINE\\Software\\Gw"


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-registry-")
        self.env = dict(os.environ, OBGW_SYSROOT=os.path.join(self.root, "sysroot"))
        self.hive = os.path.join(self.root, "sysroot", "registry", "HKEY_LOCAL_MACHINE.reg")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_ctl(self, *args, stdin=None):
        return subprocess.run([os.path.join(BIN, "obgwctl"), "reg", *args], env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=60)

    def ctl(self, *args, code=0, stdin=None):
        result = self.run_ctl(*args, stdin=stdin)
        self.assertEqual(result.returncode, code, f"{args}: {result.stdout} {result.stderr}")
        if code != 0:
            self.assertTrue(result.stderr.strip(), f"{args}: a failure must say why")
        return result

    def test_help_everywhere(self):
        self.assertIn("set KEY NAME VALUE", self.ctl("--help").stdout)
        for sub in ("set", "get", "delete", "list", "import", "export"):
            self.assertIn("Usage: obgwctl reg " + sub, self.ctl(sub, "--help").stdout)
        self.ctl(code=2)
        self.ctl("frobnicate", code=2)

    def test_every_type_round_trips(self):
        cases = [
            # (set arguments, what get prints, the stored line of --raw)
            (["Text", 'C:\\dir "q"'], 'C:\\dir "q"', '"Text"="C:\\\\dir \\"q\\""'),
            (["Empty", ""], "", '"Empty"=""'),
            (["Expand", "%HOME%\\x", "--type", "expand_sz"], "%HOME%\\x",
             '"Expand"=hex(2):25,48,4f,4d,45,25,5c,78,00'),
            (["Multi", "a", "bc", "d", "--type", "multi_sz"], "a", '"Multi"=hex(7):61,00,62,63,00,64,00,00'),
            (["NoStrings", "--type", "multi_sz"], "", '"NoStrings"=hex(7):00'),
            (["Port", "80", "--type", "dword"], "80", '"Port"=dword:00000050'),
            (["Max", "0xFFFFFFFF", "--type=dword"], "4294967295", '"Max"=dword:ffffffff'),
            (["Blob", "0a,1B,ff", "--type", "binary"], None, '"Blob"=hex:0a,1b,ff'),
            (["Dash", "--", "-x"], "-x", '"Dash"="-x"'),
        ]
        for args, text, raw in cases:
            self.ctl("set", KEY, *args)
        for args, text, raw in cases:
            if text is None:
                self.assertIn("--raw", self.ctl("get", KEY, args[0], code=1).stderr)
            else:
                self.assertEqual(self.ctl("get", KEY, args[0]).stdout, text + "\n")
            # Names and the key ignore letter case.
            self.assertEqual(self.ctl("get", KEY.lower(), args[0].upper(), "--raw").stdout, raw + "\n")

        exported = self.ctl("export", KEY).stdout
        self.assertTrue(exported.startswith("Windows Registry Editor Version 5.00\n"), exported)
        with open(self.hive) as f:
            hive = f.read()
        for _, _, raw in cases:
            self.assertIn(raw + "\n", exported)
            self.assertIn(raw + "\n", hive)

        # export, delete, import: the same key again.
        saved = os.path.join(self.root, "saved.reg")
        self.ctl("export", KEY, saved)
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)
        self.ctl("delete", KEY)
        self.ctl("get", KEY, "Port", code=1)
        self.ctl("import", saved)
        self.assertEqual(self.ctl("export", KEY).stdout, exported)

        listing = self.ctl("list", "HKLM\\software").stdout
        self.assertEqual(listing, "Gw\\\n")
        self.ctl("set", KEY + "\\Sub", "X", "y")
        listing = self.ctl("list", KEY).stdout.splitlines()
        self.assertEqual(listing[0], "Sub\\")
        self.assertEqual(listing[1:], [raw for _, _, raw in cases])

        self.ctl("delete", KEY, "port")
        self.ctl("get", KEY, "Port", code=1)
        self.ctl("delete", KEY, "Port", code=1)

    def test_scrambled_values(self):
        self.ctl("set", KEY, "ParleyID", "account@example", "--scramble")
        self.ctl("set", KEY, "ParleyPasswd", 'p"w\\d', "--scramble")
        self.ctl("set", KEY, "MaxClient", "32", "--scramble-number")
        self.ctl("set", KEY, "Other", "32", "--scramble-number")
        self.assertEqual(self.ctl("get", KEY, "ParleyID", "--unscramble").stdout, "account@example\n")
        self.assertEqual(self.ctl("get", KEY, "ParleyPasswd", "--unscramble").stdout, 'p"w\\d\n')
        self.assertEqual(self.ctl("get", KEY, "MaxClient", "--unscramble-number").stdout, "32\n")

        stored = self.ctl("get", KEY, "MaxClient").stdout.strip()
        self.assertRegex(stored, r"^[0-9a-f]{18}$")
        # A random seed each time: the same number is stored differently.
        self.assertNotEqual(stored, self.ctl("get", KEY, "Other").stdout.strip())
        self.assertRegex(self.ctl("get", KEY, "ParleyID").stdout, r"^[0-9a-f]{40}\n$")
        with open(self.hive) as f:
            self.assertNotIn("account@example", f.read())

        # A scrambled text is not a number, and a plain text is not scrambled.
        self.ctl("get", KEY, "ParleyID", "--unscramble-number", code=1)
        self.ctl("set", KEY, "Plain", "hello")
        self.ctl("get", KEY, "Plain", "--unscramble", code=1)
        self.ctl("set", KEY, "MaxClient", "many", "--scramble-number", code=2)
        self.ctl("set", KEY, "MaxClient", "4294967296", "--scramble-number", code=2)
        self.ctl("set", KEY, "MaxClient", "1", "--scramble", "--type", "dword", code=2)

    def test_a_gateway_parameter_that_does_not_fit_is_stored_with_a_warning(self):
        cases = [
            # (set arguments, the warning on stderr or None)
            (["StaticExternalPort", "abc"],
             'StaticExternalPort: "abc" is not a whole number from 1 to 65535; the gateway uses 59392'),
            (["StaticExternalPort", "59400"], None),
            (["FirstReadTimeout", "90000", "--type", "dword"],
             'FirstReadTimeout: "90000" is not a whole number from 0 to 86400; the gateway uses 10'),
            (["MaxClient", "8"], 'MaxClient: "8" is stored plain; the gateway reads only a scrambled value (set it '
                                 "with --scramble-number); the gateway does not start"),
            (["MaxClient", "33", "--scramble-number"], "MaxClient: 33 is out of bounds (1 to 32); the gateway does "
                                                       "not start"),
            (["Colour", "blue"], None),  # no parameter of the gateway: nothing to say
        ]
        for args, warning in cases:
            with self.subTest(args=args):
                result = self.ctl("set", KEY, *args)
                expected = "" if warning is None else "obgwctl reg set: warning: %s (stored as given)\n" % warning
                self.assertEqual(result.stderr, expected)
        # Stored as asked all the same.
        self.ctl("set", KEY, "StaticExternalPort", "abc")
        self.assertEqual(self.ctl("get", KEY, "StaticExternalPort").stdout, "abc\n")
        self.assertEqual(self.ctl("get", KEY, "FirstReadTimeout").stdout, "90000\n")

    def test_bad_input_is_refused(self):
        refusals = [
            ["set", "Software\\Gw", "A", "b"],
            ["set", "HKEY_NOWHERE\\Gw", "A", "b"],
            ["set", KEY + "\\\\Sub", "A", "b"],
            ["set", KEY, "A"],
            ["set", KEY, "A", "b", "c"],
            ["set", KEY, "A", "b", "--type", "qword"],
            ["set", KEY, "A", "-1", "--type", "dword"],
            ["set", KEY, "A", "12x", "--type", "dword"],
            ["set", KEY, "A", "abc", "--type", "binary"],
            ["set", KEY, "A", "zz", "--type", "binary"],
            ["set", KEY, "A", "a", "", "--type", "multi_sz"],
            ["set", KEY, "A\nB", "x"],
            ["get", KEY],
            ["get", KEY, "A", "--raw", "--unscramble"],
            ["delete", "HKEY_LOCAL_MACHINE"],
            ["list"],
            ["import"],
            ["export", KEY, "a", "b"],
        ]
        for args in refusals:
            self.ctl(*args, code=2)
        self.assertFalse(os.path.exists(self.hive), "a refused command wrote the hive")
        self.assertIn("key not found", self.ctl("get", KEY, "A", code=1).stderr)
        self.ctl("list", KEY, code=1)
        self.ctl("export", KEY, code=1)
        self.ctl("delete", KEY, code=1)
        self.ctl("import", os.path.join(self.root, "missing.reg"), code=1)

        bad = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:zz\n"
        self.assertIn("<stdin>:4:", self.ctl("import", "-", stdin=bad, code=1).stderr)
        self.assertFalse(os.path.exists(self.hive), "a refused import wrote the hive")

    def test_unparsable_hive_is_named_and_left_alone(self):
        self.ctl("set", KEY, "A", "b")
        with open(self.hive, "a") as f:
            f.write('"Worse"=nonsense\n"A"="c"\n')
        with open(self.hive) as f:
            before = f.read()
        for args in (["get", KEY, "A"], ["set", KEY, "C", "d"], ["delete", KEY], ["list", KEY]):
            err = self.ctl(*args, code=1).stderr
            self.assertIn(self.hive + ":7:", err)
        with open(self.hive) as f:
            self.assertEqual(f.read(), before)

    def test_concurrent_writers_lose_nothing(self):
        rounds = 60
        failures = []

        def writer(tag):
            for i in range(rounds):
                result = self.run_ctl("set", KEY, f"{tag}{i}", f"{tag}-{i}")
                if result.returncode != 0:
                    failures.append(result.stderr)

        stop = threading.Event()

        def reader():
            # Writers replace the file whole: a reader always sees some complete version.
            while not stop.is_set():
                result = self.run_ctl("get", KEY, "Stable")
                if result.stdout != "here\n":
                    failures.append("reader: " + result.stdout + result.stderr)

        self.ctl("set", KEY, "Stable", "here")
        threads = [threading.Thread(target=writer, args=(tag,)) for tag in ("A", "B")]
        watcher = threading.Thread(target=reader)
        watcher.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        watcher.join()
        self.assertEqual(failures, [])
        values = [line for line in self.ctl("list", KEY).stdout.splitlines()]
        for tag in ("A", "B"):
            for i in range(rounds):
                self.assertIn(f'"{tag}{i}"="{tag}-{i}"', values)
        self.assertEqual(len(values), 2 * rounds + 1)
        self.assertFalse(any(re.search(r"\.tmp$", name) for name in os.listdir(os.path.dirname(self.hive))))


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest, verbosity=1)


if __name__ == "__main__":
    sys.exit(main())
