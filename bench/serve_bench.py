#!/usr/bin/env python3
"""`obgw-client serve` (the local HTTP proxy on the remote person's machine)
against the gateway reached without it, in one run, all on loopback:

1. throughput of one large file (256 MB unless told): through the proxy
   (curl, and a small Python client), with `obgw-client get URL` (its body on
   standard output, which is /dev/null), and with a Python TLS client
   straight on the gateway (login, then the relayed GET on a logged-in
   connection); medians of --runs, with the ratios proxy/get and
   proxy/direct;
2. the added latency of small requests: --requests sequential keep-alive GETs
   of a 1 KB file through the proxy against the same over one logged-in
   gateway connection (the same Python HTTP code on both), and against the
   media server itself for reference;
3. the time from a seek (a Range request in the middle of the file) to its
   first byte, on a keep-alive connection already open, through the proxy and
   directly; then the seek as players make it, closing the connection of a
   transfer still flowing and asking on a new one.

    bench/serve_bench.py --bin build/bin [--size-mb 256] [--runs 5] [--requests 500]
                         [--seeks 50] [--midstream-seeks 10] [--connections 6]

The media server is nginx serving static files over plain HTTP (the load
bench's bench/nginx/origin.conf), made known to the gateway by a small SSDP
responder here (serve lists what the gateway's search finds). Where it can,
the bench runs in a network namespace of its own with only loopback, so that
the search meets no other media server and nothing leaves the machine.
Not a test: nothing is asserted, and the figures depend on the machine and on
what else runs on it. Needs nginx, curl and openssl."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import stat
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import gateway_fixture  # noqa: E402
import load_bench  # noqa: E402
import relay_bench  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

NETNS_MARK = "OBGW_SERVE_BENCH_NETNS"
SSDP_GROUP = "239.255.255.250"
SERVER_NAME = "serve bench origin"
SERVING = re.compile(r'^obgw-client: serving "(.*)" at http://([^/]+):(\d+)/ \(port (\d+) on the gateway\'s PC\)$')
MIB = 1024 * 1024


def enter_private_network(wanted):
    """Re-executes the bench in a network namespace with only loopback (up),
    where one can be made and `wanted`; answers whether it runs in one."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return True
    if wanted and os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip") \
            and subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30).returncode == 0:
        os.environ[NETNS_MARK] = "1"
        sys.stdout.flush()
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    return False


class SsdpResponder:
    """Answers the gateway's SSDP search for media servers with the origin's
    description URL: serve only serves what the gateway lists."""

    def __init__(self, http_port):
        self.http_port = http_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((SSDP_GROUP, 1900))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(SSDP_GROUP) + socket.inet_aton("127.0.0.1"))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                data, sender = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data.startswith(b"M-SEARCH") or b"MediaServer:1" not in data:
                continue
            reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                     "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\nSERVER: Linux UPnP/1.0 bench/1.0\r\n"
                     "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "USN: uuid:00000000-0000-0000-0000-%012d::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n"
                     % (self.http_port, self.http_port))
            try:
                self.sock.sendto(reply.encode(), sender)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


class Wire:
    """HTTP/1.1 on a connected socket, plain or TLS: the same code for every
    leg, so that two legs differ by the path their bytes take alone."""

    def __init__(self, sock, host):
        self.sock = sock
        self.host = host
        self.buffer = bytearray()
        self.scratch = bytearray(MIB)
        self.view = memoryview(self.scratch)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self):
        n = self.sock.recv_into(self.view)
        if n == 0:
            raise EOFError("connection closed")
        self.buffer += self.view[:n]

    def _head(self):
        """(status, Content-Length) of the next answer; its head leaves the buffer."""
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                break
            self._fill()
        head = bytes(self.buffer[:end]).decode("latin-1")
        del self.buffer[:end + 4]
        status = int(head.split(" ", 2)[1])
        found = re.search(r"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
        if found is None:
            raise ValueError("no Content-Length in %r" % head)
        return status, int(found.group(1))

    def _send(self, path, extra):
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, self.host, extra)).encode("latin-1"))

    def _discard(self, missing):
        taken = min(missing, len(self.buffer))
        del self.buffer[:taken]
        missing -= taken
        while missing > 0:
            n = self.sock.recv_into(self.view, min(missing, len(self.view)))
            if n == 0:
                raise EOFError("connection closed %d bytes before the end of the body" % missing)
            missing -= n

    def get(self, path, extra=""):
        """A small answer: (status, body)."""
        self._send(path, extra)
        status, length = self._head()
        while len(self.buffer) < length:
            self._fill()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        return status, body

    def download(self, path, extra=""):
        """(status, bytes): the body is counted and dropped."""
        self._send(path, extra)
        status, length = self._head()
        self._discard(length)
        return status, length

    def first_byte(self, path, extra=""):
        """(status, seconds from the request to the first byte of its body,
        the perf_counter() of that byte); the body is then read to its end."""
        started = time.perf_counter()
        self._send(path, extra)
        status, length = self._head()
        while length > 0 and not self.buffer:
            self._fill()
        arrived = time.perf_counter()
        self._discard(length)
        return status, arrived - started, arrived

    def start(self, path, extra="", count=8 * MIB):
        """Sends the request and reads `count` bytes of the body, no more."""
        self._send(path, extra)
        status, length = self._head()
        self._discard(min(count, length))
        return status


