#!/usr/bin/env python3
"""SsdpAnnouncer on a LAN of three network namespaces on one bridge, "proxy"
(10.77.0.1), "tv" (10.77.0.2) and "other" (10.77.0.3): gssdp-discover on the
TV finds the announced device with its LOCATION, from the NOTIFYs and from the answer to
its own M-SEARCH, and sees the byebye when the announcer ends; the NOTIFYs
come with a TTL of 2; a host outside the allow check (10.77.0.3) gets no
answer to a M-SEARCH that 10.77.0.2 gets one to, and without an allow check
one of another subnet (10.78.0.3) gets none either. Skipped (77) without root,
namespaces or gssdp-discover (scripts/install-deps installs gupnp-tools).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_lab  # noqa: E402
from netns_lab import check  # noqa: E402

PROXY = "10.77.0.1"
TV = "10.77.0.2"
STRANGER = "10.77.0.3"
OTHER_SUBNET = "10.78.0.3"
UDN = "uuid:5a1b2c3d-0000-5000-8000-00000000a11e"
LOCATION = "http://%s:8200/rootDesc.xml" % PROXY
DEVICE_TYPE = "urn:schemas-upnp-org:device:MediaServer:1"
SERVICES = ["urn:schemas-upnp-org:service:ContentDirectory:1",
            "urn:schemas-upnp-org:service:ConnectionManager:1"]

# Run inside the TV namespace: the group joined on tv0, every datagram for the
# given seconds printed with the TTL it came with, one line each.
LISTEN = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("239.255.255.250") + socket.inet_aton(sys.argv[1]))
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s.settimeout(max(0.05, end - time.monotonic()))
    try:
        data, ancillary, _, peer = s.recvmsg(8192, socket.CMSG_SPACE(4))
    except socket.timeout:
        break
    ttl = -1
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == 2:  # IP_TTL
            ttl = struct.unpack("i", value[:4])[0]
    print("%s ttl=%d %r" % (peer[0], ttl, data.decode("latin-1")), flush=True)
"""

# Run inside the TV namespace: a multicast M-SEARCH from the given address,
# every answer within the given seconds printed, one line each.
SEARCH = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
s.sendto(("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
          "ST: %s\r\nMX: 1\r\n\r\n" % sys.argv[2]).encode(), ("239.255.255.250", 1900))
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    s.settimeout(max(0.05, end - time.monotonic()))
    try:
        data, peer = s.recvfrom(8192)
    except socket.timeout:
        break
    print("%s %r" % (peer[0], data.decode("latin-1")), flush=True)
