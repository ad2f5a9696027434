#!/usr/bin/env python3
"""An independent TLS scanner (testssl.sh, from Debian) judges the real obgw:
TLS 1.2 and 1.3 offered and nothing older, no CBC and no suite without
forward secrecy, ALPN http/1.1, resumption by ticket, and none of the
vulnerabilities it probes. The certificate's own findings (self-signed, no
subjectAltName, SHA-1 signature) are the certificate format's and not judged
here."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

BIN = None
# Its probes make and drop hundreds of connections; generous on a shared machine.
SCAN_SECONDS = 900

VULNERABILITIES = ["heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_renego", "secure_client_renego",
                   "CRIME_TLS", "BREACH", "POODLE_SSL", "fallback_SCSV", "SWEET32", "FREAK", "DROWN", "LOGJAM",
                   "BEAST", "LUCKY13", "RC4"]


class ScanTest(unittest.TestCase):
    def test_testssl_finds_a_modern_profile_and_no_vulnerability(self):
        scanner = shutil.which("testssl") or shutil.which("testssl.sh")
        if scanner is None:
            self.skipTest("testssl.sh is not installed (Debian package testssl.sh)")
        gw = gateway_fixture.ServiceGateway(BIN, "obgw-tls-scan-", 10)
        self.addCleanup(gw.cleanup)
        gw.start()
        work = tempfile.mkdtemp(prefix="obgw-testssl-")
        self.addCleanup(shutil.rmtree, work, True)
        report = os.path.join(work, "report.json")
        def scan(path, *checks):
            result = subprocess.run([scanner, "--quiet", "--color", "0", "--warnings", "off", *checks,
                                     "--jsonfile", path, "127.0.0.1:%d" % gw.port],
                                    capture_output=True, text=True, timeout=SCAN_SECONDS)
            self.assertTrue(os.path.exists(path), result.stdout[-3000:] + result.stderr[-2000:])
            with open(path, encoding="utf-8") as f:
                return {entry["id"]: entry for entry in json.load(f)}

        findings = scan(report, "--protocols", "--std", "--fs", "--server-defaults", "--vulnerable")
        # On a loaded machine one of the scanner's hundreds of connections may
        # fail to connect and leave its check undecided ("check failed
        # because of connect problem"); that part is scanned once more alone.
        if "connect problem" in findings.get("sessionresumption_ticket", {}).get("finding", ""):
            findings.update(scan(os.path.join(work, "again.json"), "--server-defaults"))

        def finding(name):
            self.assertIn(name, findings, "testssl reported no %s" % name)
            return findings[name]["finding"]

        self.assertTrue(finding("TLS1_2").startswith("offered"))
        self.assertTrue(finding("TLS1_3").startswith("offered"))
        for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
            self.assertEqual(finding(old), "not offered", old)
        # CBC suites are "obsoleted", suites without forward secrecy "average".
        for weak in ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW",
                     "cipherlist_3DES_IDEA", "cipherlist_AVERAGE"):
            self.assertEqual(finding(weak), "not offered", weak)
        self.assertEqual(finding("PFS"), "offered")
        self.assertEqual(finding("ALPN"), "http/1.1")
        self.assertEqual(finding("sessionresumption_ticket"), "supported")
        for name in VULNERABILITIES:
            self.assertEqual(findings.get(name, {}).get("severity"), "OK",
                             "%s: %s" % (name, findings.get(name)))
        gw.assert_clean_stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
