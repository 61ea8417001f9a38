// Writes vectors/keys.json from @noble/post-quantum: ML-DSA-65 and ML-DSA-87
// public keys from 32-byte seeds, noble signatures that must verify (with the
// rnd that made them, so a native signer can reproduce them byte for byte),
// tampered ones that must not, native signatures recorded in
// vectors/gen/native-mldsa.json, and tagged-hash cases.
// Run from web/:  node ../vectors/gen/keys.mjs
//
// native-mldsa.json comes from the native side's disabled writer test:
//   build/default/core/core_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='MlDsaVectors.DISABLED_WriteNativeSignatures'
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { ml_dsa65, ml_dsa87 } = await mod('@noble/post-quantum/ml-dsa.js');
const { sha3_256, shake256 } = await mod('@noble/hashes/sha3.js');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
// Reproducible "random" bytes: SHAKE256 of a label.
const det = (label, n) => shake256(utf8(`corvane keys vectors/${label}`), { dkLen: n });

const SCHEMES = [
  { id: 1, name: 'mldsa65', impl: ml_dsa65, omega: 55, k: 6, sigLen: 3309 },
  { id: 2, name: 'mldsa87', impl: ml_dsa87, omega: 75, k: 8, sigLen: 4627 },
];

const seeds = [
  Uint8Array.from({ length: 32 }, (_, i) => i),
  new Uint8Array(32),
  new Uint8Array(32).fill(0xff),
  det('seed/3', 32),
];

function taggedHash(tag, data) {
  const full = utf8(`CRVN/${tag}`);
  return sha3_256(new Uint8Array([full.length, ...full, ...data]));
}

const cases = [];

for (const s of SCHEMES) {
  seeds.forEach((seed, i) => {
    const { publicKey } = s.impl.keygen(seed);
    const wire = new Uint8Array([s.id, ...publicKey]);
    const c = {
      name: `${s.name} key from seed ${i}`,
      op: 'public_key',
      scheme: s.id,
      seed: hex(seed),
      public_key_sha3: hex(sha3_256(publicKey)),
      key_id: hex(sha3_256(wire)),
      key_hash: hex(taggedHash('pubkey', wire)),
    };
    if (i === 0) c.public_key = hex(publicKey);
    cases.push(c);
  });
}

function verifyCase(s, name, seed, msg, ctx, sig, valid, extra = {}) {
  const { publicKey } = s.impl.keygen(seed);
  let ok;
  try {
    ok = sig.length === s.sigLen && s.impl.verify(sig, msg, publicKey, { context: ctx });
  } catch {
    ok = false;
  }
  if (ok !== valid) throw new Error(`${name}: noble answers ${ok}`);
  cases.push({
    name: `${s.name} ${name}`,
    op: 'verify',
    scheme: s.id,
    seed: hex(seed),
    message: hex(msg),
    context: hex(ctx),
    signature: hex(sig),
    valid,
    ...extra,
  });
}

