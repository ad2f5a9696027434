#!/usr/bin/env python3
"""A throw-away ejabberd for tests, the counterpart of prosody_fixture.py:
foreground, client port on 127.0.0.1 with STARTTLS required, configuration,
a self-signed certificate, Mnesia spool and log in a folder of the test's
own, XEP-0279 server IP check (mod_sic), PEP (mod_pubsub), ping, caps, disco,
roster, no server-to-server. The server process, the certificate and the
command line are prosody_fixture.py's.

The Erlang node has a name and cookie of its own and no port mapper: it
listens for ejabberd_ctl on a second free loopback port (-erl_epmd_port), so
nothing of a system ejabberd (/var/lib/ejabberd, its node, epmd) is touched.
The fixture runs `erl` itself, with the arguments ejabberdctl would use:
as root, ejabberdctl switches to the ejabberd user, whose home (and so the
cookie it would read) is /var/lib/ejabberd. Accounts are made with the same
ejabberd_ctl call that `ejabberdctl register` makes, against this node.

As a module:   with EjabberdServer() as server:          # a temporary folder, removed at the end
                   server.register("gw", "pw"); server.start()
                   ... server.port, server.cert, server.fingerprint() ...
From a shell:  ejabberd_fixture.py start --dir D --account gw:pw --account client:pw
               prints one JSON line {"port", "pid", "domain", "cert", "fingerprint"}
               and leaves the server running (stop it by its pid);
               exits 77 when ejabberd cannot run here. Started again with
               the same --dir (and --port), it is the same node with the
               same accounts.
"""

import glob
import os
import secrets
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# SKIP and free_port are offered here too: the ejabberd tests take them from this module.
from prosody_fixture import DOMAIN, SKIP, ServerProcess, free_port, quoted  # noqa: E402,F401
import prosody_fixture  # noqa: E402

MODULES = ("mod_sic", "mod_pubsub", "mod_ping", "mod_caps", "mod_disco", "mod_roster")


def ejabberd_libs():
    """The folder that holds Debian's ejabberd-VERSION application, or ""."""
    for app in sorted(glob.glob("/usr/lib/*/ejabberd-*/ebin/ejabberd.app")) + \
            sorted(glob.glob("/usr/lib/ejabberd-*/ebin/ejabberd.app")):
        return os.path.dirname(os.path.dirname(os.path.dirname(app)))
    return ""


def ejabberd_available():
    """Empty when ejabberd can run here, else why not."""
    for program in ("erl", "openssl"):
        if shutil.which(program) is None:
            return "%s is not installed (scripts/install-deps installs ejabberd and Erlang)" % program
    libs = ejabberd_libs()
    if not libs:
        return "ejabberd is not installed (scripts/install-deps installs it)"
    for module in MODULES:
        if not glob.glob(os.path.join(libs, "ejabberd-*", "ebin", module + ".beam")):
            return "ejabberd has no %s" % module
    return ""


