// Composing and sending: the text box, the Send button, the Chinese
// conversion buttons and the sounds. A text goes as TEXT, a drawing as
// IMAGE (a PNG of its strokes); each sent one joins its history list.
import chineseData from "qb:chinese-data";
import { create as createChinese } from "../chinese.js";
import { SENT_NOTICE_MS } from "./limits.js";
import { P } from "./wire.js";
import { $ } from "./base.js";
import { notice, noticeIsPassing } from "./status.js";
import { sendSecure } from "./connection.js";
import { settings } from "./settings.js";
import { board, drawBoard, renderPng } from "./draw.js";
import { rewrite, screen, updateSend } from "./screen.js";
import { drawAi } from "./ai.js";
import { addSentDrawing, addSentText } from "./lists.js";
import { retryPendingLan } from "./lan.js";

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

export async function send() {
  updateSend();
  if ($("send").disabled) return;
  if (screen.mode === "text") {
    const box = $("text");
    const text = settings.trim ? box.value.trim() : box.value;
    if (!text) return;
    const bytes = P.encodeUtf8(text);
    if (!sendSecure(P.Hint.TEXT, P.Secure.TEXT, bytes)) return;
    addSentText(text, bytes.length);
    beep(880);
    box.value = "";
    rewrite.undo = null;
    drawAi();
    focusBox();
  } else if (screen.mode === "image") {
    const strokes = board.strokes.slice();
    const png = await renderPng(strokes);
    if (!png || !sendSecure(P.Hint.IMAGE, P.Secure.IMAGE, png)) return;
    // Strokes drawn while the picture was made stay on the board.
    const unchanged = board.strokes.length === strokes.length && board.strokes.every((s, i) => s === strokes[i]);
    if (unchanged) board.strokes = [];
    board.strokesDirty = board.strokes.length > 0;
    drawBoard();
    addSentDrawing(strokes);
    beep(880);
  }
  if (noticeIsPassing()) notice("Sent.", undefined, undefined, SENT_NOTICE_MS, true);
  updateSend();
  retryPendingLan();
}

// Focus with the cursor after the last character and nothing selected, so
// the next keystroke adds to what is there.
export function focusBox() {
  const box = $("text");
  box.focus();
  const end = box.value.length;
  box.setSelectionRange(end, end);
}

// A history entry or a PC clip tapped: its text joins the box.
export function appendToBox(text) {
  const box = $("text");
  box.value += text;
  rewrite.undo = null;
  drawAi();
  updateSend();
}

// The box's text from the PC (an AI rewrite's answer or the PC's own).
export function setBoxText(text) {
  $("text").value = text;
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
