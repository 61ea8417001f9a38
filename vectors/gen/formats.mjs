// Generates vectors/formats.json from a small independent model of the shared
// formats (written from the format definitions, not from either side's code),
// on @noble/hashes. Run by hand from web/:
//   node ../vectors/gen/formats.mjs > ../vectors/formats.json
import { hmac } from '../../web/node_modules/@noble/hashes/hmac.js';
import { sha256 } from '../../web/node_modules/@noble/hashes/sha2.js';
import { sha3_256, sha3_512 } from '../../web/node_modules/@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) out.set(p, (o += p.length) - p.length);
  return out;
};
const fill = (n, v) => new Uint8Array(n).fill(v);
const seq = (n, start = 0) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 0xff);

// ---- encoding primitives
const u8 = (v) => Uint8Array.of(v);
const u32 = (v) => Uint8Array.of(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
const u64 = (v) => {
  let b = BigInt(v);
  const out = new Uint8Array(8);
  for (let i = 0; i < 8; i++, b >>= 8n) out[i] = Number(b & 0xffn);
  return out;
};
const varint = (n) => {
  if (n < 253) return u8(n);
  if (n <= 0xffff) return Uint8Array.of(0xfd, n & 0xff, n >> 8);
  return cat(u8(0xfe), u32(n));
};
const vbytes = (b) => cat(varint(b.length), b);
const tagged = (tag, data) => {
  const t = utf8('CRVN/' + tag);
  return sha3_256(cat(varint(t.length), t, data));
};

const cases = [];
const add = (c) => cases.push(c);

// ---- derivation
const LABEL = utf8('NMWH yirpxn cugw w2');
const master = (seed) => {
  const i = hmac(sha3_512, LABEL, seed);
  return { key: i.slice(0, 32), chain: i.slice(32) };
};
const child = (node, index) => {
  const i = hmac(sha3_512, node.chain, cat(u8(0), node.key, Uint8Array.of(...[24, 16, 8, 0].map((s) => ((index + 0x80000000) >>> s) & 0xff))));
  return { key: i.slice(0, 32), chain: i.slice(32) };
};
const deriveIdx = (seed, idx) => idx.reduce(child, master(seed));

const seeds = { s16: seq(16), s64: seq(64, 0x40), s32: fill(32, 0xa5) };
const deriveOk = (seedName, path, idx, extra = {}) => {
  const n = deriveIdx(seeds[seedName], idx);
  add({ name: `derive ${seedName} ${path}`, op: 'derive', seed: hex(seeds[seedName]), path, key: hex(n.key), chain_code: hex(n.chain), ...extra });
};
deriveOk('s16', 'm', []);
deriveOk('s64', 'm', []);
deriveOk('s64', "m/9000'/2'/0'", [9000, 2, 0]);
deriveOk('s64', 'm/9000/2/0', [9000, 2, 0]);
deriveOk('s64', "m/9000'/2'/1'", [9000, 2, 1]);
deriveOk('s32', "m/9000'/0'/0'/1'/7'", [9000, 0, 0, 1, 7]);
deriveOk('s32', "m/9010'/0'/0'/1'/7'", [9010, 0, 0, 1, 7]);
deriveOk('s32', "m/2147483647'", [2147483647]);
deriveOk('s32', "m/0/1'/00002", [0, 1, 2]);
deriveOk('s32', "m/+5'", [5], { web_error: "bad derivation path m/+5'" });
const IDX = 'index must be < 2^31 (all derivation is hardened)';
const deriveBad = (path, native_error, web_error = native_error) =>
  add({ name: `derive refuses ${JSON.stringify(path)}`, op: 'derive', seed: hex(seeds.s32), path, native_error, web_error });
for (const p of ['m/', 'm//1', "M/1'", "/1'", '', "m/1''", 'm/-1', 'm/1a', 'm/ 1', "m/'", 'm/+', "m/1/", 'mm'])
  deriveBad(p, `bad derivation path ${p}`);
deriveBad("m/2147483648'", IDX);
deriveBad("m/1/2147483648'/x", IDX, `bad derivation path m/1/2147483648'/x`);
deriveBad("m/4294967295'", IDX);
deriveBad("m/4294967296'", "bad derivation path m/4294967296'", IDX);
deriveBad('m/99999999999999999999', 'bad derivation path m/99999999999999999999', IDX);
for (const n of [15, 65, 0])
  add({ name: `master refuses ${n}-byte seed`, op: 'derive', seed: hex(seq(n)), path: 'm', error: 'master seed must be 16..64 bytes' });

// ---- locks
const lockWire = (kind, payload) => cat(u8(kind), vbytes(payload));
const h33 = (first) => cat(u8(first), fill(32, 0xab));
const lockOk = (name, kind, payload, extra = {}) =>
  add({ name: `lock ${name}`, op: 'lock', hex: hex(lockWire(kind, payload)), kind, payload: hex(payload), ...extra });
const lockBad = (name, bytes, native_error, web_error = native_error) =>
  add({ name: `lock refuses ${name}`, op: 'lock', hex: hex(bytes), ...(native_error === web_error ? { error: native_error } : { native_error, web_error }) });
lockOk('burn empty', 0, new Uint8Array());
lockOk('burn 80', 0, fill(80, 1));
lockOk('pubkey-hash ML-DSA-65', 1, h33(1));
lockOk('pubkey-hash SLH-DSA', 1, h33(16));
lockOk('pubkey-hash FN-DSA-512', 1, h33(3), { web_error: 'unknown signature scheme 0x03' });
lockOk('multisig mask 11', 2, h33(11));
lockOk('multisig mask 4', 2, h33(4), { web_error: 'invalid scheme mask 0x4' });
lockOk('policy mask 0', 3, h33(0));
lockOk('policy mask 12', 3, h33(12), { web_error: 'invalid scheme mask 0xc' });
lockOk('reserved 16', 16, h33(9));
lockOk('reserved 17 pool', 17, u8(1));
lockOk('reserved 127 64 bytes', 127, fill(64, 2));
for (const k of [4, 15, 128, 200, 255]) lockBad(`kind ${k}`, cat(u8(k), u8(1), u8(0)), `unknown lock kind ${k}`);
lockBad('burn 81', cat(u8(0), u8(81), fill(81, 0)), 'varint 81 exceeds limit 80');
lockBad('reserved empty', lockWire(16, new Uint8Array()), 'reserved-kind payload must be 1..64 bytes');
lockBad('reserved 65', cat(u8(16), u8(65), fill(65, 0)), 'varint 65 exceeds limit 64');
lockBad('pubkey-hash 32', lockWire(1, fill(32, 1)), 'pubkey-hash lock payload must be 33 bytes');
lockBad('pubkey-hash 34', cat(u8(1), u8(34), fill(34, 1)), 'varint 34 exceeds limit 33');
lockBad('pubkey-hash scheme 0', lockWire(1, h33(0)), 'unknown signature scheme 0x00');
lockBad('pubkey-hash scheme 17', lockWire(1, h33(17)), 'unknown signature scheme 0x11');
lockBad('multisig 1', lockWire(2, u8(1)), 'multisig lock payload must be 33 bytes');
lockBad('multisig mask 0', lockWire(2, h33(0)), 'invalid scheme mask 0x00', 'invalid scheme mask 0x0');
lockBad('multisig mask 16', lockWire(2, h33(16)), 'invalid scheme mask 0x10');
lockBad('policy empty', lockWire(3, new Uint8Array()), 'policy lock payload must be 33 bytes');
lockBad('policy mask 0xf0', lockWire(3, h33(0xf0)), 'invalid scheme mask 0xf0');
lockBad('no kind', new Uint8Array(), 'truncated: need 1 bytes at offset 0');
lockBad('short payload', cat(u8(1), u8(33), fill(5, 1)), 'truncated: need 33 bytes at offset 2');
lockBad('trailing byte', cat(lockWire(0, new Uint8Array()), u8(0)), '1 trailing bytes');

// Public keys used below: SLH-DSA (32 raw bytes) keeps the vectors small.
const slh = (i) => cat(u8(16), fill(32, i));
const mlk = cat(u8(1), seq(1952, 7));
const phl = (wire) => lockWire(1, cat(u8(wire[0]), tagged('pubkey', wire)));
add({ name: 'pubkey-hash lock of an SLH-DSA key', op: 'pubkey_hash_lock', key: hex(slh(1)), lock: hex(phl(slh(1))) });
add({ name: 'pubkey-hash lock of an ML-DSA-65 key', op: 'pubkey_hash_lock', key: hex(mlk), lock: hex(phl(mlk)) });

// ---- multisig redeem records (web only)
const bit = (wire) => ({ 1: 1, 2: 2, 3: 4, 16: 8 })[wire[0]];
const msEnc = (m, keys) => cat(u8(m), varint(keys.length), ...keys.map(vbytes));
const msOk = (m, keys) => {
  const enc = msEnc(m, keys);
  const mask = keys.reduce((a, k) => a | bit(k), 0);
  add({ name: `multisig ${m} of ${keys.length}`, op: 'multisig', sides: ['web'], m, keys: keys.map(hex), hex: hex(enc), hash: hex(tagged('multisig', enc)), lock: hex(lockWire(2, cat(u8(mask), tagged('multisig', enc)))) });
};
msOk(2, [slh(1), slh(2), slh(3)]);
msOk(1, [mlk, slh(4)]);
const msBad = (name, bytes, error) => add({ name: `multisig refuses ${name}`, op: 'multisig', sides: ['web'], hex: hex(bytes), error });
msBad('m 0', msEnc(0, [slh(1)]), 'multisig requires 1 <= m <= n <= 15');
msBad('m above n', msEnc(3, [slh(1), slh(2)]), 'multisig requires 1 <= m <= n <= 15');
msBad('duplicate', msEnc(1, [slh(1), slh(1)]), 'duplicate keys in multisig policy');
msBad('16 keys', msEnc(1, Array.from({ length: 16 }, (_, i) => slh(i))), 'varint 16 exceeds limit 15');
msBad('trailing', cat(msEnc(1, [slh(1)]), u8(0)), '1 trailing bytes');

// ---- policies. Trees in JSON: {"key": wire} {"multi": [m, [wire…]]}
// {"after": h} {"older": b} {"sha3": digest} {"sha256": digest}
// {"and": [l, r]} {"or": [l, r]} {"thresh": [k, [sub…]]}
const P = {
  key: (w) => ({ key: hex(w) }),
  multi: (m, ks) => ({ multi: [m, ks.map(hex)] }),
  after: (h) => ({ after: h }),
  older: (b) => ({ older: b }),
  sha3: (d) => ({ sha3: hex(d) }),
  sha256: (d) => ({ sha256: hex(d) }),
  and: (l, r) => ({ and: [l, r] }),
  or: (l, r) => ({ or: [l, r] }),
  thresh: (k, s) => ({ thresh: [k, s] }),
};
const penc = (t) => {
  if (t.key) return cat(u8(1), vbytes(unhex(t.key)));
  if (t.multi) return cat(u8(2), u8(t.multi[0]), varint(t.multi[1].length), ...t.multi[1].map((k) => vbytes(unhex(k))));
  if (t.after !== undefined) return cat(u8(3), u32(t.after));
  if (t.older !== undefined) return cat(u8(4), u32(t.older));
  if (t.sha3) return cat(u8(5), unhex(t.sha3));
  if (t.sha256) return cat(u8(9), unhex(t.sha256));
  if (t.and) return cat(u8(6), penc(t.and[0]), penc(t.and[1]));
  if (t.or) return cat(u8(7), penc(t.or[0]), penc(t.or[1]));
  return cat(u8(8), u8(t.thresh[0]), varint(t.thresh[1].length), ...t.thresh[1].map(penc));
};
const pkeys = (t) =>
  t.key ? [t.key] : t.multi ? t.multi[1] : t.and ? [...pkeys(t.and[0]), ...pkeys(t.and[1])] : t.or ? [...pkeys(t.or[0]), ...pkeys(t.or[1])] : t.thresh ? t.thresh[1].flatMap(pkeys) : [];
const polOk = (name, tree) => {
  const enc = penc(tree);
  const mask = pkeys(tree).reduce((a, k) => a | bit(unhex(k)), 0);
  const h = tagged('policy', enc);
  add({ name: `policy ${name}`, op: 'policy', tree, encoding: hex(enc), hash: hex(h), mask, lock: hex(lockWire(3, cat(u8(mask), h))) });
};
const polBad = (name, tree, error) => add({ name: `policy refuses ${name}`, op: 'policy', tree, error });
const d1 = fill(32, 0x11), d2 = sha256(fill(32, 0x22));
const nest = (depth, leaf) => (depth === 1 ? leaf : P.and(nest(depth - 1, leaf), P.after(1)));
polOk('single key', P.key(slh(1)));
polOk('ML-DSA key', P.key(mlk));
polOk('htlc', P.or(P.and(P.key(slh(1)), P.sha256(d2)), P.and(P.key(slh(2)), P.after(800000))));
polOk('or swapped', P.or(P.and(P.key(slh(2)), P.after(800000)), P.and(P.key(slh(1)), P.sha256(d2))));
polOk('multi 2 of 3', P.multi(2, [slh(1), slh(2), slh(3)]));
polOk('multi reordered', P.multi(2, [slh(2), slh(1), slh(3)]));
polOk('timelocks only', P.and(P.after(1), P.older(65535)));
polOk('thresh', P.thresh(2, [P.key(slh(1)), P.sha3(d1), P.older(10), P.multi(1, [slh(5), mlk])]));
polOk('depth 8', nest(8, P.key(slh(1))));
polOk('48 sha3 leaves', P.thresh(1, [P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1))), P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1))), P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1)))]));
polOk('20 keys', P.thresh(1, [P.multi(1, Array.from({ length: 15 }, (_, i) => slh(i))), P.multi(1, Array.from({ length: 5 }, (_, i) => slh(100 + i)))]));
polBad('depth 9', nest(9, P.key(slh(1))), 'policy too deep');
polBad('multi m 0', P.multi(0, [slh(1)]), 'multi needs 1 <= m <= n <= 15');
polBad('multi m above n', P.multi(3, [slh(1), slh(2)]), 'multi needs 1 <= m <= n <= 15');
polBad('multi 16 keys', P.multi(1, Array.from({ length: 16 }, (_, i) => slh(i))), 'multi needs 1 <= m <= n <= 15');
polBad('after 0', P.after(0), 'after needs a height > 0');
polBad('older 0', P.older(0), 'older needs 1..65535 blocks');
polBad('older 65536', P.older(65536), 'older needs 1..65535 blocks');
polBad('thresh k 0', P.thresh(0, [P.after(1)]), 'thresh needs 1 <= k <= n <= 16');
polBad('thresh k above n', P.thresh(2, [P.after(1)]), 'thresh needs 1 <= k <= n <= 16');
polBad('thresh 17', P.thresh(1, Array.from({ length: 17 }, () => P.after(1))), 'thresh needs 1 <= k <= n <= 16');
polBad('same key in both branches', P.or(P.key(slh(1)), P.key(slh(1))), 'policy needs at most 20 distinct keys');
polBad('multi with a key twice', P.multi(2, [slh(1), slh(1)]), 'policy needs at most 20 distinct keys');
polBad('21 keys', P.thresh(1, [P.multi(1, Array.from({ length: 15 }, (_, i) => slh(i))), P.multi(1, Array.from({ length: 6 }, (_, i) => slh(100 + i)))]), 'policy needs at most 20 distinct keys');
polBad('49 sha3 leaves', P.thresh(1, [P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1))), P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1))), P.thresh(1, Array.from({ length: 16 }, () => P.sha3(d1))), P.sha3(d1)]), 'policy needs at most 48 witness items');
polBad('deep and too deep first', nest(9, P.after(0)), 'policy too deep');
polBad('node rule before children', P.thresh(0, [nest(9, P.after(1))]), 'thresh needs 1 <= k <= n <= 16');

