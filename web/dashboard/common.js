// QbDash: what the dashboard and the pairing page share: translation of the
// marked elements, the API helper, notes, the status header with its diagram,
// and the status stream. Everything that came from the program is put into
// the page as text, never as markup.
(function (root) {
  "use strict";

  const I18n = root.QbDashI18n;
  let lang = "en";
  let titleKey = document.title;

  const $ = (id) => document.getElementById(id);

  function t(key, arg) {
    return I18n.t(lang, key, arg);
  }

  // Marks `el` as showing the translated `key` (with its one argument); the
  // next translate() keeps it in the current language.
  function setText(el, key, arg) {
    el.dataset.t = key;
    if (arg === undefined) delete el.dataset.arg;
    else el.dataset.arg = String(arg);
    delete el.dataset.why;
    el.textContent = t(key, arg);
  }

  // Shows `text` as it is (a text from the program), never translated.
  function setRaw(el, text) {
    delete el.dataset.t;
    delete el.dataset.arg;
    delete el.dataset.why;
    el.textContent = text;
  }

  // Shows one of the program's reasons (`why`) in `key` ("{0}" alone for
  // the reason by itself): a reason the pages know as a sentence in the
  // page's language, the program's own words on a line below; another as it
  // came. One text, no markup: the line break is the element's to show.
  function setReason(el, key, why) {
    why = String(why);
    if (!I18n.reason(why)) {
      setText(el, key, why);
      return;
    }
    el.dataset.t = key;
    delete el.dataset.arg;
    el.dataset.why = why;
    el.textContent = fill(el);
  }

  // The text of an element marked by setText or setReason.
  function fill(el) {
    const why = el.dataset.why;
    if (why === undefined) return t(el.dataset.t, el.dataset.arg);
    return `${t(el.dataset.t, t(I18n.reason(why)))}\n${why}`;
  }

  function setAttrText(el, attr, key) {
    el.dataset["t" + attr[0].toUpperCase() + attr.slice(1)] = key;
    el.setAttribute(attr, t(key));
  }

  const ATTRS = [
    ["tTitle", "title"],
    ["tPlaceholder", "placeholder"],
    ["tAlt", "alt"],
    ["tAriaLabel", "aria-label"],
  ];

  function translate() {
    document.documentElement.lang = lang;
    document.title = t(titleKey);
    for (const el of document.querySelectorAll("[data-t]")) {
      el.textContent = fill(el);
    }
    for (const [data, attr] of ATTRS) {
      for (const el of document.querySelectorAll(`[data-t-${attr}]`)) {
        el.setAttribute(attr, t(el.dataset[data]));
      }
    }
  }

  // Sets the language of the texts written from now on; translate() brings
  // the rest of the page along.
  function setLanguage(settingsLang) {
    lang = I18n.pick(settingsLang);
  }

  // One API call. A reply that is not 2xx throws an Error with the reply's
  // "error" text, else the HTTP status text.
  async function api(path, { method = "GET", body } = {}) {
    const res = await fetch(path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
    const type = res.headers.get("Content-Type") || "";
    if (!res.ok) {
      let message = res.statusText || `HTTP ${res.status}`;
      if (type.includes("json")) {
        try {
          const j = await res.json();
          if (j && typeof j.error === "string") message = j.error;
        } catch (_) {
          // the status text stands
        }
      }
      throw new Error(message);
    }
    if (res.status === 204) return undefined;
    return type.includes("json") ? res.json() : res.text();
  }

  // A feedback line under a panel; it clears itself 4 s after it was written
  // unless it is sticky (a standing remark the next render rewrites).
  function note(el, key, { arg, why, bad = false, raw = false, sticky = false } = {}) {
    clearTimeout(el._qbTimer);
    if (raw) setRaw(el, key);
    else if (why !== undefined) setReason(el, key, why);
    else setText(el, key, arg);
    el.classList.toggle("bad", bad);
    el.dataset.sticky = sticky ? "1" : "";
    if (!sticky) {
      el._qbTimer = setTimeout(() => clearNote(el), 4000);
    }
  }

  function clearNote(el) {
    clearTimeout(el._qbTimer);
    setRaw(el, "");
    el.classList.remove("bad");
    el.dataset.sticky = "";
  }

  const STATUS = {
    starting: ["Starting…", "idle"],
    connecting: ["Connecting…", "warn"],
    relay: ["Ready to pair", "warn"],
    phone: ["Phone connected", "good"],
    offline: ["Offline", "bad"],
  };

  function setClasses(el, base, extra) {
    el.setAttribute("class", [base, ...extra.filter(Boolean)].join(" "));
  }

  // Steps shared by both pages: language, status text and detail, diagram.
  function renderStatus(s) {
    const settings = s.settings || {};
    setLanguage(settings.lang);
    const link = s.link || {};
    const state = String(link.state ?? "");
    const lan = s.lan || {};

    const [key, tone] = STATUS[state] || [null, "idle"];
    if (key) setText($("statusText"), key);
    else setRaw($("statusText"), state);
    $("statusDot").className = `dot ${tone}`;

    const detail = $("statusDetail");
    if (state === "offline") setReason(detail, "{0}", link.reason ?? "");
    else if (state === "connecting") setText(detail, "attempt {0}", link.attempt);
    else if (state === "relay" && !s.channel) setText(detail, "Getting ready…");
    else if (state === "phone" && s.roundTripMs != null) setText(detail, "round trip {0} ms", s.roundTripMs);
    else setRaw(detail, "");

    const phone = state === "phone";
    const overLan = phone && lan.inUse === true;
    const hopPc = { starting: "idle", connecting: "busy", relay: "up", phone: "up", offline: "down" }[state] || "idle";
    setClasses($("hopPc"), "hop", [hopPc]);
    setClasses($("hopPhone"), "hop", [phone && !overLan ? "up" : "idle"]);
    const bypass = overLan ? "up" : lan.probeOk === false ? "down" : "idle";
    const lanOff = lan.enabled !== true;
    setClasses($("bypass"), "hop", [bypass, lanOff && "dim"]);
    setClasses($("wifi"), "wifi", [bypass, lanOff && "dim"]);
    for (const id of ["lockPhone", "lockPc"]) setClasses($(id), "lock", [phone && "lit"]);
    setClasses($("nodePhone"), "node", [phone && "live"]);
    setClasses($("nodeNet"), "node", [(state === "relay" || (phone && !overLan)) && "live"]);

    let label = "Same Wi-Fi: unavailable";
    if (lanOff) label = "Same Wi-Fi: off";
    else if (lan.inUse === true) label = "Same Wi-Fi: in use";
    else if (lan.probeOk === false) label = "Same Wi-Fi: blocked";
    else if (lan.mayBind === true) label = "Same Wi-Fi: ready";
    setText($("bypassLabel"), label);
  }

  // Follows /api/events: `onSnapshot` gets every snapshot that parses. The
  // stream was opened by the early script in the page's head, so the first
  // event is on its way while the page is still being read. The browser's
  // event source reconnects by itself when the program restarts.
  function follow(onSnapshot) {
    const early = root.QbEarlyEvents || { source: new EventSource("/api/events"), queue: [] };
    let first = true;
    const handle = (data) => {
      let snapshot;
      try {
        snapshot = JSON.parse(data);
      } catch (_) {
        snapshot = null;
      }
      if (!snapshot || typeof snapshot !== "object" || Array.isArray(snapshot)) {
        console.warn("unparseable status frame");
        return;
      }
      onSnapshot(snapshot);
      if (first) {
        first = false;
        // Load to first status drawn, for the browser's performance tools.
        performance.mark("quillboard:first-status");
      }
    };
    early.source.onmessage = (ev) => handle(ev.data);
    // Only the newest snapshot matters: each one is complete.
    const waiting = early.queue.splice(0);
    if (waiting.length) handle(waiting[waiting.length - 1]);
    return early.source;
  }

  // Why no pairing code can be had without a relay channel: a build made
  // without a relay points at a placeholder under .invalid, a name that never
  // resolves, and no connection brings one.
  function noChannelReason(s) {
    const host = typeof s?.relayHost === "string" ? s.relayHost.replace(/:\d+$/, "") : "";
    return /\.invalid$/i.test(host)
      ? "This build has no relay service, so it cannot pair a phone."
      : "Pairing needs an internet connection.";
  }

  root.QbDash = Object.freeze({
    $,
    t,
    setText,
    setRaw,
    setReason,
    setAttrText,
    translate,
    setLanguage,
    setTitleKey(key) {
      titleKey = key;
    },
    api,
    note,
    clearNote,
    renderStatus,
    follow,
    noChannelReason,
  });
})(self);
