// Writes vectors/conf.json from a plain reference model of the confidential
// engine's methods: schoolbook ring products, slot forms by direct evaluation
// at the roots, exact big-integer arithmetic for the proof-size parameters.
// None of it shares code with the engine. Run by hand from web/:
//   node ../vectors/gen/conf.mjs
import { writeFileSync } from 'node:fs';
import { shake256, sha3_256 } from '../../web/node_modules/@noble/hashes/sha3.js';

const Q = 3489661057;
const N = 256;
const te = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) (out.set(p, o), (o += p.length));
  return out;
};
const u16 = (v) => Uint8Array.of(v & 255, v >> 8);
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
  return b;
};
const shake = (label, parts, n) => shake256(cat(te.encode(label), ...parts), { dkLen: n });
const mulmod = (a, b) => {
  const bh = Math.floor(b / 65536), bl = b % 65536;
  return (((a * bh) % Q) * 65536 + a * bl) % Q;
};
const powmod = (b, e) => {
  let r = 1n, x = BigInt(b) % BigInt(Q), k = BigInt(e);
  for (; k > 0n; k >>= 1n, x = (x * x) % BigInt(Q)) if (k & 1n) r = (r * x) % BigInt(Q);
  return Number(r);
};

const zeta = powmod(10, (Q - 1) / 128);
if (zeta !== 2054355848 || powmod(zeta, 64) !== Q - 1) throw new Error('zeta');
const exps = [];
for (let i = 0, p = 1; i < 32; i++, p = (p * 3) % 128) exps.push(p);
for (let i = 0; i < 32; i++) exps.push(128 - exps[i]);
const roots = exps.map((e) => powmod(zeta, e));
const inv64 = powmod(64, Q - 2);

// Negacyclic schoolbook product.
function ringMul(a, b) {
  const out = new Array(N).fill(0);
  for (let k = 0; k < N; k++) {
    const bk = b[k];
    if (bk === 0) continue;
    for (let t = 0; t < N; t++) {
      const idx = t + k;
      const p = bk === 1 ? a[t] : bk === Q - 1 ? (Q - a[t]) % Q : mulmod(a[t], bk);
      if (idx < N) out[idx] = (out[idx] + p) % Q;
      else out[idx - N] = (out[idx - N] + Q - p) % Q;
    }
  }
  return out;
}
const add = (a, b) => a.map((x, i) => (x + b[i]) % Q);
const sub = (a, b) => a.map((x, i) => (x + Q - b[i]) % Q);
const zero = () => new Array(N).fill(0);

// Slot i, position r: the part a_r(Y) = sum a[4k + r] Y^k at the root of slot i.
function slotForm(a) {
  const out = new Array(N).fill(0);
  for (let i = 0; i < 64; i++)
    for (let r = 0; r < 4; r++) {
      let acc = 0, w = 1;
      for (let k = 0; k < 64; k++, w = mulmod(w, roots[i])) acc = (acc + mulmod(a[4 * k + r], w)) % Q;
      out[4 * i + r] = acc;
    }
  return out;
}

// The element whose slot j holds the constant bit j of the amount:
// m[4k] = 64^-1 sum_j b_j root_j^-k (inverse transform at the odd roots).
function message(amount) {
  const m = zero();
  const a = BigInt(amount);
  for (let k = 0; k < 64; k++) {
    let acc = 0;
    for (let j = 0; j < 64; j++)
      if ((a >> BigInt(j)) & 1n) acc = (acc + powmod(zeta, (128 * 64 - exps[j] * k) % 128)) % Q;
    m[4 * k] = mulmod(acc, inv64);
  }
  return m;
}

function uniform(label, seed, i, j) {
  for (let len = 2048; ; len *= 2) {
    const s = shake(label, [seed, u16(i), u16(j)], len);
    const dv = new DataView(s.buffer, s.byteOffset);
    const out = [];
    for (let o = 0; o + 4 <= len && out.length < N; o += 4) {
      const w = dv.getUint32(o, true);
      if (w < Q) out.push(w);
    }
    if (out.length === N) return out;
  }
}

const paramSeed = (name) => shake('CRVN-CONF-1/seed', [name], 32);
const matrices = new Map();
function matrixA(name) {
  const key = hex(name);
  if (!matrices.has(key)) {
    const seed = paramSeed(name);
    const rows = [];
    for (let i = 0; i < 7; i++) {
      const row = [];
      for (let j = 0; j < 15; j++) row.push(uniform('CRVN-CONF-1/expand/A', seed, i, j));
      rows.push(row);
    }
    matrices.set(key, rows);
  }
  return matrices.get(key);
}

