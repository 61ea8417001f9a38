import { describe, expect, it } from 'vitest';

import {
  accountKeyPath,
  keyFromSeed,
  parseDerivationPath,
  parseHardenedPath,
  schemeMask,
  schemesOfMask,
  signatureLength,
  verifySignature,
} from '../src/core.js';

describe('core surface', () => {
  it('builds and lists scheme masks', () => {
    expect(schemeMask([1, 16])).toBe(9);
    expect(schemesOfMask(10)).toEqual([2, 16]);
    expect(schemesOfMask(4)).toEqual([]);
  });

  it('writes account key paths with the chain before the index', () => {
    expect(accountKeyPath(2, 7, 1)).toBe("m/9000'/0'/2'/1'/7'");
    expect(accountKeyPath()).toBe("m/9000'/0'/0'/0'/0'");
  });

  it.each([
    ["m/1/2'", [1, 2], "bad path m/1/2': every step is hardened (n')"],
    ["m/1'/2'", [1, 2], null],
    ['m', [], null],
  ] as const)('reads %s', (path, steps, hardenedError) => {
    expect(parseDerivationPath(path)).toEqual(steps);
    if (hardenedError) expect(() => parseHardenedPath(path)).toThrow(new Error(hardenedError));
    else expect(parseHardenedPath(path)).toEqual(steps);
  });

  it.each(["m/1''", "1'", "m/'", "m/1'/", "m/-1'", "m/0x1'"])('refuses the hardened path %s', (path) => {
    expect(() => parseHardenedPath(path)).toThrow(`bad path ${path}: every step is hardened (n')`);
  });

  it('copies a hardened path given as a list', () => {
    const list = [1, 2];
    const out = parseHardenedPath(list);
    expect(out).toEqual(list);
    expect(out).not.toBe(list);
  });

  it('answers false for a signature one byte short or long', () => {
    const key = keyFromSeed(new Uint8Array(32).fill(1));
    const msg = new Uint8Array([1, 2, 3]);
    const sig = key.sign(msg);
    expect(sig).toHaveLength(signatureLength(1));
    expect(verifySignature(key.publicKey, sig.subarray(0, sig.length - 1), msg)).toBe(false);
    expect(verifySignature(key.publicKey, new Uint8Array([...sig, 0]), msg)).toBe(false);
    expect(verifySignature(key.publicKey, sig, msg)).toBe(true);
  });
});
