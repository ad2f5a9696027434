#!/usr/bin/env python3
"""Relay load: obgw against nginx as a TLS reverse proxy, in the same run,
both relaying from the same local nginx serving static files (the media
server stand-in). The server under test runs pinned to one core; the load
client (bench/load_client, C++ on OpenSSL) and the media server to the other.

    bench/load_bench.py --bin build/bin [--connections 1,8,40,200,1000,5000] [--seconds 5]
                        [--small-bytes 1024] [--size-mb 256] [--runs 1]

Figures, each for obgw and three nginx configurations (bench/nginx/):
- small GETs with 1, 8, 40, 200, 1000 and 5000 concurrent connections (obgw: logged in,
  resumed logins of four registered clients; with 8 or more connections one
  more connection downloads the large file over and over meanwhile):
  requests/s, p50 and p99 latency, server CPU per request (over the measured
  time, without the set-up's handshakes and logins), the client's own
  CPU use (a client near 100% of its core would be the limit, not the server),
  and the server's RSS and threads under that load ("MaxConnections" and
  nginx's worker_connections are raised for the most connections asked);
- one download of the large file: MB/s and server CPU seconds per 256 MB.

Every obgw figure is printed with its ratio against the best of the nginx
configurations for that figure (higher is better for requests/s and MB/s,
lower for latency, CPU and memory; the ratio is written so that above 1.0
means obgw does better). Not a test: the numbers depend on the machine and
on what else runs on it. Needs nginx and openssl from Debian."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench  # noqa: E402

KEY = relay_bench.KEY
HERE = os.path.dirname(os.path.abspath(__file__))
NGINX_VARIANTS = ("proxy-unbuffered-64k", "proxy-keepalive", "proxy-default")
MEMBERS = 4
TICKS = os.sysconf("SC_CLK_TCK")


def cores():
    """(server core, client cores) for taskset, or (None, None) on one core."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return None, None
    return str(available[0]), ",".join(str(c) for c in available[1:])


def pinned(command, core):
    return (["taskset", "-c", core] if core is not None and shutil.which("taskset") else []) + command


def process_tree(pid):
    """pid and its descendants (nginx's master and worker)."""
    found = [pid]
    for task in os.listdir("/proc/%d/task" % pid) if os.path.exists("/proc/%d" % pid) else []:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task), encoding="ascii") as f:
                for child in f.read().split():
                    found.extend(process_tree(int(child)))
        except OSError:
            pass
    return found


def cpu_seconds(pid):
    total = 0
    for each in process_tree(pid):
        try:
            with open("/proc/%d/stat" % each, encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def rss_mb(pid):
    total = 0
    for each in process_tree(pid):
        try:
            with open("/proc/%d/status" % each, encoding="ascii") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def threads(pid):
    """Threads of pid and its descendants."""
    total = 0
    for each in process_tree(pid):
        try:
            with open("/proc/%d/status" % each, encoding="ascii") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def raise_file_limit():
    """Descriptors for thousands of connections, for this process and the servers and clients it starts."""
    import resource  # noqa: PLC0415
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Each relayed connection has a media server connection too: 10,000 idle ones take 20,000 descriptors.
    wanted = 65536
    try:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))  # root may raise the hard limit
            return
    except (ValueError, OSError):
        pass
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def fill(template, **names):
    with open(os.path.join(HERE, "nginx", template + ".conf"), encoding="utf-8") as f:
        text = f.read()
    names.setdefault("USER", "user root;\n" if os.geteuid() == 0 else "")
    names.setdefault("TLS_PROFILE", relay_bench.NGINX_TLS_PROFILE)
    names.setdefault("WORKER_CONNECTIONS", 4096)
    for name, value in names.items():
        text = text.replace("@%s@" % name, str(value))
    return text


