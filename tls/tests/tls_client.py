#!/usr/bin/env python3
"""A TLS client for the channel tests: Python's ssl module over memory BIOs,
so that the test controls how the bytes go out and can see the records that
come in. Prints one JSON object with what it saw."""

import argparse
import hashlib
import json
import socket
import ssl
import struct
import sys
import time

APPLICATION_DATA = 23


def pattern(length):
    return bytes(i % 251 for i in range(length))


class Client:
    def __init__(self, sock, context):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=False)
        self.records = []  # (type, length) of every record received
        self.partial = b""

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed(self):
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
            return False
        self.partial += data
        while len(self.partial) >= 5:
            kind, _, length = struct.unpack("!BHH", self.partial[:5])
            if len(self.partial) < 5 + length:
                break
            self.records.append((kind, length))
            self.partial = self.partial[5 + length:]
        self.incoming.write(data)
        return True

    def handshake(self, hello_pieces=1, flush_last=True, pause=0.05):
        first = True
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if first and hello_pieces > 1:
                    self.send_in_pieces(self.outgoing.read(), hello_pieces, pause)
                else:
                    self.flush()
                first = False
                if not self.feed():
                    raise ConnectionError("closed during the handshake")
        if flush_last:
            self.flush()

    def send_in_pieces(self, data, pieces, pause=0.05):
        size = max(1, len(data) // pieces)
        for start in range(0, len(data), size):
            self.sock.sendall(data[start:start + size])
            time.sleep(pause)

    def write(self, data):
        self.tls.write(data)
        self.flush()

    def read(self, length):
        while True:
            try:
                return self.tls.read(length)
            except ssl.SSLWantReadError:
                if not self.feed():
                    raise ConnectionError("closed")

    def read_exactly(self, length):
        data = b""
        while len(data) < length:
            data += self.read(length - len(data))
        return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--tls", default="1.3")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if args.tls == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    client = Client(sock, context)
    result = {}

    if args.scenario == "early":
        # The first data goes out in the same send as the Finished message.
        client.handshake(flush_last=False)
        client.tls.write(b"early-ping")
        client.flush()
        result["reply"] = client.read_exactly(4).decode()
    elif args.scenario == "pieces":
        client.handshake(hello_pieces=4)
        client.write(b"after-pieces")
        result["reply"] = client.read_exactly(4).decode()
    elif args.scenario == "split":
        client.handshake()
        client.write(pattern(1000))
        result["reply"] = client.read_exactly(4).decode()
    elif args.scenario == "bulk":
        client.handshake()
        client.records.clear()
        client.write(b"go")
        data = client.read_exactly(102400)
        result["intact"] = data == pattern(102400)
        result["records"] = [n for kind, n in client.records if kind == APPLICATION_DATA]
    elif args.scenario == "client-close":
        client.handshake()
        client.write(b"bye")
        # Our close notification; unwrap returns once the server's arrived.
        result["answered"] = False
        while True:
            try:
                client.tls.unwrap()
                result["answered"] = True
                break
            except ssl.SSLWantReadError:
                client.flush()
                if not client.feed():
                    break
        result["eof"] = sock.recv(100) == b""
    elif args.scenario == "server-close":
        client.handshake()
        client.write(b"close-me")
        # An empty read is the server's close notification; an end of the
        # socket without it raises instead.
        try:
            result["close_notify"] = client.read(100) == b""
        except ssl.SSLError as error:
            result["close_notify"] = repr(error)
        result["eof"] = sock.recv(100) == b""
    elif args.scenario == "vanish":
        client.handshake()
        client.write(b"gone")
        result["reply"] = client.read_exactly(3).decode()
        # Abort: a reset instead of an orderly close.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        print(json.dumps({"error": "unknown scenario"}))
        return 2

    result["version"] = client.tls.version()
    peer = client.tls.getpeercert(binary_form=True)
    result["peer"] = hashlib.sha1(peer).hexdigest().upper() if peer else None
    sock.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # reported to the test, which checks the output
        print(json.dumps({"error": repr(error)}))
        sys.exit(1)
