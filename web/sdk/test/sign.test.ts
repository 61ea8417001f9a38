import { describe, expect, it } from 'vitest';

import { keyFromSeed, verifySignature } from '../src/sign.js';

const seed = new Uint8Array(32).map((_, i) => i);
const msg = new Uint8Array(32).fill(9);

describe('keyFromSeed', () => {
  it.each([
    [() => keyFromSeed(new Uint8Array(31)), 'seed must be 32 bytes'],
    [() => keyFromSeed(new Uint8Array(33)), 'seed must be 32 bytes'],
    [() => keyFromSeed(seed, { scheme: 3 }), 'unsupported scheme 3'],
  ])('refuses bad input %#', (f, m) => {
    expect(f).toThrow(RangeError);
    expect(f).toThrow(m);
  });

  it('accepts hex, copies the seed, and serialises without it', () => {
    const hex = Buffer.from(seed).toString('hex');
    const k = keyFromSeed(hex);
    expect(JSON.parse(JSON.stringify(k))).toEqual({
      scheme: 1,
      publicKey: Buffer.from(k.publicKeyBytes).toString('hex'),
    });
    const mine = seed.slice();
    const k2 = keyFromSeed(mine);
    mine.fill(0);
    expect(k2.seed).toEqual(seed);
    expect(k2.publicKeyBytes).toEqual(k.publicKeyBytes);
  });

  it('gives unrelated keys per scheme', () => {
    const a = keyFromSeed(seed, { scheme: 1 }).publicKey.raw.slice(0, 32);
    const b = keyFromSeed(seed, { scheme: 2 }).publicKey.raw.slice(0, 32);
    expect(a).not.toEqual(b);
  });
});

describe('sign and verify', () => {
  for (const scheme of [1, 2, 16]) {
    it(`scheme ${scheme}: binds the context and refuses malformed input`, () => {
      const k = keyFromSeed(seed, { scheme });
      const sig = k.sign(msg);
      expect(verifySignature(k.publicKey, sig, msg)).toBe(true);
      expect(verifySignature(k.publicKey, sig, msg, 'HGNU-QB-g9')).toBe(true);
      expect(verifySignature(k.publicKey, sig, msg, 'BNHR-NLTFOD-j7')).toBe(false);
      expect(verifySignature(k.publicKey, sig, msg, '')).toBe(false);
      expect(verifySignature(k.publicKey, sig.slice(1), msg)).toBe(false);
      expect(verifySignature(k.publicKey, new Uint8Array([...sig, 0]), msg)).toBe(false);
      const flipped = sig.slice();
      flipped[10]! ^= 1;
      expect(verifySignature(k.publicKey, flipped, msg)).toBe(false);
      expect(verifySignature(k.publicKey, sig, msg, 'x'.repeat(256))).toBe(false);
      expect(() => k.sign(msg, 'x'.repeat(256))).toThrow('context should be 255 bytes or less');
    });
  }

  it('answers false for an FN-DSA key and for a key of the wrong length', () => {
    const k = keyFromSeed(seed);
    const sig = k.sign(msg);
    expect(verifySignature({ scheme: 3 as never, raw: new Uint8Array(897) }, new Uint8Array(666), msg)).toBe(false);
    expect(verifySignature({ scheme: 1, raw: k.publicKey.raw.slice(1) }, sig, msg)).toBe(false);
  });
});