class EjabberdServer(ServerProcess):
    # The node and its port helper (erl_child_setup) form one group.
    signal_group = True

    def __init__(self, folder=None, port=0, domain=DOMAIN, cert_name=""):
        super().__init__("ejabberd", folder, port, domain, cert_name)
        self.config = os.path.join(self.folder, "ejabberd.yml")
        self.spool = os.path.join(self.folder, "spool")
        self.log = os.path.join(self.folder, "ejabberd.log")
        self.node = ""
        self.dist_port = 0
        self.pending = []
        self.accounts = []  # made so far: (user, password)
        self.libs = ejabberd_libs()

    def write_config(self):
        os.makedirs(self.spool, exist_ok=True)
        self.make_certificate()
        # ejabberd wants the certificate and its key in one file.
        bundle = os.path.join(self.folder, "server.pem")
        with open(bundle, "w") as out, open(self.cert) as cert, open(self.key) as key:
            out.write(cert.read() + key.read())
        os.chmod(bundle, 0o600)
        # Mnesia's data belongs to the node name: a restart in the same
        # folder must be the same node, so the name is kept there.
        node_file = os.path.join(self.folder, "node")
        if os.path.exists(node_file):
            with open(node_file) as f:
                self.node = f.read().strip()
        else:
            self.node = "obgw-%s@localhost" % secrets.token_hex(4)
            with open(node_file, "w") as f:
                f.write(self.node + "\n")
        # The cookie that admits ejabberd_ctl; Erlang reads $HOME/.erlang.cookie
        # and wants it private.
        cookie = os.path.join(self.folder, ".erlang.cookie")
        if not os.path.exists(cookie):
            fd = os.open(cookie, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
            with os.fdopen(fd, "w") as f:
                f.write(secrets.token_hex(16))
        y = quoted
        text = "\n".join([
            "hosts:",
            "  - %s" % y(self.domain),
            "loglevel: info",
            "log_rotate_count: 0",
            "certfiles:",
            "  - %s" % y(bundle),
            "acme:",
            "  auto: false",
            "listen:",
            "  -",
            "    port: %d" % self.port,
            "    ip: \"127.0.0.1\"",
            "    module: ejabberd_c2s",
            "    starttls_required: true",
            # No federation: only this server's accounts can ask.
            "s2s_access: none",
            "auth_method: internal",
            "auth_password_format: scram",
            "api_permissions:",
            "  \"console commands\":",
            "    from:",
            "      - ejabberd_ctl",
            "    who: all",
            "    what: \"*\"",
            "modules:",
            "  mod_caps: {}",
            "  mod_disco: {}",
            "  mod_ping: {}",
            "  mod_pubsub:",
            "    plugins:",
            "      - pep",
            "  mod_roster: {}",
            "  mod_sic: {}",
            "",
        ])
        with open(self.config, "w") as out:
            out.write(text)

    def _environment(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.folder,
            "ERL_LIBS": self.libs,
            "EJABBERD_CONFIG_PATH": self.config,
            "EJABBERD_LOG_PATH": self.log,
            "ERL_CRASH_DUMP": os.path.join(self.folder, "erl_crash.dump"),
            "ERL_CRASH_DUMP_BYTES": "0",
            "CONTRIB_MODULES_PATH": os.path.join(self.folder, "contrib"),
        })
        for name in ("EJABBERD_PID_PATH", "ERL_INETRC", "ERL_FLAGS", "ERL_AFLAGS", "ERL_ZFLAGS",
                     "CONTRIB_MODULES_CONF_DIR"):
            env.pop(name, None)
        return env

    def _distribution(self):
        # No epmd: the node listens for ejabberd_ctl on dist_port, loopback only.
        return ["-sname", self.node, "-erl_epmd_port", str(self.dist_port), "-start_epmd", "false",
                "-kernel", "inet_dist_use_interface", "{127,0,0,1}"]

    def ctl(self, *command, timeout=30):
        """Runs one ejabberdctl command against this node: (exit status, output)."""
        name = "ctl-%s@localhost" % secrets.token_hex(3)
        args = ["erl", "-sname", name, "-erl_epmd_port", str(self.dist_port), "-start_epmd", "false",
                "-dist_listen", "false", "-hidden", "-noinput", "-s", "ejabberd_ctl", "-extra", self.node]
        done = subprocess.run(args + list(command), cwd=self.folder, env=self._environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        return done.returncode, (done.stdout + done.stderr).strip()

    def register(self, user, password):
        """Makes the account; before start() it is made as soon as the server runs."""
        if not self.pid:
            self.pending.append((user, password))
            return
        status, output = self.ctl("register", user, self.domain, password)
        # Started again in the same folder, the accounts are there already.
        if status != 0 and "already registered" not in output:
            raise RuntimeError("ejabberdctl register %s failed (%d): %s" % (user, status, output))
        self.accounts.append((user, password))

    def start(self, timeout=30.0):
        if not os.path.exists(self.config):
            self.write_config()
        self.dist_port = free_port()
        args = ["erl"] + self._distribution() + [
            "-noinput", "-mnesia", "dir", '"%s"' % self.spool, "-s", "ejabberd"]
        with open(os.path.join(self.folder, "erl.out"), "ab") as out:
            self.process = subprocess.Popen(args, cwd=self.folder, env=self._environment(),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        self.pid = self.process.pid
        started = time.monotonic()
        deadline = started + timeout
        # The client listener opens once every module has started.
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                code = self.process.returncode
                self.process = None
                self.pid = 0
                raise RuntimeError("ejabberd exited with %d; see %s" % (code, self.log))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    break
            except OSError:
                time.sleep(0.1)
        else:
            self.kill()
            raise RuntimeError("ejabberd did not listen on port %d within %.0f s; see %s" %
                               (self.port, timeout, self.log))
        self.startup_seconds = time.monotonic() - started
        # A kill can lose Mnesia's last transactions (its log is written
        # lazily), so a restart makes every known account again.
        pending, self.pending = self.accounts + self.pending, []
        self.accounts = []
        for user, password in pending:
            self.register(user, password)


def main():
    return prosody_fixture.main(EjabberdServer, ejabberd_available, "ejabberd", __doc__)


if __name__ == "__main__":
    sys.exit(main())
