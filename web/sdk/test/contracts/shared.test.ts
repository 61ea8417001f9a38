// The machinery the templates share: the guarded-spend builder and signer,
// memo records, parties given as addresses, and checked height arithmetic.
import { describe, expect, it } from 'vitest';

import { coinAddress, lockToAddress } from '../../src/address.js';
import type { Reader } from '../../src/codec.js';
import { Guard, guardLock } from '../../src/guard-nodes.js';
import { NATIVE_ASSET } from '../../src/transaction.js';
import {
  buildGuardSpend,
  createEscrow,
  createHoldVault,
  encodeHoldMemo,
  escrowMemoBody,
  heightAt,
  holdMemoBody,
  networkOfAddress,
  readEscrowMemo,
  readHoldMemo,
  readMemoRecord,
  signGuardSpend,
  type GuardCoin,
} from '../../src/contracts/index.js';
import { Reader as ByteReader } from '../../src/codec.js';
import { coinAt, FEE_RATE, key, NET, party, verdictAt } from './fixture.js';

const guard = Guard.or(Guard.addr(party('a')), Guard.addr(party('b')));
const lock = guardLock(guard);
const guarded = (amount: bigint, asset = NATIVE_ASSET): GuardCoin => ({ ...coinAt(lock, amount, 10, asset), guard });
const out = (amount: bigint, asset = NATIVE_ASSET) => ({ asset, amount, lock: party('to') });

describe('buildGuardSpend', () => {
  it('takes the fee out of the named output, or leaves the rest to the rest lock', () => {
    const fromOutput = buildGuardSpend({
      coins: [guarded(100_000n)],
      outputs: [out(100_000n)],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
    });
    expect(fromOutput.tx.outputs[0]!.amount).toBe(100_000n - fromOutput.fee);
    expect(fromOutput.tx.version).toBe(1);
    const rest = buildGuardSpend({
      coins: [guarded(100_000n)],
      outputs: [out(1000n)],
      rest: party('back'),
      feeRate: FEE_RATE,
    });
    expect(rest.tx.outputs[1]).toMatchObject({ lock: party('back'), amount: 99_000n - rest.fee });
    const tx = signGuardSpend(rest, key('b'), NET);
    expect(verdictAt(tx, rest.spent, [10], 11)).toBe('ok');
  });

  it('sizes the fee from the guard, the preimages, the delay and the signers', () => {
    const base = { coins: [guarded(100_000n)], outputs: [out(1000n)], rest: party('back'), feeRate: 1000n };
    const plain = buildGuardSpend(base).fee;
    expect(buildGuardSpend({ ...base, preimages: { aa: new Uint8Array(32) } }).fee).toBe(plain + 34n);
    expect(buildGuardSpend({ ...base, delayRecipients: [] }).fee).toBe(plain + 300n);
    expect(buildGuardSpend({ ...base, signers: 2 }).fee).toBeGreaterThan(plain + 3000n);
  });

  it('sets version 2 for an expiry or a sequence', () => {
    const base = { coins: [guarded(1000n)], outputs: [out(1000n)], feeFromOutput: 0, feeRate: 0n };
    expect(buildGuardSpend({ ...base, sequence: 5 }).tx).toMatchObject({ version: 2, validUntil: 0 });
    expect(buildGuardSpend({ ...base, validUntil: 9 }).tx).toMatchObject({ version: 2, validUntil: 9 });
    expect(buildGuardSpend({ ...base, version: 2 }).tx.inputs[0]!.sequence).toBe(0xffffffff);
  });

  it('refuses spends that do not add up', () => {
    const issued = new Uint8Array(32).fill(4);
    const cases: [Parameters<typeof buildGuardSpend>[0], string][] = [
      [{ coins: [], outputs: [out(1n)], feeRate: 0n }, 'nothing-to-spend: no coins'],
      [
        { coins: [{ ...guarded(5n), guard: Guard.addr(party('a')) }], outputs: [out(1n)], feeRate: 0n },
        'foreign-input: a coin does not match its guard',
      ],
      [
        { coins: [guarded(1000n)], outputs: [out(1000n)], feeRate: FEE_RATE },
        'insufficient-funds: the coins hold 1000 CRVN; the outputs and fee need',
      ],
      [
        { coins: [guarded(1000n)], outputs: [out(10n)], feeFromOutput: 0, feeRate: FEE_RATE },
        'insufficient-funds: the fee',
      ],
      [
        {
          coins: [guarded(1000n), guarded(1n, issued)],
          outputs: [out(1n, issued), out(1000n)],
          feeFromOutput: 0,
          feeRate: 0n,
        },
        'insufficient-funds: the fee 0 needs a larger CRVN output',
      ],
      [
        { coins: [guarded(100_000n)], outputs: [out(50_000n)], feeFromOutput: 0, feeRate: FEE_RATE },
        'unbalanced: with feeFromOutput the outputs must spend the native inputs exactly',
      ],
      [
        { coins: [guarded(100_000n)], outputs: [out(1000n)], feeRate: FEE_RATE },
        'unbalanced: leftover CRVN needs a destination',
      ],
    ];
    for (const [req, message] of cases) expect(() => buildGuardSpend(req)).toThrow(message);
  });
});

