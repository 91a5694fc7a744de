// The tray of the whole program, read and clicked through a stand-in tray
// host (sni_watcher) on the private session bus that dbus-run-session gives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';
import { escapeRegExp, jsonLines, makeHome, startProcess, startProgram, waitFor } from '../../support/process.mjs';

assert.ok(process.env.QB_BIN && process.env.QB_SNI_WATCHER, 'QB_BIN and QB_SNI_WATCHER must be set');
assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'run under dbus-run-session');

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

// The program on the test's bus and X server; its icon folder lands in HOME.
const programEnvFor = (home) => ({
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  TMPDIR: home,
  NO_AT_BRIDGE: '1',
});

// The stand-in host: ask() writes one command and gives its one answer.
async function startWatcher() {
  const w = startProcess(process.env.QB_SNI_WATCHER, [], { env: process.env, stdin: 'pipe' });
  const lines = jsonLines(w.child.stdout);
  let seen = 0;
  const next = async (what) => {
    const line = await waitFor(() => lines.length > seen && lines[seen], what);
    seen += 1;
    return line;
  };
  assert.deepEqual(await next('the watcher to own its name'), { event: 'ready' });
  return {
    w,
    next,
    async ask(command) {
      w.child.stdin.write(`${command}\n`);
      const answer = await next(`the answer to ${command}`);
      assert.equal(answer.error, undefined, `${command}: ${answer.error}`);
      return answer;
    },
    stop: () => w.stop(),
  };
}

const byLabel = (layout, label) => {
  const item = layout.items.find((i) => i.label === label);
  assert.ok(item, `no menu item ${label} in ${JSON.stringify(layout.items.map((i) => i.label))}`);
  return item;
};

