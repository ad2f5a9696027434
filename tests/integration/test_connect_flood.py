#!/usr/bin/env python3
"""A flood of plain TCP connects from one loopback address (127.0.0.2, about
2000 a second, or as many as this machine makes, for a bounded time and
count) against the real obgw with the default "MaxConnections", while a
registered client on another address (127.0.0.1) 100 ms away (a relay that
holds every piece of data 50 ms in each direction) connects, logs in and
fetches every second: none of its logins fails. The connections ended to
make room are all the flood's, counted by address in the status answer, and
reported in a bounded number of event lines."""

import collections
import errno
import json
import os
import queue
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay as relay  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

FLOOD_SOURCE = "127.0.0.2"
HONEST_SOURCE = "127.0.0.1"
FLOOD_RATE = 2000  # connects a second, at most
FLOOD_SECONDS = 120  # at most; the test ends it once the rounds are done
FLOOD_HELD = 1000  # sockets the flood keeps open at once; it resets the oldest
ROUNDS = 15
ONE_WAY_DELAY = 0.05
# Generous: the machine is shared and loaded.
SLACK = 30


def flood_ports():
    """Local ports for the flood's sockets, below the system's ephemeral range:
    a thousand sockets held there could take the port that another test,
    running beside this one, has just found free for its gateway. The
    ephemeral range itself ([0]) where nothing lies below it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    return list(range(max(1024, low - 12000), low)) or [0]


def flood(port, seconds, rate, held_at_most):
    """Connects from FLOOD_SOURCE to port without sending a byte, up to `rate`
    a second for `seconds`, keeping the newest `held_at_most` open and closing
    older ones with a reset (no TIME_WAIT to run out of ports with), until
    SIGTERM. Prints how many connects it started."""
    ports = flood_ports()
    stopping = []
    # The test ends it with SIGTERM once its rounds are done; it still says how many it made.
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    held = collections.deque()
    made = 0
    began = time.monotonic()
    limit = int(seconds * rate)
    while made < limit and not stopping:
        elapsed = time.monotonic() - began
        if elapsed >= seconds:
            break
        due = min(limit, int(elapsed * rate) + 1)
        if made >= due:
            time.sleep(0.002)
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            sock.bind((FLOOD_SOURCE, ports[made % len(ports)]))
            code = sock.connect_ex(("127.0.0.1", port))
        except OSError as error:
            code = error.errno
        made += 1
        if code not in (0, errno.EINPROGRESS):
            sock.close()  # e.g. that port taken by another program
            continue
        held.append(sock)
        while len(held) > held_at_most:
            held.popleft().close()
    for sock in held:
        sock.close()
    print(made, flush=True)


class DelayingRelay:
    """A TCP relay on 127.0.0.1 to the gateway: it connects from `source` and
    holds each piece of data `delay` seconds in each direction, so a client
    of it is 2 * `delay` away from the gateway."""

    def __init__(self, target_port, delay, source):
        self.target_port = target_port
        self.delay = delay
        self.source = source
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                sock.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=SLACK,
                                                    source_address=(self.source, 0))
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, upstream]
            for src, dst in ((client, upstream), (upstream, client)):
                pieces = queue.Queue()
                threading.Thread(target=self._read, args=(src, pieces), daemon=True).start()
                threading.Thread(target=self._write, args=(dst, pieces), daemon=True).start()

    def _read(self, src, pieces):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            pieces.put((time.monotonic() + self.delay, data))
            if not data:
                return

    @staticmethod
    def _write(dst, pieces):
        while True:
            due, data = pieces.get()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
            except OSError:
                return


def status(gw):
    result = subprocess.run([os.path.join(relay.BIN, "obgwctl"), "status", "--json"], env=gw.env,
                            capture_output=True, text=True, timeout=60, check=True)
    return json.loads(result.stdout)


class ConnectFloodTest(unittest.TestCase):
    def setUp(self):
        self.http = gateway_fixture.LocalHTTPServer(relay.LocalServer)
        self.addCleanup(self.http.stop)
        self.gw = relay.Gateway(allowed_ports=str(self.http.port))
        self.alice = Client(self.gw.add_client("alice")[1])
        self.gw.start()
        self.addCleanup(self.gw.cleanup)
        self.relay = DelayingRelay(self.gw.port, ONE_WAY_DELAY, HONEST_SOURCE)
        self.addCleanup(self.relay.close)

    def round(self, session):
        """One login and fetch through the relay: (session, failure or None)."""
        conn = None
        try:
            conn = Connection(self.relay.port, timeout=SLACK)
            answer = self.alice.login(conn, session)
            if answer["Result"] != "200":
                return session, "login answered %r" % answer
            got = conn.get(self.http.port, "/chunked")
            if (got.status, got.body) != (200, b"chunked" + bytes(range(256)) * 16 + b"end"):
                return answer["SessionID"], "fetch answered %d" % got.status
            return answer["SessionID"], None
        except (OSError, ssl.SSLError, EOFError, AssertionError, KeyError) as error:
            return session, "%r" % error
        finally:
            if conn is not None:
                conn.close()

    def test_an_honest_client_logs_in_every_second_through_a_flood_from_another_address(self):
        # Through the relay before the flood: the way works.
        session, failure = self.round("")
        self.assertIsNone(failure)

        flooder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood", str(self.gw.port)],
                                   stdout=subprocess.PIPE, text=True)
        def end_flood():
            if flooder.poll() is None:
                flooder.kill()
                flooder.wait()
        self.addCleanup(end_flood)
        began = time.monotonic()
        # The flood holds connections before the first round.
        self.gw.wait_for(lambda: status(self.gw)["connections"]["inUse"] >= 20, "the flood's connections")

        failures = []
        for n in range(ROUNDS):
            started = time.monotonic()
            session, failure = self.round(session)
            if failure is not None:
                failures.append("round %d: %s" % (n, failure))
            time.sleep(max(0.0, started + 1 - time.monotonic()))
        self.assertIsNone(flooder.poll(), "the flood ended before the rounds did")
        flooder.terminate()
        out, _ = flooder.communicate(timeout=SLACK)
        seconds = time.monotonic() - began
        self.assertEqual(failures, [])

        answer = status(self.gw)
        ended = answer["connections"]["endedToMakeRoom"]
        by_address = {entry["address"]: entry["count"] for entry in ended["byAddress"]}
        # Every connection ended to make room was the flood's: its connects
        # were met, and beyond what one address may hold, ended.
        self.assertEqual(list(by_address), [FLOOD_SOURCE], ended)
        self.assertGreater(by_address[FLOOD_SOURCE], 0)
        self.assertEqual(ended["total"], by_address[FLOOD_SOURCE])
        self.assertEqual(answer["counters"]["loginsFailed"], 0)
        printed = subprocess.run([os.path.join(relay.BIN, "obgwctl"), "status"], env=self.gw.env,
                                 capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertIn("not logged in ended to make room (most from %s: " % FLOOD_SOURCE, printed)
        print("flood: %s connects started in %.0f s, %d ended to make room"
              % (out.strip() or "?", seconds, ended["total"]), file=sys.stderr)

        # A handful of lines a minute for the flood's address, the rest only
        # counted (each window holds five lines).
        lines = [t for t in self.gw.texts("warning") if t.startswith("Connection from host " + FLOOD_SOURCE)]
        self.assertGreater(len(lines), 0)
        self.assertLessEqual(len(lines), 5 * (int(seconds) // 60 + 2), lines)
        self.assertEqual([t for t in self.gw.texts("warning") if "from host " + HONEST_SOURCE + " ended" in t], [])

        # The gateway serves as before once the flood is gone.
        _, failure = self.round(session)
        self.assertIsNone(failure)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--flood":
        flood(int(sys.argv[2]), FLOOD_SECONDS, FLOOD_RATE, FLOOD_HELD)
    else:
        relay.main()
