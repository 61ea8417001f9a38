// noble's padded Falcon-512, the peer of bench/native/fndsa.cpp: key
// generation from a 32-byte generation seed, key generation + signing over a
// 64-byte representative, verification.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { measure, report } from '../lib/timing.mjs';

// Run from web/: resolve noble there, not beside this file.
const fromWeb = createRequire(`${process.cwd()}/`);
const { falcon512padded } = await import(pathToFileURL(fromWeb.resolve('@noble/post-quantum/falcon.js')).href);

const filter = process.argv[2];
const keygenRaw = falcon512padded.__test.keygenRaw;
let counter = 0;
const nextSeed = () => {
  const s = new Uint8Array(32);
  s[0] = 7;
  s[1] = counter & 255;
  s[2] = counter++ >> 8;
  return s;
};
const repr = new Uint8Array(64).fill(5);

if (new RegExp(filter ?? '.').test('fndsa512.keygen.noble'))
  report('fndsa512.keygen.noble', await measure(() => keygenRaw(nextSeed())), filter);
if (new RegExp(filter ?? '.').test('fndsa512.sign.noble'))
  report(
    'fndsa512.sign.noble',
    await measure(() => falcon512padded.sign(repr, keygenRaw(nextSeed()).secretKey)),
    filter,
  );
const { publicKey, secretKey } = keygenRaw(nextSeed());
const sig = falcon512padded.sign(repr, secretKey);
report(
  'fndsa512.verify.noble',
  await measure(() => {
    if (!falcon512padded.verify(sig, repr, publicKey)) throw new Error('signature did not verify');
  }),
  filter,
);
