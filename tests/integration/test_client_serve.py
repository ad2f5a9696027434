#!/usr/bin/env python3
"""`obgw-client serve` between real players and a real media server, all on
loopback: minidlna with a library made by ffmpeg (an MP4 whose index comes
after its data, an MKV large enough for a long download, an MP3, a JPEG) and
a small fake media server whose answers name absolute URLs, both found by the
real obgw's SSDP search; one serve process for the whole class.

ffprobe, ffmpeg, mpv and curl read the files through the proxy (streams,
durations, a frame decoded after a seek, Range answers byte for byte, 416
past the end); ContentDirectory Browse answers and descriptions name only
the proxy; the index page, servers.json and the M3U playlists; 32 parallel
requests beside one large download; a session that lapses while serve is
stopped, a gateway restart between and during requests (502 while it is
down), a player that goes away mid-body; Logout on SIGINT and SIGTERM with
exit status 0 and a summary, the local ports kept in the state file; --allow
and a listen address other than loopback.

Skipped, with the reason, where minidlna, ffmpeg, ffprobe, mpv or curl cannot
run here, or where SSDP on loopback does not reach the media servers."""

import concurrent.futures
import hashlib
import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_login_relay  # noqa: E402
import test_relay_ports  # noqa: E402
from gateway_client import Client, Connection  # noqa: E402

BIN = None
# Short, so that a lapse can be had within the test; serve must renew well within it.
SESSION_TIMEOUT = 5

SERVING = re.compile(r'^obgw-client: serving "(.*)" at http://([^/]+):(\d+)/ \(port (\d+) on the gateway\'s PC\)$')
# Either line may go on with more after what is matched here.
LISTENING = re.compile(r"^obgw-client: listening on http://([^/]+):(\d+)/(?: |$)")
SUMMARY = re.compile(r"^obgw-client: served (\d+) requests?, ([^,]+), (\d+) errors?(?:,|$)")

