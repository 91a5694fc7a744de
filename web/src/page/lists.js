// The three lists: texts sent (the PC's history list, kept in step with
// it), drawings sent (on this page only) and the texts the PC sent
// (SET_PC_CLIPS), each entry with its buttons.
//
// A list is drawn again only where it changed: every drawn entry keeps a
// record (its key, the text or drawing, and its element), a new list reuses
// the records of the entries it still holds and builds only the new ones,
// and an element that keeps its order is not touched. An entry shows the
// start of its text (ENTRY_PREVIEW_CHARS) until "Show all", and is measured only
// once it is on screen, so a Send, a new clip or a switch of tab costs the
// same with a 16 MiB history as with five short entries.
import * as I from "../i18n.js";
import { BOX_MAX_CHARS, COPIED_NOTICE_MS, ENTRY_PREVIEW_CHARS, HISTORY_MAX_BYTES, MAX_CLIPS } from "./limits.js";
import { P } from "./wire.js";
import { $, sizeText, startOf, utf8Length } from "./base.js";
import { notice, passingNotice } from "./status.js";
import { sendSecure } from "./connection.js";
import { settings } from "./settings.js";
import { board, drawBoard, thumbnail } from "./draw.js";
import { screen } from "./screen.js";

const t = I.t;

// What a tap on an entry does, set once by app.js: a sent text or a PC clip
// goes into the box (a clip also brings the Type tab).
let use = { text() {}, clip() {} };
export function setListActions(actions) {
  use = actions;
}

export const lists = {
  history: [],
  drawHistory: [], // {strokes, at}
  clips: [],
  clipsSeen: false,
  unread: false, // a new clip came while the list was not shown
};

// The UTF-8 size of each history text, in step with lists.history; counted
// when first needed and kept.
let historySizes = [];

// ---- drawing a list ----

// An entry whose text has more lines than its cut holds is cut without
// measuring it.
const CUT_LINES = 7;
// How many entries of the old list with the same sketch of their text a new
// text is compared with before it is drawn anew (texts a PC made to look
// alike cost one new entry each, not a comparison with every entry).
const MAX_CANDIDATES = 8;

// A short sketch of a text: its length and a few of its characters.
function sketch(text) {
  if (text.length <= 48) return text;
  const mid = text.length >> 1;
  return text.length + "\u0000" + text.slice(0, 16) + text.slice(mid, mid + 8) + text.slice(-16);
}

function listView(id, make, key = sketch) {
  return { id, make, sketch: key, recs: [], keys: null, lang: "" };
}

// Draws keys (the list's entries, in order) into the view's element.
function sync(view, keys) {
  if (view.lang !== I.lang()) {
    // The buttons and time labels are in the page's language: a change of
    // it draws the list anew.
    for (const r of view.recs) r.li.remove();
    view.recs = [];
    view.lang = I.lang();
  } else if (keys === view.keys) return;
  view.keys = keys;
  const old = view.recs;
  const used = new Uint8Array(old.length);
  let index = null;
  let next = 0; // the old entry a new one most likely matches
  const recs = new Array(keys.length);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    while (next < old.length && used[next]) next++;
    let found = -1;
    if (next < old.length && old[next].key === key) found = next;
    else {
      if (!index) {
        index = new Map();
        old.forEach((r, k) => {
          const s = view.sketch(r.key);
          const bucket = index.get(s);
          if (bucket) bucket.push(k);
          else index.set(s, [k]);
        });
      }
      let tries = 0;
      for (const k of index.get(view.sketch(key)) || []) {
        if (used[k]) continue;
        if (old[k].key === key) {
          found = k;
          break;
        }
        if (++tries >= MAX_CANDIDATES) break;
      }
    }
    if (found >= 0) {
      used[found] = 1;
      // An equal text from a new list replaces the old one, which can go.
      old[found].key = key;
      recs[i] = old[found];
      if (found >= next) next = found + 1;
    } else recs[i] = view.make(key);
  }
  old.forEach((r, k) => used[k] || forget(r));
  const ul = $(view.id);
  let at = ul.firstChild;
  for (const r of recs) {
    if (r.li === at) at = at.nextSibling;
    else ul.insertBefore(r.li, at);
  }
  view.recs = recs;
}

function forget(rec) {
  if (onScreen && rec.span) onScreen.unobserve(rec.span);
  rec.li.remove();
}

