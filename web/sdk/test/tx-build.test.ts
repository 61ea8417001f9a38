import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { InsufficientFundsError, ValidationError } from '../src/errors.js';
import { checkGuardWitness } from '../src/guard-eval.js';
import { Guard, encodeGuard, guardLock } from '../src/guard-nodes.js';
import { createKeychain, keychainFromMnemonic } from '../src/keychain.js';
import { SignatureScheme } from '../src/keys.js';
import { makeLock, makeMultisig, multisigLock, pubkeyHashLock, type Lock } from '../src/lock.js';
import { mnemonicToSeed } from '../src/mnemonic.js';
import { NETWORKS } from '../src/networks.js';
import { Policy, policyLock } from '../src/policy.js';
import { signatureHash } from '../src/sighash.js';
import {
  assetControlId,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type Transaction,
  type TxOutput,
} from '../src/transaction.js';
import { buildTransaction, type Coin } from '../src/tx-builder.js';
import { buildCpfp, buildFeeBump, feeOf, signTransaction } from '../src/tx-sign.js';
import {
  estimateTxBytes,
  fallbackInputBytes,
  feeForBytes,
  guardInputBytes,
  multisigInputBytes,
  singleKeyInputBytes,
} from '../src/tx-size.js';
import { checkLockWitness } from '../src/witness.js';
import { key, txidOf } from './pst-fixture.js';

const ISSUED = new Uint8Array(32).fill(0xab);
const OTHER = new Uint8Array(32).fill(0xcd);
const change = pubkeyHashLock(key(9));
const shop = pubkeyHashLock(key(8));

function coinOf(
  n: number,
  amount: bigint,
  lock: Lock = pubkeyHashLock(key(0)),
  asset: Uint8Array = NATIVE_ASSET,
): Coin {
  return { outpoint: { txid: txidOf(0x40 + n), vout: n }, output: { asset, amount, lock } };
}

function caught(f: () => unknown): Error {
  try {
    f();
  } catch (e) {
    return e as Error;
  }
  throw new Error('expected a failure');
}

// Bytes an input adds to the signed transaction: outpoint, sequence, witness.
function inputBytes(tx: Transaction, i: number): number {
  const stack = tx.witnesses[i]!;
  const v = (n: number) => (n < 0xfd ? 1 : n <= 0xffff ? 3 : 5);
  return 40 + v(stack.length) + stack.reduce((s, item) => s + v(item.length) + item.length, 0);
}

