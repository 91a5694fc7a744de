// The status button and the notice line. Both keep their English keys and
// draw them translated, so a change of language redraws them.
import { reason, t } from "../i18n.js";
import { PASSING_NOTICE_MS } from "./limits.js";
import { $ } from "./base.js";

let status = { kind: "connecting", text: "Starting…", path: "", detail: "" };
let shown = { text: "", args: [], timer: 0 };

export const pathText = (isLan) => (isLan ? "On the same Wi-Fi" : "Over the internet");

export function setStatus(kind, text, path, detail) {
  status = { kind, text, path: path || "", detail: detail || null };
  drawStatus();
}

export function drawStatus() {
  const s = status;
  const btn = $("status");
  btn.className = "status " + s.kind;
  $("statusText").textContent = t(s.text);
  let detail = "";
  if (s.kind === "idle") detail = t("Tap to connect again");
  else if (s.kind === "error") detail = t("Tap to try again");
  else if (s.detail) detail = t(s.detail[0], s.detail[1], s.detail[2]);
  else if (s.path) detail = t(s.path);
  $("statusDetail").textContent = detail;
  const parts = [t(s.text)];
  if (s.path) parts.push(t(s.path));
  if (s.kind === "secure") parts.push(t("end-to-end encrypted"));
  btn.title = parts.join(" \u00b7 ");
}

// A notice that explains a stopped page or a paused PC stays; one about a
// single action (ms given) goes after ms, or at the next action that works.
export function notice(text, a, b, ms, good, why) {
  clearTimeout(shown.timer);
  shown = { text: text || "", args: [a, b], timer: 0, passing: !!ms, good: !!good, why: why || null };
  drawNotice();
  if (ms) {
    const n = shown;
    n.timer = setTimeout(() => {
      if (shown === n) notice("");
    }, ms);
  }
}

export function passingNotice(text, a) {
  notice(text, a, undefined, PASSING_NOTICE_MS);
}

// A notice about one action that gives the program's reason `why`: a reason
// the page knows reads as a sentence in the page's language, with the
// program's own words on a line below; another comes as it is.
export function reasonNotice(text, why) {
  notice(text, why, undefined, PASSING_NOTICE_MS, false, reason(why) ? why : null);
}

// An action worked: a notice about an earlier one is no longer news.
export function actionWorked() {
  if (shown.passing) notice("");
}

// True when no notice stands that explains a stopped page or a paused PC.
export const noticeIsPassing = () => !shown.text || shown.passing;

export function drawNotice() {
  const n = shown;
  const el = $("notice");
  const a = n.why ? t(reason(n.why)) : n.args[0];
  el.textContent = n.text ? t(n.text, a, n.args[1]) : "";
  if (n.text && n.why) {
    const detail = document.createElement("small");
    detail.className = "detail";
    detail.textContent = n.why;
    el.appendChild(detail);
  }
  el.classList.toggle("good", n.good);
}
