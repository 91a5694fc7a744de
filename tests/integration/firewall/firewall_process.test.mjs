// The one-shot modes --preflight, --firewall-apply, --firewall-remove and
// --uninstall-cleanup of the whole program, against stand-in firewall-cmd,
// ufw and pkexec scripts that come first on its PATH (all three always there,
// so the real tools are never reached). Runs in private network and mount
// namespaces: the LAN addresses sit on a veth pair of this namespace, and
// /etc is an overlay whose changes land in a temporary folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { todaysLog } from '../../support/desktop.mjs';
import { makeHome, startProgram } from '../../support/process.mjs';

const PROGRAMS = ['firewall-cmd', 'ufw', 'pkexec'];
let work;

function assertPrivateNamespaces() {
  const outer = (process.env.QB_OUTER_NS ?? '').split(' ');
  for (const ns of ['net', 'mnt']) {
    const own = readlinkSync(`/proc/self/ns/${ns}`);
    if (outer.length < 2 || outer.includes(own)) {
      throw new Error(`not in a private ${ns} namespace: run through in_netns.sh`);
    }
  }
}

const sh = (...args) => execFileSync(args[0], args.slice(1), { stdio: 'pipe' });

before(() => {
  assertPrivateNamespaces();
  work = mkdtempSync(join(tmpdir(), 'qb-fw-'));
  // /etc as an overlay: the ufw files the test writes go to `work`.
  for (const d of ['upper', 'overlay-work']) mkdirSync(join(work, d));
  sh('mount', '-t', 'overlay', 'overlay', '-o',
    `lowerdir=/etc,upperdir=${join(work, 'upper')},workdir=${join(work, 'overlay-work')}`, '/etc');
  // A real adapter and a virtual one: the real one's address comes first.
  sh('ip', 'link', 'add', 'qbreal0', 'type', 'veth', 'peer', 'name', 'docker9');
  sh('ip', 'addr', 'add', '192.168.77.5/24', 'dev', 'qbreal0');
  sh('ip', 'addr', 'add', '10.9.0.1/16', 'dev', 'docker9');
});

after(() => {
  if (!work) return;
  try {
    sh('umount', '/etc');
  } catch { /* the namespace goes away with the test anyway */ }
  rmSync(work, { recursive: true, force: true });
});

// The ufw files under the overlaid /etc; null removes one.
function ufwFiles({ conf = null, defaults = null } = {}) {
  const set = (path, text) => {
    if (text === null) {
      rmSync(path, { force: true });
    } else {
      mkdirSync(join(path, '..'), { recursive: true });
      writeFileSync(path, text);
    }
  };
  set('/etc/ufw/ufw.conf', conf);
  set('/etc/default/ufw', defaults);
}

const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// A fresh HOME whose bin folder holds the stand-ins. `replies` maps a program
// to { "args joined by spaces": { code, out, err } }; other calls exit 97.
function homeWith(replies) {
  const home = makeHome('qb-fw-home-');
  const bin = join(home, 'bin');
  for (const program of PROGRAMS) {
    const lines = [
      '#!/bin/sh',
      `{ printf '%s' ${quote(program)}; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> ${quote(join(home, 'calls'))}`,
      'case "$*" in',
    ];
    for (const [args, r] of Object.entries(replies[program] ?? {})) {
      lines.push(`  ${quote(args)}) printf '%s' ${quote(r.out ?? '')}; printf '%s' ${quote(r.err ?? '')} >&2; exit ${r.code ?? 0};;`);
    }
    lines.push("  *) echo 'unexpected call' >&2; exit 97;;", 'esac', '');
    writeFileSync(join(bin, program), lines.join('\n'));
    chmodSync(join(bin, program), 0o755);
  }
  return home;
}

const calls = (home) => {
  const p = join(home, 'calls');
  return existsSync(p) ? readFileSync(p, 'utf8').trimEnd().split('\n').map((l) => l.split('\t')) : [];
};
const marker = (home, port) => join(home, '.config', 'quillBOARD', `ufw-allow-${port}`);

