import { describe, expect, it } from 'vitest';

import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { checkGuardWitness } from '../../sdk/src/guard-eval.js';
import { encodeGuard, guardLock } from '../../sdk/src/guard-nodes.js';
import { makeLock } from '../../sdk/src/lock.js';
import { signatureHash } from '../../sdk/src/sighash.js';
import { decodeTransaction, makeTransaction } from '../../sdk/src/transaction.js';
import { lockKey } from '../src/chain/addresses.js';
import { checkedClient } from '../src/base/network.js';
import {
  annotateRecalls,
  claimErrorText,
  recallFor,
  recallMemory,
  recallPaymentFor,
  recallStatusText,
  recallTiming,
  type RecallEntry,
} from '../src/protect/recalls.js';
import { guardWallet, otherAddress, otherLock, ownLock, recallTx } from './guard-fixture.js';

describe('deciding a recall', () => {
  const POLICY = makeLock(3, new Uint8Array(33).fill(1));
  // recall option × payments × first time × lock kind × upgrade
  const cases: Array<{
    name: string;
    recall: boolean | { minutes?: number } | undefined;
    to: 'new' | 'own' | 'known' | 'two' | 'policy';
    firstTimeRecipients?: boolean;
    guards?: boolean;
    want: { minutes: number } | undefined | string;
  }> = [
    { name: 'a first payment to a new address', recall: undefined, to: 'new', want: { minutes: 10 } },
    { name: 'a payment to a known address', recall: undefined, to: 'known', want: undefined },
    { name: 'a payment to an own address', recall: undefined, to: 'own', want: undefined },
    { name: 'two recipients, not asked', recall: undefined, to: 'two', want: undefined },
    { name: 'first-time recipients off', recall: undefined, to: 'new', firstTimeRecipients: false, want: undefined },
    { name: 'a policy address, not asked', recall: undefined, to: 'policy', want: undefined },
    { name: 'no guards upgrade, not asked', recall: undefined, to: 'new', guards: false, want: undefined },
    { name: 'recall false', recall: false, to: 'new', want: undefined },
    { name: 'asked for a known address', recall: true, to: 'known', want: { minutes: 10 } },
    { name: 'asked with its own window', recall: { minutes: 30 }, to: 'own', want: { minutes: 30 } },
    { name: 'asked with first-time off', recall: true, to: 'new', firstTimeRecipients: false, want: { minutes: 10 } },
    {
      name: 'asked with two recipients',
      recall: true,
      to: 'two',
      want: 'recall-unavailable: a recallable payment has one recipient',
    },
    {
      name: 'asked for a policy address',
      recall: true,
      to: 'policy',
      want: 'recall-unavailable: a recallable payment needs a plain or multisig address',
    },
    {
      name: 'asked before the guards upgrade',
      recall: { minutes: 5 },
      to: 'new',
      guards: false,
      want: 'recall-unavailable: recallable payments need the guards upgrade, which is not active on this network yet',
    },
  ];
  it.each(cases)('$name', async (c) => {
    const { wallet, node } = await guardWallet();
    if (c.guards === false) node.active.delete('guards');
    if (c.firstTimeRecipients === false) await wallet.setRecallSettings({ firstTimeRecipients: false });
    await wallet.ctx.store.update((s) => {
      s.knownRecipients.regtest = [lockKey(otherLock(1))];
    });
    const locks = {
      new: [otherLock(0)],
      known: [otherLock(1)],
      own: [ownLock(wallet, 1)],
      two: [otherLock(0), otherLock(2)],
      policy: [POLICY],
    }[c.to];
    const client = await checkedClient(wallet.ctx);
    const run = recallFor(
      wallet.ctx,
      client,
      c.recall,
      locks.map((lock) => ({ lock })),
    );
    if (typeof c.want === 'string') await expect(run).rejects.toThrow(c.want);
    else expect(await run).toEqual(c.want);
  });
});

