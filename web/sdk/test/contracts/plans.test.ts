// Subscriptions, estate plans and agent payments: their spends judged at the
// heights where each path opens or closes, their letters and links.
import { describe, expect, it } from 'vitest';

import { lockToAddress } from '../../src/address.js';
import { guardLock } from '../../src/guard-nodes.js';
import { NATIVE_ASSET, type Transaction } from '../../src/transaction.js';
import {
  agentPaymentGuard,
  buildGuardSpend,
  createEstatePlan,
  createSubscription,
  decodeAgentPayment,
  decodeRecovery,
  decodeSubscription,
  decodeSubscriptionRequest,
  encodeAgentMemo,
  estateClaim,
  estateLetter,
  estatePay,
  estateRefresh,
  estateStatus,
  estateVaultConfig,
  readEstateLetter,
  recordCoin,
  recoveryCancel,
  recoveryClaim,
  signGuardSpend,
  subscriptionCancel,
  subscriptionCollect,
  subscriptionPeriodState,
  subscriptionRequestUri,
  subscriptionReturn,
  type SubscriptionRecord,
} from '../../src/contracts/index.js';
import { windowPreimages } from '../../src/guard-markers.js';
import { around, coinAt, FEE_RATE, funding, key, NET, party, verdictAt } from './fixture.js';

const FUNDED = 500;

function subscriptionOf(o: {
  start: number;
  period: number;
  window?: number;
  periods: number;
  asset?: Uint8Array;
}): SubscriptionRecord {
  const offer = createSubscription({
    customer: party('customer'),
    merchant: party('merchant'),
    amount: 40_000n,
    plan: 'Café',
    network: NET,
    ...o,
  });
  const tx = funding(
    offer.payments.map((p) => ({ asset: p.asset, amount: p.amount, lock: p.lock })),
    offer.memo,
  );
  const sub = decodeSubscription(tx);
  expect(sub).toBeDefined();
  return sub!;
}

