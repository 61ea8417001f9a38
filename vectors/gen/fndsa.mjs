// Generates vectors/fndsa.json from @noble/post-quantum's padded Falcon-512.
// Run from web/:  node ../vectors/gen/fndsa.mjs [native-signatures.json]
//
// - keygen: the signing seed, its generation seed (first 32 bytes of
//   SHAKE256("CRVN/fn-dsa/keygen" || seed)) and noble's key pair generated
//   from that generation seed (public key and its f || g || F encoding).
// - verify: noble signatures over the 64-byte message representative, plus
//   altered copies, each with noble's own verdict.
// - native: signatures that the native code made (dumped by the native test
//   with CORVANE_FNDSA_DUMP=file), checked here by noble; only those that
//   noble accepts are recorded, with the verdict.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

// Resolve the packages from web/ (the working directory), not from this file.
const fromWeb = createRequire(`${process.cwd()}/`);
const load = (name) => import(pathToFileURL(fromWeb.resolve(name)).href);
const { falcon512padded } = await load('@noble/post-quantum/falcon.js');
const { shake256 } = await load('@noble/hashes/sha3.js');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...a) => {
  const out = new Uint8Array(a.reduce((n, x) => n + x.length, 0));
  let o = 0;
  for (const x of a) { out.set(x, o); o += x.length; }
  return out;
};

const genSeed = (seed) => shake256(cat(utf8('CRVN/fn-dsa/keygen'), seed), { dkLen: 32 });
const representative = (pk, msg, ctx) =>
  shake256(cat(shake256(pk, { dkLen: 64 }), new Uint8Array([0, ctx.length]), ctx, msg), { dkLen: 64 });
// Deterministic test seeds: SHAKE256 of a label.
const testBytes = (label, n) => shake256(utf8(label), { dkLen: n });

const keygenRaw = falcon512padded.__test.keygenRaw;
const cases = [];

const seeds = [new Uint8Array(32), new Uint8Array(32).fill(0xff)];
for (let i = 0; i < 10; i++) seeds.push(testBytes(`fndsa seed ${i}`, 32));
const keys = [];
for (const [i, seed] of seeds.entries()) {
  const gs = genSeed(seed);
  const { publicKey, secretKey } = keygenRaw(gs);
  keys.push({ seed, publicKey, secretKey });
  cases.push({
    name: `keygen ${i}`, op: 'keygen', seed: hex(seed), gen_seed: hex(gs),
    public_key: hex(publicKey), secret_key: hex(secretKey),
  });
}

const contexts = [utf8('HGNU-QB-g9'), new Uint8Array(0), utf8('x'.repeat(255))];
const messages = [new Uint8Array(32).fill(7), new Uint8Array(0), testBytes('long message', 300)];
for (let i = 0; i < 6; i++) {
  const { seed, publicKey, secretKey } = keys[i % keys.length];
  const msg = messages[i % messages.length];
  const ctx = contexts[i % contexts.length];
  const repr = representative(publicKey, msg, ctx);
  const sig = falcon512padded.sign(repr, secretKey);
  const check = (name, s, pk = publicKey, r = repr) => {
    let valid;
    try { valid = falcon512padded.verify(s, r, pk); } catch { valid = false; }
    cases.push({
      name: `verify ${i} ${name}`, op: 'verify', seed: hex(seed), public_key: hex(pk),
      message: hex(msg), context: hex(ctx), representative: hex(r), signature: hex(s), valid,
    });
  };
  check('noble signature', sig);
  if (i === 0) {
    const flip = (at, bit = 1) => { const s = sig.slice(); s[at] ^= bit; return s; };
    check('wrong header', flip(0, 0x10));
    check('nonce altered', flip(5));
    check('s2 altered', flip(100, 0x04));
    check('padding not zero', (() => { const s = sig.slice(); s[665] = 1; return s; })());
    const otherCtx = representative(publicKey, msg, utf8('BNHR-NLTFOD-j7'));
    check('other context', sig, publicKey, otherCtx);
    check('other key', sig, keys[1].publicKey, representative(keys[1].publicKey, msg, ctx));
    const badPk = publicKey.slice(); badPk[0] = 0x0a;
    check('public key header', sig, badPk);
  }
}

const dump = process.argv[2];
if (dump) {
  const native = JSON.parse(readFileSync(dump, 'utf8'));
  for (const [i, c] of native.entries()) {
    const repr = unhex(c.representative);
    const valid = falcon512padded.verify(unhex(c.signature), repr, unhex(c.public_key));
    if (!valid) throw new Error(`noble rejects native signature ${i}`);
    cases.push({ name: `native ${i}`, op: 'native', ...c, valid });
  }
}

const about = 'FN-DSA-512 (padded Falcon-512) against @noble/post-quantum: key generation from the '
  + 'generation seed, noble signatures over the message representative, native signatures noble accepts';
writeFileSync(new URL('../fndsa.json', import.meta.url), JSON.stringify({ about, cases }, null, 1) + '\n');
console.log(`${cases.length} cases`);
