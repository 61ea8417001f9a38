// Writes vectors/slhdsa.json from @noble/post-quantum: SLH-DSA-SHA2-128s key
// pairs from 32-byte seeds (through the wallet's SHAKE256 expansion),
// deterministic signatures the native signer must reproduce byte for byte,
// randomised signatures any verifier must accept, and tampered ones it must
// refuse. Run from web/:  node ../vectors/gen/slhdsa.mjs
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { slh_dsa_sha2_128s: slh } = await mod('@noble/post-quantum/slh-dsa.js');
const { shake256 } = await mod('@noble/hashes/sha3.js');

const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
const DOMAIN = utf8('CRVN-SLH-DSA/keygen');

function keyFromSeed(seed) {
  const s = shake256(new Uint8Array([...DOMAIN, ...seed]), { dkLen: 48 });
  const { publicKey, secretKey } = slh.keygen(s);
  // noble's 48-byte keygen seed is SK.seed || SK.prf || PK.seed, in that order.
  if (hex(secretKey.subarray(0, 48)) !== hex(s)) throw new Error('unexpected secret key layout');
  if (hex(publicKey.subarray(0, 16)) !== hex(s.subarray(32, 48))) throw new Error('PK.seed is not S[32..48]');
  if (hex(secretKey.subarray(32)) !== hex(publicKey)) throw new Error('secret key does not end with the public key');
  return { publicKey, secretKey };
}

const seeds = [
  new Uint8Array(32),
  new Uint8Array(32).fill(0xff),
  Uint8Array.from({ length: 32 }, (_, i) => i),
  Uint8Array.from({ length: 32 }, (_, i) => (i * 73 + 41) & 0xff),
];
const keys = seeds.map(keyFromSeed);
const cases = seeds.map((seed, i) => ({
  name: `keygen seed ${i}`,
  op: 'keygen',
  seed: hex(seed),
  public_key: hex(keys[i].publicKey),
  secret_key: hex(keys[i].secretKey),
}));

const digest = Uint8Array.from({ length: 32 }, (_, i) => (i * 29 + 7) & 0xff);
const long = Uint8Array.from({ length: 300 }, (_, i) => (i * 131) & 0xff);
const ctx255 = Uint8Array.from({ length: 255 }, (_, i) => (i + 1) & 0xff);
const signings = [
  ['32-byte digest, transaction context', 0, digest, utf8('HGNU-QB-g9')],
  ['empty message, empty context', 1, new Uint8Array(0), new Uint8Array(0)],
  ['300-byte message, 255-byte context', 2, long, ctx255],
  ['digest, authentication context', 3, digest, utf8('LCUR-IZVLOW-YWMJ-z0')],
];
for (const [name, k, msg, ctx] of signings) {
  const sig = slh.sign(msg, keys[k].secretKey, { context: ctx, extraEntropy: false });
  if (!slh.verify(sig, msg, keys[k].publicKey, { context: ctx })) throw new Error('own signature fails');
  cases.push({ name: `sign: ${name}`, op: 'sign', seed: hex(seeds[k]), message: hex(msg), context: hex(ctx), signature: hex(sig) });
}

const verifyCase = (name, pk, msg, ctx, sig, valid) => {
  if (sig.length === 7856 && ctx.length <= 255 && slh.verify(sig, msg, pk, { context: ctx }) !== valid)
    throw new Error(`noble disagrees on ${name}`);
  cases.push({ name, op: 'verify', public_key: hex(pk), message: hex(msg), context: hex(ctx), signature: hex(sig), valid });
};

const ctx = utf8('HGNU-QB-g9');
const randomized = slh.sign(digest, keys[2].secretKey, { context: ctx });
verifyCase('randomised signature', keys[2].publicKey, digest, ctx, randomized, true);
const randomized2 = slh.sign(long, keys[3].secretKey, { context: new Uint8Array(0) });
verifyCase('randomised signature, empty context', keys[3].publicKey, long, new Uint8Array(0), randomized2, true);

const flip = (at) => {
  const s = randomized.slice();
  s[at] ^= 0x01;
  return s;
};
// R, a FORS secret, a FORS authentication node, a bottom-layer WOTS+ value,
// the top layer's last authentication node.
for (const [where, at] of [['R', 3], ['FORS secret', 16], ['FORS auth path', 16 + 16 * 5], ['WOTS+ value', 2928 + 40], ['top auth path', 7855]])
  verifyCase(`flipped byte in ${where}`, keys[2].publicKey, digest, ctx, flip(at), false);
verifyCase('other context', keys[2].publicKey, digest, utf8('BNHR-NLTFOD-j7'), randomized, false);
verifyCase('empty context', keys[2].publicKey, digest, new Uint8Array(0), randomized, false);
const otherMsg = digest.slice();
otherMsg[31] ^= 0x80;
verifyCase('other message', keys[2].publicKey, otherMsg, ctx, randomized, false);
verifyCase('other key', keys[1].publicKey, digest, ctx, randomized, false);
verifyCase('signature one byte short', keys[2].publicKey, digest, ctx, randomized.slice(0, 7855), false);
verifyCase('signature one byte long', keys[2].publicKey, digest, ctx, new Uint8Array([...randomized, 0]), false);
verifyCase('context of 256 bytes', keys[2].publicKey, digest, new Uint8Array(256), randomized, false);

const out = new URL('../slhdsa.json', import.meta.url);
writeFileSync(out, JSON.stringify({
  about: 'SLH-DSA-SHA2-128s from @noble/post-quantum: keys from seeds, deterministic and randomised signatures, refusals',
  cases,
}, null, 1) + '\n');
console.log(`wrote ${cases.length} cases`);
