// Generates vectors/contracts.json: the guards of every contract template and
// option set, written node by node from the templates' shapes on a small model
// of the guard wire form (not from either side's code), with their hashes,
// locks and addresses; the memo records byte by byte; an estate letter; and
// subscription request links.
// Run by hand from web/:
//   node ../vectors/gen/contracts.mjs > ../vectors/contracts.json
import { pathToFileURL } from 'node:url';

const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { sha256 } = await mod('@noble/hashes/sha2.js');
const { sha3_256 } = await mod('@noble/hashes/sha3.js');
const { bech32m } = await mod('@scure/base/index.js');

const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) out.set(p, (o += p.length) - p.length);
  return out;
};
const fill = (n, v) => new Uint8Array(n).fill(v);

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
const varint = (n) => (n < 253 ? u8(n) : cat(u8(0xfd), u16(n)));
const vbytes = (b) => cat(varint(b.length), b);
const tagged = (tag, data) => {
  const t = utf8('CRVN/' + tag);
  return sha3_256(cat(varint(t.length), t, data));
};

// ---- parties: pubkey-hash locks of SLH-DSA wire keys (scheme 16) and one
// 2-of-2 multisig lock
const slh = (i) => cat(u8(16), fill(32, i));
const lockWire = (kind, payload) => cat(u8(kind), vbytes(payload));
const phl = (wire) => lockWire(1, cat(u8(wire[0]), tagged('pubkey', wire)));
const maskBit = { 1: 1, 2: 2, 3: 4, 16: 8 };
const msEnc = (m, keys) => cat(u8(m), varint(keys.length), ...keys.map(vbytes));
const msl = (m, keys) => lockWire(2, cat(u8(keys.reduce((a, k) => a | maskBit[k[0]], 0)), tagged('multisig', msEnc(m, keys))));
const lockId = (wire) => tagged('lock', wire);
const NATIVE = new Uint8Array(32);
const P = (i) => phl(slh(i));
const MS = msl(2, [slh(40), slh(41)]);

// ---- guard nodes, encoded directly
const N = {
  after: (h) => cat(u8(3), u32(h)),
  older: (b) => cat(u8(4), u32(b)),
  and: (l, r) => cat(u8(6), l, r),
  or: (l, r) => cat(u8(7), l, r),
  thresh: (k, subs) => cat(u8(8), u8(k), varint(subs.length), ...subs),
  sha256: (d) => cat(u8(9), d),
  limit: (asset, amount) => cat(u8(10), asset, u64(amount)),
  onlyto: (ids) => cat(u8(11), varint(ids.length), ...ids),
  delay: (b, cancel) => cat(u8(12), u32(b), cancel),
  addr: (lock) => cat(u8(13), vbytes(lock)),
};
const deadlineMarker = (h) => cat(utf8('CRVN-DEADLINE-v1'), fill(12, 0), u32be(h));
const windowMarker = (n) => cat(utf8('CRVN-WINDOW-v1'), fill(14, 0), u32be(n));
const D = (h) => N.sha256(sha256(deadlineMarker(h)));
const W = (b) => N.sha256(sha256(windowMarker(b)));
const pending = (cancel, recipient, b) => N.or(cancel, N.and(recipient, N.older(b)));

// The scheme mask of a guard built here: every party lock's first payload
// byte (mask bit of its scheme for pubkey-hash, the mask itself for multisig).
const partyMask = (wire) => (wire[0] === 1 ? maskBit[wire[2]] : wire[2]);
const glock = (encoding, parties) =>
  lockWire(16, cat(u8(parties.reduce((m, p) => m | partyMask(p), 0)), tagged('guard', encoding)));
const address = (lock, hrp) => bech32m.encode(hrp, [lock[0], ...bech32m.toWords(lock.subarray(2))], 90);

const cases = [];
const guardCase = (name, template, role, args, encoding, parties) => {
  const lock = glock(encoding, parties);
  cases.push({
    name: `${template} ${name}: ${role}`,
    op: 'guard',
    template,
    role,
    args,
    encoding: hex(encoding),
    hash: hex(tagged('guard', encoding)),
    lock: hex(lock),
    addresses: { regtest: address(lock, 'rcrvn'), mainnet: address(lock, 'crvn') },
  });
  return lock;
};

