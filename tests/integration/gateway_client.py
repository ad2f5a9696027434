"""The TLS test client of the gateway, raw enough to compare bytes: a
connection that sends HTTP and RMAP control requests and reads whole
responses (by length, chunked, or a head alone), and a registered client's
two-step login."""

import collections
import hashlib
import os
import socket
import ssl


def tls_client_context():
    """Python's default TLS client context, with the check of the gateway's
    self-signed certificate off."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def control_request(method, version="HTTP/1.1", extra="", **fields):
    """(head, body) of a control request `method` with `fields`; `version`
    empty leaves it out of the request line, `extra` are further header lines."""
    body = "Request RMAP/1.0\r\nMethod:%s\r\n" % method
    for name, value in fields.items():
        body += "%s:%s\r\n" % (name, value)
    body = (body + "\r\n").encode()
    line = "POST *" + (" " + version if version else "")
    return ("%s\r\nHost: gw\r\nContent-Type: application/x-cmtp\r\nContent-Length: %d\r\n%s\r\n"
            % (line, len(body), extra)), body


class Response(collections.namedtuple("Response", "status headers raw body")):
    """The status code, headers (names in lower case), the whole response as
    it came, and the body with any chunking undone."""

    @property
    def line(self):
        """The status line as sent, without its CRLF."""
        return self.raw.partition(b"\r\n")[0].decode("latin-1")


class Connection:
    """A TLS connection to the gateway on loopback; `source` is the address
    it comes from (any 127/8 address reaches loopback)."""

    def __init__(self, port, timeout=30, source=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                       source_address=None if source is None else (source, 0))
        self.sock = tls_client_context().wrap_socket(raw)
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise
        except (ssl.SSLError, OSError) as error:
            raise EOFError("connection ended: %r" % error) from error
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        return self._take(self.buffer.index(b"\r\n") + 2)

    def closed(self, wait=5):
        """True when the gateway has closed the connection (nothing more came
        within `wait` seconds)."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except (ssl.SSLError, OSError):
            return True

    def read_until_closed(self, limit):
        """Everything the gateway sends from here on (with what is buffered)
        until it closes the connection (True) or sends nothing for `limit`
        seconds (False)."""
        data = bytearray(self.buffer)
        self.buffer = b""
        self.sock.settimeout(limit)
        try:
            while True:
                piece = self.sock.recv(1 << 20)
                if not piece:
                    return bytes(data), True
                data += piece
        except socket.timeout:
            return bytes(data), False
        except (ssl.SSLError, OSError):
            return bytes(data), True

    def response(self):
        """The next whole Response."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head = self._take(self.buffer.index(b"\r\n\r\n") + 4)
        raw = head
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        body = b""
        if headers.get("transfer-encoding") == "chunked":
            while True:
                line = self._line()
                raw += line
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if line == b"0\r\n":
                    while True:
                        line = self._line()
                        raw += line
                        if line == b"\r\n":
                            break
                    break
                chunk = self._take(size)
                raw += chunk + self._take(2)
                body += chunk
        elif int(headers.get("content-length", "0")) > 0:
            body = self._take(int(headers["content-length"]))
            raw += body
        return Response(int(lines[0].split(" ")[1]), headers, raw, body)

    def request(self, text, body=b""):
        self.sock.sendall(text.encode("latin-1") + body)
        return self.response()

    def get(self, port, path, extra=""):
        return self.request("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (path, port, extra))

    def control(self, method, **fields):
        """The fields of the answer to control request `method` (the first of each name)."""
        status, headers, _, data = self.request(*control_request(method, **fields))
        assert status == 200, status
        assert headers["content-type"] == "application/x-cmtp; charset=UTF-8"
        out = {}
        for line in data.decode().split("\r\n")[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                out.setdefault(name, value)
        return out


class Client:
    """A registered client's secrets (as `obgwctl client add --json` writes
    them) and its login."""

    def __init__(self, credentials):
        self.name = credentials["name"]
        self.server = bytes.fromhex(credentials["server_secret"])
        self.client = bytes.fromhex(credentials["client_secret"])

    def digest(self):
        return md5(self.client, self.server).hex()

    def login(self, conn, session_id=""):
        """Login1 and, where the gateway proved itself, Login2: the last answer."""
        nonce = os.urandom(16)
        answer = conn.control("Login1", Digest=self.digest(), SessionID=session_id, Nonce=nonce.hex())
        if answer["Result"] != "200":
            return answer
        assert answer["ServerAuth"] == md5(self.client, self.server, nonce).hex(), answer
        server_nonce = bytes.fromhex(answer["Nonce"])
        return conn.control("Login2", ClientAuth=md5(self.client, self.server, server_nonce).hex())


class GatewayConnections:
    """For a unittest.TestCase whose gateway is self.gw: connections that
    close when the test ends."""

    def connect(self, gw=None):
        """A connection to self.gw (or to `gw`)."""
        conn = Connection((self.gw if gw is None else gw).port)
        self.addCleanup(conn.close)
        return conn

    def connect_as(self, client, session="", gw=None):
        """A connection on which `client` has logged in, resuming `session`
        where one is given: (connection, the login's answer)."""
        conn = self.connect(gw)
        answer = client.login(conn, session)
        self.assertEqual(answer["Result"], "200", answer)
        return conn, answer