describe('the payment a recallable send makes', () => {
  const rows: Array<
    [
      string,
      { minutes: number; issued?: boolean; deadlines?: boolean },
      { blocks: number; marker: bigint; deadline?: number },
    ]
  > = [
    ['10 minutes, native, with deadlines', { minutes: 10 }, { blocks: 5, marker: 1n, deadline: 105 }],
    ['1 minute rounds up to one block', { minutes: 1 }, { blocks: 1, marker: 1n, deadline: 101 }],
    [
      'an issued coin carries the claim fee in its marker',
      { minutes: 10, issued: true },
      { blocks: 5, marker: 40_000n, deadline: 105 },
    ],
    ['without the deadlines upgrade', { minutes: 60, deadlines: false }, { blocks: 30, marker: 1n }],
  ];
  it.each(rows)('%s', async (_n, o, want) => {
    const { wallet, node } = await guardWallet();
    if (o.deadlines === false) node.active.delete('deadlines');
    const client = await checkedClient(wallet.ctx);
    const p = await recallPaymentFor(wallet.ctx, client, {
      minutes: o.minutes,
      sender: ownLock(wallet, 1),
      recipient: otherLock(0),
      amount: 1_000n,
      ...(o.issued ? { asset: new Uint8Array(32).fill(9) } : {}),
      feeRate: 1000n,
    });
    expect(p.blocks).toBe(want.blocks);
    expect(p.deadline).toBe(want.deadline);
    expect(p.payments[1].amount).toBe(want.marker);
  });
});

describe('recall settings and upgrade probes', () => {
  it('keeps the window between 1 minute and 7 days', async () => {
    const { wallet } = await guardWallet();
    expect(wallet.recallSettings()).toEqual({ firstTimeRecipients: true, minutes: 10 });
    for (const bad of [0, 10_081, 1.5]) {
      await expect(wallet.setRecallSettings({ minutes: bad })).rejects.toThrow('recall window: 1 minute to 7 days');
    }
    await wallet.setRecallSettings({ minutes: 10_080 });
    expect(wallet.recallSettings().minutes).toBe(10_080);
  });

  it('asks again after 30 seconds when inactive and after 10 minutes when active', async () => {
    const { wallet, node, options } = await guardWallet();
    node.active.clear();
    const asks = () => node.net.to('/v1/deployments').length;
    expect(await wallet.guardsActive()).toBe(false);
    node.active.add('guards');
    options.scheduler.jump(29_999);
    expect(await wallet.guardsActive()).toBe(false);
    expect(asks()).toBe(1);
    options.scheduler.jump(1);
    expect(await wallet.guardsActive()).toBe(true);
    node.active.clear();
    options.scheduler.jump(599_999);
    expect(await wallet.guardsActive()).toBe(true);
    options.scheduler.jump(1);
    expect(await wallet.guardsActive()).toBe(false);
    expect(asks()).toBe(3);
    // Delegation is asked every time.
    await wallet.delegationActive();
    await wallet.delegationActive();
    expect(asks()).toBe(5);
  });

  it('counts a failed probe as inactive and caches nothing', async () => {
    const { wallet, node } = await guardWallet();
    node.net.on('GET', '/v1/deployments', { status: 500, body: 'x' });
    expect(await wallet.windowsActive()).toBe(false);
    expect(recallMemory(wallet.ctx).guardsCache.size).toBe(0);
  });
});

describe('recall timing', () => {
  const rows: Array<[string, Parameters<typeof recallTiming>[0], number, Partial<ReturnType<typeof recallTiming>>]> = [
    [
      'window open, one block left',
      { blocks: 5, confirmations: 4, open: true, role: 'outgoing' },
      0,
      { blocksLeft: 1, canRecall: true, awaitingClaim: false },
    ],
    [
      'window ended at exactly blocks',
      { blocks: 5, confirmations: 5, open: true, role: 'outgoing' },
      0,
      { blocksLeft: 0, canRecall: false, awaitingClaim: true },
    ],
    ['claim at exactly blocks', { blocks: 5, confirmations: 5, open: true, role: 'incoming' }, 0, { canClaim: true }],
    [
      'claim one block early',
      { blocks: 5, confirmations: 4, open: true, role: 'incoming' },
      0,
      { canClaim: false, blocksLeft: 1 },
    ],
    [
      'spent: nothing to do',
      { blocks: 5, confirmations: 9, open: false, role: 'incoming' },
      0,
      { canClaim: false, awaitingClaim: false },
    ],
    [
      'deadline: recall below it',
      { deadline: 200, blocks: 5, confirmations: 1, open: true, role: 'outgoing' },
      199,
      { canRecall: true, blocksLeft: 1 },
    ],
    [
      'deadline: no recall at it',
      { deadline: 200, blocks: 5, confirmations: 1, open: true, role: 'outgoing' },
      200,
      { canRecall: false, blocksLeft: 0 },
    ],
    [
      'deadline: claim at it',
      { deadline: 200, blocks: 5, confirmations: 1, open: true, role: 'incoming' },
      200,
      { canClaim: true },
    ],
    [
      'deadline: no claim below it',
      { deadline: 200, blocks: 5, confirmations: 9, open: true, role: 'incoming' },
      199,
      { canClaim: false },
    ],
  ];
  it.each(rows)('%s', (_n, e, tip, want) => {
    expect(recallTiming(e, tip)).toMatchObject(want);
  });
});

