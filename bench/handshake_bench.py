#!/usr/bin/env python3
"""TLS handshakes per second: obgw against nginx as a TLS server, both serving
the certificate obgw made for itself (RSA 2048), in the same run. Each server is pinned to one core and the
clients to the other (where the machine has two), so the figures are one
core's worth of handshakes.

    bench/handshake_bench.py --bin build/bin [--seconds 10] [--runs 3]

Figures, each the median of the runs, with the ratio obgw/nginx of the
medians, then the median of the runs' own ratios (each run measures both
servers back to back) and their range:
- full handshakes/s: `openssl s_time -new` (TLS 1.3, a new session each time).
  s_time's figure is connections per second of its own user CPU time, not of
  the clock: it moves with what the client has to do per connection (the
  tickets it is sent, for one) as much as with the server. Each s_time
  figure is printed again per second of the clock (its connections over the
  time the run took), where the server's own work and wake-ups count too;
- resumed handshakes/s: `openssl s_time -reuse` with a page fetched, so the
  client holds the tickets the server sends after a TLS 1.3 handshake; also
  with -tls1_2 (the ticket comes inside the handshake);
- requests/s of `wrk` with 50 connections and `Connection: close` (a new TLS
  connection per request), where wrk is installed: a "GetMachineID" control
  request, which obgw answers without a login (reading its registration
  database) and nginx with a short text from its configuration.

Not a test: the numbers depend on the machine and on what else runs on it.
Needs nginx, openssl and (optional) wrk from Debian (scripts/install-deps)."""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench  # noqa: E402

KEY = relay_bench.KEY