async function run(home, args) {
  const p = startProgram(home, args);
  const { code } = await p.exited;
  return { code, stdout: p.out.stdout, stderr: p.out.stderr };
}

const NOT_RUNNING = { '--state': { code: 252, out: 'not running\n' } };
const RUNNING = { '--state': { out: 'running\n' } };

test('--preflight reports the verdict and exits 0 only when ready', async () => {
  const cases = [
    {
      name: 'no firewall',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: {},
      args: ['--preflight', '--port', '28899'],
      code: 0,
      stdout: 'LAN ready on 192.168.77.5:28899 (firewall profile: no firewall running)\n'
        + 'Ready {\n    ip: 192.168.77.5,\n    port: 28899,\n    profile: "no firewall running",\n}\n',
    },
    {
      name: 'firewalld without the port; a later mode flag is not looked at',
      replies: { 'firewall-cmd': { ...RUNNING, '--list-all': { out: 'public\n  target: default\n  ports: 22/tcp\n' } } },
      ufw: {},
      args: ['--preflight', '--quit', '--port', '5000'],
      code: 1,
      stdout: 'LAN needs permission for 192.168.77.5:5000 \u2014 firewalld does not allow incoming connections on port 5000\n'
        + 'NeedsGrant {\n    ip: 192.168.77.5,\n    port: 5000,\n    reason: "firewalld does not allow incoming connections on port 5000",\n}\n',
      calls: [['firewall-cmd', '--state'], ['firewall-cmd', '--list-all']],
    },
    {
      name: 'firewalld list fails',
      replies: { 'firewall-cmd': { ...RUNNING, '--list-all': { code: 1, err: ' Authorization failed. \n' } } },
      ufw: {},
      args: ['--preflight', '--port', '5000'],
      code: 1,
      stdout: 'LAN needs permission for 192.168.77.5:5000 \u2014 could not read firewalld (Authorization failed.)\n'
        + 'NeedsGrant {\n    ip: 192.168.77.5,\n    port: 5000,\n    reason: "could not read firewalld (Authorization failed.)",\n}\n',
    },
    {
      name: 'ufw accepting by default',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: { conf: 'ENABLED=yes\n', defaults: 'DEFAULT_INPUT_POLICY="ACCEPT"\n' },
      args: ['--preflight', '--port', '5000'],
      code: 0,
      stdout: 'LAN ready on 192.168.77.5:5000 (firewall profile: ufw, port 5000 open)\n'
        + 'Ready {\n    ip: 192.168.77.5,\n    port: 5000,\n    profile: "ufw, port 5000 open",\n}\n',
    },
    {
      name: 'ufw dropping, no port given: the default port',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: { conf: 'ENABLED=yes\n', defaults: 'DEFAULT_INPUT_POLICY="DROP"\n' },
      args: ['--preflight'],
      code: 1,
      stdout: 'LAN needs permission for 192.168.77.5:28899 \u2014 ufw has no rule from quillBOARD for port 28899\n'
        + 'NeedsGrant {\n    ip: 192.168.77.5,\n    port: 28899,\n    reason: "ufw has no rule from quillBOARD for port 28899",\n}\n',
    },
  ];
  for (const c of cases) {
    ufwFiles(c.ufw);
    const home = homeWith(c.replies);
    const r = await run(home, c.args);
    assert.equal(r.stdout, c.stdout, c.name);
    assert.equal(r.stderr, '', c.name);
    assert.equal(r.code, c.code, c.name);
    if (c.calls) assert.deepEqual(calls(home), c.calls, c.name);
    // Read-only: nothing is ever changed.
    assert.ok(!calls(home).some(([p]) => p === 'pkexec'), c.name);
    rmSync(home, { recursive: true, force: true });
  }
  ufwFiles({});
});

