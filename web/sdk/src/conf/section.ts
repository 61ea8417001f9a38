// Confidential sections: the hidden coins a transaction spends and creates,
// their encoding, the burn output that binds a section to its transaction,
// the witness chunks that carry it, and the tagged hashes its proofs and
// signatures are made over.
import { asBytes, bytesEqual, concatBytes, utf8Encode } from '../bytes.js';
import { Reader, Writer } from '../codec.js';
import { taggedHash } from '../hash.js';
import { encodeLock, LockKind, makeLock, readLock, writeLock, type Lock } from '../lock.js';
import { getNetwork, type NetworkParams } from '../networks.js';
import { writeWitness, type Transaction, type WitnessStack } from '../transaction.js';

export const CONF_MAGIC = utf8Encode('CRVC');
export const CONF_VERSION = 1;
export const CONF_COIN_BYTES = 7168;
export const CONF_ENVELOPE_BYTES = 1146;
export const CONF_CHUNK_BYTES = 65_536;
export const CONF_LIMITS = {
  inputs: 64,
  outputs: 64,
  envelopes: 4,
  groups: 16,
  groupMembers: 8,
  witnessItems: 64,
  witnessItemBytes: 65_536,
  proofBytes: 262_144,
} as const;
export const CONF_LOCK_KIND = 17;
export const COIN_ITEM_MARKER = 0x43;

// ---- locks

export function poolLock(): Lock {
  return makeLock(CONF_LOCK_KIND, new Uint8Array([1]));
}

export function ticketLock(key: { scheme: number; keyHash: Uint8Array }): Lock {
  if (key.keyHash.length !== 32) throw new RangeError('a key hash is 32 bytes');
  return makeLock(CONF_LOCK_KIND, concatBytes(new Uint8Array([2, key.scheme]), key.keyHash));
}

export function isPoolLock(lock: Lock): boolean {
  return lock.kind === CONF_LOCK_KIND && lock.payload.length === 1 && lock.payload[0] === 1;
}

export function isTicketLock(lock: Lock): boolean {
  return lock.kind === CONF_LOCK_KIND && lock.payload.length === 34 && lock.payload[0] === 2;
}

export function confCommitmentLock(hash: Uint8Array): Lock {
  if (hash.length !== 32) throw new RangeError('a section hash is 32 bytes');
  return makeLock(LockKind.BURN, concatBytes(CONF_MAGIC, hash));
}

// ---- the section

export interface ConfInputRef {
  txid: Uint8Array;
  index: number;
}

export interface ConfOutput {
  asset: Uint8Array;
  lock: Lock;
  coin: Uint8Array;
  envelopes: Uint8Array[];
}

export interface ConfGroup {
  asset: Uint8Array;
  inputs: number[];
  outputs: number[];
}

export interface ConfSection {
  inputs: ConfInputRef[];
  outputs: ConfOutput[];
  groups: ConfGroup[];
}

export interface ConfSectionWithProofs extends ConfSection {
  witnesses: WitnessStack[];
  proofs: Uint8Array[];
}

// The encoder checks no limit: what it is given is what it writes.
export function writeConfSection(w: Writer, s: ConfSection): void {
  w.raw(CONF_MAGIC).u8(CONF_VERSION);
  w.varint(s.inputs.length);
  for (const i of s.inputs) w.fixed(i.txid, 32).u32(i.index);
  w.varint(s.outputs.length);
  for (const o of s.outputs) {
    w.fixed(o.asset, 32);
    writeLock(w, o.lock);
    w.fixed(o.coin, CONF_COIN_BYTES).u8(o.envelopes.length);
    for (const e of o.envelopes) w.fixed(e, CONF_ENVELOPE_BYTES);
  }
  w.varint(s.groups.length);
  for (const g of s.groups) {
    w.fixed(g.asset, 32).u8(g.inputs.length);
    for (const i of g.inputs) w.u8(i);
    w.u8(g.outputs.length);
    for (const o of g.outputs) w.u8(o);
  }
}

export function encodeConfSection(s: ConfSection): Uint8Array {
  const w = new Writer(64 + s.outputs.length * (CONF_COIN_BYTES + 80));
  writeConfSection(w, s);
  return w.finish();
}

export function confSectionHash(s: ConfSection): Uint8Array {
  return taggedHash('conf/commit', encodeConfSection(s));
}

