// What the screen's modules (view, compose, ai, lists) share, below all of
// them: the tab on show, the AI rewrite under way, and the Send button,
// which follows both.
import { $ } from "./base.js";
import { live } from "./connection.js";
import { settings } from "./settings.js";
import { board } from "./draw.js";

export const screen = {
  mode: "text", // "text", "image" or "pc"
};

export const rewrite = {
  pending: null, // {text, timer} while a rewrite is pending
  undo: null, // the text before the last rewrite, while it can be undone
};

function somethingToSend() {
  if (screen.mode === "text") return $("text").value.trim().length > 0;
  if (screen.mode === "image") return board.strokes.length > 0 && board.strokesDirty;
  return false;
}

export function updateSend() {
  $("send").disabled = !(live() && settings.sendEnable && somethingToSend() && !rewrite.pending);
}
