// The two keys that tie the wallet to its store node's hosted signer, and the
// merchant approval: 66 bytes signed with the approval key that let the signer
// take a payment or a spend it would otherwise refuse.
import { asBytes, randomBytes, toHex } from './bytes.js';
import { Writer } from './codec.js';
import { HdKey, parseDerivationPath } from './hd.js';
import { DEFAULT_SCHEME } from './keys.js';
import type { SigningKey } from './sign.js';

export const SIGNER_KEY_PATH = "m/9000'/2'/0'";
export const APPROVAL_KEY_PATH = "m/9000'/2'/1'";
export const APPROVAL_CONTEXT = 'UDAG-JYDORU-INJSMQFV-k7';
export const APPROVAL_MAX_TTL_SECS = 3600;
export const APPROVAL_DEFAULT_TTL_SECS = 600;
export const APPROVAL_LENGTH = 66;

const APPROVAL_VERSION = 1;
const NONCE_LENGTH = 16;
const U64_MAX = (1n << 64n) - 1n;

// The ML-DSA-65 key at `path`; the intermediate nodes are wiped on the way.
export function deriveKey(seed: Uint8Array | string, path: string | readonly number[]): SigningKey {
  const steps = typeof path === 'string' ? parseDerivationPath(path) : path;
  let node = HdKey.master(seed);
  for (const i of steps) {
    const next = node.child(i);
    wipe(node);
    node = next;
  }
  try {
    return node.privateKey(DEFAULT_SCHEME);
  } finally {
    wipe(node);
  }
}

function wipe(node: HdKey): void {
  node.seed.fill(0);
  node.chainCode.fill(0);
}

// The lower-case hex of the signer's identity key in wire form (3,906 digits).
export function signerKeyHex(seed: Uint8Array | string): string {
  const key = deriveKey(seed, SIGNER_KEY_PATH);
  key.seed.fill(0);
  return toHex(key.publicKeyBytes);
}

type Integer = bigint | number | string;

export type ApprovalFields =
  | { kind: 'payment'; paymentHash: string | Uint8Array; maxAmount: Integer }
  | { kind: 'spend' | string; asset: string | Uint8Array; amount: Integer };

export type ApprovalInput = ApprovalFields & { expiresAt: Integer; nonce: Uint8Array };

function u64(value: Integer): bigint {
  let b: bigint;
  try {
    if (typeof value === 'number' && !Number.isSafeInteger(value)) throw new RangeError();
    b = BigInt(value);
  } catch {
    throw new RangeError('u64 out of range');
  }
  if (b < 0n || b > U64_MAX) throw new RangeError('u64 out of range');
  return b;
}

function hash32(value: string | Uint8Array, field: string): Uint8Array {
  let bytes: Uint8Array;
  try {
    bytes = asBytes(value);
  } catch {
    throw new RangeError(`${field} must be 32 bytes of hex`);
  }
  if (bytes.length !== 32) throw new RangeError(`${field} must be 32 bytes of hex`);
  return bytes;
}

export function encodeApproval(a: ApprovalInput): Uint8Array {
  if (!(a.nonce instanceof Uint8Array) || a.nonce.length !== NONCE_LENGTH)
    throw new RangeError('nonce must be 16 bytes');
  const w = new Writer(APPROVAL_LENGTH).u8(APPROVAL_VERSION);
  if (a.kind === 'payment') {
    const p = a as Extract<ApprovalFields, { kind: 'payment' }>;
    w.u8(1).raw(hash32(p.paymentHash, 'paymentHash')).u64(u64(p.maxAmount));
  } else {
    const s = a as { asset: string | Uint8Array; amount: Integer };
    w.u8(2).raw(hash32(s.asset, 'asset')).u64(u64(s.amount));
  }
  return w.u64(u64(a.expiresAt)).raw(a.nonce).finish();
}

export interface SignedApproval {
  approval: string;
  signature: string;
}

export interface SignApprovalOptions {
  ttlSecs?: number;
  now?: number | bigint;
  nonce?: Uint8Array;
}

export function signApproval(
  seed: Uint8Array | string,
  approval: ApprovalFields,
  options: SignApprovalOptions = {},
): SignedApproval {
  const ttl = options.ttlSecs ?? APPROVAL_DEFAULT_TTL_SECS;
  if (!Number.isInteger(ttl) || ttl <= 0 || ttl > APPROVAL_MAX_TTL_SECS) {
    throw new RangeError(`ttlSecs must be 1\u2013${APPROVAL_MAX_TTL_SECS}`);
  }
  const now = options.now ?? Math.floor(Date.now() / 1000);
  const expiresAt = u64(now) + BigInt(ttl);
  const nonce = options.nonce ?? randomBytes(NONCE_LENGTH);
  const bytes = encodeApproval({ ...approval, expiresAt, nonce } as ApprovalInput);
  const key = deriveKey(seed, APPROVAL_KEY_PATH);
  try {
    return { approval: toHex(bytes), signature: toHex(key.sign(bytes, APPROVAL_CONTEXT)) };
  } finally {
    key.seed.fill(0);
  }
}
