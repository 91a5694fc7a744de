// The pairing link and the stored pairings: the link from the address (or
// the last used pairing when the address has none), its checks, the list of
// PCs this phone knows (at most MAX_PAIRINGS, kept in localStorage) and the
// PC chooser in the header.
import { t } from "../i18n.js";
import { MAX_FIELD_CHARS, MAX_NAME_CHARS, MAX_PAIRINGS } from "./limits.js";
import { P } from "./wire.js";
import { $, isWsUrl, local, parseJson } from "./base.js";
import { closeSocket, net, stop } from "./connection.js";

const PAIRING_TEXT_KEYS = ["id", "token", "ws", "t", "h", "lan", "lang"];

function cleanPairing(p) {
  if (!p || typeof p !== "object" || Array.isArray(p)) return null;
  const out = {};
  for (const k of PAIRING_TEXT_KEYS) {
    const v = p[k];
    out[k] = typeof v === "string" && v.length <= MAX_FIELD_CHARS ? v : "";
  }
  if (!out.id) return null;
  out.name = typeof p.name === "string" ? p.name.slice(0, MAX_NAME_CHARS) : "";
  out.used = Number.isFinite(p.used) ? p.used : 0;
  out.added = Number.isFinite(p.added) ? p.added : 0;
  return out;
}

function loadPairings() {
  const list = parseJson(local.get("qb.pairings"));
  let out = Array.isArray(list) ? list.map(cleanPairing).filter(Boolean) : [];
  if (out.length === 0) {
    const single = cleanPairing(parseJson(local.get("qb.pairing")));
    if (single) out = [single];
  }
  out.sort((a, b) => b.used - a.used);
  return out.slice(0, MAX_PAIRINGS);
}

function savePairings(list) {
  local.set("qb.pairings", JSON.stringify(list.slice(0, MAX_PAIRINGS)));
  local.del("qb.pairing");
}

// The session is up: the link in use becomes the first stored pairing.
export function storePairing() {
  const l = net.link;
  const list = loadPairings();
  const old = list.find((p) => p.id === l.id);
  const now = Date.now();
  const rec = {};
  for (const k of PAIRING_TEXT_KEYS) rec[k] = l[k] || "";
  rec.name = old ? old.name : "";
  rec.used = now;
  rec.added = old && old.added ? old.added : now;
  savePairings([rec, ...list.filter((p) => p.id !== l.id)]);
  drawPcSelect();
}

// The PC names itself once the session is up. A stored pairing of the
// same name through the same relay is this PC's older pairing (a new
// token gives a new channel): the newest one replaces it.
export function setPairingName(name) {
  const list = loadPairings();
  const rec = list.find((p) => p.id === net.link.id);
  if (!rec) return;
  const older = (p) => p !== rec && p.name === name && p.ws === rec.ws;
  if (rec.name === name && !list.some(older)) return;
  rec.name = name;
  savePairings(list.filter((p) => !older(p)));
  drawPcSelect();
}

export function forgetPc() {
  const sel = $("pcSelect");
  const list = loadPairings();
  const rec = list.find((p) => p.id === sel.value);
  if (!rec) return;
  const label = sel.selectedOptions[0] ? sel.selectedOptions[0].textContent : rec.id;
  if (!confirm(t("Forget {0} on this phone? Scan its QR code to pair it again.", label))) return;
  const rest = list.filter((p) => p !== rec);
  savePairings(rest);
  if (net.link && rec.id === net.link.id) {
    // The page was using it: go to the next stored PC, or wait for a scan.
    stop("idle");
    closeSocket(net.conn);
    const q = net.link.source ? "?source=" + encodeURIComponent(net.link.source) : "";
    location.replace(location.pathname + q);
    return;
  }
  drawPcSelect();
}

export function drawPcSelect() {
  const sel = $("pcSelect");
  const list = loadPairings().slice().sort((a, b) => a.added - b.added);
  sel.hidden = list.length < 2;
  $("forgetPc").hidden = list.length < 2;
  sel.textContent = "";
  list.forEach((p, i) => {
    const opt = document.createElement("option");
    opt.value = p.id;
    opt.textContent = p.name || t("Computer {0}", i + 1);
    if (net.link && p.id === net.link.id) opt.selected = true;
    sel.appendChild(opt);
  });
}

export function choosePc(id) {
  const list = loadPairings();
  const rec = list.find((p) => p.id === id);
  if (!rec || (net.link && rec.id === net.link.id)) return;
  rec.used = Date.now();
  savePairings([rec, ...list.filter((p) => p !== rec)]);
  const q = net.link && net.link.source ? "?source=" + encodeURIComponent(net.link.source) : "";
  location.replace(location.pathname + q);
}

export function readLink() {
  const q = new URLSearchParams(location.search);
  const get = (k) => {
    const v = q.get(k);
    return v === null ? "" : v.slice(0, MAX_FIELD_CHARS);
  };
  const link = {};
  for (const k of ["id", "token", "ws", "t", "h", "lan", "lang", "mode", "exitUrl", "source"]) link[k] = get(k);
  if (!q.has("id")) {
    const stored = loadPairings()[0];
    if (stored) {
      for (const k of ["id", "token", "ws", "t", "h", "lan"]) link[k] = stored[k];
      if (!link.lang) link.lang = stored.lang;
    }
  }
  return link;
}

// The first failed check's message, or "".
export function checkLink(l) {
  if (!l.id || !l.token || !l.ws || !l.t || !l.h) {
    return "This page needs a pairing link. Scan the QR code shown by quillBOARD on your PC.";
  }
  if (l.h.length < 4 || P.urlChecksum(l.id, l.token, l.ws, l.t) !== l.h.slice(0, 4)) {
    return "The pairing link is damaged or incomplete. Scan the QR code again.";
  }
  if (!isWsUrl(l.ws) || (l.lan && !isWsUrl(l.lan))) return "The pairing link has an invalid server address.";
  return "";
}