// ---- escrow
const escrow = (name, B, S, A, h) => {
  const both = [lockId(B), lockId(S)];
  let x = N.and(N.addr(S), N.after(h + 1));
  if (A) {
    x = N.or(
      x,
      N.or(
        N.and(N.and(N.addr(A), N.addr(B)), N.and(N.onlyto(both), D(h))),
        N.and(N.and(N.addr(A), N.addr(S)), N.onlyto(both)),
      ),
    );
  }
  const g = N.or(N.and(N.addr(B), N.addr(S)), N.or(N.and(N.addr(S), N.onlyto([lockId(B)])), x));
  guardCase(name, 'escrow', 'escrow', { buyer: hex(B), seller: hex(S), ...(A ? { arbiter: hex(A) } : {}), deadline: h }, g, A ? [B, S, A] : [B, S]);
};
escrow('without arbiter', P(1), P(2), undefined, 1000);
escrow('with arbiter', P(1), P(2), P(3), 1000);
escrow('multisig seller, largest deadline', P(1), MS, P(3), 4_294_967_293);

// ---- delivery
const delivery = (name, B, S, d, h) => {
  const g = N.or(N.and(N.addr(S), N.and(N.sha256(d), D(h))), N.and(N.addr(B), N.after(h + 1)));
  guardCase(name, 'delivery', 'delivery', { buyer: hex(B), seller: hex(S), digest: hex(d), deadline: h }, g, [B, S]);
};
delivery('plain', P(1), P(2), sha256(utf8('delivery key')), 5000);

// ---- hold vault
const hold = (name, args, O, G, b, q, instant) => {
  const Q = N.or(N.and(N.addr(O), N.addr(G)), N.and(N.addr(O), N.older(q)));
  const qid = lockId(guardCase(name, 'hold', 'quarantine', args, Q, [O, G]));
  const stop = N.and(N.addr(G), N.and(N.onlyto([qid]), W(b)));
  let p = N.and(N.addr(O), N.delay(b, stop));
  if (instant) p = N.or(p, N.and(N.addr(O), N.limit(instant.asset, instant.amount)));
  guardCase(name, 'hold', 'vault', args, N.or(N.and(N.addr(O), N.addr(G)), p), [O, G]);
  const Y = P(9);
  guardCase(name, 'hold', 'held payment', { ...args, payee: hex(Y) }, pending(stop, N.addr(Y), b), [G, Y]);
};
hold('defaults', { owner: hex(P(1)), guardian: hex(P(2)) }, P(1), P(2), 720, 21_600);
hold(
  'with an instant allowance',
  { owner: hex(P(1)), guardian: hex(MS), blocks: 144, quarantine_blocks: 1000, instant: { amount: '50000000' } },
  P(1),
  MS,
  144,
  1000,
  { asset: NATIVE, amount: 50_000_000n },
);

// ---- recovery
const recovery = (name, args, O, helpers, k, b) => {
  guardCase(name, 'recovery', 'recovery', args, N.or(N.addr(O), N.and(N.thresh(k, helpers.map(N.addr)), N.delay(b, N.and(N.addr(O), W(b))))), [O, ...helpers]);
  const next = P(20);
  guardCase(name, 'recovery', 'move', { ...args, next: hex(next) }, pending(N.and(N.addr(O), W(b)), N.addr(next), b), [O, next]);
};
recovery('one helper: k 1, wait 2160', { owner: hex(P(1)), helpers: [hex(P(5))] }, P(1), [P(5)], 1, 2160);
recovery('five helpers: k 2', { owner: hex(P(1)), helpers: [5, 6, 7, 8].map((i) => hex(P(i))).concat(hex(MS)) }, P(1), [P(5), P(6), P(7), P(8), MS], 2, 2160);
recovery('3 of 3, wait 10', { owner: hex(P(1)), helpers: [5, 6, 7].map((i) => hex(P(i))), k: 3, blocks: 10 }, P(1), [P(5), P(6), P(7)], 3, 10);

// ---- subscription periods
const period = (C, M, s, w) =>
  N.or(
    N.and(N.addr(C), D(s - 1)),
    N.or(N.and(N.addr(M), N.and(N.after(s), N.and(D(s + w), N.onlyto([lockId(M)])))), N.and(N.addr(C), N.after(s + w + 1))),
  );
const subscription = (name, args, C, M, start, periodBlocks, w, index) =>
  guardCase(name, 'subscription', `period ${index}`, { ...args, index }, period(C, M, start + index * periodBlocks, w), [C, M]);
const subArgs = { customer: hex(P(1)), merchant: hex(P(2)), start: 1000, period: 4320, periods: 12 };
subscription('monthly, default window', subArgs, P(1), P(2), 1000, 4320, 4320, 0);
subscription('monthly, default window', subArgs, P(1), P(2), 1000, 4320, 4320, 11);
subscription('window 100', { ...subArgs, window: 100, periods: 3 }, P(1), P(2), 1000, 4320, 100, 2);
subscription('period above 65535: window 65535', { ...subArgs, period: 100_000, periods: 2 }, P(1), P(2), 1000, 100_000, 65535, 1);

