import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { ValidationError } from '../src/errors.js';
import {
  MNEMONIC_LENGTHS,
  checkMnemonic,
  entropyToMnemonic,
  generateMnemonic,
  isValidMnemonic,
  mnemonicToSeed,
  normalizeMnemonic,
} from '../src/mnemonic.js';

interface MnemonicCase {
  name: string;
  op: 'phrase' | 'check';
  entropy?: string;
  phrase?: string;
  passphrase?: string;
  seed?: string;
  input?: string;
  code?: string;
  error?: string;
}

const { cases } = loadVectors<MnemonicCase>('mnemonic.json');

describe('recovery phrase vectors', () => {
  it.each(cases.filter((c) => c.op === 'phrase'))('$name', (c) => {
    expect(entropyToMnemonic(fromHex(c.entropy!))).toBe(c.phrase);
    expect(toHex(checkMnemonic(c.phrase!))).toBe(c.entropy);
    expect(toHex(mnemonicToSeed(c.phrase!, c.passphrase))).toBe(c.seed);
  });

  it.each(cases.filter((c) => c.op === 'check'))('$name', (c) => {
    if (c.error === undefined) {
      expect(toHex(checkMnemonic(c.input!))).toBe(c.entropy);
      expect(isValidMnemonic(c.input!)).toBe(true);
      return;
    }
    let caught: unknown;
    try {
      checkMnemonic(c.input!);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(ValidationError);
    expect(caught).toMatchObject({ code: c.code, detail: c.error, message: `${c.code}: ${c.error}` });
    expect(isValidMnemonic(c.input!)).toBe(false);
    expect(() => mnemonicToSeed(c.input!)).toThrow(ValidationError);
  });
});

describe('recovery phrases', () => {
  it('normalises case, blanks and compatibility forms', () => {
    expect(normalizeMnemonic('  Abandon\t\tABOUT \n')).toBe('abandon about');
    // A full-width letter decomposes to its plain form.
    expect(normalizeMnemonic('\uff41bandon')).toBe('abandon');
  });

  it('uses the normalised phrase for the seed', () => {
    const phrase = cases[0]!.phrase!;
    expect(mnemonicToSeed(`  ${phrase.toUpperCase()}\n`, 'TREZOR')).toEqual(mnemonicToSeed(phrase, 'TREZOR'));
  });

  it.each(MNEMONIC_LENGTHS)('generates valid %d-word phrases', (count) => {
    const a = generateMnemonic(count);
    expect(a.split(' ')).toHaveLength(count);
    expect(isValidMnemonic(a)).toBe(true);
    expect(generateMnemonic(count)).not.toBe(a);
  });

  it('generates 24 words by default', () => {
    expect(generateMnemonic().split(' ')).toHaveLength(24);
  });

  it.each([0, 11, 13, 25, 12.5])('refuses to generate %d words', (count) => {
    expect(() => generateMnemonic(count)).toThrow(new RangeError('a recovery phrase has 12, 15, 18, 21 or 24 words'));
  });

  it.each([0, 15, 17, 33])('refuses %d bytes of entropy', (n) => {
    expect(() => entropyToMnemonic(new Uint8Array(n))).toThrow(
      new RangeError('entropy must be 16, 20, 24, 28 or 32 bytes'),
    );
  });
});
