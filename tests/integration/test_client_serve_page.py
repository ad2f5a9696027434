#!/usr/bin/env python3
"""The web page of `obgw-client serve`, in headless Chromium driven through
its DevTools protocol (a client of our own over --remote-debugging-pipe),
in front of the real gateway and minidlna with a library made by ffmpeg (a
WebM of VP9 and Opus, which every Chromium plays, a song and a picture).

The page lists the media server by its name, opens its folders, shows the
items with their titles, plays the video past 2 s, seeks to the middle and
plays on, shows the picture at full size, searches titles, goes back with the
browser's history, and says in plain words that the gateway cannot be
reached when it is stopped. Screenshots of the listing and of the playing
video go to test-artifacts/serve-page/ in the build folder.

Skipped, with the reason, where Chromium, minidlna or ffmpeg cannot run here,
or where SSDP on loopback does not reach the media servers. Chromium reaches
only 127.0.0.1: every other name resolves to nothing."""

import base64
import html
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_fixture  # noqa: E402
import test_client_serve  # noqa: E402

LAVFI = test_client_serve.LAVFI
LIBRARY = [
    # WebM (VP9 and Opus) under the name minidlna knows for Matroska, which WebM is a kind of.
    ("clip.mkv", LAVFI + ["testsrc=size=320x240:rate=25:duration=12"] + LAVFI + ["sine=frequency=440:duration=12"]
     + ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k", "-c:a", "libopus",
        "-shortest", "-f", "webm"]),
    ("tone.mp3", LAVFI + ["sine=frequency=330:duration=5"] + ["-c:a", "libmp3lame", "-b:a", "64k"]),
    ("picture.jpg", LAVFI + ["testsrc=size=320x240"] + ["-frames:v", "1"]),
]


def chromium_program():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class DevTools:
    """Chromium with the DevTools protocol on a pipe (fd 3 takes our commands, fd 4 gives its answers and
    events, each a JSON text ended by NUL); one page, attached with a flat session."""

    def __init__(self, program, folder):
        to_browser_read, self._write = os.pipe()
        self._read, from_browser_write = os.pipe()
        self._buffer = b""
        self._next_id = 0
        self.events = []
        profile = tempfile.mkdtemp(prefix="chromium-", dir=folder)

        def pipes():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.log = open(os.path.join(folder, "chromium.log"), "wb")
        self.proc = subprocess.Popen(
            [program, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
             "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
             # Nothing but loopback: a name the page or the browser might look up goes nowhere.
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=420,860",
             "about:blank"],
            # Python's own descriptors are not inherited anyway; closing the others would close 3 and 4 too.
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=pipes, close_fds=False)
        os.close(to_browser_read)
        os.close(from_browser_write)
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable"):
            self.page(domain)

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._read, self._write):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()

    def _message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("Chromium did not answer in time")
            ready, _, _ = select.select([self._read], [], [], left)
            if ready:
                piece = os.read(self._read, 1 << 20)
                if not piece:
                    raise AssertionError("Chromium closed its DevTools pipe (exit %s)" % self.proc.poll())
                self._buffer += piece
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def page(self, method, params=None, timeout=30):
        return self.call(method, params, session=self.session, timeout=timeout)

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                 "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, json.dumps(result["exceptionDetails"])[:1000]))
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=30):
        """The first true value of expression, polled; fails with `what` and the page's text when none comes."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s; the page shows:\n%s"
                                     % (what, timeout, self.evaluate("document.body.innerText")))
            time.sleep(0.2)

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def key(self, key, code, keycode, text=None):
        """One key pressed and let go, as the keyboard sends it."""
        down = {"type": "keyDown", "key": key, "code": code,
                "windowsVirtualKeyCode": keycode}
        if text is not None:
            down["text"] = text
        self.page("Input.dispatchKeyEvent", down)
        self.page("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code,
                                             "windowsVirtualKeyCode": keycode})


# The fake media server's one folder: this many items, one of them titled with markup.
BIG_FOLDER = 5000
HOSTILE_TITLE = '<img src=x onerror="document.title=1">"},{'


def big_folder_description(fake):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>%s</friendlyName>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<controlURL>/ctl</controlURL></service></serviceList></device></root>"
            % html.escape(fake.name, quote=False))


class BigFolderHandler(test_client_serve.MediaHandler):
    """A ContentDirectory of one folder of BIG_FOLDER items that cannot search; every Browse's StartingIndex is
    kept in server.starts."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').rsplit("#", 1)[-1]
        if action == "GetSearchCapabilities":
            result = "<SearchCaps></SearchCaps>"
        else:
            start = int(re.search(r"<StartingIndex>(\d+)<", body).group(1))
            count = int(re.search(r"<RequestedCount>(\d+)<", body).group(1))
            self.server.starts.append(start)
            items = "".join(
                '<item id="i%d" parentID="0" restricted="1"><dc:title>%s</dc:title>'
                "<upnp:class>object.item.videoItem</upnp:class>"
                '<res protocolInfo="http-get:*:video/mp4:*" size="%d">http://127.0.0.1:%d/v/%d.mp4</res></item>'
                % (n, html.escape(HOSTILE_TITLE if n == 1234 else "Episode %04d" % n), 1000 + n,
                   self.server.port, n) for n in range(start, min(start + count, BIG_FOLDER)))
            didl = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                    'xmlns:dc="http://purl.org/dc/elements/1.1/" '
                    'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">%s</DIDL-Lite>' % items)
            result = ("<Result>%s</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
                      % (html.escape(didl), max(0, min(count, BIG_FOLDER - start)), BIG_FOLDER))
        answer = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                  '<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%sResponse>'
                  "</s:Body></s:Envelope>" % (action, result, action))
        self.answer(answer.encode(), 'text/xml; charset="utf-8"')