const TX = utf8('HGNU-QB-g9');
for (const s of SCHEMES) {
  const seed = seeds[3];
  const { secretKey } = s.impl.keygen(seed);
  const signed = (label, msg, ctx) => {
    const rnd = det(`${s.name}/rnd/${label}`, 32);
    return { rnd, sig: s.impl.sign(msg, secretKey, { context: ctx, extraEntropy: rnd }) };
  };
  const digest = det(`${s.name}/digest`, 32);
  const base = signed('tx', digest, TX);
  verifyCase(s, 'noble, transaction context', seed, digest, TX, base.sig, true, { rnd: hex(base.rnd), source: 'noble' });
  const long = det(`${s.name}/long-message`, 300);
  const ctx255 = det(`${s.name}/ctx255`, 255);
  for (const [label, msg, ctx] of [
    ['empty context, empty message', new Uint8Array(0), new Uint8Array(0)],
    ['255-byte context, 300-byte message', long, ctx255],
    ['approval context, 66-byte message', long.subarray(0, 66), utf8('UDAG-JYDORU-INJSMQFV-k7')],
  ]) {
    const r = signed(label, msg, ctx);
    verifyCase(s, `noble, ${label}`, seed, msg, ctx, r.sig, true, { rnd: hex(r.rnd), source: 'noble' });
  }

  const sig = base.sig;
  const bad = (name, mutate, msg = digest, ctx = TX, key = seed) => {
    const t = Uint8Array.from(sig);
    const out = mutate ? mutate(t) : t;
    verifyCase(s, name, key, msg, ctx, out, false);
  };
  bad('wrong context', null, digest, utf8('BNHR-NLTFOD-j7'));
  bad('empty context', null, digest, new Uint8Array(0));
  bad('wrong message', null, Uint8Array.from(digest, (b, i) => (i === 0 ? b ^ 1 : b)));
  bad('wrong key', null, digest, TX, seeds[0]);
  bad('flipped byte in the challenge', (t) => ((t[5] ^= 0x10), t));
  bad('flipped byte in z', (t) => ((t[1000] ^= 0x01), t));
  bad('flipped last byte (hint count)', (t) => ((t[t.length - 1] ^= 0x01), t));
  bad('one byte short', (t) => t.subarray(0, t.length - 1));
  bad('one byte long', (t) => new Uint8Array([...t, 0]));
  bad('empty signature', () => new Uint8Array(0));
  const hintStart = s.sigLen - s.omega - s.k;
  bad('hint count above omega', (t) => ((t[t.length - 1] = s.omega + 1), t));
  bad('hint counts decreasing', (t) => {
    const next = t[hintStart + s.omega + 1];
    if (next >= s.omega) throw new Error('fixture needs a free hint slot');
    t[hintStart + s.omega] = next + 1;
    return t;
  });
  bad('hint positions not increasing', (t) => {
    const n = t[hintStart + s.omega];
    if (n < 2) throw new Error('fixture needs two hints in the first polynomial');
    t[hintStart + 1] = t[hintStart];
    return t;
  });
  bad('nonzero hint padding', (t) => {
    const used = t[t.length - 1];
    if (used >= s.omega) throw new Error('fixture needs a free hint slot');
    t[hintStart + s.omega - 1] = 1;
    return t;
  });
}

// Native signatures: each must verify with noble.
const nativeFile = new URL('native-mldsa.json', import.meta.url);
if (!existsSync(nativeFile)) throw new Error('vectors/gen/native-mldsa.json is missing; run the native writer first');
for (const n of JSON.parse(readFileSync(nativeFile, 'utf8')).cases) {
  const s = SCHEMES.find((x) => x.id === n.scheme);
  verifyCase(s, n.name, unhex(n.seed), unhex(n.message), unhex(n.context), unhex(n.signature), true, { source: 'native' });
}

const pkWire = new Uint8Array([1, ...ml_dsa65.keygen(seeds[0]).publicKey]);
for (const [tag, data] of [
  ['txid', new Uint8Array(0)],
  ['sighash', det('tag/sighash', 32)],
  ['spent-outputs', det('tag/spent-outputs', 300)],
  ['corvane/invoice', utf8('invoice')],
  ['altkrmh/gcowjb/qveo', det('tag/transcript', 82)],
  ['pubkey', pkWire],
]) {
  cases.push({ name: `tagged ${tag} (${data.length} bytes)`, op: 'tagged_hash', tag, data: hex(data), hash: hex(taggedHash(tag, data)) });
}

const out = new URL('../keys.json', import.meta.url);
writeFileSync(
  out,
  JSON.stringify(
    {
      about:
        'ML-DSA-65/87 keys from 32-byte seeds (public_key: SHA3-256 of the raw key, key_id and tagged pubkey hash of the wire form, the full key for seed 0), signatures that must or must not verify (verify: the key is the one made from seed; noble cases with rnd can be reproduced exactly; source native ones come from the native signer), and tagged hashes. Generated by vectors/gen/keys.mjs with @noble/post-quantum.',
      cases,
    },
    null,
    1,
  ) + '\n',
);
console.log(`wrote ${cases.length} cases`);