describe('recall wording', () => {
  const base: RecallEntry = {
    txid: 'aa'.repeat(32),
    role: 'incoming',
    asset: '0'.repeat(64),
    ticker: 'CRVN',
    decimals: 8,
    amount: 1n,
    blocks: 5,
    confirmations: 1,
    open: true,
    blocksLeft: 1,
    canRecall: false,
    canClaim: false,
    awaitingClaim: false,
    autoClaim: true,
  };
  const rows: Array<[string, Partial<RecallEntry>, string, string, string]> = [
    [
      'outgoing, can recall',
      { role: 'outgoing', canRecall: true, blocksLeft: 1 },
      'you can recall',
      'caution',
      'You can take it back for 1 block more; then it is theirs.',
    ],
    ['outgoing, ended', { role: 'outgoing' }, 'theirs now', 'ok', 'The undo window has ended: the payment is theirs.'],
    ['claim error', { canClaim: true, claimError: 'boom' }, 'yours', 'error', 'boom'],
    [
      'no auto claim',
      { canClaim: true, autoClaim: false },
      'yours',
      'ok',
      'Yours: the undo window has ended. Claim it to add it to your balance.',
    ],
    [
      'auto claim, deadline',
      { canClaim: true, deadline: 9 },
      'yours',
      'ok',
      'Yours: the sender can no longer take it back. This wallet is moving it into your balance.',
    ],
    ['arriving', { blocksLeft: 3 }, 'arriving', 'caution', 'Yours in 3 blocks, unless the sender takes it back first.'],
  ];
  it.each(rows)('%s', (_n, patch, badge, tone, note) => {
    expect(recallStatusText({ ...base, ...patch })).toEqual({ badge, tone, note });
  });

  it('words a failed claim of an issued coin by its cause', () => {
    const issued = { asset: 'cd'.repeat(32), blocks: 7 };
    expect(claimErrorText(new Error('insufficient funds'), issued, 'mainnet')).toBe(
      'Claiming needs a little CRVN for the network fee, in coins at least 7 blocks old. Add a little CRVN to this wallet; this wallet claims by itself once they are old enough.',
    );
    expect(claimErrorText(new Error('Not enough CRVN'), issued, 'regtest')).toContain('Get test CRVN from the faucet;');
    expect(
      claimErrorText(
        new Error('the payment is smaller than the fee to move it'),
        { asset: '0'.repeat(64), blocks: 7 },
        'regtest',
      ),
    ).toBe('This payment is smaller than the fee to claim it.');
    expect(claimErrorText(new Error('node down'), issued, 'regtest')).toBe('node down');
  });
});

