// Independent reference for the config file format, built on Node's crypto:
//   node config_crypto.js seal <machine id> <label> <nonce hex> <plaintext file> <out file>
//   node config_crypto.js open <machine id> <label> <in file> <out plaintext file>
// The key is the 32 lower-case hex characters of MD5(label || machine id),
// used as bytes; the file is nonce (12) || AES-256-GCM ciphertext || tag (16).
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const [mode, machineId, label, ...rest] = process.argv.slice(2);
const digest = crypto.createHash('md5')
                   .update(Buffer.concat([Buffer.from(label, 'utf8'), Buffer.from(machineId, 'utf8')]))
                   .digest('hex');
const key = Buffer.from(digest, 'ascii');

if (mode === 'seal') {
  const [nonceHex, plainFile, outFile] = rest;
  const nonce = Buffer.from(nonceHex, 'hex');
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce, {authTagLength: 16});
  const ct = Buffer.concat([cipher.update(fs.readFileSync(plainFile)), cipher.final()]);
  fs.writeFileSync(outFile, Buffer.concat([nonce, ct, cipher.getAuthTag()]));
} else if (mode === 'open') {
  const [inFile, outFile] = rest;
  const data = fs.readFileSync(inFile);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, data.subarray(0, 12), {authTagLength: 16});
  decipher.setAuthTag(data.subarray(data.length - 16));
  const plain = Buffer.concat([decipher.update(data.subarray(12, data.length - 16)), decipher.final()]);
  fs.writeFileSync(outFile, plain);
} else {
  process.stderr.write('usage: seal|open ...\n');
  process.exit(2);
}
