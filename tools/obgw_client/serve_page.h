// The web page of `obgw-client serve` at its listening address: the home's
// media servers, their folders, a player; plain HTML, CSS and a script, built
// into the program. The script reads the proxy's JSON (/api/servers,
// /api/browse, /api/search) and puts what media servers wrote on the page as
// text only. Nothing is fetched from elsewhere.
#pragma once

namespace obgw::client {

// Served at /.
inline constexpr char kServePageHtml[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Home media</title>
<style>
:root { color-scheme: light dark; --line: #8884; --accent: #2b6cb0; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; font: 16px/1.4 system-ui, sans-serif; }
header { position: sticky; top: 0; z-index: 1; background: Canvas; border-bottom: 1px solid var(--line);
  padding: .5rem .75rem; display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; }
nav ol { list-style: none; margin: 0; padding: 0; display: flex; flex-wrap: wrap; gap: .25rem; }
nav li + li::before { content: "\203A"; margin-right: .25rem; opacity: .6; }
nav a, nav span { overflow-wrap: anywhere; }
form { display: flex; gap: .25rem; margin-left: auto; flex: 1 1 14rem; max-width: 24rem; }
form input { flex: 1; min-width: 0; font: inherit; padding: .3rem .5rem; }
button, .button { font: inherit; padding: .3rem .75rem; border: 1px solid var(--line); border-radius: .3rem;
  background: ButtonFace; color: ButtonText; text-decoration: none; cursor: pointer; }
main { padding: .75rem; max-width: 60rem; margin: 0 auto; }
a { color: var(--accent); }
:focus-visible { outline: 3px solid #e08e0b; outline-offset: 2px; }
/* Focused only to start the keyboard again at a new view. */
main:focus { outline: none; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
#problem { border: 2px solid #c53030; border-radius: .4rem; padding: .5rem 1rem; margin-bottom: 1rem; }
#problem p:first-child { font-weight: bold; }
#tools { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; margin-bottom: .75rem; }
#tools input { flex: 1 1 16rem; min-width: 0; font: inherit; font-size: .85em; padding: .3rem; }
#viewer { margin-bottom: 1rem; border: 1px solid var(--line); border-radius: .4rem; padding: .5rem; }
#viewer h2 { font-size: 1.1rem; margin: 0 0 .5rem; overflow-wrap: anywhere; }
#viewer video, #viewer img, #viewer audio { display: block; max-width: 100%; margin: 0 auto .5rem; }
#viewer video { width: 100%; max-height: 70vh; background: #000; }
ul#list { list-style: none; margin: 0; padding: 0; }
ul#list li { border-bottom: 1px solid var(--line); }
ul#list a { display: flex; gap: .75rem; align-items: center; padding: .4rem .25rem; text-decoration: none;
  color: inherit; min-height: 3.5rem; }
ul#list a:hover .title { text-decoration: underline; }
.thumb { flex: 0 0 4rem; width: 4rem; height: 3rem; object-fit: cover; border-radius: .25rem;
  background: var(--line); display: flex; align-items: center; justify-content: center; font-size: 1.4rem; }
.text { min-width: 0; flex: 1; }
.title { display: block; overflow-wrap: anywhere; }
.meta { display: block; font-size: .85em; opacity: .75; }
#status { margin: .5rem 0; opacity: .8; }
#more { display: block; margin: 1rem auto; }
</style>
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <nav id="crumbs" aria-label="Where you are"><ol></ol></nav>
  <form id="search" role="search" hidden>
    <label class="sr" for="q">Search titles</label>
    <input id="q" type="search" placeholder="Search titles" autocomplete="off">
    <button type="submit">Search</button>
  </form>
</header>
<main id="main" tabindex="-1">
  <h1 id="heading" class="sr">Home media</h1>
  <div id="problem" role="alert" hidden>
    <p id="problem-text"></p>
    <p id="problem-hint"></p>
    <button type="button" id="retry">Try again</button>
  </div>
  <section id="viewer" aria-labelledby="viewer-title" hidden>
    <h2 id="viewer-title"></h2>
    <div id="viewer-body"></div>
    <button type="button" id="close">Close</button>
  </section>
  <div id="tools" hidden>
    <a id="playlist" class="button">M3U playlist of this folder</a>
    <button type="button" id="copy">Copy link for VLC or mpv</button>
    <label class="sr" for="link">Playlist link</label>
    <input id="link" readonly>
    <span id="copied" role="status"></span>
  </div>
  <p id="status" role="status" aria-live="polite"></p>
  <ul id="list"></ul>
  <button type="button" id="more" hidden>Show more</button>
  <noscript><p>This page needs JavaScript. Without it, <a href="/servers.json">/servers.json</a> lists the
  media servers and /PORT/playlist.m3u gives a playlist of a server's folders for any player.</p></noscript>
</main>
</body>
</html>
)page";

// Served as /page.js, so that the page's policy allows no inline script.
inline constexpr char kServePageScript[] = R"page("use strict";
// The home's media servers and their folders, from the proxy's /api/ (JSON).
// Everything a media server wrote reaches the page as text (textContent),
// never as markup; its URLs only as the proxy's own http:// links.
(function () {
  const PAGE = 100;
  const $ = (id) => document.getElementById(id);
  const list = $("list");
  const crumbs = document.querySelector("#crumbs ol");
  let servers = null;
  let view = null;
  let observer = null;

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = text;
    if (className) node.className = className;
    return node;
  }
  function safeUrl(url) {
    return typeof url === "string" && /^https?:\/\//i.test(url) ? url : "";
  }
  function duration(seconds) {
    if (typeof seconds !== "number" || !(seconds >= 0)) return "";
    const s = Math.floor(seconds);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const two = (n) => String(n).padStart(2, "0");
    return h > 0 ? h + ":" + two(m) + ":" + two(s % 60) : m + ":" + two(s % 60);
  }
  function bytes(n) {
    if (typeof n !== "number" || n < 0) return "";
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
    return (i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)) + " " + units[i];
  }
  function kindOf(entry) {
    const c = entry.class || "";
    const mime = entry.mime || "";
    if (c.startsWith("object.item.videoItem") || mime.startsWith("video/")) return "video";
    if (c.startsWith("object.item.audioItem") || mime.startsWith("audio/")) return "audio";
    if (c.startsWith("object.item.imageItem") || mime.startsWith("image/")) return "picture";
    return "file";
  }
  // Shapes every common font has (an emoji font may be missing).
  const ICONS = { folder: "\u25A4", video: "\u25B6", audio: "\u266A", picture: "\u25A7", file: "\u25AB",
                  server: "\u25C9" };

  // Titles seen on the way down, for the breadcrumbs of a reloaded page.
  function remember(port, id, title) {
    try { sessionStorage.setItem("t:" + port + ":" + id, title); } catch (e) { /* private mode */ }
  }
  function recall(port, id) {
    try { return sessionStorage.getItem("t:" + port + ":" + id); } catch (e) { return null; }
  }

  // "#/PORT/ID/ID...?q=TEXT&play=ID": the server, the folders from its top, a search, what plays.
  function parseRoute() {
    const hash = location.hash.replace(/^#\/?/, "");
    if (!hash) return { port: 0 };
    const question = hash.indexOf("?");
    const parts = (question < 0 ? hash : hash.slice(0, question)).split("/").filter((p) => p !== "");
    const params = new URLSearchParams(question < 0 ? "" : hash.slice(question + 1));
    const port = parseInt(parts[0], 10);
    if (!(port > 0 && port < 65536)) return { port: 0 };
    let path;
    try { path = parts.slice(1).map(decodeURIComponent); } catch (e) { path = []; }
    if (path.length === 0) path = ["0"];
    return { port: port, path: path, q: params.get("q") || "", play: params.get("play") || "" };
  }
  function routeHash(port, path, extra) {
    const params = new URLSearchParams(extra || {});
    const text = params.toString();
    return "#/" + port + "/" + path.map(encodeURIComponent).join("/") + (text ? "?" + text : "");
  }

  async function getJson(url) {
    let response;
    try {
      response = await fetch(url, { cache: "no-store" });
    } catch (e) {
      throw { error: "obgw-client serve on this computer is not answering.",
              hint: "Start it again (obgw-client serve) and reload this page." };
    }
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    if (!response.ok || body === null) {
      throw { error: (body && body.error) || ("The proxy answered " + response.status + "."),
              hint: (body && body.hint) || "Reload the page; if it goes on, restart obgw-client serve." };
    }
    return body;
  }

  function showProblem(problem) {
    $("problem-text").textContent = problem.error || String(problem);
    $("problem-hint").textContent = problem.hint || "";
    $("problem").hidden = false;
    $("tools").hidden = true;
    $("more").hidden = true;
    $("status").textContent = "";
    $("retry").focus();
  }
  function clearView() {
    $("problem").hidden = true;
    $("tools").hidden = true;
    $("more").hidden = true;
    $("copied").textContent = "";
    list.replaceChildren();
    if (observer) { observer.disconnect(); observer = null; }
  }
  function setCrumbs(items) {
    crumbs.replaceChildren();
    items.forEach((item, i) => {
      const li = el("li");
      if (i === items.length - 1) {
        const here = el("span", item.title);
        here.setAttribute("aria-current", "page");
        li.appendChild(here);
      } else {
        const a = el("a", item.title);
        a.href = item.href;
        li.appendChild(a);
      }
      crumbs.appendChild(li);
    });
    document.title = items.length > 1 ? items[items.length - 1].title + " - Home media" : "Home media";
    $("heading").textContent = items[items.length - 1].title;
  }

  async function loadServers(force) {
    if (!servers || force) servers = (await getJson("/api/servers")).servers;
    return servers;
  }

  async function showServers() {
    setCrumbs([{ title: "Media servers", href: "#" }]);
    $("search").hidden = true;
    closeViewer();
    $("status").textContent = "Asking the gateway for its media servers\u2026";
    const found = await loadServers(true);
    $("status").textContent = found.length === 0
      ? "The gateway lists no media server: none answered its search on the PC at home."
      : found.length + (found.length === 1 ? " media server" : " media servers");
    for (const server of found) {
      const li = el("li");
      const a = el("a");
      const text = el("span", null, "text");
      text.appendChild(el("span", server.name || "(no name)", "title"));
      const notes = ["port " + server.port + " at home"];
      if (server.problem) notes.push(server.problem);
      else if (!server.browse) notes.push("no folders to browse");
      text.appendChild(el("span", notes.join(" \u00b7 "), "meta"));
      a.appendChild(el("span", ICONS.server, "thumb"));
      a.appendChild(text);
      a.href = server.browse ? routeHash(server.port, ["0"]) : safeUrl(server.url);
      remember(server.port, "0", server.name || "(no name)");
      li.appendChild(a);
      list.appendChild(li);
    }
  }

  function entryRow(entry) {
    const li = el("li");
    const a = el("a");
    const kind = entry.kind === "folder" ? "folder" : kindOf(entry);
    const thumb = safeUrl(entry.thumbnail);
    if (thumb) {
      const img = el("img", null, "thumb");
      img.alt = "";
      img.loading = "lazy";
      img.decoding = "async";
      img.src = thumb;
      a.appendChild(img);
    } else {
      const icon = el("span", ICONS[kind], "thumb");
      icon.setAttribute("aria-hidden", "true");
      a.appendChild(icon);
    }
    const text = el("span", null, "text");
    text.appendChild(el("span", entry.title || "(no title)", "title"));
    const meta = [];
    if (entry.kind === "folder") {
      meta.push(typeof entry.childCount === "number" ? entry.childCount + " entries" : "folder");
    } else {
      meta.push(kind);
      if (entry.duration !== undefined) meta.push(duration(entry.duration));
      if (entry.resolution) meta.push(entry.resolution);
      if (entry.size !== undefined) meta.push(bytes(entry.size));
    }
    text.appendChild(el("span", meta.filter((m) => m).join(" \u00b7 "), "meta"));
    a.appendChild(text);
    if (entry.kind === "folder") {
      remember(view.port, entry.id, entry.title || "(no title)");
      a.href = routeHash(view.port, view.path.concat([entry.id]));
    } else if (safeUrl(entry.url)) {
      const extra = { play: entry.id };
      if (view.q) extra.q = view.q;
      a.href = routeHash(view.port, view.path, extra);
    } else {
      a.removeAttribute("href");
      a.setAttribute("aria-disabled", "true");
      meta.push("not reachable from here");
    }
    li.appendChild(a);
    return li;
  }

  async function loadPage() {
    if (!view || view.loading || view.done) return;
    view.loading = true;
    const current = view;
    const id = current.path[current.path.length - 1];
    const url = current.q
      ? "/api/search?server=" + current.port + "&id=" + encodeURIComponent(id) + "&q=" +
        encodeURIComponent(current.q) + "&start=" + current.next + "&count=" + PAGE
      : "/api/browse?server=" + current.port + "&id=" + encodeURIComponent(id) + "&start=" + current.next +
        "&count=" + PAGE;
    try {
      const page = await getJson(url);
      if (current !== view) return;
      for (const entry of page.entries) {
        current.entries.set(entry.id, entry);
        list.appendChild(entryRow(entry));
      }
      current.next += page.returned;
      current.total = page.total;
      current.done = page.returned === 0 || (page.total > 0 && current.next >= page.total);
      $("status").textContent = current.entries.size === 0
        ? (current.q ? "No title here contains \u201c" + current.q + "\u201d." : "This folder is empty.")
        : (current.q ? "Titles containing \u201c" + current.q + "\u201d: " : "") +
          (current.total > current.next ? current.next + " of " + current.total : current.entries.size) +
          " shown";
      $("more").hidden = current.done;
      if (current.play && !current.shown && current.entries.has(current.play)) {
        current.shown = true;
        openViewer(current.entries.get(current.play));
      }
    } catch (problem) {
      if (current === view) showProblem(problem);
    } finally {
      current.loading = false;
    }
    // A short page leaves the end in sight, which the observer does not tell again.
    if (current === view && !current.done && $("more").getBoundingClientRect().top < innerHeight + 600) {
      loadPage();
    }
  }

  async function showFolder(route) {
    let found = [];
    try { found = await loadServers(false); } catch (problem) { showProblem(problem); return; }
    const server = found.find((s) => s.port === route.port);
    if (!server) {
      showProblem({ error: "The gateway lists no media server at port " + route.port + " now.",
                    hint: "Go back to the list of media servers." });
      setCrumbs([{ title: "Media servers", href: "#" }, { title: "port " + route.port }]);
      return;
    }
    const items = [{ title: "Media servers", href: "#" }];
    route.path.forEach((id, i) => {
      items.push({ title: i === 0 ? server.name || "(no name)" : recall(route.port, id) || "Folder",
                   href: routeHash(route.port, route.path.slice(0, i + 1)) });
    });
    if (route.q) items.push({ title: "Search: " + route.q });
    setCrumbs(items);
    $("search").hidden = !server.search;
    $("q").value = route.q;
    view = { port: route.port, path: route.path, q: route.q, play: route.play, next: 0, total: 0,
             entries: new Map(), loading: false, done: false, shown: false, openedHere: false };
    if (!route.q) {
      const id = route.path[route.path.length - 1];
      const playlist = location.origin + "/" + route.port + "/playlist.m3u?id=" + encodeURIComponent(id);
      $("playlist").href = playlist;
      $("link").value = playlist;
      $("tools").hidden = false;
    }
    $("status").textContent = "Opening the folder\u2026";
    await loadPage();
    // The next page comes when the end of the list is in sight.
    if ("IntersectionObserver" in window) {
      observer = new IntersectionObserver((seen) => {
        if (seen.some((s) => s.isIntersecting)) loadPage();
      }, { rootMargin: "600px" });
      observer.observe($("more"));
    }
  }

  function closeViewer() {
    const body = $("viewer-body");
    for (const media of body.querySelectorAll("video, audio")) {
      media.pause();
      media.removeAttribute("src");
      media.load();
    }
    body.replaceChildren();
    $("viewer").hidden = true;
  }
  function openViewer(entry) {
    closeViewer();
    const url = entry ? safeUrl(entry.url) : "";
    if (!url) return;
    const kind = kindOf(entry);
    const body = $("viewer-body");
    $("viewer-title").textContent = entry.title || "(no title)";
    let media;
    if (kind === "picture") {
      media = el("img");
      media.alt = entry.title || "";
      media.src = url;
    } else {
      media = el(kind === "audio" ? "audio" : "video");
      media.controls = true;
      media.preload = "metadata";
      media.src = url;
      media.addEventListener("error", () => {
        const note = el("p", "The browser cannot play this file (its format). Open it in VLC or mpv: ");
        const link = el("a", url);
        link.href = url;
        note.appendChild(link);
        body.appendChild(note);
      });
      // A click started it: the browser lets it play with sound.
      media.play().catch(() => {});
    }
    media.id = "player";
    body.appendChild(media);
    $("viewer").hidden = false;
    $("close").focus();
  }

  async function route() {
    const next = parseRoute();
    // Only the player changed: the list stays as it is, scrolled where it was.
    if (view && next.port === view.port && next.q === view.q && next.path.join("\n") === view.path.join("\n")) {
      // Opened from the list: closing it is going back; opened from a bookmark, it is not.
      view.openedHere = next.play !== "" && view.play === "";
      view.play = next.play;
      if (next.play) openViewer(view.entries.get(next.play)); else closeViewer();
      return;
    }
    const focusLost = !document.activeElement || document.activeElement === document.body ||
      list.contains(document.activeElement);
    clearView();
    closeViewer();
    view = null;
    try {
      if (next.port === 0) await showServers(); else await showFolder(next);
    } catch (problem) {
      showProblem(problem);
    }
    // The link that was pressed has gone with its list: the keyboard starts again at the new view.
    if (focusLost && (!document.activeElement || document.activeElement === document.body)) {
      $("main").focus({ preventScroll: true });
    }
  }

  $("search").addEventListener("submit", (event) => {
    event.preventDefault();
    const text = $("q").value.trim();
    const current = parseRoute();
    if (current.port === 0) return;
    location.hash = text ? routeHash(current.port, current.path, { q: text })
                         : routeHash(current.port, current.path);
  });
  $("close").addEventListener("click", () => {
    const current = parseRoute();
    if (!current.play) {
      closeViewer();
    } else if (view && view.openedHere) {
      history.back();
    } else {
      location.replace(routeHash(current.port, current.path, current.q ? { q: current.q } : {}));
    }
  });
  $("more").addEventListener("click", () => loadPage());
  $("retry").addEventListener("click", () => { servers = null; view = null; route(); });
  $("copy").addEventListener("click", async () => {
    const link = $("link");
    try {
      await navigator.clipboard.writeText(link.value);
      $("copied").textContent = "Copied: paste it into VLC (Open Network Stream) or mpv.";
    } catch (e) {
      link.focus();
      link.select();
      $("copied").textContent = document.execCommand && document.execCommand("copy")
        ? "Copied: paste it into VLC (Open Network Stream) or mpv."
        : "Selected: copy it with Ctrl+C.";
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("viewer").hidden) $("close").click();
  });
  window.addEventListener("hashchange", route);
  route();
})();
)page";

}  // namespace obgw::client