describe('subscriptions', () => {
  const sub = subscriptionOf({ start: 1000, period: 100, window: 50, periods: 3 });
  const at = (spend: { spent: unknown[] }) => spend.spent.map(() => FUNDED);

  it('is recognised with its periods and plan', () => {
    expect(sub.periods.map((p) => p.starts)).toEqual([1000, 1100, 1200]);
    expect(sub.plan).toBe('Café');
    expect(sub.amount).toBe(40_000n);
  });

  it('refuses terms outside its rules', () => {
    const terms = 'bad-terms: subscription: start >= 2, period >= 1, window 1..65535, 1..36 periods';
    const base = {
      customer: party('customer'),
      merchant: party('merchant'),
      amount: 1n,
      start: 10,
      period: 10,
      periods: 36,
    };
    expect(createSubscription(base).payments).toHaveLength(36);
    const cases: [Record<string, unknown>, string][] = [
      [{ periods: 37 }, terms],
      [{ window: 0 }, terms],
      [{ start: 1 }, terms],
      [{ period: 1.5 }, terms],
      [
        { start: 4_294_967_000, periods: 1, window: 294 },
        'bad-terms: subscription: the last window ends past the largest height',
      ],
      [
        { merchant: party('customer') },
        'bad-party: the customer and the merchant must be different plain or multisig addresses',
      ],
      [{ amount: 0n }, 'amount must be positive'],
    ];
    for (const [change, message] of cases) expect(() => createSubscription({ ...base, ...change })).toThrow(message);
    expect(createSubscription({ ...base, start: 4_294_967_000, periods: 1, window: 293 }).periods).toHaveLength(1);
  });

  it('the merchant collects from the start to the end of the window, to itself only', () => {
    const spend = subscriptionCollect(sub, { indexes: [1], nextHeight: 1100, feeRate: FEE_RATE });
    expect([spend.tx.lockTime, spend.tx.validUntil]).toEqual([1100, 1150]);
    const tx = signGuardSpend(spend, key('merchant'), NET);
    expect(around(tx, spend.spent, at(spend), 1100)).toEqual(['lock-time', 'ok']);
    expect(around(tx, spend.spent, at(spend), 1151)).toEqual(['ok', 'expired']);
    expect(() => subscriptionCollect(sub, { indexes: [1], nextHeight: 1099, feeRate: FEE_RATE })).toThrow(
      'subscription-not-started: period 2 starts at block 1100',
    );
    expect(() => subscriptionCollect(sub, { indexes: [1], nextHeight: 1151, feeRate: FEE_RATE })).toThrow(
      'subscription-window: period 2 can no longer be collected (its window ended at block 1150)',
    );
    expect(() => subscriptionCollect(sub, { indexes: [7], nextHeight: 1100, feeRate: FEE_RATE })).toThrow(
      'nothing-to-spend: no such period',
    );
  });

  it('collecting two periods takes the later start and the earlier window end', () => {
    const wide = subscriptionOf({ start: 1000, period: 100, window: 150, periods: 3 });
    const spend = subscriptionCollect(wide, { indexes: [0, 1], nextHeight: 1120, feeRate: FEE_RATE });
    expect([spend.tx.lockTime, spend.tx.validUntil]).toEqual([1100, 1150]);
    expect(spend.tx.outputs[0]!.amount).toBe(80_000n - spend.fee);
    const tx = signGuardSpend(spend, key('merchant'), NET);
    expect(verdictAt(tx, spend.spent, at(spend), 1150)).toBe('ok');
  });

  it('the customer cancels a period up to the block before it starts', () => {
    const kept = subscriptionCancel(sub, { nextHeight: 1099, feeRate: FEE_RATE });
    expect(kept.tx.inputs).toHaveLength(2);
    expect(kept.tx.validUntil).toBe(1099);
    const tx = signGuardSpend(kept, key('customer'), NET);
    expect(around(tx, kept.spent, at(kept), 1100)).toEqual(['ok', 'expired']);
    expect(subscriptionCancel(sub, { nextHeight: 1100, feeRate: FEE_RATE }).tx.inputs).toHaveLength(1);
    expect(() => subscriptionCancel(sub, { nextHeight: 1200, feeRate: FEE_RATE })).toThrow(
      'subscription-started: every period has started: there is nothing left to cancel',
    );
  });

  it('what was not collected returns to the customer after the window', () => {
    const spend = subscriptionReturn(sub, { indexes: [0, 2], feeRate: FEE_RATE });
    expect(spend.tx.lockTime).toBe(1251);
    const tx = signGuardSpend(spend, key('customer'), NET);
    expect(around(tx, spend.spent, at(spend), 1251)).toEqual(['lock-time', 'ok']);
    expect(() => signGuardSpend(spend, key('merchant'), NET)).toThrow('guard-unsatisfied');
  });

  it('tells the state of a period by height', () => {
    const states = [999, 1000, 1050, 1051].map((h) => subscriptionPeriodState(sub, 0, h));
    expect(states).toEqual(['upcoming', 'collectable', 'collectable', 'returnable']);
  });

  it('refuses spends of an issued coin', () => {
    const issued = subscriptionOf({
      start: 1000,
      period: 100,
      window: 50,
      periods: 3,
      asset: new Uint8Array(32).fill(3),
    });
    expect(() => subscriptionCollect(issued, { indexes: [0], nextHeight: 1000, feeRate: FEE_RATE })).toThrow(
      'issued-asset: collect:',
    );
    expect(() => subscriptionCancel(issued, { nextHeight: 0, feeRate: FEE_RATE })).toThrow('issued-asset: cancel:');
    expect(() => subscriptionReturn(issued, { indexes: [0], feeRate: FEE_RATE })).toThrow('issued-asset: return:');
  });

  it('is not recognised when a period output differs', () => {
    const offer = createSubscription({
      customer: party('customer'),
      merchant: party('merchant'),
      amount: 5n,
      start: 10,
      period: 10,
      periods: 2,
    });
    const outputs = offer.payments.map((p) => ({ asset: p.asset, amount: p.amount, lock: p.lock }));
    expect(decodeSubscription(funding([outputs[0]!, { ...outputs[1]!, amount: 6n }], offer.memo))).toBeUndefined();
    expect(decodeSubscription(funding([outputs[0]!], offer.memo))).toBeUndefined();
  });
});

