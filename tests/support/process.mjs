// Child processes of the node tests and benchmarks: start one, keep what it
// writes, wait for what it says, end it. Every wait has a deadline, and that
// deadline only guards against a hang: on a machine kept busy by a parallel
// build a start can take many seconds, so the defaults are a minute.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it gives something truthy, and returns that.
export async function waitFor(check, what, ms = 60000) {
  const t0 = Date.now();
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(20);
  }
}

// A pattern that matches `text` literally.
export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Starts `bin`. Its output is kept in out.stdout, out.stderr and out.text (both
// in the order they came); `env` replaces the environment when given.
export function startProcess(bin, args, { env, stdin = 'ignore' } = {}) {
  const child = spawn(bin, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '', text: '' };
  child.stdout.on('data', (d) => {
    out.stdout += d;
    out.text += d;
  });
  child.stderr.on('data', (d) => {
    out.stderr += d;
    out.text += d;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    out,
    exited,
    // Waits until `re` matches the standard output ('stdout') or everything
    // written ('text'); fails at once when the process ends first.
    async waitFor(re, { stream = 'stdout', ms = 60000 } = {}) {
      const t0 = Date.now();
      while (!re.test(out[stream])) {
        const said = `stdout: ${out.stdout}; stderr: ${out.stderr}`;
        if (Date.now() - t0 > ms) throw new Error(`${bin}: timed out waiting for ${re}; ${said}`);
        if (child.exitCode !== null) throw new Error(`${bin} exited ${child.exitCode} before ${re}; ${said}`);
        await sleep(20);
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// The JSON objects a process writes, one per line, as they arrive.
export function jsonLines(readable) {
  const items = [];
  let pending = '';
  readable.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      items.push(JSON.parse(pending.slice(0, nl)));
      pending = pending.slice(nl + 1);
    }
  });
  return items;
}

// The program's version as the build set it (QB_VERSION, from CMake).
export function programVersion() {
  const v = process.env.QB_VERSION;
  if (!v) throw new Error('QB_VERSION must be set');
  return v;
}

// A private HOME for the program. A stand-in xdg-open first on its PATH
// records what it was asked to open in HOME/xdg-open.log.
export function makeHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const opener = join(home, 'bin', 'xdg-open');
  mkdirSync(join(home, 'bin'));
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${home}/xdg-open.log"\n`);
  chmodSync(opener, 0o755);
  return home;
}

// The program's environment for a HOME from makeHome: English, UTC, and the
// display when one is given; `env` adds to or replaces those values.
export function programEnv(home, { display, env = {} } = {}) {
  return {
    PATH: `${join(home, 'bin')}:${process.env.PATH}`,
    HOME: home,
    LANG: 'en_US.UTF-8',
    TZ: 'UTC',
    ...(display ? { DISPLAY: display } : {}),
    ...env,
  };
}

// The program (QB_BIN) in programEnv.
export function startProgram(home, args = [], { display, env = {} } = {}) {
  const bin = process.env.QB_BIN;
  if (!bin) throw new Error('QB_BIN must be set');
  return startProcess(bin, args, { env: programEnv(home, { display, env }) });
}

// A file another process writes when it gets to it: its text once not empty.
export async function readWhenPresent(path, ms = 60000) {
  return waitFor(() => existsSync(path) && readFileSync(path, 'utf8'), `${path} to appear`, ms);
}
