// The settings the PC sends (SET_PHONE_SETTINGS) as the page keeps them.
// readSettings takes the PC's object field by field, each only when it has
// the right type, within the page's limits; what it names beyond the
// settings themselves (the PC's name, its language, its LAN address) it
// hands back for the ops module to act on.
import { MAX_AI_LANGS, MAX_HISTORY_LIMIT, MAX_LABEL_CHARS, MAX_NAME_CHARS } from "./limits.js";

export const DEFAULT_AI_LANGS = Object.freeze([
  { code: "en", label: "EN" },
  { code: "zh-Hant", label: "繁" },
  { code: "zh-Hans", label: "简" },
]);

export const settings = { historyLimit: 5, trim: true, sendEnable: true, chinese: true, ai: false };

let langs = DEFAULT_AI_LANGS;
// The translate targets the AI bar offers.
export const aiLangs = () => langs;

export function readSettings(o) {
  const s = settings;
  if (typeof o.HistoryLimit === "number" && !Number.isNaN(o.HistoryLimit)) {
    s.historyLimit = Math.min(Math.max(0, Math.floor(o.HistoryLimit)), MAX_HISTORY_LIMIT);
  }
  if (typeof o.IsTrimKeyStroke === "boolean") s.trim = o.IsTrimKeyStroke;
  if (typeof o.ShowChineseConvert === "boolean") s.chinese = o.ShowChineseConvert;
  s.ai = o.AiEnabled === true;
  if (Array.isArray(o.AiLangs)) {
    const list = o.AiLangs
      .filter((x) => x && typeof x.code === "string" && typeof x.label === "string" && x.code && x.label)
      .slice(0, MAX_AI_LANGS)
      .map((x) => ({ code: x.code.slice(0, 32), label: x.label.slice(0, MAX_LABEL_CHARS) }));
    if (list.length) langs = list;
  }
  return {
    pcName: typeof o.PcName === "string" && o.PcName ? o.PcName.slice(0, MAX_NAME_CHARS) : "",
    lang: typeof o.Lang === "string" ? o.Lang : null,
    lanUrl: typeof o.LanUrl === "string" ? o.LanUrl : null,
  };
}
