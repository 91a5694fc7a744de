// The phone page's application: reads the pairing link, keeps the stored
// pairings, chooses between the LAN and the relay, runs the socket and the
// handshake, and drives the screens. Everything that arrives from the PC,
// the relay or the browser's storage reaches the page as text (textContent),
// never as markup.
import labels from "qb:labels";
import ops from "qb:ops";
import chineseData from "qb:chinese-data";
import { create as createProto } from "./proto.js";
import * as I from "./i18n.js";
import { create as createChinese } from "./chinese.js";

(function () {
  const P = createProto(labels, ops);
  const Z = createChinese(chineseData);
  const t = I.t;
  const $ = (id) => document.getElementById(id);

  // ---- limits: what the page accepts from outside ----
  // A frame may be a whole message (the link's limit); the history list the
  // PC sends holds up to HISTORY_MAX_BYTES of texts.
  const MAX_FRAME_BYTES = 64 * 1024 * 1024;
  const MAX_JSON_BYTES = 64 * 1024 * 1024;
  // The PC keeps whole texts up to this total (oldest out first) and none
  // larger; the page's own list follows the same rule, so that a Delete made
  // from it is the PC's list less one entry.
  const HISTORY_MAX_BYTES = 16 * 1024 * 1024;
  const MAX_HISTORY_LIMIT = 500;
  const MAX_CLIPS = 200;
  const MAX_AI_LANGS = 8;
  const MAX_LABEL_CHARS = 24;
  const MAX_NAME_CHARS = 64;
  const MAX_FIELD_CHARS = 4096;
  const MAX_PAIRINGS = 8;
  const MAX_PROBE_BYTES = 256;

  // ---- timings ----
  const HANDSHAKE_MS = 10000;
  const PING_MS = 25000;
  const PROBE_MS = 2500;
  const MAX_ATTEMPTS = 8;
  const AI_TIMEOUT_MS = 70000;
  const LAN_MOVE_MS = 4000;
  const PASSING_NOTICE_MS = 8000;
  const SENT_NOTICE_MS = 1500;
  const COPIED_NOTICE_MS = 2000;

  const DEFAULT_AI_LANGS = [
    { code: "en", label: "EN" },
    { code: "zh-Hant", label: "繁" },
    { code: "zh-Hans", label: "简" },
  ];

  // ---- storage that may refuse: reads fall back to defaults ----
  function store(kind) {
    return {
      get(key) {
        try {
          return self[kind].getItem(key);
        } catch (_) {
          return null;
        }
      },
      set(key, value) {
        try {
          self[kind].setItem(key, value);
        } catch (_) {
          /* refused: the page works on without it */
        }
      },
      del(key) {
        try {
          self[kind].removeItem(key);
        } catch (_) {
          /* refused */
        }
      },
    };
  }
  const local = store("localStorage");
  const session = store("sessionStorage");

  function parseJson(text) {
    if (typeof text !== "string" || text.length > MAX_JSON_BYTES) return undefined;
    try {
      return JSON.parse(text);
    } catch (_) {
      return undefined;
    }
  }

  function parseJsonBytes(bytes) {
    if (bytes.length > MAX_JSON_BYTES) return undefined;
    return parseJson(P.decodeUtf8(bytes));
  }

  const isHttpUrl = (text) => /^https?:\/\//i.test(String(text));
  const isWsUrl = (text) => /^wss?:\/\//i.test(String(text));

  // ---- state ----
  const state = {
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
    settings: { historyLimit: 5, trim: true, sendEnable: true, chinese: true, ai: false },
    aiLangs: DEFAULT_AI_LANGS,
    history: [],
    drawHistory: [],
    clips: [],
    clipsSeen: false,
    unread: false,
    mode: "text",
    ai: null, // {text, timer} while a rewrite is pending
    aiUndo: null,
    strokes: [],
    strokesDirty: false,
    drawing: null,
    pen: { color: "#000000", size: 4 },
    pendingLanUrl: null,
    lanMoveTimer: 0,
    everConnected: false,
    installPrompt: null,
    status: { kind: "connecting", text: "Starting…", path: "", detail: "" },
    notice: { text: "", args: [], timer: 0 },
  };

  // ---- status and notice (kept as English keys, drawn translated) ----
  function setStatus(kind, text, path, detail) {
    state.status = { kind, text, path: path || "", detail: detail || null };
    drawStatus();
  }

  function drawStatus() {
    const s = state.status;
    const btn = $("status");
    btn.className = "status " + s.kind;
    $("statusText").textContent = t(s.text);
    let detail = "";
    if (s.kind === "idle") detail = t("Tap to connect again");
    else if (s.kind === "error") detail = t("Tap to try again");
    else if (s.detail) detail = t(s.detail[0], s.detail[1], s.detail[2]);
    else if (s.path) detail = t(s.path);
    $("statusDetail").textContent = detail;
    const parts = [t(s.text)];
    if (s.path) parts.push(t(s.path));
    if (s.kind === "secure") parts.push(t("end-to-end encrypted"));
    btn.title = parts.join(" \u00b7 ");
  }

  // A notice that explains a stopped page or a paused PC stays; one about a
  // single action (ms given) goes after ms, or at the next action that works.
  function notice(text, a, b, ms, good) {
    clearTimeout(state.notice.timer);
    state.notice = { text: text || "", args: [a, b], timer: 0, passing: !!ms, good: !!good };
    drawNotice();
    if (ms) {
      const n = state.notice;
      n.timer = setTimeout(() => {
        if (state.notice === n) notice("");
      }, ms);
    }
  }

  function passingNotice(text, a) {
    notice(text, a, undefined, PASSING_NOTICE_MS);
  }

  // An action worked: a notice about an earlier one is no longer news.
  function actionWorked() {
    if (state.notice.passing) notice("");
  }

  function drawNotice() {
    const n = state.notice;
    const el = $("notice");
    el.textContent = n.text ? t(n.text, n.args[0], n.args[1]) : "";
    el.classList.toggle("good", n.good);
  }

  const pathText = (isLan) => (isLan ? "On the same Wi-Fi" : "Over the internet");

  function stop(kind, message) {
    state.stopped = true;
    clearTimeout(state.retryTimer);
    state.connecting = 0;
    setStatus(kind, "Not connected");
    if (message) notice(message);
  }

  // ---- pairings ----
  const PAIRING_TEXT_KEYS = ["id", "token", "ws", "t", "h", "lan", "lang"];

  function cleanPairing(p) {
    if (!p || typeof p !== "object" || Array.isArray(p)) return null;
    const out = {};
    for (const k of PAIRING_TEXT_KEYS) {
      const v = p[k];
      out[k] = typeof v === "string" && v.length <= MAX_FIELD_CHARS ? v : "";
    }
    if (!out.id) return null;
    out.name = typeof p.name === "string" ? p.name.slice(0, MAX_NAME_CHARS) : "";
    out.used = Number.isFinite(p.used) ? p.used : 0;
    out.added = Number.isFinite(p.added) ? p.added : 0;
    return out;
  }

  function loadPairings() {
    const list = parseJson(local.get("qb.pairings"));
    let out = Array.isArray(list) ? list.map(cleanPairing).filter(Boolean) : [];
    if (out.length === 0) {
      const single = cleanPairing(parseJson(local.get("qb.pairing")));
      if (single) out = [single];
    }
    out.sort((a, b) => b.used - a.used);
    return out.slice(0, MAX_PAIRINGS);
  }

  function savePairings(list) {
    local.set("qb.pairings", JSON.stringify(list.slice(0, MAX_PAIRINGS)));
    local.del("qb.pairing");
  }

  function storePairing() {
    const l = state.link;
    const list = loadPairings();
    const old = list.find((p) => p.id === l.id);
    const now = Date.now();
    const rec = {};
    for (const k of PAIRING_TEXT_KEYS) rec[k] = l[k] || "";
    rec.name = old ? old.name : "";
    rec.used = now;
    rec.added = old && old.added ? old.added : now;
    savePairings([rec, ...list.filter((p) => p.id !== l.id)]);
    drawPcSelect();
  }

  // The PC names itself once the session is up. A stored pairing of the
  // same name through the same relay is this PC's older pairing (a new
  // token gives a new channel): the newest one replaces it.
  function setPairingName(name) {
    const list = loadPairings();
    const rec = list.find((p) => p.id === state.link.id);
    if (!rec) return;
    const older = (p) => p !== rec && p.name === name && p.ws === rec.ws;
    if (rec.name === name && !list.some(older)) return;
    rec.name = name;
    savePairings(list.filter((p) => !older(p)));
    drawPcSelect();
  }

  function forgetPc() {
    const sel = $("pcSelect");
    const list = loadPairings();
    const rec = list.find((p) => p.id === sel.value);
    if (!rec) return;
    const label = sel.selectedOptions[0] ? sel.selectedOptions[0].textContent : rec.id;
    if (!confirm(t("Forget {0} on this phone? Scan its QR code to pair it again.", label))) return;
    const rest = list.filter((p) => p !== rec);
    savePairings(rest);
    if (state.link && rec.id === state.link.id) {
      // The page was using it: go to the next stored PC, or wait for a scan.
      stop("idle");
      if (state.conn) {
        const c = state.conn;
        dropSocket(c);
        try {
          c.ws.close(1000);
        } catch (_) {
          /* already closing */
        }
      }
      const q = state.link.source ? "?source=" + encodeURIComponent(state.link.source) : "";
      location.replace(location.pathname + q);
      return;
    }
    drawPcSelect();
  }

  function drawPcSelect() {
    const sel = $("pcSelect");
    const list = loadPairings().slice().sort((a, b) => a.added - b.added);
    sel.hidden = list.length < 2;
    $("forgetPc").hidden = list.length < 2;
    sel.textContent = "";
    list.forEach((p, i) => {
      const opt = document.createElement("option");
      opt.value = p.id;
      opt.textContent = p.name || t("Computer {0}", i + 1);
      if (state.link && p.id === state.link.id) opt.selected = true;
      sel.appendChild(opt);
    });
  }

  function choosePc(id) {
    const list = loadPairings();
    const rec = list.find((p) => p.id === id);
    if (!rec || (state.link && rec.id === state.link.id)) return;
    rec.used = Date.now();
    savePairings([rec, ...list.filter((p) => p !== rec)]);
    const q = state.link && state.link.source ? "?source=" + encodeURIComponent(state.link.source) : "";
    location.replace(location.pathname + q);
  }

  // ---- the link ----
  function readLink() {
    const q = new URLSearchParams(location.search);
    const get = (k) => {
      const v = q.get(k);
      return v === null ? "" : v.slice(0, MAX_FIELD_CHARS);
    };
    const link = {};
    for (const k of ["id", "token", "ws", "t", "h", "lan", "lang", "mode", "exitUrl", "source"]) link[k] = get(k);
    if (!q.has("id")) {
      const stored = loadPairings()[0];
      if (stored) {
        for (const k of ["id", "token", "ws", "t", "h", "lan"]) link[k] = stored[k];
        if (!link.lang) link.lang = stored.lang;
      }
    }
    return link;
  }

  // The first failed check's message, or "".
  function checkLink(l) {
    if (!l.id || !l.token || !l.ws || !l.t || !l.h) {
      return "This page needs a pairing link. Scan the QR code shown by quillBOARD on your PC.";
    }
    if (l.h.length < 4 || P.urlChecksum(l.id, l.token, l.ws, l.t) !== l.h.slice(0, 4)) {
      return "The pairing link is damaged or incomplete. Scan the QR code again.";
    }
    if (!isWsUrl(l.ws) || (l.lan && !isWsUrl(l.lan))) return "The pairing link has an invalid server address.";
    return "";
  }

  // ---- the connection ----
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
      const u = new URL(state.link.lan);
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
      return body !== null && body.trim() === P.lanProbeValue(state.link.token);
    } catch (_) {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  async function connect() {
    if (state.stopped || !state.library || !state.linkValid) return;
    clearTimeout(state.retryTimer);
    const gen = (state.connecting = (state.connecting || 0) + 1);
    let useLan = false;
    if (state.link.lan && location.protocol === "http:" && !state.lanFailed) {
      if (state.probe === undefined) {
        setStatus("connecting", "Looking for the PC…", "On the same Wi-Fi");
        const ok = await probeLan();
        if (state.probe === undefined) state.probe = ok;
        if (gen !== state.connecting || state.stopped) return;
      }
      useLan = state.probe;
    }
    state.connecting = 0;
    openSocket(useLan ? state.link.lan : state.link.ws, useLan);
  }

  function openSocket(address, isLan) {
    const l = state.link;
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
    const c = { ws, hs: null, peerHello: null, session: null, isLan, hsTimer: 0, pingTimer: 0, awaitingPong: false };
    state.conn = c;
    setStatus("connecting", "Connecting…", pathText(isLan));
    ws.onopen = async () => {
      if (state.conn !== c) return;
      setStatus("connecting", "Securing…", pathText(isLan));
      // The socket opens while the library is still compiling; the PC's
      // HELLO may come first and waits in peerHello.
      let sodium = state.sodium;
      if (!sodium) {
        try {
          sodium = await state.library;
        } catch (_) {
          return; // the failed load stops the page and closes this socket
        }
      }
      if (state.conn !== c || ws.readyState !== 1) return;
      c.hs = P.makeClientHandshake(sodium);
      ws.send(c.hs.helloFrame());
      c.hsTimer = setTimeout(() => {
        if (state.conn === c && !c.session) closeOwn(c, "handshake timeout");
      }, HANDSHAKE_MS);
      if (c.peerHello) completeHandshake(c, c.peerHello);
    };
    ws.onmessage = (ev) => {
      if (state.conn !== c || !(ev.data instanceof ArrayBuffer)) return;
      c.awaitingPong = false;
      if (ev.data.byteLength > MAX_FRAME_BYTES) return;
      onFrame(c, new Uint8Array(ev.data));
    };
    ws.onclose = (ev) => {
      if (state.conn === c) onClosed(c, ev.code);
    };
  }

  // The page's own close: handled at once, whatever the far end does with it.
  function closeOwn(c, reason) {
    try {
      c.ws.close(4000, reason);
    } catch (_) {
      /* already closing */
    }
    if (state.conn === c) onClosed(c, 4000);
  }

  // A failure that stops the page; the socket goes with it.
  function fail(c, message, a) {
    stop("error");
    notice(message, a);
    dropSocket(c);
    try {
      c.ws.close(1000);
    } catch (_) {
      /* already closing */
    }
  }

  function dropSocket(c) {
    clearTimeout(c.hsTimer);
    clearInterval(c.pingTimer);
    c.session = null;
    if (state.conn === c) state.conn = null;
    endAi();
    updateSend();
  }

  function onClosed(c, code) {
    dropSocket(c);
    if (state.stopped) return;
    if (code === P.Close.NORMAL) {
      stop("idle", "Disconnected by the PC.");
      const exit = state.link.exitUrl;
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
    if (c.isLan) state.lanFailed = true;
    state.attempts += 1;
    if (state.attempts > MAX_ATTEMPTS) {
      stop("error", "Could not reach the PC. If it shows a new QR code, scan it again.");
      return;
    }
    const wait = Math.min(1000 * 2 ** (state.attempts - 1), 15000);
    setStatus("connecting", code === P.Close.HOST_NOT_CONNECTED ? "Waiting for the PC to come online…" : "Reconnecting…",
      "", ["Attempt {0} of {1}", state.attempts, MAX_ATTEMPTS]);
    state.retryTimer = setTimeout(connect, wait);
  }

  function onFrame(c, bytes) {
    const f = P.decodeFrame(bytes);
    if (!f) return;
    if (f.kind === "control") {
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
    onOp(c, m.op, m.payload);
  }

  function completeHandshake(c, fields) {
    c.peerHello = null;
    try {
      c.session = c.hs.complete(fields, state.link.token);
    } catch (err) {
      fail(c, "Could not set up encryption: {0}", err.message);
      return;
    }
    onSession(c);
  }

  function onSession(c) {
    clearTimeout(c.hsTimer);
    state.attempts = 0;
    state.everConnected = true;
    notice(state.settings.sendEnable ? "" : "Sending is paused on the PC.");
    setStatus("secure", "Connected", pathText(c.isLan));
    storePairing();
    sendSecure(P.Hint.META, P.Secure.GET_PHONE_SETTINGS);
    sendSecure(P.Hint.META, P.Secure.GET_HISTORY_LIST);
    if (state.probe !== undefined && !state.probeReported) {
      state.probeReported = true;
      c.ws.send(P.encodeControl(P.Control.LAN_PROBE_RESULT, Uint8Array.of(state.probe ? 1 : 0)));
    }
    c.pingTimer = setInterval(() => {
      if (state.conn !== c) return;
      if (c.awaitingPong) {
        closeOwn(c, "no pong");
        return;
      }
      c.awaitingPong = true;
      c.ws.send(P.encodeControl(P.Control.PING));
    }, PING_MS);
    updateSend();
    drawInstall();
  }

  const live = () => {
    const c = state.conn;
    return c && c.session && c.ws.readyState === 1 ? c : null;
  };

  function sendSecure(hint, op, payload) {
    const c = live();
    if (!c) return false;
    c.ws.send(c.session.seal(hint, op, payload || new Uint8Array(0)));
    return true;
  }

  // ---- ops from the PC ----
  function onOp(c, op, payload) {
    const S = P.Secure;
    switch (op) {
      case S.SET_VALUE: {
        const box = $("text");
        box.value = P.decodeUtf8(payload);
        if (state.ai) {
          state.aiUndo = state.ai.text;
          endAi();
          actionWorked();
          beep(660);
        }
        drawAi();
        updateSend();
        break;
      }
      case S.AI_ERROR:
        if (state.ai) {
          endAi();
          passingNotice("AI rewrite failed: {0}", P.decodeUtf8(payload.subarray(0, 4096)));
        }
        break;
      case S.SET_HISTORY_LIST: {
        const list = parseJsonBytes(payload);
        if (!Array.isArray(list)) break;
        state.history = list.filter((s) => typeof s === "string").slice(0, state.settings.historyLimit);
        drawHistory();
        break;
      }
      case S.SET_PC_CLIPS: {
        const list = parseJsonBytes(payload);
        if (!Array.isArray(list)) break;
        const clips = list.filter((s) => typeof s === "string").slice(0, MAX_CLIPS);
        const firstChanged = clips.length > 0 && clips[0] !== state.clips[0];
        if (state.clipsSeen && firstChanged && state.mode !== "pc") state.unread = true;
        state.clipsSeen = true;
        state.clips = clips;
        drawClips();
        break;
      }
      case S.SET_PHONE_SETTINGS: {
        const o = parseJsonBytes(payload);
        if (o && typeof o === "object" && !Array.isArray(o)) applySettings(o);
        break;
      }
      case S.SET_SEND_ENABLE:
        state.settings.sendEnable = payload.length > 0 && payload[0] !== 0;
        notice(state.settings.sendEnable ? "" : "Sending is paused on the PC.");
        updateSend();
        break;
      case S.GET_PHONE_INFO:
        sendSecure(P.Hint.META, S.REPLY_PHONE_INFO, P.encodeUtf8(JSON.stringify({
          id: P.decodeUtf8(payload.subarray(0, 1024)),
          inputEnable: state.settings.sendEnable,
          connectedTimeMs: Math.round(performance.now()),
        })));
        break;
      case S.ECHO:
        sendSecure(P.Hint.META, S.ECHO_REPLY, payload);
        break;
      case S.SEQ:
        sendSecure(P.Hint.META, S.SEQ, payload);
        break;
      default:
        break;
    }
  }

  function applySettings(o) {
    const s = state.settings;
    if (typeof o.HistoryLimit === "number" && !Number.isNaN(o.HistoryLimit)) {
      s.historyLimit = Math.min(Math.max(0, Math.floor(o.HistoryLimit)), MAX_HISTORY_LIMIT);
    }
    if (typeof o.IsTrimKeyStroke === "boolean") s.trim = o.IsTrimKeyStroke;
    if (typeof o.ShowChineseConvert === "boolean") s.chinese = o.ShowChineseConvert;
    s.ai = o.AiEnabled === true;
    if (Array.isArray(o.AiLangs)) {
      const langs = o.AiLangs
        .filter((x) => x && typeof x.code === "string" && typeof x.label === "string" && x.code && x.label)
        .slice(0, MAX_AI_LANGS)
        .map((x) => ({ code: x.code.slice(0, 32), label: x.label.slice(0, MAX_LABEL_CHARS) }));
      if (langs.length) state.aiLangs = langs;
    }
    if (typeof o.PcName === "string" && o.PcName) setPairingName(o.PcName.slice(0, MAX_NAME_CHARS));
    if (typeof o.Lang === "string" && I.resolve(o.Lang) !== I.lang()) {
      I.setLang(o.Lang);
      redrawAll();
    }
    state.history = state.history.slice(0, s.historyLimit);
    state.drawHistory = state.drawHistory.slice(0, s.historyLimit);
    drawHistory();
    drawAi();
    drawMode();
    if (typeof o.LanUrl === "string") considerLan(o.LanUrl);
  }

  // ---- moving to the LAN ----
  const isInstalled = () =>
    (self.matchMedia && matchMedia("(display-mode: standalone)").matches) || navigator.standalone === true;

  function hasUnsent() {
    return $("text").value.length > 0 || (state.strokes.length > 0 && state.strokesDirty);
  }

  function badNetwork() {
    const c = navigator.connection;
    return !!c && (c.type === "cellular" || c.type === "none");
  }

  function considerLan(url) {
    if (location.protocol !== "https:" || state.stopped || isInstalled()) return;
    let u;
    try {
      u = new URL(url);
    } catch (_) {
      return;
    }
    if (u.protocol !== "http:") return;
    if (hasUnsent() || badNetwork()) {
      state.pendingLanUrl = u.href;
      return;
    }
    state.pendingLanUrl = null;
    const stay = "This PC could not be reached on the local network. Staying on the internet connection.";
    if (session.get("qb.lanSwitch") === u.origin) {
      passingNotice(stay);
      return;
    }
    session.set("qb.lanSwitch", u.origin);
    setStatus("connecting", "Moving to the same Wi-Fi…", "On the same Wi-Fi");
    location.assign(u.href);
    clearTimeout(state.lanMoveTimer);
    state.lanMoveTimer = setTimeout(() => {
      try {
        window.stop();
      } catch (_) {
        /* nothing to stop */
      }
      passingNotice(stay);
      const c = live();
      if (c) setStatus("secure", "Connected", pathText(c.isLan));
    }, LAN_MOVE_MS);
  }

  // ---- sending ----
  let audio = null;
  function beep(freq) {
    try {
      audio = audio || new (self.AudioContext || self.webkitAudioContext)();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = freq;
      gain.gain.value = 0.08;
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.08);
    } catch (_) {
      /* no sound available */
    }
    if (freq === 880 && navigator.vibrate) {
      try {
        navigator.vibrate(15);
      } catch (_) {
        /* no vibration */
      }
    }
  }

  function somethingToSend() {
    if (state.mode === "text") return $("text").value.trim().length > 0;
    if (state.mode === "image") return state.strokes.length > 0 && state.strokesDirty;
    return false;
  }

  function updateSend() {
    $("send").disabled = !(live() && state.settings.sendEnable && somethingToSend() && !state.ai);
  }

  async function send() {
    updateSend();
    if ($("send").disabled) return;
    if (state.mode === "text") {
      const box = $("text");
      const text = state.settings.trim ? box.value.trim() : box.value;
      if (!text) return;
      const bytes = P.encodeUtf8(text);
      if (!sendSecure(P.Hint.TEXT, P.Secure.TEXT, bytes)) return;
      state.history = withHistoryText(state.history, text, bytes.length);
      drawHistory();
      beep(880);
      box.value = "";
      state.aiUndo = null;
      drawAi();
      focusBox();
    } else if (state.mode === "image") {
      const strokes = state.strokes.slice();
      const png = await renderPng(strokes);
      if (!png || !sendSecure(P.Hint.IMAGE, P.Secure.IMAGE, png)) return;
      state.drawHistory = [{ strokes, at: Date.now() }, ...state.drawHistory].slice(0, state.settings.historyLimit);
      if (state.strokes.length === strokes.length && state.strokes.every((s, i) => s === strokes[i])) {
        state.strokes = [];
      }
      state.strokesDirty = state.strokes.length > 0;
      drawBoard();
      drawHistory();
      beep(880);
    }
    if (!state.notice.text || state.notice.passing) notice("Sent.", undefined, undefined, SENT_NOTICE_MS, true);
    updateSend();
    if (state.pendingLanUrl) considerLan(state.pendingLanUrl);
  }

  // ---- drawing ----
  function strokeBox(strokes) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const s of strokes) {
      for (const [x, y] of s.points) {
        x0 = Math.min(x0, x - s.size);
        y0 = Math.min(y0, y - s.size);
        x1 = Math.max(x1, x + s.size);
        y1 = Math.max(y1, y + s.size);
      }
    }
    return { x0: x0 - 4, y0: y0 - 4, x1: x1 + 4, y1: y1 + 4 };
  }

  function paint(ctx, strokes, dx, dy) {
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    for (const s of strokes) {
      ctx.strokeStyle = s.color;
      ctx.fillStyle = s.color;
      ctx.lineWidth = s.size;
      const pts = s.points;
      if (pts.length === 1) {
        ctx.beginPath();
        ctx.arc(pts[0][0] - dx, pts[0][1] - dy, s.size / 2, 0, Math.PI * 2);
        ctx.fill();
        continue;
      }
      ctx.beginPath();
      ctx.moveTo(pts[0][0] - dx, pts[0][1] - dy);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0] - dx, pts[i][1] - dy);
      ctx.stroke();
    }
  }

  function renderPng(strokes) {
    if (!strokes.length) return Promise.resolve(null);
    const b = strokeBox(strokes);
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.ceil(b.x1 - b.x0));
    canvas.height = Math.max(1, Math.ceil(b.y1 - b.y0));
    paint(canvas.getContext("2d"), strokes, b.x0, b.y0);
    return new Promise((resolve) => {
      canvas.toBlob((blob) => {
        if (!blob) return resolve(null);
        blob.arrayBuffer().then((buf) => resolve(new Uint8Array(buf)), () => resolve(null));
      }, "image/png");
    });
  }

  function drawBoard() {
    const board = $("board");
    const rect = board.getBoundingClientRect();
    const dpr = self.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(rect.width * dpr));
    const h = Math.max(1, Math.round(rect.height * dpr));
    if (board.width !== w || board.height !== h) {
      board.width = w;
      board.height = h;
    }
    const ctx = board.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    paint(ctx, state.strokes, 0, 0);
    updateSend();
  }

  function boardPoint(ev) {
    const r = $("board").getBoundingClientRect();
    return [Math.round((ev.clientX - r.left) * 10) / 10, Math.round((ev.clientY - r.top) * 10) / 10];
  }

  function setupBoard() {
    const board = $("board");
    board.addEventListener("pointerdown", (ev) => {
      if (!ev.isPrimary || (ev.pointerType === "mouse" && ev.button !== 0)) return;
      ev.preventDefault();
      board.setPointerCapture(ev.pointerId);
      state.drawing = { color: state.pen.color, size: state.pen.size, points: [boardPoint(ev)] };
      state.strokes.push(state.drawing);
      state.strokesDirty = true;
      drawBoard();
    });
    board.addEventListener("pointermove", (ev) => {
      if (!state.drawing || !ev.isPrimary) return;
      state.drawing.points.push(boardPoint(ev));
      drawBoard();
    });
    const end = () => {
      state.drawing = null;
    };
    board.addEventListener("pointerup", end);
    board.addEventListener("pointercancel", end);
    $("undoStroke").onclick = () => {
      state.strokes.pop();
      state.strokesDirty = state.strokes.length > 0;
      drawBoard();
    };
    $("clearBoard").onclick = () => {
      state.strokes = [];
      state.strokesDirty = false;
      drawBoard();
    };
    for (const b of document.querySelectorAll(".swatch")) {
      b.onclick = () => {
        state.pen.color = b.dataset.color;
        drawPen();
      };
    }
    for (const b of document.querySelectorAll(".sizes button")) {
      b.onclick = () => {
        state.pen.size = Number(b.dataset.size);
        drawPen();
      };
    }
    drawPen();
    if (self.ResizeObserver) new ResizeObserver(() => state.mode === "image" && drawBoard()).observe(board);
  }

  function drawPen() {
    for (const b of document.querySelectorAll(".swatch")) b.setAttribute("aria-pressed", String(b.dataset.color === state.pen.color));
    for (const b of document.querySelectorAll(".sizes button")) b.setAttribute("aria-pressed", String(Number(b.dataset.size) === state.pen.size));
  }

  // ---- lists ----
  // One list entry: its text (or a picture) that a tap uses, and buttons.
  // A text taller than the entry's cut shows so, with a button that opens
  // the whole of it.
  function listItem(text, onTap, buttons, picture) {
    const li = document.createElement("li");
    const body = document.createElement("div");
    body.className = "body";
    const span = document.createElement("span");
    span.className = "entry";
    span.textContent = text;
    span.onclick = onTap;
    if (picture) {
      picture.onclick = onTap;
      body.appendChild(picture);
    }
    body.appendChild(span);
    li.appendChild(body);
    if (!picture) markCut(span, body);
    for (const [label, fn] of buttons) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = t(label);
      b.onclick = () => fn(span);
      li.appendChild(b);
    }
    return li;
  }

  // Run after the entry is in the page, when its height is known.
  function markCut(span, body) {
    requestAnimationFrame(() => {
      if (!span.isConnected || span.clientHeight === 0 || span.scrollHeight <= span.clientHeight + 1) return;
      span.classList.add("cut");
      const more = document.createElement("button");
      more.type = "button";
      more.className = "more";
      more.textContent = t("Show all");
      more.setAttribute("aria-expanded", "false");
      more.onclick = () => {
        const whole = span.classList.toggle("whole");
        span.classList.toggle("cut", !whole);
        more.textContent = t(whole ? "Show less" : "Show all");
        more.setAttribute("aria-expanded", String(whole));
      };
      body.appendChild(more);
    });
  }

  // A small picture of a drawing for its history entry.
  function thumbnail(strokes) {
    const canvas = document.createElement("canvas");
    canvas.className = "thumb";
    const dpr = self.devicePixelRatio || 1;
    const w = 96, h = 64;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    const b = strokeBox(strokes);
    const scale = Math.min(w / Math.max(1, b.x1 - b.x0), h / Math.max(1, b.y1 - b.y0), 1);
    const ctx = canvas.getContext("2d");
    if (!ctx) return canvas;
    const ox = (w - (b.x1 - b.x0) * scale) / 2, oy = (h - (b.y1 - b.y0) * scale) / 2;
    ctx.setTransform(dpr * scale, 0, 0, dpr * scale, dpr * ox, dpr * oy);
    paint(ctx, strokes, b.x0, b.y0);
    return canvas;
  }

  function appendToBox(text) {
    const box = $("text");
    box.value += text;
    state.aiUndo = null;
    drawAi();
    updateSend();
  }

  function timeLabel(at) {
    const d = new Date(at);
    const now = new Date();
    const time = d.toLocaleTimeString(I.lang(), { hour: "2-digit", minute: "2-digit" });
    return d.toDateString() === now.toDateString() ? time : d.toLocaleDateString(I.lang()) + " " + time;
  }

  function withHistoryText(list, text, size) {
    if (size > HISTORY_MAX_BYTES) return list;
    const next = [text, ...list.filter((h) => h !== text)].slice(0, state.settings.historyLimit);
    // A UTF-16 unit is at most 3 UTF-8 bytes: most lists need no counting.
    if (next.reduce((n, h) => n + h.length, 0) * 3 <= HISTORY_MAX_BYTES) return next;
    let total = size;
    let kept = 1;
    while (kept < next.length) {
      total += P.encodeUtf8(next[kept]).length;
      if (total > HISTORY_MAX_BYTES) break;
      kept++;
    }
    return next.slice(0, kept);
  }

  function drawHistory() {
    const th = $("textHistory");
    th.textContent = "";
    state.history.forEach((text, i) => {
      th.appendChild(listItem(text, () => appendToBox(text), [["Delete", () => {
        const rest = state.history.filter((_, j) => j !== i);
        state.history = rest;
        drawHistory();
        sendSecure(P.Hint.META, P.Secure.SET_HISTORY_LIST, P.encodeUtf8(JSON.stringify(rest)));
      }]]));
    });
    const dh = $("drawHistory");
    dh.textContent = "";
    state.drawHistory.forEach((entry, i) => {
      const li = listItem(timeLabel(entry.at), () => {
        state.strokes = entry.strokes.map((s) => ({ color: s.color, size: s.size, points: s.points.slice() }));
        state.strokesDirty = true;
        drawBoard();
      }, [["Delete", () => {
        state.drawHistory = state.drawHistory.filter((_, j) => j !== i);
        drawHistory();
      }]], thumbnail(entry.strokes));
      dh.appendChild(li);
    });
    th.hidden = state.mode !== "text";
    dh.hidden = state.mode !== "image";
    $("history").hidden = state.mode === "pc";
  }

  function drawClips() {
    const ul = $("clips");
    ul.textContent = "";
    $("clipsHint").hidden = state.clips.length > 0;
    state.clips.forEach((text, i) => {
      ul.appendChild(listItem(text, () => {
        appendToBox(text);
        setMode("text");
      }, [
        ["Copy", (span) => copyClip(text, span)],
        ["Delete", () => {
          state.clips = state.clips.filter((_, j) => j !== i);
          drawClips();
          sendSecure(P.Hint.TEXT, P.Secure.DEL_PC_CLIP, P.encodeUtf8(text));
        }],
      ]));
    });
    $("unread").hidden = !state.unread;
  }

  function selectText(el) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  async function copyClip(text, span) {
    try {
      await navigator.clipboard.writeText(text);
      notice("Copied to the clipboard.", undefined, undefined, COPIED_NOTICE_MS, true);
    } catch (_) {
      selectText(span);
      passingNotice("Long-press the selected text to copy it.");
    }
  }

  // ---- AI ----
  function drawAi() {
    const on = state.settings.ai && state.mode === "text";
    $("aiBar").hidden = !on;
    const pending = !!state.ai;
    for (const b of $("aiBar").querySelectorAll("button")) b.disabled = pending;
    $("text").readOnly = pending;
    if (pending || !state.settings.ai) $("aiLangs").hidden = true;
    $("aiUndo").hidden = state.aiUndo === null;
    const langs = $("aiLangs");
    langs.textContent = "";
    for (const l of state.aiLangs) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = l.label;
      b.onclick = () => requestAi("translate", l.code);
      langs.appendChild(b);
    }
  }

  function requestAi(preset, lang) {
    const box = $("text");
    if (state.ai || !box.value.trim()) return;
    const text = box.value;
    if (!sendSecure(P.Hint.META, P.Secure.AI_REWRITE, P.encodeUtf8(JSON.stringify({ preset, lang, text })))) return;
    state.ai = {
      text,
      timer: setTimeout(() => {
        endAi();
        passingNotice("The AI did not answer. Try again.");
      }, AI_TIMEOUT_MS),
    };
    drawAi();
    updateSend();
  }

  function endAi() {
    if (!state.ai) return;
    clearTimeout(state.ai.timer);
    state.ai = null;
    drawAi();
    updateSend();
  }

  // ---- tabs and appearance ----
  function setMode(mode) {
    if (!["text", "image", "pc"].includes(mode)) mode = "text";
    state.mode = mode;
    session.set("qb.mode", mode);
    if (mode === "pc") state.unread = false;
    drawMode();
    if (mode === "pc") drawClips();
    if (mode === "text") focusBox();
  }

  // Focus with the cursor after the last character and nothing selected, so
  // the next keystroke adds to what is there.
  function focusBox() {
    const box = $("text");
    box.focus();
    const end = box.value.length;
    box.setSelectionRange(end, end);
  }

  function drawMode() {
    for (const m of ["text", "image", "pc"]) {
      $("pane-" + m).hidden = state.mode !== m;
      $("tab-" + m).setAttribute("aria-selected", String(state.mode === m));
    }
    $("send").hidden = state.mode === "pc";
    const chi = state.mode === "text" && state.settings.chinese;
    $("toTrad").hidden = !chi;
    $("toSimp").hidden = !chi;
    $("unread").hidden = !state.unread;
    drawAi();
    drawHistory();
    if (state.mode === "image") drawBoard();
    updateSend();
  }

  function convertChinese(fn) {
    const box = $("text");
    if (!box.value.trim() || box.readOnly) return;
    const out = fn(box.value);
    if (out !== box.value) {
      box.value = out;
      beep(660);
    }
  }

  function applyFont() {
    const n = Number(local.get("qb.font"));
    const size = Number.isFinite(n) && n >= 10 && n <= 40 ? n : 16;
    document.documentElement.style.setProperty("--fs", size + "px");
    return size;
  }

  function changeFont(factor) {
    const size = Math.min(40, Math.max(10, Math.round(applyFont() * factor * 10) / 10));
    local.set("qb.font", String(size));
    applyFont();
  }

  function applyTheme() {
    const v = local.get("qb.theme");
    if (v === "dark" || v === "light") document.documentElement.dataset.theme = v;
    else delete document.documentElement.dataset.theme;
  }

  function toggleTheme() {
    const cur = document.documentElement.dataset.theme ||
      (self.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light");
    local.set("qb.theme", cur === "dark" ? "light" : "dark");
    applyTheme();
  }

  function applyTextHeight() {
    const h = Number(local.get("qb.textHeight"));
    $("text").style.height = Number.isFinite(h) && h >= 60 && h <= 4000 ? h + "px" : "";
  }

  function resetLook() {
    local.del("qb.theme");
    local.del("qb.font");
    local.del("qb.textHeight");
    applyTheme();
    applyFont();
    applyTextHeight();
  }

  // ---- home-screen offer ----
  const isApple = () => /iPhone|iPad|iPod/.test(navigator.userAgent) ||
    (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);

  function drawInstall() {
    const box = $("install");
    const show = location.protocol === "https:" && state.everConnected && !isInstalled() &&
      local.get("qb.installDone") !== "1" && (state.installPrompt || isApple());
    box.hidden = !show;
    if (!show) return;
    $("installText").textContent = state.installPrompt
      ? t("Add quillBOARD to your home screen, and open it next time without scanning.")
      : t(I.APPLE_TIP);
    $("installAdd").hidden = !state.installPrompt;
  }

  function installDone() {
    local.set("qb.installDone", "1");
    drawInstall();
  }

  function redrawAll() {
    I.apply();
    drawStatus();
    drawNotice();
    drawPcSelect();
    drawMode();
    drawClips();
    drawInstall();
  }

  // ---- start ----
  function wire() {
    $("status").onclick = () => {
      if (!state.stopped || !state.linkValid || !state.library) return;
      state.stopped = false;
      state.attempts = 0;
      notice("");
      connect();
    };
    $("pcSelect").onchange = (ev) => choosePc(ev.target.value);
    $("forgetPc").onclick = forgetPc;
    $("fontUp").onclick = () => changeFont(1.1);
    $("fontDown").onclick = () => changeFont(0.9);
    $("themeBtn").onclick = toggleTheme;
    $("resetBtn").onclick = resetLook;
    for (const m of ["text", "image", "pc"]) $("tab-" + m).onclick = () => setMode(m);
    const box = $("text");
    box.addEventListener("input", () => {
      if (state.aiUndo !== null) {
        state.aiUndo = null;
        drawAi();
      }
      updateSend();
    });
    if (self.ResizeObserver) {
      let first = true;
      new ResizeObserver(() => {
        if (first) {
          first = false;
          return;
        }
        const h = Math.round(box.getBoundingClientRect().height);
        if (h > 0 && box.style.height) local.set("qb.textHeight", String(h));
      }).observe(box);
      box.addEventListener("mouseup", () => {
        if (box.style.height) local.set("qb.textHeight", String(Math.round(box.getBoundingClientRect().height)));
      });
    }
    $("send").onclick = send;
    $("toTrad").onclick = () => convertChinese(Z.simpToTrad);
    $("toSimp").onclick = () => convertChinese(Z.tradToSimp);
    for (const b of $("aiBar").querySelectorAll("[data-preset]")) b.onclick = () => requestAi(b.dataset.preset, "");
    $("aiTranslate").onclick = () => {
      if (!state.ai) $("aiLangs").hidden = !$("aiLangs").hidden;
    };
    $("aiUndo").onclick = () => {
      if (state.aiUndo === null || state.ai) return;
      box.value = state.aiUndo;
      state.aiUndo = null;
      drawAi();
      updateSend();
    };
    const hist = $("history");
    hist.open = local.get("qb.historyOpen") === "1";
    hist.addEventListener("toggle", () => {
      local.set("qb.historyOpen", hist.open ? "1" : "0");
      if (hist.open) drawHistory();
    });
    $("installAdd").onclick = async () => {
      const p = state.installPrompt;
      state.installPrompt = null;
      installDone();
      if (p) {
        try {
          await p.prompt();
        } catch (_) {
          /* the browser declined */
        }
      }
    };
    $("installLater").onclick = installDone;
    self.addEventListener("beforeinstallprompt", (ev) => {
      ev.preventDefault();
      state.installPrompt = ev;
      drawInstall();
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState !== "visible" || state.stopped || !state.linkValid || !state.library) return;
      const c = state.conn;
      if (state.connecting || (c && c.ws.readyState < 2)) return;
      if (c) dropSocket(c);
      state.attempts = 0;
      connect();
    });
    setupBoard();
  }

  function linkWebOrigin() {
    if (location.protocol !== "https:") return;
    const add = (rel, href) => {
      const l = document.createElement("link");
      l.rel = rel;
      l.href = href;
      document.head.appendChild(l);
    };
    add("manifest", "manifest.json");
    add("apple-touch-icon", "icons/icon-180.png");
    if (navigator.serviceWorker) {
      navigator.serviceWorker.register("sw.js").catch((err) => console.warn("service worker:", err && err.message));
    }
  }

  async function start() {
    state.link = readLink();
    I.setLang(state.link.lang);
    I.apply();
    linkWebOrigin();
    applyTheme();
    applyFont();
    applyTextHeight();
    wire();
    const storedMode = session.get("qb.mode");
    state.mode = ["text", "image", "pc"].includes(storedMode) ? storedMode
      : ["text", "image", "pc"].includes(state.link.mode) ? state.link.mode : "text";
    drawMode();
    drawClips();
    drawPcSelect();
    drawStatus();
    if (state.mode === "text") focusBox();

    const bad = checkLink(state.link);
    if (bad) {
      stop("error", bad);
      return;
    }
    state.linkValid = true;
    setStatus("connecting", "Loading…");
    // The scripts download and compile while the LAN probe and the socket
    // get going; the handshake waits for them.
    state.library = loadLibrary();
    state.library.then((sodium) => {
      state.sodium = sodium;
    }, () => {
      const c = state.conn;
      stop("error", "Could not load the encryption library. Check your connection and reload.");
      state.library = null;
      if (c) {
        dropSocket(c);
        try {
          c.ws.close(1000);
        } catch (_) {
          /* already closing */
        }
      }
    });
    connect();
  }

  // Exposed for the page tests and the benchmark: read-only views.
  self.QbApp = Object.freeze({
    state: () => ({
      stopped: state.stopped,
      attempts: state.attempts,
      secure: !!live(),
      lanFailed: state.lanFailed,
      probe: state.probe,
      settings: Object.assign({}, state.settings),
      history: state.history.slice(),
      clips: state.clips.slice(),
      drawHistory: state.drawHistory.length,
      strokes: state.strokes.length,
      aiPending: !!state.ai,
    }),
  });

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
