"""The real obgw for integration tests: a temporary system root, settings
through `obgwctl reg set`, registered clients, a start as a service
(/Service=) or a console run (/Debug=), the event log's JSON lines, bounded
waits, a stop by SIGTERM with its exit status, and the presence file that
`obgw-client --presence FILE` reads. Also the re-run of a test in a network
namespace of its own that has only loopback.

Small functions and one class with two ready-made configurations (presence
off: ServiceGateway for the listener alone, RelayGateway for login and
relay), and an HTTP server on loopback for it to relay to; tests that run
obgw some other way (e.g. in a namespace of a lab) use the functions alone.
gateway_client.py is the TLS client that talks to it."""

import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gateway_client

KEY = "HKEY_LOCAL_MACHINE\\Software\\Gw"

NO_NAMESPACE_NOTE = ("note: no network namespace of our own; \"ExternalIPAddress\" is set to 127.0.0.1, so the "
                     "sign-in's address is the configured one")


def add_sbin_to_path():
    """ip and the like live in the sbin folders, which a CI environment's PATH may lack."""
    for folder in ("/usr/sbin", "/sbin"):
        if folder not in os.environ.get("PATH", "").split(":"):
            os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + folder


def gateway_env(root):
    """The environment of obgw and obgwctl on the system root `root`."""
    env = dict(os.environ, OBGW_SYSROOT=root, OBGW_JOURNAL="0", LANG="C.UTF-8")
    env.pop("NOTIFY_SOCKET", None)
    return env


def read_events(root, source="gwsvc"):
    """The event log of `source` under the system root, oldest first."""
    path = os.path.join(root, "eventlog", source + ".jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_status(root, name="Gw"):
    """The status record of service `name` under the system root, or None."""
    path = os.path.join(root, "services", name + ".status.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def sanitizer_report(output):
    """True when a sanitizer build reported a finding in the output."""
    return "Sanitizer" in output or "runtime error" in output


def terminate(proc, timeout=60):
    """SIGTERM, then SIGKILL if it does not end in time; answers the exit status."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def presence_settings(server, password, record_key, port=None, host="127.0.0.1", external_address=None):
    """(plain, scrambled) settings of a gateway signed in to `server` as gw@domain:
    the service's own listener on `port` (none for on-demand listening), and
    "ExternalIPAddress" where one is configured instead of learned."""
    plain = {"EventSource": "gwsvc"}
    if port is not None:
        plain["StaticExternalPort"] = str(port)
    if external_address is not None:
        plain["ExternalIPAddress"] = external_address
    plain.update({"DenySuspendRequest": "0", "UseParley": "1", "ParleyServer": "%s:%d" % (host, server.port),
                  "ParleyCertFingerprint": server.fingerprint()})
    scrambled = {"ParleyID": "gw@" + server.domain, "ParleyPasswd": password, "AddressRecordKey": record_key}
    return plain, scrambled


def store_settings(reg, plain, scrambled):
    """Stores the settings of presence_settings (and any others) through
    `reg(name, value, *options)`, with a client limit of 8."""
    for name, value in plain.items():
        reg(name, value)
    for name, value in scrambled.items():
        reg(name, value, "--scramble")
    reg("MaxClient", "8", "--scramble-number")


def presence_fields(server, account, password, record_key, timeout, host="127.0.0.1", fingerprint=None):
    """The fields of `account`'s presence file for the gateway gw@domain on `server`."""
    return {"account": "%s@%s" % (account, server.domain), "password": password,
            "gateway": "gw@" + server.domain, "server": "%s:%d" % (host, server.port),
            "fingerprint": server.fingerprint() if fingerprint is None else fingerprint,
            "record-key": record_key, "timeout": str(timeout)}


def write_presence_file(path, fields, mode=0o600, comment=None):
    """Writes `obgw-client --presence` FILE; fields that are None are left out.
    It holds two secrets: made 0600 before anything is written."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        if comment is not None:
            f.write("# %s\n" % comment)
        for name, value in fields.items():
            if value is not None:
                f.write("%s=%s\n" % (name, value))
    os.chmod(path, mode)
    return path


def enter_private_network(mark):
    """Re-executes this test in a network namespace of its own (only loopback,
    brought up here) where that can be made; answers whether this process runs
    in one, and says so where not. The environment variable `mark` is "1" in
    the re-executed test; "0" asks to stay on the host's loopback."""
    if os.environ.get(mark) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return True
    if os.environ.get(mark) != "0" and os.geteuid() == 0 and shutil.which("unshare") is not None \
            and shutil.which("ip") is not None \
            and subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30).returncode == 0:
        os.environ[mark] = "1"
        sys.stdout.flush()
        sys.stderr.flush()
        script = os.path.abspath(sys.modules["__main__"].__file__)
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, script, *sys.argv[1:]])
    print(NO_NAMESPACE_NOTE, file=sys.stderr)
    return False


