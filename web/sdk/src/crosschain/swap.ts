// What ties the two legs of a swap together on the wallet's side: the native
// coin's hashed-timelock policy, the swap secret, and the signed messages of
// the swap board.
import { sha256 } from '@noble/hashes/sha2.js';

import { lockToAddress } from '../address.js';
import { randomBytes, toHex } from '../bytes.js';
import { DecodeError } from '../errors.js';
import { encodePublicKey, type PublicKey } from '../keys.js';
import type { Lock } from '../lock.js';
import type { NetworkParams } from '../networks.js';
import { htlcPolicy, policyLock, type PolicyNode } from '../policy.js';
import { signMessageWithKey, verifyMessageSignature } from '../signed-message.js';
import type { SigningKey } from '../sign.js';

export const SWAP_BOARD_ORIGIN = 'corvane-xswap';

// A fresh secret for every swap: nothing a restore repeats may produce it.
export function newSwapSecret(): { secret: Uint8Array; hash: Uint8Array } {
  const secret = randomBytes(32);
  return { secret, hash: sha256(secret) };
}

export function swapPolicyLock(o: {
  buyer: PublicKey;
  seller: PublicKey;
  hash: Uint8Array;
  timeoutHeight: number;
  network: NetworkParams | string;
}): { policy: PolicyNode; lock: Lock; address: string } {
  if (o.hash.length !== 32) throw new DecodeError('hash must be 32 bytes');
  if (!Number.isInteger(o.timeoutHeight) || o.timeoutHeight < 1 || o.timeoutHeight > 0xffffffff) {
    throw new DecodeError('timeout height must be a block height from 1 to 4294967295');
  }
  const policy = htlcPolicy({ receiver: o.buyer, digest: o.hash, refund: o.seller, timeoutHeight: o.timeoutHeight });
  const lock = policyLock(policy);
  return { policy, lock, address: lockToAddress(lock, o.network) };
}

// The board's canonical JSON: standard JSON values, members whose value is
// undefined left out, keys in plain string order, no white space.
export function boardJson(value: unknown): string {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean':
      return value ? 'true' : 'false';
    case 'number':
      if (!Number.isFinite(value)) throw new DecodeError('NaN and Infinity are not allowed');
      return JSON.stringify(value);
    case 'string':
      return JSON.stringify(value);
    case 'bigint':
      return value.toString();
    case 'object': {
      if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : boardJson(v))).join(',')}]`;
      const obj = value as Record<string, unknown>;
      const keys = Object.keys(obj)
        .filter((k) => obj[k] !== undefined)
        .sort();
      return `{${keys.map((k) => `${JSON.stringify(k)}:${boardJson(obj[k])}`).join(',')}}`;
    }
    default:
      throw new DecodeError(`cannot write ${typeof value} in a swap-board message`);
  }
}

export function swapBoardText(kind: string, id: string, body: unknown): string {
  return `CRVN-XSWAP-1 ${kind} ${id}\n${boardJson(body)}`;
}

export interface SignedSwapMessage<T = unknown> {
  body: T;
  public_key: string;
  signature: string;
}

export function signSwapMessage<T>(key: SigningKey, kind: string, id: string, body: T): SignedSwapMessage<T> {
  const text = swapBoardText(kind, id, body);
  return {
    body,
    public_key: toHex(encodePublicKey(key.publicKey)),
    signature: toHex(signMessageWithKey(key, SWAP_BOARD_ORIGIN, text)),
  };
}

export function verifySwapMessage(kind: string, id: string, message: SignedSwapMessage): boolean {
  try {
    return verifyMessageSignature(
      message.public_key,
      SWAP_BOARD_ORIGIN,
      swapBoardText(kind, id, message.body),
      message.signature,
    );
  } catch {
    return false;
  }
}
