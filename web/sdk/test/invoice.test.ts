import { beforeAll, describe, expect, it } from 'vitest';

import { toBase64, toHex } from '../src/bytes.js';
import { Writer } from '../src/codec.js';
import { DecodeError } from '../src/errors.js';
import { sha3Hash, taggedHash } from '../src/hash.js';
import { INVOICE_CONTEXT, decodeInvoice, preimageMatches } from '../src/invoice.js';
import { keyFromSeed, type SigningKey } from '../src/sign.js';

interface Fields {
  version: number;
  magic: string;
  amountFlag: number;
  amount: bigint;
  description: string;
  created: bigint;
  hints: number;
  payeeKey?: Uint8Array;
  onionKey: Uint8Array;
  trailing: Uint8Array;
  tamper?: (signed: Uint8Array) => void;
}

let payee: SigningKey;
const preimage = new Uint8Array(32).fill(0x55);
const paymentHash = sha3Hash(preimage);

beforeAll(() => {
  payee = keyFromSeed(new Uint8Array(32).fill(3));
});

const base64url = (b: Uint8Array) => toBase64(b).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function invoiceBytes(over: Partial<Fields> = {}): Uint8Array {
  const f: Fields = {
    version: 1,
    magic: 'a77e4a02',
    amountFlag: 1,
    amount: 123_456n,
    description: 'coffee',
    created: 1_700_000_000n,
    hints: 1,
    onionKey: new Uint8Array(1184).fill(9),
    trailing: new Uint8Array(),
    ...over,
  };
  const w = new Writer()
    .u8(f.version)
    .raw(Buffer.from(f.magic, 'hex'))
    .fixed(paymentHash, 32)
    .fixed(new Uint8Array(32).fill(0xaa), 32)
    .fixed(new Uint8Array(32), 32)
    .u8(f.amountFlag);
  if (f.amountFlag === 1) w.u64(f.amount);
  w.varStr(f.description).u64(f.created).u32(3600).u32(40).varint(f.hints);
  for (let i = 0; i < f.hints; i++) {
    w.fixed(new Uint8Array(32).fill(i + 1), 32)
      .fixed(new Uint8Array(32).fill(0xc0 + i), 32)
      .u64(1000n)
      .u32(250)
      .u32(144);
  }
  w.varBytes(f.payeeKey ?? payee.publicKeyBytes).varBytes(f.onionKey);
  const signed = w.finish();
  const signature = payee.sign(taggedHash('corvane/invoice', signed), INVOICE_CONTEXT);
  f.tamper?.(signed);
  return new Writer().raw(signed).varBytes(signature).raw(f.trailing).finish();
}

const invoiceText = (over: Partial<Fields> = {}) => 'duvuvevovo:' + base64url(invoiceBytes(over));

describe('decodeInvoice', () => {
  it('reads every field of a signed invoice', () => {
    const inv = decodeInvoice(invoiceText());
    expect(inv).toEqual({
      networkMagic: 'a77e4a02',
      paymentHash: toHex(paymentHash),
      paymentSecret: 'aa'.repeat(32),
      asset: '00'.repeat(32),
      amount: 123_456n,
      description: 'coffee',
      created: 1_700_000_000n,
      expirySecs: 3600,
      expiresAt: 1_700_003_600n,
      minFinalExpiry: 40,
      routeHints: [{ node: '01'.repeat(32), channel: 'c0'.repeat(32), feeBase: 1000n, feePpm: 250, cltvDelta: 144 }],
      payee: toHex(sha3Hash(payee.publicKeyBytes)),
      payeeOnionKey: new Uint8Array(1184).fill(9),
    });
  });

  it('keeps a creation time above 2^53 exact, and its expiry too', () => {
    const inv = decodeInvoice(invoiceText({ created: 2n ** 64n - 3601n }));
    expect(inv.created).toBe(2n ** 64n - 3601n);
    expect(inv.expiresAt).toBe(2n ** 64n - 1n);
  });

  it('leaves the amount absent when the flag is 0', () => {
    const inv = decodeInvoice(invoiceText({ amountFlag: 0 }));
    expect('amount' in inv).toBe(false);
  });

  it('accepts four route hints, padding and blanks around the text', () => {
    expect(decodeInvoice(invoiceText({ hints: 4 })).routeHints).toHaveLength(4);
    const bytes = invoiceBytes({ description: 'ab' });
    const padded = toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_');
    expect(padded.endsWith('=')).toBe(true);
    expect(decodeInvoice(`\n duvuvevovo:${padded} \n`).description).toBe('ab');
  });

  it.each<[string, () => string, string]>([
    ['another scheme', () => invoiceText().replace('duvuvevovo:', 'bitcoin:'), 'not a corvanepay: invoice'],
    ['upper-case scheme', () => invoiceText().replace('duvuvevovo:', 'DUVUVEVOVO:'), 'not a corvanepay: invoice'],
    ['standard base64 characters', () => 'duvuvevovo:' + toBase64(invoiceBytes()), 'invoice is not base64url'],
    ['a blank inside', () => invoiceText().replace(/^(.{40})/, '$1 '), 'invoice is not base64url'],
    ['a length that no bytes have', () => 'duvuvevovo:AAAAA', 'invoice is not base64url'],
    ['three padding characters', () => 'duvuvevovo:AA===', 'invoice is not base64url'],
    ['version 2', () => invoiceText({ version: 2 }), 'unknown invoice version'],
    ['amount flag 2', () => invoiceText({ amountFlag: 2 }), 'bad amount flag'],
    ['five route hints', () => invoiceText({ hints: 5 }), 'varint 5 exceeds limit 4'],
    ['a 257-byte description', () => invoiceText({ description: 'x'.repeat(257) }), 'varint 257 exceeds limit 256'],
    ['an oversized onion key', () => invoiceText({ onionKey: new Uint8Array(1185) }), 'varint 1185 exceeds limit 1184'],
    [
      'a malformed payee key',
      () => invoiceText({ payeeKey: new Uint8Array([1, 2, 3]) }),
      'scheme 1 public key must be 1952 bytes',
    ],
    ['a byte after the signature', () => invoiceText({ trailing: new Uint8Array([0]) }), '1 trailing bytes'],
    [
      'a changed amount',
      () => invoiceText({ tamper: (s) => void (s[102]! ^= 1) }),
      'invoice signature does not verify',
    ],
    ['a changed network', () => invoiceText({ tamper: (s) => void (s[1]! ^= 1) }), 'invoice signature does not verify'],
    ['nothing after the scheme', () => 'duvuvevovo:', 'truncated: need 1 bytes at offset 0'],
  ])('refuses %s', (_, make, message) => {
    let caught: unknown;
    try {
      decodeInvoice(make());
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(DecodeError);
    expect((caught as Error).message).toBe(`decode-error: ${message}`);
  });
});

describe('preimageMatches', () => {
  it.each([
    [toHex(paymentHash), toHex(preimage), true],
    [toHex(paymentHash).toUpperCase(), toHex(preimage).toUpperCase(), true],
    [toHex(paymentHash), '00'.repeat(32), false],
    [toHex(paymentHash), 'not hex', false],
    ['', '', false],
  ])('%s / %s', (hash, pre, want) => {
    expect(preimageMatches(hash, pre)).toBe(want);
  });
});