def plain_wire(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Wire(sock, "127.0.0.1:%d" % port)


def tls_context():
    """A TLS client context without certificate checks, made once: the test
    client's own (Python's default context) loads the machine's CA
    certificates for every connection, some 20 ms that no handshake here
    needs and that would be counted as the gateway's."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def gateway_connection(port, context):
    """A gateway_client.Connection on a socket wrapped with `context`."""
    conn = Connection.__new__(Connection)
    conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))
    conn.buffer = b""
    return conn


class Direct:
    """A registered client's connections straight to the gateway, each logged
    in to one session (the first login makes it, the others resume it), as
    any client that talks to the gateway itself must."""

    def __init__(self, gateway_port, origin_port, credentials):
        self.gateway_port = gateway_port
        self.origin_port = origin_port
        self.client = Client(credentials)
        self.session = ""
        self.context = tls_context()

    def connect(self):
        conn = gateway_connection(self.gateway_port, self.context)
        answer = self.client.login(conn, self.session)
        if answer["Result"] != "200" and self.session:
            # The session lapsed: a new one.
            conn.close()
            self.session = ""
            conn = gateway_connection(self.gateway_port, self.context)
            answer = self.client.login(conn, self.session)
        if answer["Result"] != "200":
            sys.exit("the direct client's login failed: %r" % answer)
        self.session = answer.get("SessionID", self.session)
        assert not conn.buffer, conn.buffer
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return Wire(conn.sock, "127.0.0.1:%d" % self.origin_port)

    def logout(self):
        if not self.session:
            return
        conn = gateway_connection(self.gateway_port, self.context)
        try:
            if self.client.login(conn, self.session)["Result"] == "200":
                conn.control("Logout")
        finally:
            conn.close()


class Serve:
    """`obgw-client serve`, its standard error read as it comes."""

    def __init__(self, bin_dir, credentials, gateway_port, base, state, connections):
        self.base = base
        self.lines = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "obgw-client"), "--credentials", credentials, "--host", "127.0.0.1", "--port",
             str(gateway_port), "serve", "--listen", "127.0.0.1:%d" % base, "--state", state, "--connections",
             str(connections)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def local_port(self, remote_port, timeout=60):
        """The local port that serves the media server at remote_port."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for match in map(SERVING.match, self.lines):
                    if match and int(match.group(4)) == remote_port:
                        return int(match.group(3))
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    sys.exit("serve did not serve port %d:\n%s" % (remote_port, "\n".join(self.lines)))
                self.changed.wait(0.5)

    def stop(self):
        """SIGTERM; answers its last line (the summary)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        time.sleep(0.2)
        with self.changed:
            return self.lines[-1] if self.lines else ""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(seconds):
    return seconds * 1000


def start_gateway(bin_dir, origin_port):
    gw = gateway_fixture.RelayGateway(bin_dir, allowed_ports=str(origin_port))
    # A configured address: the gateway asks no router for one.
    gw.reg("ExternalIPAddress", "127.0.0.1")
    credentials = {name: gw.add_client(name) for name in ("serve", "get", "direct")}
    gw.start()
    return gw, credentials


def listed(gw, credentials, origin_port):
    """True when the gateway's own device list names the origin."""
    conn = Connection(gw.port)
    try:
        client = Client(credentials)
        answer = client.login(conn)
        if answer["Result"] != "200":
            sys.exit("the probe's login failed: %r" % answer)
        devices = conn.control("GetDeviceList").get("DeviceList", "")
        conn.control("Logout")
    finally:
        conn.close()
    return ("http://127.0.0.1:%d/rootDesc.xml" % origin_port) in devices


def timed_get(command):
    """Seconds of an `obgw-client get` whose body goes to /dev/null as its standard output."""
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("obgw-client get failed: %s\n%s" % (" ".join(command), result.stderr))
    return elapsed


def require_null_device():
    if not stat.S_ISCHR(os.stat("/dev/null").st_mode):
        sys.exit("/dev/null is not the null device (a regular file?): restore it first "
                 "(mknod -m 666 /dev/null.new c 1 3 && mv -f /dev/null.new /dev/null)")


def measure_throughput(args, size, local, serve_url, get_command, direct):
    """{leg: [seconds]} of the large file, the legs alternated within each run."""
    times = {"proxy, curl": [], "proxy, python": [], "get": [], "direct, python": []}
    cpu = {"proxy, python": [], "direct, python": []}
    for _ in range(args.runs):
        result = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{size_download} "
                                 "%{time_total}", serve_url], capture_output=True, text=True, timeout=600)
        code, got, total = result.stdout.split()
        if result.returncode != 0 or code != "200" or int(got) != size:
            sys.exit("curl through the proxy: %s %s" % (result.stdout, result.stderr))
        times["proxy, curl"].append(float(total))

        wire = plain_wire(local)
        started, cpu_started = time.perf_counter(), time.thread_time()
        status, got = wire.download("/big")
        times["proxy, python"].append(time.perf_counter() - started)
        cpu["proxy, python"].append(time.thread_time() - cpu_started)
        wire.close()
        if status != 200 or got != size:
            sys.exit("the proxy answered %d with %d bytes" % (status, got))

        times["get"].append(timed_get(get_command))

        wire = direct.connect()
        started, cpu_started = time.perf_counter(), time.thread_time()
        status, got = wire.download("/big")
        times["direct, python"].append(time.perf_counter() - started)
        cpu["direct, python"].append(time.thread_time() - cpu_started)
        wire.close()
        if status != 200 or got != size:
            sys.exit("the gateway answered %d with %d bytes" % (status, got))
    return times, cpu


