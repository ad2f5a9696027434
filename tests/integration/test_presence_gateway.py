#!/usr/bin/env python3
"""The real obgw with presence publishing on, against a real Prosody that the
test starts itself (prosody_fixture.py: client port on 127.0.0.1, mod_ipcheck,
accounts made with prosodyctl): the sign-in (event 104, "$ExternalIPAddress"
learned from the server), address requests of a second XMPP account through
`obgw-client locate` (the opened record, remote access off and on), the
re-login after the server was killed and restarted (107, 109), the standby
sign-out and re-login (108, 109), the start-up failures (105, 6002) and a stop
during a waiting re-login.

The gateway is started without "ExternalIPAddress" so that it learns its
address from the server; its router probe would then search the network, so
the whole test runs in a network namespace of its own that has only loopback
(re-executed under `unshare --net`). Where no namespace can be made (not root),
or with OBGW_PRESENCE_TEST_NETNS=0, it runs on the host's loopback with
"ExternalIPAddress" set to 127.0.0.1 instead. Exits 77 where Prosody cannot run."""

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
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prosody_fixture  # noqa: E402

BIN = None
KEY = "HKEY_LOCAL_MACHINE\\Software\\Gw"
# Set in the re-executed test that runs inside its own network namespace.
NETNS_MARK = "OBGW_PRESENCE_TEST_NETNS"
PRIVATE_NETWORK = False
GATEWAY_PASSWORD = "gw-secret"
CLIENT_PASSWORD = "alice-secret"
RECORD_KEY = "00112233445566778899AABBCCDDEEFF"
OTHER_RECORD_KEY = "FFEEDDCCBBAA99887766554433221100"
RECONNECT_INTERVAL = 3
SUSPEND_RECONNECT_INTERVAL = 2
# Bounds for "soon" on a shared machine: generous, never a speed check.
SLACK = 20
# obgw-client's own wait for the gateway's presence and answer.
LOCATE_TIMEOUT = 15

# The codes the run stops with (events 105 and 6002, service status record).
NOT_AUTHORIZED = 0x20003004
CERTIFICATE_REJECTED = 0x20003005
PARLEY_ID_INVALID = 0x40000007
PARLEY_PASSWD_INVALID = 0x40000004

for _folder in ("/usr/sbin", "/sbin"):
    if _folder not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + _folder


def event_time(event):
    return datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


