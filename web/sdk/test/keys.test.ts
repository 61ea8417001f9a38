import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { sha3Hash, taggedHash } from '../src/hash.js';
import { decodePublicKey, encodePublicKey, publicKeyHash, schemeMask, schemesOfMask } from '../src/keys.js';

const wire = (scheme: number, len: number) => {
  const b = new Uint8Array(1 + len).fill(0x5a);
  b[0] = scheme;
  return b;
};

describe('public keys', () => {
  it.each([
    [new Uint8Array(0), 'empty public key'],
    [new Uint8Array([1]), 'scheme 1 public key must be 1952 bytes'],
    [wire(3, 897), 'unknown signature scheme 0x03'],
    [wire(0x0f, 32), 'unknown signature scheme 0x0f'],
    [wire(0xff, 32), 'unknown signature scheme 0xff'],
    [wire(16, 33), 'scheme 16 public key must be 32 bytes'],
  ])('refuses %#', (input, msg) => {
    expect(() => decodePublicKey(input)).toThrow(`decode-error: ${msg}`);
  });

  it('round-trips and accepts hex', () => {
    const w = wire(16, 32);
    expect(encodePublicKey(decodePublicKey(toHex(w)))).toEqual(w);
  });

  it('masks list known schemes only', () => {
    expect(schemesOfMask(1 | 2 | 8)).toEqual([1, 2, 16]);
    expect(schemesOfMask(4)).toEqual([]);
    expect(schemeMask([1, 16])).toBe(9);
  });
});

describe('taggedHash', () => {
  it('prefixes the length of the full tag', () => {
    const tag = new TextEncoder().encode('CRVN/corvane/invoice');
    expect(tag.length).toBe(0x14);
    const manual = new Uint8Array([0x14, ...tag, 0xab]);
    expect(taggedHash('corvane/invoice', new Uint8Array([0xab]))).toEqual(sha3Hash(manual));
    expect(taggedHash('txid', new Uint8Array())).not.toEqual(taggedHash('sighash', new Uint8Array()));
  });

  it('key hash differs from key id', () => {
    const k = decodePublicKey(wire(16, 32));
    expect(publicKeyHash(k)).not.toEqual(sha3Hash(encodePublicKey(k)));
  });
});
