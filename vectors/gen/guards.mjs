// Generates vectors/guards.json from a small model of the guard language
// written from its byte layout (not from either side's code): hand-built
// encodings, hashes and locks of every node kind and of the helper shapes,
// the refusals with their texts, and witness checks whose verdicts are
// stated here case by case. Signatures come from @noble/post-quantum.
// Run by hand from web/:
//   node ../vectors/gen/guards.mjs > ../vectors/guards.json
import { pathToFileURL } from 'node:url';

const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { sha256 } = await mod('@noble/hashes/sha2.js');
const { sha3_256, shake256 } = await mod('@noble/hashes/sha3.js');
const { ml_dsa65 } = await mod('@noble/post-quantum/ml-dsa.js');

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
const eq = (a, b) => hex(a) === hex(b);

// ---- byte layout primitives (little-endian)
const u8 = (v) => Uint8Array.of(v);
const u16 = (v) => Uint8Array.of(v & 0xff, v >> 8);
const u32 = (v) => Uint8Array.of(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
const u32be = (v) => Uint8Array.of((v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff);
const u64 = (v) => {
  let b = BigInt(v);
  const out = new Uint8Array(8);
  for (let i = 0; i < 8; i++, b >>= 8n) out[i] = Number(b & 0xffn);
  return out;
};
const varint = (n) => {
  if (n < 253) return u8(n);
  if (n <= 0xffff) return cat(u8(0xfd), u16(n));
  return cat(u8(0xfe), u32(n));
};
const vbytes = (b) => cat(varint(b.length), b);
const tagged = (tag, data) => {
  const t = utf8('CRVN/' + tag);
  return sha3_256(cat(varint(t.length), t, data));
};
const byteList = (items) => cat(varint(items.length), ...items.map(vbytes));

// ---- keys and locks. SLH-DSA wire keys (scheme 16, 32 raw bytes) keep the
// vectors small where nothing is signed; ML-DSA-65 (scheme 1) signs.
const slh = (i) => cat(u8(16), fill(32, i));
const lockWire = (kind, payload) => cat(u8(kind), vbytes(payload));
const phl = (wire) => lockWire(1, cat(u8(wire[0]), tagged('pubkey', wire)));
const msEnc = (m, keys) => cat(u8(m), varint(keys.length), ...keys.map(vbytes));
const maskBit = { 1: 1, 2: 2, 3: 4, 16: 8 };
const msl = (m, keys) => lockWire(2, cat(u8(keys.reduce((a, k) => a | maskBit[k[0]], 0)), tagged('multisig', msEnc(m, keys))));
const lockId = (wire) => tagged('lock', wire);
const NATIVE = new Uint8Array(32);
const ASSET_A = fill(32, 0xa1);

const mlSeed = (i) => shake256(utf8(`corvane guard vectors/key ${i}`), { dkLen: 32 });
const ml = [0, 1].map((i) => {
  const { publicKey, secretKey } = ml_dsa65.keygen(mlSeed(i));
  return { wire: cat(u8(1), publicKey), secretKey, seed: mlSeed(i) };
});
const TX_CONTEXT = utf8('HGNU-QB-g9');
const mlSign = (k, msg) => ml_dsa65.sign(msg, k.secretKey, { context: TX_CONTEXT, extraEntropy: false });

// ---- guard trees as JSON, one object per node
const G = {
  key: (w) => ({ type: 'key', key: hex(w) }),
  multi: (m, ks) => ({ type: 'multi', m, keys: ks.map(hex) }),
  after: (height) => ({ type: 'after', height }),
  older: (blocks) => ({ type: 'older', blocks }),
  sha3: (d) => ({ type: 'sha3', digest: hex(d) }),
  sha256: (d) => ({ type: 'sha256', digest: hex(d) }),
  and: (left, right) => ({ type: 'and', left, right }),
  or: (left, right) => ({ type: 'or', left, right }),
  thresh: (k, subs) => ({ type: 'thresh', k, subs }),
  limit: (asset, amount) => ({ type: 'limit', asset: hex(asset), amount: String(amount) }),
  onlyto: (ids) => ({ type: 'onlyto', ids: ids.map(hex) }),
  delay: (blocks, cancel) => ({ type: 'delay', blocks, cancel }),
  addr: (lock) => ({ type: 'addr', lock: hex(lock) }),
  delegate: (owner, asset, maxLimit, payees = []) => ({ type: 'delegate', owner: hex(owner), asset: hex(asset), max_limit: String(maxLimit), payees: payees.map(hex) }),
};

const enc = (t) => {
  switch (t.type) {
    case 'key': return cat(u8(1), vbytes(unhex(t.key)));
    case 'multi': return cat(u8(2), u8(t.m), varint(t.keys.length), ...t.keys.map((k) => vbytes(unhex(k))));
    case 'after': return cat(u8(3), u32(t.height));
    case 'older': return cat(u8(4), u32(t.blocks));
    case 'sha3': return cat(u8(5), unhex(t.digest));
    case 'and': return cat(u8(6), enc(t.left), enc(t.right));
    case 'or': return cat(u8(7), enc(t.left), enc(t.right));
    case 'thresh': return cat(u8(8), u8(t.k), varint(t.subs.length), ...t.subs.map(enc));
    case 'sha256': return cat(u8(9), unhex(t.digest));
    case 'limit': return cat(u8(10), unhex(t.asset), u64(t.amount));
    case 'onlyto': return cat(u8(11), varint(t.ids.length), ...t.ids.map(unhex));
    case 'delay': return cat(u8(12), u32(t.blocks), enc(t.cancel));
    case 'addr': return cat(u8(13), vbytes(unhex(t.lock)));
    case 'delegate': return cat(u8(14), vbytes(unhex(t.owner)), unhex(t.asset), u64(t.max_limit), varint(t.payees.length), ...t.payees.map(unhex));
  }
  throw new Error(`unknown node ${t.type}`);
};
const kids = (t) => (t.type === 'and' || t.type === 'or' ? [t.left, t.right] : t.type === 'thresh' ? t.subs : t.type === 'delay' ? [t.cancel] : []);
const nodes = (t) => [t, ...kids(t).flatMap(nodes)];
const lockMask = (wire) => (wire[0] === 1 ? maskBit[wire[2]] : wire[2]); // kind, length 33, then payload[0]
const mask = (t) =>
  nodes(t).reduce((m, n) => {
    if (n.type === 'key') return m | maskBit[unhex(n.key)[0]];
    if (n.type === 'multi') return n.keys.reduce((a, k) => a | maskBit[unhex(k)[0]], m);
    if (n.type === 'addr') return m | lockMask(unhex(n.lock));
    if (n.type === 'delegate') return m | lockMask(unhex(n.owner));
    return m;
  }, 0);
const template = (t) => {
  switch (t.type) {
    case 'key': case 'sha3': case 'sha256': case 'addr': case 'delay': case 'delegate': return 1;
    case 'multi': return t.keys.length;
    case 'after': case 'older': case 'limit': case 'onlyto': return 0;
    default: return kids(t).reduce((n, c) => n + template(c), 0);
  }
};
const hasDelegate = (t) => nodes(t).some((n) => n.type === 'delegate');
const committed = (kind, t) => lockWire(kind, cat(u8(mask(t)), tagged('guard', enc(t))));
const glock = (t) => committed(16, t);
const dlock = (t) => committed(18, t);

// ---- the helper shapes, written out node by node
const deadlineMarker = (h) => cat(utf8('CRVN-DEADLINE-v1'), fill(12, 0), u32be(h));
const windowMarker = (n) => cat(utf8('CRVN-WINDOW-v1'), fill(14, 0), u32be(n));
const D = (h) => G.sha256(sha256(deadlineMarker(h)));
const W = (b) => G.sha256(sha256(windowMarker(b)));
const pending = (cancel, recipient, b) => G.or(cancel, G.and(recipient, G.older(b)));
const agentChild = (owner, agent, asset, limit, payees = [], sub) => {
  let g = G.and(G.addr(agent), G.limit(asset, limit));
  if (payees.length) g = G.and(g, G.onlyto(payees));
  if (sub) g = G.and(g, sub);
  return G.or(G.addr(owner), g);
};

const cases = [];
const add = (c) => cases.push(c);

const guardOk = (name, tree, extra = {}) => {
  const e = enc(tree);
  const c = { name: `guard ${name}`, op: 'guard', tree, encoding: hex(e), hash: hex(tagged('guard', e)), mask: mask(tree), template_items: template(tree), delegated_lock: hex(dlock(tree)), ...extra };
  if (hasDelegate(tree)) c.lock_error = 'a guard with delegate nodes needs a delegated lock: a guard lock over it can never be spent';
  else c.lock = hex(glock(tree));
  c.addr_locks = nodes(tree).filter((n) => n.type === 'addr').map((n) => n.lock);
  add(c);
};
const guardBad = (name, tree, error) => add({ name: `guard refuses ${name}`, op: 'guard', tree, error });
const decodeBad = (name, bytes, error, allowDelegate = false) =>
  add({ name: `decode refuses ${name}`, op: 'decode', hex: hex(bytes), allow_delegate: allowDelegate, error });

const K = (i) => G.key(slh(i));
const L = (i) => phl(slh(i));
const d1 = fill(32, 0x11);
const pre = fill(32, 0x42);
const dPre = sha256(pre);
const dPre3 = sha3_256(pre);
const nest = (depth, leaf) => (depth === 1 ? leaf : G.and(nest(depth - 1, leaf), G.after(1)));
const delayNest = (depth, leaf) => (depth === 1 ? leaf : G.delay(1, delayNest(depth - 1, leaf)));

// ---- every node kind
guardOk('key', K(1));
guardOk('key ML-DSA-65', G.key(ml[0].wire));
guardOk('multi 2 of 3', G.multi(2, [slh(1), slh(2), slh(3)]));
guardOk('after', G.after(4294967295));
guardOk('older', G.older(65535));
guardOk('sha3', G.sha3(d1));
guardOk('sha256', G.sha256(d1));
guardOk('and', G.and(K(1), G.after(10)));
guardOk('or', G.or(K(1), K(2)));
guardOk('thresh', G.thresh(2, [K(1), G.sha3(d1), G.older(10), G.multi(1, [slh(5), ml[0].wire])]));
guardOk('limit', G.limit(ASSET_A, '18446744073709551615'));
guardOk('limit zero', G.limit(NATIVE, 0));
guardOk('onlyto', G.onlyto([lockId(L(1)), lockId(L(2))]));
guardOk('delay', G.delay(144, K(1)));
guardOk('addr pubkey-hash', G.addr(L(1)));
guardOk('addr multisig', G.addr(msl(2, [slh(1), slh(2)])));
guardOk('delegate', G.delegate(L(1), ASSET_A, 1000, [lockId(L(2))]));
guardOk('delegate without payees', G.delegate(msl(1, [ml[0].wire, slh(2)]), NATIVE, 1));
guardOk('delegate under an or', G.or(G.addr(L(1)), G.delegate(L(1), NATIVE, 5)));
guardOk('mask from keys, addr locks and delegate owners', G.thresh(1, [K(1), G.addr(phl(ml[0].wire)), G.delegate(msl(1, [slh(3)]), NATIVE, 1)]));
guardOk('mask of a cancel node', G.delay(5, G.key(ml[1].wire)));
guardOk('no keys: mask 0', G.and(G.after(5), G.older(5)));

// ---- limits
guardOk('depth 8', nest(8, K(1)));
guardOk('depth 8 through cancel nodes', delayNest(8, G.after(1)));
guardBad('depth 9', nest(9, K(1)), 'guard too deep');
guardBad('depth 9 through cancel nodes', delayNest(9, G.after(1)), 'guard too deep');
guardBad('depth before the node rule', nest(9, G.after(0)), 'guard too deep');
guardBad('node rule before its children', G.thresh(0, [nest(9, G.after(1))]), 'thresh needs 1 <= k <= n <= 16');
const keysFrom = (n, base) => Array.from({ length: n }, (_, i) => slh(base + i));
guardOk('20 distinct keys across branches and cancel nodes', G.or(G.multi(1, keysFrom(15, 1)), G.and(G.delay(3, G.multi(1, keysFrom(4, 30))), K(40))));
guardBad('21 keys', G.or(G.multi(1, keysFrom(15, 1)), G.and(G.delay(3, G.multi(1, keysFrom(5, 30))), K(40))), 'guard needs at most 20 distinct keys');
guardBad('the same key in both branches', G.or(K(1), K(1)), 'guard needs at most 20 distinct keys');
guardBad('a key again in a cancel node', G.and(K(1), G.delay(5, K(1))), 'guard needs at most 20 distinct keys');
guardBad('a multi with a key twice', G.multi(2, [slh(1), slh(1)]), 'guard needs at most 20 distinct keys');
guardOk('keys inside addr locks are not counted', G.or(K(1), G.addr(L(1))));
const sha3s = (n) => Array.from({ length: n }, () => G.sha3(d1));
guardOk('48 witness items', G.thresh(1, [G.thresh(1, sha3s(16)), G.thresh(1, sha3s(16)), G.thresh(1, sha3s(16))]));
guardBad('49 witness items', G.thresh(1, [G.thresh(1, sha3s(16)), G.thresh(1, sha3s(16)), G.thresh(1, sha3s(16)), G.sha3(d1)]), 'guard needs at most 48 witness items');
guardBad('49 witness items with a cancel node', G.thresh(1, [G.thresh(1, sha3s(16)), G.thresh(1, sha3s(16)), G.thresh(1, sha3s(15)), G.delay(1, G.sha3(d1))]), 'guard needs at most 48 witness items');
guardOk('multi 15', G.multi(15, keysFrom(15, 1)));
guardBad('multi 16', G.multi(1, keysFrom(16, 1)), 'multi needs 1 <= m <= n <= 15');
guardBad('multi m 0', G.multi(0, [slh(1)]), 'multi needs 1 <= m <= n <= 15');
guardBad('multi m above n', G.multi(3, [slh(1), slh(2)]), 'multi needs 1 <= m <= n <= 15');
guardOk('thresh 16', G.thresh(16, Array.from({ length: 16 }, (_, i) => G.after(i + 1))));
guardBad('thresh 17', G.thresh(1, Array.from({ length: 17 }, (_, i) => G.after(i + 1))), 'thresh needs 1 <= k <= n <= 16');
guardBad('thresh k 0', G.thresh(0, [G.after(1)]), 'thresh needs 1 <= k <= n <= 16');
guardBad('after 0', G.after(0), 'after needs a height > 0');
guardBad('older 0', G.older(0), 'older / delay need 1..65535 blocks');
guardBad('older 65536', G.older(65536), 'older / delay need 1..65535 blocks');
guardBad('delay 0', G.delay(0, K(1)), 'older / delay need 1..65535 blocks');
guardBad('delay 65536', G.delay(65536, K(1)), 'older / delay need 1..65535 blocks');
guardBad('sha3 digest of 31 bytes', G.sha3(fill(31, 1)), 'sha3 digest must be 32 bytes');
guardBad('sha256 digest of 33 bytes', G.sha256(fill(33, 1)), 'sha256 digest must be 32 bytes');
guardBad('limit asset of 31 bytes', G.limit(fill(31, 1), 5), 'limit asset must be 32 bytes');
guardBad('limit amount 2^64', G.limit(NATIVE, '18446744073709551616'), 'limit amount out of range');
guardBad('limit amount -1', G.limit(NATIVE, -1), 'limit amount out of range');
const ids = (n, base = 0) => Array.from({ length: n }, (_, i) => lockId(L(base + i + 1)));
guardOk('onlyto 16 distinct', G.onlyto(ids(16)));
guardBad('onlyto 17', G.onlyto(ids(17)), 'onlyto needs 1..16 lock ids');
guardBad('onlyto empty', G.onlyto([]), 'onlyto needs 1..16 lock ids');
guardBad('onlyto repeats an id', G.onlyto([...ids(2), ids(1)[0]]), 'onlyto lock ids must be distinct');
guardBad('addr of a policy lock', G.addr(lockWire(3, cat(u8(0), fill(32, 1)))), 'addr takes a pubkey-hash or multisig address');
guardBad('addr of a guard lock', G.addr(glock(K(1))), 'addr takes a pubkey-hash or multisig address');
guardBad('delegate owner a guard lock', G.delegate(glock(K(1)), NATIVE, 0), 'addr takes a pubkey-hash or multisig address');
guardBad('delegate limit 0', G.delegate(L(1), NATIVE, 0), 'delegate needs a positive limit and at most 16 distinct payees');
guardOk('delegate 16 payees', G.delegate(L(1), NATIVE, 1, ids(16)));
guardBad('delegate 17 payees', G.delegate(L(1), NATIVE, 1, ids(17)), 'delegate needs a positive limit and at most 16 distinct payees');
guardBad('delegate repeats a payee', G.delegate(L(1), NATIVE, 1, [ids(1)[0], ids(1)[0]]), 'delegate needs a positive limit and at most 16 distinct payees');

// The largest guard: exactly 65,536 bytes of onlyto and after leaves under two
// levels of thresh (3 + 16 x 3 bytes of thresh heads).
const largest = (() => {
  const leaves = [...Array.from({ length: 127 }, () => G.onlyto(ids(16))), G.onlyto(ids(5)), ...Array.from({ length: 9 }, (_, i) => G.after(i + 1))];
  const groups = Array.from({ length: 16 }, (_, g) => leaves.filter((_, i) => i % 16 === g));
  return G.thresh(1, groups.map((sub) => G.thresh(1, sub)));
})();
if (enc(largest).length !== 65536) throw new Error(`largest guard is ${enc(largest).length} bytes`);
add({ name: 'decode takes a guard of 65,536 bytes', op: 'decode', hex: hex(enc(largest)), allow_delegate: false, hash: hex(tagged('guard', enc(largest))) });
// One byte more, written as the case above plus `append` to keep the file small.
add({ name: 'decode refuses 65,537 bytes', op: 'decode', extends: 'decode takes a guard of 65,536 bytes', append: '00', allow_delegate: false, error: 'guard too large' });

// ---- decoding
decodeBad('empty', new Uint8Array(), 'truncated: need 1 bytes at offset 0');
for (const op of [0, 15, 255]) decodeBad(`unknown op ${op}`, u8(op), `unknown guard op ${op}`);
decodeBad('delegate where not allowed', enc(G.delegate(L(1), NATIVE, 5)), 'unknown guard op 14');
decodeBad('delegate nested where not allowed', enc(G.or(G.addr(L(1)), G.delegate(L(1), NATIVE, 5))), 'unknown guard op 14');
decodeBad('delegate in a cancel node where not allowed', enc(G.delay(3, G.delegate(L(1), NATIVE, 5))), 'unknown guard op 14');
add({ name: 'decode takes a delegate where allowed', op: 'decode', hex: hex(enc(G.delegate(L(1), NATIVE, 5))), allow_delegate: true, hash: hex(tagged('guard', enc(G.delegate(L(1), NATIVE, 5)))) });
decodeBad('depth 9 before its tag', cat(enc(nest(8, K(1))).slice(0, 8 - 1), u8(6), u8(0xff)), 'guard too deep');
decodeBad('depth 9 through a cancel node', enc(delayNest(9, G.after(1))), 'guard too deep');
decodeBad('trailing byte', cat(enc(G.after(5)), u8(0)), '1 trailing bytes');
decodeBad('multi of 16 keys', cat(u8(2), u8(1), u8(16)), 'varint 16 exceeds limit 15');
decodeBad('thresh of 17 subs', cat(u8(8), u8(1), u8(17)), 'varint 17 exceeds limit 16');
decodeBad('onlyto of 17 ids', cat(u8(11), u8(17)), 'varint 17 exceeds limit 16');
decodeBad('delegate of 17 payees', cat(u8(14), vbytes(L(1)), NATIVE, u64(1), u8(17)), 'varint 17 exceeds limit 16', true);
decodeBad('key of 8,193 bytes', cat(u8(1), u8(0xfd), u16(8193)), 'varint 8193 exceeds limit 8192');
decodeBad('key of an unknown scheme', cat(u8(1), vbytes(cat(u8(3), fill(32, 1)))), 'unknown signature scheme 0x03');
decodeBad('addr lock of 129 bytes', cat(u8(13), u8(129)), 'varint 129 exceeds limit 128');
decodeBad('addr lock with a trailing byte', cat(u8(13), vbytes(cat(L(1), u8(0)))), '1 trailing bytes');
decodeBad('addr lock of an unknown kind', cat(u8(13), vbytes(cat(u8(4), u8(1), u8(0)))), 'unknown lock kind 4');
decodeBad('addr of a burn lock', cat(u8(13), vbytes(lockWire(0, new Uint8Array()))), 'addr takes a pubkey-hash or multisig address');
decodeBad('validated after reading: after 0', enc(G.after(0)), 'after needs a height > 0');
decodeBad('validated after reading: older 65536', enc(G.older(65536)), 'older / delay need 1..65535 blocks');
decodeBad('validated after reading: same key twice', enc(G.or(K(1), K(1))), 'guard needs at most 20 distinct keys');
decodeBad('truncated limit', cat(u8(10), NATIVE, fill(7, 0)), 'truncated: need 8 bytes at offset 33');
decodeBad('non-minimal count', cat(u8(11), u8(0xfd), u16(1)), 'non-minimal varint');

// ---- markers and their conditions
for (const h of [0, 1, 1000, 4294967295]) {
  const m = deadlineMarker(h);
  add({ name: `deadline marker ${h}`, op: 'marker', marker: 'deadline', value: h, preimage: hex(m), digest: hex(sha256(m)), condition: hex(enc(D(h))) });
}
for (const n of [1, 144, 65535]) {
  const m = windowMarker(n);
  add({ name: `window marker ${n}`, op: 'marker', marker: 'window', value: n, preimage: hex(m), digest: hex(sha256(m)), condition: hex(enc(W(n))) });
}
const markerOf = (name, value, deadline, window) => add({ name: `marker of ${name}`, op: 'marker_of', value: hex(value), deadline, window });
markerOf('a deadline marker', deadlineMarker(77), 77, null);
markerOf('a window marker', windowMarker(9), null, 9);
markerOf('a deadline prefix with one zero byte changed', (() => { const m = deadlineMarker(1); m[20] = 1; return m; })(), null, null);
markerOf('31 bytes', deadlineMarker(5).slice(0, 31), null, null);
markerOf('an ordinary preimage', pre, null, null);

// ---- byte lists
add({ name: 'byte list of three', op: 'byte_list', items: ['', '01', hex(fill(300, 7))], hex: hex(byteList([new Uint8Array(), u8(1), fill(300, 7)])) });
add({ name: 'byte list refuses a trailing byte', op: 'byte_list', hex: hex(cat(byteList([u8(1)]), u8(0))), error: '1 trailing bytes' });
add({ name: 'byte list refuses 256 items', op: 'byte_list', hex: hex(cat(u8(0xfd), u16(256))), error: 'varint 256 exceeds limit 255' });
add({ name: 'byte list refuses an item of 65,537 bytes', op: 'byte_list', hex: hex(cat(u8(1), u8(0xfe), u32(65537))), error: 'varint 65537 exceeds limit 65536' });

// ---- helper shapes: arguments and the tree they must build
const S = L(1), R = L(2), O = L(3), AG = L(4), P1 = L(5), P2 = L(6), MS = msl(2, [slh(7), slh(8)]);
const builder = (name, args, tree) => {
  const e = enc(tree);
  const c = { name: `builder ${name}`, op: 'builder', builder: name.split(' ')[0], args, tree, encoding: hex(e), hash: hex(tagged('guard', e)), mask: mask(tree) };
  if (hasDelegate(tree)) c.delegated_lock = hex(dlock(tree));
  else c.lock = hex(glock(tree));
  add(c);
};
builder('pendingGuard', { cancel: G.addr(S), recipient: G.addr(R), blocks: 720 }, pending(G.addr(S), G.addr(R), 720));
builder('recallGuard', { sender: hex(S), recipient: hex(R), blocks: 144 }, G.or(G.addr(S), G.and(G.addr(R), G.older(144))));
builder('recallGuard multisig recipient', { sender: hex(S), recipient: hex(MS), blocks: 1 }, G.or(G.addr(S), G.and(G.addr(MS), G.older(1))));
builder('deadlineRecallGuard', { sender: hex(S), recipient: hex(R), deadline: 1000 }, G.or(G.and(G.addr(S), D(1000)), G.and(G.addr(R), G.after(1001))));
builder('windowedParty', { party: hex(S), blocks: 2160 }, G.and(G.addr(S), W(2160)));
builder('agentBudgetGuard', { owner: hex(O), agent: hex(AG), asset: hex(ASSET_A), perTx: '250', allowed: [hex(P1), hex(P2)] }, G.or(G.addr(O), G.and(G.addr(AG), G.and(G.limit(ASSET_A, 250), G.onlyto([lockId(P1), lockId(P2)])))));
builder('inheritanceGuard', { owner: hex(O), heir: hex(R), idleBlocks: 52560 }, G.or(G.addr(O), G.and(G.addr(R), G.older(52560))));
builder('delegatingAgentGuard', { owner: hex(O), agent: hex(AG), asset: hex(NATIVE), limit: '500', payees: [], sub: null }, agentChild(O, AG, NATIVE, 500));
builder('delegatingAgentGuard with payees', { owner: hex(O), agent: hex(AG), asset: hex(NATIVE), limit: '500', payees: [hex(lockId(P1))], sub: null }, agentChild(O, AG, NATIVE, 500, [lockId(P1)]));
const subD = G.delegate(O, NATIVE, 200, [lockId(P1)]);
builder('delegatingAgentGuard with payees and a sub-budget', { owner: hex(O), agent: hex(AG), asset: hex(NATIVE), limit: '500', payees: [hex(lockId(P1))], sub: subD }, agentChild(O, AG, NATIVE, 500, [lockId(P1)], subD));
builder('fallback', { a: hex(S), b: hex(R) }, G.or(G.addr(S), G.addr(R)));
builder('deadlineCondition', { height: 1 }, D(1));
builder('windowCondition', { blocks: 720 }, W(720));
// Shapes the contract templates compose from these helpers: the nesting is
// part of what a peer rebuilds and compares.
{
  const B = L(10), Sl = L(11), A = L(12), h = 800000;
  const X = G.or(G.and(G.addr(Sl), G.after(h + 1)), G.or(G.and(G.and(G.addr(A), G.addr(B)), G.and(G.onlyto([lockId(B), lockId(Sl)]), D(h))), G.and(G.and(G.addr(A), G.addr(Sl)), G.onlyto([lockId(B), lockId(Sl)]))));
  guardOk('escrow with an arbiter', G.or(G.and(G.addr(B), G.addr(Sl)), G.or(G.and(G.addr(Sl), G.onlyto([lockId(B)])), X)));
  const Ow = L(13), Gd = L(14), q = 21600, b = 720;
  const Q = G.or(G.and(G.addr(Ow), G.addr(Gd)), G.and(G.addr(Ow), G.older(q)));
  const qid = lockId(glock(Q));
  const stop = G.and(G.addr(Gd), G.and(G.onlyto([qid]), W(b)));
  guardOk('hold vault quarantine', Q);
  guardOk('hold vault with an allowance', G.or(G.and(G.addr(Ow), G.addr(Gd)), G.or(G.and(G.addr(Ow), G.delay(b, stop)), G.and(G.addr(Ow), G.limit(NATIVE, 100000)))));
  guardOk('held payment', pending(stop, G.addr(L(15)), b));
  const helpers = [L(16), L(17), L(18)];
  guardOk('recovery', G.or(G.addr(Ow), G.and(G.thresh(2, helpers.map(G.addr)), G.delay(2160, G.and(G.addr(Ow), W(2160))))));
  guardOk('subscription period', G.or(G.and(G.addr(B), D(999)), G.or(G.and(G.addr(Sl), G.and(G.after(1000), G.and(D(1144), G.onlyto([lockId(Sl)])))), G.and(G.addr(B), G.after(1145)))));
}

// ---- witness checks. Contexts: outputs and spent outputs as {asset, amount,
// lock}; expected verdict "ok" or {code, detail}.
const SIGHASH = fill(32, 0x5c);
const out = (lock, amount, asset = NATIVE) => ({ asset: hex(asset), amount: String(amount), lock: hex(lock) });
const ctxOf = (lock, o = {}) => ({ sighash: hex(SIGHASH), lock_time: 0, tx_version: 1, sequence: 0xffffffff, valid_until: 0, lock: hex(lock), outputs: [], spent: [out(lock, 1000)], ...o });
const evalCase = (name, lock, witness, ctx, verdict) =>
  add({ name: `witness ${name}`, op: 'witness', lock: hex(lock), witness: witness.map(hex), context: ctx, ...(verdict === 'ok' ? { ok: true } : { code: verdict[0], detail: verdict[1] }) });
const U = ['guard-unsatisfied', 'witness does not satisfy the spend guard'];
const X1 = L(20), X2 = L(21);

// limit and net outflow
{
  const g = G.limit(NATIVE, 100), gl = glock(g), w = [enc(g)];
  evalCase('limit: 950 back, 50 out of 1000', gl, w, ctxOf(gl, { outputs: [out(gl, 950), out(X1, 50)] }), 'ok');
  evalCase('limit: a fee from the guarded coins counts', gl, w, ctxOf(gl, { outputs: [out(gl, 900), out(X1, 50)] }), 'ok');
  evalCase('limit: one unit over', gl, w, ctxOf(gl, { outputs: [out(gl, 899), out(X1, 50)] }), U);
  evalCase('limit: two coins of the lock both count', gl, w, ctxOf(gl, { spent: [out(gl, 600), out(gl, 600)], outputs: [out(gl, 600), out(X1, 550)] }), U);
  evalCase('limit: two coins, 100 out', gl, w, ctxOf(gl, { spent: [out(gl, 600), out(gl, 600)], outputs: [out(gl, 1100), out(X1, 100)] }), 'ok');
  evalCase('limit: coins of other locks do not count', gl, w, ctxOf(gl, { spent: [out(gl, 100), out(X2, 5000)], outputs: [out(X1, 5100)] }), 'ok');
  evalCase('limit: more back than spent is no outflow', gl, w, ctxOf(gl, { spent: [out(gl, 10), out(X2, 5000)], outputs: [out(gl, 4000), out(X1, 1000)] }), 'ok');
  const ga = G.limit(ASSET_A, 0), gal = glock(ga);
  evalCase('limit: another asset leaves freely', gal, [enc(ga)], ctxOf(gal, { spent: [out(gal, 1000), out(gal, 10, ASSET_A)], outputs: [out(gal, 10, ASSET_A), out(X1, 1000)] }), 'ok');
  evalCase('limit: the limited asset may not leave', gal, [enc(ga)], ctxOf(gal, { spent: [out(gal, 1000), out(gal, 10, ASSET_A)], outputs: [out(gal, 9, ASSET_A), out(X1, 1000)] }), U);
}
// onlyto
{
  const g = G.onlyto([lockId(X1)]), gl = glock(g), w = [enc(g)];
  evalCase('onlyto: to a listed lock', gl, w, ctxOf(gl, { outputs: [out(X1, 1000)] }), 'ok');
  evalCase('onlyto: one output elsewhere', gl, w, ctxOf(gl, { outputs: [out(X1, 500), out(X2, 500)] }), U);
  evalCase('onlyto: everything back to the guarded lock', gl, w, ctxOf(gl, { outputs: [out(gl, 1000)] }), 'ok');
  evalCase('onlyto: no outputs', gl, w, ctxOf(gl), 'ok');
}
// after and older at the exact height
{
  const g = G.after(500), gl = glock(g), w = [enc(g)];
  evalCase('after 500 at lock time 500', gl, w, ctxOf(gl, { lock_time: 500 }), 'ok');
  evalCase('after 500 at lock time 499', gl, w, ctxOf(gl, { lock_time: 499 }), U);
  const o = G.older(10), ol = glock(o), ow = [enc(o)];
  evalCase('older 10 with sequence 10', ol, ow, ctxOf(ol, { tx_version: 2, sequence: 10 }), 'ok');
  evalCase('older 10 with sequence 9', ol, ow, ctxOf(ol, { tx_version: 2, sequence: 9 }), U);
  evalCase('older 10 in a version 1 transaction', ol, ow, ctxOf(ol, { tx_version: 1, sequence: 10 }), U);
  evalCase('older 10 with the disable bit', ol, ow, ctxOf(ol, { tx_version: 2, sequence: 0x8000000a }), U);
  evalCase('older 10 reads the low 16 bits', ol, ow, ctxOf(ol, { tx_version: 2, sequence: 0x0001000a }), 'ok');
}
// preimages and markers
{
  const g = G.sha256(dPre), gl = glock(g);
  evalCase('sha256 preimage', gl, [enc(g), pre], ctxOf(gl), 'ok');
  evalCase('sha256 wrong preimage', gl, [enc(g), fill(32, 1)], ctxOf(gl), ['bad-preimage', 'preimage does not match']);
  evalCase('sha256 empty item', gl, [enc(g), new Uint8Array()], ctxOf(gl), U);
  const g3 = G.sha3(dPre3), g3l = glock(g3);
  evalCase('sha3 preimage', g3l, [enc(g3), pre], ctxOf(g3l), 'ok');
  evalCase('sha3 preimage of 33 bytes', g3l, [enc(g3), cat(pre, u8(0))], ctxOf(g3l), ['bad-preimage', 'preimage does not match']);
  const dg = D(1000), dl = glock(dg), dw = [enc(dg), deadlineMarker(1000)];
  const passed = ['deadline-passed', 'this branch ends at height 1000: validUntil must be set and at most 1000'];
  evalCase('deadline 1000 with validUntil 1000', dl, dw, ctxOf(dl, { deadlines: true, tx_version: 2, valid_until: 1000 }), 'ok');
  evalCase('deadline 1000 with validUntil 1001', dl, dw, ctxOf(dl, { deadlines: true, tx_version: 2, valid_until: 1001 }), passed);
  evalCase('deadline 1000 with validUntil unset', dl, dw, ctxOf(dl, { deadlines: true }), passed);
  evalCase('deadline not enforced without the flag', dl, dw, ctxOf(dl, {}), 'ok');
  const wg = W(10), wl = glock(wg), ww = [enc(wg), windowMarker(10)];
  const ended = (end) => ['window-ended', `this branch ends when the coin is 10 blocks old: validUntil must be set and below ${end}`];
  evalCase('window 10 of a coin at 100 with validUntil 109', wl, ww, ctxOf(wl, { windows: true, coin_height: 100, valid_until: 109 }), 'ok');
  evalCase('window 10 of a coin at 100 with validUntil 110', wl, ww, ctxOf(wl, { windows: true, coin_height: 100, valid_until: 110 }), ended(110));
  evalCase('window with validUntil unset', wl, ww, ctxOf(wl, { windows: true, coin_height: 100 }), ended(110));
  evalCase('window without a coin height counts from 0', wl, ww, ctxOf(wl, { windows: true, valid_until: 10 }), ended(10));
  evalCase('window enforced with the deadlines flag and a known height', wl, ww, ctxOf(wl, { deadlines: true, coin_height: 100, valid_until: 110 }), ended(110));
  evalCase('window left to the network with the deadlines flag and no height', wl, ww, ctxOf(wl, { deadlines: true, valid_until: 110 }), 'ok');
  evalCase('window not enforced without flags', wl, ww, ctxOf(wl, { coin_height: 100, valid_until: 500 }), 'ok');
}
// delay, and spending what it sends
{
  const cancel = G.sha3(dPre3);
  const g = G.delay(10, cancel), gl = glock(g);
  const rcp = G.addr(X1), rcp2 = G.addr(X2);
  const pl = glock(pending(cancel, rcp, 10)), pl2 = glock(pending(cancel, rcp2, 10));
  const list = (...ts) => byteList(ts.map(enc));
  evalCase('delay: the output is the pending lock', gl, [enc(g), list(rcp)], ctxOf(gl, { outputs: [out(pl, 990)] }), 'ok');
  evalCase('delay: change back and two pending outputs', gl, [enc(g), list(rcp, rcp2)], ctxOf(gl, { outputs: [out(pl, 400), out(gl, 100), out(pl2, 400)] }), 'ok');
  evalCase('delay: everything back with an empty list', gl, [enc(g), list()], ctxOf(gl, { outputs: [out(gl, 900)] }), 'ok');
  evalCase('delay: a plain output', gl, [enc(g), list(rcp)], ctxOf(gl, { outputs: [out(X1, 990)] }), ['guard-delay', 'an outgoing output is not the delayed pending lock']);
  evalCase('delay: recipients in the wrong order', gl, [enc(g), list(rcp2, rcp)], ctxOf(gl, { outputs: [out(pl, 400), out(pl2, 400)] }), ['guard-delay', 'an outgoing output is not the delayed pending lock']);
  evalCase('delay: one recipient for two outputs', gl, [enc(g), list(rcp)], ctxOf(gl, { outputs: [out(pl, 400), out(pl2, 400)] }), ['guard-delay', 'need one recipient policy per outgoing output']);
  evalCase('delay: a list cut short', gl, [enc(g), u8(1)], ctxOf(gl, { outputs: [out(pl, 990)] }), ['guard-delay', 'bad recipient list: truncated: need 1 bytes at offset 1']);
  evalCase('delay: a recipient that is no guard', gl, [enc(g), byteList([u8(0)])], ctxOf(gl, { outputs: [out(pl, 990)] }), ['guard-delay', 'bad recipient policy: unknown guard op 0']);
  evalCase('delay: empty item', gl, [enc(g), new Uint8Array()], ctxOf(gl, { outputs: [out(pl, 990)] }), U);
  evalCase('delay: the cancel node takes no item', gl, [enc(g), list(rcp), pre], ctxOf(gl, { outputs: [out(pl, 990)] }), ['guard-witness-long', 'unused witness items']);
  const p = pending(cancel, rcp, 10);
  evalCase('pending lock: cancelled with the preimage at once', pl, [enc(p), pre, new Uint8Array()], ctxOf(pl, { outputs: [out(X2, 990)] }), 'ok');
  evalCase('pending lock: the recipient path before the delay', pl, [enc(p), new Uint8Array(), new Uint8Array()], ctxOf(pl, { tx_version: 2, sequence: 10, outputs: [out(X2, 990)] }), U);
}
// delegate and the child-pocket rule
{
  const dn = G.delegate(O, ASSET_A, 1000, [lockId(P1), lockId(P2)]);
  const dl = dlock(dn);
  const w = (...children) => [enc(dn), byteList(children.map(enc))];
  const run = (name, children, outputs, verdict) => evalCase(`delegate: ${name}`, dl, w(...children), ctxOf(dl, { outputs }), verdict);
  const notPocket = ['guard-delegate', 'an outgoing output is not a child pocket within this budget'];
  const c1 = agentChild(O, AG, ASSET_A, 500, [lockId(P1)]);
  run('a child pocket within the budget', [c1], [out(dlock(c1), 1000)], 'ok');
  const cMax = agentChild(O, AG, ASSET_A, 1000, [lockId(P1), lockId(P2)]);
  run('a child at the whole budget', [cMax], [out(dlock(cMax), 1000)], 'ok');
  const cOver = agentChild(O, AG, ASSET_A, 1001, [lockId(P1)]);
  run('a child over the budget', [cOver], [out(dlock(cOver), 1000)], notPocket);
  const cNoPayees = agentChild(O, AG, ASSET_A, 500);
  run('a child without payees under a delegate with payees', [cNoPayees], [out(dlock(cNoPayees), 1000)], notPocket);
  const cWide = agentChild(O, AG, ASSET_A, 500, [lockId(L(30))]);
  run('a child payee outside the delegate list', [cWide], [out(dlock(cWide), 1000)], notPocket);
  const cOwner = agentChild(L(31), AG, ASSET_A, 500, [lockId(P1)]);
  run('a child with another owner', [cOwner], [out(dlock(cOwner), 1000)], notPocket);
  const cAsset = agentChild(O, AG, NATIVE, 500, [lockId(P1)]);
  run('a child of another asset', [cAsset], [out(dlock(cAsset), 1000)], notPocket);
  const cNest = G.or(G.addr(O), G.and(G.addr(AG), G.and(G.limit(ASSET_A, 500), G.onlyto([lockId(P1)]))));
  run('the right child in another and-nesting', [cNest], [out(dlock(cNest), 1000)], notPocket);
  const sOk = G.delegate(O, ASSET_A, 300, [lockId(P1)]);
  const cSub = agentChild(O, AG, ASSET_A, 500, [lockId(P1)], sOk);
  run('a child with a smaller sub-budget', [cSub], [out(dlock(cSub), 1000)], 'ok');
  const cSubBig = agentChild(O, AG, ASSET_A, 500, [lockId(P1)], G.delegate(O, ASSET_A, 501, [lockId(P1)]));
  run('a sub-budget above the child limit', [cSubBig], [out(dlock(cSubBig), 1000)], notPocket);
  const cSubWide = agentChild(O, AG, ASSET_A, 500, [lockId(P1)], G.delegate(O, ASSET_A, 300, [lockId(P2)]));
  run('a sub-budget payee outside the child list', [cSubWide], [out(dlock(cSubWide), 1000)], notPocket);
  const cSubOpen = agentChild(O, AG, ASSET_A, 500, [lockId(P1)], G.delegate(O, ASSET_A, 300));
  run('a sub-budget without payees under a listed child', [cSubOpen], [out(dlock(cSubOpen), 1000)], notPocket);
  run('the child under a guard lock instead', [c1], [out(glock(c1), 1000)], notPocket);
  run('two outputs, one child', [c1], [out(dlock(c1), 500), out(dlock(cMax), 500)], ['guard-delegate', 'need one child pocket per outgoing output']);
  run('change back needs no child', [c1], [out(dl, 500), out(dlock(c1), 500)], 'ok');
  evalCase('delegate: a child list cut short', dl, [enc(dn), u8(2)], ctxOf(dl, { outputs: [out(dlock(c1), 1000)] }), ['guard-delegate', 'bad child list: truncated: need 1 bytes at offset 1']);
  evalCase('delegate: a child that is no guard', dl, [enc(dn), byteList([u8(99)])], ctxOf(dl, { outputs: [out(dlock(c1), 1000)] }), ['guard-delegate', 'bad child pocket: unknown guard op 99']);
  const open = G.delegate(O, ASSET_A, 1000), ol = dlock(open);
  evalCase('delegate without payees: a child without payees', ol, [enc(open), byteList([enc(cNoPayees)])], ctxOf(ol, { outputs: [out(dlock(cNoPayees), 1000)] }), 'ok');
  // The same guard under a kind-16 lock can never be spent.
  evalCase('a delegate guard under a guard lock', glock(dn), w(c1), ctxOf(glock(dn), { outputs: [out(dlock(c1), 1000)] }), ['witness-guard', 'unknown guard op 14']);
  const plain = G.limit(ASSET_A, 5);
  evalCase('a delegated lock over a guard without delegate nodes', dlock(plain), [enc(plain)], ctxOf(dlock(plain)), 'ok');
}
// the witness as a whole
{
  const g = G.and(G.sha3(dPre3), G.sha3(dPre3)), gl = glock(g);
  evalCase('empty witness', gl, [], ctxOf(gl), ['witness-shape', 'guard witness missing the guard']);
  evalCase('another guard than the lock commits to', gl, [enc(G.sha3(dPre3)), pre], ctxOf(gl), ['witness-guard-mismatch', 'guard does not match lock']);
  evalCase('a policy lock', lockWire(3, cat(u8(0), tagged('guard', enc(g)))), [enc(g), pre, pre], ctxOf(gl), ['witness-guard-mismatch', 'guard does not match lock']);
  evalCase('a guard lock with the wrong mask', lockWire(16, cat(u8(8), tagged('guard', enc(g)))), [enc(g), pre, pre], ctxOf(gl), ['witness-guard-mismatch', 'guard does not match lock']);
  evalCase('the first item is no guard', gl, [u8(0)], ctxOf(gl), ['witness-guard', 'unknown guard op 0']);
  evalCase('too few items', gl, [enc(g), pre], ctxOf(gl), ['guard-witness-short', 'not enough witness items']);
  evalCase('both preimages', gl, [enc(g), pre, pre], ctxOf(gl), 'ok');
  const o = G.or(G.sha3(dPre3), G.sha3(d1)), olk = glock(o);
  evalCase('or evaluates both branches', olk, [enc(o), pre, new Uint8Array()], ctxOf(olk), 'ok');
  evalCase('or: a bad preimage in the unused branch fails', olk, [enc(o), pre, fill(32, 3)], ctxOf(olk), ['bad-preimage', 'preimage does not match']);
  const t = G.thresh(2, [G.sha3(dPre3), G.after(5), G.older(5)]), tl = glock(t);
  evalCase('thresh 2 of 3 with two met', tl, [enc(t), pre], ctxOf(tl, { lock_time: 5 }), 'ok');
  evalCase('thresh 2 of 3 with one met', tl, [enc(t), pre], ctxOf(tl), U);
}
// signatures: an addr node opens its lock with an inner witness, a key node
// takes the signature itself (ML-DSA-65, deterministic noble signatures).
{
  const k = ml[0], kl = phl(k.wire);
  const g = G.or(G.addr(kl), G.after(100)), gl = glock(g);
  const sig = mlSign(k, SIGHASH);
  evalCase('addr opened by its key', gl, [enc(g), byteList([k.wire, sig])], ctxOf(gl), 'ok');
  const bad = sig.slice();
  bad[10] ^= 1;
  evalCase('addr with a bad signature', gl, [enc(g), byteList([k.wire, bad])], ctxOf(gl), ['bad-signature', 'signature verification failed']);
  evalCase('addr with another key', gl, [enc(g), byteList([ml[1].wire, mlSign(ml[1], SIGHASH)])], ctxOf(gl), ['witness-pubkey-mismatch', 'public key does not match lock']);
  evalCase('addr with an inner witness of one item', gl, [enc(g), byteList([k.wire])], ctxOf(gl), ['witness-shape', 'pubkey-hash witness needs [pubkey, sig]']);
  evalCase('addr inner witness of 33 items', gl, [enc(g), byteList(Array.from({ length: 33 }, () => u8(1)))], ctxOf(gl), ['guard-addr', 'bad inner witness: varint 33 exceeds limit 32']);
  const kg = G.and(G.key(k.wire), G.sha3(dPre3)), kgl = glock(kg);
  evalCase('key node signature', kgl, [enc(kg), sig, pre], ctxOf(kgl), 'ok');
  evalCase('key node bad signature', kgl, [enc(kg), bad, pre], ctxOf(kgl), ['bad-signature', 'guard signature verification failed']);
  const mg = G.multi(1, [k.wire, ml[1].wire]), mgl = glock(mg);
  evalCase('multi with both signatures of a 1-of-2', mgl, [enc(mg), sig, mlSign(ml[1], SIGHASH)], ctxOf(mgl), ['multisig-count', 'need exactly 1 signatures or none']);
  evalCase('multi 1-of-2 with the second signature', mgl, [enc(mg), new Uint8Array(), mlSign(ml[1], SIGHASH)], ctxOf(mgl), 'ok');
  add({ name: 'signing keys of the witness cases', op: 'keys', seeds: ml.map((x) => hex(x.seed)), keys: ml.map((x) => hex(x.wire)) });
}

process.stdout.write(
  JSON.stringify(
    {
      about:
        'The guard language. guard: tree -> encoding, hash, mask, template_items, lock (or lock_error), delegated_lock, addr_locks; ' +
        'or tree -> error. decode: hex, allow_delegate -> hash or error. builder: builder name and args -> tree, encoding, hash, mask, lock ' +
        'or delegated_lock. marker: deadline/window value -> preimage, digest, condition; marker_of: value -> deadline, window (null when none). ' +
        'byte_list: items <-> hex, or hex -> error. witness: lock, witness, context -> ok, or code and detail. ' +
        'keys: the ML-DSA-65 seeds (noble keygen) of the signing cases. Errors are the decode-error detail unless a code is given.',
      cases,
    },
    null,
    1,
  ) + '\n',
);
