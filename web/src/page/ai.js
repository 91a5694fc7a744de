// The AI bar: the rewrite presets and translate targets, one rewrite at a
// time with its deadline, and the undo of the last one. The PC's answer
// arrives as SET_VALUE or AI_ERROR (ops.js).
import { AI_TIMEOUT_MS } from "./limits.js";
import { P } from "./wire.js";
import { $ } from "./base.js";
import { passingNotice } from "./status.js";
import { live, sendSecure } from "./connection.js";
import { aiLangs, settings } from "./settings.js";
import { held, rewrite, screen, updateSend } from "./screen.js";

export function drawAi() {
  // A text held beside the box is too large to rewrite.
  const on = settings.ai && screen.mode === "text" && held.text === null;
  $("aiBar").hidden = !on;
  const pending = !!rewrite.pending;
  // The AI runs on the PC: without a session the buttons could do nothing.
  const away = !live();
  for (const b of $("aiBar").querySelectorAll("button")) b.disabled = pending || away;
  $("aiAway").hidden = !away;
  $("text").readOnly = pending;
  if (pending || away || !settings.ai) $("aiLangs").hidden = true;
  $("aiUndo").hidden = rewrite.undo === null;
  const langs = $("aiLangs");
  langs.textContent = "";
  for (const l of aiLangs()) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = l.label;
    b.onclick = () => requestAi("translate", l.code);
    langs.appendChild(b);
  }
}

export function requestAi(preset, lang) {
  const box = $("text");
  if (rewrite.pending || !box.value.trim()) return;
  const text = box.value;
  if (!sendSecure(P.Hint.META, P.Secure.AI_REWRITE, P.encodeUtf8(JSON.stringify({ preset, lang, text })))) return;
  rewrite.pending = {
    text,
    timer: setTimeout(() => {
      endAi();
      passingNotice("The AI did not answer. Try again.");
    }, AI_TIMEOUT_MS),
  };
  drawAi();
  updateSend();
}

export function endAi() {
  if (!rewrite.pending) return;
  clearTimeout(rewrite.pending.timer);
  rewrite.pending = null;
  drawAi();
  updateSend();
}

// The box changed by hand: the rewrite can no longer be undone.
export function forgetUndo() {
  if (rewrite.undo === null) return;
  rewrite.undo = null;
  drawAi();
}

export function undoRewrite() {
  if (rewrite.undo === null || rewrite.pending) return;
  $("text").value = rewrite.undo;
  rewrite.undo = null;
  drawAi();
  updateSend();
}
