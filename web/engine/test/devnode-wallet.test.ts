// Two wallets on the local regtest node, which checks every signature with
// the native code: funding, a payment from preview to confirmation, blocks,
// and payments that leave the mempool without one.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { addressToLock } from '../../sdk/src/address.js';
import { toHex } from '../../sdk/src/bytes.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import {
  makeTransaction,
  SEQUENCE_FINAL,
  computeTxid,
  encodeTransaction,
  NATIVE_ASSET,
} from '../../sdk/src/transaction.js';
import { signTransaction } from '../../sdk/src/tx-sign.js';
import { fromHex } from '../../sdk/src/bytes.js';
import { pageScheduler } from '../src/base/scheduler.js';
import type { SyncResult } from '../src/chain/sync.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const PASSWORD = 'correct horse';
const native = (r: SyncResult) => r.balances.find((b) => b.asset === '0'.repeat(64))!;

describe.skipIf(!devnodeBinary())('wallets on the local regtest node', () => {
  let node: Devnode;
  let alice: Wallet;
  let bob: Wallet;
  const tx = async (txid: string) =>
    (await (await fetch(`${node.url}/v1/txs/${txid}`)).json()) as { status: Record<string, unknown> };

  beforeAll(async () => {
    node = await startDevnode();
    const open = async (mnemonic: string, realClock: boolean) => {
      const w = await Wallet.open(walletOptions(realClock ? { scheduler: pageScheduler } : {}));
      await w.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
      await w.setNodeUrl('regtest', node.url);
      return w;
    };
    alice = await open(PHRASE, false);
    bob = await open(PHRASE_24, true);
  });
  afterAll(async () => {
    alice?.lock();
    bob?.lock();
    await node?.stop();
  });

  let fee = 0n;

  it('sees a funded first address after a sync', async () => {
    await node.fund(alice.receiveAddress(), '10');
    const r = await alice.sync({ force: true });
    expect(native(r)).toMatchObject({ spendable: 10n * COIN, pendingIn: 0n, total: 10n * COIN, ticker: 'CRVN' });
    expect(r.activity.map((a) => [a.category, a.status])).toEqual([['received', 'confirmed']]);
    expect(r.receiveAddress).not.toBe(r.activity[0]!.counterparties[0]);
  });

  it('pays another wallet from preview to confirmation, and both settle after a block', async () => {
    const to = bob.receiveAddress();
    const seen: SyncResult[] = [];
    bob.on('sync', (r) => seen.push(r as SyncResult));
    const stop = bob.watch({ debounceMs: 10 });
    await bob.sync({ force: true });

    const prepared = await alice.prepareSend({ to, amount: '2.5', recall: false });
    expect(prepared.preview.recipients.map((r) => [r.address, r.amount])).toEqual([[to, 250_000_000n]]);
    expect(prepared.preview.warnings.map((w) => w.code)).toEqual(['first-time-recipient']);
    fee = prepared.preview.fee;
    const sent = await alice.confirmSend(prepared.id);
    expect(sent.txid).toBe(prepared.preview.txid);
    expect(sent.fee).toBe(fee);
    expect((await tx(sent.txid)).status).toMatchObject({ confirmed: false, in_mempool: true });

    // The watcher hears of the payment and synchronises by itself.
    for (let i = 0; i < 200 && !seen.some((r) => native(r).pendingIn > 0n); i++)
      await new Promise((resolve) => setTimeout(resolve, 10));
    stop();
    expect(native(seen[seen.length - 1]!)).toMatchObject({ pendingIn: 250_000_000n, spendable: 0n });

    let a = await alice.sync({ force: true });
    expect(native(a)).toMatchObject({ spendable: 10n * COIN - 250_000_000n - fee, pendingOut: 250_000_000n + fee });
    expect(a.activity[0]).toMatchObject({ txid: sent.txid, category: 'sent', status: 'pending', fee });

    await node.mine(1);
    a = await alice.sync({ force: true });
    const b = await bob.sync({ force: true });
    expect(native(a)).toMatchObject({ spendable: 10n * COIN - 250_000_000n - fee, pendingOut: 0n, pendingIn: 0n });
    expect(native(b)).toMatchObject({ spendable: 250_000_000n, pendingIn: 0n, total: 250_000_000n });
    expect(a.activity.map((e) => [e.category, e.status])).toEqual([
      ['sent', 'confirmed'],
      ['received', 'confirmed'],
    ]);
    expect(a.activity[0]!.changes[0]!.amount).toBe(-(250_000_000n + fee));
    expect(a.activity[0]!.counterparties).toEqual([to]);
    expect(b.activity).toMatchObject([
      { txid: sent.txid, category: 'received', status: 'confirmed', confirmations: 1 },
    ]);
    expect(b.activity[0]!.changes[0]!.amount).toBe(250_000_000n);
    expect(alice.state.pending.regtest).toEqual([]);
  });

  it('drops a payment the node let go of and restores the balance', async () => {
    const before = native(await alice.sync({ force: true })).spendable;
    const prepared = await alice.prepareSend({ to: bob.receiveAddress(), amount: '1', recall: false });
    const sent = await alice.confirmSend(prepared.id);
    expect(native(await alice.sync({ force: true })).pendingOut).toBeGreaterThan(0n);
    await node.control('drop', { txid: sent.txid });
    const r = await alice.sync({ force: true });
    expect((await tx(sent.txid)).status).toMatchObject({ confirmed: false, in_mempool: false });
    expect(native(r)).toMatchObject({ spendable: before, pendingOut: 0n });
    expect(r.activity.some((e) => e.txid === sent.txid)).toBe(false);
    expect(alice.state.pending.regtest).toEqual([]);
  });

  it('follows a replaced payment to its replacement', async () => {
    const prepared = await alice.prepareSend({ to: bob.receiveAddress(), amount: '1', recall: false });
    const sent = await alice.confirmSend(prepared.id);
    // The same coins, all back to the wallet for a higher fee.
    const kc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 0 });
    const spent = prepared.spent;
    const total = spent.reduce((s, o) => s + o.amount, 0n);
    const unsigned = makeTransaction({
      inputs: prepared.tx.inputs.map((i) => ({
        prevout: { txid: fromHex(toHex(i.prevout.txid)), vout: i.prevout.vout },
        sequence: SEQUENCE_FINAL,
      })),
      outputs: [
        { asset: NATIVE_ASSET, amount: total - 3n * fee, lock: addressToLock(alice.receiveAddress(), 'regtest') },
      ],
    });
    const keys = Array.from({ length: 10 }, (_, i) => [kc.key(i, 0), kc.key(i, 1)]).flat();
    const signed = signTransaction(unsigned, spent, keys, 'regtest');
    const replacement = toHex(computeTxid(signed));
    await node.control('replace', { txid: sent.txid, hex: toHex(encodeTransaction(signed)) });
    const r = await alice.sync({ force: true });
    expect((await tx(sent.txid)).status).toMatchObject({ in_mempool: false, replaced_by: replacement });
    expect(r.activity.some((e) => e.txid === sent.txid)).toBe(false);
    expect((alice.state.pending.regtest as Array<{ txid: string }>).map((p) => p.txid)).not.toContain(sent.txid);
    await node.mine(1);
    const settled = await alice.sync({ force: true });
    expect(settled.activity[0]).toMatchObject({ txid: replacement, category: 'self', status: 'confirmed' });
  });

  it('pays recallably when asked, and the node takes it', async () => {
    const prepared = await alice.prepareSend({ to: bob.receiveAddress(), amount: '0.5', recall: { minutes: 10 } });
    expect(prepared.preview.recall).toMatchObject({ blocks: 5, ownSender: true });
    expect(prepared.preview.recipients.map((r) => r.amount)).toContain(50_000_000n);
    const sent = await alice.confirmSend(prepared.id);
    expect((await tx(sent.txid)).status).toMatchObject({ in_mempool: true });
    const plain = await alice.prepareSend({ to: bob.receiveAddress(), amount: '0.5', recall: false });
    expect(plain.preview.recall).toBeUndefined();
    alice.cancelPrepared(plain.id);
  });
});