function coinKey(seed) {
  const s = shake('CRVN-CONF-1/coin-key', [seed], 1920);
  const key = [];
  for (let e = 0; e < 15; e++) {
    const el = [];
    for (let k = 0; k < 128; k++) {
      for (const nib of [s[128 * e + k] & 15, s[128 * e + k] >> 4]) el.push(nib <= 4 ? Q - 1 : nib <= 10 ? 0 : 1);
    }
    key.push(el);
  }
  return key;
}

function voteMask(rng) {
  const s = shake('CRVN-VOTE-1/mask', [rng], 15 * 256 * 16);
  const out = [];
  for (let e = 0; e < 15; e++) {
    const el = [];
    for (let k = 0; k < 256; k++) {
      const o = 16 * (256 * e + k);
      let v = 0n;
      for (let b = 15; b >= 0; b--) v = (v << 8n) | BigInt(s[o + b]);
      el.push(Number(v % BigInt(Q)));
    }
    out.push(el);
  }
  return out;
}

const dot = (row, v) => row.reduce((acc, a, j) => add(acc, ringMul(a, v[j])), zero());
const encode = (elems) => {
  const out = new Uint8Array(elems.length * 1024);
  const dv = new DataView(out.buffer);
  elems.forEach((e, i) => e.forEach((c, k) => dv.setUint32(1024 * i + 4 * k, c, true)));
  return out;
};
const decode = (bytes, n) => {
  const dv = new DataView(bytes.buffer, bytes.byteOffset);
  const out = [];
  for (let i = 0; i < n; i++) {
    const e = [];
    for (let k = 0; k < N; k++) e.push(dv.getUint32(1024 * i + 4 * k, true));
    if (e.some((c) => c >= Q)) return null;
    out.push(e);
  }
  return out;
};

function commit(name, amount, seed) {
  const A = matrixA(name);
  const r = coinKey(seed);
  const rows = [];
  for (let i = 0; i < 6; i++) rows.push(dot(A[i], r));
  const c0 = add(dot(A[6], r), message(amount));
  return encode([c0, ...rows]);
}

function checkVote(name, coinBytes, shareBytes, bound) {
  const A = matrixA(name);
  const c = decode(coinBytes, 7), s = decode(shareBytes, 15);
  for (let i = 0; i < 6; i++) {
    const row = dot(A[i], s);
    if (row.some((x, k) => x !== c[1 + i][k])) return Uint8Array.of(0);
  }
  const d = slotForm(sub(c[0], dot(A[6], s)));
  let total = 0n;
  for (let j = 0; j < 64; j++) {
    if (d[4 * j + 1] || d[4 * j + 2] || d[4 * j + 3] || BigInt(d[4 * j]) > bound) return Uint8Array.of(0);
    total += BigInt(d[4 * j]) << BigInt(j);
  }
  const out = new Uint8Array(17);
  out[0] = 1;
  for (let i = 0; i < 16; i++) out[1 + i] = Number((total >> BigInt(8 * i)) & 255n);
  return out;
}

// Proof size from a shape, in exact integers.
function isqrt(n) {
  if (n < 2n) return n;
  let x = BigInt(Math.floor(Math.sqrt(Number(n))));
  while (x * x > n) x--;
  while ((x + 1n) * (x + 1n) <= n) x++;
  return x;
}
const ceilSqrt = (n) => {
  const r = isqrt(n);
  return r * r < n ? r + 1n : r;
};
const bitLen = (n) => n.toString(2).length;
function proofSize(nIn, nOut, deltaNonZero) {
  const T = nIn + nOut + (deltaNonZero ? 1 : 0), kt = T - 2;
  const L = kt <= 1 ? 1 : bitLen(BigInt(kt));
  const C = BigInt(15 * (10 * nOut + 18 * nIn) + (kt <= 1 ? 480 : 1100 - 20 * (32 - L)));
  const K = (0xa7bddn << 64n) | 0xaa844562103a6000n;
  const den = 10n << 64n;
  const G1 = (C * K + den - 1n) / den;
  const k1 = ceilSqrt(G1);
  const twoLn2 = (1n << 64n) + 0x62e42fefa39ef356n;
  const sixSigma = (k) => isqrt(((36n * k * k) << 64n) / twoLn2);
  const s1 = sixSigma(k1);
  const v = BigInt(4400 * L) * twoLn2;
  const G2 = (v >> 64n) + (((v & ((1n << 64n) - 1n)) >> 5n) !== 0n ? 1n : 0n);
  const s2 = sixSigma(ceilSqrt(G2));
  const w1 = bitLen(2n * s1), w2 = bitLen(2n * s2);
  return w1 * (480 * nOut + 1952 + 64 * L) + (32 * w2 + 1024) * L + 15393;
}

