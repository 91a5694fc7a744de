// The connection: loads the encryption library, probes the LAN, opens the
// socket (LAN or relay), runs the handshake and the pings, seals and opens
// the Secure frames, and backs off and reconnects after a close.
//
// What happens above the socket reaches the rest of the page through five
// hooks set once by app.js: onOp (an opened Secure op from the PC),
// onSecure (the session is up), afterSecure (a task later, once the page
// shows it and has asked the PC for its settings), onPong (the PC answered
// a PING) and onDropped (the socket is gone).
//
// A PING goes through the relay to the PC, which answers it in turn, after
// everything sent before it: the n-th PONG of a socket says the PC has read
// all that the page sent before its n-th PING. The relay never answers one
// itself.
import {
  ALIVE_MS, ALIVE_TICK_MS, HANDSHAKE_MS, MAX_ATTEMPTS, MAX_FRAME_BYTES, MAX_PROBE_BYTES, PING_MS, PROBE_MS,
  SLOW_LINK_BYTES_PER_S,
} from "./limits.js";
import { P } from "./wire.js";
import { isHttpUrl, nextTask } from "./base.js";
import { notice, pathText, setStatus } from "./status.js";
import { settings } from "./settings.js";

export const net = {
  link: null, // {id, token, ws, t, h, lan, lang, mode, exitUrl, source}
  linkValid: false,
  sodium: null,
  library: null, // the promise of the loaded library, while it is wanted
  stopped: false,
  conn: null, // the current socket's record
  attempts: 0,
  retryTimer: 0,
  connecting: 0, // generation of the attempt under way
  lanFailed: false,
  probe: undefined, // true / false once run
  probeReported: false,
  everConnected: false,
};

let hooks = { onOp() {}, onSecure() {}, afterSecure() {}, onPong() {}, onDropped() {} };
export function setHooks(h) {
  hooks = h;
}

export function stop(kind, message) {
  net.stopped = true;
  clearTimeout(net.retryTimer);
  net.connecting = 0;
  setStatus(kind, "Not connected");
  if (message) notice(message);
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    // Both downloads run at once; the scripts still run in the order given.
    s.async = false;
    s.onload = resolve;
    s.onerror = () => reject(new Error("cannot load " + src));
    document.head.appendChild(s);
  });
}

async function loadLibrary() {
  await Promise.all([loadScript("js/vendor/libsodium.js"), loadScript("js/vendor/libsodium-wrappers.js")]);
  if (!self.sodium || !self.sodium.ready) throw new Error("no library");
  await self.sodium.ready;
  return self.sodium;
}

// The link passed its checks: the library's scripts start at once, before
// the page has its elements (the script runs from the page's head), so that
// they run as soon as they have arrived and compiled, whatever the page is
// still parsing or laying out. A failure is reported by begin().
export function loadLibraryEarly() {
  if (net.library) return;
  net.library = loadLibrary();
  net.library.catch(() => {});
}

// With the page's elements: the library (if not yet started) downloads and
// compiles while the LAN probe and the socket get going; the handshake
// waits for it.
export function begin() {
  net.linkValid = true;
  setStatus("connecting", "Loading…");
  loadLibraryEarly();
  net.library.then((sodium) => {
    net.sodium = sodium;
  }, () => {
    const c = net.conn;
    stop("error", "Could not load the encryption library. Check your connection and reload.");
    net.library = null;
    closeSocket(c);
  });
  connect();
}

// A tap on the stopped status: start over.
export function retry() {
  if (!net.stopped || !net.linkValid || !net.library) return;
  net.stopped = false;
  net.attempts = 0;
  notice("");
  connect();
}

// The page is shown again or the browser is back online: a socket the
// phone froze or dropped meanwhile is replaced at once rather than after its
// back-off, and one that looks open must show within ALIVE_MS that the PC
// is still behind it.
export function wake() {
  if (document.visibilityState !== "visible" || net.stopped || !net.linkValid || !net.library) return;
  const c = net.conn;
  if (c && c.session && c.ws.readyState === 1) {
    expectPong(c, ping(c), 0);
    return;
  }
  if (net.connecting || (c && c.ws.readyState < 2)) return;
  if (c) dropSocket(c);
  net.attempts = 0;
  connect();
}

