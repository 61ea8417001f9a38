// Writes vectors/conf-sections.json from a plain model of the confidential
// section formats (its own writers, on @noble/hashes, @noble/ciphers and
// @noble/post-quantum; nothing from the wallet library). Envelopes use a
// fixed KEM message here so that their bytes can be checked. Run from web/:
//   node ../vectors/gen/conf-sections.mjs
import { writeFileSync } from 'node:fs';
import { sha3_256, shake256 } from '../../web/node_modules/@noble/hashes/sha3.js';
import { chacha20poly1305 } from '../../web/node_modules/@noble/ciphers/chacha.js';
import { ml_kem768 } from '../../web/node_modules/@noble/post-quantum/ml-kem.js';

const te = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) (out.set(p, o), (o += p.length));
  return out;
};
const u8 = (v) => Uint8Array.of(v);
const u16 = (v) => Uint8Array.of(v & 255, v >>> 8);
const u32 = (v) => Uint8Array.of(v & 255, (v >>> 8) & 255, (v >>> 16) & 255, v >>> 24);
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
  return b;
};
const cs = (n) => (n < 253 ? u8(n) : n <= 0xffff ? cat(u8(0xfd), u16(n)) : cat(u8(0xfe), u32(n)));
const varBytes = (b) => cat(cs(b.length), b);
const fill = (n, byte) => new Uint8Array(n).fill(byte);
const tagged = (tag, data) => {
  const t = te.encode(`CRVN/${tag}`);
  return sha3_256(cat(u8(t.length), t, data));
};
const MAGIC = { mainnet: [0xa7, 0x7e, 0x4a, 0x01], testnet: [0xa7, 0x7e, 0x4a, 0x02], regtest: [0xa7, 0x7e, 0x4a, 0xff] };
const COIN = 7168;
const ENV = 1146;

// Parts keep big inputs short in the file: hex bytes or n copies of a byte.
const partBytes = (p) => (p.hex !== undefined ? Buffer.from(p.hex, 'hex') : fill(p.fill_count, p.fill));
const fromParts = (parts) => cat(...parts.map(partBytes));
const lockBytes = (lock) => cat(u8(lock.kind), varBytes(Buffer.from(lock.payload, 'hex')));

function sectionBytes(s) {
  const out = [te.encode('CRVC'), u8(1), cs(s.inputs.length)];
  for (const i of s.inputs) out.push(Buffer.from(i.txid, 'hex'), u32(i.index));
  out.push(cs(s.outputs.length));
  for (const o of s.outputs) {
    out.push(Buffer.from(o.asset, 'hex'), lockBytes(o.lock), fill(COIN, o.coin_fill), u8(o.envelope_fills.length));
    for (const e of o.envelope_fills) out.push(fill(ENV, e));
  }
  out.push(cs(s.groups.length));
  for (const g of s.groups) out.push(Buffer.from(g.asset, 'hex'), u8(g.inputs.length), Uint8Array.from(g.inputs), u8(g.outputs.length), Uint8Array.from(g.outputs));
  return cat(...out);
}

function withProofs(s) {
  const out = [sectionBytes(s)];
  for (const stack of s.witnesses) {
    out.push(cs(stack.length));
    for (const item of stack) out.push(varBytes(fill(item.fill_count, item.fill)));
  }
  for (const p of s.proofs) out.push(varBytes(fill(p.fill_count, p.fill)));
  return cat(...out);
}

const cases = [];
const asset0 = hex(fill(32, 0));
const assetA = hex(fill(32, 0xaa));
const pkh = { kind: 1, payload: '01' + hex(fill(32, 0x11)) };
const guard = { kind: 16, payload: '01' + hex(fill(32, 0x22)) };

