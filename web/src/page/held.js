// A text larger than the text box takes comfortably (BOX_MAX_CHARS), from
// the PC or from a list entry tapped, is held beside the box instead of in
// it: the page shows its start and its size, Send sends it whole, Copy puts
// it on the clipboard and Clear lets it go. The box is hidden meanwhile. A
// browser's text box given many megabytes takes seconds and gigabytes to lay
// out, and no one reads or edits that much on a phone.
import { t } from "../i18n.js";
import { BOX_MAX_CHARS, COPIED_NOTICE_MS, ENTRY_PREVIEW_CHARS } from "./limits.js";
import { $, sizeText, startOf, utf8Length } from "./base.js";
import { notice, passingNotice } from "./status.js";
import { held } from "./screen.js";

export const tooLargeForBox = (text) => text.length > BOX_MAX_CHARS;

// bytes: the text's UTF-8 size where the caller knows it.
export function hold(text, bytes) {
  held.text = text;
  held.bytes = bytes ?? utf8Length(text);
  $("text").value = "";
  drawHeld();
}

export function letGo() {
  if (held.text === null) return;
  held.text = null;
  held.bytes = 0;
  drawHeld();
}

export function drawHeld() {
  const on = held.text !== null;
  $("held").hidden = !on;
  $("text").hidden = on;
  $("heldSize").textContent = on ? t("This text ({0}) is too large for the text box. Send sends it whole.", sizeText(held.bytes)) : "";
  $("heldStart").textContent = on ? startOf(held.text, ENTRY_PREVIEW_CHARS) : "";
}

export async function copyHeld() {
  if (held.text === null) return;
  try {
    await navigator.clipboard.writeText(held.text);
    notice("Copied to the clipboard.", undefined, undefined, COPIED_NOTICE_MS, true);
  } catch (_) {
    passingNotice("The browser did not let the page copy this text.");
  }
}