async function readCapped(res, cap) {
  if (!res.body || !res.body.getReader) return (await res.text()).slice(0, cap + 1);
  const reader = res.body.getReader();
  const chunks = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.length;
    if (n > cap) {
      reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  return P.decodeUtf8(P.concat(...chunks));
}

async function probeLan() {
  let url;
  try {
    const u = new URL(net.link.lan);
    url = (u.protocol === "wss:" ? "https:" : "http:") + "//" + u.host + "/lanprobe";
  } catch (_) {
    return false;
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_MS);
  try {
    const res = await fetch(url, { cache: "no-store", signal: abort.signal, credentials: "omit", referrerPolicy: "no-referrer" });
    if (!res.ok) return false;
    const body = await readCapped(res, MAX_PROBE_BYTES);
    return body !== null && body.trim() === P.lanProbeValue(net.link.token);
  } catch (_) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

async function connect() {
  if (net.stopped || !net.library || !net.linkValid) return;
  clearTimeout(net.retryTimer);
  const gen = (net.connecting = (net.connecting || 0) + 1);
  let useLan = false;
  if (net.link.lan && location.protocol === "http:" && !net.lanFailed) {
    if (net.probe === undefined) {
      setStatus("connecting", "Looking for the PC…", "On the same Wi-Fi");
      const ok = await probeLan();
      if (net.probe === undefined) net.probe = ok;
      if (gen !== net.connecting || net.stopped) return;
    }
    useLan = net.probe;
  }
  net.connecting = 0;
  openSocket(useLan ? net.link.lan : net.link.ws, useLan);
}

function openSocket(address, isLan) {
  const l = net.link;
  const url = address + (address.includes("?") ? "&" : "?") + "id=" + encodeURIComponent(l.id) +
    "&token=" + encodeURIComponent(l.token) + "&urlTime=" + encodeURIComponent(l.t);
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (_) {
    stop("error", "Invalid connection address in the pairing link.");
    return;
  }
  ws.binaryType = "arraybuffer";
  const c = {
    ws, hs: null, peerHello: null, session: null, isLan, hsTimer: 0, pingTimer: 0, awaitingPong: false,
    pings: 0, // PINGs sent on this socket
    pongs: 0, // PONGs received
    alive: null, // the wait for a PONG that must come, see expectPong
    atOnce: false, // found dead: the next attempt starts without waiting
  };
  net.conn = c;
  setStatus("connecting", "Connecting…", pathText(isLan));
  ws.onopen = async () => {
    if (net.conn !== c) return;
    setStatus("connecting", "Securing…", pathText(isLan));
    // The socket opens while the library is still compiling; the PC's
    // HELLO may come first and waits in peerHello.
    let sodium = net.sodium;
    if (!sodium) {
      try {
        sodium = await net.library;
      } catch (_) {
        return; // the failed load stops the page and closes this socket
      }
    }
    if (net.conn !== c || ws.readyState !== 1) return;
    c.hs = P.makeClientHandshake(sodium);
    ws.send(c.hs.helloFrame());
    c.hsTimer = setTimeout(() => {
      if (net.conn === c && !c.session) closeOwn(c, "handshake timeout");
    }, HANDSHAKE_MS);
    if (c.peerHello) completeHandshake(c, c.peerHello);
  };
  ws.onmessage = (ev) => {
    if (net.conn !== c || !(ev.data instanceof ArrayBuffer)) return;
    c.awaitingPong = false;
    if (ev.data.byteLength > MAX_FRAME_BYTES) return;
    onFrame(c, new Uint8Array(ev.data));
  };
  ws.onclose = (ev) => {
    if (net.conn === c) onClosed(c, ev.code);
  };
}

// The page's own close: handled at once, whatever the far end does with it.
function closeOwn(c, reason) {
  try {
    c.ws.close(4000, reason);
  } catch (_) {
    /* already closing */
  }
  if (net.conn === c) onClosed(c, 4000);
}

// A failure that stops the page; the socket goes with it.
function fail(c, message, a) {
  stop("error");
  notice(message, a);
  closeSocket(c);
}

function dropSocket(c) {
  clearTimeout(c.hsTimer);
  clearInterval(c.pingTimer);
  if (c.alive) clearInterval(c.alive.timer);
  c.alive = null;
  c.session = null;
  if (net.conn === c) net.conn = null;
  hooks.onDropped();
}

// Drops the socket (if any) and closes it normally.
export function closeSocket(c) {
  if (!c) return;
  dropSocket(c);
  try {
    c.ws.close(1000);
  } catch (_) {
    /* already closing */
  }
}

function onClosed(c, code) {
  dropSocket(c);
  if (net.stopped) return;
  if (code === P.Close.NORMAL) {
    stop("idle", "Disconnected by the PC.");
    const exit = net.link.exitUrl;
    if (exit && isHttpUrl(exit) && exit !== location.href) location.assign(exit);
    return;
  }
  if (code === P.Close.REPLACED) {
    stop("idle", "This pairing is now open on another tab or device.");
    return;
  }
  // The PC now runs with a new device token: waiting for it on this
  // channel would never end.
  if (code === P.Close.PAIRING_SUPERSEDED) {
    stop("error", "This pairing is no longer known to the PC. Scan the PC's QR code again.");
    return;
  }
  if (c.isLan) net.lanFailed = true;
  net.attempts += 1;
  if (net.attempts > MAX_ATTEMPTS) {
    stop("error", "Could not reach the PC. If it shows a new QR code, scan it again.");
    return;
  }
  // A link found dead is replaced at once: the phone is most likely back
  // on a network, and what the person sent waits for it.
  const wait = c.atOnce ? 0 : Math.min(1000 * 2 ** (net.attempts - 1), 15000);
  setStatus("connecting", code === P.Close.HOST_NOT_CONNECTED ? "Waiting for the PC to come online…" : "Reconnecting…",
    "", ["Attempt {0} of {1}", net.attempts, MAX_ATTEMPTS]);
  net.retryTimer = setTimeout(connect, wait);
}

function onFrame(c, bytes) {
  const f = P.decodeFrame(bytes);
  if (!f) return;
  if (f.kind === "control") {
    if (f.op === P.Control.PONG && c.session) {
      // Only answers count: a PONG no PING asked for would confirm the
      // next text before the PC has read it.
      if (c.pongs < c.pings) onPong(c);
      return;
    }
    if (f.op !== P.Control.HELLO || c.session) return;
    if (!c.hs) {
      c.peerHello = f.fields;
      return;
    }
    completeHandshake(c, f.fields);
    return;
  }
  if (!c.session) return;
  let m;
  try {
    m = c.session.open(f);
  } catch (_) {
    fail(c, "A message from the PC failed verification. Scan the QR code again.");
    return;
  }
  hooks.onOp(m.op, m.payload);
}

function completeHandshake(c, fields) {
  c.peerHello = null;
  try {
    c.session = c.hs.complete(fields, net.link.token);
  } catch (err) {
    fail(c, "Could not set up encryption: {0}", err.message);
    return;
  }
  onSession(c);
}

function onSession(c) {
  clearTimeout(c.hsTimer);
  net.attempts = 0;
  net.everConnected = true;
  notice(settings.sendEnable ? "" : "Sending is paused on the PC.");
  setStatus("secure", "Connected", pathText(c.isLan));
  // What follows from the session runs in a task of its own, so that the
  // page shows it secure first: the first frames sealed also compile the
  // library's cipher, which the handshake did not need.
  nextTask(() => {
    if (net.conn !== c || !live()) return;
    sendSecure(P.Hint.META, P.Secure.GET_PHONE_SETTINGS);
    sendSecure(P.Hint.META, P.Secure.GET_HISTORY_LIST);
    if (net.probe !== undefined && !net.probeReported) {
      net.probeReported = true;
      c.ws.send(P.encodeControl(P.Control.LAN_PROBE_RESULT, Uint8Array.of(net.probe ? 1 : 0)));
    }
    hooks.afterSecure();
  });
  c.pingTimer = setInterval(() => {
    if (net.conn !== c) return;
    if (c.awaitingPong) {
      closeOwn(c, "no pong");
      return;
    }
    c.awaitingPong = true;
    ping(c);
  }, PING_MS);
  hooks.onSecure();
}

// The socket whose session is up, or null.
export const live = () => {
  const c = net.conn;
  return c && c.session && c.ws.readyState === 1 ? c : null;
};

export function sendSecure(hint, op, payload) {
  const c = live();
  if (!c) return false;
  c.ws.send(c.session.seal(hint, op, payload || new Uint8Array(0)));
  return true;
}

// Sends a PING on the socket; its number on this socket.
export function ping(c) {
  c.ws.send(P.encodeControl(P.Control.PING));
  c.pings += 1;
  return c.pings;
}

function onPong(c) {
  c.pongs += 1;
  const a = c.alive;
  if (a && c.pongs >= a.until) {
    clearInterval(a.timer);
    c.alive = null;
  }
  hooks.onPong(c);
}

// The PONG of PING n must come, the socket's sign that the PC is behind it;
// `bytes` were sent just before the PING. While the browser still holds
// unsent bytes of the socket and they leave, the link is working; once all
// have left, the answer gets ALIVE_MS plus the time those bytes take on a
// slow link to reach the PC. A socket that stays silent longer is dead: it
// is closed and the next attempt starts at once.
export function expectPong(c, n, bytes) {
  if (c.pongs >= n) return;
  const now = performance.now();
  let a = c.alive;
  if (!a) {
    a = c.alive = { until: 0, bytes: 0, buffered: c.ws.bufferedAmount, moved: now, sent: null, timer: 0 };
    a.timer = setInterval(() => checkAlive(c), ALIVE_TICK_MS);
  }
  a.until = Math.max(a.until, n);
  a.bytes += bytes;
  a.moved = now;
  a.sent = null;
}

function checkAlive(c) {
  const a = c.alive;
  if (!a || net.conn !== c) return;
  const now = performance.now();
  const buffered = c.ws.bufferedAmount;
  if (buffered < a.buffered) a.moved = now;
  a.buffered = buffered;
  let silent;
  if (buffered > 0) {
    silent = now - a.moved > ALIVE_MS;
  } else {
    if (a.sent === null) a.sent = now;
    silent = now - a.sent > ALIVE_MS + (a.bytes * 1000) / SLOW_LINK_BYTES_PER_S;
  }
  if (!silent) return;
  c.atOnce = true;
  closeOwn(c, "no pong");
}
