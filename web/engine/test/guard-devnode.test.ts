// Recallable payments and a guardian hold against the native regtest node,
// which enforces every guard condition itself: heights, windows, delays and
// signatures are judged by a second implementation of the rules.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { delegatingAgentGuard } from '../../sdk/src/guard-builders.js';
import { decodeGuard, delegatedLock, encodeGuard, lockHash } from '../../sdk/src/guard-nodes.js';
import { buildSpend, signSpend } from '../src/protect/guard-spend.js';
import { decodeHold, holdStop, signGuardSpend } from '../../sdk/src/contracts/index.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import type { Lock } from '../../sdk/src/lock.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { broadcastTx, getChain, getRawTx, getTx } from '../../sdk/src/node-client.js';
import { recallablePayment } from '../../sdk/src/recall.js';
import { NATIVE_ASSET } from '../../sdk/src/transaction.js';
import { buildTransaction } from '../../sdk/src/tx-builder.js';
import { signTransaction } from '../../sdk/src/tx-sign.js';
import { checkedClient } from '../src/base/network.js';
import { trackIncoming } from '../src/chain/sync.js';
import { holdConfig } from '../src/protect/protections.js';
import { Wallet } from '../src/wallet.js';
import { PASSWORD } from './guard-fixture.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const keysOf = (phrase: string) => createKeychain(mnemonicToSeed(phrase), { network: 'regtest', account: 0 });

