import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { sha3Hash, taggedHash } from '../src/hash.js';
import { keyFromSeed, verifySignature, type SigningKey } from '../src/sign.js';

interface KeyCase {
  name: string;
  op: 'public_key' | 'verify' | 'tagged_hash';
  scheme: number;
  seed: string;
  public_key_sha3?: string;
  key_id?: string;
  key_hash?: string;
  public_key?: string;
  message?: string;
  context?: string;
  signature?: string;
  valid?: boolean;
  source?: string;
  tag?: string;
  data?: string;
  hash?: string;
}

const { cases } = loadVectors<KeyCase>('keys.json');
const keys = new Map<string, SigningKey>();
const keyOf = (scheme: number, seed: string): SigningKey => {
  const id = `${scheme}/${seed}`;
  let k = keys.get(id);
  if (!k) {
    k = keyFromSeed(seed, { scheme });
    keys.set(id, k);
  }
  return k;
};

describe('keys.json', () => {
  it.each(cases.filter((c) => c.op === 'public_key'))('$name', (c) => {
    const k = keyOf(c.scheme, c.seed);
    expect(toHex(sha3Hash(k.publicKey.raw))).toBe(c.public_key_sha3);
    expect(toHex(sha3Hash(k.publicKeyBytes))).toBe(c.key_id);
    expect(toHex(k.keyHash)).toBe(c.key_hash);
    if (c.public_key) expect(toHex(k.publicKey.raw)).toBe(c.public_key);
  });

  it.each(cases.filter((c) => c.op === 'verify'))('$name', (c) => {
    const k = keyOf(c.scheme, c.seed);
    const ok = verifySignature(k.publicKey, fromHex(c.signature!), fromHex(c.message!), fromHex(c.context!));
    expect(ok).toBe(c.valid);
  });

  it('holds native signatures, including two hedged ones of one message', () => {
    const native = cases.filter((c) => c.op === 'verify' && c.source === 'native');
    expect(new Set(native.map((c) => c.scheme))).toEqual(new Set([1, 2]));
    const tx = native.filter((c) => c.scheme === 1 && c.context === toHex(new TextEncoder().encode('HGNU-QB-g9')));
    expect(tx.length).toBeGreaterThanOrEqual(2);
    expect(tx[0]!.message).toBe(tx[1]!.message);
    expect(tx[0]!.signature).not.toBe(tx[1]!.signature);
  });

  it.each(cases.filter((c) => c.op === 'tagged_hash'))('$name', (c) => {
    expect(toHex(taggedHash(c.tag!, fromHex(c.data!)))).toBe(c.hash);
  });
});