describe('subscription requests', () => {
  const merchant = lockToAddress(party('merchant'), NET);

  it('writes amounts without trailing zeros', () => {
    expect(subscriptionRequestUri({ merchant, amount: 150_000_000n, every: 10, plan: 'x' })).toContain('amount=1.5&');
    expect(subscriptionRequestUri({ merchant, amount: 100_000_000n, every: 10, plan: 'x' })).toContain('amount=1&');
  });

  it('reads a request in any case of the scheme', () => {
    expect(decodeSubscriptionRequest(`  CORVANE:${merchant}?subscribe=Gold&amount=0.00000001&every=7  `)).toEqual({
      merchant,
      amount: 1n,
      every: 7,
      plan: 'Gold',
    });
  });

  it('refuses requests outside its rules', () => {
    const q = (s: string) => `corvane:${merchant}?${s}`;
    const cases: [string, string][] = [
      ['bitcoin:abc?subscribe=a', 'not a subscription request'],
      [q('subscribe=a&amount=1'), 'a subscription request needs subscribe, amount and every'],
      [q('subscribe=a&amount=1&every=0'), 'a subscription request needs subscribe, amount and every'],
      [q('subscribe=a&amount=1&every=1.5'), 'a subscription request needs subscribe, amount and every'],
      [q('subscribe=a&amount=1&every=1&window=0'), 'window must be a positive whole number'],
      [q('subscribe=a&amount=1&every=1&periods=x'), 'periods must be a positive whole number'],
      [q(`subscribe=${'p'.repeat(65)}&amount=1&every=1`), 'plan names are at most 64 characters'],
      [q('subscribe=a&amount=1.123456789&every=1'), 'amount must be CRVN with at most 8 decimals'],
      [q('subscribe=a&amount=1.&every=1'), 'amount must be CRVN with at most 8 decimals'],
    ];
    for (const [text, detail] of cases) expect(() => decodeSubscriptionRequest(text)).toThrow(`bad-request: ${detail}`);
  });
});