test('--firewall-apply and --firewall-remove: outputs, exit codes and the commands run', async () => {
  const cases = [
    {
      name: 'apply without a firewall',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: {},
      args: ['--firewall-apply', '--port', '28899'],
      code: 0,
      stdout: 'no firewall is running; nothing to open\n',
      stderr: '',
      calls: [['firewall-cmd', '--state']],
    },
    {
      name: 'remove without a firewall',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: { conf: 'ENABLED=no\n' },
      args: ['--firewall-remove', '--port', '28899'],
      code: 0,
      stdout: 'no firewall is running; nothing to remove\n',
      stderr: '',
      calls: [['firewall-cmd', '--state']],
    },
    {
      name: 'apply with firewalld',
      replies: {
        'firewall-cmd': { ...RUNNING, '--permanent --add-port=28899/tcp': { out: 'success\n' }, '--add-port=28899/tcp': { out: 'success\n' } },
      },
      ufw: {},
      args: ['--firewall-apply', '--port', '28899'],
      code: 0,
      stdout: 'firewalld: opened 28899/tcp in the default zone\n',
      stderr: '',
      calls: [['firewall-cmd', '--state'], ['firewall-cmd', '--permanent', '--add-port=28899/tcp'], ['firewall-cmd', '--add-port=28899/tcp']],
    },
    {
      name: 'apply with firewalld refused',
      replies: { 'firewall-cmd': { ...RUNNING, '--permanent --add-port=28899/tcp': { code: 1, err: 'Authorization failed.\n' } } },
      ufw: {},
      args: ['--firewall-apply', '--port', '28899'],
      code: 1,
      stdout: '',
      stderr: 'firewall apply failed: `firewall-cmd --permanent --add-port=28899/tcp` failed (exit status: 1): Authorization failed.\n',
      calls: [['firewall-cmd', '--state'], ['firewall-cmd', '--permanent', '--add-port=28899/tcp']],
    },
    {
      name: 'remove with firewalld refused at the runtime step',
      replies: {
        'firewall-cmd': { ...RUNNING, '--permanent --remove-port=5000/tcp': { out: 'success\n' }, '--remove-port=5000/tcp': { code: 2, err: 'NOT_ENABLED\n' } },
      },
      ufw: {},
      args: ['--firewall-remove', '--port', '5000'],
      code: 1,
      stdout: '',
      stderr: 'firewall remove failed: `firewall-cmd --remove-port=5000/tcp` failed (exit status: 2): NOT_ENABLED\n',
      calls: [['firewall-cmd', '--state'], ['firewall-cmd', '--permanent', '--remove-port=5000/tcp'], ['firewall-cmd', '--remove-port=5000/tcp']],
    },
    {
      name: 'apply with ufw, the prompt cancelled',
      replies: { 'firewall-cmd': NOT_RUNNING, pkexec: { 'ufw allow 5000/tcp comment quillBOARD': { code: 126, err: 'Not authorized\n' } } },
      ufw: { conf: 'ENABLED=yes\n' },
      args: ['--firewall-apply', '--port', '5000'],
      code: 1,
      stdout: '',
      stderr: 'firewall apply failed: `pkexec ufw allow 5000/tcp comment quillBOARD` failed (exit status: 126): Not authorized\n',
      calls: [['firewall-cmd', '--state'], ['pkexec', 'ufw', 'allow', '5000/tcp', 'comment', 'quillBOARD']],
      marker: false,
    },
  ];
  for (const c of cases) {
    ufwFiles(c.ufw);
    const home = homeWith(c.replies);
    const r = await run(home, c.args);
    assert.equal(r.stdout, c.stdout, c.name);
    assert.equal(r.stderr, c.stderr, c.name);
    assert.equal(r.code, c.code, c.name);
    assert.deepEqual(calls(home), c.calls, c.name);
    if (c.marker === false) assert.ok(!existsSync(marker(home, 5000)), c.name);
    rmSync(home, { recursive: true, force: true });
  }
  ufwFiles({});
});

