#!/usr/bin/env python3
"""obgwctl cert against a temporary system root: an operator's certificate is
imported with its key, listed as the one in use, refused with a foreign key,
and removed with its key container."""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile


def run(command, env, expect=0):
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if result.returncode != expect:
        raise AssertionError("%s: exit %d, expected %d\n%s%s" % (
            " ".join(command), result.returncode, expect, result.stdout, result.stderr))
    return result.stdout


def make_certificate(folder, label, subject):
    key = os.path.join(folder, label + ".key")
    certificate = os.path.join(folder, label + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                    "-subj", subject, "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60)
    return certificate, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    ctl = os.path.join(args.bin, "obgwctl")
    root = tempfile.mkdtemp(prefix="obgw-cert-")
    env = dict(os.environ, OBGW_SYSROOT=root)
    try:
        name = run([ctl, "cert", "name"], env).strip()
        assert 1 <= len(name) <= 14, name
        assert "no certificates" in run([ctl, "cert", "list"], env)

        work = os.path.join(root, "work")
        os.mkdir(work)
        own_cert, own_key = make_certificate(work, "own", "/CN=www.%s.example/O=Home" % name.upper())
        other_cert, other_key = make_certificate(work, "other", "/CN=elsewhere.example")

        # A key that does not belong to the certificate is refused; nothing is kept.
        run([ctl, "cert", "import", own_cert, other_key], env, expect=1)
        assert "no certificates" in run([ctl, "cert", "list"], env)

        output = run([ctl, "cert", "import", own_cert, own_key], env)
        own_id = output.split()[1]
        assert "warning" not in output, output
        output = run([ctl, "cert", "import", other_cert, other_key], env)
        other_id = output.split()[1]
        assert "does not contain the certificate name" in output, output

        listing = run([ctl, "cert", "list"], env)
        marked = [line for line in listing.splitlines() if line.startswith("*")]
        assert len(marked) == 1 and own_id in marked[0], listing
        assert other_id in listing, listing

        keys = os.path.join(root, "certstore", "keys")
        assert len(os.listdir(keys)) == 2, os.listdir(keys)
        for key in os.listdir(keys):
            assert stat.S_IMODE(os.stat(os.path.join(keys, key)).st_mode) == 0o600, key

        # Removal by the start of the ID, in lower case; the key goes with it.
        output = run([ctl, "cert", "remove", own_id[:12].lower()], env)
        assert "removed " + own_id in output and "key container" in output, output
        assert len(os.listdir(keys)) == 1
        listing = run([ctl, "cert", "list"], env)
        assert own_id not in listing and not any(l.startswith("*") for l in listing.splitlines()), listing
        run([ctl, "cert", "remove", own_id], env, expect=1)
        run([ctl, "cert", "bogus"], env, expect=2)
        assert "import CERT KEY" in run([ctl, "cert", "--help"], env)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("tls_cert: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