describe('fees and sizes', () => {
  it('rounds fees up', () => {
    expect(feeForBytes(1, 1)).toBe(1n);
    expect(feeForBytes(1000, 1000)).toBe(1000n);
    expect(feeForBytes(1001, 1000)).toBe(1001n);
    expect(feeForBytes(0, 5000)).toBe(0n);
  });

  it('prices a signed input as the wire form weighs it', () => {
    expect(singleKeyInputBytes()).toBe(5309);
    expect(fallbackInputBytes()).toBe(5399);
    for (const scheme of [SignatureScheme.ML_DSA_65, SignatureScheme.ML_DSA_87]) {
      const k = createKeychain(new Uint8Array(32).fill(3), { network: 'regtest', scheme });
      const spent: TxOutput[] = [
        { asset: NATIVE_ASSET, amount: 5n, lock: k.lock(0) },
        { asset: NATIVE_ASSET, amount: 5n, lock: k.fallbackLock(0) },
      ];
      const tx = makeTransaction({
        inputs: [0, 1].map((vout) => ({ prevout: { txid: txidOf(7), vout }, sequence: 0xffffffff })),
        outputs: [{ asset: NATIVE_ASSET, amount: 9n, lock: change }],
      });
      const signed = signTransaction(tx, spent, [k.key(0)], 'regtest', { guards: [k.fallbackGuard(0)] });
      expect(inputBytes(signed, 0)).toBe(singleKeyInputBytes(scheme));
      // The estimate counts full-width lengths for the inner witness.
      expect(fallbackInputBytes(scheme) - inputBytes(signed, 1)).toBeGreaterThanOrEqual(0);
      expect(fallbackInputBytes(scheme) - inputBytes(signed, 1)).toBeLessThan(12);
    }
  });

  it('never prices a multisig or guard input below what it weighs', () => {
    const ms = makeMultisig(2, [key(1), key(2), key(3)]);
    const tx = makeTransaction({
      inputs: [{ prevout: { txid: txidOf(8), vout: 0 }, sequence: 0xffffffff }],
      outputs: [],
    });
    const signed = signTransaction(
      tx,
      [{ asset: NATIVE_ASSET, amount: 1n, lock: multisigLock(ms) }],
      [key(1), key(2)],
      'regtest',
      { redeem: [ms] },
    );
    const real = inputBytes(signed, 0);
    expect(multisigInputBytes(2, 3)).toBeGreaterThanOrEqual(real);
    expect(multisigInputBytes(2, 3) - real).toBeLessThan(100);
    const g = Guard.or(Guard.key(key(1).publicKey), Guard.key(key(2).publicKey));
    const gs = signTransaction(tx, [{ asset: NATIVE_ASSET, amount: 1n, lock: guardLock(g) }], [key(1)], 'regtest', {
      guards: [g],
    });
    const estimate = guardInputBytes(encodeGuard(g).length, 2, 1);
    expect(estimate).toBeGreaterThanOrEqual(inputBytes(gs, 0));
  });

  it('estimates a whole transaction no smaller than its signed form', () => {
    const built = buildTransaction({
      coins: [coinOf(0, 100_000n), coinOf(1, 100_000n)],
      payments: [{ lock: shop, amount: 150_000n }],
      change,
      feeRate: 1000,
    });
    const signed = signTransaction(built.tx, built.spent, [key(0)], 'regtest');
    const real = encodeTransaction(signed).length;
    const estimate = estimateTxBytes(2, 2);
    expect(estimate).toBeGreaterThanOrEqual(real);
    // Only the fixed-width counts of the estimate differ from a small real one.
    expect(estimate - real).toBe(8);
  });
});

