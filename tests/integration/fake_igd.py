#!/usr/bin/env python3
"""A small UPnP Internet gateway for the lab tests: it answers SSDP searches
on the LAN address it is given, serves a description with the
WANCommonInterfaceConfig:1 and WANIPConnection:1 services (a client takes a
device for a gateway by the first), and keeps a table of port mappings for
GetSpecificPortMappingEntry, AddPortMapping and DeletePortMapping. It tells
the external address it is given, whatever that is, and maps without
looking at it, as many home routers do behind another NAT (miniupnpd itself
refuses to map when its WAN address is not public). It forwards nothing.

    fake_igd.py LAN_ADDRESS EXTERNAL_ADDRESS

Prints "ready PORT" once it serves; ends at SIGTERM.
"""

import http.server
import re
import signal
import socket
import struct
import sys
import threading

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
UUID = "uuid:5e1f2c3a-0000-4000-8000-00000000fa4e"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>lab router</friendlyName><UDN>%(uuid)s</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>%(uuid)s-1</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><UDN>%(uuid)s-2</UDN>
<serviceList><service>
<serviceType>%(service)s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def envelope(body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>' % body)


def answer(action, fields):
    inner = "".join("<%s>%s</%s>" % (name, value, name) for name, value in fields)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, inner, action))


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, text))


def argument(body, name):
    found = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return found.group(1) if found else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    external = ""
    mappings = {}
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass  # the test reads only "ready" from its output

    def reply(self, status, text, kind="text/xml; charset=\"utf-8\""):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, DESCRIPTION % {"uuid": UUID, "service": SERVICE})
        else:
            self.reply(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode(errors="replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        key = (argument(body, "NewExternalPort"), argument(body, "NewProtocol"))
        with self.lock:
            if action == "GetStatusInfo":
                self.reply(200, answer(action, [("NewConnectionStatus", "Connected"),
                                                ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "100")]))
            elif action == "GetExternalIPAddress":
                self.reply(200, answer(action, [("NewExternalIPAddress", self.external)]))
            elif action == "AddPortMapping":
                client = argument(body, "NewInternalClient")
                held = self.mappings.get(key)
                if held is not None and held[0] != client:
                    self.reply(500, fault(718, "ConflictInMappingEntry"))
                    return
                self.mappings[key] = (client, argument(body, "NewInternalPort"),
                                      argument(body, "NewPortMappingDescription"))
                self.reply(200, answer(action, []))
            elif action == "GetSpecificPortMappingEntry":
                held = self.mappings.get(key)
                if held is None:
                    self.reply(500, fault(714, "NoSuchEntryInArray"))
                    return
                self.reply(200, answer(action, [("NewInternalPort", held[1]), ("NewInternalClient", held[0]),
                                                ("NewEnabled", "1"), ("NewPortMappingDescription", held[2]),
                                                ("NewLeaseDuration", "0")]))
            elif action == "DeletePortMapping":
                if self.mappings.pop(key, None) is None:
                    self.reply(500, fault(714, "NoSuchEntryInArray"))
                    return
                self.reply(200, answer(action, []))
            else:
                self.reply(500, fault(401, "Invalid Action"))


def ssdp(lan, http_port):
    """Answers M-SEARCH for gateway device types on the LAN address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(lan)))
    while True:
        data, peer = sock.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        target = re.search(r"^ST:\s*(\S+)", text, re.M | re.I)
        st = target.group(1) if target else ""
        if "InternetGatewayDevice" not in st and st not in ("ssdp:all", "upnp:rootdevice"):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: %s::%s\r\nEXT:\r\n"
                 "SERVER: lab UPnP/1.0 igd/1\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                 % (st, UUID, st, lan, http_port))
        sock.sendto(reply.encode(), peer)


def main():
    lan, external = sys.argv[1], sys.argv[2]
    Handler.external = external
    server = http.server.ThreadingHTTPServer((lan, 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Thread(target=ssdp, args=(lan, server.server_address[1]), daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
