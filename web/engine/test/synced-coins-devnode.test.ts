// Payments chosen from the coins of the last synchronisation, and the quick
// run after a new block, against the local regtest node. A second wallet on
// the same phrase spends behind the first one's back: the first must never
// sign a coin that is gone, and must never miss one that arrived.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { getTx } from '../../sdk/src/node-client.js';
import { createNodeClient } from '../../sdk/src/node-client.js';
import type { SyncResult } from '../src/chain/sync.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const PASSWORD = 'correct horse';
const native = (r: SyncResult) => r.balances.find((b) => b.asset === '0'.repeat(64))!;
const PHRASES = [
  'letter advice cage absurd amount doctor acoustic avoid letter advice cage above',
  'scheme spot photo card baby mountain device kick cradle pact join borrow',
  'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong',
  PHRASE_24,
];

describe.skipIf(!devnodeBinary())('the synced coin set on the local regtest node', () => {
  let node: Devnode;
  const wallets: Wallet[] = [];
  const open = async (mnemonic: string, extra: Parameters<typeof walletOptions>[0] = {}) => {
    const w = await Wallet.open(walletOptions(extra));
    await w.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    wallets.push(w);
    return w;
  };
  const known = async (txid: string) =>
    getTx(createNodeClient({ url: node.url, network: 'regtest' }), { txid }).then(
      () => true,
      () => false,
    );

  beforeAll(async () => {
    node = await startDevnode();
  });
  afterAll(async () => {
    for (const w of wallets) w.lock();
    await node?.stop();
  });

  // The twin pays the wallet's only coin away after the wallet's last run,
  // left in the mempool or mined.
  it.each([
    ['in the mempool', PHRASES[0]!, false],
    ['in a block', PHRASES[1]!, true],
  ])(
    'refuses a coin spent elsewhere %s since the last run, at the preview and at the confirmation',
    async (_, phrase, mine) => {
      const wallet = await open(phrase);
      const twin = await open(phrase);
      const stranger = await open(PHRASES[3]!);
      await node.fund(wallet.receiveAddress(), '5');
      await node.mine(1);
      await wallet.sync({ force: true });
      await twin.sync({ force: true });

      // Prepared from the synced set, then the coin goes before the confirmation.
      const prepared = await wallet.prepareSend({ to: stranger.receiveAddress(), amount: '1', recall: false });
      const elsewhere = await twin.prepareSend({ to: stranger.receiveAddress(), amount: '4.9', recall: false });
      await twin.confirmSend(elsewhere.id);
      if (mine) await node.mine(1);
      await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-expired' });
      expect(await known(prepared.preview.txid)).toBe(false);
      expect(wallet.state.pending.regtest ?? []).toEqual([]);
      await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-not-found' });

      // Prepared after the coin went, from the set of a run that still had
      // it: the node is asked, the account read again, and the twin's small
      // change is all there is.
      await expect(
        wallet.prepareSend({ to: stranger.receiveAddress(), amount: '1', recall: false }),
      ).rejects.toMatchObject({ code: 'insufficient-funds' });
    },
  );

  it('finds the coins of a new block with the quick run, as the full run does', async () => {
    let histories = 0;
    const counting = (async (url: string | URL | Request, init?: RequestInit) => {
      if (/\/v1\/addresses\/[^/]+\/txs/.test(new URL(String(url)).pathname)) histories++;
      return fetch(url, init);
    }) as never;
    const wallet = await open(PHRASES[2]!, { fetch: counting, gapLimit: 20 });
    await node.fund(wallet.receiveAddress(), '3');
    await node.mine(1);
    const first = await wallet.sync({ force: true });
    expect(native(first).spendable).toBe(3n * COIN);

    // New coins to a used address and to the next one, in new blocks.
    await node.fund(first.receiveAddress, '2');
    await node.fund(wallet.receiveAddress(), '1.5');
    await node.mine(1);
    histories = 0;
    const quick = await wallet.sync();
    const quickHistories = histories;
    expect(native(quick).spendable).toBe(650_000_000n);
    histories = 0;
    const full = await wallet.sync({ force: true });
    // The two addresses paid, and the window the newly used one opens.
    expect(quickHistories).toBeLessThan(histories / 4);
    expect(quick.balances).toEqual(full.balances);
    expect(quick.activity).toEqual(full.activity);
    expect(quick.receiveAddress).toBe(full.receiveAddress);

    // A block taken back and others in its place, as many or more: the run
    // sees that the chain no longer holds its last tip, and reads it all.
    for (const blocks of [1, 2]) {
      await node.fund(wallet.receiveAddress(), '0.5');
      await node.mine(1);
      await wallet.sync();
      await node.control('disconnect', { blocks: 1 });
      await node.mine(blocks);
      const after = await wallet.sync();
      const again = await wallet.sync({ force: true });
      expect(after.balances).toEqual(again.balances);
      expect(after.activity).toEqual(again.activity);
    }
  });
});
