// Measuring the phone page in Chromium, for its tests and its benchmark:
// the time from a tap to the next paint, and the renderer's peak memory.
import { readFileSync, readdirSync } from 'node:fs';

// Records, for every click on the page, the time from the click event to
// the task that follows the next frame (the click handlers, style, layout
// and paint): what a person waits for after a tap. Installed once a page.
export async function watchTaps(page) {
  await page.evaluate(() => {
    if (self.qbTaps) return;
    self.qbTaps = [];
    document.addEventListener('click', (e) => {
      const id = e.target.closest('[id]')?.id ?? '';
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => self.qbTaps.push({ id, ms: performance.now() - t0 });
        ch.port2.postMessage(null);
      });
    }, true);
  });
}

// Taps selector (or the point { x, y }: a tap that does not wait for the
// page to say where the element is) and waits for the frame after it: { ms }
// as the page measured it (from the click event) and { wall } from the tap
// (for a point) or from before the tap was asked for (the wait for a busy
// page to take it included). ms bounds only a hang.
export async function tapToPaint(page, selector, ms = 120000) {
  // A point carries the number of taps the page has recorded before it, so
  // that nothing waits on the page before the tap.
  const n = typeof selector === 'string' ? await page.evaluate(() => self.qbTaps.length) : selector.taps;
  const t0 = Date.now();
  if (typeof selector === 'string') await page.click(selector, { timeout: ms });
  else await page.mouse.click(selector.x, selector.y);
  const handle = await page.waitForFunction((k) => self.qbTaps.length > k && self.qbTaps[k], n, { timeout: ms, polling: 20 });
  const tap = await handle.jsonValue();
  return { ms: tap.ms, wall: Date.now() - t0 };
}

function processes() {
  const all = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      all.set(Number(name), { ppid, cmd: readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' ') });
    } catch {
      /* gone meanwhile */
    }
  }
  return all;
}

// The largest peak resident size (VmHWM, bytes) of the renderers of the
// Chromium that runs with the profile folder given.
export function rendererPeakBytes(profile) {
  const all = processes();
  const browser = [...all].find(([, p]) => p.cmd.includes(`--user-data-dir=${profile} `) && !p.cmd.includes('--type='));
  if (!browser) throw new Error(`no Chromium runs with ${profile}`);
  const mine = new Set([browser[0]]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of all) {
      if (!mine.has(pid) && mine.has(p.ppid)) {
        mine.add(pid);
        grew = true;
      }
    }
  }
  let peak = 0;
  let renderers = 0;
  for (const pid of mine) {
    if (!all.get(pid).cmd.includes('--type=renderer')) continue;
    try {
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) {
        renderers++;
        peak = Math.max(peak, Number(m[1]) * 1024);
      }
    } catch {
      /* gone meanwhile */
    }
  }
  if (!renderers) throw new Error('no renderer found');
  return peak;
}

// n texts of size characters, each unlike the others from its first
// characters on, in lines of about 80 characters (as text from a PC is).
export function texts(n, size, tag = 't') {
  const line = 'The quick brown fox jumps over the lazy dog while the page keeps drawing. ';
  const body = (line.repeat(Math.ceil(size / line.length) + 1)).replace(/dog while /g, 'dog\nwhile ');
  return Array.from({ length: n }, (_, i) => {
    const head = `${tag}${i} `;
    return head + body.slice(0, size - head.length);
  });
}

// The middle of an element, for a tap at a point, with the number of taps
// recorded so far.
export async function middleOf(page, selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, taps: await page.evaluate(() => self.qbTaps.length) };
}
