// Spending locks: a kind byte and a payload, the wire form shared with the
// native side, the constructors and the multisig redeem record.
import { asBytes } from './bytes.js';
import { makeCodec, Reader, Writer } from './codec.js';
import { DecodeError } from './errors.js';
import { HashTag, taggedHash } from './hash.js';
import {
  decodePublicKey,
  encodePublicKey,
  isKnownScheme,
  publicKeyHash,
  SCHEME_TABLE,
  schemesOfMask,
  type PublicKey,
  type SchemeId,
} from './keys.js';

export const LockKind = {
  BURN: 0,
  PUBKEY_HASH: 1,
  MULTISIG_HASH: 2,
  POLICY: 3,
} as const;

export interface Lock {
  kind: number;
  payload: Uint8Array;
}

export const MAX_BURN_DATA = 80;
export const MAX_RESERVED_PAYLOAD = 64;
const HASH_PAYLOAD = 33;
// The web side knows schemes 1, 2 and 16 only: mask bits 1, 2 and 8.
const KNOWN_MASK_BITS = 0x0b;

function hex2(b: number): string {
  return b.toString(16).padStart(2, '0');
}

function isReservedKind(kind: number): boolean {
  return Number.isInteger(kind) && kind >= 16 && kind <= 127;
}

function payloadLimit(kind: number): number {
  if (kind === LockKind.BURN) return MAX_BURN_DATA;
  if (kind >= 16) return MAX_RESERVED_PAYLOAD;
  return HASH_PAYLOAD;
}

// The per-kind payload rules, as the decoder applies them after its length read.
function checkPayload(kind: number, payload: Uint8Array): void {
  switch (kind) {
    case LockKind.BURN:
      return;
    case LockKind.PUBKEY_HASH:
      if (payload.length !== HASH_PAYLOAD) throw new DecodeError('pubkey-hash lock payload must be 33 bytes');
      if (!isKnownScheme(payload[0]!)) throw new DecodeError(`unknown signature scheme 0x${hex2(payload[0]!)}`);
      return;
    case LockKind.MULTISIG_HASH:
      if (payload.length !== HASH_PAYLOAD) throw new DecodeError('multisig lock payload must be 33 bytes');
      if (payload[0] === 0 || (payload[0]! & ~KNOWN_MASK_BITS) !== 0) {
        throw new DecodeError(`invalid scheme mask 0x${payload[0]!.toString(16)}`);
      }
      return;
    case LockKind.POLICY:
      if (payload.length !== HASH_PAYLOAD) throw new DecodeError('policy lock payload must be 33 bytes');
      if ((payload[0]! & ~KNOWN_MASK_BITS) !== 0)
        throw new DecodeError(`invalid scheme mask 0x${payload[0]!.toString(16)}`);
      return;
    default:
      if (payload.length < 1 || payload.length > MAX_RESERVED_PAYLOAD) {
        throw new DecodeError('reserved-kind payload must be 1..64 bytes');
      }
  }
}

export function makeLock(kind: number, payloadInput: Uint8Array | string): Lock {
  const payload = asBytes(payloadInput);
  if (!(Number.isInteger(kind) && kind >= 0 && kind <= 3) && !isReservedKind(kind)) {
    throw new DecodeError(`unknown lock kind ${kind}`);
  }
  if (kind === LockKind.BURN && payload.length > MAX_BURN_DATA) throw new DecodeError('burn data too long');
  checkPayload(kind, payload);
  return { kind, payload };
}

export function writeLock(w: Writer, lock: Lock): void {
  w.u8(lock.kind).varBytes(lock.payload);
}

export function readLock(r: Reader): Lock {
  const kind = r.u8();
  // Read as a signed byte: 128..255 fail like 4..15, before any payload byte.
  if (kind > 3 && (kind << 24) >> 24 < 16) throw new DecodeError(`unknown lock kind ${kind}`);
  const payload = r.varBytes(payloadLimit(kind));
  checkPayload(kind, payload);
  return { kind, payload };
}

const lockCodec = makeCodec(writeLock, readLock, 40);

export function encodeLock(lock: Lock): Uint8Array {
  return lockCodec.encode(lock);
}

export function decodeLock(input: Uint8Array | string): Lock {
  return lockCodec.decode(asBytes(input));
}

