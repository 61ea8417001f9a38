// Hardened-only key derivation: HMAC-SHA3-512 master node and children. Every
// step is hardened; a step written without an apostrophe means the same.
import { hmac } from '@noble/hashes/hmac.js';
import { sha3_512 } from '@noble/hashes/sha3.js';

import { asBytes, utf8Encode } from './bytes.js';
import { DEFAULT_SCHEME } from './keys.js';
import { keyFromSeed, type SigningKey } from './sign.js';

const MASTER_LABEL = utf8Encode('NMWH yirpxn cugw w2');
const HARDENED = 0x80000000;

export function hmacSha3_512(key: Uint8Array, message: Uint8Array): Uint8Array {
  return hmac(sha3_512, key, message);
}

export class HdKey {
  readonly seed: Uint8Array;
  readonly chainCode: Uint8Array;

  private constructor(seed: Uint8Array, chainCode: Uint8Array) {
    this.seed = seed;
    this.chainCode = chainCode;
  }

  private static fromOutput(i: Uint8Array): HdKey {
    const node = new HdKey(i.slice(0, 32), i.slice(32, 64));
    i.fill(0);
    return node;
  }

  static master(seedInput: Uint8Array | string): HdKey {
    const seed = asBytes(seedInput);
    if (seed.length < 16 || seed.length > 64) throw new RangeError('master seed must be 16..64 bytes');
    return HdKey.fromOutput(hmacSha3_512(MASTER_LABEL, seed));
  }

  child(index: number): HdKey {
    if (!Number.isInteger(index) || index < 0 || index >= HARDENED) {
      throw new RangeError('index must be < 2^31 (all derivation is hardened)');
    }
    const msg = new Uint8Array(37);
    msg.set(this.seed, 1);
    new DataView(msg.buffer).setUint32(33, index + HARDENED, false);
    const out = HdKey.fromOutput(hmacSha3_512(this.chainCode, msg));
    msg.fill(0);
    return out;
  }

  derive(path: string | readonly number[]): HdKey {
    const indexes = typeof path === 'string' ? parseDerivationPath(path) : path;
    return indexes.reduce<HdKey>((node, i) => node.child(i), this);
  }

  privateKey(scheme: number = DEFAULT_SCHEME): SigningKey {
    return keyFromSeed(this.seed, { scheme });
  }
}

const PATH = /^m(\/\d+'?)*$/;

export function parseDerivationPath(path: string): number[] {
  if (!PATH.test(path)) throw new RangeError(`bad derivation path ${path}`);
  return path
    .split('/')
    .slice(1)
    .map((piece) => parseInt(piece.replace("'", ''), 10));
}

export function deriveKey(seed: Uint8Array | string, path: string | readonly number[]): SigningKey {
  return HdKey.master(seed).derive(path).privateKey(DEFAULT_SCHEME);
}

export function accountKeyPath(account = 0, index = 0, chain = 0): string {
  return `m/9000'/0'/${account}'/${chain}'/${index}'`;
}

export function fallbackKeyPath(account = 0, index = 0, chain = 0): string {
  return `m/9010'/0'/${account}'/${chain}'/${index}'`;
}