def start_nginx(root, template, core, **names):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        sys.exit("nginx is not installed (Debian package nginx; scripts/install-deps)")
    prefix = os.path.join(root, template)
    os.mkdir(prefix)
    port = relay_bench.free_port()
    config = os.path.join(prefix, "nginx.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(fill(template, PREFIX=prefix, PORT=port, **names))
    proc = subprocess.Popen(pinned([nginx, "-p", prefix, "-c", config], core), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, port


def wait_for_http(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("the media server (nginx) ended early")
        try:
            relay_bench.socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("the media server (nginx) does not listen")


def start_gateway(bin_dir, root, env, core, upstream, settings=()):
    ctl = os.path.join(bin_dir, "obgwctl")
    port = relay_bench.free_port()
    for name, value, *options in (("EventSource", "gwbench"), ("MaxClient", str(MEMBERS), "--scramble-number"),
                                  ("StaticExternalPort", str(port)), ("UseParley", "0"),
                                  ("ExternalIPAddress", "127.0.0.1"), ("DenySuspendRequest", "0"),
                                  ("RelayAllowedPorts", str(upstream)), ("MaxConnections", "1000"),
                                  *settings):
        subprocess.run([ctl, "reg", "set", KEY, name, value, *options], env=env, check=True, capture_output=True)
    credentials = []
    for i in range(MEMBERS):
        path = os.path.join(root, "member%d.json" % i)
        subprocess.run([ctl, "client", "add", "member%d" % i, "--json", "--out", path], env=env, check=True,
                       capture_output=True)
        credentials.append(path)
    proc = subprocess.Popen(pinned([os.path.join(bin_dir, "obgw"), "/Service=Gw", "/RegRoot=" + KEY], core),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay_bench.wait_for_tls(port, proc, "the gateway")
    return proc, port, credentials


class Server:
    def __init__(self, name, proc, port, credentials=()):
        self.name, self.proc, self.port, self.credentials = name, proc, port, list(credentials)


def run_client(args, server, upstream, client_core, extra):
    command = [args.load_client, "--port", str(server.port), "--target-port", str(upstream)]
    for path in server.credentials:
        command += ["--credentials", path]
    command = pinned(command + extra, client_core)
    # The server's memory and threads while the load runs: the most sampled.
    rss = [rss_mb(server.proc.pid)]
    counts = [threads(server.proc.pid)]
    finished = threading.Event()

    def sample():
        while not finished.wait(0.25):
            rss.append(rss_mb(server.proc.pid))
            counts.append(threads(server.proc.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Server CPU over the measured time only: handshakes and logins of
        # the set-up are not part of any request's cost.
        proc.stdout.readline()
        cpu_before = cpu_seconds(server.proc.pid)
        out, err = proc.communicate(timeout=600)
        cpu = cpu_seconds(server.proc.pid) - cpu_before
    finally:
        finished.set()
        sampler.join()
    if not out.strip():
        sys.exit("load_client against %s printed nothing:\n%s" % (server.name, err))
    figures = json.loads(out.strip().splitlines()[-1])
    if figures["errors"]:
        print("note: %s: %d errors (%s)" % (server.name, figures["errors"], err.strip()[-300:]))
    figures["server_cpu"] = cpu
    figures["rss_mb"] = max(rss)
    figures["threads"] = max(counts)
    return figures


def ratio_line(title, values, higher_better, unit_format):
    """One figure: obgw, each nginx, and obgw against the best nginx."""
    nginx = {k: v for k, v in values.items() if k != "obgw"}
    best_name = (max if higher_better else min)(nginx, key=nginx.get)
    best = nginx[best_name]
    obgw = values["obgw"]
    if higher_better:
        ratio = obgw / best if best else float("nan")
    else:
        ratio = best / obgw if obgw else float("nan")
    cells = "  ".join(unit_format % values[k] for k in ["obgw", *NGINX_VARIANTS])
    print("%-34s %s   %5.2fx vs %s" % (title, cells, ratio, best_name))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--load-client", help="default: bench/load_client beside bin")
    parser.add_argument("--connections", default="1,8,40,200,1000,5000")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--threads", type=int, default=4, help="load client threads")
    parser.add_argument("--small-bytes", type=int, default=1024)
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--runs", type=int, default=1, help="runs of each figure; medians reported")
    args = parser.parse_args()
    args.load_client = args.load_client or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench",
                                                        "load_client")
    if not os.path.exists(args.load_client):
        sys.exit("no load client at %s (build the target load_client)" % args.load_client)
    server_core, client_core = cores()
    counts = [int(c) for c in args.connections.split(",") if c.strip()]
    most = max(counts + [0]) + 1
    raise_file_limit()

    root = tempfile.mkdtemp(prefix="obgw-loadbench-")
    relay_bench.use_library_tls_defaults(root)
    env = dict(os.environ, OBGW_SYSROOT=root, OBGW_JOURNAL="0")
    env.pop("NOTIFY_SOCKET", None)
    procs = []
    try:
        files = os.path.join(root, "files")
        os.mkdir(files)
        with open(os.path.join(files, "small"), "wb") as f:
            f.write(os.urandom(args.small_bytes))
        with open(os.path.join(files, "big"), "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(1024 * 1024))
        room = max(4096, 2 * most + 100)
        origin, upstream = start_nginx(root, "origin", client_core, ROOT=files, WORKER_CONNECTIONS=room)
        procs.append(origin)
        wait_for_http(upstream, origin)

        key = os.path.join(root, "nginx.key")
        cert = os.path.join(root, "nginx.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        gateway, gateway_port, credentials = start_gateway(
            args.bin, root, env, server_core, upstream, (("MaxConnections", str(max(1000, most + 100))),))
        procs.append(gateway)
        servers = [Server("obgw", gateway, gateway_port, credentials)]
        for variant in NGINX_VARIANTS:
            proc, port = start_nginx(root, variant, server_core, UPSTREAM=upstream, CERT=cert, KEY=key,
                                     WORKER_CONNECTIONS=room)
            procs.append(proc)
            relay_bench.wait_for_tls(port, proc, "nginx " + variant)
            servers.append(Server(variant, proc, port))
        idle = {s.name: rss_mb(s.proc.pid) for s in servers}

        print("server on core %s; load client and media server on %s; %d run(s) of %.0f s each; small body %d "
              "bytes" % (server_core or "any", client_core or "any", args.runs, args.seconds, args.small_bytes))
        print("%-34s %s" % ("", "  ".join("%10s" % n[:10] for n in ["obgw", "ng-unbuf64k", "ng-keepalive",
                                                                     "ng-default"])))
        ratio_line("RSS idle, MB", idle, False, "%10.1f")
        for count in counts:
            extra = ["--connections", str(count), "--threads", str(min(args.threads, count)), "--seconds",
                     str(args.seconds), "--warmup", str(args.warmup), "--path", "/small"]
            if count >= 8:
                extra += ["--download", "/big"]
            runs = {s.name: [] for s in servers}
            # Alternated, so that a slow moment of the machine hits all alike.
            for _ in range(args.runs):
                for server in servers:
                    runs[server.name].append(run_client(args, server, upstream, client_core, extra))

            def median(field, runs=runs):
                return {name: statistics.median(r[field] for r in results) for name, results in runs.items()}

            rate = median("requests_per_s")
            cpu_per_request = {name: statistics.median(r["server_cpu"] / max(r["requests"], 1) * 1e6
                                                       for r in results) for name, results in runs.items()}
            print("-- %d connection(s)%s" % (count, ", and one downloading" if count >= 8 else ""))
            ratio_line("  small GETs/s", rate, True, "%10.0f")
            ratio_line("  p50 latency, ms", median("p50_ms"), False, "%10.3f")
            ratio_line("  p99 latency, ms", median("p99_ms"), False, "%10.3f")
            ratio_line("  server CPU per GET, us", cpu_per_request, False, "%10.1f")
            ratio_line("  server RSS under load, MB", median("rss_mb"), False, "%10.1f")
            ratio_line("  server threads under load", median("threads"), False, "%10.0f")
            if count >= 8:
                ratio_line("  download meanwhile, MB/s", median("download_mb_per_s"), True, "%10.1f")
            client = median("client_cpu")
            print("  %-32s %s" % ("load client CPU, cores", "  ".join("%10.2f" % client[k]
                                                                       for k in ["obgw", *NGINX_VARIANTS])))

        runs = {s.name: [] for s in servers}
        for _ in range(args.runs):
            for server in servers:
                runs[server.name].append(run_client(
                    args, server, upstream, client_core,
                    ["--connections", "0", "--download", "/big", "--downloads", "1"]))
        print("-- one download of %d MB" % args.size_mb)
        ratio_line("  MB/s", {n: statistics.median(r["download_mb_per_s"] for r in v) for n, v in runs.items()},
                   True, "%10.1f")
        per_256 = {n: statistics.median(r["server_cpu"] * 256 / args.size_mb for r in v) for n, v in runs.items()}
        ratio_line("  server CPU s per 256 MB", per_256, False, "%10.2f")
        client = {n: statistics.median(r["client_cpu"] for r in v) for n, v in runs.items()}
        print("  %-32s %s" % ("load client CPU, cores", "  ".join("%10.2f" % client[k]
                                                                   for k in ["obgw", *NGINX_VARIANTS])))
    finally:
        for proc in reversed(procs):
            relay_bench.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