// One entry: its text's start (or a picture) that a tap uses, and buttons,
// each given the entry's record.
function entry(key, label, onTap, buttons, picture) {
  const rec = { key, li: document.createElement("li"), body: document.createElement("div"), span: null, more: null, whole: false };
  rec.body.className = "body";
  const span = (rec.span = document.createElement("span"));
  span.className = "entry";
  span.textContent = label;
  span.onclick = () => onTap(rec);
  if (picture) {
    picture.onclick = () => onTap(rec);
    rec.body.appendChild(picture);
  }
  rec.body.appendChild(span);
  rec.li.appendChild(rec.body);
  for (const [name, fn] of buttons) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = t(name);
    b.onclick = () => fn(rec);
    rec.li.appendChild(b);
  }
  return rec;
}

function textEntry(text, onTap, buttons) {
  const rec = entry(text, startOf(text, ENTRY_PREVIEW_CHARS), onTap, buttons);
  if (text.length > BOX_MAX_CHARS) {
    const size = document.createElement("small");
    size.className = "size";
    size.textContent = t("Shows the start of {0}.", sizeText(utf8Length(text)));
    rec.body.appendChild(size);
  }
  if (text.length > ENTRY_PREVIEW_CHARS || lineCount(text) >= CUT_LINES) markCut(rec);
  else if (onScreen) {
    shownRecs.set(rec.span, rec);
    onScreen.observe(rec.span);
  } else markCut(rec); // no observer: offered, in case
  return rec;
}

// The lines of a text, counted up to CUT_LINES.
function lineCount(text) {
  let n = 1;
  for (let at = text.indexOf("\n"); at >= 0 && n < CUT_LINES; at = text.indexOf("\n", at + 1)) n++;
  return n;
}

// Whether a short text overflows its cut is known only from its layout:
// it is measured once, when it first comes on screen.
const shownRecs = new WeakMap();
const onScreen = self.IntersectionObserver
  ? new IntersectionObserver((seen) => {
    for (const e of seen) {
      if (!e.isIntersecting) continue;
      onScreen.unobserve(e.target);
      const rec = shownRecs.get(e.target);
      const span = e.target;
      if (rec && span.isConnected && span.scrollHeight > span.clientHeight + 1) markCut(rec);
    }
  })
  : null;

function markCut(rec) {
  if (rec.more) return;
  rec.span.classList.add("cut");
  const more = (rec.more = document.createElement("button"));
  more.type = "button";
  more.className = "more";
  more.textContent = t("Show all");
  more.setAttribute("aria-expanded", "false");
  more.onclick = () => showWhole(rec, !rec.whole);
  rec.body.insertBefore(more, rec.span.nextSibling);
}

// "Show all" lays out the whole text, or its first BOX_MAX_CHARS of a
// larger one; "Show less" goes back to its start.
function showWhole(rec, whole) {
  if (!rec.more || rec.whole === whole) return;
  rec.whole = whole;
  if (rec.key.length > ENTRY_PREVIEW_CHARS) rec.span.textContent = startOf(rec.key, whole ? BOX_MAX_CHARS : ENTRY_PREVIEW_CHARS);
  rec.span.classList.toggle("whole", whole);
  rec.span.classList.toggle("cut", !whole);
  rec.more.textContent = t(whole ? "Show less" : "Show all");
  rec.more.setAttribute("aria-expanded", String(whole));
}

function timeLabel(at) {
  const d = new Date(at);
  const now = new Date();
  const time = d.toLocaleTimeString(I.lang(), { hour: "2-digit", minute: "2-digit" });
  return d.toDateString() === now.toDateString() ? time : d.toLocaleDateString(I.lang()) + " " + time;
}

const views = {
  history: listView("textHistory", (text) => textEntry(text, (r) => use.text(r.key), [["Delete", deleteHistory]])),
  drawings: listView("drawHistory", (d) => entry(d, timeLabel(d.at), () => {
    board.strokes = d.strokes.map((s) => ({ color: s.color, size: s.size, points: s.points.slice() }));
    board.strokesDirty = true;
    drawBoard();
  }, [["Delete", (r) => {
    lists.drawHistory = lists.drawHistory.filter((x) => x !== r.key);
    drawHistory();
  }]], thumbnail(d.strokes)), (d) => d),
  clips: listView("clips", (text) => textEntry(text, (r) => use.clip(r.key), [
    ["Copy", copyClip],
    ["Delete", (r) => {
      const i = views.clips.recs.indexOf(r);
      if (i < 0) return;
      lists.clips = lists.clips.filter((_, j) => j !== i);
      drawClips();
      sendSecure(P.Hint.TEXT, P.Secure.DEL_PC_CLIP, P.encodeUtf8(r.key));
    }],
  ])),
};

