// Moving to the LAN: a page opened from the relay's web origin goes to the
// PC's LAN address (LanUrl in the PC's settings) when nothing unsent would
// be lost and the phone is not on a cellular network; once per address and
// tab, and back to the relay's connection when the move does not happen.
import { LAN_MOVE_MS } from "./limits.js";
import { $, session } from "./base.js";
import { passingNotice, pathText, setStatus } from "./status.js";
import { live, net } from "./connection.js";
import { board } from "./draw.js";
import { outbox } from "./screen.js";

let pendingLanUrl = null; // waits for the unsent text or drawing to go
let lanMoveTimer = 0;

export const isInstalled = () =>
  (self.matchMedia && matchMedia("(display-mode: standalone)").matches) || navigator.standalone === true;

function hasUnsent() {
  return $("text").value.length > 0 || outbox.text !== null || (board.strokes.length > 0 && board.strokesDirty);
}

function badNetwork() {
  const c = navigator.connection;
  return !!c && (c.type === "cellular" || c.type === "none");
}

export function considerLan(url) {
  if (location.protocol !== "https:" || net.stopped || isInstalled()) return;
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return;
  }
  if (u.protocol !== "http:") return;
  if (hasUnsent() || badNetwork()) {
    pendingLanUrl = u.href;
    return;
  }
  pendingLanUrl = null;
  const stay = "This PC could not be reached on the local network. Staying on the internet connection.";
  if (session.get("qb.lanSwitch") === u.origin) {
    passingNotice(stay);
    return;
  }
  session.set("qb.lanSwitch", u.origin);
  setStatus("connecting", "Moving to the same Wi-Fi…", "On the same Wi-Fi");
  location.assign(u.href);
  clearTimeout(lanMoveTimer);
  lanMoveTimer = setTimeout(() => {
    try {
      window.stop();
    } catch (_) {
      /* nothing to stop */
    }
    passingNotice(stay);
    const c = live();
    if (c) setStatus("secure", "Connected", pathText(c.isLan));
  }, LAN_MOVE_MS);
}

// Something was sent: a move that waited for it may go now.
export function retryPendingLan() {
  if (pendingLanUrl) considerLan(pendingLanUrl);
}
