import { beforeAll, describe, expect, it } from 'vitest';

import {
  confCommit,
  confidentialKeyPair,
  confidentialTxSize,
  isPoolLock,
  isTicketLock,
  openEnvelope,
  poolLock,
  ticketLock,
  type PublicInputPlan,
} from '../../sdk/src/conf/index.js';
import { GUARD_LOCK_KIND } from '../../sdk/src/guard-nodes.js';
import { lockEquals, pubkeyHashLock } from '../../sdk/src/lock.js';
import { NATIVE_ASSET } from '../../sdk/src/transaction.js';
import { key } from '../../sdk/test/pst-fixture.js';
import {
  planPrivatePayment,
  TICKET_AMOUNT,
  type PlanInput,
  type PlannedHiddenCoin,
} from '../src/private/private-plan.js';
import { startEngine } from './private-world.js';

beforeAll(() => startEngine());

const NET = 'regtest';
const me = key(10);
const them = key(11);
const mine = confidentialKeyPair(me.seed);
const theirs = confidentialKeyPair(them.seed);
const txid = (n: number) => new Uint8Array(32).fill(n);
const ASSET = new Uint8Array(32).fill(0xaa);

const publicCoin = (n: number, amount: bigint, lock = pubkeyHashLock(me), asset = NATIVE_ASSET): PublicInputPlan => ({
  outpoint: { txid: txid(n), vout: 0 },
  out: { asset, amount, lock },
  key: me,
});

async function hidden(n: number, amount: bigint, extra: Partial<PlannedHiddenCoin> = {}): Promise<PlannedHiddenCoin> {
  const seed = new Uint8Array(32).fill(100 + n);
  const asset = extra.coin?.asset ?? NATIVE_ASSET;
  return {
    txid: txid(50 + n),
    index: n,
    amount,
    seed,
    pending: false,
    coin: { asset, lock: pubkeyHashLock(me), coin: await confCommit(NET, amount, seed), height: 3 },
    ...extra,
  };
}

function input(extra: Partial<PlanInput>): PlanInput {
  return {
    network: NET,
    mode: 'send',
    amount: 1n,
    selfEk: mine.ek,
    self: pubkeyHashLock(me),
    key: me,
    ticket: publicCoin(1, TICKET_AMOUNT, ticketLock(me)),
    coins: [publicCoin(2, 10_000_000n)],
    hidden: [],
    change: pubkeyHashLock(key(12)),
    feeRate: 1000n,
    to: { lock: pubkeyHashLock(them), ek: theirs.ek },
    ...extra,
  };
}

const planError = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (e) {
    return (e as Error).message;
  }
  return 'no error';
};