describe.skipIf(!devnodeBinary())('guarded spends on the local regtest node', () => {
  let node: Devnode;
  beforeAll(async () => {
    node = await startDevnode();
  });
  afterAll(async () => {
    await node?.stop();
  });

  async function walletOn(phrase: string): Promise<Wallet> {
    const w = await Wallet.open(walletOptions({ fetch: globalThis.fetch as never, gapLimit: 5 }));
    await w.createVault({ password: PASSWORD, mnemonic: phrase, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    return w;
  }
  const height = async (w: Wallet) => (await getChain(await checkedClient(w.ctx))).height;

  // A recallable payment from the sender's first address, as a send builds it.
  async function payRecallable(
    sender: Wallet,
    recipient: Lock,
    o: { blocks: number; deadline?: number },
  ): Promise<string> {
    const keys = keysOf(PHRASE);
    const from = keys.lock(0, 0);
    const funded = await node.fund(lockToAddress(from, 'regtest'), '1');
    const p = recallablePayment({
      sender: keys.lock(1, 1),
      recipient,
      amount: 40_000_000n,
      blocks: o.blocks,
      ...(o.deadline ? { deadline: o.deadline } : {}),
    });
    const { tx, spent } = buildTransaction({
      coins: [
        {
          outpoint: { txid: fromHex(funded.txid), vout: funded.vout },
          output: { asset: NATIVE_ASSET.slice(), amount: 100_000_000n, lock: from },
        },
      ],
      payments: p.payments.map((x) => ({ lock: x.lock, amount: x.amount, asset: x.asset })),
      change: keys.lock(0, 1),
      feeRate: 1000n,
      memo: p.memo,
      network: 'regtest',
    });
    const signed = signTransaction(tx, spent, [keys.key(0, 0)], 'regtest');
    const r = await broadcastTx(await checkedClient(sender.ctx), { tx: signed });
    await node.mine(1);
    return r.txid;
  }

  it('recalls a payment within its window and claims one after it', async () => {
    const sender = await walletOn(PHRASE);
    const recipient = await walletOn(PHRASE_24);
    const to = keysOf(PHRASE_24).lock(0, 0);

    const first = await payRecallable(sender, to, { blocks: 3 });
    await expect(recipient.prepareClaim(first)).rejects.toThrow('recall-window: claimable in 2 more block(s)');
    const recall = await sender.prepareRecall(first);
    const recalled = await sender.confirmSend(recall.id);
    await node.mine(1);
    expect((await getTx(await checkedClient(sender.ctx), { txid: recalled.txid })).status.confirmed).toBe(true);
    await expect(recipient.prepareClaim(first)).rejects.toThrow('this payment was already claimed or recalled');

    const second = await payRecallable(sender, to, { blocks: 3 });
    await node.mine(1);
    await expect(recipient.prepareClaim(second)).rejects.toThrow('claimable in 1 more block(s)');
    await node.mine(1);
    await expect(sender.prepareRecall(second)).rejects.toThrow('recall-window: the undo window has ended');
    const claim = await recipient.prepareClaim(second);
    const claimed = await recipient.confirmSend(claim.id);
    await node.mine(1);
    const raw = await getRawTx(await checkedClient(recipient.ctx), { txid: claimed.txid });
    expect(raw.tx.inputs[0]!.sequence).toBe(3);
  });

  it('claims an incoming payment by itself on the synchronisation after its window', async () => {
    const sender = await walletOn(PHRASE);
    const recipient = await walletOn(PHRASE_24);
    const txid = await payRecallable(sender, keysOf(PHRASE_24).lock(1, 0), { blocks: 2 });
    await recipient.sync();
    expect(await recipient.autoClaimRecalls()).toEqual([]);
    await node.mine(1);
    await recipient.sync({ force: true });
    const guard = (await recipient.recalls()).find((e) => e.txid === txid)!;
    expect(guard).toMatchObject({ role: 'incoming', canClaim: true });
    // The run the synchronisation started sends the claim; the payment's guarded output is spent.
    await vi.waitFor(async () => {
      const pending = (recipient.state.pending.regtest ?? []) as Array<{ kind?: string }>;
      expect(pending.some((p) => p.kind === 'claim')).toBe(true);
    });
    await node.mine(1);
    await expect(recipient.prepareClaim(txid)).rejects.toThrow('this payment was already claimed or recalled');
  });

  it('meets a deadline on both sides: recalled at the deadline block, claimed from the next', async () => {
    const sender = await walletOn(PHRASE);
    const recipient = await walletOn(PHRASE_24);
    const to = keysOf(PHRASE_24).lock(0, 0);
    // Funding and the payment take two blocks; the deadline is two after them.
    const deadline = (await height(sender)) + 2 + 2;
    const a = await payRecallable(sender, to, { blocks: 3, deadline });
    await node.mine(deadline - 1 - (await height(sender)));
    // The next block is the deadline: the sender's last chance.
    const recalled = await sender.confirmSend((await sender.prepareRecall(a)).id);
    expect(recalled.txid).toMatch(/^[0-9a-f]{64}$/);

    // Funding and the payment take two blocks: the tip is then one below the deadline.
    const b = await payRecallable(sender, to, { blocks: 3, deadline: (await height(sender)) + 3 });
    await expect(recipient.prepareClaim(b)).rejects.toThrow('recall-window');
    await node.mine(1);
    const claim = await recipient.prepareClaim(b);
    expect(claim.tx.lockTime).toBe((await height(sender)) + 1);
    await recipient.confirmSend(claim.id);
  });

  it('hears of an incoming deadline payment from the event stream as its own', async () => {
    const sender = await walletOn(PHRASE);
    const recipient = await walletOn(PHRASE_24);
    const to = keysOf(PHRASE_24).lock(2, 0);
    const txid = await payRecallable(sender, to, { blocks: 3, deadline: (await height(sender)) + 6 });
    expect(await trackIncoming(recipient.ctx, await checkedClient(recipient.ctx), txid)).toBe(true);
    const pending = (recipient.state.pending.regtest ?? []) as Array<{ txid: string; kind?: string }>;
    expect(pending.find((p) => p.txid === txid)?.kind).toBe('incoming');
  });

  it('holds a payment that the guardian stops, quarantines it and releases it at the right block', async () => {
    const owner = await walletOn(PHRASE);
    const guardianKeys = keysOf(PHRASE_24);
    const guardian = lockToAddress(guardianKeys.lock(3, 0), 'regtest');
    const payee = lockToAddress(guardianKeys.lock(4, 0), 'regtest');
    // 0.01 days: 7 blocks of hold and of quarantine.
    const { protection } = await owner.protect({ kind: 'hold', guardian, holdDays: 0.01, quarantineDays: 0.01 });
    expect(protection).toMatchObject({ holdBlocks: 7, quarantineBlocks: 7 });
    await node.fund(protection.address, '2');
    expect(await owner.protectionBalance(protection.id)).toBe(200_000_000n);

    const pay = await owner.prepareProtectedSend(protection.id, { to: payee, amount: '0.5' });
    const paid = await owner.confirmSend(pay.id);
    await node.mine(1);
    const client = await checkedClient(owner.ctx);
    const payHeight = (await getTx(client, { txid: paid.txid })).status.block_height as number;

    // The guardian stops it into the quarantine while the hold lasts.
    const hold = { ...decodeHold((await getRawTx(client, { txid: paid.txid })).tx)!, height: payHeight };
    const config = holdConfig(owner.ctx, owner.protectionById(protection.id));
    const stop = holdStop(hold, {
      quarantineLock: config.quarantineLock,
      feeRate: 1000n,
      network: 'regtest',
      nextHeight: (await height(owner)) + 1,
    });
    const stopped = await broadcastTx(client, { tx: signGuardSpend(stop, [guardianKeys.key(3, 0)], 'regtest') });
    await node.mine(1);
    const stopHeight = (await getTx(client, { txid: stopped.txid })).status.block_height as number;

    const q = await owner.holdQuarantine(protection.id);
    expect(q).toMatchObject({ releasableAt: stopHeight + 7, releasable: false });
    expect(q.balance).toBeGreaterThan(49_000_000n);
    await expect(owner.prepareQuarantineRelease(protection.id)).rejects.toThrow('recall-window');
    await node.mine(stopHeight + 7 - 2 - (await height(owner)));
    expect((await owner.holdQuarantine(protection.id)).releasable).toBe(false);
    await node.mine(1);
    expect((await owner.holdQuarantine(protection.id)).releasable).toBe(true);
    const release = await owner.prepareQuarantineRelease(protection.id);
    await owner.confirmSend(release.id);
    await node.mine(1);
    // Back at the vault: the stopped payment less two fees.
    expect(await owner.protectionBalance(protection.id)).toBeGreaterThan(199_000_000n);
    expect(addressToLock(protection.address, 'regtest').kind).toBe(16);
  });

  it('takes a delegating budget back through its kind-18 lock', async () => {
    const owner = await walletOn(PHRASE);
    const agent = lockToAddress(keysOf(PHRASE_24).lock(5, 0), 'regtest');
    const { protection } = await owner.protect({ kind: 'delegating', agent, perTx: '0.1', childMax: '0.05' });
    expect(addressToLock(protection.address, 'regtest').kind).toBe(18);
    await node.fund(protection.address, '1');
    const back = await owner.reclaimDelegated(protection.id);
    await owner.confirmSend(back.id);
    await node.mine(1);
    expect(await owner.protectionBalance(protection.id)).toBe(0n);
  });

  it('finds a pocket an agent handed out under the delegation rules of the node, and takes it back', async () => {
    const owner = await walletOn(PHRASE);
    const other = keysOf(PHRASE_24);
    const agentKey = other.key(6, 0);
    const payee = other.lock(7, 0);
    const { protection } = await owner.protect({
      kind: 'delegating',
      agent: lockToAddress(other.lock(6, 0), 'regtest'),
      perTx: '0.1',
      childMax: '0.05',
      allowed: [lockToAddress(payee, 'regtest')],
    });
    const funded = await node.fund(protection.address, '1');
    const budget = decodeGuard(protection.guard, true);
    const budgetLock = addressToLock(protection.address, 'regtest');
    const ownerLock = addressToLock(protection.owner!, 'regtest');
    const child = delegatingAgentGuard({
      owner: ownerLock,
      agent: other.lock(8, 0),
      asset: NATIVE_ASSET,
      limit: 4_000_000n,
      payees: [lockHash(payee)],
    });
    const { tx, spent } = buildSpend({
      coins: [
        {
          outpoint: { txid: fromHex(funded.txid), vout: funded.vout },
          output: { asset: NATIVE_ASSET.slice(), amount: 100_000_000n, lock: budgetLock },
          guard: budget,
        },
      ],
      outputs: [
        { asset: NATIVE_ASSET.slice(), amount: 5_000_000n, lock: delegatedLock(child) },
        { asset: NATIVE_ASSET.slice(), amount: 100_000_000n - 5_000_000n - 20_000n, lock: budgetLock },
      ],
    });
    const signed = signSpend(tx, spent, [budget], [agentKey], 'regtest', { delegateChildren: [child] });
    await broadcastTx(await checkedClient(owner.ctx), { tx: signed });
    await node.mine(1);

    const pockets = await owner.delegatedChildren(protection.id);
    expect(pockets).toEqual([
      {
        address: lockToAddress(delegatedLock(child), 'regtest'),
        guard: toHex(encodeGuard(child)),
        depth: 1,
        limit: '4000000',
        balance: 5_000_000n,
      },
    ]);
    const back = await owner.reclaimDelegated(protection.id, { child: pockets[0]!.address });
    await owner.confirmSend(back.id);
    await node.mine(1);
    expect((await owner.delegatedChildren(protection.id))[0]!.balance).toBe(0n);
  });
});
