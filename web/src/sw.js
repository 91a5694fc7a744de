// The phone page's service worker, on the relay's web origin only. Network
// first: every request goes to the relay, and the copy kept here is used only
// when the relay cannot be reached (or takes longer than NETWORK_MS), so a
// page opened from the home screen still starts with the network slow or
// gone. The copy is asked for with its ETag: when the relay answers "not
// modified", the kept copy is served, and with it the browser's compiled
// code of the library, so a second visit does not compile it again.
"use strict";

const CACHE = "qb-phone-v1";
const NETWORK_MS = 4000;
// What the page needs to start, kept by their addresses without a query:
// the page's own address carries the pairing link, which is not kept here.
const FILES = ["phone.html", "js/vendor/libsodium.js", "js/vendor/libsodium-wrappers.js", "manifest.json",
  "icons/icon-180.png", "icons/icon-192.png", "icons/icon-512.png"];
const scope = new URL("./", self.location.href);
const kept = new Set(FILES.map((f) => new URL(f, scope).href));

self.addEventListener("install", (ev) => {
  ev.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    // Kept during install, the scripts' compiled code is kept with them.
    await cache.addAll(FILES.map((f) => new Request(new URL(f, scope).href, { cache: "no-cache" })));
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (ev) => {
  ev.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
    await self.clients.claim();
  })());
});

function withDeadline(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("the network is too slow")), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function networkFirst(request, key) {
  const cache = await caches.open(CACHE);
  const copy = await cache.match(key);
  const headers = new Headers();
  const etag = copy && copy.headers.get("ETag");
  if (etag) headers.set("If-None-Match", etag);
  let res;
  try {
    res = await withDeadline(fetch(key, { headers, cache: "no-store", credentials: "omit", redirect: "follow" }), NETWORK_MS);
  } catch (err) {
    if (copy) return copy;
    throw err;
  }
  if (res.status === 304 && copy) return copy;
  if (res.ok && res.type === "basic") await cache.put(key, res.clone());
  return res;
}

self.addEventListener("fetch", (ev) => {
  const req = ev.request;
  if (req.method !== "GET") return;
  const url = new URL(req.url);
  url.search = "";
  url.hash = "";
  if (!kept.has(url.href)) return;
  // A page is answered with a response of no address of its own, so that
  // the document keeps the address it was opened with (its pairing link).
  const answer = req.mode === "navigate"
    ? networkFirst(req, url.href).then((res) => new Response(res.body, { status: res.status, statusText: res.statusText, headers: res.headers }))
    : networkFirst(req, url.href);
  ev.respondWith(answer);
});