def cores():
    """(server core, client cores) for taskset, or (None, None) on one core."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return None, None
    return str(available[0]), ",".join(str(c) for c in available[1:])


def pinned(command, core):
    return (["taskset", "-c", core] if core is not None and shutil.which("taskset") else []) + command


def start_gateway(bin_dir, root, env, core):
    ctl = os.path.join(bin_dir, "obgwctl")
    port = relay_bench.free_port()
    for name, value, *options in (("EventSource", "gwbench"), ("AccessEventSource", "gwbench-access"),
                                  ("MaxClient", "4", "--scramble-number"), ("StaticExternalPort", str(port)),
                                  ("UseParley", "0"), ("ExternalIPAddress", "127.0.0.1"),
                                  ("DenySuspendRequest", "0")):
        subprocess.run([ctl, "reg", "set", KEY, name, value, *options], env=env, check=True, capture_output=True)
    proc = subprocess.Popen(pinned([os.path.join(bin_dir, "obgw"), "/Service=Gw", "/RegRoot=" + KEY], core),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay_bench.wait_for_tls(port, proc, "the gateway")
    return proc, port


def gateway_credentials(root):
    """The certificate the gateway made for itself (at the first connection)
    and its key, as files nginx can read; None where the store holds other
    certificates too."""
    certificates = glob.glob(os.path.join(root, "certstore", "My", "*.pem"))
    keys = glob.glob(os.path.join(root, "certstore", "keys", "*.key"))
    if len(certificates) != 1 or len(keys) != 1:
        return None
    return certificates[0], keys[0]


def start_nginx(root, core, credentials=None):
    """nginx answering every request with a short text. A GET of / (the
    page of the TLS 1.3 figure, which obgw refuses without a login and for
    which it writes its warning line) also writes an access-log line: each
    server writes one line per such request. Other paths (wrk's) log
    nothing, as obgw writes nothing for its machine-ID answer."""
    prefix = ["taskset", "-c", core] if core is not None and shutil.which("taskset") else []
    answer = 'return 200 "Response RMAP/1.0 Result:200";'
    location = ('      default_type application/x-cmtp;\n      %s\n'
                '      location = / {\n        access_log %s;\n        %s\n      }'
                % (answer, os.path.join(root, "nginx-access.log"), answer))
    return relay_bench.start_nginx_serving(root, location, prefix, connections=1024, credentials=credentials)


def s_time(port, mode, seconds, core, extra=()):
    """Connections per second of one `openssl s_time` run: (per second of
    its user CPU time, as it prints it; per second of the clock)."""
    command = pinned(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, mode, "-time", str(seconds),
                      *extra], core)
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 4 + 60)
    elapsed = time.monotonic() - started
    found = re.search(r"(\d+) connections in ([\d.]+)s", result.stdout)
    if found is None:
        found = re.search(r"(\d+) connections in (\d+) real seconds", result.stdout)
    if found is None:
        sys.exit("s_time %s on port %d printed no figure:\n%s\n%s" % (mode, port, result.stdout, result.stderr))
    if mode == "-reuse" and result.stdout.count("*") > 2:
        # "*" marks a full handshake: the session was not resumed.
        print("note: s_time -reuse on port %d made %d full handshakes" % (port, result.stdout.count("*")))
    return int(found.group(1)) / float(found.group(2)), int(found.group(1)) / elapsed


# wrk needs responses with a length: the gateway's answer to a machine-ID
# request has one (a refused GET has none), so both servers get that request.
# nginx answers it from its configuration.
WRK_SCRIPT = r"""
local body = "Request RMAP/1.0\r\nMethod:GetMachineID\r\n\r\n"
local target = os.getenv("OBGW_BENCH_TARGET") or "/"
request = function()
  return wrk.format("POST", target, {["Content-Type"] = "application/x-cmtp", ["Connection"] = "close"}, body)
end
"""


def wrk_rate(port, seconds, core, target, root):
    script = os.path.join(root, "machine_id.lua")
    with open(script, "w", encoding="utf-8") as f:
        f.write(WRK_SCRIPT)
    command = pinned(["wrk", "-t", "1", "-c", "50", "-d", "%ds" % seconds, "-s", script,
                      "https://127.0.0.1:%d/" % port], core)
    env = dict(os.environ, OBGW_BENCH_TARGET=target)
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 4 + 60, env=env)
    found = re.search(r"Requests/sec:\s+([\d.]+)", result.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", result.stdout)
    if errors is not None:
        print("note: wrk on port %d: %s" % (port, errors.group(0)))
    if found is None:
        sys.exit("wrk printed no figure:\n%s\n%s" % (result.stdout, result.stderr))
    return float(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--seconds", type=int, default=10, help="length of each measurement")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    server_core, client_cores = cores()

    root = tempfile.mkdtemp(prefix="obgw-hsbench-")
    relay_bench.use_library_tls_defaults(root)
    env = dict(os.environ, OBGW_SYSROOT=root, OBGW_JOURNAL="0")
    env.pop("NOTIFY_SOCKET", None)
    procs = []
    try:
        gateway, gateway_port = start_gateway(args.bin, root, env, server_core)
        procs.append(gateway)
        # The same certificate on both: a client's work for a full handshake
        # depends on the certificate it is sent (its size, its fields), and
        # the gateway's is larger than a minimal one.
        credentials = gateway_credentials(root)
        if credentials is None:
            print("note: the gateway's certificate was not found; nginx serves one of its own")
        nginx, nginx_port = start_nginx(root, server_core, credentials)
        procs.append(nginx)
        ports = {"obgw": gateway_port, "nginx": nginx_port}

        measures = [
            ("full handshakes/s (s_time -new)", lambda p: s_time(p, "-new", args.seconds, client_cores)),
            ("resumed handshakes/s (s_time -reuse, TLS 1.3)",
             lambda p: s_time(p, "-reuse", args.seconds, client_cores, ("-www", "/"))),
            ("resumed handshakes/s (s_time -reuse, TLS 1.2)",
             lambda p: s_time(p, "-reuse", args.seconds, client_cores, ("-tls1_2",))),
        ]
        rows = ["", " (per clock second)"]
        if shutil.which("wrk"):
            targets = {gateway_port: "*", nginx_port: "/machine-id"}
            measures.append(("requests/s, 50 clients, Connection: close (wrk)",
                             lambda p: wrk_rate(p, args.seconds, client_cores, targets[p], root)))
        else:
            print("note: wrk is not installed; its load is left out")

        print("servers on core %s, clients on %s; %d runs of %d s each, medians"
              % (server_core or "any", client_cores or "any", args.runs, args.seconds))
        for name, port in ports.items():
            print("%s negotiates %s with a default client" % (name, relay_bench.negotiated(port)))
        for title, measure in measures:
            figures = {"obgw": [], "nginx": []}
            # Alternated, so that a slow moment of the machine hits both alike;
            # which server goes first alternates too.
            for run in range(args.runs):
                for name in ("obgw", "nginx") if run % 2 == 0 else ("nginx", "obgw"):
                    figure = measure(ports[name])
                    figures[name].append(figure if isinstance(figure, tuple) else (figure,))
            for row in range(len(figures["obgw"][0])):
                obgw = statistics.median(f[row] for f in figures["obgw"])
                other = statistics.median(f[row] for f in figures["nginx"])
                # Each run's pair measured within seconds of each other: their
                # ratio does not move with the machine's slower minutes as the
                # medians of whole runs do.
                pairs = sorted(a[row] / b[row] for a, b in zip(figures["obgw"], figures["nginx"]))
                print("%-68s obgw %9.1f   nginx %9.1f   ratio %5.2f   paired %5.2f (%.2f-%.2f)"
                      % (title + rows[row], obgw, other, obgw / other, statistics.median(pairs), pairs[0],
                         pairs[-1]))
    finally:
        for proc in procs:
            relay_bench.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