describe('estate plan', () => {
  const heirs = [party('heir1'), party('heir2')];
  const plan = createEstatePlan({ network: NET, owner: party('owner'), heirs, idleBlocks: 10, vetoBlocks: 20 });
  const vaulted = createEstatePlan({
    network: NET,
    owner: party('owner'),
    heirs,
    k: 2,
    idleBlocks: 10,
    vetoBlocks: 20,
    vault: { canceller: party('canceller'), blocks: 6, quarantineBlocks: 8 },
  });

  it('heirs claim a coin confirmed at 100 with idle 10 once the tip is 109', () => {
    const coins = [coinAt(plan.lock, 700_000n, 100), coinAt(plan.lock, 5_000n, 105), coinAt(plan.lock, 1n)];
    expect(() => estateClaim(plan, { next: party('heirs-new'), coins, tip: 108, feeRate: FEE_RATE })).toThrow(
      'not-idle: no coin has been idle for 10 blocks yet',
    );
    const spend = estateClaim(plan, { next: party('heirs-new'), coins, tip: 109, feeRate: FEE_RATE });
    expect(spend.tx.inputs).toHaveLength(1);
    expect(spend.signers).toEqual(heirs);
    const tx = signGuardSpend(spend, key('heir2'), NET);
    expect(around(tx, spend.spent, [100], 110)).toEqual(['relative-lock', 'ok']);
    expect(() => signGuardSpend(spend, key('stranger'), NET)).toThrow('guard-unsatisfied');

    // The claim is a recovery move: the owner vetoes during its wait, then
    // the heirs' address takes it.
    const move = { ...decodeRecovery(tx)!, height: 200 };
    expect(move.blocks).toBe(20);
    const veto = recoveryCancel(move, { feeRate: FEE_RATE });
    expect(around(signGuardSpend(veto, key('owner'), NET), veto.spent, [200], 220)).toEqual(['ok', 'expired']);
    const take = recoveryClaim(move, { feeRate: FEE_RATE });
    expect(around(signGuardSpend(take, key('heirs-new'), NET), take.spent, [200], 220)).toEqual([
      'relative-lock',
      'ok',
    ]);
  });

  it('refuses claims it cannot make', () => {
    const coins = [coinAt(plan.lock, 700_000n, 100)];
    expect(() => estateClaim(plan, { next: party('owner'), coins, tip: 200, feeRate: FEE_RATE })).toThrow(
      "bad-party: the heirs' address must differ from the owner",
    );
    expect(() => estateClaim(plan, { next: party('x'), coins, tip: 0xffffffff, feeRate: FEE_RATE })).toThrow(
      'the next block would be past the largest height',
    );
  });

  it('reports when the heirs can claim and when a refresh is due', () => {
    const coins = [coinAt(plan.lock, 10n, 100), coinAt(plan.lock, 20n, 104), coinAt(plan.lock, 30n)];
    const s = estateStatus(plan, { coins, tip: 105 });
    expect(s.coins.map((c) => [c.age, c.heirsIn])).toEqual([
      [6, 4],
      [2, 8],
      [undefined, undefined],
    ]);
    expect([s.heirsCanClaim, s.refreshDue, s.nextOpensIn]).toEqual([false, false, 4]);
    expect(estateStatus(plan, { coins, tip: 108 })).toMatchObject({
      heirsCanClaim: false,
      refreshDue: true,
      nextOpensIn: 1,
    });
    expect(estateStatus(plan, { coins, tip: 109 })).toMatchObject({ heirsCanClaim: true, nextOpensIn: 0 });
    expect(estateStatus(plan, { coins: [coinAt(plan.lock, 1n)], tip: 109 })).toEqual({
      coins: [expect.objectContaining({ amount: 1n })],
      heirsCanClaim: false,
      refreshDue: false,
    });
  });

  it('a refresh without a vault keeps the coins at the plan address', () => {
    const coins = [coinAt(plan.lock, 700_000n, 100)];
    const r = estateRefresh(plan, { coins, feeRate: FEE_RATE });
    expect(r.tx.outputs).toEqual([expect.objectContaining({ lock: plan.lock, amount: 700_000n - r.fee })]);
    expect(r.heirsClaim.kept).toBe(true);
    expect(verdictAt(signGuardSpend(r, key('owner'), NET), r.spent, [100], 101)).toBe('ok');
    expect(() => estateRefresh(plan, { coins: [], feeRate: FEE_RATE })).toThrow(
      'nothing-to-spend: no coins at the plan address',
    );
  });

  it('a refresh with a vault pays everything less the fee to the owner as a cooling spend, and says the heirs lose their claim', () => {
    const coins = [coinAt(vaulted.lock, 700_000n, 100)];
    const r = estateRefresh(vaulted, { coins, feeRate: FEE_RATE });
    expect(r.tx.outputs).toHaveLength(1);
    expect(r.tx.outputs[0]!.amount).toBe(700_000n - r.fee);
    expect(r.heirsClaim.kept).toBe(false);
    expect(r.heirsClaim.text).toContain('the heirs cannot claim them');
    expect(verdictAt(signGuardSpend(r, key('owner'), NET), r.spent, [100], 101)).toBe('ok');
  });

  it('pays through its vault as cooling spends, or directly without one', () => {
    const direct = estatePay(plan, {
      coins: [coinAt(plan.lock, 900_000n, 1)],
      to: party('shop'),
      amount: 100_000n,
      feeRate: FEE_RATE,
    });
    expect(direct.tx.outputs[0]!.lock).toEqual(party('shop'));
    expect(verdictAt(signGuardSpend(direct, key('owner'), NET), direct.spent, [1], 2)).toBe('ok');
    const cooled = estatePay(vaulted, {
      coins: [coinAt(vaulted.lock, 900_000n, 1)],
      to: party('shop'),
      amount: 100_000n,
      feeRate: FEE_RATE,
    });
    expect(cooled.tx.outputs[0]!.lock).not.toEqual(party('shop'));
    expect(verdictAt(signGuardSpend(cooled, key('owner'), NET), cooled.spent, [1], 2)).toBe('ok');
    expect(estateVaultConfig(vaulted).vaultLock).toEqual(vaulted.lock);
    expect(() => estateVaultConfig(plan)).toThrow('no-vault: this plan has no cooling-off vault');
  });

  it('a letter reads back to the same plan; damaged, foreign or tampered letters are refused', () => {
    const letter = estateLetter(vaulted, 'Für Ōsaka 家');
    const back = readEstateLetter(letter, NET);
    expect(back.label).toBe('Für Ōsaka 家');
    expect(back.address).toBe(vaulted.address);
    expect(readEstateLetter(estateLetter(plan)).label).toBe('Estate plan');

    const json = JSON.parse(Buffer.from(letter.slice(12), 'base64url').toString('latin1'));
    const rewrite = (change: Record<string, unknown>) =>
      'crvn-estate:' + Buffer.from(JSON.stringify({ ...json, ...change }), 'latin1').toString('base64url');
    const cases: [string, string][] = [
      ['hello', 'not an estate plan letter'],
      ['crvn-estate:!!!', 'the letter is damaged'],
      ['crvn-estate:' + letter.slice(12, 30), 'the letter is damaged'],
      [rewrite({ standard: 'OTHER' }), 'not an CRVN-ESTATE-1 letter'],
      [rewrite({ k: 1 }), "the letter's address does not match its rules"],
      [rewrite({ k: 3 }), "the letter's address does not match its rules"],
    ];
    for (const [text, detail] of cases) expect(() => readEstateLetter(text, NET)).toThrow(`bad-letter: ${detail}`);
    expect(() => readEstateLetter(letter, 'mainnet')).toThrow('bad-letter: the letter is for regtest');
  });

  it('refuses heirs and periods outside its rules', () => {
    const base = { network: NET, owner: party('owner'), heirs };
    const rule = 'bad-party: heirs: 1 <= k <= n <= 8, distinct, and not the owner';
    const cases: [Record<string, unknown>, string][] = [
      [{ heirs: [] }, rule],
      [{ heirs: [party('owner')] }, rule],
      [{ k: 3 }, rule],
      [{ idleBlocks: 0 }, 'idle and veto periods are 1..65535 blocks'],
      [{ vetoBlocks: 65536 }, 'idle and veto periods are 1..65535 blocks'],
      [{ vault: { canceller: party('owner') } }, 'bad-party: the canceller must be another plain or multisig address'],
      [{ vault: { blocks: 0 } }, 'cooling and quarantine are 1..65535 blocks'],
    ];
    for (const [change, message] of cases) expect(() => createEstatePlan({ ...base, ...change })).toThrow(message);
  });
});

