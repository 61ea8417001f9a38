import { describe, expect, it } from 'vitest';

import { events } from '../../../testing/web/fake-fetch.js';
import { FakeNode } from '../../../testing/web/fake-node.js';
import type { Client } from '../../sdk/src/http.js';
import type { WalletContext } from '../src/base/context.js';
import { addStep, extensions } from '../src/base/extensions.js';
import { REFRESH_MS } from '../src/chain/watch.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const client = {} as Client;
const ORDERS = [
  ['recalls', 'in-flight'],
  ['in-flight', 'recalls'],
] as const;

describe('hooks several areas fill', () => {
  it.each(ORDERS)('runs both auto-claim steps, claims first, when installed as %s then %s', async (...order) => {
    const ctx = {} as WalletContext;
    const ran: string[] = [];
    for (const name of order) {
      addStep(ctx, 'autoClaim', name, async (_c, account, tip) => {
        ran.push(`${name} ${account}@${tip}`);
      });
    }
    await extensions(ctx).autoClaim!(client, 0, 7);
    expect(ran).toEqual(['recalls 0@7', 'in-flight 0@7']);
  });

  it.each(ORDERS)('a failing claim step leaves the next to run (installed as %s then %s)', async (...order) => {
    const ctx = {} as WalletContext;
    const ran: string[] = [];
    for (const name of order) {
      addStep(ctx, 'autoClaim', name, async () => {
        ran.push(name);
        if (name === 'recalls') throw new Error('the node dropped the claim');
      });
    }
    await expect(extensions(ctx).autoClaim!(client, 0, 7)).resolves.toBeUndefined();
    expect(ran).toEqual(['recalls', 'in-flight']);
  });

  it('runs every swap refresh step and fails with each step that failed', async () => {
    const ctx = {} as WalletContext;
    const board = new Error('the market is unreachable');
    const deals = new Error('the bitcoin node is unreachable');
    const ran: string[] = [];
    addStep(ctx, 'refreshSwaps', 'xswap', async () => {
      ran.push('xswap');
      throw deals;
    });
    addStep(ctx, 'refreshSwaps', 'swap-offers', async () => {
      ran.push('swap-offers');
      throw board;
    });
    const failure = await extensions(ctx).refreshSwaps!().catch((e: unknown) => e);
    expect(ran).toEqual(['swap-offers', 'xswap']);
    expect(failure).toBeInstanceOf(AggregateError);
    expect((failure as AggregateError).errors).toEqual([board, deals]);
  });

  it("the watch loop reports a failed swap refresh as the wallet's error", async () => {
    const node = new FakeNode();
    node.on('GET', '/v1/events', events('', { hang: true }));
    const options = walletOptions({ fetch: node.fetch as never });
    const wallet = await Wallet.open(options);
    await wallet.createVault({ password: 'a long password', mnemonic: PHRASE, network: 'regtest' });
    await wallet.sync();
    const board = new Error('the market is unreachable');
    addStep(wallet.ctx, 'refreshSwaps', 'swap-offers', async () => {
      throw board;
    });
    const errors: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    const stop = wallet.watch();
    options.scheduler.advance(REFRESH_MS);
    for (let i = 0; i < 50 && errors.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 2));
    stop();
    expect(errors).toEqual([board]);
  });
});