describe('planning a private payment', () => {
  it('takes the largest hidden coins first and returns the rest as hidden change', async () => {
    const coins = [await hidden(1, 3n), await hidden(2, 3n), await hidden(3, 3n)];
    const r = await planPrivatePayment(input({ amount: 5n, hidden: coins }));
    expect(r.plan.hiddenInputs.map((h) => h.index)).toEqual([1, 2]);
    expect([r.hiddenSpent, r.hiddenChange]).toEqual([6n, 1n]);
    expect(r.plan.hiddenOutputs.map((o) => o.amount)).toEqual([5n, 1n]);
    expect(r.plan.groups).toEqual([{ asset: NATIVE_ASSET, inputs: [0, 1], outputs: [0, 1] }]);
    // The recipient reads the payment, the payer its change.
    const [pay, change] = r.plan.hiddenOutputs;
    const open = async (dk: Uint8Array, o: typeof pay) =>
      (await openEnvelope(dk, NET, await confCommit(NET, o!.amount, o!.seed), o!.envelopes![0]!)).status;
    expect([await open(theirs.dk, pay), await open(mine.dk, change), await open(mine.dk, pay)]).toEqual([
      'opened',
      'opened',
      'not-for-me',
    ]);
  });

  it('pays the fee its size asks for, and the next ticket', async () => {
    const coins = [await hidden(1, 9n)];
    const r = await planPrivatePayment(input({ amount: 5n, hidden: coins, feeRate: 2500n }));
    expect(r.size).toBe(await confidentialTxSize(NET, r.plan));
    expect(r.fee).toBe((BigInt(r.size) * 2500n + 999n) / 1000n);
    const outs = r.plan.publicOutputs;
    expect(outs.filter((o) => isTicketLock(o.lock)).map((o) => o.amount)).toEqual([TICKET_AMOUNT]);
    const ins = r.plan.publicInputs.reduce((n, p) => n + p.out.amount, 0n);
    expect(ins - outs.reduce((n, o) => n + o.amount, 0n)).toBe(r.fee);
  });

  it('refuses what it cannot cover', async () => {
    const eight = await Promise.all(Array.from({ length: 8 }, (_, i) => hidden(i, 1n)));
    const poolCoin = { ...publicCoin(30, 4n, poolLock()), key: undefined } as PublicInputPlan;
    const rows: [string, Partial<PlanInput>, string][] = [
      [
        'seven from eight coins of one',
        { amount: 7n, hidden: eight },
        'hidden balance too small (or spread over more than 6 coins)',
      ],
      [
        'pending coins do not count',
        { amount: 1n, hidden: [{ ...eight[0]!, pending: true }] },
        'hidden balance too small (or spread over more than 6 coins)',
      ],
      [
        'coins of another asset',
        { amount: 1n, asset: ASSET, hidden: eight },
        'hidden balance too small (or spread over more than 6 coins)',
      ],
      [
        'no receive key',
        { amount: 1n, hidden: eight, to: { lock: pubkeyHashLock(them) } },
        "a confidential send needs the recipient's receive key",
      ],
      [
        'an unshield without a recipient',
        { mode: 'unshield', amount: 1n, hidden: eight, to: undefined },
        'an unshield needs a recipient',
      ],
      [
        'more than the pool',
        { mode: 'unshield', amount: 5n, hidden: eight, pool: [poolCoin] },
        'the pool holds less than this amount',
      ],
      [
        'an issued coin not held',
        { mode: 'shield', amount: 5n, asset: ASSET, assetCoins: [publicCoin(31, 4n, pubkeyHashLock(me), ASSET)] },
        'not enough of this asset to make private',
      ],
      [
        'no coins for the fee',
        { amount: 1n, hidden: eight, coins: [] },
        'not enough CRVN for the public side and the fee',
      ],
      ['a zero amount', { amount: 0n }, 'amount must be positive'],
    ];
    for (const [what, extra, message] of rows)
      expect(await planError(planPrivatePayment(input(extra))), what).toBe(message);
  });

  it('adds public coins to a shield until the amount, the ticket and the fee are covered', async () => {
    const coins = [publicCoin(2, 10_000_000n), publicCoin(3, 5_000_000n), publicCoin(4, 7_000_000n)];
    const r = await planPrivatePayment(input({ mode: 'shield', amount: 10_000_000n, coins, to: undefined }));
    // The ticket alone and the first coin fall short of amount + next ticket + fee.
    expect(r.plan.publicInputs.map((p) => p.outpoint.txid[0])).toEqual([1, 2, 3]);
    const pool = r.plan.publicOutputs.filter((o) => isPoolLock(o.lock));
    expect(pool.map((o) => o.amount)).toEqual([10_000_000n]);
    const change = r.plan.publicOutputs.find((o) => lockEquals(o.lock, pubkeyHashLock(key(12))));
    expect(change?.amount).toBe(10_000_000n + 5_000_000n + TICKET_AMOUNT - 10_000_000n - TICKET_AMOUNT - r.fee);
    expect(r.plan.hiddenInputs).toEqual([]);
    expect(r.plan.hiddenOutputs.map((o) => [o.amount, o.envelopes?.length])).toEqual([[10_000_000n, 1]]);
    expect([r.hiddenSpent, r.hiddenChange]).toEqual([0n, 0n]);
  });

  it('unshields from the pool, returning its excess there', async () => {
    const pool = [8n, 3n].map((a, i) => ({
      outpoint: { txid: txid(40 + i), vout: 0 },
      out: { asset: NATIVE_ASSET, amount: a, lock: poolLock() },
    }));
    const r = await planPrivatePayment(input({ mode: 'unshield', amount: 5n, hidden: [await hidden(1, 6n)], pool }));
    expect(r.plan.publicInputs.map((p) => p.outpoint.txid[0])).toEqual([1, 40, 2]);
    const outs = r.plan.publicOutputs.map((o) => [
      isPoolLock(o.lock)
        ? 'pool'
        : lockEquals(o.lock, pubkeyHashLock(them))
          ? 'them'
          : isTicketLock(o.lock)
            ? 'ticket'
            : 'change',
      o.amount,
    ]);
    expect(outs.slice(0, 3)).toEqual([
      ['pool', 3n],
      ['them', 5n],
      ['ticket', TICKET_AMOUNT],
    ]);
    expect(r.hiddenChange).toBe(1n);
  });

  it('pays a one-time lock of its own to each one-time send', async () => {
    const coins = [await hidden(1, 9n)];
    const a = await planPrivatePayment(
      input({ amount: 2n, hidden: coins, to: { lock: pubkeyHashLock(them), ek: theirs.ek, ota: true } }),
    );
    const b = await planPrivatePayment(
      input({ amount: 2n, hidden: coins, to: { lock: pubkeyHashLock(them), ek: theirs.ek, ota: true } }),
    );
    expect(a.plan.hiddenOutputs[0]!.lock.kind).toBe(GUARD_LOCK_KIND);
    expect(lockEquals(a.plan.hiddenOutputs[0]!.lock, b.plan.hiddenOutputs[0]!.lock)).toBe(false);
    // The change stays at the payer's own address.
    expect(lockEquals(a.plan.hiddenOutputs[1]!.lock, pubkeyHashLock(me))).toBe(true);
  });

  it('seals to the auditor and the extra readers after the owner', async () => {
    const auditor = confidentialKeyPair(new Uint8Array(32).fill(7));
    const extra = confidentialKeyPair(new Uint8Array(32).fill(8));
    const r = await planPrivatePayment(
      input({
        amount: 2n,
        hidden: [await hidden(1, 9n)],
        auditorEk: auditor.ek,
        extraReaders: [{ ek: extra.ek, role: 2 }],
      }),
    );
    const [pay, change] = r.plan.hiddenOutputs;
    expect(pay!.envelopes!.map((e) => e[0])).toEqual([1, 2, 2]);
    expect(change!.envelopes!.map((e) => e[0])).toEqual([1, 2, 2]);
    const coin = await confCommit(NET, pay!.amount, pay!.seed);
    expect((await openEnvelope(extra.dk, NET, coin, pay!.envelopes![2]!)).status).toBe('opened');
  });
});
