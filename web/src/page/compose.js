// Composing and sending: the text box, the Send button, the Chinese
// conversion buttons and the sounds. A text goes as TEXT, a drawing as
// IMAGE (a PNG of its strokes); each sent one joins its history list.
//
// A text is the page's until the PC has it. A PING follows it on the same
// socket, and only the PC's PONG to it (which the PC sends once it has read
// the text) makes it "Sent." and puts it in the history. Until then it is
// in `outbox` (one at a time: Send waits for it). A socket that gives no
// answer is dead (connection.js) and the text waits, shown, for the next
// session: the PC's history, which each session brings, tells whether the
// PC got it. If not, it goes again; when the PC keeps no history the page
// cannot tell, and the text returns to the box marked as not confirmed,
// for the person to decide. It never goes twice on a guess.
//
// The box's text (and a text not yet confirmed) lives through the page's
// own reloads (another PC chosen, one forgotten, a new link opened in the
// tab) in the tab's session storage.
import chineseData from "qb:chinese-data";
import { create as createChinese } from "../chinese.js";
import { BOX_MAX_CHARS, HISTORY_MAX_BYTES, PREVIEW_CHARS, SENT_NOTICE_MS } from "./limits.js";
import { P } from "./wire.js";
import { $, session, utf8Length } from "./base.js";
import { notice, noticeIsPassing } from "./status.js";
import { expectPong, live, ping, sendSecure } from "./connection.js";
import { settings } from "./settings.js";
import { board, drawBoard, renderPng } from "./draw.js";
import { held, outbox, rewrite, screen, updateSend } from "./screen.js";
import { drawAi } from "./ai.js";
import { addSentDrawing, addSentText } from "./lists.js";
import { retryPendingLan } from "./lan.js";
import { hold, letGo, tooLargeForBox } from "./held.js";

const Z = createChinese(chineseData);

