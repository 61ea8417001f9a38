import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { keyFromSeed, verifySignature } from '../src/sign.js';

interface Case {
  name: string;
  op: 'keygen' | 'sign' | 'verify';
  seed?: string;
  public_key?: string;
  message?: string;
  context?: string;
  signature?: string;
  valid?: boolean;
}

const { cases } = loadVectors<Case>('slhdsa.json');
const byOp = (op: Case['op']) => cases.filter((c) => c.op === op).map((c) => [c.name, c] as const);
const SLH = { scheme: 16 };

describe('SLH-DSA-SHA2-128s vectors', () => {
  it.each(byOp('keygen'))('%s: keyFromSeed gives the same public key', (_, c) => {
    const k = keyFromSeed(c.seed!, SLH);
    expect(toHex(k.publicKey.raw)).toBe(c.public_key);
    expect(toHex(k.publicKeyBytes)).toBe('10' + c.public_key);
  });

  it.each(byOp('sign'))('%s: the deterministic signature verifies', (_, c) => {
    const k = keyFromSeed(c.seed!, SLH);
    const msg = fromHex(c.message!);
    const sig = fromHex(c.signature!);
    expect(verifySignature(k.publicKey, sig, msg, fromHex(c.context!))).toBe(true);
    const other = sig.slice();
    other[100]! ^= 1;
    expect(verifySignature(k.publicKey, other, msg, fromHex(c.context!))).toBe(false);
  });

  it.each(byOp('verify'))('%s', (_, c) => {
    const pk = { scheme: 16 as const, raw: fromHex(c.public_key!) };
    expect(verifySignature(pk, fromHex(c.signature!), fromHex(c.message!), fromHex(c.context!))).toBe(c.valid);
  });
});
