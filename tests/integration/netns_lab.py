"""Network namespaces joined by veth pairs, for tests that need a router or a
firewall of their own. Every name carries the creating process id, so that
parallel runs never meet, and namespaces left by a killed run are removed
the next time. Nothing here sends traffic outside the namespaces it made.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

# ip, nft, iptables and miniupnpd live in the sbin folders, which a CI
# environment's PATH may lack.
for _folder in ("/usr/sbin", "/sbin"):
    if _folder not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + _folder

PREFIX = "obgwpm"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


# Checks of a lab test: each prints its outcome, and the run goes on so that
# one report shows every failure.
failures = []


def check(condition, what):
    """Prints the outcome; a failure is kept for summary(). Answers `condition`."""
    print("%s: %s" % ("ok" if condition else "FAILED", what), flush=True)
    if not condition:
        failures.append(what)
    return condition


def summary():
    """Prints how the checks went; answers the exit status."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


def run(args, check=True, timeout=30, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), result.returncode, result.stdout,
                                                     result.stderr))
    return result


def skip_unless_namespaces_work():
    """Exits with SKIP and a message when namespaces cannot be made here."""
    missing = [tool for tool in ("ip", "nft") if shutil.which(tool) is None and
               not os.path.exists("/usr/sbin/" + tool)]
    if missing:
        print("SKIP: %s not installed (scripts/install-deps installs it)" % ", ".join(missing))
        sys.exit(SKIP)
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)")
        sys.exit(SKIP)
    probe = "%s-probe-%d" % (PREFIX, os.getpid())
    result = run(["ip", "netns", "add", probe], check=False)
    if result.returncode != 0:
        print("SKIP: cannot create a network namespace here: %s" % result.stderr.strip())
        sys.exit(SKIP)
    run(["ip", "netns", "del", probe], check=False)


def remove_stale():
    """Deletes namespaces of earlier runs whose process is gone."""
    listing = run(["ip", "netns", "list"], check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX + "-"):
            continue
        try:
            pid = int(name.split("-")[1])
        except (IndexError, ValueError):
            continue
        if pid != os.getpid() and not os.path.exists("/proc/%d" % pid):
            run(["ip", "netns", "del", name], check=False)


class Lab:
    """Namespaces and the processes started in them; close() removes all."""

    def __init__(self):
        self.namespaces = []
        self.processes = []
        remove_stale()
        # A test ended by a signal still cleans up.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, _frame):
        self.close()
        sys.exit(128 + signum)

    def namespace(self, role):
        name = "%s-%d-%s" % (PREFIX, os.getpid(), role)
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        self.ns(name, ["ip", "link", "set", "lo", "up"])
        return name

    def link(self, ns_a, if_a, addr_a, ns_b, if_b, addr_b):
        """A veth pair with if_a (addr_a, CIDR) in ns_a and if_b in ns_b. An
        IPv6 address skips duplicate address detection, which would keep it
        unusable for a second or two."""
        run(["ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b])
        for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            self.ns(ns, ["ip", "addr", "add", addr, "dev", ifname] + (["nodad"] if ":" in addr else []))
            self.ns(ns, ["ip", "link", "set", ifname, "up"])

    def ns(self, name, args, check=True, timeout=30, **kwargs):
        return run(["ip", "netns", "exec", name] + args, check=check, timeout=timeout, **kwargs)

    def start(self, name, args, stdout=subprocess.PIPE, **kwargs):
        """Starts a process in the namespace; a chatty one should get a file as stdout."""
        process = subprocess.Popen(["ip", "netns", "exec", name] + args, stdout=stdout,
                                   stderr=subprocess.STDOUT, text=True, **kwargs)
        self.processes.append(process)
        return process

    def listener(self, name, address, port):
        """A TCP listener in the namespace that answers "hello" to every connection; an
        address with a colon is IPv6."""
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(8); print('ready', flush=True)\n"
                "while True:\n"
                "    c,_=s.accept(); c.sendall(b'hello'); c.close()\n")
        process = self.start(name, [sys.executable, "-c", code, address, str(port)])
        line = process.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("listener in %s did not start: %s" % (name, line))
        return process

    def connects(self, name, address, port, timeout=1.5):
        """True when a client in the namespace reaches the listener (and reads its greeting)."""
        code = ("import socket,sys\n"
                "try:\n"
                "    c=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))\n"
                "    sys.exit(0 if c.recv(5)==b'hello' else 1)\n"
                "except OSError:\n"
                "    sys.exit(1)\n")
        result = self.ns(name, [sys.executable, "-c", code, address, str(port), str(timeout)], check=False)
        return result.returncode == 0

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if process.stdout is not None:
                process.stdout.close()
        self.processes = []
        for name in reversed(self.namespaces):
            run(["ip", "netns", "del", name], check=False)
        self.namespaces = []


def router_lab(lab, lan_pc, lan_router, wan_router, wan_outside):
    """Three namespaces of `lab` in a row: "pc" (pc0, lan_pc) -- (lan0,
    lan_router) "router" (wan0, wan_router) -- (out0, wan_outside)
    "outside"; addresses are /24 and the PC's default route is the router.
    Answers (pc, router, outside)."""
    pc = lab.namespace("pc")
    router = lab.namespace("router")
    outside = lab.namespace("outside")
    lab.link(pc, "pc0", lan_pc + "/24", router, "lan0", lan_router + "/24")
    lab.link(router, "wan0", wan_router + "/24", outside, "out0", wan_outside + "/24")
    lab.ns(pc, ["ip", "route", "add", "default", "via", lan_router])
    return pc, router, outside


def start_miniupnpd(lab, router, rules, conf_text, work):
    """Forwarding and the nftables `rules` in the router namespace, then
    miniupnpd in the foreground with `conf_text` as its configuration, its
    output in a file in `work`. Answers (process, log path)."""
    lab.ns(router, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
    lab.ns(router, ["nft", "-f", "-"], input=rules)
    miniupnpd = shutil.which("miniupnpd") or "/usr/sbin/miniupnpd"
    conf = os.path.join(work, "miniupnpd.conf")
    with open(conf, "w", encoding="ascii") as out:
        out.write(conf_text)
    log_path = os.path.join(work, "miniupnpd.log")
    with open(log_path, "w", encoding="utf-8") as log:
        daemon = lab.start(router, [miniupnpd, "-d", "-f", conf, "-P", os.path.join(work, "miniupnpd.pid")],
                           stdout=log)
    return daemon, log_path


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
