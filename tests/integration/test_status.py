#!/usr/bin/env python3
"""obgwctl status against the real obgw: with two logged-in clients, a relayed
download hanging mid-body and a suspend and resume, the state, sessions and
counters it prints for a person and as JSON; its socket (a UNIX socket of mode
0660, the only thing the gateway listens on besides its TCP port), who may
connect to it (as root only), that no secret or session ID leaks, and the
answer once the gateway has stopped."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay as relay  # noqa: E402
from test_hostile_peers import HostileTarget  # noqa: E402
from gateway_client import Client, Connection, GatewayConnections  # noqa: E402

BIN = None
# Generous: the machine is shared and loaded.
SLACK = 30
# Not a user or group of this machine that matters; only the numbers count.
NOBODY = 65534
SERVICE_GROUP = 4242


def listening_tcp_ports(pid):
    """The TCP ports on which process `pid` has a listening socket."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table, encoding="ascii") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def unix_socket_paths(pid):
    """The paths of the UNIX sockets that process `pid` holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    paths = set()
    with open("/proc/net/unix", encoding="utf-8", errors="replace") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes:
                paths.add(fields[7])
    return paths


class StatusTest(GatewayConnections, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        relay.BIN = BIN
        cls.target = HostileTarget()
        cls.gw = relay.Gateway(allowed_ports=str(cls.target.port))
        # A configured address: no router probe, and the firewall is asked
        # about that address only.
        cls.gw.reg("ExternalIPAddress", "127.0.0.1")
        cls.gw.reg("SessionTimeout", "300")
        cls.socket_path = os.path.join(cls.gw.root, "run", "Gw.sock")
        cls.alice_json = cls.gw.add_client("alice")[1]
        cls.bob_json = cls.gw.add_client("bob")[1]
        cls.secrets = [c[k] for c in (cls.alice_json, cls.bob_json) for k in ("server_secret", "client_secret")]

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.target.close()

    def status(self, *args, **options):
        return subprocess.run([os.path.join(BIN, "obgwctl"), "status", *args], env=self.gw.env,
                              capture_output=True, text=True, timeout=60, **options)

    def status_json(self):
        result = self.status("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def wait_for_status(self, condition, what):
        deadline = time.monotonic() + SLACK
        answer = None
        while time.monotonic() < deadline:
            answer = self.status_json()
            if condition(answer):
                return answer
            time.sleep(0.1)
        self.fail("no %s within %d s: %r" % (what, SLACK, answer))

    def assert_nothing_secret(self, text, session_ids):
        for secret in self.secrets + session_ids:
            self.assertNotIn(secret.lower(), text.lower())

    def test_status_of_a_busy_gateway_through_suspend_and_resume(self):
        result = self.status()
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("not running", result.stderr)

        self.gw.start()
        began = time.time()

        # Two clients logged in, one wrong login, one whole relay and one that
        # hangs after 1000 body bytes.
        alice_conn, bob_conn, wrong_conn = Connection(self.gw.port), Connection(self.gw.port), Connection(self.gw.port)
        self.addCleanup(alice_conn.close)
        self.addCleanup(bob_conn.close)
        session_ids = []
        for client, conn in ((Client(self.alice_json), alice_conn), (Client(self.bob_json), bob_conn)):
            answer = client.login(conn)
            self.assertEqual(answer["Result"], "200", answer)
            session_ids.append(answer["SessionID"])
        stranger = Client({"name": "stranger", "server_secret": "11" * 16, "client_secret": "22" * 16})
        self.assertEqual(stranger.login(wrong_conn)["Result"], "702")
        wrong_conn.close()

        status, _, raw, body = alice_conn.get(self.target.port, "/small")
        self.assertEqual((status, body), (200, b"small"))
        small_bytes = len(raw)
        bob_conn.sock.sendall(b"GET /hang-mid-body HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.target.port)
        while b"\r\n\r\n" not in bob_conn.buffer or \
                len(bob_conn.buffer) - bob_conn.buffer.index(b"\r\n\r\n") - 4 < 1000:
            bob_conn._fill()
        hanging_bytes = len(bob_conn.buffer)

        # The wrong login's connection is gone once its thread has ended.
        answer = self.wait_for_status(lambda s: s["connections"]["inUse"] == 2, "two connections in use")
        self.assertEqual(answer["service"], "Gw")
        self.assertEqual(answer["pid"], self.gw.proc.pid)
        self.assertEqual(answer["state"], "running")
        self.assertEqual(answer["listening"]["port"], self.gw.port)
        self.assertIn("127.0.0.1", answer["listening"]["addresses"])
        # No router: no path, nothing to warn of, nothing kept.
        self.assertEqual(answer["router"], {"found": False, "protocol": None, "mapping": None, "path": None,
                                            "reachability": None,
                                            "kept": {"lostRemade": 0, "takenBack": 0, "lastRemadeAt": None,
                                                     "restartsNoticed": 0, "lastRestartAt": None,
                                                     "lastRestartSign": None}})
        self.assertEqual(answer["firewall"], {"openings": []})
        self.assertFalse(answer["presence"]["enabled"])
        self.assertEqual(answer["connections"]["limit"], 200)  # "MaxConnections" unset
        self.assertEqual(answer["maxClients"], 8)
        counters = answer["counters"]
        self.assertEqual({name: counters[name] for name in ("loginsSucceeded", "loginsFailed", "relayedRequests",
                                                            "relayedBytes", "relaysInProgress")},
                         {"loginsSucceeded": 2, "loginsFailed": 1, "relayedRequests": 2,
                          "relayedBytes": small_bytes + hanging_bytes, "relaysInProgress": 1})
        # Two logins and one unregistered digest; the relay that hangs has no answer counted yet.
        self.assertEqual(counters["loginResults"], {"200": 2, "702": 1})
        self.assertEqual(counters["relayedByStatusClass"], {"1xx": 0, "2xx": 1, "3xx": 0, "4xx": 0, "5xx": 0})
        self.assertEqual(counters["connectionsRefused"], {"noRoom": 0, "policy": 0, "clearText": 0})
        self.assertEqual(counters["tlsHandshakes"], counters["connectionsAccepted"])
        self.assertEqual((counters["tlsHandshakeFailures"], counters["throttledAddresses"], counters["eventsDropped"]),
                         (0, 0, 0))
        self.assertGreater(counters["eventsWritten"], 0)
        self.assertEqual(sorted(s["client"] for s in answer["sessions"]), ["alice", "bob"])
        for session in answer["sessions"]:
            self.assertEqual(set(session), {"client", "address", "loggedInSince", "lapsesInSeconds", "lastActivity",
                                            "requests", "bytes"})
            self.assertEqual(session["address"], "127.0.0.1")
            since = time.mktime(time.strptime(session["loggedInSince"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
            self.assertLessEqual(began - 2, since)
            self.assertLessEqual(since, time.time() + 2)
            self.assertTrue(0 < session["lapsesInSeconds"] <= 300, session)
        self.assertIn("CN=", answer["certificate"]["subject"])
        self.assertGreater(answer["certificate"]["expires"], answer["now"])
        self.assertEqual(answer["relayPorts"]["setting"], str(self.target.port))
        self.assertEqual(answer["relayPorts"]["allowed"], str(self.target.port))

        shown = self.status()
        self.assertEqual(shown.returncode, 0, shown.stderr)
        lines = shown.stdout.splitlines()
        self.assertTrue(lines[0].startswith("Gw: running since "), shown.stdout)
        self.assertIn("Listening:    port %d on " % self.gw.port, shown.stdout)
        self.assertIn("Sessions:     2 of 8", lines)
        for name in ("alice", "bob"):
            self.assertTrue(any(line.split()[:2] == [name, "127.0.0.1"] for line in lines), shown.stdout)
        self.assertIn("Connections:  2 of 200 connections open", lines)
        self.assertIn("Logins:       2 succeeded, 1 failed", lines)
        self.assertIn("Relayed:      2 requests, %d bytes, 1 in progress" % (small_bytes + hanging_bytes), lines)
        self.assertIn("Router:       not found", lines)
        self.assertIn("Presence:     off", lines)
        self.assert_nothing_secret(shown.stdout, session_ids)
        self.assert_nothing_secret(json.dumps(answer), session_ids)

        # Suspended: no listener, no sessions, the threads ended; the counters
        # stay, since they count from the start.
        self.gw.proc.send_signal(signal.SIGUSR1)
        answer = self.wait_for_status(lambda s: s["state"] == "suspended" and s["connections"]["inUse"] == 0,
                                      "the suspended state")
        self.assertIsNone(answer["listening"])
        self.assertEqual(answer["sessions"], [])
        self.assertEqual(answer["counters"]["relaysInProgress"], 0)
        self.assertEqual(answer["counters"]["loginsSucceeded"], 2)
        self.assertIn("Listening:    no", self.status().stdout.splitlines())

        self.gw.proc.send_signal(signal.SIGUSR2)
        answer = self.wait_for_status(lambda s: s["state"] == "running" and s["listening"] is not None,
                                      "the resumed listener")
        self.assertEqual(answer["listening"]["port"], self.gw.port)
        conn, _ = self.connect_as(Client(self.alice_json))
        answer = self.status_json()
        self.assertEqual([s["client"] for s in answer["sessions"]], ["alice"])
        self.assertEqual(answer["counters"]["loginsSucceeded"], 3)

        # Only the UNIX socket answers; the gateway's one TCP port is its own.
        self.assertEqual(listening_tcp_ports(self.gw.proc.pid), {self.gw.port})
        self.assertIn(self.socket_path, unix_socket_paths(self.gw.proc.pid))
        info = os.lstat(self.socket_path)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)

        if os.geteuid() == 0:
            self.check_who_may_ask()

        conn.close()
        self.gw.assert_clean_stop()
        self.assertFalse(os.path.exists(self.socket_path))
        result = self.status()
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("not running", result.stderr)

    def check_who_may_ask(self):
        """As root: a user outside the socket's group is refused, one in it is answered."""
        run = os.path.dirname(self.socket_path)
        os.chmod(self.gw.root, 0o755)
        os.chown(run, -1, SERVICE_GROUP)
        os.chown(self.socket_path, -1, SERVICE_GROUP)
        for groups, code in (([], 1), ([SERVICE_GROUP], 0)):
            with self.subTest(groups=groups):
                result = self.status(user=NOBODY, group=NOBODY, extra_groups=groups)
                self.assertEqual(result.returncode, code, result.stderr)
                if code != 0:
                    self.assertIn("permission denied", result.stderr)
        # The folder open to all: the socket's own mode still refuses.
        os.chmod(run, 0o755)
        result = self.status(user=NOBODY, group=NOBODY, extra_groups=[])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("permission denied", result.stderr)
        self.assertIn("member of the group", result.stderr)


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