describe('recall and claim preparation', () => {
  async function setup(o: {
    role: 'outgoing' | 'incoming';
    blocks?: number;
    deadline?: number;
    amount?: bigint;
    height?: number;
    tip: number;
  }) {
    const w = await guardWallet();
    const mine = ownLock(w.wallet, 0);
    const them = otherLock(0);
    const r = recallTx({
      sender: o.role === 'outgoing' ? mine : them,
      recipient: o.role === 'outgoing' ? them : mine,
      amount: o.amount ?? 100_000n,
      blocks: o.blocks ?? 5,
      ...(o.deadline !== undefined ? { deadline: o.deadline } : {}),
    });
    const txid = w.node.addTx(r.tx, o.height ?? 100);
    w.node.setUtxos(r.guardAddress, [{ txid, vout: 0, amount: o.amount ?? 100_000n, height: o.height ?? 100 }]);
    w.node.height = o.tip;
    return { ...w, txid, r };
  }

  // confirmations = tip - height + 1; the payment confirmed at 100 with a window of 5.
  const windowRows: Array<[string, 'recall' | 'claim', number, string | null]> = [
    ['recall with one block left', 'recall', 103, null],
    [
      'recall as the window ends',
      'recall',
      104,
      'recall-window: the undo window has ended: the payment is the recipient’s now',
    ],
    ['claim one block early', 'claim', 103, 'recall-window: claimable in 1 more block(s)'],
    ['claim as the window ends', 'claim', 104, null],
  ];
  it.each(windowRows)('%s (no deadline)', async (_n, mode, tip, error) => {
    const { wallet, txid } = await setup({ role: mode === 'recall' ? 'outgoing' : 'incoming', tip });
    const run = mode === 'recall' ? wallet.prepareRecall(txid) : wallet.prepareClaim(txid);
    if (error) {
      await expect(run).rejects.toThrow(error);
      return;
    }
    const p = await run;
    expect(p.kind).toBe(mode);
    const tx = p.tx;
    if (mode === 'claim') {
      expect(tx.version).toBe(2);
      expect(tx.inputs[0]!.sequence).toBe(5);
    } else {
      expect(tx.version).toBe(1);
    }
    // One output to a fresh change address, the payment less the fee.
    expect(tx.outputs).toHaveLength(1);
    expect(p.preview.change).toHaveLength(1);
    expect(p.preview.recipients).toHaveLength(0);
    expect(tx.outputs[0]!.amount + p.preview.fee).toBe(100_000n);
  });

  const deadlineRows: Array<[string, 'recall' | 'claim', number, string | null]> = [
    ['recall below the deadline', 'recall', 199, null],
    ['recall at the deadline', 'recall', 200, 'recall-window: the undo window has ended'],
    ['claim below the deadline', 'claim', 199, 'recall-window: claimable in 1 more block(s)'],
    ['claim at the deadline', 'claim', 200, null],
  ];
  it.each(deadlineRows)('%s', async (_n, mode, tip, error) => {
    const { wallet, txid } = await setup({ role: mode === 'recall' ? 'outgoing' : 'incoming', deadline: 200, tip });
    const run = mode === 'recall' ? wallet.prepareRecall(txid) : wallet.prepareClaim(txid);
    if (error) {
      await expect(run).rejects.toThrow(error);
      return;
    }
    const tx = (await run).tx;
    expect(tx.version).toBe(2);
    if (mode === 'recall') {
      expect(tx.validUntil).toBe(200);
      expect(tx.lockTime).toBe(0);
    } else {
      expect(tx.lockTime).toBe(201);
      expect(tx.validUntil).toBe(0);
    }
  });

  it('signs a recall with the deadline marker so the network takes it', async () => {
    const { wallet, node, txid, r } = await setup({ role: 'outgoing', deadline: 200, tip: 150 });
    const p = await wallet.prepareRecall(txid);
    await wallet.confirmSend(p.id);
    const sent = decodeTransaction(node.posted[0]!);
    const lock = guardLock(r.guard);
    const spent = p.spent;
    expect(() =>
      checkGuardWitness(lock, sent.witnesses[0]!, {
        sighash: signatureHash(sent, 0, spent, 'regtest'),
        lockTime: sent.lockTime,
        txVersion: sent.version,
        sequence: sent.inputs[0]!.sequence,
        lock,
        outputs: sent.outputs,
        spent,
        validUntil: sent.validUntil,
        deadlines: true,
      }),
    ).not.toThrow();
    // Confirmed once: the id is gone.
    await expect(wallet.confirmSend(p.id)).rejects.toThrow('prepared-not-found');
  });

  it('refuses what the account cannot act on', async () => {
    const { wallet, node, txid, r } = await setup({ role: 'incoming', tip: 110 });
    await expect(wallet.prepareRecall(txid)).rejects.toThrow(
      `recall-not-found: no outgoing recallable payment ${txid} in this account`,
    );
    await expect(wallet.prepareClaim('AB'.repeat(32))).rejects.toThrow(RangeError);
    await expect(wallet.prepareClaim('../x')).rejects.toThrow('64 lower-case hex');
    expect(node.net.requests.some((q) => q.url.includes('..'))).toBe(false);
    node.setUtxos(r.guardAddress, []);
    await expect(wallet.prepareClaim(txid)).rejects.toThrow(
      'recall-not-found: this payment was already claimed or recalled',
    );
  });

  it('refuses a native payment smaller than the fee to move it', async () => {
    const { wallet, txid } = await setup({ role: 'incoming', tip: 110, amount: 500n });
    await expect(wallet.prepareClaim(txid)).rejects.toThrow(
      'invalid-amount: the payment is smaller than the fee to move it',
    );
  });
});