// Policy decoding (web only): encodings that fail before or during the tree.
const pdBad = (name, bytes, error) => add({ name: `policy decode refuses ${name}`, op: 'policy_decode', sides: ['web'], hex: hex(bytes), error });
pdBad('unknown op', u8(10), 'unknown policy op 10');
pdBad('op 0', u8(0), 'unknown policy op 0');
pdBad('depth 9', penc(nest(9, P.after(5))), 'policy too deep');
pdBad('multi count 16', cat(u8(2), u8(1), u8(16)), 'varint 16 exceeds limit 15');
pdBad('thresh count 17', cat(u8(8), u8(1), u8(17)), 'varint 17 exceeds limit 16');
pdBad('trailing', cat(penc(P.after(5)), u8(0)), '1 trailing bytes');
pdBad('too large', cat(u8(8), new Uint8Array(65536)), 'policy too large');
pdBad('empty', new Uint8Array(), 'truncated: need 1 bytes at offset 0');
pdBad('validated after decoding', penc(P.after(0)), 'after needs a height > 0');
pdBad('key not a key', cat(u8(1), vbytes(u8(3))), 'unknown signature scheme 0x03');
pdBad('key too long', cat(u8(1), u8(0xfd), u16le(8193)), 'varint 8193 exceeds limit 8192');
function u16le(v) { return Uint8Array.of(v & 0xff, v >> 8); }