test('ufw: apply records the marker, the preflight then finds the port open, remove deletes it', async () => {
  ufwFiles({ conf: 'ENABLED="yes"\n', defaults: 'DEFAULT_INPUT_POLICY="DROP"\n' });
  const home = homeWith({
    'firewall-cmd': NOT_RUNNING,
    pkexec: { 'ufw allow 5000/tcp comment quillBOARD': { out: 'Rule added\n' }, 'ufw delete allow 5000/tcp': { out: 'Rule deleted\n' } },
  });

  let r = await run(home, ['--firewall-apply', '--port', '5000']);
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, 'ufw: allowed 5000/tcp\n', '']);
  assert.equal(readFileSync(marker(home, 5000), 'utf8'), '');

  r = await run(home, ['--preflight', '--port', '5000']);
  assert.equal(r.code, 0);
  assert.match(r.stdout, /^LAN ready on 192\.168\.77\.5:5000 \(firewall profile: ufw, port 5000 open\)\n/);

  r = await run(home, ['--firewall-remove', '--port', '5000']);
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, 'ufw: removed the rule for 5000/tcp\n', '']);
  assert.ok(!existsSync(marker(home, 5000)));
  assert.deepEqual(calls(home).filter(([p]) => p === 'pkexec'), [
    ['pkexec', 'ufw', 'allow', '5000/tcp', 'comment', 'quillBOARD'],
    ['pkexec', 'ufw', 'delete', 'allow', '5000/tcp'],
  ]);
  rmSync(home, { recursive: true, force: true });
  ufwFiles({});
});

test('--uninstall-cleanup removes only a rule that is there, and always exits 0', async () => {
  const cases = [
    {
      name: 'ufw rule of ours',
      replies: { 'firewall-cmd': NOT_RUNNING, pkexec: { 'ufw delete allow 5000/tcp': { out: 'Rule deleted\n' } } },
      ufw: { conf: 'ENABLED=yes\n' },
      withMarker: true,
      pkexec: [['pkexec', 'ufw', 'delete', 'allow', '5000/tcp']],
      log: 'INFO: uninstall: firewall rule removed',
    },
    {
      name: 'ufw removal refused',
      replies: { 'firewall-cmd': NOT_RUNNING, pkexec: { 'ufw delete allow 5000/tcp': { code: 126, err: 'Not authorized\n' } } },
      ufw: { conf: 'ENABLED=yes\n' },
      withMarker: true,
      pkexec: [['pkexec', 'ufw', 'delete', 'allow', '5000/tcp']],
      log: 'INFO: uninstall: firewall removal exited 1',
    },
    {
      name: 'ufw without a rule of ours',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: { conf: 'ENABLED=yes\n' },
      withMarker: false,
      pkexec: [],
      log: null,
    },
    {
      name: 'no firewall',
      replies: { 'firewall-cmd': NOT_RUNNING },
      ufw: {},
      withMarker: true,
      pkexec: [],
      log: null,
    },
  ];
  for (const c of cases) {
    ufwFiles(c.ufw);
    const home = homeWith(c.replies);
    if (c.withMarker) {
      mkdirSync(join(home, '.config', 'quillBOARD'), { recursive: true });
      writeFileSync(marker(home, 5000), '');
    }
    const r = await run(home, ['--uninstall-cleanup', '--port', '5000']);
    assert.equal(r.code, 0, c.name);
    assert.deepEqual(calls(home).filter(([p]) => p === 'pkexec'), c.pkexec, c.name);
    const log = todaysLog(home);
    if (c.log) {
      assert.ok(log.includes(c.log), `${c.name}: ${log}`);
    } else {
      assert.ok(!/uninstall:|firewall change/.test(log), `${c.name}: ${log}`);
    }
    rmSync(home, { recursive: true, force: true });
  }
  ufwFiles({});
});

test('--preflight without a private LAN address', async () => {
  sh('ip', 'link', 'del', 'qbreal0');  // takes its peer along
  const home = homeWith({ 'firewall-cmd': RUNNING });
  const r = await run(home, ['--preflight', '--port', '28899']);
  assert.deepEqual([r.code, r.stdout, r.stderr], [1, 'no private LAN address \u2014 using relay\nNoLanIp\n', '']);
  // No address, no firewall question.
  assert.deepEqual(calls(home), []);
  rmSync(home, { recursive: true, force: true });
});
