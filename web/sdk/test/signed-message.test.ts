import { describe, expect, it } from 'vitest';

import { concatBytes, toHex, utf8Encode } from '../src/bytes.js';
import { taggedHash } from '../src/hash.js';
import { TX_CONTEXT } from '../src/keys.js';
import { keyFromSeed } from '../src/sign.js';
import { MESSAGE_CONTEXT, messageDigest, signMessageWithKey, verifyMessageSignature } from '../src/signed-message.js';

const key = keyFromSeed(new Uint8Array(32).fill(0x33));
const origin = 'https://shop.example';

describe('signed messages', () => {
  const sig = signMessageWithKey(key, origin, 'pay 5 to Bob');

  it('digests the origin and the message as length-prefixed strings', () => {
    const body = utf8Encode('héllo');
    const expected = taggedHash(
      'message',
      concatBytes(Uint8Array.of(20), utf8Encode(origin), Uint8Array.of(body.length), body),
    );
    expect(messageDigest(origin, 'héllo')).toEqual(expected);
    expect(messageDigest(origin, body)).toEqual(expected);
    expect(messageDigest('corvane-market', 'héllo')).not.toEqual(expected);
  });

  it('verifies in every accepted form of key and signature', () => {
    for (const pk of [key.publicKey, key.publicKeyBytes, toHex(key.publicKeyBytes)]) {
      for (const s of [sig, toHex(sig)]) expect(verifyMessageSignature(pk, origin, 'pay 5 to Bob', s)).toBe(true);
    }
  });

  it('fails for any change of origin, message, key or context', () => {
    const other = keyFromSeed(new Uint8Array(32).fill(0x34));
    const flipped = sig.slice();
    flipped[100] = flipped[100]! ^ 1;
    expect(verifyMessageSignature(key.publicKey, 'https://shop.example.org', 'pay 5 to Bob', sig)).toBe(false);
    expect(verifyMessageSignature(key.publicKey, origin, 'pay 6 to Bob', sig)).toBe(false);
    expect(verifyMessageSignature(other.publicKey, origin, 'pay 5 to Bob', sig)).toBe(false);
    expect(verifyMessageSignature(key.publicKey, origin, 'pay 5 to Bob', flipped)).toBe(false);
    // The same digest signed as a transaction is no message signature.
    const asTx = key.sign(messageDigest(origin, 'pay 5 to Bob'), TX_CONTEXT);
    expect(verifyMessageSignature(key.publicKey, origin, 'pay 5 to Bob', asTx)).toBe(false);
    expect(key.sign(messageDigest(origin, 'x'), MESSAGE_CONTEXT)).toHaveLength(sig.length);
  });

  it.each<[string, unknown, unknown]>([
    ['a signature that is not hex', key.publicKeyBytes, 'zz'.repeat(10)],
    ['a signature of odd hex length', key.publicKeyBytes, 'abc'],
    ['a short signature', key.publicKeyBytes, new Uint8Array(10)],
    ['an empty signature', key.publicKeyBytes, new Uint8Array()],
    ['a key that is not hex', 'not a key', new Uint8Array(3309)],
    ['a key of an unknown scheme', new Uint8Array([3, 1, 2]), new Uint8Array(3309)],
    ['a truncated key', key.publicKeyBytes.subarray(0, 100), new Uint8Array(3309)],
  ])('answers false for %s', (_, pk, s) => {
    expect(verifyMessageSignature(pk as Uint8Array, origin, 'pay 5 to Bob', s as Uint8Array)).toBe(false);
  });

  it('signs up to 65,536 bytes and refuses more', () => {
    const max = new Uint8Array(65_536).fill(0x61);
    const s = signMessageWithKey(key, origin, max);
    expect(verifyMessageSignature(key.publicKey, origin, max, s)).toBe(true);
    const over = new Uint8Array(65_537);
    expect(() => messageDigest(origin, over)).toThrow(RangeError);
    expect(() => messageDigest(origin, over)).toThrow('message too long');
    expect(() => signMessageWithKey(key, origin, 'a'.repeat(65_537))).toThrow('message too long');
    expect(verifyMessageSignature(key.publicKey, origin, over, s)).toBe(false);
  });
});
