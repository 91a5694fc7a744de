// The three lists: texts sent (the PC's history list, kept in step with
// it), drawings sent (on this page only) and the texts the PC sent
// (SET_PC_CLIPS), each entry with its buttons.
import * as I from "../i18n.js";
import { COPIED_NOTICE_MS, HISTORY_MAX_BYTES, MAX_CLIPS } from "./limits.js";
import { P } from "./wire.js";
import { $ } from "./base.js";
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

function timeLabel(at) {
  const d = new Date(at);
  const now = new Date();
  const time = d.toLocaleTimeString(I.lang(), { hour: "2-digit", minute: "2-digit" });
  return d.toDateString() === now.toDateString() ? time : d.toLocaleDateString(I.lang()) + " " + time;
}

function withHistoryText(list, text, size) {
  if (size > HISTORY_MAX_BYTES) return list;
  const next = [text, ...list.filter((h) => h !== text)].slice(0, settings.historyLimit);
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

// A text was sent (size: its UTF-8 bytes).
export function addSentText(text, size) {
  lists.history = withHistoryText(lists.history, text, size);
  drawHistory();
}

export function addSentDrawing(strokes) {
  lists.drawHistory = [{ strokes, at: Date.now() }, ...lists.drawHistory].slice(0, settings.historyLimit);
  drawHistory();
}

// The PC's history list (SET_HISTORY_LIST).
export function setHistory(list) {
  lists.history = list.filter((s) => typeof s === "string").slice(0, settings.historyLimit);
  drawHistory();
}

// The history limit may have changed.
export function keepToLimit() {
  lists.history = lists.history.slice(0, settings.historyLimit);
  lists.drawHistory = lists.drawHistory.slice(0, settings.historyLimit);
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
  const th = $("textHistory");
  th.textContent = "";
  lists.history.forEach((text, i) => {
    th.appendChild(listItem(text, () => use.text(text), [["Delete", () => {
      const rest = lists.history.filter((_, j) => j !== i);
      lists.history = rest;
      drawHistory();
      sendSecure(P.Hint.META, P.Secure.SET_HISTORY_LIST, P.encodeUtf8(JSON.stringify(rest)));
    }]]));
  });
  const dh = $("drawHistory");
  dh.textContent = "";
  lists.drawHistory.forEach((entry, i) => {
    const li = listItem(timeLabel(entry.at), () => {
      board.strokes = entry.strokes.map((s) => ({ color: s.color, size: s.size, points: s.points.slice() }));
      board.strokesDirty = true;
      drawBoard();
    }, [["Delete", () => {
      lists.drawHistory = lists.drawHistory.filter((_, j) => j !== i);
      drawHistory();
    }]], thumbnail(entry.strokes));
    dh.appendChild(li);
  });
  th.hidden = screen.mode !== "text";
  dh.hidden = screen.mode !== "image";
  $("history").hidden = screen.mode === "pc";
}

export function drawClips() {
  const ul = $("clips");
  ul.textContent = "";
  $("clipsHint").hidden = lists.clips.length > 0;
  lists.clips.forEach((text, i) => {
    ul.appendChild(listItem(text, () => use.clip(text), [
      ["Copy", (span) => copyClip(text, span)],
      ["Delete", () => {
        lists.clips = lists.clips.filter((_, j) => j !== i);
        drawClips();
        sendSecure(P.Hint.TEXT, P.Secure.DEL_PC_CLIP, P.encodeUtf8(text));
      }],
    ]));
  });
  $("unread").hidden = !lists.unread;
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
