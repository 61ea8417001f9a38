import { beforeAll, describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { DecodeError } from '../src/errors.js';
import { ISSUER_LOG_CONTEXT, issuerLogDigest, verifyIssuerLog, type IssuerLogEntry } from '../src/issuer-log.js';
import { keyFromSeed, type SigningKey } from '../src/sign.js';

let issuer: SigningKey;
let other: SigningKey;
let log: IssuerLogEntry[];

function buildLog(key: SigningKey, items: Array<Pick<IssuerLogEntry, 'seq' | 'kind' | 'data' | 'at'>>) {
  let prev: Uint8Array = new Uint8Array(32);
  return items.map((item) => {
    const digest = issuerLogDigest(prev, item);
    const entry: IssuerLogEntry = {
      ...item,
      hash: toHex(digest),
      prev_hash: toHex(prev),
      signature: toHex(key.sign(digest, ISSUER_LOG_CONTEXT)),
    };
    prev = digest;
    return entry;
  });
}

beforeAll(() => {
  issuer = keyFromSeed(new Uint8Array(32).fill(7));
  other = keyFromSeed(new Uint8Array(32).fill(8));
  log = buildLog(issuer, [
    { seq: 0, kind: 'issue', data: { ticker: 'USDX', amount: '1000000' }, at: 1_700_000_000 },
    { seq: 1, kind: 'mint', data: { amount: '500' }, at: 1_700_000_100 },
    { seq: 2, kind: 'freeze', data: null, at: 1_700_000_200 },
  ]);
});

const edit = (i: number, patch: Partial<IssuerLogEntry>) => log.map((e, j) => (j === i ? { ...e, ...patch } : e));

describe('verifyIssuerLog', () => {
  it('accepts a good log under the wire-form key and the raw key', () => {
    expect(verifyIssuerLog(log, issuer.publicKeyBytes)).toBe(-1);
    expect(verifyIssuerLog(log, toHex(issuer.publicKey.raw))).toBe(-1);
  });

  it('accepts an empty log', () => {
    expect(verifyIssuerLog([], issuer.publicKeyBytes)).toBe(-1);
  });

  it('reads data in its canonical form whatever its member order', () => {
    const reordered = edit(0, { data: { amount: '1000000', ticker: 'USDX' } });
    expect(verifyIssuerLog(reordered, issuer.publicKeyBytes)).toBe(-1);
  });

  it.each([
    ['second link wrong', () => edit(1, { prev_hash: log[0]!.prev_hash }), 1],
    ['data changed', () => edit(1, { data: { amount: '501' } }), 1],
    ['time changed', () => edit(2, { at: 1_700_000_201 }), 2],
    ['kind changed', () => edit(0, { kind: 'mint' }), 0],
    ['stated hash wrong', () => edit(2, { hash: '00'.repeat(32) }), 2],
    ['signature of another entry', () => edit(1, { signature: log[2]!.signature }), 1],
    ['entry missing', () => [log[0]!, log[2]!], 1],
    ['entries swapped', () => [log[1]!, log[0]!, log[2]!], 0],
    ['entry re-signed by another key', () => buildLog(other, [log[0]!]).concat(log.slice(1)), 0],
  ])('finds the bad entry: %s', (_, make, index) => {
    expect(verifyIssuerLog(make(), issuer.publicKeyBytes)).toBe(index);
  });

  it('refuses a whole log signed by another key at its first entry', () => {
    expect(verifyIssuerLog(log, other.publicKeyBytes)).toBe(0);
  });

  it('accepts hashes written in upper case', () => {
    const upper = log.map((e) => ({ ...e, hash: e.hash.toUpperCase(), prev_hash: e.prev_hash.toUpperCase() }));
    expect(verifyIssuerLog(upper, issuer.publicKeyBytes)).toBe(-1);
  });

  it('raises for an entry that cannot be encoded or a malformed key', () => {
    expect(() => verifyIssuerLog(edit(0, { signature: 'zz' }), issuer.publicKeyBytes)).toThrow(DecodeError);
    expect(() => verifyIssuerLog(edit(0, { seq: -1 }), issuer.publicKeyBytes)).toThrow(RangeError);
    expect(() => verifyIssuerLog(edit(0, { at: 2n ** 64n }), issuer.publicKeyBytes)).toThrow(RangeError);
    expect(() => verifyIssuerLog(log, issuer.publicKeyBytes.subarray(0, 100))).toThrow(DecodeError);
  });
});
