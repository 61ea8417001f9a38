// Recovery phrases: BIP-39 over the English word list. The wallet seed is the
// BIP-39 seed of the phrase and an optional passphrase.
import { pbkdf2 } from '@noble/hashes/pbkdf2.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { wordlist as ENGLISH } from '@scure/bip39/wordlists/english.js';

import { randomBytes, utf8Encode } from './bytes.js';
import { ValidationError } from './errors.js';
import { sha256Hash } from './hash.js';

export const MNEMONIC_LENGTHS: readonly number[] = Object.freeze([12, 15, 18, 21, 24]);
export const DEFAULT_MNEMONIC_LENGTH = 24;

const LENGTH_TEXT = 'a recovery phrase has 12, 15, 18, 21 or 24 words';
const ENTROPY_LENGTHS: readonly number[] = [16, 20, 24, 28, 32];

let wordIndex: Map<string, number> | undefined;

function indexOfWord(word: string): number | undefined {
  wordIndex ??= new Map(ENGLISH.map((w, i) => [w, i]));
  return wordIndex.get(word);
}

export function normalizeMnemonic(text: string): string {
  return text
    .normalize('NFKD')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== '')
    .join(' ');
}

// The entropy behind a phrase; refuses wrong lengths, unknown words and a
// failing checksum.
export function checkMnemonic(text: string): Uint8Array {
  const words = normalizeMnemonic(text)
    .split(' ')
    .filter((w) => w !== '');
  if (!MNEMONIC_LENGTHS.includes(words.length)) throw new ValidationError('mnemonic-length', LENGTH_TEXT);
  let acc = 0n;
  for (const w of words) {
    const i = indexOfWord(w);
    if (i === undefined) throw new ValidationError('mnemonic-unknown-word', `unknown word ${JSON.stringify(w)}`);
    acc = (acc << 11n) | BigInt(i);
  }
  const bits = words.length * 11;
  const csBits = bits / 33;
  const entropy = new Uint8Array((bits - csBits) / 8);
  let e = acc >> BigInt(csBits);
  for (let i = entropy.length - 1; i >= 0; i--) {
    entropy[i] = Number(e & 0xffn);
    e >>= 8n;
  }
  const checksum = Number(acc & ((1n << BigInt(csBits)) - 1n));
  if (checksum !== sha256Hash(entropy)[0]! >> (8 - csBits)) {
    entropy.fill(0);
    throw new ValidationError(
      'mnemonic-checksum',
      'recovery phrase checksum mismatch (a word is wrong or out of order)',
    );
  }
  return entropy;
}

export function isValidMnemonic(text: string): boolean {
  try {
    checkMnemonic(text).fill(0);
    return true;
  } catch {
    return false;
  }
}

export function entropyToMnemonic(entropy: Uint8Array): string {
  if (!ENTROPY_LENGTHS.includes(entropy.length)) throw new RangeError('entropy must be 16, 20, 24, 28 or 32 bytes');
  const csBits = entropy.length / 4;
  let acc = 0n;
  for (const byte of entropy) acc = (acc << 8n) | BigInt(byte);
  acc = (acc << BigInt(csBits)) | BigInt(sha256Hash(entropy)[0]! >> (8 - csBits));
  const count = ((entropy.length * 8 + csBits) / 11) | 0;
  const words = new Array<string>(count);
  for (let i = count - 1; i >= 0; i--) {
    words[i] = ENGLISH[Number(acc & 0x7ffn)]!;
    acc >>= 11n;
  }
  return words.join(' ');
}

export function generateMnemonic(count: number = DEFAULT_MNEMONIC_LENGTH): string {
  if (!MNEMONIC_LENGTHS.includes(count)) throw new RangeError(LENGTH_TEXT);
  const entropy = randomBytes((count * 4) / 3);
  try {
    return entropyToMnemonic(entropy);
  } finally {
    entropy.fill(0);
  }
}

// The seed is PBKDF2-HMAC-SHA512 over these, for hosts that run it
// elsewhere (WebCrypto); the phrase is checked first. The caller wipes both.
export const SEED_ROUNDS = 2048;
export function seedInputs(phrase: string, passphrase = ''): { password: Uint8Array; salt: Uint8Array } {
  checkMnemonic(phrase).fill(0);
  return {
    password: utf8Encode(normalizeMnemonic(phrase).normalize('NFKD')),
    salt: utf8Encode('mnemonic' + passphrase.normalize('NFKD')),
  };
}

// The 64-byte wallet seed; the phrase is checked first.
export function mnemonicToSeed(phrase: string, passphrase = ''): Uint8Array {
  const { password, salt } = seedInputs(phrase, passphrase);
  try {
    return pbkdf2(sha512, password, salt, { c: SEED_ROUNDS, dkLen: 64 });
  } finally {
    password.fill(0);
    salt.fill(0);
  }
}