// ---- transactions
const outEnc = (o) => cat(o.asset, u64(o.amount), o.lock);
const txEnc = (t, withWit = true) => {
  const parts = [u32(t.version), varint(t.inputs.length)];
  for (const i of t.inputs) parts.push(i.txid, u32(i.vout), u32(i.sequence));
  parts.push(varint(t.outputs.length), ...t.outputs.map(outEnc));
  parts.push(varint(t.issuances.length));
  for (const s of t.issuances) parts.push(vbytes(utf8(s.ticker)), vbytes(utf8(s.name)), u8(s.decimals), u64(s.amount), u64(s.maxSupply), u8(s.flags), s.metadataHash);
  parts.push(varint(t.mints.length));
  for (const m of t.mints) parts.push(m.asset, u64(m.amount));
  parts.push(varint(t.freezes.length));
  for (const f of t.freezes) parts.push(f.asset, f.lock, u8(f.frozen));
  parts.push(varint(t.clawbacks.length), ...t.clawbacks.map(u32), u32(t.lockTime));
  if (t.version >= 2) parts.push(u32(t.validUntil));
  parts.push(vbytes(t.memo));
  if (withWit) for (const w of t.witnesses) parts.push(varint(w.length), ...w.map(vbytes));
  return cat(...parts);
};
const tx = (o) => ({ version: 1, inputs: [], outputs: [], issuances: [], mints: [], freezes: [], clawbacks: [], lockTime: 0, validUntil: 0, memo: new Uint8Array(), witnesses: (o.inputs ?? []).map(() => []), ...o });
const input = (b, vout, sequence = 0xffffffff) => ({ txid: fill(32, b), vout, sequence });
const pay = (amount, lock, asset = new Uint8Array(32)) => ({ asset, amount, lock });
const L1 = phl(slh(1)), L2 = phl(slh(2)), LP = lockWire(3, cat(u8(8), tagged('policy', penc(P.key(slh(1))))));
const txs = {
  empty: tx({}),
  simple: tx({ inputs: [input(1, 0)], outputs: [pay(150000000n, L1), pay(1n, lockWire(0, utf8('memo')))], witnesses: [[fill(33, 7), fill(40, 9)]] }),
  v2: tx({ version: 2, inputs: [input(2, 3, 10), input(3, 0)], outputs: [pay(18446744073709551615n, LP)], lockTime: 700000, validUntil: 800000, memo: utf8('hello'), witnesses: [[], [new Uint8Array(), u8(1)]] }),
  vmax: tx({ version: 0xffffffff, inputs: [input(4, 1)], outputs: [pay(5n, L2, fill(32, 0xee))], validUntil: 1 }),
  assets: tx({
    inputs: [input(5, 0), input(6, 2)],
    outputs: [pay(1000n, L1, fill(32, 0xcd))],
    issuances: [{ ticker: 'USDX', name: 'Test dollar ✓', decimals: 2, amount: 100000n, maxSupply: 1000000n, flags: 7, metadataHash: fill(32, 0x5a) }, { ticker: 'G', name: '', decimals: 0, amount: 1n, maxSupply: 1n, flags: 0x80, metadataHash: new Uint8Array(32) }],
    mints: [{ asset: fill(32, 0xcd), amount: 77n }],
    freezes: [{ asset: fill(32, 0xcd), lock: L2, frozen: 1 }, { asset: fill(32, 0xcd), lock: lockWire(17, u8(1)), frozen: 0 }],
    clawbacks: [1, 0],
    witnesses: [[fill(3, 1)], []],
  }),
  eight: tx({ inputs: Array.from({ length: 8 }, (_, i) => input(0x30 + i, i)), clawbacks: [7], outputs: [pay(9n, L2)] }),
};
for (const [name, t] of Object.entries(txs)) {
  const bare = txEnc(t, false);
  add({ name: `tx ${name}`, op: 'tx', hex: hex(txEnc(t)), bare: hex(bare), txid: hex(tagged('txid', bare)), inputs: t.inputs.length, outputs: t.outputs.length, version: t.version });
}
// Witnesses are outside the identifier; the memo is not.
{
  const a = txs.simple, b = { ...a, witnesses: [[fill(33, 8)]] }, c = { ...a, memo: u8(1) };
  add({ name: 'tx simple with other witnesses', op: 'tx', hex: hex(txEnc(b)), bare: hex(txEnc(b, false)), txid: hex(tagged('txid', txEnc(a, false))), inputs: 1, outputs: 2, version: 1 });
  add({ name: 'tx simple with a memo', op: 'tx', hex: hex(txEnc(c)), bare: hex(txEnc(c, false)), txid: hex(tagged('txid', txEnc(c, false))), inputs: 1, outputs: 2, version: 1 });
}
const txBad = (name, bytes, native_error, web_error = native_error) =>
  add({ name: `tx refuses ${name}`, op: 'tx', hex: hex(bytes), ...(native_error === web_error ? { error: native_error } : { native_error, web_error }) });
