// Reads and writes the program's encrypted config file independently of the
// program's own code: AES-256-GCM, key = hex(MD5(label || machine id)).
import { createCipheriv, createDecipheriv, createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

export function machineId() {
  for (const f of ['/var/lib/dbus/machine-id', '/etc/machine-id']) {
    try {
      return readFileSync(f, 'utf8').trim();
    } catch {}
  }
  throw new Error('no machine id on this machine');
}

function key(label) {
  return Buffer.from(createHash('md5').update(label + machineId(), 'utf8').digest('hex'), 'ascii');
}

export function decryptConfig(path, label) {
  const bytes = readFileSync(path);
  const d = createDecipheriv('aes-256-gcm', key(label), bytes.subarray(0, 12));
  d.setAuthTag(bytes.subarray(bytes.length - 16));
  const plain = Buffer.concat([d.update(bytes.subarray(12, bytes.length - 16)), d.final()]);
  return JSON.parse(plain.toString('utf8'));
}

export function encryptConfig(path, label, object) {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key(label), nonce);
  const body = Buffer.concat([c.update(JSON.stringify(object), 'utf8'), c.final()]);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.concat([nonce, body, c.getAuthTag()]));
}
