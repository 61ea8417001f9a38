import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { HdKey } from '../src/hd.js';
import {
  APPROVAL_CONTEXT,
  APPROVAL_KEY_PATH,
  SIGNER_KEY_PATH,
  deriveKey,
  encodeApproval,
  signApproval,
  signerKeyHex,
  type ApprovalFields,
} from '../src/hosted-signer.js';
import { decodePublicKey } from '../src/keys.js';
import { verifySignature } from '../src/sign.js';

interface ApprovalCase {
  name: string;
  seed: string;
  kind: 'payment' | 'spend';
  payment_hash?: string;
  asset?: string;
  amount: string;
  now: string;
  ttl_secs: number;
  nonce: string;
  expires_at: string;
  approval: string;
  approval_key: string;
  signer_key: string;
  signature: string;
}

const { cases } = loadVectors<ApprovalCase>('approvals.json');

const fieldsOf = (c: ApprovalCase): ApprovalFields =>
  c.kind === 'payment'
    ? { kind: 'payment', paymentHash: c.payment_hash!, maxAmount: c.amount }
    : { kind: 'spend', asset: c.asset!, amount: BigInt(c.amount) };

const SEED = new Uint8Array(64).fill(9);
const HASH = 'ab'.repeat(32);
const NONCE = new Uint8Array(16).fill(1);

describe('hosted-signer keys and approvals against the shared vectors', () => {
  it.each(cases)('$name', (c) => {
    expect(signerKeyHex(c.seed)).toBe(c.signer_key);
    const key = deriveKey(fromHex(c.seed), APPROVAL_KEY_PATH);
    expect(toHex(key.publicKeyBytes)).toBe(c.approval_key);

    const signed = signApproval(c.seed, fieldsOf(c), {
      now: Number(c.now),
      ttlSecs: c.ttl_secs,
      nonce: fromHex(c.nonce),
    });
    expect(signed.approval).toBe(c.approval);
    const pub = decodePublicKey(c.approval_key);
    // Ours verifies under the vector's key, and the vector's signature under ours.
    expect(verifySignature(pub, fromHex(signed.signature), fromHex(signed.approval), APPROVAL_CONTEXT)).toBe(true);
    expect(verifySignature(key.publicKey, fromHex(c.signature), fromHex(c.approval), APPROVAL_CONTEXT)).toBe(true);
    expect(verifySignature(pub, fromHex(signed.signature), fromHex(signed.approval), 'HGNU-QB-g9')).toBe(false);
  });
});

describe('encodeApproval', () => {
  it('lays out a payment and a spend in 66 bytes', () => {
    const pay = encodeApproval({
      kind: 'payment',
      paymentHash: HASH,
      maxAmount: 5,
      expiresAt: 1_700_000_600n,
      nonce: NONCE,
    });
    expect(pay).toHaveLength(66);
    expect(toHex(pay)).toBe('0101' + HASH + '0500000000000000' + '58f3536500000000' + '01'.repeat(16));
    const spend = encodeApproval({ kind: 'spend', asset: '00'.repeat(32), amount: '7', expiresAt: 1, nonce: NONCE });
    expect(spend[1]).toBe(2);
    // Any kind other than "payment" is a spend.
    expect(encodeApproval({ kind: 'other', asset: '00'.repeat(32), amount: 7n, expiresAt: 1, nonce: NONCE })).toEqual(
      spend,
    );
  });

  it.each<[string, () => Uint8Array, string]>([
    [
      'a short nonce',
      () =>
        encodeApproval({ kind: 'payment', paymentHash: HASH, maxAmount: 1, expiresAt: 1, nonce: new Uint8Array(15) }),
      'nonce must be 16 bytes',
    ],
    [
      'a short hash',
      () => encodeApproval({ kind: 'payment', paymentHash: 'ab', maxAmount: 1, expiresAt: 1, nonce: NONCE }),
      'paymentHash must be 32 bytes of hex',
    ],
    [
      'a hash that is not hex',
      () => encodeApproval({ kind: 'payment', paymentHash: 'zz'.repeat(32), maxAmount: 1, expiresAt: 1, nonce: NONCE }),
      'paymentHash must be 32 bytes of hex',
    ],
    [
      'a bad asset',
      () => encodeApproval({ kind: 'spend', asset: '00', amount: 1, expiresAt: 1, nonce: NONCE }),
      'asset must be 32 bytes of hex',
    ],
    [
      'an amount of 2^64',
      () => encodeApproval({ kind: 'spend', asset: HASH, amount: 2n ** 64n, expiresAt: 1, nonce: NONCE }),
      'u64 out of range',
    ],
    [
      'a negative amount',
      () => encodeApproval({ kind: 'spend', asset: HASH, amount: -1, expiresAt: 1, nonce: NONCE }),
      'u64 out of range',
    ],
    [
      'an unsafe number',
      () => encodeApproval({ kind: 'spend', asset: HASH, amount: 2 ** 60, expiresAt: 1, nonce: NONCE }),
      'u64 out of range',
    ],
    [
      'a fraction',
      () => encodeApproval({ kind: 'spend', asset: HASH, amount: 1, expiresAt: 1.5, nonce: NONCE }),
      'u64 out of range',
    ],
    [
      'an amount text that is no number',
      () => encodeApproval({ kind: 'spend', asset: HASH, amount: 'ten', expiresAt: 1, nonce: NONCE }),
      'u64 out of range',
    ],
  ])('refuses %s', (_name, run, message) => {
    expect(run).toThrow(new RangeError(message));
  });
});