// A plain model of conf_call for the methods this file covers.
function run(method, input) {
  let pos = 0;
  const take = (n) => {
    if (input.length - pos < n) throw -2;
    return input.subarray(pos, (pos += n));
  };
  const network = () => {
    const n = take(1)[0];
    const name = take(n);
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(name);
    } catch {
      throw -2;
    }
    return name;
  };
  const elems = (b, n) => {
    const d = decode(b, n);
    if (d === null) throw -5;
    return d;
  };
  try {
    switch (method) {
      case 1: {
        const name = network();
        const amount = new DataView(take(8).slice().buffer).getBigUint64(0, true);
        return [0, commit(name, amount, take(32))];
      }
      case 4: {
        const f = take(11);
        const nIn = f[0], nOut = f[1], mag = new DataView(f.slice(3).buffer).getBigUint64(0, true);
        const neg = f[2] === 1 && mag !== 0n, pos2 = !neg && mag !== 0n;
        if (nIn > 8 || nOut > 8 || (nIn === 0 && !neg) || (nOut === 0 && !pos2)) throw -2;
        const out = new Uint8Array(4);
        new DataView(out.buffer).setUint32(0, proofSize(nIn, nOut, mag !== 0n), true);
        return [0, out];
      }
      case 5: {
        const seed = take(32), rng = take(32);
        const r = coinKey(seed), M = voteMask(rng);
        return [0, encode([...M, ...M.map((m, j) => sub(r[j], m))])];
      }
      case 6:
      case 7: {
        const n = method === 6 ? 15 : 7;
        const count = Math.floor((input.length - pos) / (n * 1024));
        if (method === 7 && count === 0) throw -2;
        let sum = Array.from({ length: n }, zero);
        for (let k = 0; k < count; k++) sum = elems(take(n * 1024), n).map((e, j) => add(sum[j], e));
        return [0, encode(sum)];
      }
      case 8: {
        const name = network();
        const coin = take(7168);
        elems(coin, 7);
        const share = take(15360);
        elems(share, 15);
        const bound = new DataView(take(8).slice().buffer).getBigUint64(0, true);
        return [0, checkVote(name, coin, share, bound)];
      }
      default:
        return [-1, null];
    }
  } catch (e) {
    if (typeof e === 'number') return [e, null];
    throw e;
  }
}

// Self-checks of the model's own transform.
{
  const one = zero();
  one[0] = 1;
  if (slotForm(one).some((v, i) => v !== (i % 4 === 0 ? 1 : 0))) throw new Error('slot form of 1');
  const m = slotForm(message(0xdeadbeefcafef00dn));
  for (let j = 0; j < 64; j++)
    if (m[4 * j] !== Number((0xdeadbeefcafef00dn >> BigInt(j)) & 1n) || m[4 * j + 1] || m[4 * j + 2] || m[4 * j + 3])
      throw new Error('message slot ' + j);
}

const seed = (tag) => sha3_256(te.encode('conf vector seed ' + tag));
const cases = [];
const outputs = new Map();
function partBytes(p) {
  if (p.hex !== undefined) return unhex(p.hex);
  if (p.name !== undefined) return cat(Uint8Array.of(te.encode(p.name).length), te.encode(p.name));
  if (p.u64 !== undefined) return u64(p.u64);
  if (p.zeros !== undefined) return new Uint8Array(p.zeros);
  if (p.out !== undefined) return outputs.get(p.out).subarray(p.from ?? 0, p.to);
  throw new Error('part');
}
function add_case(name, method, parts, status) {
  const input = cat(...parts.map(partBytes));
  const [st, out] = run(method, input);
  if (st !== status) throw new Error(`${name}: model says ${st}, expected ${status}`);
  const c = { name, method, parts, status };
  if (out) {
    outputs.set(name, out);
    c.out_len = out.length;
    if (out.length <= 64) c.out = hex(out);
    else c.out_sha3 = hex(sha3_256(out));
  }
  cases.push(c);
}
const S = (t) => ({ hex: hex(seed(t)) });
const Qbad = { hex: '810000d0' }; // q as the first coefficient, little-endian u32