def bin_argument():
    """--bin DIR from the command line: (DIR made absolute, the other arguments, for unittest)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    return os.path.abspath(args.bin), rest


def run_unittests(rest, verbosity=2):
    """unittest.main on the remaining arguments; answers the exit status."""
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=verbosity, exit=False)
    return 0 if program.result.wasSuccessful() else 1


class LocalHTTPServer(http.server.ThreadingHTTPServer):
    """An HTTP server on loopback for the gateway to relay to, with `handler`
    (a BaseHTTPRequestHandler), serving from a thread of its own;
    `connections` and `requests` are there for handlers that count."""

    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.connections = 0
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class Gateway:
    """obgw on a temporary system root of its own, run as `/<mode>=Gw`
    ("Service" or "Debug"); `slack` bounds every wait for "soon" (generous on a
    shared machine, never a speed check). With `namespace` set it runs in that
    network namespace (the lab tests)."""

    def __init__(self, bin_dir, prefix, mode, port=0, slack=20):
        self.bin = bin_dir
        self.mode = mode
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.env = gateway_env(self.root)
        self.port = port
        self.slack = slack
        self.proc = None
        self.namespace = None
        self.stderr_path = os.path.join(self.root, "obgw.stderr")

    def ctl(self, *args):
        result = subprocess.run([os.path.join(self.bin, "obgwctl"), *args], env=self.env, capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, "obgwctl %s: %s" % (" ".join(args), result.stderr)
        return result.stdout

    def reg(self, name, value, *options):
        self.ctl("reg", "set", KEY, name, value, *options)

    def reg_get(self, name):
        result = subprocess.run([os.path.join(self.bin, "obgwctl"), "reg", "get", KEY, name], env=self.env,
                                capture_output=True, text=True, timeout=60)
        return result.stdout.rstrip("\n") if result.returncode == 0 else None

    def configure(self, plain, scrambled):
        store_settings(self.reg, plain, scrambled)

    def configure_service(self, values, max_client):
        """Settings of a service with presence off: `values`, and the client limit."""
        for name, value in values.items():
            self.reg(name, value)
        self.reg("MaxClient", str(max_client), "--scramble-number")

    def add_client(self, name):
        """Registers client `name`: (path of its credentials, their JSON)."""
        path = os.path.join(self.root, name + ".json")
        self.ctl("client", "add", name, "--json", "--out", path)
        with open(path, encoding="utf-8") as f:
            return path, json.load(f)

    def launch(self):
        with open(self.stderr_path, "w", encoding="utf-8") as err:
            inside = ["ip", "netns", "exec", self.namespace] if self.namespace else []
            self.proc = subprocess.Popen(inside + [os.path.join(self.bin, "obgw"), "/%s=Gw" % self.mode,
                                                   "/RegRoot=" + KEY],
                                         env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)

    def start(self, timeout=None, hint=""):
        """Started, signed in (104) and listening (100); a failed sign-in (105)
        or an early end fails at once. `hint` ends the failure's message."""
        self.launch()
        timeout = self.slack if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ids = [e["id"] for e in self.events()]
            if 104 in ids and 100 in ids:
                return
            if self.proc.poll() is not None or 105 in ids:
                raise AssertionError("obgw did not sign in: events %r; stderr %s%s"
                                     % (self.summary(), self.errors(), hint))
            time.sleep(0.05)
        raise AssertionError("no events 104 and 100 within %d s: %r; stderr %s%s"
                             % (timeout, self.summary(), self.errors(), hint))

    def errors(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def events(self, source="gwsvc"):
        return read_events(self.root, source)

    def summary(self):
        return [(e["id"], e["strings"]) for e in self.events()]

    def texts(self, kind):
        """The first strings of the events of type `kind` ("warning", "error", ...)."""
        return [e["strings"][0] for e in self.events() if e.get("type") == kind and e.get("strings")]

    def wait_for_event(self, kind, text):
        self.wait_for(lambda: text in self.texts(kind), "%s event %r" % (kind, text))

    def first(self, event_id, after=0):
        """The first event with that id after the first `after` events of the log."""
        return next((e for e in self.events()[after:] if e["id"] == event_id), None)

    def count(self, event_id, source="gwsvc"):
        return sum(1 for e in self.events(source) if e["id"] == event_id)

    def status(self):
        """The service status record, or None."""
        return read_status(self.root)

    def wait_for(self, condition, what, timeout=None):
        timeout = self.slack if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("obgw ended (%d) while waiting for %s: %s; events %r"
                                     % (self.proc.returncode, what, self.errors(), self.summary()))
            time.sleep(0.05)
        raise AssertionError("no %s within %d s; events %r" % (what, timeout, self.summary()))

    def end(self):
        """Asks it to end (SIGTERM); answers the exit status."""
        return terminate(self.proc)

    def stop(self):
        """end(); answers (exit status, seconds until exit)."""
        began = time.monotonic()
        status = self.end()
        return status, time.monotonic() - began

    def assert_clean_stop(self):
        """Stopped with exit status 0 and no sanitizer report; answers the seconds it took."""
        status, seconds = self.stop()
        errors = self.errors()
        # A sanitizer build reports its findings here.
        assert not sanitizer_report(errors), errors
        assert status == 0, "obgw exited with %d: %s; events %r" % (status, errors, self.summary())
        return seconds

    def locate_as(self, server, account, password, record_key, timeout):
        """obgw-client --presence FILE locate as `account`: (exit status, stdout, stderr)."""
        path = write_presence_file(os.path.join(self.root, "presence-%s.txt" % account),
                                   presence_fields(server, account, password, record_key, timeout,
                                                   fingerprint=server.fingerprint().replace(":", "")))
        result = subprocess.run([os.path.join(self.bin, "obgw-client"), "--presence", path, "locate"],
                                env=self.env, capture_output=True, text=True, timeout=timeout + self.slack)
        return result.returncode, result.stdout, result.stderr

    def assert_located(self, test):
        """The address request (the subclass's locate()) answers this gateway's address."""
        code, out, err = self.locate()
        test.assertEqual((code, out), (0, "https://127.0.0.1:%d\n" % self.port),
                         "stderr %r; events %r" % (err, self.summary()))

    def cleanup(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class ServiceGateway(Gateway):
    """obgw as a service on a temporary system root and a free loopback port,
    presence off, with a short first-read limit; `settings` are set besides."""

    def __init__(self, bin_dir, prefix, first_read_limit, slack=30, **settings):
        super().__init__(bin_dir, prefix, "Service", port=free_port(), slack=slack)
        values = {"EventSource": "gwsvc", "AccessEventSource": "gwaccess", "StaticExternalPort": str(self.port),
                  "UseParley": "0",
                  # A configured address: no router probe leaves loopback.
                  "ExternalIPAddress": "127.0.0.1", "DenySuspendRequest": "0",
                  "FirstReadTimeout": str(first_read_limit)}
        values.update(settings)
        self.configure_service(values, 8)

    def start(self):
        """Started and listening (100); no presence here."""
        self.launch()
        self.wait_for(lambda: self.count(100) >= 1, "event 100")

    def signal(self, signum):
        self.proc.send_signal(signum)


class RelayGateway(Gateway):
    """obgw as a service on a temporary system root and a free loopback port,
    presence off, looking for media servers on loopback only, relaying also
    to `allowed_ports` ("RelayAllowedPorts") where given. With `harness` (the
    folder of tests/relay_gateway) that program runs instead: the connection
    handling without the service around it. cleanup() stops it cleanly
    (assert_clean_stop) where the test has not stopped it."""

    def __init__(self, bin_dir, harness=None, max_client=8, session_timeout=None, allowed_ports=None):
        super().__init__(bin_dir, "obgw-relay-", "Service", port=free_port(), slack=30)
        self.harness = harness
        values = {"EventSource": "gwsvc", "StaticExternalPort": str(self.port), "UseParley": "0",
                  "DeviceDiscoveryInterface": "127.0.0.1", "DeviceDiscoveryWait": "1500"}
        if session_timeout is not None:
            values["SessionTimeout"] = str(session_timeout)
        if allowed_ports is not None:
            values["RelayAllowedPorts"] = allowed_ports
        self.configure_service(values, max_client)

    def launch(self):
        if self.harness is None:
            super().launch()
            return
        with open(self.stderr_path, "w", encoding="utf-8") as err:
            self.proc = subprocess.Popen([os.path.join(self.harness, "relay_gateway"), KEY], env=self.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
        # It names the port it listens on in its first line.
        self.port = int(self.proc.stdout.readline().split()[1])

    def serves_tls(self):
        try:
            gateway_client.Connection(self.port).close()
            return True
        except OSError:  # ssl.SSLError is one
            return False

    def start(self):
        """Started and serving TLS."""
        self.launch()
        self.wait_for(self.serves_tls, "TLS on port %d" % self.port)

    def end(self):
        if self.harness is None:
            return super().end()
        # The harness ends with its input.
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        return status

    def cleanup(self):
        """A clean stop of a gateway not stopped yet, then the system root goes."""
        try:
            if self.proc is not None and self.proc.returncode is None:
                self.assert_clean_stop()
        finally:
            super().cleanup()