describe('signApproval', () => {
  const pay: ApprovalFields = { kind: 'payment', paymentHash: HASH, maxAmount: 10 };

  it('expires after the default life, written little-endian at bytes 42 to 49', () => {
    const { approval } = signApproval(SEED, pay, { now: 1_700_000_000, nonce: NONCE });
    const bytes = fromHex(approval);
    expect(new DataView(bytes.buffer).getBigUint64(42, true)).toBe(1_700_000_600n);
  });

  it.each([0, -5, 3601, 1.5, Number.NaN])('refuses the life %s', (ttlSecs) => {
    expect(() => signApproval(SEED, pay, { ttlSecs })).toThrow(new RangeError('ttlSecs must be 1\u20133600'));
  });

  it('accepts the longest life', () => {
    const { approval } = signApproval(SEED, pay, { ttlSecs: 3600, now: 10n, nonce: NONCE });
    expect(new DataView(fromHex(approval).buffer).getBigUint64(42, true)).toBe(3610n);
  });

  it('gives two approvals of one payment fresh nonces, both verifying', () => {
    const a = signApproval(SEED, pay);
    const b = signApproval(SEED, pay);
    expect(a.approval.slice(100)).not.toBe(b.approval.slice(100));
    const key = deriveKey(SEED, APPROVAL_KEY_PATH).publicKey;
    for (const s of [a, b])
      expect(verifySignature(key, fromHex(s.signature), fromHex(s.approval), APPROVAL_CONTEXT)).toBe(true);
  });

  it('signs with the approval key, not the signer key', () => {
    const s = signApproval(SEED, pay, { nonce: NONCE });
    const signer = deriveKey(SEED, SIGNER_KEY_PATH).publicKey;
    expect(verifySignature(signer, fromHex(s.signature), fromHex(s.approval), APPROVAL_CONTEXT)).toBe(false);
  });

  it('refuses a seed of the wrong size', () => {
    expect(() => signApproval(new Uint8Array(15), pay)).toThrow(new RangeError('master seed must be 16..64 bytes'));
  });
});

describe('deriveKey', () => {
  it('gives the key of the hardened derivation and leaves the seed alone', () => {
    const seed = new Uint8Array(32).fill(4);
    const key = deriveKey(seed, [9000, 2, 1]);
    expect(key.publicKeyBytes).toEqual(HdKey.master(seed).derive(APPROVAL_KEY_PATH).privateKey().publicKeyBytes);
    expect(seed).toEqual(new Uint8Array(32).fill(4));
    expect(signerKeyHex(seed)).toHaveLength(3906);
  });
});