let audio = null;
export function beep(freq) {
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

// The text goes (again) with its PING; `bytes` its UTF-8 form when the
// caller has it. The page keeps only the text itself meanwhile: a text may
// be tens of megabytes.
function sendOutbox(c, bytes = P.encodeUtf8(outbox.text)) {
  if (!sendSecure(P.Hint.TEXT, P.Secure.TEXT, bytes)) return false;
  outbox.conn = c;
  outbox.ping = ping(c);
  outbox.unsure = false;
  expectPong(c, outbox.ping, bytes.length);
  return true;
}

function clearOutbox() {
  outbox.text = null;
  outbox.size = 0;
  outbox.conn = null;
  outbox.unsure = false;
  drawOutbox();
  updateSend();
}

// The PC has the text.
function confirmed() {
  const { text, size } = outbox;
  clearOutbox();
  addSentText(text, size);
  beep(880);
  if (noticeIsPassing()) notice("Sent.", undefined, undefined, SENT_NOTICE_MS, true);
  retryPendingLan();
}

// The page cannot know whether the PC has the text: it goes back into the
// box, before whatever was typed since, for the person to check and send.
function unconfirmed() {
  const { text } = outbox;
  clearOutbox();
  const before = held.text ?? $("text").value;
  fillBox(before ? text + "\n" + before : text);
  markUnconfirmed(true);
  updateSend();
}

// A notice that stands (sending paused on the PC) stays: it says more.
export function markUnconfirmed(on) {
  $("text").classList.toggle("unconfirmed", on);
  if (on && noticeIsPassing()) notice("The PC did not confirm this text. Check whether it arrived before you send it again.");
}

// The PC answered a PING on socket c.
export function onPong(c) {
  onDrawingPong(c);
  if (outbox.text === null || outbox.conn !== c || c.pongs < outbox.ping) return;
  if (outbox.unsure) unconfirmed();
  else confirmed();
}

// The socket is gone: a text it carried waits for the next session.
export function onDropped() {
  onDrawingDropped();
  if (outbox.text === null || outbox.conn === null) return;
  outbox.conn = null;
  drawOutbox();
}

// Sending was switched off on the PC: a text on its way may have been
// dropped there, and its PONG would not say.
export function onSendSwitch(on) {
  if (!on && outbox.conn) outbox.unsure = true;
}

// A text the PC keeps in its history whenever it keeps one: not when it is
// larger than the history may hold (in the history's own form, JSON).
function historyKeeps(text, size) {
  if (settings.historyLimit === 0 || size > HISTORY_MAX_BYTES) return false;
  return size * 6 <= HISTORY_MAX_BYTES || P.encodeUtf8(JSON.stringify(text)).length <= HISTORY_MAX_BYTES;
}

// The PC's history list arrived (the first one of each session): a text
// waiting from an earlier socket is confirmed by it, goes again, or returns
// to the box.
export function onHistoryList(list) {
  if (outbox.text === null || outbox.conn !== null) return;
  if (list[0] === outbox.text) {
    confirmed();
    return;
  }
  const c = live();
  if (!c) return;
  if (!settings.sendEnable || !historyKeeps(outbox.text, outbox.size) || !sendOutbox(c)) unconfirmed();
  else drawOutbox();
}

export function drawOutbox() {
  const el = $("outbox");
  const waiting = outbox.text !== null && outbox.conn === null;
  el.hidden = !waiting;
  if (!waiting) return;
  const text = outbox.text;
  $("outboxText").textContent = text.length > PREVIEW_CHARS ? text.slice(0, PREVIEW_CHARS) + "…" : text;
}

// Before the page goes (a reload of its own included): the box's text and
// a text not confirmed, for the same tab's next page.
export function keepDraft() {
  const box = $("text");
  const parts = [outbox.text, box.value].filter((v) => v);
  if (parts.length) session.set("qb.draft", parts.join("\n"));
  else session.del("qb.draft");
  if (outbox.text !== null || box.classList.contains("unconfirmed")) session.set("qb.draftUnconfirmed", "1");
  else session.del("qb.draftUnconfirmed");
}

export function forgetDraft() {
  session.del("qb.draft");
  session.del("qb.draftUnconfirmed");
}

// At the start: what the tab's previous page left.
export function restoreDraft() {
  const draft = session.get("qb.draft");
  const unsure = session.get("qb.draftUnconfirmed") === "1";
  forgetDraft();
  if (!draft) return;
  const box = $("text");
  box.value = box.value ? draft + "\n" + box.value : draft;
  if (unsure) markUnconfirmed(true);
}

export async function send() {
  updateSend();
  if ($("send").disabled) return;
  if (screen.mode === "text") {
    const box = $("text");
    const raw = held.text ?? box.value;
    const text = settings.trim ? raw.trim() : raw;
    if (!text || outbox.text !== null) return;
    const c = live();
    if (!c) return;
    const bytes = P.encodeUtf8(text);
    outbox.text = text;
    outbox.size = bytes.length;
    if (!sendOutbox(c, bytes)) {
      clearOutbox();
      return;
    }
    box.value = "";
    box.classList.remove("unconfirmed");
    letGo();
    rewrite.undo = null;
    drawAi();
    focusBox();
    updateSend();
  } else if (screen.mode === "image") {
    const strokes = board.strokes.slice();
    const png = await renderPng(strokes);
    const c = live();
    if (!png || !c || !sendSecure(P.Hint.IMAGE, P.Secure.IMAGE, png)) return;
    // Strokes drawn while the picture was made stay on the board.
    const unchanged = board.strokes.length === strokes.length && board.strokes.every((s, i) => s === strokes[i]);
    if (unchanged) board.strokes = [];
    board.strokesDirty = board.strokes.length > 0;
    drawBoard();
    // The drawing history keeps it either way: "Sent." waits for the PC.
    addSentDrawing(strokes);
    drawing = { conn: c, ping: ping(c) };
    expectPong(c, drawing.ping, png.length);
    updateSend();
  }
}

// A drawing on its way: the socket and the PING after it.
let drawing = null;

function onDrawingPong(c) {
  if (!drawing || drawing.conn !== c || c.pongs < drawing.ping) return;
  drawing = null;
  beep(880);
  if (noticeIsPassing()) notice("Sent.", undefined, undefined, SENT_NOTICE_MS, true);
  retryPendingLan();
}

function onDrawingDropped() {
  if (!drawing) return;
  drawing = null;
  notice("The PC did not confirm the drawing. Tap it in the history to send it again.");
}

// Focus with the cursor after the last character and nothing selected, so
// the next keystroke adds to what is there.
export function focusBox() {
  const box = $("text");
  box.focus();
  const end = box.value.length;
  box.setSelectionRange(end, end);
}

// A history entry or a PC clip tapped: its text joins the box, or the text
// held beside it when the two are too large for the box.
export function appendToBox(text) {
  const box = $("text");
  if (held.text !== null) hold(held.text + text, held.bytes + utf8Length(text));
  else if (tooLargeForBox(text) || box.value.length + text.length > BOX_MAX_CHARS) hold(box.value + text);
  else box.value += text;
  rewrite.undo = null;
  drawAi();
  updateSend();
}

// The box's whole text: in the box, or held beside it when too large for it
// (bytes: its UTF-8 size where known).
function fillBox(text, bytes) {
  if (tooLargeForBox(text)) {
    hold(text, bytes);
    return;
  }
  letGo();
  $("text").value = text;
}

// The box's text from the PC (an AI rewrite's answer or the PC's own).
export function setBoxText(text, bytes) {
  fillBox(text, bytes);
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

export const toTraditional = () => convertChinese(Z.simpToTrad);
export const toSimplified = () => convertChinese(Z.tradToSimp);