"""


def discover_entries(output):
    """gssdp-discover's report as (kind, USN, Location) triples."""
    entries = []
    kind = usn = None
    for line in output.splitlines():
        text = line.strip()
        if text.startswith("resource available") or text.startswith("resource unavailable"):
            kind = "available" if "unavailable" not in text else "unavailable"
            usn = None
        elif text.startswith("USN:") and kind:
            usn = text[4:].strip()
            if kind == "unavailable":
                entries.append((kind, usn, None))
        elif text.startswith("Location:") and kind == "available":
            entries.append((kind, usn, text[9:].strip()))
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    tool = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "tests", "ssdp_announce_tool")
    if not os.path.exists(tool):
        print("SKIP: %s not built" % tool)
        return netns_lab.SKIP
    discover = shutil.which("gssdp-discover")
    if discover is None:
        print("SKIP: gssdp-discover not installed (scripts/install-deps installs gupnp-tools)")
        return netns_lab.SKIP
    netns_lab.skip_unless_namespaces_work()

    lab = netns_lab.Lab()
    work = tempfile.mkdtemp(prefix="obgw-ssdp-")
    try:
        # One LAN: a bridge in the proxy's namespace (its address on the bridge) with the TV and the
        # stranger on ports of it, each a namespace of its own (gssdp-discover picks an address of its own).
        proxy = lab.namespace("ssdpproxy")
        tv = lab.namespace("ssdptv")
        stranger = lab.namespace("ssdpother")
        lab.ns(proxy, ["ip", "link", "add", "br0", "type", "bridge"])
        lab.ns(proxy, ["ip", "addr", "add", PROXY + "/24", "dev", "br0"])
        lab.ns(proxy, ["ip", "link", "set", "br0", "up"])
        for ns, port, ifname, address in ((tv, "ptv", "tv0", TV), (stranger, "pst", "st0", STRANGER)):
            netns_lab.run(["ip", "link", "add", port, "netns", proxy, "type", "veth", "peer", "name", ifname,
                           "netns", ns])
            lab.ns(proxy, ["ip", "link", "set", port, "master", "br0"])
            lab.ns(proxy, ["ip", "link", "set", port, "up"])
            lab.ns(ns, ["ip", "addr", "add", address + "/24", "dev", ifname])
            lab.ns(ns, ["ip", "link", "set", ifname, "up"])

        listener = lab.start(tv, [sys.executable, "-c", LISTEN, TV, "4"])
        line = listener.stdout.readline().strip()
        check(line == "ready", "a group listener on the TV (%s)" % line)
        # The discoverer starts first, so that it hears the NOTIFYs of the start.
        early_log = open(os.path.join(work, "discover-early.log"), "w+", encoding="utf-8")
        early = lab.start(tv, [discover, "-i", "tv0", "-n", "3", "-m", "available"], stdout=early_log)
        time.sleep(0.5)

        device = ",".join([UDN, LOCATION, DEVICE_TYPE] + SERVICES)
        announcer = lab.start(proxy, [tool, "--address", PROXY, "--allow", TV + "/32", "--device", device])
        line = announcer.stdout.readline().strip()
        if not check(line == "ready", "the announcer starts on %s (%s)" % (PROXY, line)):
            return netns_lab.summary()

        heard = listener.communicate(timeout=15)[0]
        notifies = [entry for entry in heard.splitlines() if "NTS: ssdp:alive" in entry]
        check(len(notifies) == 3 * (3 + len(SERVICES)),
              "three copies of each of the %d NOTIFYs (%d heard)" % (3 + len(SERVICES), len(notifies)))
        check(bool(notifies) and all(entry.startswith(PROXY + " ttl=2 ") for entry in notifies),
              "every NOTIFY from %s with a TTL of 2" % PROXY)
        check(any("SERVER: Linux/" in entry and "UPnP/1.0 obgw-client/0.1" in entry for entry in notifies),
              "the SERVER header names the client")

        early.wait(timeout=15)
        early_log.seek(0)
        seen = discover_entries(early_log.read())
        check((("available", UDN + "::upnp:rootdevice", LOCATION) in seen),
              "gssdp-discover on the TV hears the root device at %s from the start's NOTIFYs" % LOCATION)
        for target in [DEVICE_TYPE] + SERVICES:
            check(("available", UDN + "::" + target, LOCATION) in seen, "gssdp-discover hears %s" % target)

        # Late: the announcements are over, so what it finds comes from the answer to its M-SEARCH; it
        # is still listening when the announcer ends.
        late_log = open(os.path.join(work, "discover-late.log"), "w+", encoding="utf-8")
        late = lab.start(tv, [discover, "-i", "tv0", "-n", "12", "-t", DEVICE_TYPE, "-m", "all"], stdout=late_log)
        time.sleep(3)

        searches = {}
        for ns, source in ((tv, TV), (stranger, STRANGER)):
            result = lab.ns(ns, [sys.executable, "-c", SEARCH, source, "upnp:rootdevice", "2.5"], timeout=15)
            searches[source] = result.stdout.splitlines()
        check(len(searches[TV]) == 1 and "USN: %s::upnp:rootdevice" % UDN in searches[TV][0] and
              searches[TV][0].startswith(PROXY + " "), "an allowed asker (%s) gets one answer" % TV)
        check(searches[STRANGER] == [], "an asker outside the allow check (%s) gets none: %s" %
              (STRANGER, searches[STRANGER]))

        announcer.send_signal(signal.SIGTERM)
        ended = announcer.communicate(timeout=10)[0]
        check(announcer.returncode == 0, "the announcer ends at SIGTERM (%s)" % ended.strip())
        check(ended.strip().endswith("ignored 1"), "the announcer left the stranger's search alone, and only it")
        late.wait(timeout=15)
        late_log.seek(0)
        late_text = late_log.read()
        late_seen = discover_entries(late_text)
        check(("available", UDN + "::" + DEVICE_TYPE, LOCATION) in late_seen,
              "a later gssdp-discover finds the device through its M-SEARCH")
        check(any(kind == "unavailable" and usn == UDN + "::" + DEVICE_TYPE for kind, usn, _ in late_seen),
              "gssdp-discover sees the byebye when the announcer ends")
        early_log.close()
        late_log.close()

        # Without an allow check the interface's subnet is the default: the TV is answered, an address of
        # another subnet on the same link is not (counted, since an answer could not reach it anyway).
        lab.ns(stranger, ["ip", "addr", "add", OTHER_SUBNET + "/24", "dev", "st0"])
        announcer = lab.start(proxy, [tool, "--address", PROXY, "--device", device])
        check(announcer.stdout.readline().strip() == "ready", "the announcer starts again, without --allow")
        answered = lab.ns(tv, [sys.executable, "-c", SEARCH, TV, "upnp:rootdevice", "2.5"], timeout=15)
        check(len(answered.stdout.splitlines()) == 1, "the TV on the interface's subnet is answered")
        lab.ns(stranger, [sys.executable, "-c", SEARCH, OTHER_SUBNET, "upnp:rootdevice", "1.5"], timeout=15)
        announcer.send_signal(signal.SIGTERM)
        ended = announcer.communicate(timeout=10)[0]
        check(ended.strip().endswith("answers 1 ignored 1"),
              "the search from %s, outside the subnet, is left alone (%s)" % (OTHER_SUBNET, ended.strip()))
        return netns_lab.summary()
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