const sections = [
  { name: 'empty section', inputs: [], outputs: [], groups: [], witnesses: [], proofs: [] },
  {
    name: 'one input, two outputs, one group',
    inputs: [{ txid: hex(fill(32, 9)), index: 1 }],
    outputs: [
      { asset: asset0, lock: pkh, coin_fill: 3, envelope_fills: [7] },
      { asset: asset0, lock: guard, coin_fill: 4, envelope_fills: [8, 9] },
    ],
    groups: [{ asset: asset0, inputs: [0], outputs: [0, 1] }],
    witnesses: [[{ fill: 1, fill_count: 1953 }, { fill: 2, fill_count: 3309 }]],
    proofs: [{ fill: 5, fill_count: 40000 }],
  },
  {
    name: 'two assets, two groups, no envelopes',
    inputs: [{ txid: hex(fill(32, 1)), index: 0 }, { txid: hex(fill(32, 2)), index: 4294967295 }],
    outputs: [
      { asset: assetA, lock: pkh, coin_fill: 5, envelope_fills: [] },
      { asset: asset0, lock: pkh, coin_fill: 6, envelope_fills: [] },
    ],
    groups: [
      { asset: assetA, inputs: [0], outputs: [0] },
      { asset: asset0, inputs: [1], outputs: [1] },
    ],
    witnesses: [[], [{ fill: 0, fill_count: 0 }]],
    proofs: [{ fill: 6, fill_count: 10 }, { fill: 7, fill_count: 65536 }],
  },
];
for (const s of sections) {
  const enc = sectionBytes(s);
  const full = withProofs(s);
  const { name, ...section } = s;
  const chunks = [];
  for (let off = 0; off < full.length; off += 65536) chunks.push(Math.min(65536, full.length - off));
  cases.push({
    name,
    op: 'section',
    section,
    length: enc.length,
    sha3: hex(sha3_256(enc)),
    hash: hex(tagged('conf/commit', enc)),
    with_proofs_length: full.length,
    with_proofs_sha3: hex(sha3_256(full)),
    chunks,
  });
}

// Refusals of the section reader, each input written part by part.
const head = { hex: hex(cat(te.encode('CRVC'), u8(1))) };
const anOutputStart = { hex: hex(cat(fill(32, 0), lockBytes(pkh))) };
const coinPart = { fill: 3, fill_count: COIN };
const refusals = [
  ['bad magic', [{ hex: hex(cat(te.encode('CRVX'), u8(1), u8(0), u8(0), u8(0))) }], 'confidential section header'],
  ['version 2', [{ hex: hex(cat(te.encode('CRVC'), u8(2), u8(0), u8(0), u8(0))) }], 'confidential section header'],
  ['65 inputs', [head, { hex: '41' }], 'varint 65 exceeds limit 64'],
  ['65 outputs', [head, { hex: '0041' }], 'varint 65 exceeds limit 64'],
  ['17 groups', [head, { hex: '000011' }], 'varint 17 exceeds limit 16'],
  ['5 envelopes', [head, { hex: '0001' }, anOutputStart, coinPart, { hex: '05' }], 'too many envelopes'],
  ['an envelope cut short', [head, { hex: '0001' }, anOutputStart, coinPart, { hex: '01' }, { fill: 0, fill_count: 1145 }], 'truncated: need 1146 bytes at offset 7243'],
  ['9 group inputs', [head, { hex: '000001' }, { fill: 0, fill_count: 32 }, { hex: '09' }], 'group too large'],
  ['9 group outputs', [head, { hex: '000001' }, { fill: 0, fill_count: 32 }, { hex: '00' }, { hex: '09' }], 'group too large'],
  ['group indices cut short', [head, { hex: '000001' }, { fill: 0, fill_count: 32 }, { hex: '0300' }], 'truncated: need 3 bytes at offset 41'],
  ['a trailing byte', [head, { hex: '00000000' }], '1 trailing bytes'],
];
for (const [name, parts, error] of refusals) cases.push({ name, op: 'section_decode', parts, error });

// Coin items.
const item = cat(u8(0x43), fill(32, 9), u32(1), u32(7), fill(32, 0), lockBytes(pkh), fill(COIN, 3));
cases.push({
  name: 'coin item',
  op: 'coin_item',
  txid: hex(fill(32, 9)),
  index: 1,
  height: 7,
  asset: asset0,
  lock: pkh,
  coin_fill: 3,
  length: item.length,
  sha3: hex(sha3_256(item)),
});
cases.push({ name: 'coin item with another marker', op: 'coin_item_decode', parts: [{ hex: '44' }, { fill: 0, fill_count: 40 }], error: 'not a confidential coin item' });
cases.push({ name: 'coin item with a byte left over', op: 'coin_item_decode', parts: [{ hex: hex(item) }, { hex: '00' }], error: '1 trailing bytes' });

