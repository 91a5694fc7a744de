// Shared pieces of the whole-process node tests.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

// One X server; its display number comes back on fd 3.
// -noreset: without it the server resets whenever its last client leaves, and
// a program that connects in that moment finds no display.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '800x600x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => xvfb.kill('SIGTERM') };
}

// The program's log file of today for a HOME (empty text while none exists).
export function todaysLog(home) {
  const d = new Date();
  const name = `quillBOARD-${String(d.getFullYear()).slice(2)}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}.log`;
  const p = join(home, '.config', 'quillBOARD', 'logs', name);
  return existsSync(p) ? readFileSync(p, 'utf8') : '';
}