export function encodeConfSectionWithProofs(
  s: ConfSection & { witnesses?: readonly WitnessStack[]; proofs?: readonly Uint8Array[] },
): Uint8Array {
  const w = new Writer(64 + s.outputs.length * (CONF_COIN_BYTES + 80));
  writeConfSection(w, s);
  const witnesses = s.witnesses ?? [];
  const proofs = s.proofs ?? [];
  for (let i = 0; i < s.inputs.length; i++) writeWitness(w, witnesses[i] ?? []);
  for (let g = 0; g < s.groups.length; g++) w.varBytes(proofs[g] ?? new Uint8Array());
  return w.finish();
}

// A one-byte count is held against the bytes that must follow it before
// anything is read or allocated for it.
function indexList(r: Reader): number[] {
  const n = r.u8();
  if (n > CONF_LIMITS.groupMembers) throw new Error('group too large');
  return [...r.read(n)];
}

export function readConfSection(r: Reader): ConfSection {
  r.need(CONF_MAGIC.length + 1);
  const head = r.read(CONF_MAGIC.length);
  const version = r.u8();
  if (!bytesEqual(head, CONF_MAGIC) || version !== CONF_VERSION) throw new Error('confidential section header');
  const inputs: ConfInputRef[] = [];
  for (let i = 0, n = r.count(CONF_LIMITS.inputs); i < n; i++) {
    const txid = r.read(32);
    inputs.push({ txid, index: r.u32() });
  }
  const outputs: ConfOutput[] = [];
  for (let i = 0, n = r.count(CONF_LIMITS.outputs); i < n; i++) {
    const asset = r.read(32);
    const lock = readLock(r);
    const coin = r.read(CONF_COIN_BYTES);
    const count = r.u8();
    if (count > CONF_LIMITS.envelopes) throw new Error('too many envelopes');
    r.need(count * CONF_ENVELOPE_BYTES);
    const envelopes: Uint8Array[] = [];
    for (let e = 0; e < count; e++) envelopes.push(r.read(CONF_ENVELOPE_BYTES));
    outputs.push({ asset, lock, coin, envelopes });
  }
  const groups: ConfGroup[] = [];
  for (let i = 0, n = r.count(CONF_LIMITS.groups); i < n; i++) {
    const asset = r.read(32);
    const ins = indexList(r);
    groups.push({ asset, inputs: ins, outputs: indexList(r) });
  }
  return { inputs, outputs, groups };
}

export function decodeConfSection(input: Uint8Array | string): ConfSection {
  const r = new Reader(asBytes(input));
  const s = readConfSection(r);
  r.finish();
  return s;
}

export function decodeConfSectionWithProofs(input: Uint8Array | string): ConfSectionWithProofs {
  const r = new Reader(asBytes(input));
  const s = readConfSection(r);
  const witnesses: WitnessStack[] = s.inputs.map(() => {
    const items: WitnessStack = [];
    for (let i = 0, n = r.count(CONF_LIMITS.witnessItems); i < n; i++)
      items.push(r.varBytes(CONF_LIMITS.witnessItemBytes));
    return items;
  });
  const proofs = s.groups.map(() => r.varBytes(CONF_LIMITS.proofBytes));
  r.finish();
  return { ...s, witnesses, proofs };
}

// ---- carriage in witness chunks

export function splitSectionChunks(bytes: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let off = 0; off < bytes.length; off += CONF_CHUNK_BYTES) out.push(bytes.slice(off, off + CONF_CHUNK_BYTES));
  return out;
}

export function joinSectionChunks(chunks: readonly Uint8Array[]): Uint8Array {
  if (chunks.length === 0) throw new Error('confidential section chunks');
  for (let i = 0; i < chunks.length; i++) {
    const n = chunks[i]!.length;
    const last = i === chunks.length - 1;
    if (last ? n < 1 || n > CONF_CHUNK_BYTES : n !== CONF_CHUNK_BYTES) throw new Error('confidential section chunks');
  }
  return concatBytes(...chunks);
}

function isCommitmentOutput(lock: Lock): boolean {
  return (
    lock.kind === LockKind.BURN && lock.payload.length === 36 && bytesEqual(lock.payload.subarray(0, 4), CONF_MAGIC)
  );
}