// ---- cooling-off vault
const coolingStop = (O, X, qid, b) => N.and(X ? N.or(N.addr(O), N.addr(X)) : N.addr(O), N.and(N.onlyto([qid]), W(b)));
const cooling = (name, args, O, X, only, b, q) => {
  const qid = lockId(guardCase(name, 'cooling', 'quarantine', args, N.and(N.addr(O), N.older(q)), [O]));
  const stop = coolingStop(O, X, qid, b);
  const spendParties = (Y) => (X ? [O, X, Y] : [O, Y]);
  const spendLock = (Y) => glock(pending(stop, N.addr(Y), b), spendParties(Y));
  const delay = N.delay(b, stop);
  const vault = only.length ? N.and(N.addr(O), N.and(N.onlyto(only.map((Y) => lockId(spendLock(Y)))), delay)) : N.and(N.addr(O), delay);
  guardCase(name, 'cooling', 'vault', args, vault, X ? [O, X] : [O]);
  const Y = only[0] ?? P(9);
  guardCase(name, 'cooling', 'cooling spend', { ...args, payee: hex(Y) }, pending(stop, N.addr(Y), b), spendParties(Y));
};
cooling('defaults', { owner: hex(P(1)) }, P(1), undefined, [], 720, 5040);
cooling('with a canceller', { owner: hex(P(1)), canceller: hex(P(3)), blocks: 30, quarantine_blocks: 60 }, P(1), P(3), [], 30, 60);
cooling('with an allow-list', { owner: hex(P(1)), only: [hex(P(10)), hex(P(11))] }, P(1), undefined, [P(10), P(11)], 720, 5040);

// ---- estate plan
const estate = (name, args, O, heirs, k, i, v, vault) => {
  let ownerPart = N.addr(O);
  const parties = [O, ...heirs];
  if (vault) {
    const qid = lockId(guardCase(name, 'estate', 'quarantine', args, N.and(N.addr(O), N.older(vault.q)), [O]));
    ownerPart = N.and(N.addr(O), N.delay(vault.b, coolingStop(O, vault.X, qid, vault.b)));
    if (vault.X) parties.push(vault.X);
  }
  const g = N.or(ownerPart, N.and(N.thresh(k, heirs.map(N.addr)), N.and(N.older(i), N.delay(v, N.and(N.addr(O), W(v))))));
  guardCase(name, 'estate', 'plan', args, g, parties);
  const next = P(30);
  guardCase(name, 'estate', 'claim', { ...args, next: hex(next) }, pending(N.and(N.addr(O), W(v)), N.addr(next), v), [O, next]);
};
estate('defaults', { owner: hex(P(1)), heirs: [hex(P(5))] }, P(1), [P(5)], 1, 65535, 5040);
estate('2 of 3 heirs, idle 10, veto 20', { owner: hex(P(1)), heirs: [5, 6, 7].map((i) => hex(P(i))), k: 2, idle_blocks: 10, veto_blocks: 20 }, P(1), [P(5), P(6), P(7)], 2, 10, 20);
estate('with a vault', { owner: hex(P(1)), heirs: [hex(P(5))], vault: {} }, P(1), [P(5)], 1, 65535, 5040, { b: 720, q: 5040 });
estate(
  'with a vault and canceller',
  { owner: hex(P(1)), heirs: [hex(P(5)), hex(MS)], idle_blocks: 1000, vault: { canceller: hex(P(3)), blocks: 50, quarantine_blocks: 70 } },
  P(1),
  [P(5), MS],
  1,
  1000,
  5040,
  { b: 50, q: 70, X: P(3) },
);

// ---- agent payments
for (const windowed of [true, false]) {
  const C = P(1), Y = P(2);
  const cancel = windowed ? N.and(N.addr(C), W(144)) : N.addr(C);
  guardCase(windowed ? 'windowed' : 'plain', 'agent', 'payment', { canceller: hex(C), payee: hex(Y), blocks: 144, windowed }, pending(cancel, N.addr(Y), 144), [C, Y]);
}

