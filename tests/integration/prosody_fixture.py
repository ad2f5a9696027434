#!/usr/bin/env python3
"""A throw-away Prosody for tests: foreground, client port on 127.0.0.1, data,
configuration and a self-signed certificate in a folder of the test's own,
XEP-0279 server IP check (mod_ipcheck), PEP, ping, no server-to-server.

The server process, the certificate and the command line are shared with
ejabberd_fixture.py (ServerProcess, main).

As a module:   with ProsodyServer() as server:          # a temporary folder, removed at the end
                   server.register("gw", "pw"); server.start()
                   ... server.port, server.cert, server.fingerprint() ...
From a shell:  prosody_fixture.py start --dir D --account gw:pw --account client:pw
               prints one JSON line {"port", "pid", "domain", "cert", "fingerprint"}
               and leaves the server running (stop it by its pid);
               exits 77 when Prosody cannot run here.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DOMAIN = "obgw.test"
SKIP = 77


def prosody_available():
    """Empty when Prosody can run here, else why not."""
    for program in ("prosody", "prosodyctl", "openssl"):
        if shutil.which(program) is None:
            return "%s is not installed (scripts/install-deps installs it)" % program
    if not os.path.exists("/usr/lib/prosody/modules/mod_ipcheck/mod_ipcheck.lua"):
        return "mod_ipcheck is missing (Debian package prosody-modules)"
    return ""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quoted(text):
    """A double-quoted string as both Lua and YAML read it."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ServerProcess:
    """A throw-away server in a folder of its own (a temporary one unless
    `folder` is given, removed at the end), with a self-signed certificate
    made out to `cert_name` (the domain unless given; another name lets a
    test check that clients verify the name). Subclasses write the
    configuration and start the process, in a session of its own."""

    # Whether a stop signals the whole process group rather than the pid alone.
    signal_group = False

    def __init__(self, name, folder, port, domain, cert_name):
        self.temporary = folder is None
        self.folder = tempfile.mkdtemp(prefix="obgw-%s-" % name) if folder is None else os.path.abspath(folder)
        self.port = port or free_port()
        self.domain = domain
        self.cert_name = cert_name or domain
        self.cert = os.path.join(self.folder, "cert.pem")
        self.key = os.path.join(self.folder, "key.pem")
        self.process = None
        self.pid = 0

    def make_certificate(self):
        if not os.path.exists(self.cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-keyout", self.key, "-out", self.cert, "-subj", "/CN=" + self.cert_name,
                            "-addext", "subjectAltName=DNS:" + self.cert_name],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def fingerprint(self):
        """SHA-256 of the server certificate, as "AB:CD:..."."""
        out = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout
        return out.strip().split("=", 1)[1]

    def __enter__(self):
        self.write_config()
        return self

    def __exit__(self, *exc):
        self.kill()
        if self.temporary:
            shutil.rmtree(self.folder, ignore_errors=True)

    def kill(self):
        """Kills the server at once, as a crash would."""
        self._signal(signal.SIGKILL)

    def stop(self):
        self._signal(signal.SIGTERM)

    def _signal(self, sig):
        if not self.pid:
            return
        send = os.killpg if self.signal_group else os.kill
        try:
            send(self.pid, sig)
        except ProcessLookupError:
            pass
        if self.process is not None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                send(self.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None
        self.pid = 0


class ProsodyServer(ServerProcess):
    def __init__(self, folder=None, port=0, domain=DOMAIN, cert_name="", interface="127.0.0.1", prefix=()):
        super().__init__("prosody", folder, port, domain, cert_name)
        # The client port's address, and a command that runs the server and
        # the readiness probe elsewhere (e.g. "ip netns exec NAME" for an
        # address inside a test's network namespace).
        self.interface = interface
        self.prefix = list(prefix)
        self.config = os.path.join(self.folder, "prosody.cfg.lua")
        self.log = os.path.join(self.folder, "prosody.log")

    def write_config(self):
        os.makedirs(os.path.join(self.folder, "data"), exist_ok=True)
        os.makedirs(os.path.join(self.folder, "certs"), exist_ok=True)
        self.make_certificate()
        f = quoted
        text = "\n".join([
            "pidfile = %s" % f(os.path.join(self.folder, "prosody.pid")),
            "data_path = %s" % f(os.path.join(self.folder, "data")),
            "certificates = %s" % f(os.path.join(self.folder, "certs")),
            # The tests may run as root; the server only ever listens on loopback
            # or on an address inside a namespace of the test's own.
            "run_as_root = true",
            "log = { { levels = { min = \"info\" }, to = \"file\", filename = %s } }" % f(self.log),
            "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", \"ping\", \"pep\", \"ipcheck\", "
            "\"posix\" }",
            "modules_disabled = { \"s2s\" }",
            "c2s_ports = { %d }" % self.port,
            "c2s_interfaces = { %s }" % f(self.interface),
            "c2s_direct_tls_ports = { }",
            "legacy_ssl_ports = { }",
            "s2s_ports = { }",
            "http_ports = { }",
            "https_ports = { }",
            "c2s_require_encryption = true",
            "authentication = \"internal_hashed\"",
            "allow_registration = false",
            "VirtualHost %s" % f(self.domain),
            "  ssl = { certificate = %s, key = %s }" % (f(self.cert), f(self.key)),
            "",
        ])
        with open(self.config, "w") as out:
            out.write(text)

    def register(self, user, password):
        if not os.path.exists(self.config):
            self.write_config()
        subprocess.run(["prosodyctl", "--config", self.config, "register", user, self.domain, password],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, timeout=15.0):
        if not os.path.exists(self.config):
            self.write_config()
        self.process = subprocess.Popen(self.prefix + ["prosody", "--config", self.config, "-F"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.pid = self.process.pid
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("prosody exited with %d; see %s" % (self.process.returncode, self.log))
            if self.listening():
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("prosody did not listen on port %d within %.0f s" % (self.port, timeout))

    def listening(self):
        if not self.prefix:
            try:
                with socket.create_connection((self.interface, self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        probe = "import socket,sys\nsocket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=0.5).close()"
        return subprocess.run(self.prefix + [sys.executable, "-c", probe, self.interface, str(self.port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0


def main(server_class=ProsodyServer, available=prosody_available, name="prosody", description=__doc__):
    """`start --dir D [--port P] [--account user:password]... [--cert-name N]`:
    starts the server, prints one JSON line {"port", "pid", "domain", "cert",
    "fingerprint"} and leaves it running; SKIP where it cannot run here, 1
    where it does not start."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["start"])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--account", action="append", default=[], help="user:password")
    parser.add_argument("--cert-name", default="", help="make the certificate out to this name")
    args = parser.parse_args()
    why = available()
    if why:
        print("SKIP: " + why, file=sys.stderr)
        return SKIP
    server = server_class(args.dir, args.port, cert_name=args.cert_name)
    server.write_config()
    for account in args.account:
        user, password = account.split(":", 1)
        server.register(user, password)
    try:
        server.start()
    except RuntimeError as error:
        print("%s fixture: %s" % (name, error), file=sys.stderr)
        return 1
    # Leave the server running for the caller, who stops it by its pid.
    server.process = None
    print(json.dumps({"port": server.port, "pid": server.pid, "domain": server.domain, "cert": server.cert,
                      "fingerprint": server.fingerprint()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
