// The dashboard page: follows the status stream, fills the settings form
// from each snapshot, saves every change, and runs the buttons.
(function () {
  "use strict";

  const D = self.QbDash;
  const { $ } = D;

  // The translate targets as [code, native name], generated from the
  // program's table (protocol/translate_languages.json).
  const TRANSLATE_LANGS = self.QbTranslateLanguages;

  const CHECKS = [
    "lanEnabled", "lanAutoSwitch", "lanFirewallRule", "sendEnable", "pasteWaitForTextField",
    "captureHotkeyEnabled", "copyToClipboard", "keepImageOnClipboard", "beepOnPaste",
    "showChineseConvert", "newTokenWhenStart",
  ];
  const AI_LANGS = ["aiLang1", "aiLang2", "aiLang3"];

  let last = null;        // the last snapshot, its settings replaced by a save's reply
  let autoSaving = false; // an automatic save is in flight
  let stopped = false;    // the program was asked to quit
  let source = null;
  const busy = new Set(); // buttons whose request runs

  function option(value, text) {
    const o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    return o;
  }

  for (const [i, id] of AI_LANGS.entries()) {
    const sel = $(id);
    if (i > 0) sel.append(option("", "—"));
    for (const [code, name] of TRANSLATE_LANGS) sel.append(option(code, name));
  }

  function selectValue(sel, value) {
    sel.value = value;
    if (sel.value !== value) sel.selectedIndex = -1;
  }

  // A stored history limit that is not among the choices gets its own.
  function ensureHistoryChoice(limit) {
    const sel = $("historyLimit");
    const value = String(limit);
    if ([...sel.options].some((o) => o.value === value)) return;
    const o = option(value, value);
    const before = [...sel.options].find((x) => Number(x.value) > Number(limit));
    sel.insertBefore(o, before || null);
  }

  // Fills the controls from `settings` without saving anything.
  function fill(settings) {
    for (const id of CHECKS) $(id).checked = settings[id] === true;
    $("outputMode").value = "1";
    const lang = $("lang");
    if (typeof settings.lang === "string" && ![...lang.options].some((o) => o.value === settings.lang)) {
      lang.append(option(settings.lang, settings.lang));
    }
    selectValue(lang, String(settings.lang ?? ""));
    if (Number.isSafeInteger(settings.historyLimit)) ensureHistoryChoice(settings.historyLimit);
    selectValue($("historyLimit"), String(settings.historyLimit ?? ""));
    for (const id of ["dashboardPort", "aiBaseUrl", "aiModel"]) {
      const el = $(id);
      if (document.activeElement !== el) el.value = settings[id] == null ? "" : String(settings[id]);
    }
    const langs = Array.isArray(settings.aiTranslateLangs) ? settings.aiTranslateLangs : [];
    AI_LANGS.forEach((id, i) => selectValue($(id), String(langs[i] ?? "")));
    D.setAttrText($("aiApiKey"), "placeholder", settings.aiApiKeySet ? "Saved. Type a new key to replace it." : "Not set");
    $("ai-remove-key").disabled = settings.aiApiKeySet !== true;
  }

  function buildSettings({ removeKey = false } = {}) {
    const body = {
      outputMode: Number($("outputMode").value),
      lang: $("lang").value,
      historyLimit: Number($("historyLimit").value),
    };
    for (const id of CHECKS) body[id] = $(id).checked;
    body.sendEnable = true;
    body.startAtLogin = last?.settings?.startAtLogin === true;
    body.dashboardPort = Number($("dashboardPort").value);
    body.aiBaseUrl = $("aiBaseUrl").value.trim();
    body.aiModel = $("aiModel").value.trim();
    const langs = [];
    for (const id of AI_LANGS) {
      const v = $(id).value;
      if (v && !langs.includes(v)) langs.push(v);
    }
    if (langs.length) body.aiTranslateLangs = langs;
    if (removeKey) body.aiApiKey = "";
    else {
      const key = $("aiApiKey").value.trim();
      if (key) body.aiApiKey = key;
    }
    return body;
  }

  async function save(options) {
    const note = $("note-input");
    try {
      const settings = await D.api("/api/settings", { method: "POST", body: buildSettings(options) });
      $("aiApiKey").value = "";
      D.note(note, "Saved.");
      if (last && settings && typeof settings === "object") {
        last = { ...last, settings };
        render(last);
      }
    } catch (err) {
      D.note(note, "Could not save: {0}", { arg: err.message, bad: true });
      if (last) fill(last.settings || {});
    }
  }

  // The page keeps paste mode and sending on: a snapshot that shows
  // otherwise is answered with a save, one at a time.
  async function enforceOutput(settings) {
    if (autoSaving || stopped) return;
    if (settings.outputMode === 1 && settings.sendEnable === true) return;
    autoSaving = true;
    try {
      await save();
    } finally {
      autoSaving = false;
    }
  }

  function lanSummary(lan) {
    const el = $("lanSummary");
    const summary = String(lan.summary ?? "");
    if (lan.enabled !== true) D.setText(el, "Off. Your phone reaches this computer over the internet.");
    else if (lan.inUse === true) D.setText(el, "Your phone is connecting directly. {0}", summary);
    else if (lan.probeOk === true) D.setText(el, "Ready for a direct connection. {0}", summary);
    else if (lan.probeOk === false) D.setText(el, "Blocked — using the internet instead. {0}", summary);
    else D.setText(el, "{0} (no phone has tried it yet)", summary);
  }

  function render(s) {
    if (stopped) return;
    last = s;
    const settings = s.settings && typeof s.settings === "object" ? s.settings : {};
    D.renderStatus(s);
    fill(settings);
    enforceOutput(settings);

    D.setRaw($("version"), "v" + String(s.version ?? ""));
    lanSummary(s.lan || {});

    const pending = Number(s.pendingPastes) || 0;
    if (pending > 0) D.setText($("hint-pending"), "{0} waiting for a text field", pending);
    else D.setRaw($("hint-pending"), "");
    const hotkey = typeof s.captureHotkey === "string" ? s.captureHotkey : "";
    $("row-hotkey").hidden = hotkey === "";
    D.setText($("label-hotkey"), "Send the selected text to the phone with {0}", hotkey);
    const clips = Number(s.pcClipCount) || 0;
    if (clips > 0) D.setText($("hint-clips"), "{0} on the phone's From PC tab", clips);
    else D.setRaw($("hint-clips"), "");

    const state = s.link?.state;
    $("disconnect").disabled = busy.has("disconnect") || state !== "phone";
    for (const id of ["reconnect", "rotate", "clear-history", "ai-test"]) $(id).disabled = busy.has(id);
    const online = typeof s.channel === "string" && s.channel !== "";
    $("pair").disabled = !online;
    const pairNote = $("note-pairing");
    // The standing remark does not cut short the note of a button.
    const standing = pairNote.dataset.sticky === "1" || pairNote.textContent === "";
    if (!online && standing) D.note(pairNote, D.noChannelReason(s), { sticky: true });
    else if (online && pairNote.dataset.sticky === "1") D.clearNote(pairNote);
    D.translate();
  }

  // A button whose request runs once at a time; its note goes under `noteId`.
  function action(id, noteId, run) {
    $(id).addEventListener("click", async () => {
      if (busy.has(id)) return;
      busy.add(id);
      $(id).disabled = true;
      const note = $(noteId);
      try {
        await run(note);
      } catch (err) {
        D.note(note, err.message, { raw: true, bad: true });
      } finally {
        busy.delete(id);
        if (last) render(last);
        else $(id).disabled = false;
      }
    });
  }

  action("disconnect", "note-pairing", async (note) => {
    await D.api("/api/disconnectPhone", { method: "POST" });
    D.note(note, "Phone disconnected.");
  });
  action("reconnect", "note-pairing", async (note) => {
    await D.api("/api/reconnect", { method: "POST" });
    D.note(note, "Reconnecting…");
  });
  action("rotate", "note-pairing", async (note) => {
    if (!confirm(D.t("Issue a new token?\n\nEvery pairing code you have already shared or saved will stop working."))) return;
    await D.api("/api/rotateToken", { method: "POST" });
    D.note(note, "New token issued.");
  });
  action("clear-history", "note-history", async (note) => {
    await D.api("/api/clearHistory", { method: "POST" });
    D.note(note, "History cleared.");
  });
  action("ai-test", "note-ai", async (note) => {
    D.note(note, "Testing…", { sticky: true });
    await new Promise((r) => setTimeout(r, 300));
    try {
      const reply = await D.api("/api/aiTest", { method: "POST" });
      D.note(note, "It works. The model answered: {0}", { arg: String(reply?.answer ?? "") });
    } catch (err) {
      D.note(note, "It did not work: {0}", { why: err.message, bad: true });
    }
  });

  $("pair").addEventListener("click", () => {
    location.href = "pair.html";
  });

  $("quit").addEventListener("click", async () => {
    if (!confirm(D.t("Quit quillBOARD?\n\nYour phone will not be able to reach this PC until you start it again."))) return;
    try {
      await D.api("/api/terminate", { method: "POST" });
    } catch (_) {
      return;
    }
    stopped = true;
    source?.close();
    const main = document.createElement("main");
    main.className = "bye";
    const h = document.createElement("h1");
    h.textContent = "quillBOARD";
    const p = document.createElement("p");
    p.className = "muted";
    p.textContent = D.t("quillBOARD is shutting down.");
    main.append(h, p);
    document.body.replaceChildren(main);
  });

  for (const id of [...CHECKS, "outputMode", "lang", "historyLimit", "dashboardPort", "aiBaseUrl", "aiModel", "aiApiKey", ...AI_LANGS]) {
    $(id).addEventListener("change", () => save());
  }
  $("ai-remove-key").addEventListener("click", () => save({ removeKey: true }));

  source = D.follow(render);
})();