add_case('commit testnet 5', 1, [{ name: 'testnet' }, { u64: '5' }, S('a')], 0);
add_case('commit regtest 5', 1, [{ name: 'regtest' }, { u64: '5' }, S('a')], 0);
add_case('commit mainnet 5', 1, [{ name: 'mainnet' }, { u64: '5' }, S('a')], 0);
add_case('commit testnet 0', 1, [{ name: 'testnet' }, { u64: '0' }, S('a')], 0);
add_case('commit testnet 5 other seed', 1, [{ name: 'testnet' }, { u64: '5' }, S('b')], 0);
add_case('commit testnet max amount', 1, [{ name: 'testnet' }, { u64: '18446744073709551615' }, S('a')], 0);
add_case('commit empty network name', 1, [{ name: '' }, { u64: '1' }, S('a')], 0);
add_case('commit ignores bytes after the seed', 1, [{ name: 'testnet' }, { u64: '5' }, S('a'), { hex: 'ff' }], 0);
add_case('commit 39 bytes after the name', 1, [{ name: 'testnet' }, { u64: '5' }, { hex: hex(seed('a')).slice(0, 62) }], -2);
add_case('commit name longer than the input', 1, [{ hex: '0a74657374' }], -2);
add_case('commit name not utf-8', 1, [{ hex: '02c328' }, { u64: '5' }, S('a')], -2);
add_case('commit name a lone surrogate', 1, [{ hex: '03eda080' }, { u64: '5' }, S('a')], -2);
add_case('commit empty input', 1, [], -2);
add_case('method 0', 0, [], -1);
add_case('method 9', 9, [{ name: 'testnet' }], -1);

const shape = (nIn, nOut, sign, mag) => [{ hex: hex(Uint8Array.of(nIn, nOut, sign)) }, { u64: String(mag) }];
add_case('proof size 1 in 1 out', 4, shape(1, 1, 0, 0), 0);
add_case('proof size 1 in 2 out', 4, shape(1, 2, 0, 0), 0);
add_case('proof size 1 in 3 out', 4, shape(1, 3, 0, 0), 0);
add_case('proof size 2 in 1 out', 4, shape(2, 1, 0, 0), 0);
add_case('proof size 1 in 1 out delta 7', 4, shape(1, 1, 0, 7), 0);
add_case('proof size shielding 0 in 2 out', 4, shape(0, 2, 1, 10), 0);
add_case('proof size unshielding 1 in 0 out', 4, shape(1, 0, 0, 10), 0);
add_case('proof size sign byte 2 is positive', 4, shape(1, 0, 2, 10), 0);
add_case('proof size 8 in 8 out', 4, shape(8, 8, 0, 0), 0);
add_case('proof size 8 in 8 out negative delta', 4, shape(8, 8, 1, 1), 0);
add_case('proof size 3 in 2 out', 4, shape(3, 2, 0, 0), 0);
add_case('proof size 2 in 3 out', 4, shape(2, 3, 0, 0), 0);
add_case('proof size 2 in 3 out delta 5', 4, shape(2, 3, 0, 5), 0);
add_case('proof size ignores trailing bytes', 4, [...shape(1, 1, 0, 0), { hex: '00' }], 0);
add_case('proof size 9 inputs', 4, shape(9, 1, 0, 0), -2);
add_case('proof size 9 outputs', 4, shape(1, 9, 0, 0), -2);
add_case('proof size 0 inputs positive delta', 4, shape(0, 1, 0, 5), -2);
add_case('proof size 0 inputs delta 0', 4, shape(0, 1, 0, 0), -2);
add_case('proof size 0 inputs minus zero', 4, shape(0, 1, 1, 0), -2);
add_case('proof size 0 outputs negative delta', 4, shape(1, 0, 1, 5), -2);
add_case('proof size 0 outputs delta 0', 4, shape(1, 0, 0, 0), -2);
add_case('proof size short field', 4, [{ hex: '0101000000000000000000'.slice(0, 20) }], -2);

