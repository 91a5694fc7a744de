// The phone page's entry: wires the controls to the modules under page/,
// ties the connection to the rest of the page, and starts. Everything that
// arrives from the PC, the relay or the browser's storage reaches the page
// as text (textContent), never as markup.
//
// The modules, each with its own state:
//   page/pairings.js    the pairing link and the stored pairings
//   page/connection.js  library, LAN probe, socket, handshake, reconnects
//   page/ops.js         the Secure ops from the PC
//   page/compose.js     the text box, Send, Chinese conversion, sounds
//   page/held.js        a text too large for the box, held beside it
//   page/draw.js        the drawing board
//   page/lists.js       sent texts, sent drawings, the PC's clips
//   page/ai.js          the AI bar
//   page/settings.js    the PC's settings as the page keeps them
//   page/lan.js         moving from the relay's web origin to the LAN
//   page/view.js        tabs, look, home-screen offer, redraw
//   page/screen.js      what the screen's modules share: tab, rewrite, Send
//   page/status.js      the status button and the notice line
import * as I from "./i18n.js";
import { $, local, nextTask, session } from "./page/base.js";
import { drawStatus } from "./page/status.js";
import { begin, live, loadLibraryEarly, net, retry, setHooks, stop, wake } from "./page/connection.js";
import { settings } from "./page/settings.js";
import { checkLink, choosePc, drawPcSelect, forgetPc, readLink, storePairing } from "./page/pairings.js";
import { onOp } from "./page/ops.js";
import { board, setupBoard } from "./page/draw.js";
import { held, rewrite, screen, updateSend } from "./page/screen.js";
import { drawAi, endAi, forgetUndo, requestAi, undoRewrite } from "./page/ai.js";
import {
  appendToBox, focusBox, forgetDraft, keepDraft, markUnconfirmed, onDropped, onPong, restoreDraft, send, toSimplified, toTraditional,
} from "./page/compose.js";
import { copyHeld, letGo } from "./page/held.js";
import { drawClips, drawHistory, lists, setListActions } from "./page/lists.js";
import {
  applyFont, applyTextHeight, applyTheme, changeFont, drawInstall, drawMode, installDone, isMode,
  linkWebOrigin, registerWorker, registerWorkerLater, resetLook, setMode, toggleTheme, view,
} from "./page/view.js";

setHooks({
  onOp,
  onSecure() {
    drawAi();
    updateSend();
  },
  afterSecure() {
    storePairing();
    drawInstall();
    registerWorker();
  },
  onPong,
  onDropped() {
    endAi();
    onDropped();
    drawAi();
    updateSend();
  },
});
setListActions({
  text: appendToBox,
  clip(text) {
    appendToBox(text);
    setMode("text");
  },
});

function wire() {
  $("status").onclick = retry;
  $("pcSelect").onchange = (ev) => choosePc(ev.target.value);
  $("forgetPc").onclick = forgetPc;
  $("fontUp").onclick = () => changeFont(1.1);
  $("fontDown").onclick = () => changeFont(0.9);
  $("themeBtn").onclick = toggleTheme;
  $("resetBtn").onclick = resetLook;
  for (const m of ["text", "image", "pc"]) $("tab-" + m).onclick = () => setMode(m);
  const box = $("text");
  box.addEventListener("input", () => {
    forgetUndo();
    if (box.classList.contains("unconfirmed")) markUnconfirmed(false);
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
  $("heldCopy").onclick = copyHeld;
  $("heldClear").onclick = () => {
    letGo();
    drawAi();
    updateSend();
    focusBox();
  };
  $("toTrad").onclick = toTraditional;
  $("toSimp").onclick = toSimplified;
  for (const b of $("aiBar").querySelectorAll("[data-preset]")) b.onclick = () => requestAi(b.dataset.preset, "");
  $("aiTranslate").onclick = () => {
    if (!rewrite.pending) $("aiLangs").hidden = !$("aiLangs").hidden;
  };
  $("aiUndo").onclick = undoRewrite;
  const hist = $("history");
  hist.open = local.get("qb.historyOpen") === "1";
  hist.addEventListener("toggle", () => {
    local.set("qb.historyOpen", hist.open ? "1" : "0");
    if (hist.open) drawHistory();
  });
  $("installAdd").onclick = async () => {
    const p = view.installPrompt;
    view.installPrompt = null;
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
    view.installPrompt = ev;
    drawInstall();
  });
  document.addEventListener("visibilitychange", wake);
  self.addEventListener("online", wake);
  // The page's own reloads (another PC, a forgotten one, a new link in this
  // tab) and the person's: what is typed comes back in the next page.
  self.addEventListener("pagehide", keepDraft);
  // The same page back from the browser's cache still has it all.
  self.addEventListener("pageshow", (ev) => {
    if (ev.persisted) forgetDraft();
  });
  setupBoard({ afterDraw: updateSend, shown: () => screen.mode === "image" });
}

// The pairing link is read and checked as soon as the script runs, from the
// page's head: a good one starts the library's scripts at once, so that
// they download, compile and run while the browser parses and draws the
// rest of the page; a bad one stops the page, once it has its elements,
// before anything loads.
net.link = readLink();
const bad = checkLink(net.link);
if (!bad) loadLibraryEarly();

function start() {
  I.setLang(net.link.lang);
  if (!bad) begin();
  I.apply();
  linkWebOrigin();
  applyTheme();
  applyFont();
  applyTextHeight();
  wire();
  const storedMode = session.get("qb.mode");
  screen.mode = isMode(storedMode) ? storedMode : isMode(net.link.mode) ? net.link.mode : "text";
  restoreDraft();
  drawMode();
  drawClips();
  drawPcSelect();
  drawStatus();
  // Focusing lays the page out at once, the first layout, which is dear
  // (fonts): in a task of its own it does not hold up the library's scripts
  // if they are ready first.
  if (screen.mode === "text") {
    nextTask(() => {
      if (screen.mode === "text" && !document.activeElement?.matches?.("input, textarea, select")) focusBox();
    });
  }
  if (bad) stop("error", bad);
  registerWorkerLater();
}

// Exposed for the page tests and the benchmark: read-only views.
self.QbApp = Object.freeze({
  state: () => ({
    stopped: net.stopped,
    attempts: net.attempts,
    secure: !!live(),
    lanFailed: net.lanFailed,
    probe: net.probe,
    settings: Object.assign({}, settings),
    history: lists.history.slice(),
    clips: lists.clips.slice(),
    drawHistory: lists.drawHistory.length,
    strokes: board.strokes.length,
    aiPending: !!rewrite.pending,
    held: held.text === null ? null : { chars: held.text.length, bytes: held.bytes },
  }),
});

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
