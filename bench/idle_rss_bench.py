#!/usr/bin/env python3
"""Memory of many idle connections: obgw and nginx (TLS reverse proxy,
bench/nginx/proxy-unbuffered-64k.conf) each hold 1,000 connections (unless
told) that made one small relayed GET (obgw: logged in, resumed logins of four
registered clients) and then wait. Prints the server's RSS before, with
them and a few seconds after they left, bytes per idle connection, the
server's threads while it holds them, and obgw's figure against nginx's; for
obgw also the stack pages its threads have touched (the deepest of them and
their mean), which says how much of the thread stack size they need.

    bench/idle_rss_bench.py --bin build/bin [--connections 1000] [--stack-kb 256]

--stack-kb names the connection threads' stack size (kWorkerStackBytes:
256, or 4096 in a sanitizer build) so that their mappings can be told from
the others. Not a test: the numbers depend on the machine."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load_bench  # noqa: E402
import relay_bench  # noqa: E402


def stack_pages(pid, stack_kb):
    """RSS in KiB of each mapping the size of a connection thread's stack."""
    found = []
    size = None
    with open("/proc/%d/smaps" % pid, encoding="ascii", errors="replace") as f:
        for line in f:
            if line.startswith("Size:"):
                size = int(line.split()[1])
            elif line.startswith("Rss:") and size is not None and stack_kb <= size <= stack_kb + 64:
                found.append(int(line.split()[1]))
    return found


def hold(args, port, upstream, credentials):
    command = [args.load_client, "--port", str(port), "--target-port", str(upstream), "--connections",
               str(args.connections), "--path", "/small", "--hold", "600"]
    for path in credentials:
        command += ["--credentials", path]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if '"held"' not in line:
        proc.kill()
        sys.exit("the load client did not set up its connections")
    return proc


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--load-client", help="default: bench/load_client beside bin")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--stack-kb", type=int, default=256)
    args = parser.parse_args()
    args.load_client = args.load_client or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench",
                                                        "load_client")

    load_bench.raise_file_limit()
    room = max(4096, 2 * args.connections + 100)
    root = tempfile.mkdtemp(prefix="obgw-rssbench-")
    relay_bench.use_library_tls_defaults(root)
    env = dict(os.environ, OBGW_SYSROOT=root, OBGW_JOURNAL="0")
    env.pop("NOTIFY_SOCKET", None)
    procs = []
    try:
        files = os.path.join(root, "files")
        os.mkdir(files)
        with open(os.path.join(files, "small"), "wb") as f:
            f.write(os.urandom(1024))
        origin, upstream = load_bench.start_nginx(root, "origin", None, ROOT=files, WORKER_CONNECTIONS=room)
        procs.append(origin)
        load_bench.wait_for_http(upstream, origin)
        # Room for all of them, and no idle limit cuts them off while measured.
        gateway, gateway_port, credentials = load_bench.start_gateway(
            args.bin, root, env, None, upstream,
            (("MaxConnections", str(args.connections + 100)), ("IdleTimeout", "600")))
        procs.append(gateway)

        key = os.path.join(root, "nginx.key")
        cert = os.path.join(root, "nginx.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        nginx, nginx_port = load_bench.start_nginx(root, "proxy-unbuffered-64k", None, UPSTREAM=upstream, CERT=cert,
                                                   KEY=key, WORKER_CONNECTIONS=room)
        procs.append(nginx)
        relay_bench.wait_for_tls(nginx_port, nginx, "nginx")

        figures = {}
        for name, proc, port, creds in (("obgw", gateway, gateway_port, credentials),
                                        ("nginx", nginx, nginx_port, [])):
            before = load_bench.rss_mb(proc.pid)
            client = hold(args, port, upstream, creds)
            try:
                held = load_bench.rss_mb(proc.pid)
                count = load_bench.threads(proc.pid)
                stacks = stack_pages(proc.pid, args.stack_kb) if name == "obgw" else []
            finally:
                client.kill()
                client.wait()
            # The memory of connections that left is given back.
            time.sleep(3)
            after = load_bench.rss_mb(proc.pid)
            figures[name] = (before, held, stacks, count, after)

        print("%d idle connections, each after one relayed GET of 1 KiB" % args.connections)
        for name, (before, held, _, count, after) in figures.items():
            print("%-6s RSS %7.1f MB idle -> %7.1f MB with them (%7.0f bytes per connection), %5d threads; "
                  "%7.1f MB after they left"
                  % (name, before, held, (held - before) * 1024 * 1024 / args.connections, count, after))
        stacks = figures["obgw"][2]
        if stacks:
            print("obgw thread stacks (%d of %d KiB): touched %d KiB at most, %.1f KiB on average"
                  % (len(stacks), args.stack_kb, max(stacks), sum(stacks) / len(stacks)))
        else:
            print("note: no mapping of %d KiB found; is --stack-kb the build's stack size?" % args.stack_kb)
        print("ratio of the added RSS, nginx/obgw: %.2f (above 1.0: obgw uses less)"
              % ((figures["nginx"][1] - figures["nginx"][0]) / max(figures["obgw"][1] - figures["obgw"][0], 0.1)))
    finally:
        for proc in reversed(procs):
            relay_bench.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