describe('agent payments', () => {
  const C = 3000;

  function agentTx(blocks: number, windowed: boolean): Transaction {
    const lock =
      blocks === 0
        ? party('payee')
        : guardLock(agentPaymentGuard({ canceller: party('owner'), payee: party('payee'), blocks, windowed }));
    const memo = encodeAgentMemo({
      vout: 0,
      blocks,
      canceller: party('owner'),
      payee: party('payee'),
      note: new Uint8Array([1]),
    });
    return funding([{ asset: NATIVE_ASSET, amount: 80_000n, lock }], memo);
  }

  it('recognises direct, windowed and open delayed payments', () => {
    expect(decodeAgentPayment(agentTx(0, false))).toMatchObject({ blocks: 0, payee: party('payee') });
    expect(decodeAgentPayment(agentTx(0, false))!.guard).toBeUndefined();
    expect(decodeAgentPayment(agentTx(30, true))).toMatchObject({ windowed: true });
    expect(decodeAgentPayment(agentTx(30, false))).toMatchObject({ windowed: false });
    const wrong = agentTx(30, true);
    wrong.outputs[0]!.lock = party('payee');
    expect(decodeAgentPayment(wrong)).toBeUndefined();
  });

  it('the canceller recalls a windowed payment until its window ends; the payee claims after', () => {
    const rec = { ...decodeAgentPayment(agentTx(30, true))!, height: C };
    const coin = recordCoin({ ...rec, guard: rec.guard! });
    const recall = buildGuardSpend({
      coins: [coin],
      outputs: [{ asset: NATIVE_ASSET, amount: rec.amount, lock: party('owner') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      validUntil: C + 29,
      preimages: windowPreimages(30),
    });
    expect(around(signGuardSpend(recall, key('owner'), NET), recall.spent, [C], C + 30)).toEqual(['ok', 'expired']);
    const claim = buildGuardSpend({
      coins: [coin],
      outputs: [{ asset: NATIVE_ASSET, amount: rec.amount, lock: party('payee') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      sequence: 30,
    });
    expect(around(signGuardSpend(claim, key('payee'), NET), claim.spent, [C], C + 30)).toEqual(['relative-lock', 'ok']);
  });
});
