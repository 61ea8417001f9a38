import { beforeAll, describe, expect, it } from 'vitest';

import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { toHex } from '../../sdk/src/bytes.js';
import { confCommit, findConfidentialSection, isTicketLock, openEnvelope } from '../../sdk/src/conf/index.js';
import { encodeGuard, Guard, GUARD_LOCK_KIND, guardLock } from '../../sdk/src/guard-nodes.js';
import { decodeTransaction } from '../../sdk/src/transaction.js';
import { isWalletError } from '../src/base/errors.js';
import { privKey } from '../src/private/private-keys.js';
import { readPrivateLog } from '../src/private/private-log.js';
import { syncPrivate, type PrivateEntry } from '../src/private/private-pay.js';
import {
  BOB_PHRASE,
  ConfNode,
  fundReceive,
  openWallet,
  PASSWORD,
  PHRASE,
  startEngine,
  withTicket,
} from './private-world.js';

beforeAll(() => startEngine());

const code = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (e) {
    return isWalletError(e) ? `${e.code}: ${e.message}` : `plain: ${(e as Error).message}`;
  }
  return 'no error';
};

describe('a private payment between two wallets', () => {
  it('is set up, shielded, proved, broadcast, found and opened by the recipient, then unshielded', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    const bob = (await openWallet(node, BOB_PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    fundReceive(node, alice, 3_000_000n);

    await withTicket(node, alice);
    const shield = await alice.prepareConfidential({ mode: 'shield', amount: 2_000_000n });
    expect(shield.kind).toBe('confidential');
    const shieldSent = await alice.confirmConfidential(shield.id);
    expect(shieldSent.txid).toBe(shield.preview.txid);
    node.mine();
    expect((await alice.hiddenBalance()).balance).toBe(2_000_000n);

    const { uri } = bob.confidentialReceive();
    const send = await alice.prepareConfidential({ mode: 'send', amount: 700_000n, to: uri });
    expect(send.confidential).toMatchObject({
      mode: 'send',
      amount: 700_000n,
      hiddenInputs: 1,
      hiddenSpent: 2_000_000n,
      hiddenChange: 1_300_000n,
      auditor: false,
    });
    // The page gets its turns while the proof is made: one before it, one after.
    let ticks = 0;
    let ticking = true;
    const tick = () => {
      if (!ticking) return;
      ticks++;
      setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    let ticksAtBroadcast = -1;
    const accept = node.accept.bind(node);
    node.accept = (hex: string) => {
      ticksAtBroadcast = ticks;
      return accept(hex);
    };
    const progress: string[] = [];
    const sent = await alice.confirmConfidential(send.id, {
      onProgress: (d, t) => progress.push(`${d}/${t} after ${ticks}`),
    });
    ticking = false;
    node.accept = accept;
    expect(progress).toHaveLength(1);
    const [, done, before] = /^(1\/1) after (\d+)$/.exec(progress[0]!)!;
    expect(done).toBe('1/1');
    expect(Number(before)).toBeGreaterThanOrEqual(1);
    expect(ticksAtBroadcast).toBeGreaterThan(Number(before));
    expect(sent.txid).toBe(send.preview.txid);
    expect(node.broadcasts).toContain(send.preview.txid);
    // Before its block the recipient already sees it, as pending nothing:
    // the coin is unspent, only unconfirmed.
    node.mine();

    const bobSees = await bob.hiddenBalance();
    expect(bobSees.balance).toBe(700_000n);
    expect(bobSees.coins).toBe(1);
    const aliceSees = await alice.hiddenBalance();
    expect(aliceSees.balance).toBe(1_300_000n);

    // The recipient's log has the receipt; the payer's log its three steps.
    const bobLog = await readPrivateLog(bob.ctx, 'regtest', 0);
    expect(bobLog?.entries.map((e) => [e.mode, e.amount, e.txid])).toEqual([['receive', '700000', sent.txid]]);
    const aliceLog = await readPrivateLog(alice.ctx, 'regtest', 0);
    expect(aliceLog?.entries.map((e) => e.mode)).toEqual(['setup', 'shield', 'send']);
    // Her own change was examined and recognised as hers: no receipt.
    expect(aliceLog?.seen).toContain(`${sent.txid}:1`);

    // A synchronisation carries the private balance and gives the private
    // entries of the activity their category and amount.
    const bobSync = await bob.sync();
    expect((bobSync.private as { balance: bigint }).balance).toBe(700_000n);
    const received = bobSync.activity.find((e) => e.txid === sent.txid);
    expect([received?.category, received?.private]).toEqual(['received', { mode: 'receive', amount: '700000' }]);
    const aliceSync = await alice.sync();
    const byMode = new Map(
      aliceSync.activity.filter((e) => e.private).map((e) => [(e.private as { mode: string }).mode, e.category]),
    );
    expect([...byMode]).toEqual(
      expect.arrayContaining([
        ['setup', 'self'],
        ['shield', 'self'],
        ['send', 'sent'],
      ]),
    );

    // Bob takes his coins back out of the pool to his public address.
    fundReceive(node, bob, 1_000_000n);
    await withTicket(node, bob);
    const out = await bob.prepareConfidential({ mode: 'unshield', amount: 300_000n, to: bob.receiveAddress() });
    await bob.confirmConfidential(out.id);
    node.mine();
    expect((await bob.hiddenBalance()).balance).toBe(400_000n);
    const paid = decodeTransaction(node.txs.get(out.preview.txid)!.hex);
    const toBob = paid.outputs.find(
      (o) => toHex(o.lock.payload) === toHex(addressToLock(bob.receiveAddress(), 'regtest').payload),
    );
    expect(toBob?.amount).toBe(300_000n);
  });

  it('refuses a send whose proven transaction differs from its preview, and broadcasts nothing', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    await withTicket(node, alice);
    const p = await alice.prepareConfidential({ mode: 'shield', amount: 1_000_000n });
    const entry = alice.ctx.prepared.get(p.id) as PrivateEntry;
    // The hidden output is no longer the one the preview shows.
    (entry.conf!.plan.hiddenOutputs[0] as { lock: unknown }).lock = privKey(alice.ctx, 0).ticket;
    const before = node.broadcasts.length;
    expect(await code(alice.confirmConfidential(p.id))).toBe(
      'prepared-mismatch: prepared-mismatch: the signed transaction differs from the preview',
    );
    expect(node.broadcasts.length).toBe(before);
    // Refused for good: the same id cannot be sent afterwards.
    expect(await code(alice.confirmConfidential(p.id))).toMatch(/^prepared-not-found/);
  });

  it('turns the reasons a payment cannot be made into coded errors', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    const bob = (await openWallet(node, BOB_PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    expect(await code(alice.prepareConfidential({ mode: 'shield', amount: 1n }))).toBe(
      'no-ticket: no-ticket: this account has no ticket yet: prepareConfidentialTicket() funds one',
    );
    await withTicket(node, alice);
    const rows: [string, Parameters<typeof alice.prepareConfidential>[0], string][] = [
      [
        'a bare address',
        { mode: 'send', amount: 1n, to: bob.receiveAddress() },
        "no-receive-key: no-receive-key: a confidential payment needs the recipient's receive URI (with ck=…), not just the address",
      ],
      ['no recipient', { mode: 'send', amount: 1n }, 'invalid-address: invalid-address: a recipient is required'],
      [
        'another network',
        { mode: 'unshield', amount: 1n, to: 'crvn1qqqq' },
        'invalid-address: invalid-address: not a regtest address: crvn1qqqq',
      ],
      [
        'more than the private balance',
        { mode: 'send', amount: 1n, to: bob.confidentialReceive().uri },
        'hidden-insufficient: hidden-insufficient: hidden balance too small (or spread over more than 6 coins)',
      ],
      [
        'more than the pool',
        { mode: 'unshield', amount: 1n, to: bob.receiveAddress() },
        'hidden-insufficient: hidden-insufficient: hidden balance too small (or spread over more than 6 coins)',
      ],
      [
        'more public coins than held',
        { mode: 'shield', amount: 900_000_000n },
        'hidden-insufficient: hidden-insufficient: not enough CRVN for the public side and the fee',
      ],
      [
        'a protection and a shield',
        { mode: 'shield', amount: 1n, from: 'v1' },
        'plain: a shield takes public coins from this wallet, not a protection',
      ],
      ['a zero amount', { mode: 'shield', amount: 0n }, 'invalid-amount: invalid-amount: amount must be positive'],
    ];
    for (const [what, options, expected] of rows)
      expect(await code(alice.prepareConfidential(options)), what).toBe(expected);
    node.active = false;
    expect(await code(alice.prepareConfidential({ mode: 'shield', amount: 1n }))).toBe(
      'confidential-inactive: confidential-inactive: confidential amounts are not active on this network',
    );
  });
});

describe('protections holding private amounts', () => {
  it('takes a shield into a savings vault and pays out of it within its limit', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    const bob = (await openWallet(node, BOB_PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    await withTicket(node, alice);
    // A vault whose guard asks for one of the wallet's own keys.
    const node0 = Guard.addr(addressToLock(alice.receiveAddress(), 'regtest'));
    const lock = guardLock(node0);
    const vault = {
      id: 'ab'.repeat(16),
      kind: 'savings',
      label: 'Savings vault',
      guard: toHex(encodeGuard(node0)),
      address: lockToAddress(lock, 'regtest'),
      account: 0,
      createdAt: 1,
      perTx: '300000',
    };
    const hold = { ...vault, id: 'cd'.repeat(16), kind: 'hold' };
    await alice.ctx.store.update((s) => {
      s.protections = { regtest: [vault, hold] };
    });
    expect(await code(alice.prepareConfidential({ mode: 'shield', amount: 1n, into: hold.id }))).toBe(
      'asset-not-private: asset-not-private: only savings vaults, inheritance plans and agent budgets can hold private amounts',
    );
    expect(
      await code(
        alice.prepareConfidential({ mode: 'unshield', amount: 1n, into: vault.id, to: alice.receiveAddress() }),
      ),
    ).toBe('plain: an unshield pays a public address, not a protection');
    expect(await code(alice.prepareConfidential({ mode: 'send', amount: 1n, into: vault.id, from: vault.id }))).toBe(
      'plain: spend from one protection or pay into one, not both',
    );

    const into = await alice.prepareConfidential({ mode: 'shield', amount: 800_000n, into: vault.id });
    await alice.confirmConfidential(into.id);
    node.mine();
    expect(await alice.protectionPrivateBalance(vault.id)).toEqual({});
    node.v2 = true;
    expect(await alice.protectionPrivateBalance(vault.id)).toEqual({ ['00'.repeat(32)]: 800_000n });
    expect((await alice.hiddenBalance()).balance).toBe(0n);

    const out = await alice.prepareConfidential({
      mode: 'send',
      amount: 300_000n,
      from: vault.id,
      to: bob.confidentialReceive().uri,
    });
    const progress: number[] = [];
    await alice.confirmConfidential(out.id, { onProgress: (d) => progress.push(d) });
    // The balance proof and the proof that no more than the limit left the vault.
    expect(progress).toEqual([1, 2]);
    node.mine();
    expect(await alice.protectionPrivateBalance(vault.id)).toEqual({ ['00'.repeat(32)]: 500_000n });
    expect((await bob.hiddenBalance()).balance).toBe(300_000n);
    // Above the limit the vault's own proof cannot be made.
    const over = await alice.prepareConfidential({
      mode: 'send',
      amount: 300_001n,
      from: vault.id,
      to: bob.confidentialReceive().uri,
    });
    expect(await code(alice.confirmConfidential(over.id))).toBe('plain: hidden outflow exceeds the bound');
  });
});

describe('one-time receive', () => {
  it('is refused until switched on', async () => {
    const node = new ConfNode();
    const bob = (await openWallet(node, BOB_PHRASE)).wallet;
    expect(() => bob.otaReceiveUri()).toThrow(
      'ota-off: one-time receive addresses are an experimental feature: turn them on first',
    );
    await bob.setExperimentalOta(true);
    expect(bob.otaReceiveUri()).toMatch(/&ota=1$/);
    expect(bob.state.ota).toEqual({ 'regtest|0': { scanned: node.height, refs: [] } });
  });

  it('finds a one-time coin after a scan that was interrupted, and spends it', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    const bob = (await openWallet(node, BOB_PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    await withTicket(node, alice);
    const shield = await alice.prepareConfidential({ mode: 'shield', amount: 1_000_000n });
    await alice.confirmConfidential(shield.id);
    node.mine();

    await bob.setExperimentalOta(true);
    const start = node.height;
    // Blocks with nothing for bob before and after his payment.
    fundReceive(node, alice, 10_000n);
    const send = await alice.prepareConfidential({ mode: 'send', amount: 250_000n, to: bob.otaReceiveUri() });
    await alice.confirmConfidential(send.id);
    const paidAt = node.mine();
    fundReceive(node, alice, 10_000n);
    const section = findConfidentialSection(decodeTransaction(node.txs.get(send.preview.txid)!.hex))!;
    expect(section.outputs[0]!.lock.kind).toBe(GUARD_LOCK_KIND);

    // The block of the payment cannot be read this time.
    node.failNext(new RegExp(`^/v1/blocks/${paidAt}\\b`), 503);
    const first = await bob.hiddenBalance();
    expect(first.balance).toBe(0n);
    const held = (bob.state.ota as Record<string, { scanned: number; refs: string[] }>)['regtest|0']!;
    expect(held.scanned).toBe(paidAt - 1);
    expect(held.scanned).toBeGreaterThanOrEqual(start);

    const second = await bob.hiddenBalance();
    expect(second.balance).toBe(250_000n);
    expect((bob.state.ota as Record<string, { scanned: number; refs: string[] }>)['regtest|0']).toEqual({
      scanned: node.height,
      refs: [`${send.preview.txid}:0`],
    });

    // A failed coin lookup keeps the ref; the coin comes back next time.
    node.failNext(/^\/v1\/confidential\/coins\//, 'network');
    expect((await bob.hiddenBalance()).balance).toBe(0n);
    expect((bob.state.ota as Record<string, { refs: string[] }>)['regtest|0']!.refs).toEqual([
      `${send.preview.txid}:0`,
    ]);

    // Spent through its one-time guard.
    fundReceive(node, bob, 1_000_000n);
    await withTicket(node, bob);
    const out = await bob.prepareConfidential({ mode: 'unshield', amount: 250_000n, to: bob.receiveAddress() });
    await bob.confirmConfidential(out.id);
    node.mine();
    expect((await bob.hiddenBalance()).balance).toBe(0n);
    // Gone from the node: the ref goes too.
    expect((bob.state.ota as Record<string, { refs: string[] }>)['regtest|0']!.refs).toEqual([]);
  });
});

describe('the private side of a synchronisation', () => {
  it('summarises the private balance once per tip and settles log heights', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    fundReceive(node, alice, 5_000_000n);
    const ticket = await withTicket(node, alice);
    const s = await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, node.height);
    expect(s).toMatchObject({ balance: 0n, tickets: 1, ready: true });
    const log = await readPrivateLog(alice.ctx, 'regtest', 0);
    expect(log?.entries).toEqual([expect.objectContaining({ txid: ticket, mode: 'setup', height: node.height })]);
    const asked = node.requests.length;
    expect(await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, node.height)).toBe(s);
    expect(node.requests.length).toBe(asked);
    node.active = false;
    expect(await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, node.height + 1)).toBeUndefined();
    // The ticket lock is the account's own.
    expect(isTicketLock(privKey(alice.ctx, 0).ticket)).toBe(true);
  });

  it('drops a logged payment the node has not known for a day', async () => {
    const node = new ConfNode();
    const { wallet: alice, options } = await openWallet(node, PHRASE);
    fundReceive(node, alice, 5_000_000n);
    const p = await alice.prepareConfidentialTicket();
    const { txid } = await alice.confirmConfidential(p.id);
    // The node forgets it (dropped from its mempool).
    node.txs.delete(txid);
    node.mempool.length = 0;
    await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, 100);
    expect((await readPrivateLog(alice.ctx, 'regtest', 0))?.entries.map((e) => e.txid)).toEqual([txid]);
    options.scheduler.jump(86_400_001);
    await alice.unlock(PASSWORD);
    // A node that cannot answer says nothing about the payment: it stays.
    node.failNext(new RegExp(`^/v1/txs/${txid}$`), 503);
    await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, 101);
    expect((await readPrivateLog(alice.ctx, 'regtest', 0))?.entries.map((e) => e.txid)).toEqual([txid]);
    await syncPrivate(alice.ctx, alice.ctx.node!.client, 0, 102);
    expect((await readPrivateLog(alice.ctx, 'regtest', 0))?.entries).toEqual([]);
  });
});

describe('envelopes of a payment', () => {
  it('are readable by an auditor when one is added', async () => {
    const node = new ConfNode();
    const alice = (await openWallet(node, PHRASE)).wallet;
    const auditor = (await openWallet(node, BOB_PHRASE)).wallet;
    await auditor.addAccount();
    fundReceive(node, alice, 5_000_000n);
    await withTicket(node, alice);
    const auditorUri = auditor.confidentialReceive({ account: 1 }).uri;
    const p = await alice.prepareConfidential({ mode: 'shield', amount: 1_000_000n, auditor: auditorUri });
    expect((p.confidential as { auditor?: boolean }).auditor).toBe(true);
    const entry = alice.ctx.prepared.get(p.id) as PrivateEntry;
    const hidden = entry.conf!.plan.hiddenOutputs[0]!;
    expect(hidden.envelopes).toHaveLength(2);
    const coin = await confCommit('regtest', hidden.amount, hidden.seed);
    const opened = await openEnvelope(privKey(auditor.ctx, 1).dk, 'regtest', coin, hidden.envelopes![1]!);
    expect([opened.status, opened.amount]).toEqual(['opened', 1_000_000n]);
  });
});