# Page helpers, in the page's own terms: the titles the list shows, a row clicked by its title.
TITLES = "[...document.querySelectorAll('#list .title')].map(e => e.textContent)"


def click_title(title):
    return ("(() => { const t = [...document.querySelectorAll('#list .title')].find(e => e.textContent === %s);"
            " if (!t) return false; t.closest('a').click(); return true; })()" % json.dumps(title))


class ServePageTest(test_client_serve.ServeFixture):
    library = LIBRARY
    tools = ("ffmpeg",)

    @classmethod
    def setUpClass(cls):
        cls.chromium = chromium_program()
        if cls.chromium is None:
            raise unittest.SkipTest("chromium is not installed (Debian package chromium; scripts/install-deps)")
        super().setUpClass()
        # The fake server becomes one with a ContentDirectory: a large folder, no Search.
        cls.fake.RequestHandlerClass = BigFolderHandler
        cls.fake.description = big_folder_description(cls.fake)
        cls.fake.starts = []
        cls.artifacts = os.path.join(os.path.dirname(test_client_serve.BIN), "test-artifacts", "serve-page")
        os.makedirs(cls.artifacts, exist_ok=True)
        try:
            cls.browser = DevTools(cls.chromium, cls.folder)
        except (AssertionError, OSError) as error:
            super().tearDownClass()
            raise unittest.SkipTest("chromium cannot run headless here: %s" % error)

    @classmethod
    def tearDownClass(cls):
        browser = getattr(cls, "browser", None)
        if browser is not None:
            browser.close()
        super().tearDownClass()

    def go(self, path):
        self.browser.page("Page.navigate", {"url": "http://127.0.0.1:%d%s" % (self.base, path)})

    def test_a_folder_of_5000_items_opens_at_once_and_scrolls(self):
        b = self.browser
        b.page("Emulation.setDeviceMetricsOverride", {"width": 400, "height": 820, "deviceScaleFactor": 1,
                                                      "mobile": True})
        self.go("/")
        b.wait_for("%s.includes(%s)" % (TITLES, json.dumps(self.fake.name)), "the fake server in the list")
        self.assertTrue(b.evaluate(click_title(self.fake.name)))
        rows = "document.querySelectorAll('#list li').length"
        first = b.wait_for("%s >= 100 && %s" % (rows, rows), "the folder's first page")
        self.assertLess(first, BIG_FOLDER)
        self.assertIn("of %d shown" % BIG_FOLDER, b.evaluate("document.getElementById('status').textContent"))
        # No Search where the server has none.
        self.assertTrue(b.evaluate("document.getElementById('search').hidden"))
        # Scrolling to the end brings the rest, a page at a time, each asked for once.
        deadline = time.monotonic() + 120
        while b.evaluate(rows) < BIG_FOLDER:
            self.assertLess(time.monotonic(), deadline, "%d rows" % b.evaluate(rows))
            b.evaluate("window.scrollTo(0, document.documentElement.scrollHeight)")
            time.sleep(0.1)
        b.wait_for("document.getElementById('more').hidden", "the end of the folder")
        self.assertEqual(b.evaluate(rows), BIG_FOLDER)
        starts = list(self.fake.starts)
        self.assertEqual(sorted(starts), list(range(0, BIG_FOLDER, 100)), starts)
        # A title of markup is a title: no element, no script.
        self.assertIn(HOSTILE_TITLE, b.evaluate(TITLES))
        self.assertEqual(b.evaluate("document.querySelectorAll('#list img').length"), 0)
        self.assertNotEqual(b.evaluate("document.title"), "1")
        self.assertIn("Episode 4999", b.evaluate(TITLES))

    def test_browse_play_seek_and_show(self):
        b = self.browser
        # A phone's width: the list and the player fit it.
        b.page("Emulation.setDeviceMetricsOverride", {"width": 400, "height": 820, "deviceScaleFactor": 1,
                                                      "mobile": True})
        self.go("/")
        b.wait_for("%s.includes(%s)" % (TITLES, json.dumps(self.dlna_name)), "the media server in the list")
        self.assertFalse(b.evaluate("document.documentElement.scrollWidth > innerWidth"), "wider than a phone")
        # The fake server's name holds markup: it shows as text, and no element comes of it.
        b.wait_for("%s.includes(%s)" % (TITLES, json.dumps(self.fake.name)), "the fake server's name as text")
        self.assertEqual(b.evaluate("document.querySelectorAll('co').length"), 0)
        b.screenshot(os.path.join(self.artifacts, "servers.png"))

        # The server's top folder, then the folder of its files (minidlna's "Browse Folders").
        self.assertTrue(b.evaluate(click_title(self.dlna_name)))
        b.wait_for("location.hash === '#/%d/0' && %s.length > 0" % (self.dlna_port, TITLES), "the top folder")
        top = b.evaluate(TITLES)
        folder_title = b.evaluate("document.querySelector('#list a[href$=\"/%s\"] .title').textContent"
                                  % test_client_serve.FOLDER_ID)
        self.assertIn(folder_title, top)
        self.assertTrue(b.evaluate(click_title(folder_title)))
        expected = sorted(os.path.splitext(name)[0] for name, _ in LIBRARY)
        titles = b.wait_for("(t => t.length === %d && t)(%s)" % (len(LIBRARY), TITLES), "the folder's items")
        self.assertEqual(sorted(titles), expected)
        crumbs = b.evaluate("[...document.querySelectorAll('#crumbs li')].map(e => e.textContent)")
        self.assertEqual(crumbs, ["Media servers", self.dlna_name, folder_title])
        # Its playlist is offered, and it is the proxy's own.
        playlist = b.evaluate("document.getElementById('link').value")
        self.assertEqual(playlist, "http://127.0.0.1:%d/%d/playlist.m3u?id=%s"
                         % (self.base, self.dlna_port, test_client_serve.FOLDER_ID))
        # Durations and sizes as the server gave them.
        meta = b.evaluate("[...document.querySelectorAll('#list .meta')].map(e => e.textContent).join(' | ')")
        self.assertRegex(meta, r"video · 0:1[12] · 320x240 · [\d.]+ KB")
        b.wait_for("[...document.images].every(i => i.complete)", "the thumbnails")
        self.assertFalse(b.evaluate("[...document.querySelectorAll('#list img')].some(i => i.naturalWidth === 0)"),
                         "a thumbnail did not load")
        b.screenshot(os.path.join(self.artifacts, "listing.png"))

        # The video plays in the page past 2 s, seeks to the middle through the proxy's ranges, and plays on.
        self.assertTrue(b.evaluate(click_title("clip")))
        b.wait_for("document.querySelector('video#player') !== null", "the player")
        b.wait_for("(v => !v.error && v.currentTime > 2)(document.getElementById('player'))",
                   "playback past 2 s", timeout=60)
        duration = b.evaluate("document.getElementById('player').duration")
        self.assertGreater(duration, 10)
        b.evaluate("(v => { v.currentTime = v.duration / 2; })(document.getElementById('player'))")
        b.wait_for("(v => !v.error && !v.seeking && v.currentTime > %f && !v.paused)"
                   "(document.getElementById('player'))" % (duration / 2 + 1), "playback after the seek", timeout=60)
        b.screenshot(os.path.join(self.artifacts, "playing.png"))

        # The back button closes the player and leaves the list as it was.
        b.evaluate("history.back()")
        b.wait_for("document.getElementById('viewer').hidden && !document.querySelector('#player')",
                   "the player closed by going back")
        self.assertEqual(sorted(b.evaluate(TITLES)), expected)

        # The picture at its full size.
        self.assertTrue(b.evaluate(click_title("picture")))
        size = b.wait_for("(i => i && i.complete && i.naturalWidth && [i.naturalWidth, i.naturalHeight])"
                          "(document.querySelector('img#player'))", "the picture")
        self.assertEqual(size, [320, 240])

        # The keyboard alone: Escape closes the picture, Tab reaches a link, Enter opens the song.
        b.key("Escape", "Escape", 27)
        b.wait_for("document.getElementById('viewer').hidden", "the picture closed by Escape")
        b.evaluate("[...document.querySelectorAll('#list a')].find(a => a.textContent.includes('picture')).focus()")
        for _ in range(len(LIBRARY)):
            if b.evaluate("document.activeElement.textContent.includes('tone')"):
                break
            b.key("Tab", "Tab", 9)
        self.assertTrue(b.evaluate("document.activeElement.textContent.includes('tone')"),
                        b.evaluate("document.activeElement.outerHTML"))
        b.key("Enter", "Enter", 13, "\r")
        b.wait_for("document.querySelector('audio#player') !== null", "the song's player opened by Enter")
        b.evaluate("history.back()")

        # Search, as minidlna offers it.
        b.wait_for("!document.getElementById('search').hidden", "the search box")
        b.evaluate("document.getElementById('q').value = 'ton'; "
                   "document.getElementById('search').requestSubmit()")
        b.wait_for("location.hash.includes('q=ton') && JSON.stringify(%s) === '[\"tone\"]'" % TITLES,
                   "the search's result")
        b.evaluate("history.back()")
        b.wait_for("!location.hash.includes('q=') && %s.length === %d" % (TITLES, len(LIBRARY)),
                   "the folder again after going back")

        # With the gateway stopped, opening a folder says so, in words, with what to do.
        self.gw.stop()
        try:
            b.evaluate("location.hash = '#/%d/0'" % self.dlna_port)
            b.wait_for("!document.getElementById('problem').hidden", "the gateway's problem shown", timeout=60)
            text = b.evaluate("document.getElementById('problem').innerText")
            self.assertIn("gateway at home cannot be reached", text)
            self.assertIn("PC at home is on", text)
            b.screenshot(os.path.join(self.artifacts, "unreachable.png"))
        finally:
            self.gw.start()

        # With the media server gone (the gateway back), the page says that instead. The first request after
        # the restart may meet the old session's end: "Try again" is what a person would press.
        self.stop_minidlna()
        b.evaluate("location.hash = '#/%d/%s'" % (self.dlna_port, test_client_serve.FOLDER_ID))

        def says_server_gone():
            if b.evaluate("!document.getElementById('problem').hidden && "
                          "document.getElementById('problem').innerText.includes('media server')"):
                return True
            b.evaluate("document.getElementById('retry').click()")
            return False
        deadline = time.monotonic() + 60
        while not says_server_gone():
            self.assertLess(time.monotonic(), deadline, b.evaluate("document.body.innerText"))
            time.sleep(1)
        text = b.evaluate("document.getElementById('problem').innerText")
        self.assertIn("does not answer", text)
        self.assertIn("switched off or restarted at home", text)


def main():
    test_client_serve.BIN, rest = gateway_fixture.bin_argument()
    return gateway_fixture.run_unittests(rest)


if __name__ == "__main__":
    sys.exit(main())