add_case('commit testnet 3', 1, [{ name: 'testnet' }, { u64: '3' }, S('v3')], 0);
add_case('commit testnet 1', 1, [{ name: 'testnet' }, { u64: '1' }, S('v1')], 0);
add_case('commit testnet 5 vote', 1, [{ name: 'testnet' }, { u64: '5' }, S('v5')], 0);
add_case('vote shares 3', 5, [S('v3'), S('rng3')], 0);
add_case('vote shares 1', 5, [S('v1'), S('rng1')], 0);
add_case('vote shares 5', 5, [S('v5'), S('rng5'), { hex: 'abcd' }], 0);
add_case('vote shares 63 bytes', 5, [S('v5'), { hex: hex(seed('rng5')).slice(0, 62) }], -2);
add_case('combine shares of nothing', 6, [], 0);
add_case('combine shares ignores a short tail', 6, [{ zeros: 15359 }], 0);
add_case('combine shares pair 3', 6, [{ out: 'vote shares 3' }], 0);
add_case('combine shares pair 5', 6, [{ out: 'vote shares 5' }], 0);
add_case('combine shares 3 and 1', 6, [{ out: 'vote shares 3' }, { out: 'vote shares 1' }], 0);
add_case('combine shares 5 twice', 6, [{ out: 'vote shares 5' }, { out: 'vote shares 5' }], 0);
add_case('combine shares with q', 6, [Qbad, { zeros: 15356 }], -5);
add_case('combine coins one', 7, [{ out: 'commit testnet 3' }, { hex: '0102' }], 0);
add_case('combine coins 3 and 1', 7, [{ out: 'commit testnet 3' }, { out: 'commit testnet 1' }], 0);
add_case('combine coins 5 twice', 7, [{ out: 'commit testnet 5 vote' }, { out: 'commit testnet 5 vote' }], 0);
add_case('combine coins none', 7, [{ zeros: 7167 }], -2);
add_case('combine coins with q', 7, [Qbad, { zeros: 7164 }], -5);
add_case('combine coins q in the second', 7, [{ out: 'commit testnet 3' }, Qbad, { zeros: 7164 }], -5);

const vote = (name, net, coin, share, bound, status) =>
  add_case(name, 8, [{ name: net }, coin, share, { u64: String(bound) }], status);
vote('check vote opens 3', 'testnet', { out: 'commit testnet 3' }, { out: 'combine shares pair 3' }, 1, 0);
vote('check vote share 0 alone', 'testnet', { out: 'commit testnet 3' }, { out: 'vote shares 3', to: 15360 }, 1, 0);
vote('check vote share 1 alone', 'testnet', { out: 'commit testnet 3' }, { out: 'vote shares 3', from: 15360 }, 1, 0);
vote('check vote other network', 'regtest', { out: 'commit testnet 3' }, { out: 'combine shares pair 3' }, 1, 0);
vote('check vote bound 0', 'testnet', { out: 'commit testnet 5 vote' }, { out: 'combine shares pair 5' }, 0, 0);
vote('check vote zero coin zero share', 'testnet', { zeros: 7168 }, { out: 'combine shares of nothing' }, 0, 0);
vote('check vote 3 and 1 bound 2', 'testnet', { out: 'combine coins 3 and 1' }, { out: 'combine shares 3 and 1' }, 2, 0);
vote('check vote 3 and 1 bound 1', 'testnet', { out: 'combine coins 3 and 1' }, { out: 'combine shares 3 and 1' }, 1, 0);
vote('check vote doubled 5 bound 2', 'testnet', { out: 'combine coins 5 twice' }, { out: 'combine shares 5 twice' }, 2, 0);
vote('check vote q in the coin', 'testnet', Qbad, { zeros: 15360 + 7164 }, 1, -5);
add_case('check vote q in the share', 8, [{ name: 'testnet' }, { out: 'commit testnet 3' }, Qbad, { zeros: 15356 }, { u64: '1' }], -5);
add_case('check vote without a bound', 8, [{ name: 'testnet' }, { out: 'commit testnet 3' }, { out: 'combine shares pair 3' }, { hex: '01000000000000' }], -2);
add_case('check vote short share', 8, [{ name: 'testnet' }, { out: 'commit testnet 3' }, { zeros: 100 }], -2);
add_case('check vote short coin', 8, [{ name: 'testnet' }, { zeros: 7000 }], -2);

// The openings a tally must read back, stated outright rather than modelled.
const expectOpen = { 'check vote opens 3': 3n, 'check vote zero coin zero share': 0n, 'check vote 3 and 1 bound 2': 4n, 'check vote doubled 5 bound 2': 10n };
for (const c of cases) {
  if (!c.name.startsWith('check vote') || c.status !== 0) continue;
  const want = expectOpen[c.name];
  const got = c.out[1] === '1' ? BigInt('0x' + (c.out.slice(2).match(/../g) ?? []).reverse().join('')) : undefined;
  if (want !== got) throw new Error(`${c.name}: opened ${got}, expected ${want}`);
}

const file = {
  about:
    'Confidential engine conf_call cases. Each case concatenates its parts (hex bytes; name: a network name field; ' +
    'u64: a little-endian u64 from decimal text; zeros: n zero bytes; out: the output of an earlier case, ' +
    'optionally cut to [from, to)), runs method on them and expects status; on success out_len and either ' +
    'out (hex) or out_sha3 (SHA3-256 of the output).',
  cases,
};
writeFileSync(new URL('../conf.json', import.meta.url), JSON.stringify(file, null, 1) + '\n');
console.log(`${cases.length} cases`);