const head = u32(1);
txBad('empty input', new Uint8Array(), 'truncated: need 4 bytes at offset 0');
txBad('100001 inputs', cat(head, varint(100001)), 'varint 100001 exceeds limit 100000');
txBad('100001 outputs', cat(head, u8(0), varint(100001)), 'varint 100001 exceeds limit 100000');
txBad('100000 inputs absent', cat(head, varint(100000)), 'truncated: need 32 bytes at offset 9');
txBad('9 issuances', cat(head, u8(0), u8(0), u8(9)), 'varint 9 exceeds limit 8');
txBad('ticker 17', cat(head, u8(0), u8(0), u8(1), vbytes(fill(17, 0x41))), 'varint 17 exceeds limit 16');
txBad('ticker not utf-8', cat(head, u8(0), u8(0), u8(1), vbytes(cat(fill(15, 0x41), u8(0xff)))), 'invalid utf-8');
txBad('name 257', cat(head, u8(0), u8(0), u8(1), vbytes(utf8('A')), u8(0xfd), u16le(257)), 'varint 257 exceeds limit 256');
txBad('9 mints', cat(head, u8(0), u8(0), u8(0), u8(9)), 'varint 9 exceeds limit 8');
txBad('65 freezes', cat(head, u8(0), u8(0), u8(0), u8(0), u8(65)), 'varint 65 exceeds limit 64');
txBad('freeze flag 2', cat(head, u8(0), u8(0), u8(0), u8(0), u8(1), fill(32, 0), lockWire(0, new Uint8Array()), u8(2)), 'freeze flag must be 0 or 1');
txBad('freeze lock kind 4', cat(head, u8(0), u8(0), u8(0), u8(0), u8(1), fill(32, 0), u8(4)), 'unknown lock kind 4');
txBad('output lock bad mask', cat(head, u8(0), u8(1), fill(32, 0), u64(1), lockWire(2, h33(0))), 'invalid scheme mask 0x00', 'invalid scheme mask 0x0');
txBad('clawbacks above inputs', (() => { const t = tx({ inputs: [input(1, 0), input(2, 0)], clawbacks: [0, 1, 0] }); return txEnc(t); })(), 'varint 3 exceeds limit 2');
txBad('memo 257', cat(head, fill(6, 0), u32(0), u8(0xfd), u16le(257)), 'varint 257 exceeds limit 256');
txBad('non-minimal count', cat(head, u8(0xfd), u16le(1)), 'non-minimal varint');
txBad('trailing byte', cat(txEnc(txs.empty), u8(0)), '1 trailing bytes');
txBad('missing witness stack', txEnc(txs.simple).slice(0, txEnc(txs.simple).length - 76), `truncated: need 1 bytes at offset ${txEnc(txs.simple, false).length}`);
txBad('65 witness items', cat(txEnc(txs.simple, false), u8(65)), 'varint 65 exceeds limit 64');
txBad('witness item 65537', cat(txEnc(txs.simple, false), u8(1), u8(0xfe), u32(65537)), 'varint 65537 exceeds limit 65536');
txBad('version 2 without valid-until', cat(u32(2), fill(6, 0), u32(0)), 'truncated: need 4 bytes at offset 14');