class Gateway:
    """obgw as a service on a temporary system root and a free loopback port,
    presence on, signed in to `server`."""

    def __init__(self, server, **settings):
        self.server = server
        self.root = tempfile.mkdtemp(prefix="obgw-presence-")
        self.env = dict(os.environ, OBGW_SYSROOT=self.root, OBGW_JOURNAL="0", LANG="C.UTF-8")
        self.env.pop("NOTIFY_SOCKET", None)
        self.port = prosody_fixture.free_port()
        self.proc = None
        self.stderr = None
        values = {
            "EventSource": "gwsvc", "AccessEventSource": "gwaccess", "StaticExternalPort": str(self.port),
            "DenySuspendRequest": "0", "UseParley": "1", "ParleyAppGUID": "obgw-test",
            "ParleyServer": "127.0.0.1:%d" % server.port, "ParleyCertFingerprint": server.fingerprint(),
            "ParleyPingInterval": "1000", "ParleyReconnectInterval": str(RECONNECT_INTERVAL),
            "ParleySuspendReconnectInterval": str(SUSPEND_RECONNECT_INTERVAL),
        }
        if not PRIVATE_NETWORK:
            # On the host's network a router probe would leave loopback.
            values["ExternalIPAddress"] = "127.0.0.1"
        scrambled = {"ParleyID": "gw@" + server.domain, "ParleyPasswd": GATEWAY_PASSWORD,
                     "AddressRecordKey": RECORD_KEY}
        for name, value in settings.items():
            scrambled.pop(name, None)
            values.pop(name, None)
            if value is None:
                continue
            if isinstance(value, tuple):  # (text, "--scramble")
                scrambled[name] = value[0]
            else:
                values[name] = value
        for name, value in values.items():
            self.reg(name, value)
        for name, value in scrambled.items():
            self.reg(name, value, "--scramble")
        self.reg("MaxClient", "8", "--scramble-number")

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

    def launch(self):
        self.stderr = open(os.path.join(self.root, "obgw.stderr"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen([os.path.join(BIN, "obgw"), "/Service=Gw", "/RegRoot=" + KEY], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)

    def start(self):
        """Started, signed in and listening."""
        self.launch()
        self.wait_for(lambda: self.count(104) >= 1 and self.count(100) >= 1, "events 104 and 100")

    def errors(self):
        if self.stderr is None:
            return ""
        self.stderr.flush()
        with open(self.stderr.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM; answers (exit status, seconds until exit)."""
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        return status, time.monotonic() - began

    def assert_clean_stop(self):
        status, seconds = self.stop()
        errors = self.errors()
        # A sanitizer build reports its findings here.
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors
        assert status == 0, "obgw exited with %d: %s; events %r" % (status, errors, self.summary())
        return seconds

    def events(self, source="gwsvc"):
        path = os.path.join(self.root, "eventlog", source + ".jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def summary(self):
        return [(e["id"], e["strings"]) for e in self.events()]

    def first(self, event_id, after=0):
        """The first event with that id after the first `after` events of the log."""
        return next((e for e in self.events()[after:] if e["id"] == event_id), None)

    def count(self, event_id):
        return sum(1 for e in self.events() if e["id"] == event_id)

    def status(self):
        path = os.path.join(self.root, "services", "Gw.status.json")
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def wait_for(self, condition, what, timeout=SLACK):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("obgw ended (%d) while waiting for %s: %s; events %r"
                                     % (self.proc.returncode, what, self.errors(), self.summary()))
            time.sleep(0.05)
        raise AssertionError("no %s within %d s; events %r" % (what, timeout, self.summary()))

    def locate(self, record_key=RECORD_KEY, account="alice", password=CLIENT_PASSWORD):
        """obgw-client --presence FILE locate: (exit status, stdout, stderr)."""
        path = os.path.join(self.root, "presence-%s.txt" % account)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
            f.write("account=%s@%s\npassword=%s\ngateway=gw@%s\nserver=127.0.0.1:%d\nfingerprint=%s\n"
                    "record-key=%s\ntimeout=%d\n"
                    % (account, self.server.domain, password, self.server.domain, self.server.port,
                       self.server.fingerprint().replace(":", ""), record_key, LOCATE_TIMEOUT))
        result = subprocess.run([os.path.join(BIN, "obgw-client"), "--presence", path, "locate"], env=self.env,
                                capture_output=True, text=True, timeout=LOCATE_TIMEOUT + SLACK)
        return result.returncode, result.stdout, result.stderr

    def assert_located(self, test):
        code, out, err = self.locate()
        test.assertEqual((code, out), (0, "https://127.0.0.1:%d\n" % self.port),
                         "stderr %r; events %r" % (err, self.summary()))

    def cleanup(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
        if self.stderr is not None:
            self.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def new_server(add_cleanup):
    """A Prosody of the test's own with the gateway's and a client's account."""
    server = prosody_fixture.ProsodyServer()
    add_cleanup(server.__exit__, None, None, None)
    server.write_config()
    server.register("gw", GATEWAY_PASSWORD)
    server.register("alice", CLIENT_PASSWORD)
    server.start()
    return server


def new_gateway(test, server, **settings):
    gw = Gateway(server, **settings)
    test.addCleanup(gw.cleanup)
    return gw


class SignedInGatewayTest(unittest.TestCase):
    """One server and one signed-in gateway: sign-in, address requests, the
    standby sign-out and re-login."""

    @classmethod
    def setUpClass(cls):
        cls.server = new_server(cls.addClassCleanup)
        cls.gw = Gateway(cls.server)
        cls.addClassCleanup(cls.gw.cleanup)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        # After all that, a clean stop (under the sanitizers: no report).
        cls.gw.assert_clean_stop()

    def test_sign_in_reports_104_and_writes_the_external_address(self):
        self.assertEqual(self.gw.count(104), 1, self.gw.summary())
        self.assertEqual(self.gw.count(105), 0, self.gw.summary())
        self.assertEqual(self.gw.first(100)["strings"], [str(self.gw.port)])
        # What the XMPP server sees of the gateway on loopback.
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.assertEqual([e for e in self.gw.events() if e["type"] == "error"], [])

    def test_address_request_follows_the_remote_access_setting(self):
        self.addCleanup(self.gw.ctl, "remote-access", "default")
        self.gw.assert_located(self)

        # A client without the record key gets nothing it can open.
        code, out, _ = self.gw.locate(record_key=OTHER_RECORD_KEY)
        self.assertEqual((code, out), (1, ""))

        self.gw.ctl("remote-access", "off")
        code, out, err = self.gw.locate()
        self.assertEqual((code, out, err),
                         (4, "", "obgw-client: the gateway answered Status_DisallowedByConsole\n"))

        self.gw.ctl("remote-access", "on")
        self.gw.assert_located(self)

    def test_standby_signs_out_and_signs_in_again_after_the_fixed_delay(self):
        before = len(self.gw.events())
        listening = self.gw.count(100)
        self.gw.proc.send_signal(signal.SIGUSR1)
        self.gw.wait_for(lambda: self.gw.first(108, before) is not None, "event 108")
        self.gw.proc.send_signal(signal.SIGUSR2)
        self.gw.wait_for(lambda: self.gw.first(109, before) is not None, "event 109",
                         timeout=SUSPEND_RECONNECT_INTERVAL + SLACK)
        self.gw.wait_for(lambda: self.gw.count(100) > listening, "event 100 of the resumed listener")
        standby, relogin = self.gw.first(108, before), self.gw.first(109, before)
        # The delay is honoured (timestamps have milliseconds).
        self.assertGreaterEqual(event_time(relogin) - event_time(standby), SUSPEND_RECONNECT_INTERVAL - 0.05)
        self.assertIsNone(self.gw.first(107, before), self.gw.summary())
        self.assertEqual(self.gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.gw.assert_located(self)


class ServerLossTest(unittest.TestCase):
    """The XMPP server goes away under a signed-in gateway."""

    def setUp(self):
        self.server = new_server(self.addCleanup)

    def test_killed_and_restarted_server_gives_107_then_a_relogin_and_109(self):
        gw = new_gateway(self, self.server)
        gw.start()
        gw.assert_located(self)
        if PRIVATE_NETWORK:
            # Written again by the re-login, not left over from the sign-in. (A
            # configured address is kept as it is.)
            gw.reg("$ExternalIPAddress", "0.0.0.0")
        before = len(gw.events())

        self.server.kill()
        gw.wait_for(lambda: gw.first(107, before) is not None, "event 107")
        self.server.start()
        gw.wait_for(lambda: gw.first(109, before) is not None, "event 109",
                    timeout=RECONNECT_INTERVAL + SLACK)
        self.assertEqual(gw.reg_get("$ExternalIPAddress"), "127.0.0.1")
        self.assertIsNone(gw.first(108, before), gw.summary())
        # Registered as provider again: requests are answered.
        gw.assert_located(self)
        gw.assert_clean_stop()
        self.assertEqual(gw.count(101), 1)

    def test_stop_during_a_waiting_relogin_ends_the_run(self):
        gw = new_gateway(self, self.server, ParleyReconnectInterval="600")
        gw.start()
        before = len(gw.events())
        self.server.kill()
        gw.wait_for(lambda: gw.first(107, before) is not None, "event 107")
        time.sleep(0.5)  # inside the re-login's wait
        seconds = gw.assert_clean_stop()
        self.assertLess(seconds, SLACK)
        self.assertEqual(gw.count(101), 1, gw.summary())
        self.assertIsNone(gw.first(109, before), gw.summary())


class StartFailureTest(unittest.TestCase):
    def test_presence_faults_stop_the_run_with_their_code(self):
        server = new_server(self.addCleanup)
        cases = [
            # (what, settings, event id, event strings, stop code)
            ("wrong password", {"ParleyPasswd": ("not-the-password",)}, 105, [str(NOT_AUTHORIZED)],
             NOT_AUTHORIZED),
            ("other certificate pinned", {"ParleyCertFingerprint": "00" * 32}, 105, [str(CERTIFICATE_REJECTED)],
             CERTIFICATE_REJECTED),
            ("ParleyID missing", {"ParleyID": None}, 6002, ["ParleyID"], PARLEY_ID_INVALID),
            ("ParleyID not scrambled", {"ParleyID": "gw@" + server.domain}, 6002, ["ParleyID"], PARLEY_ID_INVALID),
            ("ParleyPasswd missing", {"ParleyPasswd": None}, 6002, ["ParleyPasswd"], PARLEY_PASSWD_INVALID),
        ]
        for what, settings, event_id, strings, code in cases:
            with self.subTest(what):
                gw = new_gateway(self, server, **settings)
                gw.launch()
                try:
                    status = gw.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail("obgw still runs; events %r" % gw.summary())
                self.assertNotEqual(status, 0)
                errors = gw.errors()
                self.assertNotIn("Sanitizer", errors)
                self.assertNotIn("runtime error", errors)
                ids = [e["id"] for e in gw.events()]
                self.assertIn(event_id, ids, gw.summary())
                self.assertEqual(next(e for e in gw.events() if e["id"] == event_id)["strings"], strings)
                for never in (100, 104, 106):
                    self.assertNotIn(never, ids, gw.summary())
                record = gw.status()
                self.assertIsNotNone(record)
                self.assertEqual((record["state"], record["win32ExitCode"], record["serviceSpecificExitCode"]),
                                 (1, 1066, code))


def enter_private_network():
    """Re-executes this test in a network namespace of its own (only
    loopback, brought up here) where that can be made; answers whether this
    process runs in one."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return True
    if os.environ.get(NETNS_MARK) == "0":  # asked to stay on the host's loopback
        return False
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
    why = prosody_fixture.prosody_available()
    if why:
        print("SKIP: " + why)
        return prosody_fixture.SKIP
    PRIVATE_NETWORK = enter_private_network()
    if not PRIVATE_NETWORK:
        print("note: no network namespace of our own; \"ExternalIPAddress\" is set to 127.0.0.1, so the sign-in's "
              "address is the configured one", file=sys.stderr)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