# The sample library: file name, ffmpeg's arguments before the output.
LAVFI = ["-f", "lavfi", "-i"]
LIBRARY = [
    # 60 s whose "moov" is written last (no +faststart): a player must ask for the end first.
    ("movie.mp4", LAVFI + ["testsrc=size=160x120:rate=25:duration=60"] + LAVFI + ["sine=frequency=440:duration=60"]
     + ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"]),
    # Noise keeps it from compressing: some 14 MB, the large download.
    ("show.mkv", LAVFI + ["testsrc=size=320x240:rate=25:duration=30,noise=alls=30:allf=t"]
     + LAVFI + ["sine=frequency=660:duration=30"] + ["-c:v", "mpeg4", "-q:v", "3", "-c:a", "libvorbis", "-shortest"]),
    ("tone.mp3", LAVFI + ["sine=frequency=330:duration=20"] + ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("picture.jpg", LAVFI + ["testsrc=size=320x240"] + ["-frames:v", "1"]),
]
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
UPNP_CLASS = "{urn:schemas-upnp-org:metadata-1-0/upnp/}class"
# With one media folder, minidlna's "Browse Folders" container holds its files.
FOLDER_ID = "64"


def run(command, timeout=180):
    """(exit status, standard output and error together) of a command that ends by itself."""
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def request(port, method="GET", path="/", body=None, headers=None, source=None, timeout=120):
    """One request on a connection of its own: (status, headers by lower-case name, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=None if source is None else (source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        conn.close()


def with_one_retry(attempt):
    """attempt() (answers true when it worked), tried a second time where the first failed: a
    request that meets the moment serve finds its session gone may fail once."""
    try:
        if attempt():
            return True
    except (OSError, http.client.HTTPException):
        pass
    return attempt()


def top_level_atoms(path):
    """[(type, offset)] of an MP4 file's top-level boxes."""
    atoms = []
    with open(path, "rb") as f:
        offset = 0
        while True:
            f.seek(offset)
            head = f.read(16)
            if len(head) < 8:
                return atoms
            size, kind = struct.unpack(">I4s", head[:8])
            if size == 1:
                size = struct.unpack(">Q", head[8:16])[0]
            atoms.append((kind.decode("latin-1"), offset))
            if size < 8:
                return atoms
            offset += size


def probe(target):
    """What ffprobe reads of a file or URL: (exit status, the format's duration and the streams, or its output)."""
    code, out = run(["ffprobe", "-v", "error", "-show_entries",
                     "format=duration:stream=codec_type,codec_name,width,height,sample_rate,channels",
                     "-of", "json", target])
    if code != 0:
        return code, out
    parsed = json.loads(out)
    return 0, {"duration": parsed["format"].get("duration"), "streams": parsed["streams"]}


def frame_hash(target, seconds):
    """The MD5 of the first video frame at `seconds`, decoded to rgb24: (exit status, hash line or output)."""
    code, out = run(["ffmpeg", "-v", "error", "-ss", str(seconds), "-i", target, "-map", "0:v:0", "-frames:v", "1",
                     "-pix_fmt", "rgb24", "-f", "framemd5", "-"])
    lines = [line for line in out.splitlines() if line and not line.startswith("#")]
    return (code, lines[-1]) if code == 0 and lines else (code or 1, out)


def mpv(*arguments):
    """mpv without a window, sound, configuration or a URL helper: (exit status, output)."""
    return run(["mpv", "--no-config", "--ytdl=no", "--input-terminal=no", "--vo=null", "--ao=null", *arguments])


def browse_body(object_id):
    return (test_login_relay.BROWSE % object_id).encode()


BROWSE_HEADERS = {"Content-Type": 'text/xml; charset="utf-8"',
                  "SOAPAction": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'}


def didl_items(answer):
    """The items of a Browse answer: [(upnp class, [res URL, ...])]."""
    result = ET.fromstring(answer).find(".//Result")
    didl = ET.fromstring(result.text)
    return [(item.findtext(UPNP_CLASS), [res.text for res in item.findall(DIDL + "res")])
            for item in didl.findall(DIDL + "item")]


class Serve:
    """One `obgw-client serve` process; its standard error is read as it comes."""

    def __init__(self, credentials, gateway_port, listen, state, folder, extra=()):
        self.lines = []
        self.changed = threading.Condition()
        self.stdout = open(os.path.join(folder, "serve-%d.out" % time.monotonic_ns()), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "obgw-client"), "--credentials", credentials, "--host", "127.0.0.1", "--port",
             str(gateway_port), "serve", "--listen", listen, "--state", state, "--verbose", *extra],
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def text(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_for(self, condition, what, timeout=60):
        """The first true answer of condition(lines) within `timeout` seconds; fails at once when serve ends."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = condition(list(self.lines))
                if found:
                    return found
                if self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("serve ended (%s) before %s; stderr:\n%s"
                                         % (self.proc.returncode, what, "\n".join(self.lines)))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s within %d s; stderr:\n%s" % (what, timeout, "\n".join(self.lines)))
                self.changed.wait(min(left, 0.5))

    def wait_for_line(self, pattern, what, timeout=60):
        return self.wait_for(lambda lines: next((m for m in map(pattern.match, lines) if m), None), what, timeout)

    def started(self, remote_ports):
        """Waits for the listening line and a serving line for each of `remote_ports`:
        ((host, base port), {remote port: (name, (host, local port))})."""
        listening = self.wait_for_line(LISTENING, "listening line")

        def served(lines):
            found = {int(m.group(4)): (m.group(1), (m.group(2), int(m.group(3))))
                     for m in map(SERVING.match, lines) if m}
            return found if all(port in found for port in remote_ports) else None
        servers = self.wait_for(served, "serving lines for ports %s" % sorted(remote_ports), timeout=30)
        return (listening.group(1), int(listening.group(2))), servers

    def stop(self, signum=signal.SIGTERM, timeout=60):
        """Sends `signum` and waits for the end: (exit status, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = "still running %d s after signal %d (killed)" % (timeout, signum)
        self.reader.join(timeout=10)
        self.proc.stderr.close()
        self.stdout.close()
        return status, self.text()


def fake_description(fake, other_port, unused_port):
    """The fake server's description: absolute URLs naming its own port (on two hosts), another relayed
    server's port, and a port that nothing relays to."""
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<URLBase>http://127.0.0.1:%d/</URLBase><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>%s</friendlyName><presentationURL>http://localhost:%d/ui</presentationURL>"
            "<iconList><icon><url>http://127.0.0.1:%d/icons/sm.png</url></icon></iconList>"
            "<serviceList><service><controlURL>http://127.0.0.1:%d/ctl</controlURL></service></serviceList>"
            "</device></root>" % (fake.port, html.escape(fake.name, quote=False), fake.port, other_port,
                                  unused_port))


class MediaHandler(test_relay_ports.Handler):
    """The fake media server's answers: a description and a redirect that name absolute URLs, and a POST
    echoed with the Host it came with."""

    def answer(self, body, kind="text/plain", status=200, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.answer(self.server.description.encode(), "text/xml; charset=utf-8")
        elif self.path == "/moved":
            self.answer(b"moved", status=302,
                        extra=[("Location", "http://media-pc.invalid:%d/landing?from=moved" % self.server.port)])
        else:
            self.answer(("%s %s" % (self.server.name, self.path)).encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(b"%s %d %s" % (self.headers.get("Host", "").encode(), len(body),
                                    hashlib.sha256(body).hexdigest().encode()))


class ServeFixture(unittest.TestCase):
    """minidlna serving `library` (made by ffmpeg), the fake server, the real gateway and one serve process for
    the class; the players' tests below and the web page's test (test_client_serve_page.py) build on it."""
    serve = None
    library = LIBRARY
    tools = ("ffmpeg", "ffprobe", "mpv", "curl")

    @classmethod
    def setUpClass(cls):
        for tool in cls.tools:
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/install-deps)" % tool)
        program = shutil.which("minidlnad") or "/usr/sbin/minidlnad"
        if not os.path.exists(program):
            raise unittest.SkipTest("minidlna is not installed (Debian package minidlna; scripts/install-deps)")
        cls.folder = tempfile.mkdtemp(prefix="obgw-serve-")
        cls.cleanups = [lambda: shutil.rmtree(cls.folder, True)]
        try:
            cls.make_library()
            cls.start_minidlna(program)
            cls.fake = test_relay_ports.FakeMediaServer("fake")
            cls.cleanups.append(cls.fake.close)
            cls.fake.RequestHandlerClass = MediaHandler
            cls.fake.name = "obgw serve fake & <co> %d" % cls.fake.port
            cls.unused_port = gateway_fixture.free_port()
            cls.fake.description = fake_description(cls.fake, cls.dlna_port, cls.unused_port)
            cls.gw = gateway_fixture.RelayGateway(BIN, session_timeout=SESSION_TIMEOUT)
            cls.cleanups.append(cls.gw.cleanup)
            cls.credentials, _ = cls.gw.add_client("viewer")
            cls.guest, _ = cls.gw.add_client("guest")
            cls.probe_client = Client(cls.gw.add_client("probe")[1])
            cls.gw.start()
            cls.require_listed()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.base = gateway_fixture.free_port()
        cls.state = os.path.join(cls.folder, "viewer.serve")
        cls.local = None

    @classmethod
    def tearDownClass(cls):
        if cls.serve is not None:
            cls.serve.stop()
            cls.serve = None
        for cleanup in reversed(cls.cleanups):
            cleanup()

    @classmethod
    def make_library(cls):
        cls.media = os.path.join(cls.folder, "media")
        os.mkdir(cls.media)
        cls.files = {}
        for name, arguments in cls.library:
            path = os.path.join(cls.media, name)
            code, out = run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments, path])
            if code != 0:
                raise unittest.SkipTest("ffmpeg could not make %s here: %s" % (name, out[-500:]))
            cls.files[os.path.splitext(name)[1]] = path
        if ".mp4" not in cls.files:
            return
        atoms = dict(top_level_atoms(cls.files[".mp4"]))
        assert atoms.get("moov", 0) > atoms.get("mdat", 1 << 62), "the MP4's index is not at its end: %r" % atoms
        cls.moov_offset = atoms["moov"]
        code, out = mpv("--length=0.5", cls.files[".mp4"])
        if code != 0:
            raise unittest.SkipTest("mpv cannot play a local file here (exit %d): %s" % (code, out[-500:]))

    @classmethod
    def start_minidlna(cls, program):
        cls.dlna_port = gateway_fixture.free_port()
        cls.dlna_name = "obgw serve test %d" % cls.dlna_port
        config = os.path.join(cls.folder, "minidlna.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("port=%d\nnetwork_interface=lo\nmedia_dir=%s\ndb_dir=%s\nlog_dir=%s\nfriendly_name=%s\n"
                    "inotify=no\nnotify_interval=60\n" % (cls.dlna_port, cls.media, cls.folder, cls.folder,
                                                          cls.dlna_name))
        cls.dlna_log = os.path.join(cls.folder, "minidlna.out")
        log = open(cls.dlna_log, "wb")
        cls.cleanups.append(log.close)
        # -d: in the foreground, logging every request head (Range lines included) on standard output.
        cls.dlna = subprocess.Popen([program, "-f", config, "-d", "-P", os.path.join(cls.folder, "pid")],
                                    stdout=log, stderr=subprocess.STDOUT)
        cls.cleanups.append(cls.stop_minidlna)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if cls.dlna.poll() is not None:
                raise unittest.SkipTest("minidlna could not run here (exit %d)" % cls.dlna.returncode)
            try:
                status, _, answer = request(cls.dlna_port, "POST", "/ctl/ContentDir", browse_body(FOLDER_ID),
                                            BROWSE_HEADERS, timeout=10)
                items = didl_items(answer) if status == 200 else []
                if len(items) == len(cls.library):
                    # The paths of the files' main res URLs: the same on minidlna's port and the proxy's.
                    cls.paths = {os.path.splitext(res[0].split("?")[0])[1]: "/" + res[0].split("/", 3)[3]
                                 for _, res in items}
                    return
            except (OSError, http.client.HTTPException, ET.ParseError):
                pass
            time.sleep(0.2)
        raise unittest.SkipTest("minidlna did not serve its media folder within 30 s")

    @classmethod
    def stop_minidlna(cls):
        cls.dlna.terminate()
        try:
            cls.dlna.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.dlna.kill()
            cls.dlna.wait()

    @classmethod
    def require_listed(cls):
        """Both media servers in the gateway's own device list, or the class is skipped: serve lists what
        that search finds, and a loopback without multicast finds nothing."""
        wanted = ["http://127.0.0.1:%d/rootDesc.xml\t%s\n" % (port, name)
                  for port, name in ((cls.dlna_port, cls.dlna_name), (cls.fake.port, cls.fake.name))]
        devices = ""
        for _ in range(3):
            conn = Connection(cls.gw.port)
            try:
                answer = cls.probe_client.login(conn)
                assert answer["Result"] == "200", answer
                devices = conn.control("GetDeviceList")["DeviceList"].replace("\\n", "\n").replace("\\\\", "\\")
                conn.control("Logout")
            finally:
                conn.close()
            if all(entry in devices for entry in wanted):
                return
        raise unittest.SkipTest("SSDP on loopback does not reach the media servers here: %r" % devices)

    # --- the serve process shared by the tests ---

    @classmethod
    def start_serve(cls):
        cls.serve = Serve(cls.credentials, cls.gw.port, "127.0.0.1:%d" % cls.base, cls.state, cls.folder)
        try:
            listening, servers = cls.serve.started([cls.dlna_port, cls.fake.port])
        except AssertionError:
            cls.serve.stop()
            cls.serve = None
            raise
        assert listening == ("127.0.0.1", cls.base), (listening, cls.base)
        assert all(servers[port][1][0] == "127.0.0.1" for port in servers), servers
        local = {port: servers[port][1][1] for port in (cls.dlna_port, cls.fake.port)}
        # A new run keeps the local ports of the last, so bookmarks and players' lists still work.
        assert cls.local in (None, local), "local ports changed from %r to %r" % (cls.local, local)
        cls.local = local
        cls.names = {port: servers[port][0] for port in local}

    def setUp(self):
        if type(self).serve is None:
            self.start_serve()

    def tearDown(self):
        serve = type(self).serve
        if serve is not None and serve.proc.poll() is not None:
            type(self).serve = None
            self.fail("serve ended (%s) during the test; stderr:\n%s" % (serve.proc.returncode, serve.stop()[1]))

    def end_serve(self, signum):
        """Ends the shared serve with `signum`: its standard error (the next test starts another)."""
        serve, type(self).serve = type(self).serve, None
        status, err = serve.stop(signum)
        self.assertEqual(status, 0, err)
        return err

    # --- helpers ---

    @property
    def dlna_local(self):
        return self.local[self.dlna_port]

    def proxy_url(self, path):
        return "http://127.0.0.1:%d%s" % (self.dlna_local, path)

    def browse(self, object_id):
        status, headers, answer = request(self.dlna_local, "POST", "/ctl/ContentDir", browse_body(object_id),
                                          BROWSE_HEADERS)
        self.assertEqual(status, 200, answer[:500])
        return answer

    def item_urls(self):
        """{file extension: the main res URL of that file's item} as a Browse through the proxy names them."""
        urls = {}
        for _, resources in didl_items(self.browse(FOLDER_ID)):
            urls[os.path.splitext(resources[0].split("?")[0])[1]] = resources[0]
        self.assertEqual(urls, {ext: self.proxy_url(path) for ext, path in self.paths.items()})
        return urls

    def file_bytes(self, extension):
        with open(self.files[extension], "rb") as f:
            return f.read()

    def dlna_log_size(self):
        return os.path.getsize(self.dlna_log)

    def range_starts_logged(self, since, path):
        """The first bytes of the Range requests for `path` that minidlna logged after offset `since`."""
        with open(self.dlna_log, "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", "replace")
        starts = []
        for block in text.split("HTTP REQUEST: ")[1:]:
            head = block.replace("\r", "").split("\n\n")[0]
            if head.startswith("GET %s " % path):
                starts += [int(m) for m in re.findall(r"^Range: bytes=(\d+)-", head, re.MULTILINE)]
        return starts

    def curl(self, url, byte_range):
        """curl -r: (status, headers, body)."""
        head, body = os.path.join(self.folder, "curl.head"), os.path.join(self.folder, "curl.body")
        code, out = run(["curl", "-s", "-S", "--max-time", "120", "-r", byte_range, "-D", head, "-o", body,
                         "-w", "%{http_code}", url])
        self.assertEqual(code, 0, out)
        with open(head, encoding="latin-1") as f:
            headers = dict(line.rstrip("\r\n").lower().split(": ", 1) for line in f if ": " in line)
        with open(body, "rb") as f:
            return int(out.strip()), headers, f.read()

    def ranged_get(self, extension, start, length):
        """A Range GET through the proxy; answers whether it came back whole and right."""
        status, _, body = request(self.dlna_local, path=self.paths[extension],
                                  headers={"Range": "bytes=%d-%d" % (start, start + length - 1)})
        return status == 206 and body == self.file_bytes(extension)[start:start + length]

    def download(self, extension):
        """The whole file through the proxy: (status, SHA-256 of the body)."""
        status, _, body = request(self.dlna_local, path=self.paths[extension])
        return status, hashlib.sha256(body).hexdigest()

    def client_events(self, event_id):
        return sum(1 for e in self.gw.events() if e["id"] == event_id and e["strings"][:1] == ["viewer"])

    def wait_for_events(self, event_id, more_than, what):
        self.gw.wait_for(lambda: self.client_events(event_id) > more_than, what, timeout=SESSION_TIMEOUT + 60)

    def assert_served_again(self):
        """A Range GET through the proxy succeeds, at the second try at most."""
        self.assertTrue(with_one_retry(lambda: self.ranged_get(".mp4", 4096, 8192)), self.serve.text()[-3000:])



class ClientServeTest(ServeFixture):
    """Players through the proxy: ffprobe, ffmpeg, mpv and curl."""


    def test_players_read_the_files_through_the_proxy(self):
        urls = self.item_urls()
        for extension, url in sorted(urls.items()):
            with self.subTest(file=extension):
                self.assertTrue(url.startswith("http://127.0.0.1:%d/" % self.dlna_local), url)
                since = self.dlna_log_size()
                code, seen = probe(url)
                self.assertEqual((code, seen), probe(self.files[extension]))
                if extension == ".mp4":
                    # The index after the data was fetched with a Range request for the file's end.
                    starts = self.range_starts_logged(since, self.paths[extension])
                    self.assertTrue([s for s in starts if s >= self.moov_offset], starts)
        for extension in (".mp4", ".mkv"):
            with self.subTest(frame=extension):
                self.assertEqual(frame_hash(urls[extension], 30), frame_hash(self.files[extension], 30))
                code, out = mpv("--start=50%", "--length=2", urls[extension])
                self.assertEqual(code, 0, out[-2000:])

        content = self.file_bytes(".mp4")
        size = len(content)
        # Not 0-0: minidlna itself takes an end of 0 for no end.
        for first, last in ((0, 1), (100, 199), (self.moov_offset, size - 1), (size - 100, None)):
            with self.subTest(range=(first, last)):
                byte_range = "%d-%s" % (first, "" if last is None else last)
                status, headers, body = self.curl(urls[".mp4"], byte_range)
                end = size - 1 if last is None else last
                self.assertEqual((status, headers.get("content-range")), (206, "bytes %d-%d/%d" % (first, end, size)))
                self.assertTrue(body == content[first:end + 1], "%d bytes" % len(body))
        status, _, _ = self.curl(urls[".mp4"], "%d-%d" % (size + 10, size + 20))
        self.assertEqual(status, 416)
        status, headers, body = request(self.dlna_local, "HEAD", self.paths[".mp4"])
        self.assertEqual((status, headers.get("content-length"), body), (200, str(size), b""))

        # --verbose: a line for each request, this one too.
        path = "/obgw-verbose-probe-%s" % os.urandom(4).hex()
        self.assertEqual(request(self.dlna_local, path=path)[0], 404)
        self.serve.wait_for(lambda lines: any(path in line for line in lines), "a --verbose line for " + path)

    def test_listings_and_browse_answers_name_only_the_proxy(self):
        dlna, fake = self.local[self.dlna_port], self.local[self.fake.port]
        self.assertEqual(self.names, {self.dlna_port: self.dlna_name, self.fake.port: self.fake.name})
        with open(self.state, encoding="utf-8") as f:
            pairs = [tuple(map(int, line.split())) for line in f if line.strip() and not line.startswith("#")]
        self.assertLessEqual({(self.dlna_port, dlna), (self.fake.port, fake)}, set(pairs), pairs)

        status, _, body = request(self.base, path="/servers.json")
        self.assertEqual(status, 200)
        listed = {entry["port"]: entry for entry in json.loads(body)}
        for remote, local in ((self.dlna_port, dlna), (self.fake.port, fake)):
            expected = {"name": self.names[remote], "port": remote, "url": "http://127.0.0.1:%d/" % local,
                        "description": "http://127.0.0.1:%d/rootDesc.xml" % local,
                        "playlist": "http://127.0.0.1:%d/%d/playlist.m3u" % (self.base, remote)}
            entry = listed.get(remote, {})
            self.assertEqual({name: entry.get(name) for name in expected}, expected, listed)
        # The web page is the same bytes for everyone (cached, its names come from /api/servers as text); the
        # API lists each server with its local address, the fake one (no ContentDirectory) as not browsable.
        status, headers, page = request(self.base, path="/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers.get("content-type", ""))
        self.assertIn("max-age=", headers.get("cache-control", ""))
        self.assertIn("script-src 'self'", headers.get("content-security-policy", ""))
        self.assertNotIn(self.names[self.fake.port].encode(), page)
        status, _, again = request(self.base, path="/", headers={"If-None-Match": headers.get("etag", "")})
        self.assertEqual((status, again), (304, b""))
        status, _, body = request(self.base, path="/api/servers")
        self.assertEqual(status, 200, body)
        listed = {entry["port"]: entry for entry in json.loads(body)["servers"]}
        for remote, local, browse in ((self.dlna_port, dlna, True), (self.fake.port, fake, False)):
            entry = listed.get(remote, {})
            self.assertEqual((entry.get("name"), entry.get("url"), entry.get("browse")),
                             (self.names[remote], "http://127.0.0.1:%d/" % local, browse), listed)

        # The Browse answer: every res URL names the proxy's port, and each main one plays.
        answer = self.browse(FOLDER_ID)
        self.assertNotIn(b":%d/" % self.dlna_port, answer)
        items = didl_items(answer)
        self.assertEqual(len(items), len(LIBRARY))
        for kind, resources in items:
            for url in resources:
                self.assertTrue(url.startswith("http://127.0.0.1:%d/" % dlna), url)
            with self.subTest(item=resources[0]):
                code, seen = probe(resources[0])
                self.assertEqual(code, 0, seen)
                self.assertTrue(seen["streams"], seen)

        # The playlist of the folder: every audio and video item, the first played and the rest after it.
        status, _, playlist = request(self.base, path="/%d/playlist.m3u?id=%s" % (self.dlna_port, FOLDER_ID))
        self.assertEqual(status, 200)
        lines = playlist.decode("utf-8").splitlines()
        self.assertEqual(lines[0], "#EXTM3U")
        entries = [line for line in lines if line and not line.startswith("#")]
        playable = {resources[0] for kind, resources in items if kind.startswith(("object.item.audioItem",
                                                                                  "object.item.videoItem"))}
        self.assertEqual(len(playable), 3, items)
        self.assertLessEqual(playable, set(entries), entries)
        for url in entries:
            self.assertTrue(url.startswith("http://127.0.0.1:%d/" % dlna), url)
        code, out = mpv("--playlist=" + "http://127.0.0.1:%d/%d/playlist.m3u?id=%s" % (self.base, self.dlna_port,
                                                                                      FOLDER_ID),
                        "--playlist-start=0", "--length=1", "--idle=no")
        self.assertEqual(code, 0, out[-3000:])
        self.assertIn("Playing: " + entries[0], out)
        # Without an id: the root container, which holds only containers.
        status, _, playlist = request(self.base, path="/%d/playlist.m3u" % self.dlna_port)
        self.assertEqual((status, playlist.decode("utf-8").splitlines()[:1]), (200, ["#EXTM3U"]))

        # The fake server's description and redirect: URLs naming a relayed port, on whatever host, name the
        # proxy; another port stays as it was. Content-Length follows the new length.
        status, _, description = request(fake, path="/rootDesc.xml")
        self.assertEqual(status, 200)
        expected = self.fake.description
        for old, new in (("127.0.0.1:%d/" % self.fake.port, "127.0.0.1:%d/" % fake),
                         ("localhost:%d/" % self.fake.port, "127.0.0.1:%d/" % fake),
                         ("127.0.0.1:%d/" % self.dlna_port, "127.0.0.1:%d/" % dlna)):
            expected = expected.replace(old, new)
        self.assertEqual(description.decode("utf-8"), expected)
        status, headers, _ = request(fake, path="/moved")
        self.assertEqual((status, headers.get("location")), (302, "http://127.0.0.1:%d/landing?from=moved" % fake))
        # A POST arrives whole, with the server's own Host.
        body = os.urandom(100000)
        status, _, echoed = request(fake, "POST", "/echo", body, {"Content-Type": "application/octet-stream"})
        self.assertEqual((status, echoed.decode()), (200, "127.0.0.1:%d %d %s" % (
            self.fake.port, len(body), hashlib.sha256(body).hexdigest())))

    def test_the_web_pages_api(self):
        def api(path):
            status, headers, body = request(self.base, path=path)
            self.assertEqual(headers.get("content-type"), "application/json", body[:300])
            return status, json.loads(body)

        status, servers = api("/api/servers")
        self.assertEqual(status, 200, servers)
        dlna = {entry["port"]: entry for entry in servers["servers"]}[self.dlna_port]
        # minidlna answers GetSearchCapabilities with its list, dc:title in it.
        self.assertEqual((dlna["browse"], dlna["search"]), (True, True), dlna)

        # The top folder in pages of 1: each page asks the server for one entry, and they add up.
        status, first = api("/api/browse?server=%d&id=0&start=0&count=1" % self.dlna_port)
        self.assertEqual(status, 200, first)
        self.assertEqual((first["start"], first["returned"], len(first["entries"])), (0, 1, 1), first)
        tops = []
        for start in range(first["total"]):
            status, page = api("/api/browse?server=%d&id=0&start=%d&count=1" % (self.dlna_port, start))
            tops += [(entry["kind"], entry["id"]) for entry in page["entries"]]
        self.assertIn(("folder", FOLDER_ID), tops)
        self.assertEqual(len(set(tops)), first["total"], tops)

        status, folder = api("/api/browse?server=%d&id=%s" % (self.dlna_port, FOLDER_ID))
        self.assertEqual(status, 200, folder)
        entries = {os.path.splitext(entry["url"].split("?")[0])[1]: entry for entry in folder["entries"]}
        self.assertEqual(sorted(entries), sorted(self.files), folder)
        for extension, entry in entries.items():
            with self.subTest(entry=extension):
                self.assertEqual(entry["url"], self.proxy_url(self.paths[extension]))
                self.assertEqual(entry["title"], os.path.splitext(os.path.basename(self.files[extension]))[0])
                self.assertEqual(entry["size"], os.path.getsize(self.files[extension]))
                if extension != ".jpg":
                    self.assertGreater(entry["duration"], 1, entry)
                for url in filter(None, [entry.get("thumbnail")]):
                    # A picture relayed from the server's own port, with a Cache-Control where it gave none.
                    self.assertTrue(url.startswith("http://127.0.0.1:%d/" % self.dlna_local), url)
                    status, headers, _ = request(self.dlna_local, path="/" + url.split("/", 3)[3])
                    self.assertEqual(status, 200)
                    self.assertTrue(headers.get("content-type", "").startswith("image/"), headers)
                    self.assertIn("max-age", headers.get("cache-control", ""), headers)
        self.assertEqual(entries[".mp3"]["class"], "object.item.audioItem.musicTrack")
        self.assertTrue(entries[".jpg"].get("thumbnail") or entries[".jpg"]["url"])

        # Search: a title's part, with a quote that must not end the criteria early.
        status, found = api("/api/search?server=%d&id=0&q=ton" % self.dlna_port)
        self.assertEqual(status, 200, found)
        self.assertEqual([entry["title"] for entry in found["entries"]], ["tone"], found)
        status, found = api("/api/search?server=%d&id=0&q=%%22%%20or%%20%%22" % self.dlna_port)
        self.assertIn(status, (200, 502), found)
        self.assertTrue(status == 502 or not found["entries"], found)

        # Failures in plain words, with what to do.
        for path, expected in (("/api/browse?server=1&id=0", 404),
                               ("/api/browse?server=%d&id=0" % self.fake.port, 404),
                               ("/api/search?server=%d&id=0&q=x" % self.fake.port, 404),
                               ("/api/browse?server=%d&id=0&count=0" % self.dlna_port, 400),
                               ("/api/browse?server=%d&id=no-such-folder" % self.dlna_port, None),
                               ("/api/other", 404)):
            with self.subTest(path=path):
                status, answer = api(path)
                if expected is None:
                    self.assertIn(status, (404, 502), answer)
                else:
                    self.assertEqual(status, expected, answer)
                self.assertTrue(answer.get("error") and answer.get("hint"), answer)

    def test_parallel_requests_beside_a_large_download(self):
        expected_big = hashlib.sha256(self.file_bytes(".mkv")).hexdigest()
        size = len(self.file_bytes(".mp4"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=33) as pool:
            big = pool.submit(self.download, ".mkv")
            small = [pool.submit(self.ranged_get, ".mp4", (i * 37001) % (size - 5000), 1000 + i)
                     for i in range(32)]
            self.assertEqual([f.result() for f in small], [True] * 32)
            self.assertEqual(big.result(), (200, expected_big))

    def test_a_lapsed_session_and_a_restarted_gateway_are_met_by_a_new_login(self):
        logins, lapses = self.client_events(7101), self.client_events(7104)
        self.assertTrue(self.ranged_get(".mp4", 0, 1000))
        # Stopped past its session's lapse: no renewal can reach the gateway.
        self.serve.proc.send_signal(signal.SIGSTOP)
        try:
            self.wait_for_events(7104, lapses, "the lapse of serve's session")
        finally:
            self.serve.proc.send_signal(signal.SIGCONT)
        self.assert_served_again()
        self.wait_for_events(7101, logins, "a new login after the lapse")

        # Renewed in time: idle for more than two session lifetimes, no lapse and no new login.
        logins, lapses = self.client_events(7101), self.client_events(7104)
        time.sleep(SESSION_TIMEOUT * 2.5)
        self.assertTrue(self.ranged_get(".mp4", 5000, 1000))
        self.assertEqual((self.client_events(7101), self.client_events(7104)), (logins, lapses))

        # A restart between requests; while the gateway is down a request gets 502 and one line.
        self.gw.assert_clean_stop()
        status, _, body = request(self.dlna_local, path=self.paths[".mp4"], headers={"Range": "bytes=0-99"})
        self.assertEqual(status, 502, body[:300])
        reason = body.decode("utf-8", "replace").strip()
        self.assertTrue(reason and "\n" not in reason, body[:300])
        self.gw.start()
        self.assert_served_again()
        self.wait_for_events(7101, logins, "a new login after the restart")

        # A restart in the middle of a download: the player gets the whole file or an error, never a wrong
        # or short body that looks whole, nor a wait without end; the next request is served.
        logins = self.client_events(7101)
        expected = self.file_bytes(".mkv")
        conn = http.client.HTTPConnection("127.0.0.1", self.dlna_local, timeout=60)
        try:
            conn.request("GET", self.paths[".mkv"])
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            received = response.read(256 * 1024)
            self.gw.assert_clean_stop()
            self.gw.start()
            try:
                received += response.read()
                self.assertTrue(received == expected, "%d of %d bytes" % (len(received), len(expected)))
            except socket.timeout:
                self.fail("the download hung after the gateway's restart")
            except (OSError, http.client.HTTPException):
                pass
        finally:
            conn.close()
        self.assert_served_again()
        self.wait_for_events(7101, logins, "a new login after the restart during a download")

    def test_logout_on_sigint_and_sigterm(self):
        logouts = self.client_events(7103)
        self.assertTrue(self.ranged_get(".mp3", 0, 1000))
        err = self.end_serve(signal.SIGINT)
        self.assertTrue([line for line in err.splitlines() if SUMMARY.match(line)], err)
        self.wait_for_events(7103, logouts, "the logout at SIGINT")

        # Started again on the same state file (the same local ports, checked by start_serve), then
        # players that go away mid-body, which are no errors.
        self.start_serve()
        self.assertTrue(self.ranged_get(".mp4", 0, 1000))
        for abort in (False, True):
            with socket.create_connection(("127.0.0.1", self.dlna_local), timeout=60) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.paths[".mkv"].encode(),
                                                                               self.dlna_local))
                received = 0
                while received < 128 * 1024:
                    piece = s.recv(65536)
                    self.assertTrue(piece, "closed after %d bytes" % received)
                    received += len(piece)
                if abort:
                    # A reset rather than a close, as a killed player leaves it.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.assertTrue(self.ranged_get(".mp4", 1000, 1000))
        self.assertEqual(self.download(".mp3"), (200, hashlib.sha256(self.file_bytes(".mp3")).hexdigest()))
        logouts = self.client_events(7103)
        err = self.end_serve(signal.SIGTERM)
        summary = [m for m in map(SUMMARY.match, err.splitlines()) if m]
        self.assertTrue(summary, err)
        self.assertGreaterEqual(int(summary[-1].group(1)), 3, summary[-1].group(0))
        self.assertEqual(summary[-1].group(3), "0", err)
        self.wait_for_events(7103, logouts, "the logout at SIGTERM")

    def test_allow_and_a_listen_address_other_than_loopback(self):
        # Every address, but only 127.0.0.2 let in: the warning, and no one else served.
        base = gateway_fixture.free_port()
        guest = Serve(self.guest, self.gw.port, "0.0.0.0:%d" % base, os.path.join(self.folder, "guest.serve"),
                      self.folder, ["--allow", "127.0.0.2/32"])
        try:
            listening, servers = guest.started([self.dlna_port])
            self.assertEqual(listening[1], base)
            self.assertIn("warning", guest.text().lower())
            local = servers[self.dlna_port][1][1]
            self.assertEqual(request(base, path="/servers.json")[0], 403)
            self.assertEqual(request(local, path=self.paths[".mp3"])[0], 403)
            self.assertEqual(request(base, path="/servers.json", source="127.0.0.2")[0], 200)
            status, _, body = request(local, path=self.paths[".mp3"], source="127.0.0.2")
            self.assertTrue(status == 200 and body == self.file_bytes(".mp3"), status)
        finally:
            status, err = guest.stop()
        self.assertEqual(status, 0, err)


class AnnounceTest(ServeFixture):
    """`serve --announce` on a LAN with a TV: a network namespace ("tv") joined to this host by a veth pair;
    gssdp-discover there finds the home's media server at the proxy, browses and plays through it, and sees the
    byebye at the proxy's exit; a peer outside the LAN's subnet is refused. Root and gssdp-discover needed."""

    LAN, TV, OUTSIDE, OUTSIDE_HOST = "10.79.0.1", "10.79.0.2", "10.80.0.2", "10.80.0.1"

    def lan(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            self.skipTest("needs root and ip(8) for a namespace")
        if shutil.which("gssdp-discover") is None:
            self.skipTest("gssdp-discover is not installed (Debian's gupnp-tools; scripts/install-deps)")
        name = "obgwtv%d" % os.getpid()
        veth = "obgwv%d" % (os.getpid() % 100000)
        if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
            self.skipTest("network namespaces cannot be made here")
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", name], capture_output=True)
        self.addCleanup(subprocess.run, ["ip", "link", "delete", veth], capture_output=True)
        for command in (["ip", "link", "add", veth, "type", "veth", "peer", "name", "tv0", "netns", name],
                        ["ip", "addr", "add", self.LAN + "/24", "dev", veth],
                        ["ip", "link", "set", veth, "up"],
                        ["ip", "netns", "exec", name, "ip", "addr", "add", self.TV + "/24", "dev", "tv0"],
                        ["ip", "netns", "exec", name, "ip", "link", "set", "tv0", "up"],
                        ["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"]):
            subprocess.run(command, check=True, capture_output=True, timeout=30)
        self.veth = veth
        return ["ip", "netns", "exec", name]

    def test_a_tv_on_the_lan_finds_browses_and_plays_the_home_server(self):
        tv = self.lan()
        base = gateway_fixture.free_port()
        serve = Serve(self.guest, self.gw.port, "%s:%d" % (self.LAN, base), os.path.join(self.folder, "tv.serve"),
                      self.folder, ["--announce"])
        stopped = False
        try:
            _, servers = serve.started([self.dlna_port])
            self.assertIn("only hosts of 10.79.0.0/24 (--allow) may connect", serve.text())
            local = servers[self.dlna_port][1][1]
            location = "http://%s:%d/rootDesc.xml" % (self.LAN, local)
            found = run(tv + ["gssdp-discover", "-i", "tv0", "-n", "4", "-t",
                              "urn:schemas-upnp-org:device:MediaServer:1", "-m", "available"], timeout=60)[1]
            self.assertIn("Location: " + location, found)

            described = run(tv + ["curl", "-sS", "--max-time", "30", location], timeout=60)[1]
            original = request(self.dlna_port, path="/rootDesc.xml")[2].decode()
            self.assertIn(" (via obgw)</friendlyName>", described)
            udn = re.search(r"<UDN>([^<]+)</UDN>", described).group(1)
            self.assertNotEqual(udn, re.search(r"<UDN>([^<]+)</UDN>", original).group(1))
            self.assertIn(udn + "::urn:schemas-upnp-org:device:MediaServer:1", found)

            answer = run(tv + ["curl", "-sS", "--max-time", "30", "-H", "Content-Type: " +
                               BROWSE_HEADERS["Content-Type"], "-H", "SOAPAction: " + BROWSE_HEADERS["SOAPAction"],
                               "--data-binary", browse_body(FOLDER_ID).decode(),
                               "http://%s:%d/ctl/ContentDir" % (self.LAN, local)], timeout=60)[1]
            urls = [res[0] for _, res in didl_items(answer.encode())]
            self.assertTrue(urls and all(url.startswith("http://%s:%d/" % (self.LAN, local)) for url in urls), urls)
            video = next(url for url in urls if url.split("?")[0].endswith(".mp4"))
            played = run(tv + ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                               video], timeout=120)[1]
            self.assertAlmostEqual(float(played.strip()), 60, delta=1)

            # A peer from outside the LAN's subnet (there only for this: a control point on the TV
            # searches from its last address).
            for command in (["ip", "addr", "add", self.OUTSIDE_HOST + "/24", "dev", self.veth],
                            tv + ["ip", "addr", "add", self.OUTSIDE + "/24", "dev", "tv0"]):
                subprocess.run(command, check=True, capture_output=True, timeout=30)
            refused = run(tv + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                "--interface", self.OUTSIDE, location], timeout=60)[1]
            self.assertEqual(refused, "403")
            for command in (["ip", "addr", "del", self.OUTSIDE_HOST + "/24", "dev", self.veth],
                            tv + ["ip", "addr", "del", self.OUTSIDE + "/24", "dev", "tv0"]):
                subprocess.run(command, check=True, capture_output=True, timeout=30)

            # Goodbye at the exit, heard by a control point that knows the server (it reports the going of
            # what it has seen come).
            listening = subprocess.Popen(tv + ["gssdp-discover", "-i", "tv0", "-n", "10", "-t",
                                               "urn:schemas-upnp-org:device:MediaServer:1", "-m", "all"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(4)
            status, err = serve.stop()
            stopped = True
            self.assertEqual(status, 0, err)
            heard = listening.communicate(timeout=60)[0]
            gone = heard[heard.find("resource unavailable"):] if "resource unavailable" in heard else ""
            self.assertIn(udn + "::urn:schemas-upnp-org:device:MediaServer:1", gone, heard)
        finally:
            if not stopped:
                serve.stop()


def main():
    global BIN
    BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