// The menu until `check` holds for it (it follows Refresh, which comes after a click).
async function layoutWhen(host, check, what) {
  const t0 = Date.now();
  for (;;) {
    const layout = await host.ask('layout');
    if (check(layout)) return layout;
    if (Date.now() - t0 > 15000) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(layout)}`);
  }
}

const logHas = (home, re) => waitFor(() => re.test(todaysLog(home)), `${re} in the log`);
const count = (text, needle) => text.split(needle).length - 1;

test('the tray registers with its id, picture and menu', async () => {
  const home = makeHome('qb-tray-');
  const host = await startWatcher();
  const p = startProgram(home, [], { display: xvfb.display, env: programEnvFor(home) });
  try {
    const registered = await host.next('the tray item to register');
    assert.equal(registered.event, 'registered');

    const item = await host.ask('item');
    assert.equal(item.id, 'quillboard-tray');
    assert.match(item.iconName, /^quillboard-(grey|orange|red)$/);
    assert.match(item.title, /^quillBOARD — /);
    // The pictures live in a fresh folder of this user only.
    assert.ok(item.iconThemePath.startsWith(realpathSync(home) + '/quillBOARD-tray-'), item.iconThemePath);
    assert.equal(statSync(item.iconThemePath).mode & 0o777, 0o700);
    assert.deepEqual(readdirSync(item.iconThemePath).sort(), [
      'quillboard-green.png', 'quillboard-grey.png', 'quillboard-orange.png', 'quillboard-red.png',
    ]);

    const layout = await host.ask('layout');
    const shape = layout.items.map((i) => (i.type === 'separator' ? '--' : i.label));
    assert.deepEqual(shape.slice(1), [
      '--', 'Open Dashboard', 'Phone Pairing…', 'Send Selection to Phone (Ctrl+Alt+Shift+C)',
      '--', 'Reconnect', 'Disconnect Phone',
      '--', 'Start at Login', 'Check for Updates…', 'Quit quillBOARD',
    ]);
    const status = layout.items[0];
    assert.match(status.label, /^quillBOARD — (starting|connecting \(attempt \d+\)|offline: .+)$/);
    assert.equal(status.enabled, false);
    // Without a network the link is never up: Reconnect follows "offline",
    // Disconnect Phone stays off.
    assert.equal(byLabel(layout, 'Reconnect').enabled, status.label.includes('offline'));
    assert.equal(byLabel(layout, 'Disconnect Phone').enabled, false);
    const startAtLogin = byLabel(layout, 'Start at Login');
    assert.equal(startAtLogin.toggleType, 'checkmark');
    assert.equal(startAtLogin.toggleState, 0);
    for (const label of ['Open Dashboard', 'Phone Pairing…', 'Check for Updates…', 'Quit quillBOARD']) {
      assert.equal(byLabel(layout, label).enabled, true, label);
    }
  } finally {
    await p.stop();
    await host.stop();
  }
});

test('menu clicks: one dashboard window, start at login both ways and its failure, quit with 0', async () => {
  const home = makeHome('qb-tray-');
  const host = await startWatcher();
  const p = startProgram(home, [], { display: xvfb.display, env: programEnvFor(home) });
  try {
    await host.next('the tray item to register');
    const item = await host.ask('item');
    let layout = await host.ask('layout');
    const id = (label) => byLabel(layout, label).id;

    // Twice Open Dashboard, then the pairing window: the clicks are handled
    // in order, so once both windows are open both dashboard clicks are done.
    await host.ask(`click ${id('Open Dashboard')}`);
    await host.ask(`click ${id('Open Dashboard')}`);
    await host.ask(`click ${id('Phone Pairing…')}`);
    // Each window says it opened once its own process shows it.
    await logHas(home, /INFO: quillBOARD — Phone Pairing window opened\n/);
    await logHas(home, /INFO: quillBOARD window opened\n/);
    assert.equal(count(todaysLog(home), 'INFO: quillBOARD window opened\n'), 1);

    const entry = join(home, '.config', 'autostart', 'quillBOARD.desktop');
    await host.ask(`click ${id('Start at Login')}`);
    await waitFor(() => existsSync(entry), 'the autostart entry');
    assert.match(readFileSync(entry, 'utf8'), /^Exec=".*quillBOARD"$/m);
    layout = await layoutWhen(host, (l) => byLabel(l, 'Start at Login').toggleState === 1, 'the check mark');
    await host.ask(`click ${id('Start at Login')}`);
    await waitFor(() => !existsSync(entry), 'the autostart entry to go');
    layout = await layoutWhen(host, (l) => byLabel(l, 'Start at Login').toggleState === 0, 'no check mark');

    // A file where the autostart folder should be: the change fails and the
    // check mark returns to the stored setting.
    spawnSync('rmdir', [join(home, '.config', 'autostart')]);
    writeFileSync(join(home, '.config', 'autostart'), 'not a folder');
    await host.ask(`click ${id('Start at Login')}`);
    await logHas(home, /INFO: cannot change start at login: cannot create .*autostart/);
    await layoutWhen(host, (l) => byLabel(l, 'Start at Login').toggleState === 0, 'the check mark to return');

    await host.ask(`click ${id('Quit quillBOARD')}`);
    const { code } = await p.exited;
    assert.equal(code, 0);
    const log = todaysLog(home);
    assert.match(log, /INFO: quit requested from the tray menu\n/);
    assert.equal(count(log, `INFO: shutting down (pid ${p.child.pid})\n`), 1);
    assert.equal(existsSync(item.iconThemePath), false, 'the icon folder is removed at the end');
  } finally {
    await p.stop();
    await host.stop();
  }
});

// The real library file behind the names the program tries.
function trayLibraryFile() {
  for (const dir of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib64', '/usr/lib']) {
    const p = join(dir, 'libayatana-appindicator3.so.1');
    if (existsSync(p)) return realpathSync(p);
  }
  throw new Error('libayatana-appindicator3.so.1 not found');
}

// Each way of having no tray: the program says why and where the dashboard is,
// and runs on (a terminate ends it with 0).
const noTrayCases = [
  {
    name: 'the tray library missing',
    // In a mount namespace of its own the library file reads as empty.
    command: () => ['unshare', ['-m', 'sh', '-c', 'mount --bind /dev/null "$0" && exec "$@"', trayLibraryFile(), process.env.QB_BIN]],
    bus: true,
    reason: 'libayatana-appindicator3 is not installed (Debian/Ubuntu: libayatana-appindicator3-1, Fedora: libayatana-appindicator-gtk3); launching quillBOARD again opens the dashboard',
  },
  {
    name: 'no session bus',
    command: () => [process.env.QB_BIN, []],
    bus: false,
    reason: 'cannot create the tray icon: there is no D-Bus session bus to show it on',
  },
];

for (const c of noTrayCases) {
  test(`no tray (${c.name}): the program says why and where the dashboard is, and runs on`, async () => {
    const home = makeHome('qb-tray-');
    const [bin, args] = c.command();
    const env = {
      PATH: `${join(home, 'bin')}:${process.env.PATH}`, HOME: home, LANG: 'en_US.UTF-8', TZ: 'UTC',
      DISPLAY: xvfb.display, ...programEnvFor(home),
    };
    if (!c.bus) delete env.DBUS_SESSION_BUS_ADDRESS;
    const p = startProcess(bin, args, { env });
    try {
      await p.waitFor(/dashboard: http:\/\/127\.0\.0\.1:(\d+)\/\n/);
      const port = /dashboard: http:\/\/127\.0\.0\.1:(\d+)\//.exec(p.out.stdout)[1];
      await logHas(home, new RegExp(`CRITICAL: no tray icon: ${escapeRegExp(c.reason)}\\n`));
      await logHas(home, new RegExp(`INFO: the dashboard is still available at http://127\\.0\\.0\\.1:${port}/\\n`));
      const res = await fetch(`http://127.0.0.1:${port}/api/terminate`, { method: 'POST' });
      assert.equal(res.status, 202);
      const { code } = await p.exited;
      assert.equal(code, 0);
    } finally {
      await p.stop();
    }
  });
}