describe('signGuardSpend', () => {
  it('signs plain inputs beside guarded ones, and names inputs it cannot sign', () => {
    const spend = buildGuardSpend({
      coins: [guarded(50_000n)],
      outputs: [out(50_000n)],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
    });
    const plain = { asset: NATIVE_ASSET, amount: 7n, lock: party('c') };
    const mixed = {
      ...spend,
      tx: {
        ...spend.tx,
        inputs: [...spend.tx.inputs, spend.tx.inputs[0]!],
        outputs: [...spend.tx.outputs, { ...plain, lock: party('to') }],
      },
      spent: [...spend.spent, plain],
    };
    const tx = signGuardSpend(mixed, [key('a'), key('c')], NET);
    expect(verdictAt(tx, mixed.spent, [10, 10], 11)).toBe('ok');
    expect(() => signGuardSpend(mixed, [key('a')], NET)).toThrow('foreign-input: no key for input 1');
    expect(() => signGuardSpend({ ...spend, guards: [] }, [key('a')], NET)).toThrow(
      'foreign-input: no guard for input 0',
    );
  });
});

describe('memo records', () => {
  const memo = encodeHoldMemo({
    vout: 0,
    blocks: 720,
    guardian: party('g'),
    quarantineId: new Uint8Array(32).fill(1),
    payee: party('p'),
    note: new Uint8Array([104, 105]),
  });

  it('reads what was written, and gives nothing for another marker, a short memo or a truncated body', () => {
    expect(readHoldMemo(memo)).toMatchObject({ blocks: 720, guardian: party('g'), note: new Uint8Array([104, 105]) });
    expect(readEscrowMemo(memo)).toBeUndefined();
    expect(readHoldMemo(memo.subarray(0, 3))).toBeUndefined();
    for (const cut of [4, 7, 40, 75]) expect(readHoldMemo(memo.subarray(0, cut))).toBeUndefined();
  });

  it('the body readers refuse a truncated record with the codec message', () => {
    expect(() => holdMemoBody(new ByteReader(memo.subarray(4, 40)))).toThrow('decode-error: truncated: need');
    expect(() => escrowMemoBody(new ByteReader(new Uint8Array([0, 1, 5, 0, 0, 0, 3, 1, 1, 16])))).toThrow(
      'decode-error: pubkey-hash lock payload must be 33 bytes',
    );
  });

  it('passes on errors that are not decoding errors', () => {
    const boom = (_r: Reader) => {
      throw new TypeError('reader bug');
    };
    expect(() => readMemoRecord(memo, 'HLD1', boom)).toThrow('reader bug');
    expect(
      readMemoRecord(memo, 'HLD1', () => {
        throw new RangeError('x');
      }),
    ).toBeUndefined();
  });
});

describe('parties given as addresses', () => {
  it('take the caller network, or the network the prefix names, issued-coin prefixes included', () => {
    const usdx = coinAddress(party('seller'), 'USDX', 'regtest');
    expect(usdx.startsWith('usdx-r1')).toBe(true);
    expect(networkOfAddress(usdx)).toBe('regtest');
    expect(networkOfAddress(coinAddress(party('seller'), 'USDX', 'mainnet'))).toBe('mainnet');
    expect(networkOfAddress(lockToAddress(party('seller'), 'testnet'))).toBe('testnet');
    const e = createEscrow({ buyer: lockToAddress(party('buyer'), 'regtest'), seller: usdx, deadline: 10, amount: 1n });
    expect(e.payments[1].lock).toEqual(party('seller'));
    expect(e.address!.startsWith('rcrvn1')).toBe(true);
  });

  it('refuse addresses of another network than the first', () => {
    expect(() =>
      createHoldVault({ owner: lockToAddress(party('o'), 'regtest'), guardian: lockToAddress(party('g'), 'mainnet') }),
    ).toThrow("bad-address: address is for network 'crvn', expected 'rcrvn'");
    expect(() =>
      createHoldVault({ network: 'mainnet', owner: lockToAddress(party('o'), 'regtest'), guardian: party('g') }),
    ).toThrow('bad-address');
    expect(() => createHoldVault({ owner: party('o'), guardian: party('g') })).toThrow('a network is needed');
  });
});

describe('height arithmetic', () => {
  it('is checked at both ends of the u32 range', () => {
    expect(heightAt(0xfffffffe, 1, 'x')).toBe(0xffffffff);
    expect(() => heightAt(0xffffffff, 1, 'the next block')).toThrow(
      'the next block would be past the largest height 4294967295',
    );
    expect(() => heightAt(0, -1, 'the last block before')).toThrow('would be below height 0');
    expect(() => heightAt(0x100000000, 0, 'a tip')).toThrow('is not a block height');
  });
});
