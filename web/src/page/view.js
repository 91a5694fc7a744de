// The screens and the look: the three tabs (Type, Draw, From PC), text
// size, theme and box height (kept in localStorage), the home-screen offer,
// and redrawing everything after a change of language.
import * as I from "../i18n.js";
import { $, local, session } from "./base.js";
import { WORKER_LATE_MS } from "./limits.js";
import { drawNotice, drawStatus } from "./status.js";
import { net } from "./connection.js";
import { settings } from "./settings.js";
import { drawPcSelect } from "./pairings.js";
import { drawBoard } from "./draw.js";
import { screen, updateSend } from "./screen.js";
import { drawAi } from "./ai.js";
import { focusBox } from "./compose.js";
import { drawClips, drawHistory, lists } from "./lists.js";
import { isInstalled } from "./lan.js";
import { drawHeld } from "./held.js";

const MODES = ["text", "image", "pc"];

export const view = {
  installPrompt: null, // the browser's offer to install, kept for the button
};

export const isMode = (mode) => MODES.includes(mode);

export function setMode(mode) {
  if (!isMode(mode)) mode = "text";
  screen.mode = mode;
  session.set("qb.mode", mode);
  if (mode === "pc") lists.unread = false;
  drawMode();
  if (mode === "pc") drawClips();
  if (mode === "text") focusBox();
}

export function drawMode() {
  for (const m of MODES) {
    $("pane-" + m).hidden = screen.mode !== m;
    $("tab-" + m).setAttribute("aria-selected", String(screen.mode === m));
  }
  $("send").hidden = screen.mode === "pc";
  const chi = screen.mode === "text" && settings.chinese;
  $("toTrad").hidden = !chi;
  $("toSimp").hidden = !chi;
  $("unread").hidden = !lists.unread;
  drawAi();
  drawHistory();
  if (screen.mode === "image") drawBoard();
  updateSend();
}

export function applyFont() {
  const n = Number(local.get("qb.font"));
  const size = Number.isFinite(n) && n >= 10 && n <= 40 ? n : 16;
  document.documentElement.style.setProperty("--fs", size + "px");
  return size;
}

export function changeFont(factor) {
  const size = Math.min(40, Math.max(10, Math.round(applyFont() * factor * 10) / 10));
  local.set("qb.font", String(size));
  applyFont();
}

export function applyTheme() {
  const v = local.get("qb.theme");
  if (v === "dark" || v === "light") document.documentElement.dataset.theme = v;
  else delete document.documentElement.dataset.theme;
}

export function toggleTheme() {
  const cur = document.documentElement.dataset.theme ||
    (self.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light");
  local.set("qb.theme", cur === "dark" ? "light" : "dark");
  applyTheme();
}

export function applyTextHeight() {
  const h = Number(local.get("qb.textHeight"));
  $("text").style.height = Number.isFinite(h) && h >= 60 && h <= 4000 ? h + "px" : "";
}

export function resetLook() {
  local.del("qb.theme");
  local.del("qb.font");
  local.del("qb.textHeight");
  applyTheme();
  applyFont();
  applyTextHeight();
}

// ---- home-screen offer ----
const isApple = () => /iPhone|iPad|iPod/.test(navigator.userAgent) ||
  (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);

export function drawInstall() {
  const box = $("install");
  const show = location.protocol === "https:" && net.everConnected && !isInstalled() &&
    local.get("qb.installDone") !== "1" && (view.installPrompt || isApple());
  box.hidden = !show;
  if (!show) return;
  $("installText").textContent = view.installPrompt
    ? I.t("Add quillBOARD to your home screen, and open it next time without scanning.")
    : I.t(I.APPLE_TIP);
  $("installAdd").hidden = !view.installPrompt;
}

export function installDone() {
  local.set("qb.installDone", "1");
  drawInstall();
}

// From the relay's web origin the page can be installed: its manifest, its
// icon for Apple's home screen and the tab's icon.
export function linkWebOrigin() {
  if (location.protocol !== "https:") return;
  const add = (rel, href) => {
    const l = document.createElement("link");
    l.rel = rel;
    l.href = href;
    document.head.appendChild(l);
  };
  add("manifest", "manifest.json");
  add("apple-touch-icon", "icons/icon-180.png");
  // Named, so that the browser does not ask the relay for /favicon.ico.
  add("icon", "icons/icon-192.png");
}

// And the service worker, which keeps the page and the library for the next
// visit. Its install fetches them all again and compiles the library for its
// copy, so it waits until the first session is up (or WORKER_LATE_MS have
// passed without one): until then the network and the processor are the
// session's.
let workerTimer = 0;
export function registerWorkerLater() {
  if (location.protocol !== "https:" || !navigator.serviceWorker || workerTimer) return;
  workerTimer = setTimeout(registerWorker, WORKER_LATE_MS);
}

export function registerWorker() {
  if (location.protocol !== "https:" || !navigator.serviceWorker || workerTimer === -1) return;
  clearTimeout(workerTimer);
  workerTimer = -1;
  navigator.serviceWorker.register("sw.js").catch((err) => console.warn("service worker:", err && err.message));
}

export function redrawAll() {
  I.apply();
  drawStatus();
  drawNotice();
  drawPcSelect();
  drawMode();
  drawClips();
  drawHeld();
  drawInstall();
}
