import { describe, expect, it } from 'vitest';

import { json } from '../../../testing/web/fake-fetch.js';
import { FakeNode } from '../../../testing/web/fake-node.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { checkedClient } from '../src/base/network.js';
import { recallPaymentFor } from '../src/protect/recalls.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const mine = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 0 });
const theirs = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 0 });
const UPGRADES = ['guards', 'deadlines', 'windows', 'delegation'];

// A wallet whose coins the node confirmed at 3,001 on a chain at 3,002.
async function synced() {
  const node = new FakeNode();
  node.height = 3002;
  node.on('GET', '/v1/deployments', json({ deployments: UPGRADES.map((name) => ({ name, state: 'active' })) }));
  const wallet = await Wallet.open(walletOptions({ fetch: node.fetch as never }));
  await wallet.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
  node.pay(mine.address(0), 10n * COIN, { height: 3001 });
  await wallet.sync();
  const merchant = await Wallet.open(walletOptions({ fetch: node.fetch as never }));
  await merchant.createVault({ password: 'correct horse', mnemonic: PHRASE_24, network: 'regtest' });
  return { node, wallet, merchant };
}

const lowTip = (node: FakeNode, height: number) =>
  node.on('GET', '/v1/chain', json({ network: 'regtest', height, tip: node.tip }));

describe('heights from the node', () => {
  it('computes no deadline from a tip below the blocks the wallet has seen', async () => {
    const { node, wallet, merchant } = await synced();
    const link = await merchant.subscriptionRequest({ plan: 'Coffee', amount: '0.1', everyDays: 1, windowDays: 0.5 });
    lowTip(node, 3);
    const client = await checkedClient(wallet.ctx);
    const attempts: Array<[string, () => Promise<unknown>]> = [
      ['buyer protection', () => wallet.prepareProtectedPayment({ to: theirs.address(0), amount: '1', days: 3 })],
      [
        'recallable payment',
        () =>
          recallPaymentFor(wallet.ctx, client, {
            minutes: 60,
            sender: mine.lock(0),
            recipient: theirs.lock(0),
            amount: COIN,
            feeRate: 1000n,
          }),
      ],
      ['subscription', () => wallet.prepareSubscribe(link)],
    ];
    for (const [, attempt] of attempts) {
      await expect(attempt()).rejects.toThrow(
        "node-fault: the node says the chain is at block 3, but this wallet has seen block 3002 on it; the node's answer was refused",
      );
    }
    await expect(wallet.sync({ force: true })).rejects.toThrow(/^node-fault: /);
    expect(node.broadcasts).toHaveLength(0);

    // A tip a reorganisation can explain is taken, and deadlines still count
    // from the highest block seen.
    lowTip(node, 2990);
    const p = await recallPaymentFor(wallet.ctx, client, {
      minutes: 60,
      sender: mine.lock(0),
      recipient: theirs.lock(0),
      amount: COIN,
      feeRate: 1000n,
    });
    expect(p.deadline).toBe(3002 + p.blocks);
  });

  it('refuses a tip that its own answers about the wallet contradict', async () => {
    const node = new FakeNode();
    node.height = 3002;
    const wallet = await Wallet.open(walletOptions({ fetch: node.fetch as never }));
    await wallet.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
    node.pay(mine.address(0), 10n * COIN, { height: 3001 });
    lowTip(node, 3);
    await expect(wallet.sync()).rejects.toThrow(
      "node-fault: the node says the chain is at block 3, but it confirmed a coin in block 3001; the node's answer was refused",
    );
  });

  type Lie = (node: FakeNode, txid: string, address: string) => void;
  const lies: Array<[string, Lie, RegExp]> = [
    ['a tip of -5', (n) => lowTip(n, -5), /the chain height of -5/],
    ['a tip of 1e300', (n) => lowTip(n, 1e300), /the chain height of 1e\+300/],
    ['a tip as text', (n) => n.on('GET', '/v1/chain', json({ network: 'regtest', height: '7', tip: n.tip })), /of 7/],
    [
      'a coin at block -5',
      (n, _t, a) => n.on('GET', `/v1/addresses/${a}/utxos`, json({ utxos: [utxo(n, -5)] })),
      /a coin a block height of -5/,
    ],
    [
      'a history entry at block 1e300',
      (n, t, a) => n.on('GET', `/v1/addresses/${a}/txs`, json({ items: [{ txid: t, height: 1e300 }] })),
      /a transaction a block height of 1e\+300/,
    ],
    [
      'a transaction confirmed in block -5',
      (n, t) => (n.txs.get(t)!.extra.status = { confirmed: true, block_height: -5, in_mempool: false }),
      /a block height of -5/,
    ],
    [
      'a history txid that is no txid',
      (n, _t, a) => n.on('GET', `/v1/addresses/${a}/txs`, json({ items: [{ txid: 'xyz', height: 90 }] })),
      /a history entry that is not 64 lower-case hex characters/,
    ],
    [
      'a coin whose txid is upper case',
      (n, t, a) =>
        n.on('GET', `/v1/addresses/${a}/utxos`, json({ utxos: [{ ...utxo(n, 90), txid: t.toUpperCase() }] })),
      /a coin that is not 64 lower-case hex characters/,
    ],
  ];
  function utxo(n: FakeNode, height: number) {
    const [t] = [...n.txs.values()].slice(-1);
    return {
      txid: t!.txid,
      vout: 0,
      asset: '00'.repeat(32),
      amount: String(10n * COIN),
      height,
      coinbase: false,
      mature: true,
      spent_in_mempool: false,
      ticker: null,
      decimals: 8,
    };
  }
  it.each(lies)('refuses %s with a node fault instead of an empty wallet', async (_, lie, message) => {
    const node = new FakeNode();
    const wallet = await Wallet.open(walletOptions({ fetch: node.fetch as never }));
    await wallet.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
    const { txid } = node.pay(mine.address(0), 10n * COIN, { height: 90 });
    lie(node, txid, mine.address(0));
    await expect(wallet.sync()).rejects.toThrow(message);
    await expect(wallet.sync({ force: true })).rejects.toThrow(/^node-fault: /);
  });
});
