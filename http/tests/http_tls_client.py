#!/usr/bin/env python3
"""A TLS client for the HTTP connection tests. Sends the given requests one
at a time on one connection, reads each response (head, then a
Content-Length body, or everything up to the close; --answers of them for a
request that holds several), then reports whether the server closed the
connection. Prints one JSON object."""

import argparse
import json
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tls", "tests"))
import tls_client  # noqa: E402


def context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def read_response(sock, buffered):
    """One response: (head, body, rest, closed)."""
    data = buffered
    closed = False
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return (data.decode("latin-1"), "", b"", True) if data else (None, "", b"", True)
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    head, data = data[:end].decode("latin-1"), data[end:]
    length = None
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value.strip())
    if length is None:
        # No length: the body runs to the close.
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
        return head, data.decode("latin-1"), b"", closed
    while len(data) < length:
        chunk = sock.recv(65536)
        if not chunk:
            closed = True
            break
        data += chunk
    return head, data[:length].decode("latin-1"), data[length:], closed


class Split:
    """The channel tests' client (memory BIOs), its hello sent in two pieces
    pause seconds apart, with the socket calls this client makes."""

    def __init__(self, raw, pause):
        self.raw = raw
        self.client = tls_client.Client(raw, context())
        self.client.handshake(hello_pieces=2, pause=pause)

    def sendall(self, data):
        self.client.write(data)

    def recv(self, size):
        try:
            return self.client.read(size)
        except ConnectionError:
            return b""

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)


def server_closes(sock, wait):
    """True when the server closes within wait seconds without sending more."""
    sock.settimeout(wait)
    try:
        return sock.recv(65536) == b""
    except (socket.timeout, TimeoutError):
        return False
    except (ssl.SSLError, OSError):
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--request", action="append", default=[],
                        help="request bytes (Python escapes allowed)")
    parser.add_argument("--pause", type=float, default=0.0,
                        help="seconds between the pieces of a request split by a NUL byte")
    parser.add_argument("--whole", action="store_true",
                        help="send each request in one write, a NUL byte being a byte like any other")
    parser.add_argument("--clear", action="store_true", help="send the requests without TLS")
    parser.add_argument("--idle", action="store_true", help="connect and send nothing")
    parser.add_argument("--answers", type=int, default=1,
                        help="responses to read after each request (for requests sent in one write)")
    parser.add_argument("--close-wait", type=float, default=1.0)
    parser.add_argument("--split-hello", type=float, default=0.0,
                        help="send the client hello in two pieces this many seconds apart")
    args = parser.parse_args()

    result = {"responses": [], "closed": False, "error": None}
    start = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    try:
        if args.idle:
            result["closed"] = server_closes(raw, 30)
        elif args.clear:
            for request in args.request:
                raw.sendall(request.encode("latin-1").decode("unicode_escape").encode("latin-1"))
            result["closed"] = server_closes(raw, 10)
        else:
            sock = Split(raw, args.split_hello) if args.split_hello > 0 else context().wrap_socket(raw)
            sock.settimeout(30)
            rest = b""
            for request in args.request:
                data = request.encode("latin-1").decode("unicode_escape").encode("latin-1")
                pieces = [data] if args.whole else data.split(b"\0")
                for index, piece in enumerate(pieces):
                    if index > 0:
                        time.sleep(args.pause)
                    sock.sendall(piece)
                for _ in range(args.answers):
                    head, body, rest, closed = read_response(sock, rest)
                    result["responses"].append({"head": head, "body": body})
                    if closed:
                        result["closed"] = True
                        break
                if result["closed"]:
                    break
            if not result["closed"]:
                result["closed"] = server_closes(sock, args.close_wait)
    except (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError) as error:
        # The server went away while we were still sending.
        result["closed"] = True
        result["error"] = repr(error)
    except (OSError, ssl.SSLError, ValueError) as error:
        result["error"] = repr(error)
    result["elapsed"] = time.monotonic() - start
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