// Statement, signature and guard-limit hashes.
for (const network of ['mainnet', 'testnet', 'regtest']) {
  const txid = fill(32, 0x5a);
  const magic = Uint8Array.from(MAGIC[network]);
  cases.push({ name: `statement ${network}`, op: 'statement', network, txid: hex(txid), hash: hex(tagged('conf/statement', cat(magic, txid))) });
}
{
  const magic = Uint8Array.from(MAGIC.regtest);
  const txid = fill(32, 0x5a);
  cases.push({
    name: 'signature hash of hidden input 2',
    op: 'sighash',
    network: 'regtest',
    txid: hex(txid),
    index: 2,
    item_parts: [{ hex: hex(item) }],
    hash: hex(tagged('conf/sighash', cat(magic, txid, u32(2), item))),
  });
  const lock = lockBytes(guard);
  cases.push({
    name: 'guard-limit statement',
    op: 'guard_limit',
    network: 'regtest',
    txid: hex(txid),
    lock: guard,
    asset: assetA,
    bound: '18446744073709551615',
    hash: hex(tagged('conf/guard-limit', cat(magic, txid, u16(lock.length), lock, fill(32, 0xaa), u64(2n ** 64n - 1n)))),
  });
}

// Receive keys.
function keyPair(secret, index) {
  const seed = shake256(cat(te.encode('CRVN-CONF-1/view-key'), secret, u32(index)), { dkLen: 64 });
  return ml_kem768.keygen(seed);
}
const b64url = (b) => Buffer.from(b).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
for (const [secretFill, index] of [[0x01, 0], [0x01, 1], [0x02, 0]]) {
  const secret = fill(32, secretFill);
  const { publicKey, secretKey } = keyPair(secret, index);
  cases.push({
    name: `receive key ${secretFill} at ${index}`,
    op: 'receive_key',
    secret: hex(secret),
    index,
    ek_sha3: hex(sha3_256(publicKey)),
    dk_sha3: hex(sha3_256(secretKey)),
    text_sha3: hex(sha3_256(te.encode(b64url(publicKey)))),
  });
}

// Envelopes, sealed with a fixed KEM message.
function aad(network, role, coin) {
  const n = te.encode(network);
  return cat(te.encode('CRVN-CONF-1/envelope'), u8(n.length), n, u8(role), sha3_256(coin));
}
for (const [network, role, amount] of [['regtest', 1, '500'], ['testnet', 2, '18446744073709551615']]) {
  const { publicKey } = keyPair(fill(32, 1), 0);
  const coin = fill(COIN, 3);
  const seed = fill(32, 0x44);
  const message = fill(32, 0x66);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, message);
  const key = shake256(cat(te.encode('CRVN-CONF-1/envelope-key'), sharedSecret, cipherText), { dkLen: 32 });
  const plain = cat(u8(1), u64(amount), seed);
  const sealed = chacha20poly1305(key, new Uint8Array(12), aad(network, role, coin)).encrypt(plain);
  cases.push({
    name: `envelope ${network} role ${role}`,
    op: 'envelope',
    secret: hex(fill(32, 1)),
    network,
    role,
    coin_fill: 3,
    amount,
    seed: hex(seed),
    kem_message: hex(message),
    aad: hex(aad(network, role, coin)),
    envelope: hex(cat(u8(role), cipherText, sealed)),
  });
}

const about =
  'Confidential sections, coin items, tagged hashes, receive keys and envelopes. Big byte strings are given as parts ' +
  '(hex, or fill_count copies of the byte fill) and checked by length and SHA3-256. Ops: section (encode; hash; with ' +
  'proofs; chunk lengths), section_decode (refusals), coin_item, coin_item_decode, statement, sighash, guard_limit, ' +
  'receive_key, envelope (sealed with the fixed kem_message; opens to amount and seed).';
writeFileSync(new URL('../conf-sections.json', import.meta.url), `${JSON.stringify({ about, cases }, null, 1)}\n`);