// ---- memo records
const memoLock = (l) => vbytes(l ?? new Uint8Array());
const memo = (name, marker, fields, body) => cases.push({ name: `memo ${name}`, op: 'memo', marker, fields, hex: hex(cat(utf8(marker), body)) });
const note = utf8('thanks');
const qidX = fill(32, 0x5a);
memo('escrow without arbiter', 'ESC1', { vout: 0, marker_vout: 1, deadline: 1000, buyer: hex(P(1)), note: hex(note) }, cat(u8(0), u8(1), u32(1000), memoLock(P(1)), memoLock(), note));
memo('escrow with arbiter', 'ESC1', { vout: 2, marker_vout: 0, deadline: 4_294_967_293, buyer: hex(MS), arbiter: hex(P(3)), note: '' }, cat(u8(2), u8(0), u32(4_294_967_293), memoLock(MS), memoLock(P(3))));
memo('hold payment', 'HLD1', { vout: 0, blocks: 720, guardian: hex(P(2)), quarantine_id: hex(qidX), payee: hex(P(9)), note: hex(note) }, cat(u8(0), u16(720), memoLock(P(2)), qidX, memoLock(P(9)), note));
memo('recovery move', 'RCV1', { vout: 0, blocks: 65535, owner: hex(P(1)), next: hex(P(20)), note: '' }, cat(u8(0), u16(65535), memoLock(P(1)), memoLock(P(20))));
memo('delivery', 'DLV1', { vout: 0, marker_vout: 1, deadline: 5000, buyer: hex(P(1)), digest: hex(fill(32, 0xdd)), note: hex(note) }, cat(u8(0), u8(1), u32(5000), memoLock(P(1)), fill(32, 0xdd), note));
memo('subscription', 'SUB1', { first: 0, count: 12, start: 1000, period: 4320, window: 4320, customer: hex(P(1)), merchant: hex(P(2)), plan: 'Café monthly' }, cat(u8(0), u8(12), u32(1000), u32(4320), u16(4320), memoLock(P(1)), memoLock(P(2)), utf8('Café monthly')));
memo('cooling spend without canceller', 'CLV1', { vout: 0, blocks: 720, owner: hex(P(1)), quarantine_id: hex(qidX), payee: hex(P(9)), note: '' }, cat(u8(0), u16(720), memoLock(P(1)), memoLock(), qidX, memoLock(P(9))));
memo('cooling spend with canceller', 'CLV1', { vout: 1, blocks: 30, owner: hex(P(1)), canceller: hex(P(3)), quarantine_id: hex(qidX), payee: hex(P(9)), note: hex(note) }, cat(u8(1), u16(30), memoLock(P(1)), memoLock(P(3)), qidX, memoLock(P(9)), note));
memo('agent payment', 'AGT1', { vout: 0, blocks: 144, canceller: hex(P(1)), payee: hex(P(2)), note: hex(note) }, cat(u8(0), u16(144), memoLock(P(1)), memoLock(P(2)), note));

// ---- an estate letter: the JSON text written by hand, keys in the letter's order
{
  const addr = (l) => address(l, 'rcrvn');
  const plan = cases.find((c) => c.name === 'estate with a vault and canceller: plan');
  const json =
    `{"standard":"CRVN-ESTATE-1","network":"regtest","label":"Für Anna","owner":"${addr(P(1))}",` +
    `"heirs":["${addr(P(5))}","${addr(MS)}"],"k":1,"idle_blocks":1000,"veto_blocks":5040,` +
    `"vault":{"canceller":"${addr(P(3))}","blocks":50,"quarantine_blocks":70},"address":"${plan.addresses.regtest}"}`;
  const bytes = Uint8Array.from(json, (c) => c.charCodeAt(0));
  const b64 = Buffer.from(bytes).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  cases.push({ name: 'estate letter', op: 'estate_letter', plan: plan.name, label: 'Für Anna', letter: `crvn-estate:${b64}` });
}

// ---- subscription request links
const merchant = address(P(2), 'rcrvn');
cases.push({ name: 'subscription link with every field', op: 'subscription_uri', args: { merchant, amount: '150000000', every: 4320, plan: 'Gold plan', window: 100, periods: 12, name: 'Tea & Co' }, uri: `corvane:${merchant}?subscribe=Gold+plan&amount=1.5&every=4320&window=100&periods=12&name=Tea+%26+Co` });
cases.push({ name: 'subscription link of one coin', op: 'subscription_uri', args: { merchant, amount: '100000000', every: 1, plan: 'p' }, uri: `corvane:${merchant}?subscribe=p&amount=1&every=1` });

process.stdout.write(
  JSON.stringify(
    {
      about:
        'Contract templates. guard: template, role and args (party locks in wire hex) -> encoding, hash, lock and addresses ' +
        '(regtest, mainnet). memo: marker and fields -> hex. estate_letter: the letter of a plan case with a label. ' +
        'subscription_uri: args -> uri.',
      cases,
    },
    null,
    1,
  ) + '\n',
);
