// What the screen's modules (view, compose, ai, lists, lan) share, below
// all of them: the tab on show, the text held beside the box, the AI
// rewrite under way, the text on its way to the PC, and the Send button,
// which follows them.
import { $ } from "./base.js";
import { live } from "./connection.js";
import { settings } from "./settings.js";
import { board } from "./draw.js";

export const screen = {
  mode: "text", // "text", "image" or "pc"
};

// A text too large for the text box, held beside it (held.js): Send sends
// it in place of the box's.
export const held = {
  text: null,
  bytes: 0, // its UTF-8 size
};

export const rewrite = {
  pending: null, // {text, timer} while a rewrite is pending
  undo: null, // the text before the last rewrite, while it can be undone
};

// The text sent and not yet confirmed by the PC, or none (compose.js).
export const outbox = {
  text: null,
  size: 0, // its UTF-8 bytes
  conn: null, // the socket it went on; null once that socket is gone
  ping: 0, // the PING after it on that socket
  unsure: false, // sending was switched off on the PC meanwhile
};

function somethingToSend() {
  // One text at a time: the next waits until the PC has the last.
  if (screen.mode === "text") return outbox.text === null && (held.text !== null || $("text").value.trim().length > 0);
  if (screen.mode === "image") return board.strokes.length > 0 && board.strokesDirty;
  return false;
}

export function updateSend() {
  $("send").disabled = !(live() && settings.sendEnable && somethingToSend() && !rewrite.pending);
}
