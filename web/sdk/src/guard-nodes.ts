// Guards: spending policies that also bound the spending transaction (how much
// leaves, where it goes, what waits), committed by guard (16) and delegated
// (18) locks. This module holds the nodes, their limits, the exact wire form,
// the hash and the locks; evaluation and satisfaction live beside it.
import { asBytes, toHex } from './bytes.js';
import { Reader, Writer } from './codec.js';
import { DecodeError } from './errors.js';
import { HashTag, taggedHash } from './hash.js';
import { decodePublicKey, encodePublicKey, schemeMask, type PublicKey, type SchemeId } from './keys.js';
import {
  decodeLock,
  encodeLock,
  LockKind,
  lockSchemes,
  makeLock,
  pubkeyHashLock,
  toPublicKey,
  type KeyLike,
  type Lock,
} from './lock.js';

export type Guard =
  | { type: 'key'; key: PublicKey }
  | { type: 'multi'; m: number; keys: PublicKey[] }
  | { type: 'after'; height: number }
  | { type: 'older'; blocks: number }
  | { type: 'sha3'; digest: Uint8Array }
  | { type: 'sha256'; digest: Uint8Array }
  | { type: 'and'; left: Guard; right: Guard }
  | { type: 'or'; left: Guard; right: Guard }
  | { type: 'thresh'; k: number; subs: Guard[] }
  | { type: 'limit'; asset: Uint8Array; amount: bigint }
  | { type: 'onlyto'; ids: Uint8Array[] }
  | { type: 'delay'; blocks: number; cancel: Guard }
  | { type: 'addr'; lock: Lock }
  | { type: 'delegate'; owner: Lock; asset: Uint8Array; maxLimit: bigint; payees: Uint8Array[] };

export type GuardNodeOf<T extends Guard['type']> = Extract<Guard, { type: T }>;

export const GuardOp = {
  KEY: 1,
  MULTI: 2,
  AFTER: 3,
  OLDER: 4,
  SHA3: 5,
  AND: 6,
  OR: 7,
  THRESH: 8,
  SHA256: 9,
  LIMIT: 10,
  ONLYTO: 11,
  DELAY: 12,
  ADDR: 13,
  DELEGATE: 14,
} as const;

export const GUARD_LOCK_KIND = 16;
export const DELEGATED_LOCK_KIND = 18;
export const MAX_GUARD_DEPTH = 8;
export const MAX_GUARD_KEYS = 20;
export const MAX_GUARD_WITNESS_ITEMS = 48;
export const MAX_GUARD_BYTES = 65_536;
export const MAX_GUARD_IDS = 16;
const MAX_KEY_BYTES = 8192;
const MAX_LOCK_BYTES = 128;
const U64_LIMIT = 1n << 64n;

// ---- constructors

export type GuardKey = KeyLike | Uint8Array | string;
// A lock, or a key taken as its pubkey-hash lock.
export type GuardParty = Lock | GuardKey;
export type IntegerLike = bigint | number | string;

function keyOf(k: GuardKey): PublicKey {
  if (typeof k === 'string' || k instanceof Uint8Array) return decodePublicKey(k);
  return toPublicKey(k);
}

export function isLock(v: unknown): v is Lock {
  return (
    typeof v === 'object' &&
    v !== null &&
    typeof (v as Lock).kind === 'number' &&
    (v as Lock).payload instanceof Uint8Array &&
    !('raw' in v)
  );
}

export function partyLock(party: GuardParty): Lock {
  return isLock(party) ? party : pubkeyHashLock(keyOf(party));
}

function integer(v: IntegerLike, refusal: string): bigint {
  try {
    return BigInt(v);
  } catch {
    throw new DecodeError(refusal);
  }
}

