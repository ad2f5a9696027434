#!/usr/bin/env python3
"""The real obgw with presence on, signed in to Debian's ejabberd instead of
Prosody (ejabberd_fixture.py: client port on 127.0.0.1, mod_sic, PEP, ping,
accounts made with ejabberdctl's register against the test's own node): the
sign-in (event 104, "$ExternalIPAddress" as ejabberd's mod_sic reports it) and
an address request of a second account through `obgw-client locate`, whose
sealed record opens to "https://" + address + ":" + port; with remote access
off the answer is "Status_DisallowedByConsole". A killed and restarted server
gives 107, a re-login and 109, and the address request works again. The gateway and the client
speak only standard XMPP and our own namespace, so any such server serves.

The gateway runs without "ExternalIPAddress", so that it learns the address
from the server; its router probe would then search the network, so the test
runs in a network namespace of its own with only loopback (re-executed under
`unshare --net`). Where no namespace can be made (not root) "ExternalIPAddress"
is set to 127.0.0.1 instead. Exits 77 where ejabberd cannot run."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ejabberd_fixture  # noqa: E402

BIN = None
KEY = "HKEY_LOCAL_MACHINE\\Software\\Gw"
NETNS_MARK = "OBGW_EJABBERD_TEST_NETNS"
PRIVATE_NETWORK = False
GW_PASSWORD = "gw-Pa55word"
ALICE_PASSWORD = "alice-Pa55word"
RECORD_KEY = os.urandom(16).hex()
# Bounds for "soon" on a shared machine: generous, never a speed check.
SLACK = 60
LOCATE_TIMEOUT = 20
RECONNECT_INTERVAL = 3


class Gateway:
    """obgw in a console run (/Debug=) on a temporary system root, presence on,
    signed in to `server`."""

    def __init__(self, server):
        self.server = server
        self.root = tempfile.mkdtemp(prefix="obgw-ejabberd-gw-")
        self.env = dict(os.environ, OBGW_SYSROOT=self.root, OBGW_JOURNAL="0", LANG="C.UTF-8")
        self.env.pop("NOTIFY_SOCKET", None)
        self.port = ejabberd_fixture.free_port()
        self.proc = None
        self.stderr_path = os.path.join(self.root, "obgw.stderr")
        values = [("EventSource", "gwsvc"), ("StaticExternalPort", str(self.port)), ("DenySuspendRequest", "0"),
                  ("DeviceDiscoveryInterface", "127.0.0.1"), ("DeviceDiscoveryWait", "1500"),
                  ("UseParley", "1"), ("ParleyAppGUID", "obgw"),
                  ("ParleyServer", "127.0.0.1:%d" % server.port),
                  ("ParleyCertFingerprint", server.fingerprint()), ("ParleyPingInterval", "1000"),
                  ("ParleyReconnectInterval", str(RECONNECT_INTERVAL))]
        if not PRIVATE_NETWORK:
            # On the host's network a router probe would leave loopback.
            values.append(("ExternalIPAddress", "127.0.0.1"))
        for name, value in values:
            self.reg(name, value)
        self.reg("MaxClient", "8", "--scramble-number")
        self.reg("ParleyID", "gw@" + server.domain, "--scramble")
        self.reg("ParleyPasswd", GW_PASSWORD, "--scramble")
        self.reg("AddressRecordKey", RECORD_KEY, "--scramble")

    def ctl(self, *args):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), *args], env=self.env, capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, "obgwctl %s: %s" % (" ".join(args), result.stderr)
        return result.stdout

    def reg(self, name, value, *options):
        self.ctl("reg", "set", KEY, name, value, *options)

    def reg_get(self, name):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "reg", "get", KEY, name], env=self.env,
                                capture_output=True, text=True, timeout=60)
        return result.stdout.rstrip("\n") if result.returncode == 0 else None

    def events(self):
        path = os.path.join(self.root, "eventlog", "gwsvc.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def summary(self):
        return [(e["id"], e["strings"]) for e in self.events()]

    def errors(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self):
        """Started, signed in (104) and listening (100)."""
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([os.path.join(BIN, "obgw"), "/Debug=Gw", "/RegRoot=" + KEY], env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + SLACK
        while time.monotonic() < deadline:
            ids = [e["id"] for e in self.events()]
            if 104 in ids and 100 in ids:
                return
            if self.proc.poll() is not None or 105 in ids:
                raise AssertionError("obgw did not sign in to ejabberd: events %r; stderr %s; see %s"
                                     % (self.summary(), self.errors(), self.server.log))
            time.sleep(0.1)
        raise AssertionError("no events 104 and 100: %r; stderr %s" % (self.summary(), self.errors()))

    def wait_for(self, condition, what, timeout=SLACK):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc.poll() is not None:
                raise AssertionError("obgw ended (%d) while waiting for %s: %s; events %r"
                                     % (self.proc.returncode, what, self.errors(), self.summary()))
            time.sleep(0.05)
        raise AssertionError("no %s within %d s; events %r" % (what, timeout, self.summary()))

    def stop(self):
        """SIGTERM; the exit status."""
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.proc = None
        return code

    def locate(self):
        """obgw-client --presence FILE locate as alice: (exit status, stdout, stderr)."""
        path = os.path.join(self.root, "presence-alice.txt")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
            f.write("account=alice@%s\npassword=%s\ngateway=gw@%s\nserver=127.0.0.1:%d\nfingerprint=%s\n"
                    "record-key=%s\ntimeout=%d\n"
                    % (self.server.domain, ALICE_PASSWORD, self.server.domain, self.server.port,
                       self.server.fingerprint().replace(":", ""), RECORD_KEY, LOCATE_TIMEOUT))
        result = subprocess.run([os.path.join(BIN, "obgw-client"), "--presence", path, "locate"], env=self.env,
                                capture_output=True, text=True, timeout=LOCATE_TIMEOUT + SLACK)
        return result.returncode, result.stdout, result.stderr

    def cleanup(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        shutil.rmtree(self.root, ignore_errors=True)


class EjabberdPresenceTest(unittest.TestCase):
    def setUp(self):
        self.server = ejabberd_fixture.EjabberdServer()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.server.write_config()
        self.server.register("gw", GW_PASSWORD)
        self.server.register("alice", ALICE_PASSWORD)
        self.server.start()
        print("ejabberd listened %.1f s after its start" % self.server.startup_seconds, file=sys.stderr)
        self.gw = Gateway(self.server)
        self.addCleanup(self.gw.cleanup)

    def test_sign_in_and_address_request(self):
        self.gw.start()
        ids = [e["id"] for e in self.gw.events()]
        self.assertEqual(ids.count(104), 1, self.gw.summary())
        self.assertNotIn(105, ids)
        # What ejabberd's mod_sic tells the gateway on loopback (without a
        # namespace of our own it is the configured one).
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")

        code, out, err = self.gw.locate()
        self.assertEqual((code, out), (0, "https://127.0.0.1:%d\n" % self.gw.port),
                         "stderr %r; events %r" % (err, self.gw.summary()))

        # The status answer travels through ejabberd as an IQ error.
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.ctl("remote-access", "off")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out, err), (4, "", "obgw-client: the gateway answered Status_DisallowedByConsole\n"))
        self.gw.ctl("remote-access", "on")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out), (0, "https://127.0.0.1:%d\n" % self.gw.port), err)

        self.assertEqual([e for e in self.gw.events() if e["type"] == "error"], [])
        self.assert_clean_stop()

    def test_restarted_server_gives_107_then_a_relogin_and_109(self):
        self.gw.start()
        # Written again by the re-login, not left over from the sign-in.
        self.gw.reg("$ExternalIPAddress", "0.0.0.0")
        before = len(self.gw.events())
        self.server.kill()
        self.gw.wait_for(lambda: 107 in [e["id"] for e in self.gw.events()[before:]], "event 107")
        # The same node and Mnesia data: the accounts are still there.
        self.server.start()
        self.gw.wait_for(lambda: 109 in [e["id"] for e in self.gw.events()[before:]], "event 109",
                         timeout=RECONNECT_INTERVAL + SLACK)
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out), (0, "https://127.0.0.1:%d\n" % self.gw.port),
                         "stderr %r; events %r" % (err, self.gw.summary()))
        self.assert_clean_stop()

    def assert_clean_stop(self):
        status = self.gw.stop()
        errors = self.gw.errors()
        # A sanitizer build reports its findings here.
        self.assertNotIn("Sanitizer", errors)
        self.assertNotIn("runtime error", errors)
        self.assertEqual(status, 0, errors)


def enter_private_network():
    """Re-executes this test in a network namespace of its own (only
    loopback, brought up here) where that can be made; answers whether this
    process runs in one."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return True
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    if subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30).returncode != 0:
        return False
    os.environ[NETNS_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    return False  # not reached


def main():
    global BIN, PRIVATE_NETWORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    why = ejabberd_fixture.ejabberd_available()
    if why:
        print("SKIP: ejabberd cannot run here: " + why, file=sys.stderr)
        return ejabberd_fixture.SKIP
    for folder in ("/usr/sbin", "/sbin"):
        if folder not in os.environ.get("PATH", "").split(":"):
            os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + folder
    PRIVATE_NETWORK = enter_private_network()
    if not PRIVATE_NETWORK:
        print("note: no network namespace of our own; \"ExternalIPAddress\" is set to 127.0.0.1, so the sign-in's "
              "address is the configured one", file=sys.stderr)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
