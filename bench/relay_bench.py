#!/usr/bin/env python3
"""Relay throughput: a download of one large body (256 MB unless told) from a
local HTTP server, once relayed by obgw and once through nginx as a TLS
reverse proxy to the same server, with the same client (obgw-client) in the
same run. Prints MB/s of each and their ratio. Not a test: the numbers depend
on the machine and on what else runs on it.

    bench/relay_bench.py --bin build/bin [--size-mb 256] [--runs 3] [--harness]

--harness relays through tests/relay_gateway (the connection handling
without the service) instead of obgw. Needs nginx (Debian package nginx) and
the openssl command."""

import argparse
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KEY = "HKEY_LOCAL_MACHINE\\Software\\GwBench"


# nginx's TLS settings for the gateway's profile: its TLS 1.2 suites and its
# groups (the benches' configurations take them as @TLS_PROFILE@).
NGINX_TLS_PROFILE = (
    "ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;\n"
    "    ssl_ecdh_curve X25519:prime256v1:secp384r1;")


def use_library_tls_defaults(root):
    """Every program the bench starts (servers and clients) reads an OpenSSL
    configuration of the bench's own that sets nothing, instead of the
    machine's: a machine's system_default section (groups, suites, levels)
    applies to every OpenSSL program, and one that puts P-384 first, say,
    makes each client's key exchange several times dearer, for both servers
    alike, so that the figures measure the curve rather than the servers."""
    path = os.path.join(root, "openssl.cnf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# OpenSSL's own defaults: nothing of the machine's configuration.\n")
    os.environ["OPENSSL_CONF"] = path