// The processes started for windows: children of `pid` in the window mode.
function windowProcesses(pid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    let cmdline;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === pid && state !== 'Z' && cmdline[1] === '--window-child') {
      found.push({ pid: Number(name), kind: cmdline[2] });
    }
  }
  return found;
}
const mapsWebKit = (pid) => /libwebkit2gtk/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));

test('each window lives in a process of its own: open, close, reopen, a killed one, quit', async () => {
  assert.ok(process.env.QB_CLOSE_WINDOW, 'QB_CLOSE_WINDOW must be set');
  const home = makeHome('qb-tray-');
  const host = await startWatcher();
  const p = startProgram(home, [], { display: xvfb.display, env: programEnvFor(home) });
  const pid = p.child.pid;
  const closeWindow = (title) => {
    const r = spawnSync(process.env.QB_CLOSE_WINDOW, [title], { env: { ...process.env, DISPLAY: xvfb.display } });
    assert.equal(r.status, 0, `no window titled ${title}`);
  };
  try {
    await host.next('the tray item to register');
    const layout = await host.ask('layout');
    const id = (label) => byLabel(layout, label).id;

    // Open: the window's process has the web engine, the program never does.
    await host.ask(`click ${id('Open Dashboard')}`);
    await logHas(home, /INFO: quillBOARD window opened\n/);
    const [first] = await waitFor(() => windowProcesses(pid).length === 1 && windowProcesses(pid), 'the window process');
    assert.equal(first.kind, 'dashboard');
    assert.ok(mapsWebKit(first.pid), 'the window process shows the page with WebKit');
    assert.equal(mapsWebKit(pid), false, 'WebKit in the program');

    // Closed as a window manager would: its process ends, nothing is left.
    closeWindow('quillBOARD');
    // A window manager's close may reach a window whose toolkit is still
    // setting up under load; a person presses it again, and so does this.
    let lastClose = Date.now();
    await waitFor(() => {
      if (/INFO: quillBOARD window closed\n/.test(todaysLog(home))) return true;
      if (Date.now() - lastClose > 5000) {
        lastClose = Date.now();
        spawnSync(process.env.QB_CLOSE_WINDOW, ['quillBOARD'], { env: { ...process.env, DISPLAY: xvfb.display } });
      }
      return false;
    }, 'the window closed line');
    await waitFor(() => windowProcesses(pid).length === 0, 'the window process to end');
    assert.equal(mapsWebKit(pid), false, 'WebKit in the program after the window closed');

    // Opened again: a new process; killed: the window counts as closed.
    await host.ask(`click ${id('Open Dashboard')}`);
    await waitFor(() => count(todaysLog(home), 'INFO: quillBOARD window opened\n') === 2, 'the second window');
    const [second] = await waitFor(() => windowProcesses(pid).length === 1 && windowProcesses(pid), 'the window process');
    assert.notEqual(second.pid, first.pid);
    process.kill(second.pid, 'SIGKILL');
    await logHas(home, /INFO: the quillBOARD window's process ended: signal: 9 \(SIGKILL\)\n/);
    await waitFor(() => count(todaysLog(home), 'INFO: quillBOARD window closed\n') === 2, 'the killed window to count as closed');

    // Quit with both windows open: the program ends with 0, the windows with it.
    await host.ask(`click ${id('Open Dashboard')}`);
    await host.ask(`click ${id('Phone Pairing…')}`);
    await logHas(home, /INFO: quillBOARD — Phone Pairing window opened\n/);
    await waitFor(() => count(todaysLog(home), 'INFO: quillBOARD window opened\n') === 3, 'the third window');
    const open = windowProcesses(pid).map((w) => w.pid);
    assert.equal(open.length, 2);
    await host.ask(`click ${id('Quit quillBOARD')}`);
    const { code } = await p.exited;
    assert.equal(code, 0);
    await waitFor(() => open.every((w) => !existsSync(`/proc/${w}`) || /\) Z /.test(readFileSync(`/proc/${w}/stat`, 'utf8'))),
      'the window processes to end with the program');
    assert.equal(count(todaysLog(home), 'window closed\n'), 2, 'Quit closes without a line');
  } finally {
    await p.stop();
    await host.stop();
  }
});