export const Guard = {
  key: (key: GuardKey): Guard => ({ type: 'key', key: keyOf(key) }),
  multi: (m: number, keys: readonly GuardKey[]): Guard => ({ type: 'multi', m, keys: keys.map(keyOf) }),
  after: (height: number): Guard => ({ type: 'after', height }),
  older: (blocks: number): Guard => ({ type: 'older', blocks }),
  sha3: (digest: Uint8Array | string): Guard => ({ type: 'sha3', digest: asBytes(digest) }),
  sha256: (digest: Uint8Array | string): Guard => ({ type: 'sha256', digest: asBytes(digest) }),
  and: (left: Guard, right: Guard): Guard => ({ type: 'and', left, right }),
  or: (left: Guard, right: Guard): Guard => ({ type: 'or', left, right }),
  thresh: (k: number, subs: readonly Guard[]): Guard => ({ type: 'thresh', k, subs: [...subs] }),
  limit: (asset: Uint8Array | string, amount: IntegerLike): Guard => ({
    type: 'limit',
    asset: asBytes(asset),
    amount: integer(amount, 'limit amount out of range'),
  }),
  onlyTo: (ids: readonly (Uint8Array | string)[]): Guard => ({ type: 'onlyto', ids: ids.map((i) => asBytes(i)) }),
  delay: (blocks: number, cancel: Guard): Guard => ({ type: 'delay', blocks, cancel }),
  addr: (party: GuardParty): Guard => ({ type: 'addr', lock: partyLock(party) }),
  fallback: (a: GuardParty, b: GuardParty): Guard => Guard.or(Guard.addr(a), Guard.addr(b)),
  delegate: (
    owner: GuardParty,
    asset: Uint8Array | string,
    maxLimit: IntegerLike,
    payees: readonly (Uint8Array | string)[] = [],
  ): Guard => ({
    type: 'delegate',
    owner: partyLock(owner),
    asset: asBytes(asset),
    maxLimit: integer(maxLimit, 'delegate needs a positive limit and at most 16 distinct payees'),
    payees: payees.map((p) => asBytes(p)),
  }),
} as const;

// ---- walking the tree

// The child nodes in wire order; a delay's cancel node is a child.
export function guardChildren(g: Guard): Guard[] {
  switch (g.type) {
    case 'and':
    case 'or':
      return [g.left, g.right];
    case 'thresh':
      return g.subs;
    case 'delay':
      return [g.cancel];
    default:
      return [];
  }
}

function* walk(g: Guard): Generator<Guard> {
  yield g;
  for (const c of guardChildren(g)) yield* walk(c);
}

export function guardKeys(g: Guard): PublicKey[] {
  const out: PublicKey[] = [];
  for (const n of walk(g)) {
    if (n.type === 'key') out.push(n.key);
    else if (n.type === 'multi') out.push(...n.keys);
  }
  return out;
}

// The items the tree may use, a delay's cancel node included although a spend
// of the delay never reveals them: the bound is on the whole tree.
export function guardWitnessItems(g: Guard): number {
  switch (g.type) {
    case 'key':
    case 'sha3':
    case 'sha256':
    case 'addr':
    case 'delegate':
      return 1;
    case 'multi':
      return g.keys.length;
    case 'delay':
      return 1 + guardWitnessItems(g.cancel);
    default:
      return guardChildren(g).reduce((n, c) => n + guardWitnessItems(c), 0);
  }
}

export function hasDelegate(g: Guard): boolean {
  for (const n of walk(g)) if (n.type === 'delegate') return true;
  return false;
}

export function guardAddrLocks(g: Guard): Lock[] {
  const out: Lock[] = [];
  for (const n of walk(g)) if (n.type === 'addr') out.push(n.lock);
  return out;
}

export function guardSchemeMask(g: Guard): number {
  const schemes: SchemeId[] = [];
  for (const n of walk(g)) {
    if (n.type === 'key') schemes.push(n.key.scheme);
    else if (n.type === 'multi') schemes.push(...n.keys.map((k) => k.scheme));
    else if (n.type === 'addr') schemes.push(...lockSchemes(n.lock));
    else if (n.type === 'delegate') schemes.push(...lockSchemes(n.owner));
  }
  return schemeMask(schemes);
}

// ---- validation

function isInt(v: number, lo: number, hi: number): boolean {
  return Number.isInteger(v) && v >= lo && v <= hi;
}

function distinct(ids: readonly Uint8Array[]): boolean {
  return new Set(ids.map(toHex)).size === ids.length;
}

function isPartyLock(lock: Lock): boolean {
  return lock.kind === LockKind.PUBKEY_HASH || lock.kind === LockKind.MULTISIG_HASH;
}

