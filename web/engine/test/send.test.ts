import { describe, expect, it } from 'vitest';

import { problem } from '../../../testing/web/fake-fetch.js';
import { FakeNode } from '../../../testing/web/fake-node.js';
import { coinAddress } from '../../sdk/src/address.js';
import { toHex } from '../../sdk/src/bytes.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { computeTxid, decodeTransaction } from '../../sdk/src/transaction.js';
import { lockKey } from '../src/chain/addresses.js';
import { resolveAsset } from '../src/chain/coins.js';
import { checkedClient } from '../src/base/network.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;
const mineKc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 0 });
const theirKc = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 0 });
const addr = (i: number, chain = 0) => mineKc.address(i, chain);
const stranger = theirKc.address(0);

async function funded(extra: Record<string, unknown> = {}) {
  const node = new FakeNode();
  const options = walletOptions({ fetch: node.fetch as never, ...extra });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  node.pay(addr(0), 10n * COIN, { height: 90 });
  const changes: string[] = [];
  wallet.on('change', (c) => changes.push(c.reason));
  return { node, wallet, options, clock: options.scheduler, changes };
}

describe('sending', () => {
  it('prepares a payment with its preview, then signs and posts exactly that', async () => {
    const { node, wallet, changes } = await funded();
    const prepared = await wallet.prepareSend({ to: stranger, amount: '1.5', memo: 'lunch' });
    expect(prepared.id).toMatch(/^[0-9a-f]{32}$/);
    expect(Object.isFrozen(prepared)).toBe(true);
    const p = prepared.preview;
    expect(p.recipients.map((r) => [r.address, r.amount, r.firstTime])).toEqual([[stranger, 150_000_000n, true]]);
    expect(p.change).toHaveLength(1);
    expect(p.memo).toBe('lunch');
    expect(p.warnings.map((w) => w.code)).toEqual(['first-time-recipient']);
    expect(node.broadcasts).toHaveLength(0);

    const sent = await wallet.confirmSend(prepared.id);
    expect(node.broadcasts).toHaveLength(1);
    const tx = decodeTransaction(node.broadcasts[0]!);
    expect(sent.txid).toBe(toHex(computeTxid(tx)));
    expect(sent.txid).toBe(p.txid);
    expect(tx.witnesses.every((w) => w.length > 0)).toBe(true);
    const pending = wallet.state.pending.regtest as Array<{
      txid: string;
      kind: string;
      hex: string;
      spent: unknown[];
    }>;
    expect(pending.map((x) => [x.txid, x.kind])).toEqual([[sent.txid, 'send']]);
    expect(pending[0]!.hex).toBe(node.broadcasts[0]);
    expect(pending[0]!.spent).toEqual([
      { asset: '00'.repeat(32), amount: String(10n * COIN), lock: lockKey(mineKc.lock(0)) },
    ]);
    expect(wallet.state.knownRecipients.regtest).toContain(lockKey(theirKc.lock(0)));
    expect(wallet.state.usage.regtest?.['0']?.changeNext).toBe(1);
    expect(changes).toEqual(['tx']);
    await expect(wallet.confirmSend(prepared.id)).rejects.toThrow(
      'prepared-not-found: this transaction was not prepared by this wallet (or was already sent)',
    );

    // The next run sees the payment out and its change back at once.
    node.addTx([{ txid: 'x', vout: 0 }], [], { txid: sent.txid, height: null });
    node.txs.get(sent.txid)!.inputs = [
      { txid: [...node.txs.keys()][1]!, vout: 0, address: addr(0), amount: 10n * COIN },
    ];
    node.txs.get(sent.txid)!.outputs = tx.outputs.map((o) => ({
      address:
        o.lock.kind === 1 ? (toHex(o.lock.payload) === toHex(theirKc.lock(0).payload) ? stranger : addr(0, 1)) : null,
      amount: o.amount,
    }));
    const r = await wallet.sync();
    const b = r.balances[0]!;
    expect(b.spendable).toBe(10n * COIN - 150_000_000n - p.fee);
    expect(r.activity[0]).toMatchObject({ txid: sent.txid, category: 'sent', status: 'pending' });
  });

  it('refuses stale, changed, unknown and other-network entries', async () => {
    const { wallet, clock, node } = await funded();
    const cases: Array<[string, (id: string) => unknown, string]> = [
      [
        'expired',
        (id) => (clock.jump(600_001), id),
        'prepared-expired: the preview is stale; prepare the transaction again',
      ],
      [
        'another network',
        (id) => (((wallet.ctx.prepared.get(id) as { network: string }).network = 'testnet'), id),
        'network-mismatch: the network changed since this transaction was prepared',
      ],
      [
        'a copy changed after it was shown',
        (id) => ({ ...(wallet.ctx.prepared.get(id) as object), id, preview: { txid: 'ab'.repeat(32) } }),
        'prepared-mismatch',
      ],
      ['an id never prepared', () => 'cd'.repeat(16), 'prepared-not-found'],
      ['an id after the vault locked', (id) => (wallet.lock(), id), 'prepared-not-found'],
    ];
    for (const [name, tamper, message] of cases) {
      if (wallet.isLocked) await wallet.unlock(PASSWORD);
      const prepared = await wallet.prepareSend({ to: stranger, amount: '1' });
      await expect(wallet.confirmSend(tamper(prepared.id) as string), name).rejects.toThrow(message);
    }
    expect(node.broadcasts).toHaveLength(0);
  });

  it('still signs only the kept entry when handed an object', async () => {
    const { wallet, node } = await funded();
    const prepared = await wallet.prepareSend({ to: stranger, amount: '1' });
    const forged = {
      ...prepared,
      tx: { ...prepared.tx, outputs: prepared.tx.outputs.map((o) => ({ ...o, amount: 1n })) },
    };
    await expect(wallet.confirmSend(forged)).rejects.toMatchObject({ code: 'prepared-mismatch' });
    const again = await wallet.prepareSend({ to: stranger, amount: '1' });
    const sent = await wallet.confirmSend(again);
    expect(sent.txid).toBe(again.preview.txid);
    expect(node.broadcasts).toHaveLength(1);
  });

  it('reports a broadcast payment as sent when its record cannot be stored, and stores it later', async () => {
    const { wallet, options, clock } = await funded();
    const prepared = await wallet.prepareSend({ to: stranger, amount: '1' });
    options.storage.failSet = (key) => key === 'corvane.state';
    const sent = await wallet.confirmSend(prepared.id);
    expect(sent.txid).toBe(prepared.preview.txid);
    options.storage.failSet = undefined;
    clock.advance(1_000);
    await wallet.ctx.store.settled();
    const stored = JSON.parse(String(options.storage.data.get('corvane.state'))) as {
      pending: { regtest: Array<{ txid: string }> };
    };
    expect(stored.pending.regtest.map((p) => p.txid)).toEqual([sent.txid]);
  });

  it('passes on a refused broadcast with nothing stored and the entry gone', async () => {
    const { wallet, node } = await funded();
    node.on('POST', '/v1/txs', problem(400, { code: 'rejected', detail: 'insufficient fee' }));
    const prepared = await wallet.prepareSend({ to: stranger, amount: '1' });
    await expect(wallet.confirmSend(prepared.id)).rejects.toThrow('insufficient fee');
    expect(wallet.state.pending.regtest ?? []).toEqual([]);
    await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-not-found' });
  });

  it('caps the node fee rate at the ceiling but takes the rate a person gives', async () => {
    const { wallet, node } = await funded({ feeRateCeiling: 5_000n });
    node.feePerKb = 5_000n;
    const atCeiling = await wallet.prepareSend({ to: stranger, amount: '1' });
    node.feePerKb = 90_000_000n;
    const capped = await wallet.prepareSend({ to: stranger, amount: '1' });
    expect(capped.preview.fee).toBe(atCeiling.preview.fee);
    // The warning still compares with what the node asked for.
    expect(capped.preview.warnings.map((w) => w.code)).not.toContain('high-fee');
    const chosen = await wallet.prepareSend({ to: stranger, amount: '1', feeRate: 50_000n });
    expect(chosen.preview.fee).toBeGreaterThan(capped.preview.fee * 5n);
  });

  it.each([
    [{ payments: [] }, 'invalid-amount: nothing to send'],
    [{ payments: Array.from({ length: 101 }, () => ({ to: stranger, amount: '1' })) }, 'too many payments'],
    [{ to: 'crvn1notanaddress', amount: '1' }, 'invalid-address: not a regtest address: crvn1notanaddress'],
    [{ to: stranger, amount: '0' }, 'invalid-amount: amount must be positive'],
    [{ to: stranger, amount: '1', recall: true }, 'recall-unavailable'],
    [{ to: stranger, amount: '11' }, 'have'],
    [
      { to: coinAddress(theirKc.lock(0), 'XYZ', 'regtest'), amount: '1' },
      `is a XYZ address, and this account holds no XYZ`,
    ],
  ])('refuses %j', async (options, message) => {
    const { wallet, node } = await funded();
    await expect(wallet.prepareSend(options as never)).rejects.toThrow(message);
    expect(node.broadcasts).toHaveLength(0);
  });

  it('resolves coin addresses: two coins of one name are ambiguous, the native coin is warned about', async () => {
    const { wallet, node } = await funded();
    const a1 = '11'.repeat(32);
    const a2 = '22'.repeat(32);
    for (const a of [a1, a2]) {
      node.pay(addr(1), 100n, { asset: a, ticker: 'TOK', decimals: 0, height: 95 });
      node.assets.set(a, {
        asset: a,
        ticker: 'TOK',
        decimals: 0,
        name: 'Token',
        native: false,
        issued: '100',
        burned: '0',
        circulating: '100',
        max_supply: null,
        mintable: false,
        freezable: false,
        clawback: false,
      });
    }
    const to = coinAddress(theirKc.lock(0), 'TOK', 'regtest');
    await expect(wallet.prepareSend({ to, amount: '1' })).rejects.toThrow(
      'coin-ambiguous: this account holds more than one coin called TOK: choose which one to send',
    );
    const p = await wallet.prepareSend({ to, amount: '1', asset: 'CRVN' });
    expect(p.preview.warnings[0]).toEqual({
      code: 'coin-address-native',
      severity: 'danger',
      message: `${to.slice(0, 12)}… is a TOK address, but this sends CRVN. Choose TOK unless the recipient asked for CRVN.`,
    });
    const coin = await wallet.prepareSend({ to, amount: '5', asset: a1 });
    expect(coin.preview.recipients[0]).toMatchObject({ asset: a1, amount: 5n });
  });

  it.each([
    ['more decimals than the balance was shown with', (gold: string) => ({ asset: gold, ticker: 'GOLD', decimals: 8 })],
    [
      'another coin than the one asked for',
      (_: string, cheap: string) => ({ asset: cheap, ticker: 'GOLD', decimals: 2 }),
    ],
    ['the same id under another ticker', (gold: string) => ({ asset: gold, ticker: 'CHEAP', decimals: 2 })],
  ])('refuses to send when the node answers the coin with %s', async (_, lie) => {
    const { wallet, node } = await funded();
    const gold = '33'.repeat(32);
    const cheap = '44'.repeat(32);
    const info = { name: 'Gold', native: false, issued: '1', burned: '0', circulating: '1', max_supply: null };
    node.pay(addr(1), 500n, { asset: gold, ticker: 'GOLD', decimals: 2, height: 95 });
    node.pay(addr(2), 500n, { asset: cheap, ticker: 'CHEAP', decimals: 2, height: 95 });
    node.assets.set(gold, { ...info, ...lie(gold, cheap) });
    node.assets.set('GOLD', { ...info, ...lie(gold, cheap) });
    await wallet.sync();
    for (const asset of [gold, 'GOLD']) {
      await expect(wallet.prepareSend({ to: stranger, amount: '1', asset })).rejects.toThrow(
        /^node-fault: .*nothing was prepared/,
      );
    }
    expect(node.broadcasts).toHaveLength(0);
    // Told the truth again, it sends 1 GOLD as 100 base units.
    node.assets.set(gold, { ...info, asset: gold, ticker: 'GOLD', decimals: 2 });
    const p = await wallet.prepareSend({ to: stranger, amount: '1', asset: gold });
    expect(p.preview.recipients[0]).toMatchObject({ asset: gold, amount: 100n });
  });

  it('knows the native coin by any of its tickers', async () => {
    const { wallet } = await funded();
    const client = await checkedClient(wallet.ctx);
    for (const t of ['tcrvn', 'CRVN', 'Rcrvn', '0'.repeat(64), undefined]) {
      expect(await resolveAsset(wallet.ctx, client, t)).toMatchObject({
        hex: '0'.repeat(64),
        decimals: 8,
        ticker: 'CRVN',
      });
    }
    await expect(resolveAsset(wallet.ctx, client, 'NOPE')).rejects.toThrow('unknown-asset: unknown asset NOPE');
  });
});