describe('buildTransaction', () => {
  const fee1 = feeForBytes(estimateTxBytes(1, 2), 1000);

  it('takes coins in the given order and returns the change last', () => {
    const { tx, spent } = buildTransaction({
      coins: [coinOf(0, 50_000n), coinOf(1, 100_000_000n)],
      payments: [{ lock: shop, amount: 1000n }],
      change,
      feeRate: 1000,
    });
    expect(tx.inputs.map((i) => i.prevout.vout)).toEqual([0]);
    expect(tx.outputs.map((o) => o.amount)).toEqual([1000n, 50_000n - 1000n - fee1]);
    expect(feeOf(tx, spent)).toBe(fee1);
    expect(tx.version).toBe(1);
  });

  it('leaves out a change of zero', () => {
    const { tx } = buildTransaction({
      coins: [coinOf(0, 1000n + fee1)],
      payments: [{ lock: shop, amount: 1000n }],
      change,
      feeRate: 1000,
    });
    expect(tx.outputs).toHaveLength(1);
  });

  it('selects one need per issued coin and still pays the fee in the native coin', () => {
    const coins = [coinOf(0, 700n, undefined, ISSUED), coinOf(1, 700n, undefined, ISSUED), coinOf(2, 90_000n)];
    const { tx } = buildTransaction({
      coins,
      payments: [
        { lock: shop, amount: 500n, asset: ISSUED },
        { lock: shop, amount: 600n, asset: ISSUED },
      ],
      change,
      feeRate: 1000,
    });
    expect(tx.inputs.map((i) => i.prevout.vout)).toEqual([0, 1, 2]);
    const issuedChange = tx.outputs.filter((o) => toHex(o.asset) === toHex(ISSUED) && o.lock === change);
    expect(issuedChange.map((o) => o.amount)).toEqual([300n]);
  });

  it('names the shortfall', () => {
    const e1 = caught(() =>
      buildTransaction({
        coins: [coinOf(0, 700n, undefined, ISSUED)],
        payments: [{ lock: shop, amount: 500n, asset: ISSUED }],
        change,
        feeRate: 1000,
      }),
    );
    expect(e1).toBeInstanceOf(InsufficientFundsError);
    expect(e1.message).toBe(`insufficient-funds: CRVN: have 0, need ${feeForBytes(estimateTxBytes(1, 3), 1000)}`);
    // The fee coin and the paid coin are told apart by id, not by the message.
    expect((e1 as InsufficientFundsError).asset).toBe(toHex(NATIVE_ASSET));
    const e2 = caught(() =>
      buildTransaction({
        coins: [coinOf(0, 400n, undefined, ISSUED)],
        payments: [{ lock: shop, amount: 500n, asset: ISSUED }],
        change,
        feeRate: 1000,
      }),
    );
    expect(e2.message).toBe('insufficient-funds: asset abababababab\u2026: have 400, need 500');
    expect((e2 as InsufficientFundsError).asset).toBe(toHex(ISSUED));
  });

  it('takes a native coin beyond clawback coins that already cover everything', () => {
    const clawed = coinOf(5, 1_000_000n, pubkeyHashLock(key(3)), OTHER);
    const { tx } = buildTransaction({
      coins: [coinOf(0, 1_000_000n), coinOf(6, 1n, undefined, assetControlId(OTHER))],
      payments: [],
      change,
      feeRate: 1000,
      clawbackCoins: [clawed],
    });
    expect(tx.clawbacks).toEqual([0]);
    expect(tx.inputs.map((i) => i.prevout.vout)).toEqual([5, 6, 0]);
  });

  it('refuses malformed requests', () => {
    const base = { coins: [coinOf(0, 10n)], change: change as Lock | string, feeRate: 1000 };
    expect(caught(() => buildTransaction({ ...base, payments: [{ lock: shop, amount: 0n }] })).message).toBe(
      'payment amounts must be positive',
    );
    expect(caught(() => buildTransaction({ ...base, payments: [{ amount: 5n }] })).message).toBe(
      'payment needs a lock or an address',
    );
    expect(
      caught(() => buildTransaction({ ...base, change: 'rcrvn1xyz', payments: [{ lock: shop, amount: 5n }] })).message,
    ).toBe('network is required to decode addresses');
    expect(
      caught(() => buildTransaction({ ...base, feeRate: 10n ** 12n, payments: [{ lock: shop, amount: 5n }] })).message,
    ).toMatch(/above the ceiling/);
  });

  it('grows to version 2 and 4 bytes with an expiry; issuances pay at least the network fee', () => {
    const coins = [coinOf(0, 100n * 100_000_000n)];
    const plain = buildTransaction({ coins, payments: [{ lock: shop, amount: 1000n }], change, feeRate: 1000 });
    const expiring = buildTransaction({
      coins,
      payments: [{ lock: shop, amount: 1000n }],
      change,
      feeRate: 1000,
      validUntil: 500,
    });
    expect(expiring.tx.version).toBe(2);
    expect(feeOf(expiring.tx, expiring.spent) - feeOf(plain.tx, plain.spent)).toBe(4n);
    const issuing = buildTransaction({
      coins,
      payments: [],
      change,
      feeRate: 1000,
      network: NETWORKS.mainnet,
      issuances: [{ ticker: 'GOLD', name: 'Gold', amount: 1000n, flags: 1 }],
    });
    expect(feeOf(issuing.tx, issuing.spent)).toBe(NETWORKS.mainnet.assetIssuanceFee);
    expect(issuing.tx.outputs.slice(-2).map((o) => o.amount)).toEqual([1000n, 1n]);
  });
});