function validateNode(g: Guard, depth: number): void {
  if (depth > MAX_GUARD_DEPTH) throw new DecodeError('guard too deep');
  switch (g.type) {
    case 'multi':
      if (g.keys.length > 15 || !isInt(g.m, 1, g.keys.length)) throw new DecodeError('multi needs 1 <= m <= n <= 15');
      break;
    case 'after':
      if (!isInt(g.height, 1, 0xffffffff)) throw new DecodeError('after needs a height > 0');
      break;
    case 'older':
    case 'delay':
      if (!isInt(g.blocks, 1, 65535)) throw new DecodeError('older / delay need 1..65535 blocks');
      break;
    case 'thresh':
      if (g.subs.length > 16 || !isInt(g.k, 1, g.subs.length)) throw new DecodeError('thresh needs 1 <= k <= n <= 16');
      break;
    case 'sha3':
    case 'sha256':
      if (g.digest.length !== 32) throw new DecodeError(`${g.type} digest must be 32 bytes`);
      break;
    case 'limit':
      if (g.asset.length !== 32) throw new DecodeError('limit asset must be 32 bytes');
      if (typeof g.amount !== 'bigint' || g.amount < 0n || g.amount >= U64_LIMIT) {
        throw new DecodeError('limit amount out of range');
      }
      break;
    case 'onlyto':
      if (g.ids.length < 1 || g.ids.length > MAX_GUARD_IDS) throw new DecodeError('onlyto needs 1..16 lock ids');
      if (!distinct(g.ids)) throw new DecodeError('onlyto lock ids must be distinct');
      break;
    case 'addr':
      if (!isPartyLock(g.lock)) throw new DecodeError('addr takes a pubkey-hash or multisig address');
      break;
    case 'delegate':
      if (!isPartyLock(g.owner)) throw new DecodeError('addr takes a pubkey-hash or multisig address');
      if (
        typeof g.maxLimit !== 'bigint' ||
        g.maxLimit <= 0n ||
        g.payees.length > MAX_GUARD_IDS ||
        !distinct(g.payees)
      ) {
        throw new DecodeError('delegate needs a positive limit and at most 16 distinct payees');
      }
      break;
    default:
      break;
  }
  for (const c of guardChildren(g)) validateNode(c, depth + 1);
}

export function validateGuard(g: Guard): void {
  validateNode(g, 1);
  const keys = guardKeys(g);
  if (keys.length > MAX_GUARD_KEYS || new Set(keys.map((k) => toHex(encodePublicKey(k)))).size < keys.length) {
    throw new DecodeError(`guard needs at most ${MAX_GUARD_KEYS} distinct keys`);
  }
  if (guardWitnessItems(g) > MAX_GUARD_WITNESS_ITEMS) {
    throw new DecodeError(`guard needs at most ${MAX_GUARD_WITNESS_ITEMS} witness items`);
  }
}

// ---- wire form

function writeIds(w: Writer, ids: readonly Uint8Array[]): void {
  w.varint(ids.length);
  for (const id of ids) w.fixed(id, 32);
}

function writeNode(w: Writer, g: Guard): void {
  switch (g.type) {
    case 'key':
      w.u8(GuardOp.KEY).varBytes(encodePublicKey(g.key));
      return;
    case 'multi':
      w.u8(GuardOp.MULTI).u8(g.m).varint(g.keys.length);
      for (const k of g.keys) w.varBytes(encodePublicKey(k));
      return;
    case 'after':
      w.u8(GuardOp.AFTER).u32(g.height);
      return;
    case 'older':
      w.u8(GuardOp.OLDER).u32(g.blocks);
      return;
    case 'sha3':
      w.u8(GuardOp.SHA3).fixed(g.digest, 32);
      return;
    case 'sha256':
      w.u8(GuardOp.SHA256).fixed(g.digest, 32);
      return;
    case 'and':
    case 'or':
      w.u8(g.type === 'and' ? GuardOp.AND : GuardOp.OR);
      writeNode(w, g.left);
      writeNode(w, g.right);
      return;
    case 'thresh':
      w.u8(GuardOp.THRESH).u8(g.k).varint(g.subs.length);
      for (const s of g.subs) writeNode(w, s);
      return;
    case 'limit':
      w.u8(GuardOp.LIMIT).fixed(g.asset, 32).u64(g.amount);
      return;
    case 'onlyto':
      w.u8(GuardOp.ONLYTO);
      writeIds(w, g.ids);
      return;
    case 'delay':
      w.u8(GuardOp.DELAY).u32(g.blocks);
      writeNode(w, g.cancel);
      return;
    case 'addr':
      w.u8(GuardOp.ADDR).varBytes(encodeLock(g.lock));
      return;
    case 'delegate':
      w.u8(GuardOp.DELEGATE).varBytes(encodeLock(g.owner)).fixed(g.asset, 32).u64(g.maxLimit);
      writeIds(w, g.payees);
      return;
  }
}

export function encodeGuard(g: Guard): Uint8Array {
  validateGuard(g);
  const w = new Writer(256);
  writeNode(w, g);
  return w.finish();
}

function readIds(r: Reader): Uint8Array[] {
  const n = r.count(MAX_GUARD_IDS);
  const ids: Uint8Array[] = [];
  for (let i = 0; i < n; i++) ids.push(r.read(32));
  return ids;
}