// Never fails: a transaction whose section cannot be found has none.
export function findConfidentialSection(tx: Transaction): ConfSectionWithProofs | undefined {
  const commits = tx.outputs.filter((o) => isCommitmentOutput(o.lock));
  if (commits.length !== 1) return undefined;
  const want = commits[0]!.lock.payload.subarray(4);
  for (const stack of tx.witnesses) {
    for (const start of [2, 0]) {
      if (stack.length <= start) continue;
      try {
        const s = decodeConfSectionWithProofs(joinSectionChunks(stack.slice(start)));
        if (bytesEqual(confSectionHash(s), want)) return s;
      } catch {
        // another start or another input may hold it
      }
    }
  }
  return undefined;
}

// ---- tagged hashes

export type ConfNetwork = string | NetworkParams;

export function networkMagic(network: ConfNetwork | Uint8Array): Uint8Array {
  if (network instanceof Uint8Array) {
    if (network.length !== 4) throw new RangeError('network magic must be 4 bytes');
    return network;
  }
  return getNetwork(network).magic;
}

function checkTxid(txid: Uint8Array): Uint8Array {
  if (txid.length !== 32) throw new RangeError('a txid is 32 bytes');
  return txid;
}

export function confStatementHash(network: ConfNetwork | Uint8Array, txid: Uint8Array): Uint8Array {
  return taggedHash('conf/statement', concatBytes(networkMagic(network), checkTxid(txid)));
}

export function confSignatureHash(
  network: ConfNetwork | Uint8Array,
  txid: Uint8Array,
  index: number,
  item: Uint8Array,
): Uint8Array {
  const w = new Writer(48 + item.length).raw(networkMagic(network)).raw(checkTxid(txid)).u32(index).raw(item);
  return taggedHash('conf/sighash', w.finish());
}

export function guardLimitStatement(
  network: ConfNetwork | Uint8Array,
  txid: Uint8Array,
  lock: Lock,
  asset: Uint8Array,
  bound: bigint,
): Uint8Array {
  const enc = encodeLock(lock);
  const w = new Writer(128)
    .raw(networkMagic(network))
    .raw(checkTxid(txid))
    .u16(enc.length)
    .raw(enc)
    .fixed(asset, 32)
    .u64(bound);
  return taggedHash('conf/guard-limit', w.finish());
}

// ---- coin items

export interface HiddenCoin {
  asset: Uint8Array;
  lock: Lock;
  coin: Uint8Array;
  height: number;
}

export function confCoinItem(txid: Uint8Array, index: number, coin: HiddenCoin): Uint8Array {
  const w = new Writer(CONF_COIN_BYTES + 128).u8(COIN_ITEM_MARKER).fixed(txid, 32).u32(index).u32(coin.height);
  w.fixed(coin.asset, 32);
  writeLock(w, coin.lock);
  return w.fixed(coin.coin, CONF_COIN_BYTES).finish();
}

export function decodeConfCoinItem(input: Uint8Array | string): { txid: Uint8Array; index: number; coin: HiddenCoin } {
  const r = new Reader(asBytes(input));
  if (r.u8() !== COIN_ITEM_MARKER) throw new Error('not a confidential coin item');
  const txid = r.read(32);
  const index = r.u32();
  const height = r.u32();
  const asset = r.read(32);
  const lock = readLock(r);
  const coin = r.read(CONF_COIN_BYTES);
  r.finish();
  return { txid, index, coin: { asset, lock, coin, height } };
}

// ---- guard-limit proof items

export interface GuardLimitProof {
  asset: Uint8Array;
  bound: bigint;
  leftover: Uint8Array;
  proof: Uint8Array;
}

export function encodeGuardLimitProof(p: GuardLimitProof): Uint8Array {
  return new Writer(40 + CONF_COIN_BYTES + p.proof.length)
    .fixed(p.asset, 32)
    .u64(p.bound)
    .fixed(p.leftover, CONF_COIN_BYTES)
    .raw(p.proof)
    .finish();
}

export function decodeGuardLimitProof(input: Uint8Array): GuardLimitProof {
  const r = new Reader(input);
  const asset = r.read(32);
  const bound = r.u64();
  const leftover = r.read(CONF_COIN_BYTES);
  return { asset, bound, leftover, proof: r.read(r.remaining()) };
}

export function encodeItemList(items: readonly Uint8Array[]): Uint8Array {
  const w = new Writer(16 + items.reduce((n, i) => n + i.length + 5, 0)).varint(items.length);
  for (const i of items) w.varBytes(i);
  return w.finish();
}
