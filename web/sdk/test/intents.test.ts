import { describe, expect, it } from 'vitest';

import { lockToAddress } from '../src/address.js';
import { toHex, utf8Encode } from '../src/bytes.js';
import { Guard, guardLock } from '../src/guard-nodes.js';
import { taggedHash } from '../src/hash.js';
import { blocksForMinutes, canonicalJson, intentHash, intentText, transactionIntent } from '../src/intents.js';
import { burnLock, encodeLock, makeLock, pubkeyHashLock, type Lock } from '../src/lock.js';
import { keyFromSeed } from '../src/sign.js';
import { computeTxid, issuedAssetId, makeTransaction, NATIVE_ASSET, type TxOutput } from '../src/transaction.js';

const [a, b, c] = [1, 2, 3].map((i) => pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(i))));
const A = a!,
  B = b!,
  C = c!;
const G = guardLock(Guard.and(Guard.addr(A), Guard.after(5)));
const X = new Uint8Array(32).fill(0xcd);
const out = (lock: Lock, amount: number, asset = NATIVE_ASSET): TxOutput => ({ asset, amount: BigInt(amount), lock });
const input = (n: number) => ({ prevout: { txid: new Uint8Array(32).fill(n), vout: n }, sequence: 0xffffffff });
const addr = (l: Lock) => lockToAddress(l, 'crvn');
const short = (s: string) => `${s.slice(0, 8)}\u2026${s.slice(-4)}`;