describe('listing and automatic claims', () => {
  it('lists an unconfirmed payment as open with 0 confirmations, fewest first', async () => {
    const { wallet, node } = await guardWallet();
    const mine = ownLock(wallet, 0);
    const a = recallTx({ sender: otherLock(0), recipient: mine, amount: 50_000n, blocks: 5 });
    const b = recallTx({ sender: mine, recipient: otherLock(1), amount: 60_000n, blocks: 5, deadline: 300 });
    const plain = recallTx({ sender: otherLock(0), recipient: otherLock(1), amount: 1n, blocks: 5 });
    const ta = node.addTx(a.tx, 96);
    const tb = node.addTx(b.tx);
    const tp = node.addTx(plain.tx, 90);
    node.setUtxos(a.guardAddress, [{ txid: ta, vout: 0, amount: 50_000n, height: 96 }]);
    wallet.ctx.lastResults.set('regtest|0', { tipHeight: 100, activity: [{ txid: ta }, { txid: tp }] });
    await wallet.ctx.store.update((s) => {
      s.pending.regtest = [{ txid: tb, account: 0 }];
    });
    const list = await wallet.recalls();
    expect(list.map((e) => [e.txid, e.role, e.confirmations, e.open])).toEqual([
      [tb, 'outgoing', 0, true],
      [ta, 'incoming', 5, true],
    ]);
    expect(list[1]).toMatchObject({ canClaim: true, autoClaim: true, counterparty: otherAddress(0) });
  });

  it('claims one at a time while unlocked and records a failure in words', async () => {
    const { wallet, node } = await guardWallet();
    const mine = ownLock(wallet, 0);
    const good = recallTx({ sender: otherLock(0), recipient: mine, amount: 50_000n, blocks: 5 });
    const tiny = recallTx({ sender: otherLock(2), recipient: mine, amount: 300n, blocks: 5 });
    const tg = node.addTx(good.tx, 90);
    const tt = node.addTx(tiny.tx, 90);
    node.setUtxos(good.guardAddress, [{ txid: tg, vout: 0, amount: 50_000n, height: 90 }]);
    node.setUtxos(tiny.guardAddress, [{ txid: tt, vout: 0, amount: 300n, height: 90 }]);
    wallet.ctx.lastResults.set('regtest|0', { tipHeight: 100, activity: [{ txid: tg }, { txid: tt }] });
    wallet.lock();
    expect(await wallet.autoClaimRecalls()).toEqual([]);
    expect(node.posted).toHaveLength(0);
    await wallet.unlock('correct horse');
    wallet.ctx.lastResults.set('regtest|0', { tipHeight: 100, activity: [{ txid: tg }, { txid: tt }] });
    const sentIds = await wallet.autoClaimRecalls();
    expect(sentIds).toEqual(['ab'.repeat(32)]);
    expect(node.posted).toHaveLength(1);
    const entries = await wallet.recalls();
    const failed = entries.find((e) => e.txid === tt)!;
    expect(failed.claimError).toBe('This payment is smaller than the fee to claim it.');
    expect(failed.autoClaim).toBe(false);
    expect(recallStatusText(failed).tone).toBe('error');
  });
});

describe('recallable payments in the activity', () => {
  it('marks who may act, what is still open and how a spent one ended', async () => {
    const { wallet, node } = await guardWallet();
    const mine = ownLock(wallet, 0);
    const a = recallTx({ sender: otherLock(0), recipient: mine, amount: 50_000n, blocks: 5 });
    const b = recallTx({ sender: mine, recipient: otherLock(1), amount: 60_000n, blocks: 5 });
    const ta = node.addTx(a.tx, 96);
    const tb = node.addTx(b.tx, 97);
    node.setUtxos(a.guardAddress, [{ txid: ta, vout: 0, amount: 50_000n, height: 96 }]);
    node.setUtxos(b.guardAddress, []);
    // The sender's item is filled: the payment was taken back.
    const recall = makeTransaction({
      version: 1,
      inputs: [{ prevout: { txid: fromHex(tb), vout: 0 }, sequence: 0xffffffff }],
      outputs: [{ asset: new Uint8Array(32), amount: 59_000n, lock: mine }],
      witnesses: [[encodeGuard(b.guard), new Uint8Array([1, 2]), new Uint8Array(0)]],
      lockTime: 0,
      validUntil: 0,
    });
    const tr = node.addTx(recall, 98);
    node.setTxs(b.guardAddress, [tb, tr]);
    wallet.ctx.lastResults.set('regtest|0', { tipHeight: 100 });
    const memo = (t: typeof a.tx) => toHex(t.memo);
    const activity = [{ txid: ta }, { txid: tb }, { txid: tr }] as never[];
    await annotateRecalls(wallet.ctx, await checkedClient(wallet.ctx), 0, activity, [
      { txid: ta, memo: memo(a.tx) },
      { txid: tb, memo: memo(b.tx) },
      { txid: tr, memo: '' },
    ] as never[]);
    const [ra, rb, rr] = (activity as Array<{ recall?: Record<string, unknown> }>).map((x) => x.recall);
    expect(ra).toMatchObject({
      role: 'incoming',
      open: true,
      amount: 50_000n,
      ticker: 'CRVN',
      confirmations: 5,
      canClaim: true,
    });
    expect(rb).toMatchObject({ role: 'outgoing', open: false, outcome: 'recalled', canRecall: false });
    expect(rr).toBeUndefined();
  });
});
