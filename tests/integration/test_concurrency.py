#!/usr/bin/env python3
"""Many logged-in clients at once against the real obgw with the default
"MaxConnections": 200 connections, resumed logins of a few registered clients,
all held open together, every one served (none refused or ended to make
room), and each still serving a second request after the others have had
their turn."""

import os
import ssl
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay as relay  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

CONNECTIONS = 200
CLIENTS = 4


class ManyConnectionsTest(unittest.TestCase):
    def setUp(self):
        self.http = gateway_fixture.LocalHTTPServer(relay.LocalServer)
        self.addCleanup(self.http.stop)
        self.target = self.http.port
        self.gw = relay.Gateway(max_client=CLIENTS, allowed_ports=str(self.target))
        self.clients = [Client(self.gw.add_client("member%d" % i)[1]) for i in range(CLIENTS)]
        self.gw.start()
        self.addCleanup(self.gw.cleanup)
        self.held = []
        self.addCleanup(lambda: [conn.close() for conn in self.held])

    def fetch(self, conn):
        status, _, _, body = conn.get(self.target, "/chunked")
        return status, body

    def test_two_hundred_logged_in_connections_are_all_served(self):
        # One session per registered client; every other connection resumes one.
        sessions = []
        for client in self.clients:
            conn = Connection(self.gw.port)
            self.held.append(conn)
            answer = client.login(conn)
            self.assertEqual(answer["Result"], "200", answer)
            sessions.append(answer["SessionID"])

        def open_and_fetch(i):
            try:
                conn = Connection(self.gw.port)
                self.held.append(conn)
                answer = self.clients[i % CLIENTS].login(conn, sessions[i % CLIENTS])
                if answer["Result"] != "200":
                    return "login %d: %s" % (i, answer)
                return self.fetch(conn)
            except (OSError, ssl.SSLError, EOFError) as error:
                return "connection %d: %r" % (i, error)

        # The body of relay.CHUNKED.
        wanted = (200, b"chunked" + bytes(range(256)) * 16 + b"end")
        with ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(open_and_fetch, range(CONNECTIONS - CLIENTS)))
        refused = [r for r in results if r != wanted]
        self.assertEqual(refused, [], "%d of %d not served" % (len(refused), len(results)))
        self.assertEqual(len(self.held), CONNECTIONS)

        # All of them still open and logged in: none was ended to make room.
        def fetch_again(conn):
            try:
                return self.fetch(conn)
            except (OSError, ssl.SSLError, EOFError) as error:
                return repr(error)

        with ThreadPoolExecutor(max_workers=16) as pool:
            again = list(pool.map(fetch_again, self.held))
        self.assertEqual([r for r in again if r != wanted], [])


if __name__ == "__main__":
    relay.main()