// ---- signature hashes
const MAGIC = { mainnet: Uint8Array.of(0xa7, 0x7e, 0x4a, 0x01), testnet: Uint8Array.of(0xa7, 0x7e, 0x4a, 0x02), regtest: Uint8Array.of(0xa7, 0x7e, 0x4a, 0xff) };
const sighash = (t, i, spent, magic) => {
  const so = tagged('spent-outputs', cat(...spent.map(outEnc)));
  return tagged('sighash', cat(magic, tagged('txid', txEnc(t, false)), u32(i), so));
};
const spentFor = {
  simple: [pay(150000001n, L2)],
  v2: [pay(7n, LP), pay(8n, L1, fill(32, 0x99))],
  assets: [pay(1n, L1), pay(2n, lockWire(16, h33(9)), fill(32, 0xcd))],
  eight: Array.from({ length: 8 }, (_, i) => pay(BigInt(i + 1), i % 2 ? L1 : L2)),
};
for (const [name, spent] of Object.entries(spentFor)) {
  for (const network of Object.keys(MAGIC)) {
    for (let i = 0; i < spent.length; i += name === 'eight' ? 7 : 1) {
      add({ name: `sighash ${name} ${network} input ${i}`, op: 'sighash', tx: hex(txEnc(txs[name])), spent: spent.map((o) => hex(outEnc(o))), index: i, network, magic: hex(MAGIC[network]), spent_outputs_hash: hex(tagged('spent-outputs', cat(...spent.map(outEnc)))), hash: hex(sighash(txs[name], i, spent, MAGIC[network])) });
    }
  }
}
// A changed spent lock changes every input's hash.
{
  const spent = [pay(7n, L1), pay(8n, L1, fill(32, 0x99))];
  for (let i = 0; i < 2; i++)
    add({ name: `sighash v2 other spent lock input ${i}`, op: 'sighash', tx: hex(txEnc(txs.v2)), spent: spent.map((o) => hex(outEnc(o))), index: i, network: 'regtest', magic: hex(MAGIC.regtest), spent_outputs_hash: hex(tagged('spent-outputs', cat(...spent.map(outEnc)))), hash: hex(sighash(txs.v2, i, spent, MAGIC.regtest)) });
}
const shBad = (name, t, spent, index) => add({ name: `sighash refuses ${name}`, op: 'sighash', tx: hex(txEnc(t)), spent: spent.map((o) => hex(outEnc(o))), index, network: 'mainnet', magic: hex(MAGIC.mainnet), error: 'spent outputs must match inputs' });
shBad('three spent for two inputs', txs.v2, [...spentFor.v2, pay(1n, L1)], 0);
shBad('one spent for two inputs', txs.v2, spentFor.v2.slice(1), 0);
shBad('index 2 of two inputs', txs.v2, spentFor.v2, 2);
shBad('index 2^32-1', txs.v2, spentFor.v2, 4294967295);
shBad('no inputs', txs.empty, [], 0);

