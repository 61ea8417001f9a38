// The templates whose payments wait: hold vault, recovery and cooling-off
// vault. Each pending payment is made, recognised, and then stopped or
// cancelled up to the last block of its window and claimed from the next.
import { describe, expect, it } from 'vitest';

import { windowPreimages } from '../../src/guard-markers.js';
import { guardLock } from '../../src/guard-nodes.js';
import { pstSign } from '../../src/pst-ops.js';
import { NATIVE_ASSET, type Transaction, type TxOutput } from '../../src/transaction.js';
import {
  buildGuardSpend,
  contractPst,
  coolingClaim,
  coolingPay,
  coolingQuarantineRelease,
  coolingStop,
  createCoolingVault,
  createHoldVault,
  createRecovery,
  decodeCoolingSpend,
  decodeHold,
  decodeRecovery,
  holdClaim,
  holdPay,
  holdQuarantineRelease,
  holdStop,
  pstFinalizeContract,
  recordCoin,
  recoveryCancel,
  recoveryClaim,
  recoveryStart,
  signGuardSpend,
  type GuardSpend,
} from '../../src/contracts/index.js';
import { around, coinAt, FEE_RATE, key, NET, party, verdictAt } from './fixture.js';

const C = 2000; // the height that confirms each pending payment

// The spend's transaction as the chain would carry it: a contract record
// points at output 0 of it.
function confirmed<T>(tx: Transaction, decode: (t: Transaction) => T | undefined): T & { height: number } {
  const rec = decode(tx);
  expect(rec).toBeDefined();
  return { ...rec!, height: C };
}