export function lockEquals(a: Lock, b: Lock): boolean {
  if (a.kind !== b.kind || a.payload.length !== b.payload.length) return false;
  for (let i = 0; i < a.payload.length; i++) if (a.payload[i] !== b.payload[i]) return false;
  return true;
}

export function burnLock(data: Uint8Array | string = new Uint8Array()): Lock {
  return makeLock(LockKind.BURN, data);
}

// A key pair (anything carrying `publicKey`) or a public key.
export type KeyLike = PublicKey | { publicKey: PublicKey };

export function toPublicKey(key: KeyLike): PublicKey {
  return 'publicKey' in key ? key.publicKey : key;
}

export function pubkeyHashLock(key: KeyLike): Lock {
  const pk = toPublicKey(key);
  const payload = new Uint8Array(HASH_PAYLOAD);
  payload[0] = pk.scheme;
  payload.set(publicKeyHash(pk), 1);
  return makeLock(LockKind.PUBKEY_HASH, payload);
}

// ---- multisig redeem record

export interface Multisig {
  m: number;
  keys: PublicKey[];
}

export const MAX_MULTISIG_KEYS = 15;

function sameKey(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export function makeMultisig(m: number, keys: readonly KeyLike[]): Multisig {
  const pks = keys.map(toPublicKey);
  const n = pks.length;
  if (!Number.isInteger(m) || m < 1 || m > n || n > MAX_MULTISIG_KEYS) {
    throw new DecodeError('multisig requires 1 <= m <= n <= 15');
  }
  const wires = pks.map(encodePublicKey);
  for (let i = 0; i < n; i++)
    for (let j = 0; j < i; j++)
      if (sameKey(wires[i]!, wires[j]!)) throw new DecodeError('duplicate keys in multisig policy');
  return { m, keys: pks };
}

function writeMultisig(w: Writer, ms: Multisig): void {
  w.u8(ms.m).varint(ms.keys.length);
  for (const k of ms.keys) w.varBytes(encodePublicKey(k));
}

function readMultisig(r: Reader): Multisig {
  const m = r.u8();
  const n = r.count(MAX_MULTISIG_KEYS);
  const keys: PublicKey[] = [];
  for (let i = 0; i < n; i++) keys.push(decodePublicKey(r.varBytes(8192)));
  return { m, keys };
}

const multisigCodec = makeCodec(writeMultisig, readMultisig);

export function encodeMultisig(ms: Multisig): Uint8Array {
  return multisigCodec.encode(ms);
}

export function decodeMultisig(input: Uint8Array | string): Multisig {
  const raw = multisigCodec.decode(asBytes(input));
  return makeMultisig(raw.m, raw.keys);
}

export function multisigHash(ms: Multisig): Uint8Array {
  return taggedHash(HashTag.multisig, encodeMultisig(ms));
}

export function maskOfKeys(keys: readonly PublicKey[]): number {
  let mask = 0;
  for (const k of keys) mask |= SCHEME_TABLE[k.scheme].maskBit;
  return mask;
}

export function multisigLock(mOrRecord: number | Multisig, keys?: readonly KeyLike[]): Lock {
  const ms =
    typeof mOrRecord === 'number' ? makeMultisig(mOrRecord, keys ?? []) : makeMultisig(mOrRecord.m, mOrRecord.keys);
  const payload = new Uint8Array(HASH_PAYLOAD);
  payload[0] = maskOfKeys(ms.keys);
  payload.set(multisigHash(ms), 1);
  return makeLock(LockKind.MULTISIG_HASH, payload);
}

// ---- descriptions

export function lockSchemes(lock: Lock): SchemeId[] {
  if (lock.kind === LockKind.PUBKEY_HASH) {
    const s = lock.payload[0];
    return s !== undefined && isKnownScheme(s) ? [s] : [];
  }
  if (lock.kind === LockKind.MULTISIG_HASH || lock.kind === LockKind.POLICY || lock.kind === 16) {
    return schemesOfMask(lock.payload[0] ?? 0);
  }
  return [];
}

export function lockKindName(kind: number): string {
  switch (kind) {
    case 0:
      return 'burn';
    case 1:
      return 'pubkey_hash';
    case 2:
      return 'multisig_hash';
    case 3:
      return 'policy';
    case 16:
      return 'guard';
    case 18:
      return 'delegated';
    default:
      return isReservedKind(kind) ? 'reserved' : `kind-${kind}`;
  }
}
