// What the page accepts from outside, and its timings.

// A frame may be a whole message (the link's limit); the history list the
// PC sends holds up to HISTORY_MAX_BYTES of texts.
export const MAX_FRAME_BYTES = 64 * 1024 * 1024;
export const MAX_JSON_BYTES = 64 * 1024 * 1024;
// The PC keeps whole texts up to this total (oldest out first) and none
// larger; the page's own list follows the same rule, so that a Delete made
// from it is the PC's list less one entry.
export const HISTORY_MAX_BYTES = 16 * 1024 * 1024;
export const MAX_HISTORY_LIMIT = 500;
export const MAX_CLIPS = 200;
// What a list entry shows until "Show all": more than its cut (8.5 lines)
// holds on any screen, so that drawing an entry costs the same whatever the
// size of its text.
export const ENTRY_PREVIEW_CHARS = 2000;
// The text box takes a text up to this many characters; a larger one is
// held beside it (see held.js), and "Show all" lays out no more of an entry.
// A browser's text box given many megabytes takes seconds and gigabytes.
export const BOX_MAX_CHARS = 1024 * 1024;
// A value the page keeps in the browser's storage; a larger one is not
// stored at all.
export const MAX_STORED_CHARS = 1024 * 1024;
export const MAX_AI_LANGS = 8;
export const MAX_LABEL_CHARS = 24;
export const MAX_NAME_CHARS = 64;
export const MAX_FIELD_CHARS = 4096;
export const MAX_PAIRINGS = 8;
export const MAX_PROBE_BYTES = 256;

export const HANDSHAKE_MS = 10000;
export const PING_MS = 25000;
// After a Send, or when the page wakes or comes back online, the PC's
// answer to a PING must come within this long once the browser has sent
// everything (plus SLOW_LINK_BYTES_PER_S for what was sent just before it),
// else the link is dead and replaced at once. Checked every ALIVE_TICK_MS.
export const ALIVE_MS = 5000;
export const ALIVE_TICK_MS = 250;
export const SLOW_LINK_BYTES_PER_S = 128 * 1024;
export const PROBE_MS = 2500;
export const MAX_ATTEMPTS = 8;
export const AI_TIMEOUT_MS = 70000;
export const LAN_MOVE_MS = 4000;
export const PASSING_NOTICE_MS = 8000;
export const SENT_NOTICE_MS = 1500;
// The start of a text waiting to go again, as the page shows it.
export const PREVIEW_CHARS = 120;
export const COPIED_NOTICE_MS = 2000;
// The service worker is registered once the first session is up, or after
// this long without one (the PC offline, a bad link).
export const WORKER_LATE_MS = 5000;