function readNode(r: Reader, depth: number, allowDelegate: boolean): Guard {
  if (depth > MAX_GUARD_DEPTH) throw new DecodeError('guard too deep');
  const op = r.u8();
  switch (op) {
    case GuardOp.KEY:
      return { type: 'key', key: decodePublicKey(r.varBytes(MAX_KEY_BYTES)) };
    case GuardOp.MULTI: {
      const m = r.u8();
      const n = r.count(15);
      const keys: PublicKey[] = [];
      for (let i = 0; i < n; i++) keys.push(decodePublicKey(r.varBytes(MAX_KEY_BYTES)));
      return { type: 'multi', m, keys };
    }
    case GuardOp.AFTER:
      return { type: 'after', height: r.u32() };
    case GuardOp.OLDER:
      return { type: 'older', blocks: r.u32() };
    case GuardOp.SHA3:
      return { type: 'sha3', digest: r.read(32) };
    case GuardOp.SHA256:
      return { type: 'sha256', digest: r.read(32) };
    case GuardOp.AND:
    case GuardOp.OR: {
      const left = readNode(r, depth + 1, allowDelegate);
      const right = readNode(r, depth + 1, allowDelegate);
      return { type: op === GuardOp.AND ? 'and' : 'or', left, right };
    }
    case GuardOp.THRESH: {
      const k = r.u8();
      const n = r.count(16);
      const subs: Guard[] = [];
      for (let i = 0; i < n; i++) subs.push(readNode(r, depth + 1, allowDelegate));
      return { type: 'thresh', k, subs };
    }
    case GuardOp.LIMIT: {
      const asset = r.read(32);
      return { type: 'limit', asset, amount: r.u64() };
    }
    case GuardOp.ONLYTO:
      return { type: 'onlyto', ids: readIds(r) };
    case GuardOp.DELAY: {
      const blocks = r.u32();
      return { type: 'delay', blocks, cancel: readNode(r, depth + 1, allowDelegate) };
    }
    case GuardOp.ADDR:
      return { type: 'addr', lock: decodeLock(r.varBytes(MAX_LOCK_BYTES)) };
    case GuardOp.DELEGATE:
      if (allowDelegate) {
        const owner = decodeLock(r.varBytes(MAX_LOCK_BYTES));
        const asset = r.read(32);
        const maxLimit = r.u64();
        return { type: 'delegate', owner, asset, maxLimit, payees: readIds(r) };
      }
      break;
    default:
      break;
  }
  throw new DecodeError(`unknown guard op ${op}`);
}

export function decodeGuard(input: Uint8Array | string, allowDelegate = false): Guard {
  const bytes = asBytes(input);
  if (bytes.length > MAX_GUARD_BYTES) throw new DecodeError('guard too large');
  const r = new Reader(bytes);
  const g = readNode(r, 1, allowDelegate);
  r.finish();
  validateGuard(g);
  return g;
}

// ---- hashes and locks

export function guardHash(encoding: Uint8Array): Uint8Array {
  return taggedHash(HashTag.guard, encoding);
}

export function lockHash(lock: Lock): Uint8Array {
  return taggedHash(HashTag.lock, encodeLock(lock));
}

function committedLock(kind: number, g: Guard): Lock {
  const payload = new Uint8Array(33);
  payload[0] = guardSchemeMask(g);
  payload.set(guardHash(encodeGuard(g)), 1);
  return makeLock(kind, payload);
}

// No witness can open a kind-16 lock over a delegate node (the network reads
// such a guard only under kind 18), so coins sent there would be lost.
export function guardLock(g: Guard): Lock {
  if (hasDelegate(g)) {
    throw new DecodeError(
      'a guard with delegate nodes needs a delegated lock: a guard lock over it can never be spent',
    );
  }
  return committedLock(GUARD_LOCK_KIND, g);
}

export function delegatedLock(g: Guard): Lock {
  return committedLock(DELEGATED_LOCK_KIND, g);
}

// ---- byte lists: the items of a delay's recipients, a delegate's children and
// an addr node's inner witness

export function encodeByteList(items: readonly Uint8Array[]): Uint8Array {
  const w = new Writer(64);
  w.varint(items.length);
  for (const it of items) w.varBytes(it);
  return w.finish();
}

export function decodeByteList(input: Uint8Array | string, maxCount = 255, maxItem = 65_536): Uint8Array[] {
  const r = new Reader(asBytes(input));
  const n = r.count(maxCount);
  const out: Uint8Array[] = [];
  for (let i = 0; i < n; i++) out.push(r.varBytes(maxItem));
  r.finish();
  return out;
}
