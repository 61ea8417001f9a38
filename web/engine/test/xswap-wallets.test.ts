// Two wallets swap CRVN against BTC through the local board, on the regtest
// node and the local Bitcoin chain: a sale that completes, the refund paths,
// and a crash right after every send followed by a restart.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { btcScriptAddress } from '../../sdk/src/crosschain/bitcoin.js';
import { startBitcoinChain, type BitcoinChain } from '../../../testing/chains/bitcoin.js';
import { startXswapBoard, type XswapBoard } from '../../../testing/market/xswap-board.js';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import type { FetchLike } from '../../sdk/src/http.js';
import { setIssuerServiceUrl } from '../src/base/issuers.js';
import { Wallet } from '../src/wallet.js';
import type { XswapRecord } from '../src/trade/xswap.js';
import { ManualClock, MemoryStore, PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;
const SATS = 100_000n;
const ALICE_BTC = 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080';
const BOB_BTC = btcScriptAddress(new Uint8Array([0x51]), 'regtest');

interface Party {
  wallet: Wallet;
  storage: MemoryStore;
  secure: MemoryStore;
  clock: ManualClock;
  // When set, every write after the next matching request fails: the
  // process "dies" right after that send.
  crashAfter?: (method: string, url: string) => boolean;
  crashed: boolean;
}

describe.skipIf(!devnodeBinary())('two wallets swap CRVN against BTC', () => {
  let node: Devnode;
  let btc: BitcoinChain;
  let board: XswapBoard;
  const clock = new ManualClock();
  const nowS = () => Math.floor(clock.now() / 1000);

  const open = async (p: Party) => {
    const fetchFn: FetchLike = async (url, init) => {
      const res = await fetch(url as string, init as RequestInit);
      const method = (init as RequestInit | undefined)?.method ?? 'GET';
      if (p.crashAfter?.(method, String(url)) && res.ok) {
        p.crashAfter = undefined;
        p.crashed = true;
        p.storage.failSet = () => true;
      }
      return res;
    };
    p.wallet = await Wallet.open(
      walletOptions({ storage: p.storage, secureStorage: p.secure, scheduler: clock, fetch: fetchFn }),
    );
  };
  const party = async (mnemonic: string): Promise<Party> => {
    const p: Party = {
      wallet: undefined as unknown as Wallet,
      storage: new MemoryStore(),
      secure: new MemoryStore(),
      clock,
      crashed: false,
    };
    await open(p);
    await p.wallet.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
    await p.wallet.setNodeUrl('regtest', node.url);
    await setIssuerServiceUrl(p.wallet.ctx, 'regtest', board.url);
    await p.wallet.setBitcoinApi(btc.esplora);
    return p;
  };
  // A restart: the wallet opens again on what its storage kept.
  const restart = async (p: Party) => {
    p.wallet.lock();
    p.storage.failSet = undefined;
    p.crashed = false;
    await open(p);
    await p.wallet.unlock(PASSWORD);
  };
  const step = async (p: Party) => {
    try {
      return await p.wallet.syncXswaps();
    } catch (e) {
      if (!p.crashed) throw e;
      return undefined;
    } finally {
      if (p.crashed) await restart(p);
    }
  };
  const rec = (p: Party, id: string) => p.wallet.xswaps().find((r) => r.id === id)!;
  const btcUtxos = async (address: string) =>
    (await (await fetch(`${btc.esplora}/address/${address}/utxo`)).json()) as { value: number }[];

  beforeAll(async () => {
    node = await startDevnode();
    btc = await startBitcoinChain({ startTime: nowS() });
    board = await startXswapBoard();
  });
  afterAll(async () => {
    await board?.stop();
    await btc?.stop();
    await node?.stop();
  });

  // Runs the whole sale; `crash` names the sends after which a party dies.
  async function sale(
    alice: Party,
    bob: Party,
    crash: { seller?: (m: string, u: string) => boolean; buyer?: (m: string, u: string) => boolean } = {},
  ) {
    const offer = await alice.wallet.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: COIN,
      amount: SATS,
      btcAddress: ALICE_BTC,
      hours: 2,
    });
    expect(offer.stage).toBe('listed');
    const taken = await bob.wallet.xswapTake({ offerId: offer.offerId, btcAddress: BOB_BTC });
    expect(taken).toMatchObject({ role: 'buyer', stage: 'taken' });
    alice.crashAfter = crash.seller;
    bob.crashAfter = crash.buyer;
    for (let i = 0; i < 30; i++) {
      await step(alice);
      await step(bob);
      const b = rec(bob, taken.id);
      if (
        b.stage === 'awaiting_payment' &&
        b.btcHtlcAddress &&
        (await btcUtxos(b.btcHtlcAddress)).length === 0 &&
        !b.btcFunding
      ) {
        expect(b.note).toBe(`pay 0.001 BTC to ${b.btcHtlcAddress} from any Bitcoin wallet`);
        btc.fund(b.btcHtlcAddress, SATS);
      }
      await node.mine(1);
      btc.mine(1, nowS());
      clock.jump(20_000);
      if (rec(alice, offer.id).stage === 'done' && b.stage === 'done') break;
    }
    return { seller: rec(alice, offer.id), buyer: rec(bob, taken.id) };
  }

  const txPosts = () => board.log.filter((l) => l.startsWith('POST') && l.endsWith('/steps')).length;

  it('a sale completes: the seller gets the BTC, the buyer the CRVN, each lock sent once', async () => {
    const alice = await party(PHRASE);
    const bob = await party(PHRASE_24);
    await node.fund(alice.wallet.receiveAddress(), '10');
    const before = txPosts();
    const { seller, buyer } = await sale(alice, bob);
    expect(seller).toMatchObject({ stage: 'done', note: 'the buyer claimed the CRVN; the BTC is yours' });
    expect(buyer).toMatchObject({ stage: 'done', note: 'CRVN claimed' });
    expect(txPosts() - before).toBe(3);
    expect((await btcUtxos(ALICE_BTC)).map((u) => u.value)).toContain(Number(SATS - 1_500n));
    const r = await bob.wallet.sync({ force: true });
    expect(r.balances.find((b) => b.asset === '0'.repeat(64))?.spendable).toBe(COIN - 2_000_000n);
  });

  // Each send of either side, with the party dying right after it.
  const sends: [string, 'seller' | 'buyer', (m: string, u: string) => boolean][] = [
    ['the CRVN lock', 'seller', (m, u) => m === 'POST' && u.endsWith('/v1/txs')],
    ['"crvn_locked"', 'seller', (m, u) => m === 'POST' && u.endsWith('/steps')],
    ['the BTC claim', 'seller', (m, u) => m === 'POST' && u.endsWith('/tx')],
    ['"counter_locked"', 'buyer', (m, u) => m === 'POST' && u.endsWith('/steps')],
    ['the CRVN claim', 'buyer', (m, u) => m === 'POST' && u.endsWith('/v1/txs')],
  ];
  it.each(sends)(
    'a crash right after %s (%s), then a restart: nothing is sent twice and the sale completes',
    async (_name, who, when) => {
      const alice = await party(PHRASE);
      const bob = await party(PHRASE_24);
      await node.fund(alice.wallet.receiveAddress(), '10');
      await alice.wallet.sync({ force: true });
      const mempoolBefore = btc.mempool().length;
      const { seller, buyer } = await sale(alice, bob, who === 'seller' ? { seller: when } : { buyer: when });
      expect(mempoolBefore).toBe(0);
      expect(seller.stage).toBe('done');
      expect(buyer.stage).toBe('done');
      const deal = board.deals.get(buyer.id)!;
      expect(deal.steps.map((s) => s.kind)).toEqual(['crvn_locked', 'counter_locked', 'secret']);
      // Only one CRVN lock: the seller's lock address received one payment.
      const lockTxs = (await (await fetch(`${node.url}/v1/addresses/${seller.crvnLockAddress}/txs`)).json()) as {
        items: unknown[];
      };
      expect(lockTxs.items).toHaveLength(2);
    },
  );

  async function refundCase(opts: {
    fund?: bigint;
    sellerReveals: boolean;
  }): Promise<{ seller: XswapRecord; buyer: XswapRecord; alice: Party; bob: Party }> {
    const alice = await party(PHRASE);
    const bob = await party(PHRASE_24);
    await node.fund(alice.wallet.receiveAddress(), '10');
    const offer = await alice.wallet.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: COIN,
      amount: SATS,
      btcAddress: ALICE_BTC,
    });
    const taken = await bob.wallet.xswapTake({ offerId: offer.offerId, btcAddress: BOB_BTC });
    for (let i = 0; i < 6; i++) {
      if (opts.sellerReveals || rec(bob, taken.id).stage !== 'counter_locked') await step(alice);
      await step(bob);
      const b = rec(bob, taken.id);
      if (b.stage === 'awaiting_payment' && opts.fund && (await btcUtxos(b.btcHtlcAddress!)).length === 0)
        btc.fund(b.btcHtlcAddress!, opts.fund);
      await node.mine(1);
      btc.mine(1, nowS());
    }
    const locktime = rec(bob, taken.id).counterLocktime!;
    // Past the buyer's locktime and its margin, and past the CRVN timeout.
    clock.jump((locktime - nowS() + 3_700) * 1000);
    btc.mine(12, nowS());
    await node.mine(601);
    // The wallets locked themselves while nobody used them.
    for (const p of [alice, bob]) if (p.wallet.isLocked) await p.wallet.unlock(PASSWORD);
    for (let i = 0; i < 4; i++) {
      await step(alice);
      await step(bob);
      await node.mine(1);
      btc.mine(1, nowS());
    }
    return { seller: rec(alice, offer.id), buyer: rec(bob, taken.id), alice, bob };
  }

  it('the buyer never funds: the buyer fails, the seller refunds after the timeout', async () => {
    const { seller, buyer } = await refundCase({ sellerReveals: true });
    expect(buyer).toMatchObject({ stage: 'failed', note: 'the BTC was not paid before its locktime' });
    expect(seller).toMatchObject({ stage: 'refunded', note: 'the CRVN came back after the timeout' });
  });

  it('the buyer funds too little: both sides get their coins back', async () => {
    const before = (await btcUtxos(BOB_BTC)).length;
    const { seller, buyer } = await refundCase({ fund: SATS - 1n, sellerReveals: true });
    expect(seller.stage).toBe('refunded');
    expect(buyer.stage).toBe('refunded');
    const after = await btcUtxos(BOB_BTC);
    expect(after.length).toBe(before + 1);
  });

  it('the seller never reveals: the buyer refunds the BTC, the seller the CRVN', async () => {
    const { seller, buyer } = await refundCase({ fund: SATS, sellerReveals: false });
    expect(buyer).toMatchObject({ stage: 'refunded', note: 'the BTC came back after its locktime' });
    expect(seller.stage).toBe('refunded');
  });
});
