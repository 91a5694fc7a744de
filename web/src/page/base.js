// Small helpers every module uses: elements by id, storage that may refuse,
// and JSON from outside read within its limit.
import { MAX_JSON_BYTES, MAX_STORED_CHARS } from "./limits.js";
import { P } from "./wire.js";

export const $ = (id) => document.getElementById(id);

// Reads fall back to defaults where the browser refuses its storage. A
// value longer than MAX_STORED_CHARS is refused whole (set answers false),
// so that what the page keeps stays small and no write copies megabytes.
function store(kind) {
  const it = {
    get(key) {
      try {
        return self[kind].getItem(key);
      } catch (_) {
        return null;
      }
    },
    set(key, value) {
      if (String(value).length > MAX_STORED_CHARS) {
        it.del(key); // no older value stands in for the one refused
        return false;
      }
      try {
        self[kind].setItem(key, value);
        return true;
      } catch (_) {
        return false; // refused: the page works on without it
      }
    },
    del(key) {
      try {
        self[kind].removeItem(key);
      } catch (_) {
        /* refused */
      }
    },
  };
  return it;
}
export const local = store("localStorage");
export const session = store("sessionStorage");

export function parseJson(text) {
  if (typeof text !== "string" || text.length > MAX_JSON_BYTES) return undefined;
  try {
    return JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

export function parseJsonBytes(bytes) {
  if (bytes.length > MAX_JSON_BYTES) return undefined;
  return parseJson(P.decodeUtf8(bytes));
}

// Runs fn in a task of its own soon after the current one, so that work
// which can wait does not lengthen it. A message through a channel of our
// own, not a timer: timers may be throttled or held.
export function nextTask(fn) {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    ch.port1.close();
    fn();
  };
  ch.port2.postMessage(null);
}

export const isHttpUrl = (text) => /^https?:\/\//i.test(String(text));
export const isWsUrl = (text) => /^wss?:\/\//i.test(String(text));

// The UTF-8 size of a text, counted without encoding it (an unpaired
// surrogate counts as the 3 bytes of the replacement character it becomes).
export function utf8Length(text) {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

// The start of a text, at most max UTF-16 units, never half a surrogate pair.
export function startOf(text, max) {
  if (text.length <= max) return text;
  const c = text.charCodeAt(max - 1);
  return text.slice(0, c >= 0xd800 && c <= 0xdbff ? max - 1 : max);
}

// A size for people: "950 B", "12.5 KB", "17.0 MB".
export function sizeText(bytes) {
  if (bytes < 1000) return bytes + " B";
  if (bytes < 1000 * 1000) return (bytes / 1000).toFixed(1) + " KB";
  return (bytes / (1000 * 1000)).toFixed(1) + " MB";
}
