#!/usr/bin/env python3
"""Which local ports the real obgw relays to: a media server that answers
SSDP on loopback is relayed to (also one started after the gateway, on its
first request), any other listening port gets 403 on a connection that stays
open, without a connection to that port and with a warning naming it;
"RelayAllowedPorts" adds ports, "*" relays to every port; a client trying
1,000 ports adds a bounded number of event lines.

The media server here is a small fake (an SSDP answer and a description
document); test_login_relay.py does the same with minidlna where it runs.
Uses that test's gateway (--harness as there)."""

import http.server
import math
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay as relay  # noqa: E402
from gateway_client import Client, GatewayConnections  # noqa: E402

SSDP_GROUP = "239.255.255.250"
DESCRIPTION = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
               "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
               "<friendlyName>%s</friendlyName></device></root>")


class LocalServer(gateway_fixture.LocalHTTPServer):
    """An HTTP server on loopback that counts the connections it accepts and
    keeps the POST bodies it gets; GET /rootDesc.xml is its description."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.accepted = 0
        self.posted = []
        super().__init__(Handler)

    def get_request(self):
        request = super().get_request()
        with self.lock:
            self.accepted += 1
        return request

    def close(self):
        self.stop()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.answer((DESCRIPTION % self.server.name).encode(), "text/xml")
        else:
            self.answer(("%s %s" % (self.server.name, self.path)).encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.posted.append(body)
        self.answer(b"posted %d" % len(body))


class FakeMediaServer(LocalServer):
    """A local server that answers SSDP searches for media servers on
    loopback with its description URL."""

    def __init__(self, name):
        super().__init__(name)
        self.ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.ssdp.bind((SSDP_GROUP, 1900))
            self.ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(SSDP_GROUP) + socket.inet_aton("127.0.0.1"))
        except OSError as error:
            self.ssdp.close()
            LocalServer.close(self)
            raise unittest.SkipTest("no SSDP over loopback on this host: %s" % error)
        self.ssdp.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.answer_searches, daemon=True)
        self.thread.start()

    def answer_searches(self):
        while not self.stopping:
            try:
                data, sender = self.ssdp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data.startswith(b"M-SEARCH") or b"MediaServer:1" not in data:
                continue
            reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                     "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\nSERVER: Linux UPnP/1.0 fake/1.0\r\n"
                     "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "USN: uuid:00000000-0000-0000-0000-%012d::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n"
                     % (self.port, self.port))
            try:
                self.ssdp.sendto(reply.encode(), sender)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        if getattr(self, "thread", None) is not None:
            self.thread.join(timeout=10)
        self.ssdp.close()
        super().close()


def refusal(port):
    return "Relay to port %d refused: not a media server port (RelayAllowedPorts) from host: 127.0.0.1" % port


class RelayPortsTest(GatewayConnections, unittest.TestCase):
    def start_gateway(self, **settings):
        gw = relay.Gateway(**settings)
        self.addCleanup(gw.cleanup)
        client = Client(gw.add_client("alice")[1])
        gw.start()
        return gw, client

    def logged_in(self, gw, client):
        return self.connect_as(client, gw=gw)[0]

    def local_server(self, kind, name):
        server = kind(name)
        self.addCleanup(server.close)
        return server

    def assert_relayed_from(self, conn, server, path="/item"):
        """A GET to server's port comes back from it; skipped where the search
        cannot reach a media server on loopback."""
        status, _, _, body = conn.get(server.port, path)
        if status == 403 and isinstance(server, FakeMediaServer):
            listing = conn.control("GetDeviceList")["DeviceList"]
            if ":%d/" % server.port not in listing:
                self.skipTest("SSDP on loopback does not reach the fake media server here: %r" % listing)
        self.assertEqual((status, body), (200, ("%s %s" % (server.name, path)).encode()))

    def post(self, conn, port, body):
        return conn.request("POST /api HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                            "Content-Length: %d\r\n\r\n" % (port, len(body)), body)

    def test_media_server_relayed_other_ports_refused_on_an_open_connection(self):
        media = self.local_server(FakeMediaServer, "media")
        other = self.local_server(LocalServer, "other")
        gw, client = self.start_gateway()
        conn = self.logged_in(gw, client)
        self.assert_relayed_from(conn, media)

        status, headers, raw, _ = conn.get(other.port, "/containers/json")
        self.assertEqual((status, headers.get("content-length")), (403, "0"), raw)
        self.assertNotIn("connection", headers)
        status, _, raw, _ = self.post(conn, other.port, b'{"Cmd": ["id"]}' * 100)
        self.assertEqual(status, 403, raw)
        # Still open, and the refused body was read past.
        self.assert_relayed_from(conn, media, "/after")
        self.assertEqual(other.accepted, 0)
        gw.wait_for_event("warning", refusal(other.port))
        self.assertEqual(gw.texts("warning").count(refusal(other.port)), 2)

    def test_setting_adds_ports_and_star_relays_every_port(self):
        other = self.local_server(LocalServer, "other")
        second = self.local_server(LocalServer, "second")
        for setting, relayed, refused in (("1-10, %d" % other.port, [other], [second]),
                                          ("*", [other, second], [])):
            with self.subTest(setting=setting):
                gw, client = self.start_gateway(allowed_ports=setting)
                conn = self.logged_in(gw, client)
                for server in relayed:
                    self.assert_relayed_from(conn, server)
                    status, _, _, body = self.post(conn, server.port, b"x" * 5000)
                    self.assertEqual((status, body), (200, b"posted 5000"))
                    self.assertEqual(server.posted[-1], b"x" * 5000)
                for server in refused:
                    self.assertEqual(conn.get(server.port, "/")[0], 403)
                    self.assertEqual(server.accepted, 0)
                gw.cleanup()

    def test_media_server_started_after_the_gateway_is_relayed_to_on_its_first_request(self):
        first = self.local_server(FakeMediaServer, "first")
        gw, client = self.start_gateway()
        conn = self.logged_in(gw, client)
        later = self.local_server(FakeMediaServer, "later")
        self.assert_relayed_from(conn, later)
        # Also after a search has run: once its short interval is over, the
        # next unknown port searches again. (The wait lets that interval pass;
        # it measures nothing.)
        self.assert_relayed_from(conn, first)
        time.sleep(6)
        last = self.local_server(FakeMediaServer, "last")
        self.assert_relayed_from(conn, last)
        self.assertEqual([t for t in gw.texts("warning") if t.startswith("Relay to port")], [])

    def test_a_scan_of_1000_ports_adds_a_bounded_number_of_event_lines(self):
        gw, client = self.start_gateway(session_timeout=3600)
        conn = self.logged_in(gw, client)
        before = len(gw.events())
        began = time.monotonic()
        refused = 0
        for port in range(20000, 21000):
            status = conn.get(port, "/")[0]
            if status == 403:
                refused += 1
            else:
                # Some media server of this machine happens to be there.
                conn.close()
                conn = self.logged_in(gw, client)
        minutes = math.ceil((time.monotonic() - began) / 60) + 1
        self.assertGreater(refused, 900)
        gw.wait_for_event("warning", refusal(20000))
        added = gw.events()[before:]
        # Per minute of the scan: a few refusal lines and at most one summary.
        limit = minutes * (5 + 1)
        self.assertLessEqual(len(added), limit, [e.get("strings") for e in added])
        self.assertGreaterEqual(len([e for e in added if e["strings"][0].startswith("Relay to port")]), 1)


def main():
    gateway_fixture.add_sbin_to_path()
    relay.main()


if __name__ == "__main__":
    main()
