// Small helpers every module uses: elements by id, storage that may refuse,
// and JSON from outside read within its limit.
import { MAX_JSON_BYTES } from "./limits.js";
import { P } from "./wire.js";

export const $ = (id) => document.getElementById(id);

// Reads fall back to defaults where the browser refuses its storage.
function store(kind) {
  return {
    get(key) {
      try {
        return self[kind].getItem(key);
      } catch (_) {
        return null;
      }
    },
    set(key, value) {
      try {
        self[kind].setItem(key, value);
      } catch (_) {
        /* refused: the page works on without it */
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
