// The Secure ops from the PC, each to the module it concerns. Unknown ops
// are left alone; every payload is read within its limit.
import * as I from "../i18n.js";
import { P } from "./wire.js";
import { parseJsonBytes } from "./base.js";
import { actionWorked, notice, reasonNotice } from "./status.js";
import { sendSecure } from "./connection.js";
import { readSettings, settings } from "./settings.js";
import { setPairingName } from "./pairings.js";
import { rewrite, updateSend } from "./screen.js";
import { drawAi, endAi } from "./ai.js";
import { beep, onHistoryList, onSendSwitch, setBoxText } from "./compose.js";
import { keepToLimit, setClips, setHistory } from "./lists.js";
import { considerLan } from "./lan.js";
import { drawMode, redrawAll } from "./view.js";

export function onOp(op, payload) {
  const S = P.Secure;
  switch (op) {
    case S.SET_VALUE: {
      setBoxText(P.decodeUtf8(payload), payload.length);
      if (rewrite.pending) {
        rewrite.undo = rewrite.pending.text;
        endAi();
        actionWorked();
        beep(660);
      }
      drawAi();
      updateSend();
      break;
    }
    case S.AI_ERROR:
      if (rewrite.pending) {
        endAi();
        reasonNotice("AI rewrite failed: {0}", P.decodeUtf8(payload.subarray(0, 4096)));
      }
      break;
    case S.SET_HISTORY_LIST: {
      const list = parseJsonBytes(payload);
      if (Array.isArray(list)) {
        setHistory(list);
        onHistoryList(list);
      }
      break;
    }
    case S.SET_PC_CLIPS: {
      const list = parseJsonBytes(payload);
      if (Array.isArray(list)) setClips(list);
      break;
    }
    case S.SET_PHONE_SETTINGS: {
      const o = parseJsonBytes(payload);
      if (o && typeof o === "object" && !Array.isArray(o)) applySettings(o);
      break;
    }
    case S.SET_SEND_ENABLE:
      settings.sendEnable = payload.length > 0 && payload[0] !== 0;
      onSendSwitch(settings.sendEnable);
      notice(settings.sendEnable ? "" : "Sending is paused on the PC.");
      updateSend();
      break;
    case S.GET_PHONE_INFO:
      sendSecure(P.Hint.META, S.REPLY_PHONE_INFO, P.encodeUtf8(JSON.stringify({
        id: P.decodeUtf8(payload.subarray(0, 1024)),
        inputEnable: settings.sendEnable,
        connectedTimeMs: Math.round(performance.now()),
      })));
      break;
    case S.ECHO:
      sendSecure(P.Hint.META, S.ECHO_REPLY, payload);
      break;
    case S.SEQ:
      sendSecure(P.Hint.META, S.SEQ, payload);
      break;
    default:
      break;
  }
}

function applySettings(o) {
  const named = readSettings(o);
  if (named.pcName) setPairingName(named.pcName);
  if (named.lang !== null && I.resolve(named.lang) !== I.lang()) {
    I.setLang(named.lang);
    redrawAll();
  }
  keepToLimit();
  drawAi();
  drawMode();
  if (named.lanUrl !== null) considerLan(named.lanUrl);
}