// ---- asset identifiers (web)
{
  const t = txs.assets;
  const first = cat(t.inputs[0].txid, u32(t.inputs[0].vout));
  for (let i = 0; i < t.issuances.length; i++) {
    const asset = tagged('asset', cat(first, u32(i)));
    add({ name: `asset ids of issuance ${i}`, op: 'asset_id', sides: ['web'], tx: hex(txEnc(t)), index: i, asset: hex(asset), authority: hex(tagged('asset-authority', asset)), control: hex(tagged('asset-control', asset)) });
  }
}

process.stdout.write(
  JSON.stringify(
    {
      about:
        'Key derivation, locks, multisig records, policies, transactions, signature hashes and asset ids. ' +
        'op derive: seed, path -> key, chain_code; lock: hex -> kind, payload; pubkey_hash_lock: key -> lock; ' +
        'multisig: m, keys -> hex, hash, lock (or hex -> error); policy: tree -> encoding, hash, mask, lock; ' +
        'policy_decode: hex -> error; tx: hex -> bare, txid; sighash: tx, spent, index, network/magic -> hash; ' +
        'asset_id: tx, index -> asset, authority, control. "error" applies to both sides, "native_error"/"web_error" ' +
        'to one side (the other then expects the value or its own error). "sides" lists the sides a case is for (default both).',
      cases,
    },
    null,
    1,
  ) + '\n',
);
