// The pairing page: shows the pairing link as text and QR picture, keeps it
// fresh, and leaves once a phone has connected.
(function () {
  "use strict";

  const D = self.QbDash;
  const { $ } = D;
  const REFRESH_MS = 30000;
  const LEAVE_MS = 1800;

  D.setTitleKey("quillBOARD — Phone Pairing");

  let mode = "relay";
  let last = null;
  let refreshTimer = null;
  let leaveTimer = null;
  let connected = false;
  let loadSeq = 0;
  let loadedChannel = null;

  // Inside the program's pairing window the page can ask it to close.
  const inPairingWindow = () =>
    self.quillboardPairingWindow === true && !!self.ipc && typeof self.ipc.postMessage === "function";

  function notice(key, { arg, why, tone = "", raw = false } = {}) {
    const el = $("notice");
    if (raw) D.setRaw(el, key);
    else if (why !== undefined) D.setReason(el, key, why);
    else D.setText(el, key, arg);
    el.className = tone ? `notice ${tone}` : "notice";
  }

  function clearNotice() {
    D.setRaw($("notice"), "");
    $("notice").className = "notice";
  }

  function showCode(visible) {
    $("qr").hidden = !visible;
    $("link").hidden = !visible;
  }

  function clearCode() {
    loadSeq++;
    showCode(false);
    $("qr").removeAttribute("src");
    D.setRaw($("link"), "");
  }

  function stopRefresh() {
    clearInterval(refreshTimer);
    refreshTimer = null;
  }

  function startRefresh() {
    stopRefresh();
    refreshTimer = setInterval(loadCode, REFRESH_MS);
    return loadCode();
  }

  async function loadCode() {
    const seq = ++loadSeq;
    const asked = mode;
    const channel = last?.channel ?? null;
    clearNotice();
    try {
      const reply = await D.api(`/api/phoneConnectUrl?mode=${encodeURIComponent(asked)}`);
      if (seq !== loadSeq) return;
      loadedChannel = channel;
      const qr = $("qr");
      qr.src = `/api/qrcodeConnect?mode=${encodeURIComponent(asked)}&t=${Date.now()}`;
      D.setRaw($("link"), String(reply?.qrPayload ?? ""));
      showCode(true);
      if (asked === "relay" && (reply?.shortUrl == null || reply.shortUrl === "")) {
        if (reply?.shortener === "refused") {
          notice("The link shortener turned this link down, so this is the full URL. The code is denser but still scans.");
        } else {
          notice("The link shortener could not be reached, so this is the full URL. The code is denser but still scans.");
        }
      }
      return true;
    } catch (err) {
      if (seq !== loadSeq) return false;
      notice(err.message, { raw: true, tone: "bad" });
      showCode(false);
      return false;
    }
  }

  // A button that cannot work now is disabled, with the reason as its title.
  function blockButton(btn, reason) {
    btn.disabled = !!reason;
    if (reason) D.setAttrText(btn, "title", reason);
    else {
      delete btn.dataset.tTitle;
      btn.removeAttribute("title");
    }
  }

  const hasChannel = (s) => typeof s?.channel === "string" && s.channel !== "";

  function lanPossible(s) {
    return s?.lan?.enabled === true && s?.lan?.mayBind === true;
  }

  function renderModeButton() {
    const btn = $("mode");
    D.setText(btn, mode === "lan" ? "Use the online link instead" : "Use local network instead");
    // Only the way into LAN mode can be closed: a page in LAN mode can always
    // go back. The LAN link names the relay channel too, so it needs one.
    let reason = "";
    if (mode === "relay" && !lanPossible(last)) reason = "Local-network pairing is not available on this PC right now.";
    else if (mode === "relay" && !hasChannel(last)) reason = D.noChannelReason(last);
    blockButton(btn, reason);
    const noCode = mode === "relay" && !hasChannel(last);
    blockButton($("refresh"), noCode ? D.noChannelReason(last) : "");
  }

  function leave() {
    if (inPairingWindow()) self.ipc.postMessage("close");
    else location.href = "index.html";
  }

  function render(s) {
    last = s;
    D.renderStatus(s);
    renderModeButton();
    const state = s.link?.state;
    const channel = typeof s.channel === "string" ? s.channel : "";

    if (state === "phone") {
      if (!connected) {
        connected = true;
        stopRefresh();
        clearCode();
        $("refresh").hidden = true;
        $("mode").hidden = true;
        $("back").className = "primary";
        notice(inPairingWindow() ? "A phone is connected. Closing this window…" : "A phone is connected. Returning to the dashboard…", { tone: "good" });
        leaveTimer = setTimeout(leave, LEAVE_MS);
      }
    } else {
      if (connected) {
        connected = false;
        clearTimeout(leaveTimer);
        leaveTimer = null;
        $("refresh").hidden = false;
        $("mode").hidden = false;
        $("back").className = "";
        clearNotice();
      }
      if (channel !== "" || mode === "lan") {
        // A new relay channel makes the shown code stale at once.
        if (!refreshTimer || (mode === "relay" && loadedChannel !== null && loadedChannel !== channel)) startRefresh();
      } else {
        stopRefresh();
        clearCode();
        if (state === "offline") notice("Not online yet, so there is no code to show. {0}", { why: String(s.link?.reason ?? ""), tone: "bad" });
        else notice("Connecting — the code will appear as soon as it does.", { tone: "bad" });
      }
    }
    D.translate();
  }

  $("qr").addEventListener("error", () => {
    $("qr").hidden = true;
  });

  $("refresh").addEventListener("click", async () => {
    if (await startRefresh()) D.note($("note"), "Code refreshed.");
  });

  $("mode").addEventListener("click", () => {
    mode = mode === "lan" ? "relay" : "lan";
    stopRefresh();
    loadedChannel = null;
    if (last) render(last);
    else renderModeButton();
  });

  $("back").addEventListener("click", () => {
    location.href = "index.html";
  });

  D.follow(render);
})();