describe('signTransaction', () => {
  const ms = makeMultisig(2, [key(1), key(2), key(3)]);
  const tx = makeTransaction({
    inputs: [{ prevout: { txid: txidOf(9), vout: 0 }, sequence: 0xffffffff }],
    outputs: [{ asset: NATIVE_ASSET, amount: 1n, lock: change }],
  });
  const spentBy = (lock: Lock): TxOutput[] => [{ asset: NATIVE_ASSET, amount: 10n, lock }];

  it('a 2-of-3 with all three keys signs with the first two in the multisig order', () => {
    const signed = signTransaction(tx, spentBy(multisigLock(ms)), [key(3), key(2), key(1)], 'regtest', {
      redeem: [ms],
    });
    const w = signed.witnesses[0]!;
    expect(w.map((x) => x.length > 0)).toEqual([true, true, true, false]);
    checkLockWitness(multisigLock(ms), w, signatureHash(signed, 0, spentBy(multisigLock(ms)), 'regtest'));
  });

  it('policies, guards and keys sign from what is given', () => {
    const policy = Policy.thresh(2, [
      Policy.key(key(1).publicKey),
      Policy.key(key(2).publicKey),
      Policy.key(key(3).publicKey),
    ]);
    const p = signTransaction(tx, spentBy(policyLock(policy)), [key(2), key(3)], 'regtest', { redeem: [policy] });
    expect(p.witnesses[0]).toHaveLength(4);
    const g = Guard.and(Guard.key(key(4).publicKey), Guard.limit(NATIVE_ASSET, 100n));
    const gs = signTransaction(tx, spentBy(guardLock(g)), [key(4)], 'regtest', { guards: [g] });
    const h = signatureHash(gs, 0, spentBy(guardLock(g)), 'regtest');
    checkGuardWitness(guardLock(g), gs.witnesses[0]!, {
      sighash: h,
      lockTime: 0,
      txVersion: 1,
      sequence: 0xffffffff,
      lock: guardLock(g),
      outputs: gs.outputs,
      spent: spentBy(guardLock(g)),
      validUntil: 0,
    });
  });

  it.each([
    ['no key', () => signTransaction(tx, spentBy(pubkeyHashLock(key(1))), [key(2)], 'regtest'), 'no key for input 0'],
    [
      'no multisig',
      () => signTransaction(tx, spentBy(multisigLock(ms)), [key(1)], 'regtest'),
      'no policy for input 0 (pass it in options.redeem)',
    ],
    [
      'too few keys',
      () => signTransaction(tx, spentBy(multisigLock(ms)), [key(1)], 'regtest', { redeem: [ms] }),
      'input 0: need 2 signing keys from the policy, have 1',
    ],
    [
      'no guard',
      () => signTransaction(tx, spentBy(guardLock(Guard.key(key(1).publicKey))), [key(1)], 'regtest'),
      'no guard for input 0 (pass it in options.guards)',
    ],
    [
      'a burn',
      () => signTransaction(tx, spentBy(makeLock(0, new Uint8Array())), [key(1)], 'regtest'),
      'input 0: cannot spend lock kind 0',
    ],
    ['a spent list short', () => signTransaction(tx, [], [key(1)], 'regtest'), 'spent outputs must match inputs'],
  ])('refuses %s', (_what, f, message) => {
    expect(caught(f).message).toBe(message);
  });

  it('refuses a policy or guard the keys cannot satisfy', () => {
    const policy = Policy.and(Policy.key(key(1).publicKey), Policy.key(key(2).publicKey));
    const e = caught(() => signTransaction(tx, spentBy(policyLock(policy)), [key(1)], 'regtest', { redeem: [policy] }));
    expect(e).toBeInstanceOf(ValidationError);
    expect(e.message).toBe('policy-unsatisfied: input 0: no branch of the spending policy is satisfiable');
    const g = Guard.key(key(1).publicKey);
    expect(caught(() => signTransaction(tx, spentBy(guardLock(g)), [key(2)], 'regtest', { guards: [g] })).message).toBe(
      'guard-unsatisfied: these keys cannot satisfy the guard for this transaction',
    );
  });
});