def small_requests(wire, count):
    """Seconds of each of `count` sequential GETs of the small file."""
    samples = []
    for _ in range(count):
        started = time.perf_counter()
        status, body = wire.get("/small")
        samples.append(time.perf_counter() - started)
        if status != 200 or len(body) == 0:
            sys.exit("a small GET answered %d with %d bytes" % (status, len(body)))
    return samples


def measure_latency(args, local, origin_port, direct):
    """{leg: [per-request seconds]} and {leg: [mean of each run]}."""
    wires = {"proxy": plain_wire(local), "direct": direct.connect(), "origin": plain_wire(origin_port)}
    for wire in wires.values():
        small_requests(wire, 50)
    samples = {leg: [] for leg in wires}
    means = {leg: [] for leg in wires}
    for _ in range(args.runs):
        for leg, wire in wires.items():
            batch = small_requests(wire, args.requests)
            samples[leg].extend(batch)
            means[leg].append(statistics.fmean(batch))
    for wire in wires.values():
        wire.close()
    return samples, means


def seek_offsets(size, count):
    """Offsets in the middle half of the file, none on a page boundary."""
    return [size // 4 + (k * 7919 * 4099 + 1237) % (size // 2) for k in range(count)]


def range_field(offset, count):
    return "Range: bytes=%d-%d\r\n" % (offset, offset + count - 1)


def measure_seeks(args, size, local, direct):
    """Seconds to the first byte of a Range request on an open keep-alive
    connection: {leg: [seconds]}."""
    wires = {"proxy": plain_wire(local), "direct": direct.connect()}
    for wire in wires.values():
        wire.get("/small")
    found = {leg: [] for leg in wires}
    for offset in seek_offsets(size, args.seeks):
        for leg, wire in wires.items():
            status, seconds, _ = wire.first_byte("/big", range_field(offset, args.seek_bytes))
            if status != 206:
                sys.exit("a seek through %s answered %d" % (leg, status))
            found[leg].append(seconds)
    for wire in wires.values():
        wire.close()
    return found


def measure_midstream_seeks(args, size, local, direct):
    """A player's seek: the connection of a transfer that still flows is
    closed, and the new position asked on a new connection. Seconds from the
    new connection's start to the first byte: {leg: [seconds]}."""
    found = {"proxy": [], "direct": []}
    for offset in seek_offsets(size, args.midstream_seeks):
        for leg in found:
            old = plain_wire(local) if leg == "proxy" else direct.connect()
            old.start("/big")
            old.close()
            started = time.perf_counter()
            new = plain_wire(local) if leg == "proxy" else direct.connect()
            status, _, arrived = new.first_byte("/big", range_field(offset, args.seek_bytes))
            found[leg].append(arrived - started)
            if status != 206:
                sys.exit("a seek through %s answered %d" % (leg, status))
            new.close()
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--small-bytes", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5, help="runs of each figure; medians reported")
    parser.add_argument("--requests", type=int, default=500, help="sequential small GETs per run and leg")
    parser.add_argument("--seeks", type=int, default=50, help="Range requests on an open connection per leg")
    parser.add_argument("--midstream-seeks", type=int, default=10, help="seeks that close a flowing transfer")
    parser.add_argument("--seek-bytes", type=int, default=256 * 1024, help="bytes asked for by each seek")
    parser.add_argument("--connections", type=int, default=6, help="serve's --connections")
    parser.add_argument("--no-namespace", action="store_true", help="stay on the host's loopback")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/install-deps)" % tool)
    require_null_device()
    private = enter_private_network(not args.no_namespace)

    root = tempfile.mkdtemp(prefix="obgw-servebench-")
    # Before anything starts: every program reads it from the environment.
    relay_bench.use_library_tls_defaults(root)
    cleanups = [lambda: shutil.rmtree(root, ignore_errors=True)]
    try:
        size = args.size_mb * MIB
        files = os.path.join(root, "files")
        os.mkdir(files)
        with open(os.path.join(files, "small"), "wb") as f:
            f.write(os.urandom(args.small_bytes))
        with open(os.path.join(files, "big"), "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(MIB))
        with open(os.path.join(files, "rootDesc.xml"), "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
                    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                    "<friendlyName>%s</friendlyName></device></root>\n" % SERVER_NAME)
        origin, origin_port = load_bench.start_nginx(root, "origin", None, ROOT=files)
        cleanups.append(lambda: relay_bench.stop(origin))
        load_bench.wait_for_http(origin_port, origin)
        try:
            ssdp = SsdpResponder(origin_port)
        except OSError as error:
            sys.exit("cannot answer SSDP searches on loopback here: %s" % error)
        cleanups.append(ssdp.close)

        gw, credentials = start_gateway(args.bin, origin_port)
        cleanups.append(gw.cleanup)
        if not listed(gw, credentials["direct"][1], origin_port):
            sys.exit("the gateway's device list does not name the media server: no SSDP on loopback here?")

        serve = Serve(args.bin, credentials["serve"][0], gw.port, gateway_fixture.free_port(),
                      os.path.join(root, "serve.state"), args.connections)
        cleanups.append(serve.stop)
        local = serve.local_port(origin_port)
        with urllib.request.urlopen("http://127.0.0.1:%d/servers.json" % serve.base, timeout=30) as answer:
            servers = json.load(answer)
        if not any(s["port"] == origin_port and s["url"] == "http://127.0.0.1:%d/" % local for s in servers):
            sys.exit("servers.json does not name the media server at port %d: %r" % (local, servers))

        direct = Direct(gw.port, origin_port, credentials["direct"][1])
        cleanups.append(direct.logout)
        client = os.path.join(args.bin, "obgw-client")
        get_base = [client, "--credentials", credentials["get"][0], "--host", "127.0.0.1", "--port", str(gw.port)]
        # Not "-o /dev/null": get writes a temporary file beside FILE and
        # renames it over FILE, which replaces the device with a file.
        get_big = get_base + ["get", "http://127.0.0.1:%d/big" % origin_port, "logout"]
        get_small = get_base + ["get", "http://127.0.0.1:%d/small" % origin_port, "logout"]
        # Warm: the file in the page cache, the pool's connection made.
        for _ in range(2):
            warm = plain_wire(local)
            warm.download("/big")
            warm.close()
        get_fixed = statistics.median(timed_get(get_small) for _ in range(5))

        times, cpu = measure_throughput(args, size, local, "http://127.0.0.1:%d/big" % local, get_big, direct)
        samples, means = measure_latency(args, local, origin_port, direct)
        seeks = measure_seeks(args, size, local, direct)
        midstream = measure_midstream_seeks(args, size, local, direct)
        summary = serve.stop()

        print("obgw-client serve against the gateway without it; %s; %d cores; media server nginx on loopback"
              % ("own network namespace" if private else "host loopback", os.cpu_count()))
        print()
        print("1. %d MB file, %d runs of each (alternated), median MB/s (MiB/s)" % (args.size_mb, args.runs))
        rates = {leg: args.size_mb / statistics.median(values) for leg, values in times.items()}
        spread = {leg: (args.size_mb / max(values), args.size_mb / min(values)) for leg, values in times.items()}
        notes = {"proxy, curl": "curl's time_total, a new local connection; the pool's TLS connection kept",
                 "proxy, python": "request to last byte on a local connection",
                 "get": "the process: start, TLS, login, logout included (%.0f ms for a 1 KB get)" % ms(get_fixed),
                 "direct, python": "request to last byte on a logged-in TLS connection"}
        for leg in times:
            extra = ""
            if leg in cpu:
                extra = ", client CPU %.2f s" % statistics.median(cpu[leg])
            print("   %-15s %8.1f MB/s  (runs %.0f..%.0f%s)  %s" % (leg + ":", rates[leg], spread[leg][0],
                                                                    spread[leg][1], extra, notes[leg]))
        # get's own start, TLS set-up, login and logout, taken out.
        get_net = args.size_mb / (statistics.median(times["get"]) - get_fixed)
        print("   ratio proxy(curl)/get:              %5.2f   (aim: 0.9 or more)"
              % (rates["proxy, curl"] / rates["get"]))
        print("   ratio proxy(curl)/get less 1 KB get: %4.2f   (get at %.1f MB/s without its fixed cost)"
              % (rates["proxy, curl"] / get_net, get_net))
        print("   ratio proxy(curl)/direct:           %5.2f   (aim: 0.9 or more)"
              % (rates["proxy, curl"] / rates["direct, python"]))
        print("   ratio proxy(python)/direct(python): %5.2f   (aim: 0.9 or more)"
              % (rates["proxy, python"] / rates["direct, python"]))
        print()
        print("2. %d B file, %d sequential keep-alive GETs per run and leg, %d runs, ms per request"
              % (args.small_bytes, args.requests, args.runs))
        for leg, label in (("proxy", "proxy"), ("direct", "gateway direct"), ("origin", "media server")):
            print("   %-15s median %.3f  mean %.3f  p99 %.3f" % (label + ":", ms(statistics.median(samples[leg])),
                                                                 ms(statistics.median(means[leg])),
                                                                 ms(percentile(samples[leg], 0.99))))
        paired = [p - d for p, d in zip(means["proxy"], means["direct"])]
        print("   added by the proxy: median %.3f ms, mean %.3f ms (runs %.3f..%.3f)   (aim: under 1 ms)"
              % (ms(statistics.median(samples["proxy"]) - statistics.median(samples["direct"])),
                 ms(statistics.median(paired)), ms(min(paired)), ms(max(paired))))
        print()
        print("3. seek to the middle (Range of %d KB), ms to the first byte of the body" % (args.seek_bytes // 1024))
        for leg in seeks:
            print("   open connection, %-7s median %.3f  p90 %.3f  (%d seeks)"
                  % (leg + ":", ms(statistics.median(seeks[leg])), ms(percentile(seeks[leg], 0.9)), len(seeks[leg])))
        how = {"proxy": "the pool's spare connection, joined while the old transfer flowed",
               "direct": "a new TLS connection and a resumed login, as serve's pool makes"}
        for leg in midstream:
            print("   new connection after closing a flowing transfer, %-7s median %.3f  p90 %.3f  (%d seeks; %s)"
                  % (leg + ":", ms(statistics.median(midstream[leg])), ms(percentile(midstream[leg], 0.9)),
                     len(midstream[leg]), how[leg]))
        print()
        print("serve: %s" % summary)
        require_null_device()
    finally:
        for cleanup in reversed(cleanups):
            try:
                cleanup()
            except Exception as error:  # noqa: BLE001 - the others still run
                print("cleanup: %r" % error, file=sys.stderr)


if __name__ == "__main__":
    main()
