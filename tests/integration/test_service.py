#!/usr/bin/env python3
"""The real obgw against a temporary system root: option errors and their exit
status, the service run until SIGTERM (event 101, exit 0), the client-limit
faults (6001, 6002, non-zero exit), install and uninstall through the
stand-in service manager (and the foreground command that Install prints
for it, run from a shell), and the console (debug) run."""

import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

BIN = None
KEY = gateway_fixture.KEY
NO_KEY = "config registry key is not specified.\n"
NO_SOURCE = "Configuration parameter 'EventSource' is not found.\n"
DISPATCH = "\nStartServiceCtrlDispatcher being called.\nThis may take several seconds.  Please wait.\n"


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="obgw-service-")
        self.env = gateway_fixture.gateway_env(self.root)
        self.env.pop("LC_ALL", None)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- helpers ---

    def obgw(self, *args):
        return subprocess.run([os.path.join(BIN, "obgw"), *args], env=self.env, capture_output=True,
                              text=True, timeout=60)

    def start(self, *args):
        proc = subprocess.Popen([os.path.join(BIN, "obgw"), *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        return proc

    def reg_set(self, name, value, *options):
        result = subprocess.run([os.path.join(BIN, "obgwctl"), "reg", "set", KEY, name, value, *options],
                                env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def configure(self, max_client=8):
        self.reg_set("EventSource", "gwsvc")
        # The run stays on loopback: a configured external address means no
        # router probe, and the port is a free loopback one.
        port = gateway_fixture.free_port()
        for name, value in (("ExternalIPAddress", "127.0.0.1"), ("StaticExternalPort", str(port)),
                            ("UseParley", "0"), ("DenySuspendRequest", "0")):
            self.reg_set(name, value)
        if max_client is not None:
            self.reg_set("MaxClient", str(max_client), "--scramble-number")

    def events(self, source="gwsvc"):
        return gateway_fixture.read_events(self.root, source)

    def status(self, name="Gw"):
        return gateway_fixture.read_status(self.root, name)

    def wait_for_state(self, proc, state, name="Gw"):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            current = self.status(name)
            if current is not None and current["state"] == state:
                return current
            if proc.poll() is not None:
                self.fail("obgw ended early: %r" % (proc.communicate(),))
            time.sleep(0.05)
        self.fail("state %d not reached; status %r" % (state, self.status(name)))

    def wait_until_blocked(self, proc, signum):
        """Waits until the dispatcher has taken over the signal (a console
        run has no status record to watch)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/status" % proc.pid, encoding="ascii") as f:
                    for line in f:
                        if line.startswith("SigBlk:") and int(line.split()[1], 16) & (1 << (signum - 1)):
                            return
            except FileNotFoundError:
                pass
            if proc.poll() is not None:
                self.fail("obgw ended early: %r" % (proc.communicate(),))
            time.sleep(0.05)
        self.fail("signal %d never blocked" % signum)

    # --- tests ---

    def test_option_errors_and_missing_configuration(self):
        typo = "obgw: ignoring unknown option /RegRot= \u2014 did you mean /RegRoot=?\n"
        cases = [
            # (arguments, stdout, stderr)
            # No arguments: no mode and no key, each said.
            ((), NO_KEY, "obgw: no mode given: /Install=NAME, /Uninstall=NAME, /Service=NAME or /Debug=NAME "
                         "(obgw --help)\n"),
            # Without a key every mode but Uninstall says so and ends there, not at "EventSource".
            (("/Service=Gw",), NO_KEY, ""),
            (("/Debug=Gw",), NO_KEY, ""),
            (("/Install=Gw",), NO_KEY, ""),
            # An unknown option is ignored, but named with the one it is nearest to.
            (("/Debug=Gw", "/RegRot=" + KEY), NO_KEY, typo),
            (("/StartType=5",), 'Invalid option "/StartType=5"\n', ""),
            (("/StartType=x",), 'Invalid option "/StartType=x"\n', ""),
            (("/Install=Gw", "/Dependencies=Tcpip", "/RegRoot=" + KEY), 'Invalid option "/Dependencies=Tcpip"\n',
             ""),
        ]
        for args, printed, errors in cases:
            with self.subTest(args=args):
                result = self.obgw(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, printed, errors))
        # A key that does not exist cannot be loaded: named on stderr.
        result = self.obgw("/Install=Gw", "/RegRoot=HKEY_LOCAL_MACHINE\\Software\\Missing")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn("cannot be opened", result.stderr)
        self.reg_set("Other", "x")
        result = self.obgw("/Service=Gw", "/Frob=1", "RegRoot=" + KEY, "/RegRoot=" + KEY)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, NO_SOURCE, 'obgw: ignoring unknown option /Frob=\nobgw: ignoring argument "RegRoot=%s" '
                                        "(options start with / or -)\n" % KEY))

    def test_help(self):
        result = self.obgw("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("/Install=NAME", result.stdout)

    def test_service_runs_until_sigterm(self):
        self.configure()
        proc = self.start("/Service=Gw", "/RegRoot=" + KEY)
        running = self.wait_for_state(proc, 4)
        self.assertEqual(running["pid"], proc.pid)
        self.assertEqual(running["controlsAccepted"], 0x49)
        # Power signals are handled (the hooks do nothing yet) and do not end it.
        proc.send_signal(signal.SIGUSR1)
        proc.send_signal(signal.SIGUSR2)
        time.sleep(0.3)
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, DISPATCH)
        ids = [e["id"] for e in self.events()]
        self.assertEqual(ids[-1], 101)
        self.assertEqual(ids.count(101), 1)
        final = self.status()
        self.assertEqual((final["state"], final["win32ExitCode"]), (1, 0))

    def test_client_limit_faults_fail_the_run(self):
        for max_client, event_id, code in ((None, 6001, 0x40000003), (33, 6002, 0x40000002)):
            with self.subTest(max_client=max_client):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                self.configure(max_client)
                result = self.obgw("/Service=Gw", "/RegRoot=" + KEY)
                self.assertNotEqual(result.returncode, 0)
                events = self.events()
                self.assertEqual([(e["id"], e["strings"]) for e in events], [(event_id, ["MaxClient"])])
                final = self.status()
                self.assertEqual((final["state"], final["win32ExitCode"], final["serviceSpecificExitCode"]),
                                 (1, 1066, code))

    def test_install_and_uninstall(self):
        self.configure()
        result = self.obgw("-install=Gw", "/RegRoot=HKEY_LOCAL_MACHINE\\Software", "/RegExt=\\Gw",
                           "/StartType=3", "/Dependencies=Tcpip;Afd;")
        program = os.path.realpath(os.path.join(BIN, "obgw"))
        # Nothing starts a service of the stand-in: where it went, and the command that runs it.
        self.assertEqual((result.returncode, result.stdout), (0, self.installed_without_systemd(
            "Gw", "/Service=Gw '/RegRoot=HKEY_LOCAL_MACHINE\\Software' '/RegExt=\\Gw' /DisplayName=Gw")))
        with open(os.path.join(self.root, "services", "Gw.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["commandLine"],
                         '"%s" /Service=Gw /RegRoot="HKEY_LOCAL_MACHINE\\Software" /RegExt="\\Gw" '
                         '/DisplayName="Gw"' % program)
        self.assertEqual((record["displayName"], record["startType"], record["dependencies"]),
                         ("Gw", 3, ["Tcpip", "Afd"]))
        result = self.obgw("/Install=Gw", "/RegRoot=" + KEY)
        self.assertEqual((result.returncode, result.stdout),
                         (1, "CreateService() failed - File exists (0x11)\n"))

        # Not running: no "Stopping" line, straight to removal. Uninstall
        # needs no configuration.
        result = self.obgw("/Uninstall=Gw")
        self.assertEqual((result.returncode, result.stdout), (0, "Service 'Gw' is removed.\n"))
        result = self.obgw("/Uninstall=Gw")
        self.assertEqual((result.returncode, result.stdout),
                         (1, "OpenService() failed - No such file or directory (0x2)\n"))

    def installed_without_systemd(self, name, options):
        """What /Install= prints under the stand-in service manager."""
        command = "OBGW_SYSROOT=%s %s %s" % (shlex.quote(self.root), shlex.quote(os.path.realpath(
            os.path.join(BIN, "obgw"))), options)
        return ("Service '%s' installed.\n"
                "Without systemd nothing starts it: it is recorded in %s.\n"
                "Run the gateway in the foreground (Ctrl-C stops it), by hand or from your init system:\n"
                "  %s\n"
                "With /Debug=%s in place of /Service=%s it also shows its events on the terminal.\n"
                % (name, os.path.join(self.root, "services", name + ".json"), command, name, name))

    def test_uninstall_stops_a_running_service(self):
        self.configure()
        result = self.obgw("/Install=Gw", "/RegRoot=" + KEY, "/DisplayName=Home Gateway")
        self.assertEqual((result.returncode, result.stdout), (0, self.installed_without_systemd(
            "Gw", "/Service=Gw '/RegRoot=%s' '/DisplayName=Home Gateway'" % KEY)))
        # The command it printed runs the gateway, from a shell that knows no system root.
        command = result.stdout.splitlines()[3].strip()
        env = dict(self.env)
        del env["OBGW_SYSROOT"]
        proc = subprocess.Popen(["sh", "-c", command], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.procs.append(proc)
        self.wait_for_state(proc, 4)
        result = self.obgw("/Uninstall=Gw", "/DisplayName=Home Gateway")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertRegex(result.stdout, r"^Stopping Gw\.\.*\nHome Gateway stopped\.\nService 'Gw' is removed\.\n$")
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([e["id"] for e in self.events()][-1], 101)
        self.assertFalse(os.path.exists(os.path.join(self.root, "services", "Gw.json")))

    def test_debug_run_echoes_events_and_stops_on_ctrl_c(self):
        self.configure(max_client=None)
        result = self.obgw("/Debug=Gw", "/RegRoot=" + KEY)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("6001", result.stderr)
        self.assertIn("MaxClient", result.stderr)
        self.configure()
        proc = self.start("/Debug=Gw", "/RegRoot=" + KEY)
        self.wait_until_blocked(proc, signal.SIGINT)
        time.sleep(0.2)
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("101", err)
        # A console run is not a service: it leaves no status record.
        self.assertIsNone(self.status())

    def test_a_port_held_by_another_program_fails_the_run(self):
        """The gateway that cannot bind its port ends with a non-zero exit
        status instead of running on without one, and says which port and why
        in event 9004 and on stderr, as a service and as a console run."""
        for mode in ("Service", "Debug"):
            with self.subTest(mode=mode):
                with socket.socket() as holder:
                    holder.bind(("0.0.0.0", 0))
                    holder.listen()
                    port = holder.getsockname()[1]
                    gw = gateway_fixture.Gateway(BIN, "obgw-held-port-", mode, port=port)
                    self.addCleanup(gw.cleanup)
                    gw.configure_service({"EventSource": "gwsvc", "StaticExternalPort": str(port),
                                          "UseParley": "0", "ExternalIPAddress": "127.0.0.1",
                                          "DenySuspendRequest": "0"}, 8)
                    gw.launch()
                    try:
                        status = gw.proc.wait(timeout=gw.slack)
                    except subprocess.TimeoutExpired:
                        self.fail("obgw ran on without its port: events %r" % gw.summary())
                reason = "port %d is already in use by another program" % port
                self.assertNotEqual(status, 0, gw.errors())
                failed = [e for e in gw.events() if e["id"] == 9004]
                self.assertEqual([e["strings"] for e in failed], [["98", reason]], gw.summary())
                ids = [e["id"] for e in gw.events()]
                self.assertNotIn(100, ids)
                # 101 says a clean stop; this one was not.
                self.assertNotIn(101, ids)
                if mode == "Debug":
                    # The console run echoes the event itself.
                    self.assertIn("Failed to bind and open port (error status:98): " + reason, gw.errors())
                else:
                    self.assertIn("obgw: cannot listen: %s (error status:98)\n" % reason, gw.errors())
                    final = gw.status()
                    self.assertEqual((final["state"], final["win32ExitCode"]), (1, 98))


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