describe('fee bump and CPFP', () => {
  const payer = pubkeyHashLock(key(0));
  const original = buildTransaction({
    coins: [coinOf(0, 200_000n)],
    payments: [{ lock: shop, amount: 10_000n }],
    change,
    feeRate: 1000,
  });
  const signed = signTransaction(original.tx, original.spent, [key(0)], 'regtest');

  it('covers a higher fee from the change first', () => {
    const bump = buildFeeBump({
      tx: signed,
      spent: original.spent,
      feeRate: 2000,
      change,
      coins: [coinOf(3, 50_000n, payer)],
    });
    expect(bump.tx.inputs).toHaveLength(1);
    expect(bump.tx.outputs[0]!.lock).toEqual(shop);
    expect(bump.tx.outputs.at(-1)!.lock).toEqual(change);
    expect(feeOf(bump.tx, bump.spent)).toBeGreaterThan(feeOf(signed, original.spent));
  });

  it('takes extra native coins in order when the change is too small', () => {
    const tight = buildTransaction({
      coins: [coinOf(0, 10_000n + 5482n)],
      payments: [{ lock: shop, amount: 10_000n }],
      change,
      feeRate: 1000,
    });
    expect(tight.tx.outputs).toHaveLength(1);
    const bump = buildFeeBump({
      tx: tight.tx,
      spent: tight.spent,
      feeRate: 1000,
      change,
      coins: [coinOf(4, 7n, payer, ISSUED), coinOf(5, 100_000n, payer), coinOf(6, 100_000n, payer)],
    });
    expect(bump.tx.inputs.map((i) => i.prevout.vout)).toEqual([0, 5]);
    expect(() => buildFeeBump({ tx: tight.tx, spent: tight.spent, feeRate: 1000, change, coins: [] })).toThrow(
      /bump needs \d+ more CRVN/,
    );
  });

  it('pays strictly more than the old fee for the same size', () => {
    const tx = makeTransaction({
      inputs: [{ prevout: { txid: txidOf(1), vout: 0 }, sequence: 0xffffffff }],
      outputs: [{ asset: NATIVE_ASSET, amount: 99_000n, lock: shop }],
    });
    const spent = [{ asset: NATIVE_ASSET, amount: 100_000n, lock: payer }];
    const bump = buildFeeBump({
      tx,
      spent,
      feeRate: 0,
      minRelayFeePerKb: 0,
      change,
      coins: [coinOf(2, 100_000n, payer)],
    });
    expect(feeOf(bump.tx, bump.spent)).toBeGreaterThanOrEqual(1001n);
  });

  it('a child pays at least its own size, and cannot spend what it cannot pay', () => {
    const childSize = estimateTxBytes(1, 1);
    const cpfp = buildCpfp({ parent: signed, vout: 1, parentFee: 10n ** 9n, feeRate: 1000, change });
    expect(feeOf(cpfp.tx, cpfp.spent)).toBe(feeForBytes(childSize, 1000));
    expect(cpfp.tx.inputs[0]!.prevout.vout).toBe(1);
    expect(caught(() => buildCpfp({ parent: signed, vout: 7, parentFee: 0n, feeRate: 1000, change })).message).toBe(
      'parent output does not exist',
    );
    const dust = makeTransaction({
      inputs: signed.inputs,
      outputs: [{ asset: NATIVE_ASSET, amount: 10n, lock: payer }],
      witnesses: signed.witnesses,
    });
    expect(caught(() => buildCpfp({ parent: dust, vout: 0, parentFee: 0n, feeRate: 1000, change })).message).toMatch(
      /^insufficient-funds: output 10 cannot pay child fee/,
    );
  });
});

describe('keychain', () => {
  const seed = new Uint8Array(64).fill(7);

  it('derives each key once, at the account paths', () => {
    const k = createKeychain(seed, { network: 'regtest', account: 2 });
    expect(k.key(3, 1)).toBe(k.key(3, 1));
    expect(k.path(3, 1)).toBe("m/9000'/0'/2'/1'/3'");
    expect(k.origin(3, 1).path).toEqual([9000, 0, 2, 1, 3]);
    expect(k.address(0)).toMatch(/^rcrvn1/);
    expect(k.addresses(2)).toEqual([k.address(0), k.address(1), k.address(0, 1), k.address(1, 1)]);
    expect(k.fallbackKey(0).scheme).toBe(SignatureScheme.SLH_DSA_SHA2_128S);
    expect(k.fallbackLock(0)).toEqual(
      guardLock(Guard.or(Guard.addr(k.lock(0)), Guard.addr(pubkeyHashLock(k.fallbackKey(0))))),
    );
    expect([...k.signingKeys(1).keys()]).toEqual([toHex(k.lock(0).payload), toHex(k.lock(0, 1).payload)]);
    expect(caught(() => k.key(2 ** 31)).message).toBe('index must be < 2^31 (all derivation is hardened)');
  }, 30_000);

  it('from a recovery phrase equals the keychain of its seed', () => {
    const phrase = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
    const a = keychainFromMnemonic(phrase, { network: 'regtest', passphrase: 'x' });
    const b = createKeychain(mnemonicToSeed(phrase, 'x'), { network: 'regtest' });
    expect(a.address(0)).toBe(b.address(0));
  });
});