describe('hold vault', () => {
  const vault = createHoldVault({
    network: NET,
    owner: party('owner'),
    guardian: party('guardian'),
    blocks: 10,
    quarantineBlocks: 50,
  });

  function paid(): { tx: Transaction; spend: GuardSpend } {
    const spend = holdPay(vault, {
      to: party('payee'),
      amount: 300_000n,
      coins: [coinAt(vault.vaultLock, 1_000_000n, 100), coinAt(party('owner'), 5n, 100)],
      feeRate: FEE_RATE,
      memo: 'rent',
    });
    return { tx: signGuardSpend(spend, key('owner'), NET), spend };
  }

  it('pays into a held payment, with the rest back to the vault', () => {
    const { tx, spend } = paid();
    expect(spend.signers).toEqual([party('owner')]);
    expect(spend.spent).toHaveLength(1);
    expect(tx.outputs[1]).toMatchObject({ lock: vault.vaultLock, amount: 700_000n - spend.fee });
    expect(verdictAt(tx, spend.spent, [100], 101)).toBe('ok');
    const hold = decodeHold(tx)!;
    expect(hold).toMatchObject({ vout: 0, blocks: 10, amount: 300_000n, payee: party('payee') });
  });

  it('hands a payment over through a PST: the memo names the delay recipient', () => {
    const { spend } = paid();
    const tx = pstFinalizeContract(pstSign(contractPst(spend, NET), [key('owner')]));
    expect(verdictAt(tx, spend.spent, [100], 101)).toBe('ok');
  });

  it('the guardian stops it until height + blocks - 1; the payee claims from height + blocks', () => {
    const hold = confirmed(paid().tx, decodeHold);
    const last = C + 10 - 1;
    const stop = holdStop(hold, { nextHeight: last, quarantineLock: vault.quarantineLock, feeRate: FEE_RATE });
    expect(stop.tx.validUntil).toBe(last);
    const stopTx = signGuardSpend(stop, key('guardian'), NET);
    expect(around(stopTx, stop.spent, [C], last + 1)).toEqual(['ok', 'expired']);
    expect(() =>
      holdStop(hold, { nextHeight: last + 1, quarantineLock: vault.quarantineLock, feeRate: FEE_RATE }),
    ).toThrow('hold-ended: the hold has ended: the payment is the payee\u2019s now');

    const claim = holdClaim(hold, { feeRate: FEE_RATE });
    const claimTx = signGuardSpend(claim, key('payee'), NET);
    expect(around(claimTx, claim.spent, [C], C + 10)).toEqual(['relative-lock', 'ok']);
  });

  it('a stop that expires with the window fails the window rule', () => {
    const hold = confirmed(paid().tx, decodeHold);
    const spend = buildGuardSpend({
      coins: [recordCoin(hold)],
      outputs: [{ asset: NATIVE_ASSET, amount: hold.amount, lock: vault.quarantineLock }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      validUntil: C + 10,
      preimages: windowPreimages(10),
    });
    const tx = signGuardSpend(spend, key('guardian'), NET);
    expect(verdictAt(tx, spend.spent, [C], C + 5)).toBe('window-ended');
  });

  it('refuses stops without a height, to another quarantine, or past the largest height', () => {
    const hold = confirmed(paid().tx, decodeHold);
    const other = createHoldVault({ network: NET, owner: party('owner'), guardian: party('other'), blocks: 10 });
    const cases: [() => unknown, string][] = [
      [
        () => holdStop({ ...hold, height: 0 }, { quarantineLock: vault.quarantineLock, feeRate: FEE_RATE }),
        'hold-height-needed: stopping needs the height of the block that confirmed the payment',
      ],
      [
        () => holdStop(hold, { quarantineLock: other.quarantineLock, feeRate: FEE_RATE }),
        'wrong-quarantine: that is not this hold\u2019s quarantine',
      ],
      [
        () =>
          holdStop({ ...hold, height: 0xffffffff - 8 }, { quarantineLock: vault.quarantineLock, feeRate: FEE_RATE }),
        'the end of the hold would be past the largest height',
      ],
      [
        () => createHoldVault({ network: NET, owner: party('owner'), guardian: party('owner') }),
        'bad-party: the guardian must be another address',
      ],
      [
        () => createHoldVault({ network: NET, owner: party('owner'), guardian: party('g'), blocks: 0 }),
        'hold and quarantine are 1..65535 blocks',
      ],
      [
        () => createHoldVault({ network: NET, owner: party('owner'), guardian: party('g'), quarantineBlocks: 65536 }),
        'hold and quarantine are 1..65535 blocks',
      ],
    ];
    for (const [f, message] of cases) expect(f).toThrow(message);
    // The last possible window still fits.
    const top = holdStop(
      { ...hold, height: 0xffffffff - 9 },
      { quarantineLock: vault.quarantineLock, feeRate: FEE_RATE },
    );
    expect(top.tx.validUntil).toBe(0xffffffff);
  });

  it('quarantined coins return to the owner after the quarantine, or at once with the guardian', () => {
    const coins = [coinAt(vault.quarantineLock, 400_000n, C)];
    const alone = holdQuarantineRelease(vault, { coins, feeRate: FEE_RATE });
    expect(alone.tx.outputs[0]!.lock).toEqual(vault.vaultLock);
    const aloneTx = signGuardSpend(alone, key('owner'), NET);
    expect(around(aloneTx, alone.spent, [C], C + 50)).toEqual(['relative-lock', 'ok']);
    const joint = holdQuarantineRelease(vault, { coins, to: party('owner'), feeRate: FEE_RATE, withGuardian: true });
    const jointTx = signGuardSpend(joint, [key('owner'), key('guardian')], NET);
    expect(verdictAt(jointTx, joint.spent, [C], C + 1)).toBe('ok');
  });
});

describe('recovery', () => {
  const helpers = ['h1', 'h2', 'h3'].map(party);
  const config = createRecovery({ network: NET, owner: party('owner'), helpers, blocks: 20 });

  function started(): { tx: Transaction; spend: GuardSpend } {
    const spend = recoveryStart(config, {
      next: party('new'),
      coins: [coinAt(config.lock, 900_000n, 50)],
      feeRate: FEE_RATE,
    });
    return { tx: signGuardSpend(spend, [key('h1'), key('h3')], NET), spend };
  }

  it('defaults k to the smaller of 2 and the helper count', () => {
    expect(config.k).toBe(2);
    expect(createRecovery({ network: NET, owner: party('owner'), helpers: [party('h1')] }).k).toBe(1);
    expect(
      createRecovery({ network: NET, owner: party('owner'), helpers: ['a', 'b', 'c', 'd', 'e'].map(party) }).k,
    ).toBe(2);
  });

  it('k helpers move the coins; one helper cannot', () => {
    const { tx, spend } = started();
    expect(verdictAt(tx, spend.spent, [50], 51)).toBe('ok');
    expect(() => signGuardSpend(spend, key('h2'), NET)).toThrow('guard-unsatisfied');
    const move = decodeRecovery(tx)!;
    expect(move).toMatchObject({ blocks: 20, owner: party('owner'), next: party('new'), amount: 900_000n - spend.fee });
  });

  it('hands the move over through a PST: the memo names the new address', () => {
    const { spend } = started();
    const pst = pstSign(pstSign(contractPst(spend, NET), [key('h1')]), [key('h2')]);
    expect(verdictAt(pstFinalizeContract(pst), spend.spent, [50], 51)).toBe('ok');
  });

  it('the owner cancels until height + blocks - 1; the new address claims from height + blocks', () => {
    const move = confirmed(started().tx, decodeRecovery);
    const last = C + 20 - 1;
    const cancel = recoveryCancel(move, { nextHeight: last, feeRate: FEE_RATE });
    const cancelTx = signGuardSpend(cancel, key('owner'), NET);
    expect(cancelTx.outputs[0]!.lock).toEqual(party('owner'));
    expect(around(cancelTx, cancel.spent, [C], last + 1)).toEqual(['ok', 'expired']);
    expect(() => recoveryCancel(move, { nextHeight: last + 1, feeRate: FEE_RATE })).toThrow(
      'recovery-ended: the wait has ended: the coins belong to the new address',
    );
    expect(() => recoveryCancel({ ...move, height: undefined }, { feeRate: FEE_RATE })).toThrow(
      'recovery-height-needed',
    );

    const claim = recoveryClaim(move, { feeRate: FEE_RATE });
    const claimTx = signGuardSpend(claim, key('new'), NET);
    expect(around(claimTx, claim.spent, [C], C + 20)).toEqual(['relative-lock', 'ok']);
  });

  it('refuses helper sets and new addresses outside its rules', () => {
    const rule = 'bad-party: helpers: 1 <= k <= n <= 8, distinct, and not the owner';
    const cases: [() => unknown, string][] = [
      [() => createRecovery({ network: NET, owner: party('owner'), helpers: [] }), rule],
      [() => createRecovery({ network: NET, owner: party('owner'), helpers: [party('owner')] }), rule],
      [() => createRecovery({ network: NET, owner: party('owner'), helpers: [party('a'), party('a')] }), rule],
      [() => createRecovery({ network: NET, owner: party('owner'), helpers: [party('a')], k: 2 }), rule],
      [() => createRecovery({ network: NET, owner: party('owner'), helpers: 'abcdefghi'.split('').map(party) }), rule],
      [
        () => recoveryStart(config, { next: party('owner'), coins: [], feeRate: FEE_RATE }),
        'bad-party: the new address must differ from the owner',
      ],
      [
        () => recoveryStart(config, { next: config.lock, coins: [], feeRate: FEE_RATE }),
        'bad-party: the new address must be a plain or multisig address',
      ],
      [() => recoveryStart(config, { next: party('new'), coins: [], feeRate: FEE_RATE }), 'nothing-to-spend: no coins'],
    ];
    for (const [f, message] of cases) expect(f).toThrow(message);
    expect(
      createRecovery({ network: NET, owner: party('owner'), helpers: 'abcdefgh'.split('').map(party) }).helpers,
    ).toHaveLength(8);
  });
});

describe('cooling-off vault', () => {
  const vault = createCoolingVault({
    network: NET,
    owner: party('owner'),
    canceller: party('canceller'),
    blocks: 12,
    quarantineBlocks: 30,
  });
  const listed = createCoolingVault({ network: NET, owner: party('owner'), only: [party('shop'), party('bank')] });

  function paid(config = vault, to = party('payee')): { tx: Transaction; spend: GuardSpend } {
    const spend = coolingPay(config, {
      to,
      amount: 250_000n,
      coins: [coinAt(config.vaultLock, 600_000n, 100)],
      feeRate: FEE_RATE,
    });
    return { tx: signGuardSpend(spend, key('owner'), NET), spend };
  }

  it('pays into a cooling spend that is recognised, also through a PST', () => {
    const { tx, spend } = paid();
    expect(verdictAt(tx, spend.spent, [100], 101)).toBe('ok');
    expect(decodeCoolingSpend(tx)).toMatchObject({ blocks: 12, canceller: party('canceller'), payee: party('payee') });
    const viaPst = pstFinalizeContract(pstSign(contractPst(spend, NET), [key('owner')]));
    expect(verdictAt(viaPst, spend.spent, [100], 101)).toBe('ok');
  });

  it('the canceller or the owner stop it until height + blocks - 1; the payee claims from height + blocks', () => {
    const cooling = confirmed(paid().tx, decodeCoolingSpend);
    const last = C + 12 - 1;
    for (const who of ['canceller', 'owner']) {
      const stop = coolingStop(cooling, {
        nextHeight: last,
        quarantineLock: vault.quarantineAddress,
        feeRate: FEE_RATE,
      });
      const tx = signGuardSpend(stop, key(who), NET);
      expect(around(tx, stop.spent, [C], last + 1)).toEqual(['ok', 'expired']);
    }
    expect(() =>
      coolingStop(cooling, { nextHeight: last + 1, quarantineLock: vault.quarantineLock, feeRate: FEE_RATE }),
    ).toThrow('cooling-ended: the wait has ended: the payment is the payee\u2019s now');
    expect(() => coolingStop(cooling, { quarantineLock: listed.quarantineLock, feeRate: FEE_RATE })).toThrow(
      'wrong-quarantine: that is not this vault\u2019s quarantine',
    );
    expect(() =>
      coolingStop({ ...cooling, height: undefined }, { quarantineLock: vault.quarantineLock, feeRate: FEE_RATE }),
    ).toThrow('cooling-height-needed: stopping needs the height of the block that confirmed the spend');
    const claim = coolingClaim(cooling, { feeRate: FEE_RATE });
    const claimTx = signGuardSpend(claim, key('payee'), NET);
    expect(around(claimTx, claim.spent, [C], C + 12)).toEqual(['relative-lock', 'ok']);
  });

  it('quarantined coins return after the quarantine', () => {
    const spend = coolingQuarantineRelease(vault, {
      coins: [coinAt(vault.quarantineLock, 90_000n, C)],
      feeRate: FEE_RATE,
    });
    const tx = signGuardSpend(spend, key('owner'), NET);
    expect(tx.outputs[0]!.lock).toEqual(vault.vaultLock);
    expect(around(tx, spend.spent, [C], C + 30)).toEqual(['relative-lock', 'ok']);
  });

  it('an allow-list vault pays listed addresses only', () => {
    const { tx, spend } = paid(listed, party('bank'));
    expect(verdictAt(tx, spend.spent, [100], 101)).toBe('ok');
    expect(() => paid(listed, party('payee'))).toThrow('not-allowed: this vault can only pay its own listed addresses');
  });

  it('refuses vaults outside its rules', () => {
    const many = Array.from({ length: 17 }, (_, i) => party(`p${i}`));
    const cases: [() => unknown, string][] = [
      [
        () => createCoolingVault({ network: NET, owner: party('owner'), only: many }),
        'bad-party: at most 16 distinct addresses',
      ],
      [
        () => createCoolingVault({ network: NET, owner: party('owner'), only: [party('a'), party('a')] }),
        'bad-party: at most 16 distinct addresses',
      ],
      [
        () => createCoolingVault({ network: NET, owner: party('owner'), canceller: party('owner') }),
        'bad-party: the canceller must be another plain or multisig address',
      ],
      [
        () => createCoolingVault({ network: NET, owner: vault.vaultLock }),
        'bad-party: the owner must be a plain or multisig address',
      ],
      [
        () => createCoolingVault({ network: NET, owner: party('owner'), blocks: 65536 }),
        'cooling and quarantine are 1..65535 blocks',
      ],
    ];
    for (const [f, message] of cases) expect(f).toThrow(message);
    expect(createCoolingVault({ network: NET, owner: party('owner'), only: many.slice(1) }).only).toHaveLength(16);
  });

  it('is not recognised when the memo names other parties than the output pays', () => {
    const { tx } = paid();
    const out: TxOutput = { ...tx.outputs[0]!, lock: guardLock(vault.quarantine) };
    expect(decodeCoolingSpend({ ...tx, outputs: [out, ...tx.outputs.slice(1)] })).toBeUndefined();
  });
});