def negotiated(port):
    """What a default client negotiates with the server on port: protocol,
    suite and key exchange group, as one text."""
    result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port], input="",
                            capture_output=True, text=True, timeout=30)
    suite = re.search(r"(TLSv[\d.]+), Cipher is (\S+)", result.stdout)
    group = re.search(r"Server Temp Key: ([^,\n]+)", result.stdout)
    return "%s %s %s" % (suite.group(1) if suite else "?", suite.group(2) if suite else "?",
                         group.group(1) if group else "?")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_file(path, size):
    """A minimal HTTP/1.1 server on loopback that answers every GET with the
    whole file (sendfile, so that the server is never the bottleneck)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def handle(conn):
        with conn, open(path, "rb") as body:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    data += piece
                data = data[data.index(b"\r\n\r\n") + 4:]
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % size)
                offset = 0
                while offset < size:
                    sent = os.sendfile(conn.fileno(), body.fileno(), offset, size - offset)
                    if sent <= 0:
                        return
                    offset += sent

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener, listener.getsockname()[1]


def wait_for_tls(port, proc, what):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("%s ended early (exit %d)" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw):
                    return
        except (OSError, ssl.SSLError):
            time.sleep(0.1)
    sys.exit("%s does not serve TLS on port %d" % (what, port))


def start_gateway(args, root, env, upstream):
    ctl = os.path.join(args.bin, "obgwctl")
    port = free_port()
    # The file server is no media server: its port is named in "RelayAllowedPorts".
    for name, value, *options in (("EventSource", "gwbench"), ("MaxClient", "4", "--scramble-number"),
                                  ("StaticExternalPort", str(port)), ("UseParley", "0"),
                                  ("RelayAllowedPorts", str(upstream))):
        subprocess.run([ctl, "reg", "set", KEY, name, value, *options], env=env, check=True,
                       capture_output=True)
    credentials = os.path.join(root, "bench.json")
    subprocess.run([ctl, "client", "add", "bench", "--json", "--out", credentials], env=env, check=True,
                   capture_output=True)
    if args.harness:
        proc = subprocess.Popen([os.path.join(args.tests, "relay_gateway"), KEY], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        port = int(proc.stdout.readline().split()[1])
    else:
        proc = subprocess.Popen([os.path.join(args.bin, "obgw"), "/Service=Gw", "/RegRoot=" + KEY], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_tls(port, proc, "the gateway")
    return proc, port, credentials


def start_nginx_serving(root, location, prefix_command=(), connections=64, credentials=None):
    """nginx from Debian with one worker and a self-signed RSA 2048 certificate
    (or the (certificate, key) files of `credentials`), TLS on a free loopback
    port, `location` as the body of its `location /` block; `prefix_command`
    runs it (e.g. taskset). Answers (process, port)."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        sys.exit("nginx is not installed (Debian package nginx; scripts/install-deps)")
    if credentials is not None:
        cert, key = credentials
    else:
        key = os.path.join(root, "nginx.key")
        cert = os.path.join(root, "nginx.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True,
                       capture_output=True)
    port = free_port()
    prefix = os.path.join(root, "nginx")
    os.mkdir(prefix)
    config = os.path.join(prefix, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(config, "w", encoding="utf-8") as f:
        f.write("""%sworker_processes 1;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections %d; }
http {
  access_log off;
  client_body_temp_path %s/body;
  proxy_temp_path %s/proxy;
  fastcgi_temp_path %s/fastcgi;
  uwsgi_temp_path %s/uwsgi;
  scgi_temp_path %s/scgi;
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s;
    ssl_certificate_key %s;
    ssl_protocols TLSv1.2 TLSv1.3;
    # The gateway's profile: its TLS 1.2 suites and its groups.
    %s
    location / {
%s
    }
  }
}
""" % (user, prefix, prefix, connections, prefix, prefix, prefix, prefix, prefix, port, cert, key,
       NGINX_TLS_PROFILE, location))
    proc = subprocess.Popen([*prefix_command, nginx, "-p", prefix, "-c", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for_tls(port, proc, "nginx")
    return proc, port


def start_nginx(root, upstream_port):
    # Streamed like the relay: nothing is spooled to disk. 64 KB reads from
    # the upstream: nginx's default 4 KB would flatter the relay.
    return start_nginx_serving(root, """      proxy_pass http://127.0.0.1:%d;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;""" % upstream_port)


def timed_download(command):
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("download failed: %s\n%s" % (" ".join(command), result.stderr))
    return elapsed


def stop(proc, harness_stdin=False):
    if harness_stdin:
        proc.stdin.close()
    else:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--tests", help="the build's tests folder (default: beside bin)")
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--harness", action="store_true")
    args = parser.parse_args()
    args.tests = args.tests or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "tests")
    client = os.path.join(args.bin, "obgw-client")

    root = tempfile.mkdtemp(prefix="obgw-bench-")
    use_library_tls_defaults(root)
    env = dict(os.environ, OBGW_SYSROOT=root, OBGW_JOURNAL="0")
    env.pop("NOTIFY_SOCKET", None)
    procs = []
    try:
        size = args.size_mb * 1024 * 1024
        body = os.path.join(root, "body.bin")
        with open(body, "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(1024 * 1024))
        listener, upstream = serve_file(body, size)
        gateway, gateway_port, credentials = start_gateway(args, root, env, upstream)
        procs.append((gateway, args.harness))
        nginx, nginx_port = start_nginx(root, upstream)
        procs.append((nginx, False))

        url = "http://127.0.0.1:%d/body" % upstream
        through_gateway = [client, "--credentials", credentials, "--host", "127.0.0.1", "--port",
                           str(gateway_port), "get", url, "-o", "/dev/null", "logout"]
        through_nginx = [client, "--no-login", "--pin", "", "--host", "127.0.0.1", "--port", str(nginx_port),
                         "get", url, "-o", "/dev/null"]
        times = {"obgw": [], "nginx": []}
        # Alternated, so that a slow moment of the machine hits both alike.
        for _ in range(args.runs):
            times["obgw"].append(timed_download(through_gateway))
            times["nginx"].append(timed_download(through_nginx))
        megabytes = size / (1024 * 1024)
        rates = {name: megabytes / statistics.median(values) for name, values in times.items()}
        print("body: %d MB, %d runs each, median time (login and TLS set-up included)" % (args.size_mb, args.runs))
        print("obgw relay:          %8.1f MB/s" % rates["obgw"])
        print("nginx reverse proxy: %8.1f MB/s" % rates["nginx"])
        print("ratio obgw/nginx:    %8.2f" % (rates["obgw"] / rates["nginx"]))
        listener.close()
    finally:
        for proc, harness in procs:
            stop(proc, harness)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
