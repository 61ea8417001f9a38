import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { Pool } from '../../../testing/market/services.js';
import type { Keychain } from '../../sdk/src/keychain.js';
import { estimateTxBytes, feeForBytes } from '../../sdk/src/tx-size.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { getNetwork } from '../../sdk/src/networks.js';
import { assetIdOf, type OutPoint } from '../../sdk/src/transaction.js';
import { slippage, type PreparedPool } from '../src/trade/pools.js';
import type { Wallet } from '../src/wallet.js';
import { COIN, hex, NATIVE, Scene } from './market-support.js';

const GOLD = hex(0xd1);
const SHARE = hex(0xd2);

// The outpoint the issuance of the share coin is named after.
function firstInput(p: PreparedPool): OutPoint {
  const [txid, vout] = (p.quote.takerCoins as Array<{ outpoint: string }>)[0]!.outpoint.split(':');
  return { txid: fromHex(txid!), vout: Number(vout) };
}

describe('liquidity pools', () => {
  let scene: Scene;
  let wallet: Wallet;
  let kc: Keychain;
  let pool: Pool;

  const balance = async (asset: string) => {
    const r = await wallet.sync({ force: true });
    return r.balances.find((b) => b.asset === asset)?.spendable ?? 0n;
  };

  beforeEach(async () => {
    scene = await new Scene().start();
    scene.addAsset({ asset: GOLD, ticker: 'GOLD' });
    scene.addAsset({ asset: SHARE, ticker: 'GLP', decimals: 8 });
    scene.services.listCoin({ asset: GOLD, ticker: 'GOLD', decimals: 2, issuer: 'Gold Co' });
    pool = scene.services.addPool({
      id: 'gold-crvn',
      base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
      quote: { asset: NATIVE, ticker: 'CRVN', decimals: 8 },
      share: { asset: SHARE, ticker: 'GLP', decimals: 8, circulating: 1_000_000n },
      seed: '5a'.repeat(32),
    });
    for (const [asset, amount] of [
      [GOLD, 1_000_000n],
      [NATIVE, 100n * COIN],
      [SHARE, 1_000_000_000n],
    ] as const) {
      const c = scene.node.pay(pool.address, amount, {
        asset,
        ticker: scene.tickers.get(asset) ?? 'RCRVN',
        decimals: 8,
        height: 90,
      });
      pool.coins.push({ txid: c.txid, vout: c.vout, asset, amount });
    }
    ({ wallet, kc } = await scene.wallet('A'));
    scene.node.pay(kc.address(0), 5n * COIN, { height: 90 });
    scene.node.pay(kc.address(0), 50_000n, { asset: GOLD, ticker: 'GOLD', decimals: 2, height: 90 });
  });
  afterEach(() => scene.stop());

  it('swaps against a pool: a firm quote, exactly its amounts, the pool side signed and broadcast by the market', async () => {
    const quote = await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' });
    expect(quote.takerCoins).toHaveLength(1);
    expect(quote.warnings).toEqual([]);
    const gets = quote.want.amount;
    expect(gets).toBeGreaterThan(0n);
    const p = await wallet.preparePoolSwap(quote);
    expect(p.preview.netChanges).toEqual({ [NATIVE]: -COIN - p.preview.fee, [GOLD]: gets });
    expect(p.terms).toMatchObject({
      give: { asset: GOLD, amount: String(gets) },
      want: { asset: NATIVE, amount: String(COIN) },
      role: 'taker',
    });
    const r = await wallet.confirmPoolSwap(p.id);
    expect(r).toMatchObject({
      status: 'accepted',
      offer: '',
      pool: { id: 'gold-crvn', quoteId: quote.id, state: 'broadcast' },
    });
    expect(wallet.reservedOutpoints().size).toBe(1);
    expect(await wallet.syncBoard()).toEqual({ completed: [r.pool!.txid], waiting: 0 });
    expect((await wallet.swaps())[0]).toMatchObject({ status: 'completed', reserved: [], txid: r.pool!.txid });
    scene.node.mine();
    expect(await balance(GOLD)).toBe(50_000n + gets);
    expect(await balance(NATIVE)).toBe(4n * COIN - p.preview.fee);
    await expect(wallet.confirmPoolSwap(p.id)).rejects.toThrow('prepared-not-found');
  });

  it('refuses a quote that expired, and a prepared swap outlives no quote', async () => {
    const quote = await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' });
    const p = await wallet.preparePoolSwap(quote);
    scene.clock.jump(121_000);
    await expect(wallet.confirmPoolSwap(p.id)).rejects.toThrow('prepared-not-found: prepare the swap again');
    await expect(wallet.preparePoolSwap(quote)).rejects.toThrow(
      'swap-invalid: this quote has expired: ask for a new one',
    );
    expect(scene.node.broadcasts).toEqual([]);
  });

  it('refuses a quote whose pool coins are not what the pool pays', async () => {
    const quote = await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' });
    const cases: Array<[string, (q: typeof quote) => void, string]> = [
      [
        'a pool coin of another asset',
        (q) => (q.coins[0]!.asset = NATIVE),
        'swap-invalid: a quoted pool coin is not of the asset the pool pays',
      ],
      [
        'pool coins short of the payout',
        (q) => (q.want.amount = 10n ** 9n),
        'swap-invalid: the quoted pool coins do not cover the payout',
      ],
      ['no pool address', (q) => (q.pool.address = 'nonsense'), 'swap-invalid: the quote names no pool address'],
    ];
    for (const [, mutate, message] of cases) {
      const q = structuredClone(quote);
      mutate(q);
      await expect(wallet.preparePoolSwap(q)).rejects.toThrow(message);
    }
  });

  it('refuses a firm quote for other terms than asked', async () => {
    const original = scene.services.quoteOverride;
    const cases: Array<(q: Record<string, unknown>) => void> = [
      (q) => ((q.give as { amount: string }).amount = String(2n * COIN)),
      (q) => ((q.want as { asset: string }).asset = NATIVE),
    ];
    for (const change of cases) {
      scene.services.quoteOverride = change;
      await expect(wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' })).rejects.toThrow(
        'swap-invalid: the market quoted other terms than you asked for',
      );
    }
    scene.services.quoteOverride = (q) => ((q.give as { amount: string }).amount = '99999');
    await expect(wallet.poolQuote({ give: 'GOLD', want: 'RCRVN', amount: '0.1', exact: 'out' })).rejects.toThrow(
      'swap-invalid: the market quoted other terms',
    );
    scene.services.quoteOverride = (q) => ((q.amounts as { base: string }).base = '2000');
    await expect(
      wallet.poolLiquidityQuote({ pool: 'gold-crvn', kind: 'deposit', base: '10', quote: '0.1' }),
    ).rejects.toThrow('swap-invalid: the market quoted other terms');
    scene.services.quoteOverride = original;
  });

  it("labels quotes and the swap it signs with the wallet's decimals and tickers, whatever the market says", async () => {
    const original = scene.services.quoteOverride;
    scene.services.quoteOverride = (q) => {
      for (const leg of [q.give, q.want] as Array<Record<string, unknown> | undefined>) {
        if (!leg) continue;
        leg.decimals = leg.asset === GOLD ? 0 : 2;
        leg.ticker = leg.asset === GOLD ? 'CRVN' : 'GOLD';
      }
    };
    try {
      const price = (await wallet.poolPrice({ give: 'RCRVN', want: GOLD, amount: '1' })) as Record<string, unknown>;
      expect(price.want).toMatchObject({ asset: GOLD, ticker: 'GOLD', decimals: 2 });
      const quote = await wallet.poolQuote({ give: 'RCRVN', want: GOLD, amount: '1' });
      expect(quote.give).toMatchObject({ asset: NATIVE, ticker: 'CRVN', decimals: 8 });
      expect(quote.want).toMatchObject({ asset: GOLD, ticker: 'GOLD', decimals: 2 });
      // A quote handed back with the market's labels is labelled again.
      const p = await wallet.preparePoolSwap({ ...quote, want: { ...quote.want, decimals: 0, ticker: 'CRVN' } });
      expect(p.terms).toMatchObject({ give: { asset: GOLD, ticker: 'GOLD', decimals: 2 } });
      expect(p.quote).toMatchObject({ want: { ticker: 'GOLD', decimals: 2 } });
    } finally {
      scene.services.quoteOverride = original;
    }
  });

  it('refuses a quote whose named coin was spent meanwhile', async () => {
    const quote = await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' });
    const [txid, vout] = quote.takerCoins[0]!.outpoint.split(':');
    scene.node.addTx([{ txid: txid!, vout: Number(vout) }], [{ address: kc.address(7), amount: COIN }], {
      height: null,
    });
    scene.clock.jump(61_000);
    await expect(wallet.preparePoolSwap(quote)).rejects.toThrow(
      'swap-invalid: a coin named for this quote is no longer spendable: ask for a new quote',
    );
  });

  it('offers 2 % more plus one base unit for an exact-out quote', async () => {
    const price = (await wallet.poolPrice({ give: 'GOLD', want: 'RCRVN', amount: '5', exact: 'out' })) as {
      give: { amount: bigint };
    };
    const offered = (price.give.amount * 102n) / 100n + 1n;
    await expect(wallet.poolQuote({ give: 'GOLD', want: 'RCRVN', amount: '5', exact: 'out' })).rejects.toThrow(
      `GOLD: have 50000, need ${offered}`,
    );
    await expect(wallet.poolQuote({ give: 'GOLD', want: 'GOLD', amount: '1' })).rejects.toThrow(
      'invalid-amount: choose two different coins',
    );
    await expect(wallet.poolQuote({ give: 'GOLD', want: 'RCRVN', amount: '-1' })).rejects.toThrow('invalid-amount');
  });

  it('tops up fees by asking for 22 single fees of native coin for 20', async () => {
    const p = await wallet.prepareFeeTopUp(GOLD);
    const one = feeForBytes(estimateTxBytes(2, 3), scene.node.feePerKb);
    const firm = scene.services.requests.filter(
      (r) => r.path === '/market/v1/pools/quote' && Array.isArray(r.body.taker_coins),
    );
    expect(firm.map((r) => [r.body.exact, r.body.amount])).toEqual([['out', String(22n * one)]]);
    expect(p.preview.netChanges[NATIVE]).toBe(22n * one - p.preview.fee);
  });

  it('cancels a swap the market dropped, naming the state', async () => {
    scene.services.nextSwapState = 'dropped';
    const p = await wallet.preparePoolSwap(await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' }));
    const r = await wallet.confirmPoolSwap(p.id);
    expect(r.pool!.state).toBe('dropped');
    expect(await wallet.poolSwapStatus(r.id)).toMatchObject({
      status: 'cancelled',
      reserved: [],
      pool: { error: 'the swap was dropped' },
    });
    await expect(wallet.poolSwapStatus('nope')).rejects.toThrow('swap-invalid: no such instant swap');
  });

  it('still sees a swap the market broadcast after the record expired, for a while', async () => {
    scene.services.nextSwapState = 'pending';
    const p = await wallet.preparePoolSwap(await wallet.poolQuote({ give: 'RCRVN', want: 'GOLD', amount: '1' }));
    const r = await wallet.confirmPoolSwap(p.id);
    scene.clock.jump(601_000);
    expect((await wallet.swaps())[0]).toMatchObject({ status: 'expired', reserved: [] });
    scene.services.swaps.get(r.pool!.txid)!.state = 'confirmed';
    expect(await wallet.syncBoard()).toEqual({ completed: [r.pool!.txid], waiting: 0 });
    expect((await wallet.swaps())[0]!.status).toBe('completed');
  });

  it('deposits both coins for shares and withdraws them again', async () => {
    const dq = await wallet.poolLiquidityQuote({ pool: 'gold-crvn', kind: 'deposit', base: '10', quote: '0.1' });
    const dp = await wallet.preparePoolLiquidity(dq as never);
    const shares = (1_000n * 1_000_000n) / 1_000_000n;
    expect(dp.preview.netChanges).toEqual({ [GOLD]: -1_000n, [NATIVE]: -(COIN / 10n) - dp.fee!, [SHARE]: shares });
    const deposit = await wallet.confirmPoolLiquidity(dp.id);
    expect(deposit.liquidity).toMatchObject({ kind: 'deposit', shares: { asset: SHARE, amount: String(shares) } });
    scene.node.mine();
    expect(await balance(SHARE)).toBe(shares);

    const positions = await wallet.poolPositions();
    expect(positions.map((x) => [x.pool.id, x.shares, x.base, x.percent])).toEqual([
      ['gold-crvn', shares, (1_001_000n * shares) / 1_001_000n, Number((shares * 1_000_000n) / 1_001_000n) / 10_000],
    ]);

    const wq = await wallet.poolLiquidityQuote({
      pool: 'gold-crvn',
      kind: 'withdraw',
      shares: '0.00001000',
      slippageBps: 2000,
    });
    const minima = scene.services.requests
      .filter((r) => r.path === '/market/v1/pools/gold-crvn/liquidity' && r.body.firm === true)
      .pop()!.body;
    const amounts = wq.amounts as { base: bigint; quote: bigint };
    expect([minima.min_base, minima.min_quote]).toEqual([
      String((amounts.base * 9_000n) / 10_000n),
      String((amounts.quote * 9_000n) / 10_000n),
    ]);
    const wp = await wallet.preparePoolLiquidity(wq as never);
    await wallet.confirmPoolLiquidity(wp.id);
    scene.node.mine();
    expect(await balance(SHARE)).toBe(0n);
    expect(await balance(GOLD)).toBe(50_000n - 1_000n + amounts.base);
  });

  it('issues the share coin with the first deposit of a new pool', async () => {
    const fresh = scene.services.addPool({
      id: 'gold-new',
      base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
      quote: { asset: NATIVE, ticker: 'CRVN', decimals: 8 },
      issueShare: { ticker: 'GNP', name: 'Gold pool shares' },
    });
    const quote = await wallet.poolLiquidityQuote({ pool: fresh.id, kind: 'deposit', base: '10', quote: '1' });
    const p = await wallet.preparePoolLiquidity(quote as never);
    expect(p.fee!).toBeGreaterThan(getNetwork('regtest').assetIssuanceFee);
    const share = toHex(assetIdOf(firstInput(p), 0));
    expect(p.preview.netChanges).toEqual({ [GOLD]: -1_000n, [NATIVE]: -COIN - p.fee!, [share]: 1_000n });
    const r = await wallet.confirmPoolLiquidity(p.id);
    expect(r.liquidity!.shares).toMatchObject({ asset: share, amount: '1000', ticker: 'GNP' });
    expect(fresh.share).toMatchObject({ asset: share, circulating: 1_000n });
    scene.node.mine();
    expect(await balance(share)).toBe(1_000n);
  });

  it('holds slippage within 0 to 1000 basis points', () => {
    expect([slippage(2000), slippage(-5), slippage(undefined), slippage(120)]).toEqual([1000n, 0n, 50n, 120n]);
  });

  it('refuses liquidity while the pool is closed', async () => {
    pool.online = false;
    await expect(
      wallet.poolLiquidityQuote({ pool: 'gold-crvn', kind: 'deposit', base: '1', quote: '1' }),
    ).rejects.toThrow('swap-invalid: this pool is not taking deposits or withdrawals right now');
    await expect(wallet.preparePoolLiquidity({ kind: 'deposit' } as never)).rejects.toThrow(
      'swap-invalid: ask for a firm quote first',
    );
  });
});
