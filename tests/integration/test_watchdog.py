#!/usr/bin/env python3
"""The real obgw and the service manager's watchdog: a datagram socket of this
test stands in for systemd's NOTIFY_SOCKET (with WATCHDOG_USEC, as systemd sets
both for a unit with WatchdogSec=) and records what arrives. WATCHDOG=1 comes
while the accept loop turns, stops while the loop is held (the test-only
OBGW_TEST_STALL_ACCEPT_LOOP file, as a hung loop), and comes again once it
moves; a suspended gateway, which has no accept loop, goes on pinging."""

import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402

BIN = None
INTERVAL = 6.0  # seconds: a ping every 2 s, none once the loop has not turned for 3 s


class FakeNotifySocket:
    """An AF_UNIX datagram socket that keeps each datagram with its arrival time."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.received = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.received.append((time.monotonic(), data))

    def pings(self, since=0.0):
        with self.lock:
            return [t for t, data in self.received if data == b"WATCHDOG=1" and t >= since]

    def others(self):
        with self.lock:
            return [data for _, data in self.received if data != b"WATCHDOG=1"]

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


class WatchdogTest(unittest.TestCase):
    def test_pings_follow_the_accept_loop(self):
        folder = tempfile.mkdtemp(prefix="obgw-watchdog-")
        self.addCleanup(shutil.rmtree, folder, True)
        notify = FakeNotifySocket(folder)
        self.addCleanup(notify.close)
        stall = os.path.join(folder, "stall")
        gw = gateway_fixture.ServiceGateway(BIN, "obgw-watchdog-", first_read_limit=5)
        self.addCleanup(gw.cleanup)
        gw.env = dict(gw.env, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(int(INTERVAL * 1e6)),
                      OBGW_TEST_STALL_ACCEPT_LOOP=stall)
        gw.start()

        began = time.monotonic()
        time.sleep(INTERVAL + 1)
        moving = notify.pings(began)
        self.assertGreaterEqual(len(moving), 3, notify.received)
        self.assertLess(max(b - a for a, b in zip(moving, moving[1:])), INTERVAL / 2, moving)

        # Held: within the stall limit and a ping period the pings stop, and stay stopped.
        with open(stall, "w", encoding="utf-8"):
            pass
        time.sleep(INTERVAL / 2 + INTERVAL / 3 + 0.5)
        quiet = time.monotonic()
        time.sleep(INTERVAL + 1)
        self.assertEqual(notify.pings(quiet), [], "pinged while the accept loop was held")

        # Moving again: the pings come back.
        os.unlink(stall)
        moved = time.monotonic()
        gw.wait_for(lambda: len(notify.pings(moved)) >= 2, "pings after the loop moves again")
        self.assertLess(notify.pings(moved)[0] - moved, INTERVAL / 2, notify.pings(moved))

        # Suspended there is no accept loop to wait for: the pings go on.
        gw.signal(signal.SIGUSR1)
        time.sleep(1)
        suspended = time.monotonic()
        time.sleep(INTERVAL)
        self.assertGreaterEqual(len(notify.pings(suspended)), 2, notify.received)
        gw.signal(signal.SIGUSR2)
        gw.wait_for(lambda: gw.count(100) == 2, "event 100 after the resume")

        # Outside systemd the status reports go to the stand-in's record, never to this socket.
        self.assertEqual(notify.others(), [])
        gw.assert_clean_stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    gateway_fixture.add_sbin_to_path()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