// Sorting keys with the default comparison (UTF-16 units) and writing with
// JSON.stringify is the intent standard's own rule, written another way.
function standardJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(standardJson).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${standardJson(o[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v);
}

describe('transaction intents', () => {
  const tx = makeTransaction({
    version: 2,
    inputs: [input(1), input(2), input(3)],
    outputs: [out(B, 600), out(A, 70, X), out(C, 50), out(burnLock('ab'), 10), out(G, 800)],
    clawbacks: [2],
    lockTime: 5,
    validUntil: 900,
    memo: utf8Encode('Hi'),
  });
  const spent = [out(A, 1000), out(G, 500), out(C, 70, X)];
  const intent = transactionIntent(tx, spent, 'crvn');

  it('sorts outputs into payments, change and burns against the spent locks', () => {
    expect(intent.from).toEqual([
      { from: addr(A), kind: 'address' },
      { from: addr(G), kind: 'guard' },
    ]);
    expect(intent.spending).toEqual([{ asset: toHex(NATIVE_ASSET), amount: '1500' }]);
    // Change may carry another asset; a lock only a clawed-back input spent is paid.
    expect(intent.change.map((x) => x.output)).toEqual([1, 4]);
    expect(intent.payments.map((x) => [x.output, x.kind])).toEqual([
      [0, 'address'],
      [2, 'address'],
    ]);
    expect(intent.burns).toEqual([{ output: 3, asset: toHex(NATIVE_ASSET), amount: '10', data: 'ab' }]);
    expect(intent.fee).toBe('40');
    expect(intent.clawbacks).toEqual([{ input: 2, from: addr(C), asset: toHex(X), amount: '70' }]);
    expect(intent.guarded_inputs).toEqual([1]);
    expect(intent.memo).toEqual({ hex: '4869', text: 'Hi' });
    expect(intent.txid).toBe(toHex(computeTxid(tx)));
  });

  it('hashes the canonical text of the intent standard', () => {
    expect(canonicalJson(intent)).toBe(standardJson(intent));
    expect(intentHash(intent)).toEqual(taggedHash('intent', utf8Encode(standardJson(intent))));
  });

  it('reads in plain sentences', () => {
    expect(intentText(intent)).toEqual([
      `Transaction ${short(intent.txid)} on crvn`,
      `From ${addr(A)}`,
      `From ${addr(G)} (guarded)`,
      `Pay 0.000006 CRVN to ${addr(B)}`,
      `Pay 0.0000005 CRVN to ${addr(C)}`,
      `Change 70 units of asset ${short(toHex(X))} back to ${addr(A)}`,
      `Change 0.000008 CRVN back to ${addr(G)}`,
      'Burn 0.0000001 CRVN with data ab',
      `Claw back 70 units of asset ${short(toHex(X))} from ${addr(C)}`,
      'Input 1 is guarded: its limits, allowlist and delays apply',
      'Network fee 0.0000004 CRVN',
      'Not valid before block 5',
      'Expires after block 900',
      'Memo: Hi',
      `Intent ${toHex(intentHash(intent))}`,
    ]);
  });

  it('names issued coins, mints and freezes, and lets the caller name assets', () => {
    const t = makeTransaction({
      inputs: [input(4)],
      outputs: [out(A, 150_000_000)],
      issuances: [
        {
          ticker: 'USDX',
          name: 'Test dollar',
          decimals: 2,
          amount: 100_000n,
          maxSupply: 1_000_000n,
          flags: 1,
          metadataHash: new Uint8Array(32),
        },
      ],
      mints: [{ asset: X, amount: 500n }],
      freezes: [
        { asset: X, lock: B, frozen: true },
        { asset: NATIVE_ASSET, lock: makeLock(17, '01'), frozen: false },
      ],
      memo: utf8Encode('a\nb'),
    });
    const i = transactionIntent(t, [out(A, 150_000_005)], 'rcrvn');
    const usdx = toHex(issuedAssetId(t, 0));
    expect(i.issuances[0]).toMatchObject({
      asset: usdx,
      ticker: 'USDX',
      amount: '100000',
      max_supply: '1000000',
      flags: 1,
    });
    const lines = intentText(i, { [toHex(X)]: ['GOLD', 1] });
    const ticket = `lock:${toHex(encodeLock(makeLock(17, '01')))}`;
    expect(lines.slice(2, 9)).toEqual([
      `Change 1.5 CRVN back to ${lockToAddress(A, 'rcrvn')}`,
      'Create coin USDX "Test dollar": 1000 USDX now, maximum 10000 USDX',
      'Mint 50 GOLD',
      `Freeze GOLD at ${lockToAddress(B, 'rcrvn')}`,
      `Unfreeze CRVN at ${ticket}`,
      'Network fee 0.00000005 CRVN',
      `Memo (bytes): ${toHex(utf8Encode('a\nb'))}`,
    ]);
    expect(i.memo).toEqual({ hex: '610a62', text: null });
    expect(intentText(i)[5]).toBe(`Freeze asset ${short(toHex(X))} at ${lockToAddress(B, 'rcrvn')}`);
  });

  it('labels every lock kind and writes locks without an address as hex', () => {
    const ticket = makeLock(17, '02');
    const t = makeTransaction({ inputs: [input(5)], outputs: [out(ticket, 1), out(makeLock(3, '00'.repeat(33)), 1)] });
    const i = transactionIntent(t, [out(A, 2)], 'crvn');
    expect(i.payments.map((p) => [p.to, p.kind])).toEqual([
      [`lock:${toHex(encodeLock(ticket))}`, 'reserved'],
      [addr(makeLock(3, '00'.repeat(33))), 'policy'],
    ]);
    expect(intentText(i).slice(2, 4)).toEqual([
      `Pay 0.00000001 CRVN to lock:${toHex(encodeLock(ticket))} (an unknown lock kind)`,
      `Pay 0.00000001 CRVN to ${addr(makeLock(3, '00'.repeat(33)))} (a policy lock)`,
    ]);
  });

  it('needs one spent output per input', () => {
    expect(() => transactionIntent(tx, spent.slice(1), 'crvn')).toThrow('need one spent output per input');
  });

  it.each([
    [10, 120, 5],
    [1, 120, 1],
    [0, 120, 1],
    [61, 120, 31],
  ])('blocksForMinutes(%i, %i) is %i', (m, s, n) => expect(blocksForMinutes(m, s)).toBe(n));
});