function deleteHistory(rec) {
  const i = views.history.recs.indexOf(rec);
  if (i < 0) return;
  const without = (list) => list.filter((_, j) => j !== i);
  lists.history = without(lists.history);
  historySizes = without(historySizes);
  drawHistory();
  sendSecure(P.Hint.META, P.Secure.SET_HISTORY_LIST, P.encodeUtf8(JSON.stringify(lists.history)));
}

// ---- the lists' contents ----

// A text was sent (size: its UTF-8 bytes): it goes first (an equal entry
// leaves its place), and the oldest go while the list is over the history
// limit or over HISTORY_MAX_BYTES, as on the PC. A text over that size is
// not kept.
export function addSentText(text, size) {
  if (size > HISTORY_MAX_BYTES) return;
  const texts = [];
  const sizes = [];
  let total = 0;
  const keep = (h, n) => {
    if (texts.length >= settings.historyLimit || total + n > HISTORY_MAX_BYTES) return false;
    texts.push(h);
    sizes.push(n);
    total += n;
    return true;
  };
  if (keep(text, size)) {
    for (let i = 0; i < lists.history.length; i++) {
      const h = lists.history[i];
      if (h === text) continue;
      if (historySizes[i] === undefined) historySizes[i] = utf8Length(h);
      if (!keep(h, historySizes[i])) break;
    }
  }
  lists.history = texts;
  historySizes = sizes;
  drawHistory();
}

export function addSentDrawing(strokes) {
  lists.drawHistory = [{ strokes, at: Date.now() }, ...lists.drawHistory].slice(0, settings.historyLimit);
  drawHistory();
}

// The PC's history list (SET_HISTORY_LIST).
export function setHistory(list) {
  lists.history = list.filter((s) => typeof s === "string").slice(0, settings.historyLimit);
  historySizes = [];
  drawHistory();
}

// The history limit may have changed.
export function keepToLimit() {
  const limit = settings.historyLimit;
  if (lists.history.length > limit) {
    lists.history = lists.history.slice(0, limit);
    historySizes = historySizes.slice(0, limit);
  }
  if (lists.drawHistory.length > limit) lists.drawHistory = lists.drawHistory.slice(0, limit);
  drawHistory();
}

// The PC's clips (SET_PC_CLIPS): a new first one while the list is not
// shown marks its tab.
export function setClips(list) {
  const clips = list.filter((s) => typeof s === "string").slice(0, MAX_CLIPS);
  const firstChanged = clips.length > 0 && clips[0] !== lists.clips[0];
  if (lists.clipsSeen && firstChanged && screen.mode !== "pc") lists.unread = true;
  lists.clipsSeen = true;
  lists.clips = clips;
  drawClips();
}

export function drawHistory() {
  sync(views.history, lists.history);
  sync(views.drawings, lists.drawHistory);
  $("textHistory").hidden = screen.mode !== "text";
  $("drawHistory").hidden = screen.mode !== "image";
  $("history").hidden = screen.mode === "pc";
}

export function drawClips() {
  sync(views.clips, lists.clips);
  $("clipsHint").hidden = lists.clips.length > 0;
  $("unread").hidden = !lists.unread;
}

function selectText(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

// Where the browser refuses its clipboard, the whole text is selected for a
// long-press; one larger than an entry shows is too large for that.
async function copyClip(rec) {
  try {
    await navigator.clipboard.writeText(rec.key);
    notice("Copied to the clipboard.", undefined, undefined, COPIED_NOTICE_MS, true);
  } catch (_) {
    if (rec.key.length > BOX_MAX_CHARS) {
      passingNotice("The browser did not let the page copy this text.");
      return;
    }
    showWhole(rec, true);
    selectText(rec.span);
    passingNotice("Long-press the selected text to copy it.");
  }
}
