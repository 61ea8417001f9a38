import { describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import {
  bpsText,
  impactLevel,
  keepChoice,
  movedLegs,
  partnersOf,
  payableCoins,
  poolSpotAmount,
  readPool,
  readPools,
  sharePart,
  withdrawEstimate,
} from '../src/trade/pool-rules';
import { spendableBalance } from './fixtures';

const GOLD = 'aa'.repeat(32);
const SILVER = 'bb'.repeat(32);
const SCAM = 'cc'.repeat(32);

const pool = (id: string, base: string, quote: string, extra: Record<string, unknown> = {}) => ({
  id,
  base: {
    asset: base,
    ticker: base === GOLD ? 'GOLD' : base === SILVER ? 'SILV' : 'SCAM',
    decimals: 2,
    reserve: '1000',
  },
  quote: { asset: quote, ticker: 'CRVN', decimals: 8, reserve: '500000000' },
  state: 'open',
  online: true,
  fee_bps: 30,
  ...extra,
});

describe('percentages of basis points', () => {
  it.each<[number, string]>([
    [0, '0.00%'],
    [5, '0.05%'],
    [45, '0.45%'],
    [99, '0.99%'],
    [100, '1.0%'],
    [250, '2.5%'],
    [1234, '12.3%'],
    [1235, '12.4%'],
    [10000, '100.0%'],
  ])('%i bp is %s', (bps, want) => expect(bpsText(bps)).toBe(want));

  it.each<[number | undefined, string | undefined]>([
    [undefined, undefined],
    [299, undefined],
    [300, 'caution'],
    [999, 'caution'],
    [1000, 'danger'],
  ])('impact %s bp is %s', (bps, want) => expect(impactLevel(bps)).toBe(want));
});

describe('pools', () => {
  it('reads reserves from either shape and takes a closed pool as offline', () => {
    const [a, b, c] = readPools([
      pool('a', GOLD, NATIVE_ASSET_HEX),
      { ...pool('b', SILVER, NATIVE_ASSET_HEX), pair: 'Silver', reserves: { base: '7', quote: '9' } },
      pool('c', SCAM, NATIVE_ASSET_HEX, { state: 'closed' }),
    ]);
    expect(a).toMatchObject({
      pair: 'GOLD/CRVN',
      online: true,
      reserves: { base: 1000n, quote: 500000000n },
      feeBps: 30,
    });
    expect(b).toMatchObject({ pair: 'Silver', reserves: { base: 7n, quote: 9n } });
    expect(c!.online).toBe(false);
    expect(readPool({ id: 'x' })).toBeUndefined();
  });

  it('offers to pay only with spendable coins an online pool trades, and no authority tokens', () => {
    const pools = readPools([
      pool('a', GOLD, NATIVE_ASSET_HEX),
      pool('s', SCAM, NATIVE_ASSET_HEX, { online: false }),
      pool('v', SILVER, GOLD),
    ]);
    const sync = {
      tipHeight: 1,
      syncedAt: 1,
      balances: [
        spendableBalance(NATIVE_ASSET_HEX, 0n),
        spendableBalance(GOLD, 500n, { ticker: 'GOLD' }),
        spendableBalance(SCAM, 9n, { ticker: 'SCAM' }),
        spendableBalance(SILVER, 3n, { ticker: 'SILV', authorityFor: GOLD }),
      ],
    };
    expect(payableCoins(sync, pools).map((c) => c.ticker)).toEqual(['GOLD']);
    expect(partnersOf(pools, GOLD).map((c) => c.asset)).toEqual([NATIVE_ASSET_HEX, SILVER]);
    const coins = [{ asset: GOLD }, { asset: SILVER }];
    expect(keepChoice(coins, SILVER)?.asset).toBe(SILVER);
    expect(keepChoice(coins, SCAM)?.asset).toBe(GOLD);
  });
});

describe('deposits keep the ratio', () => {
  const gold = { decimals: 2, reserve: 1000n };
  const crvn = { decimals: 8, reserve: 300000001n };
  it.each<[string, string | undefined]>([
    ['1', '0.30000001'],
    ['0.01', '0.00300001'],
    ['1.5', '0.45000001'],
    ['0', undefined],
    ['1.005', undefined],
    ['1.2.3', undefined],
    ['', undefined],
  ])('%s GOLD asks %s CRVN', (typed, want) => expect(poolSpotAmount(typed, gold, crvn)).toBe(want));

  it('fills nothing for an empty pool', () => {
    expect(poolSpotAmount('1', { decimals: 2, reserve: 0n }, crvn)).toBeUndefined();
    expect(poolSpotAmount('1', gold, { decimals: 8, reserve: 0n })).toBeUndefined();
  });
});

describe('withdrawal estimates', () => {
  const position = { shares: 12345678n, base: 1000n, quote: 300000000n };
  it.each<[string, ReturnType<typeof withdrawEstimate>]>([
    ['0.12345678', { shares: 12345678n, base: 1000n, quote: 300000000n }],
    ['0.06172838', { shares: 6172838n, base: 499n, quote: 149999975n }],
    ['0.12345679', undefined],
    ['0', undefined],
    ['0.000000001', undefined],
    ['abc', undefined],
  ])('%s shares', (typed, want) => expect(withdrawEstimate(typed, position)).toEqual(want));

  it('quick choices round down and print without grouping', () => {
    expect(sharePart(123456789012n, 100n)).toBe('1234.56789012');
    expect(sharePart(3n, 50n)).toBe('0.00000001');
    expect(sharePart(12345678n, 25n)).toBe('0.03086419');
  });
});

describe('what a swap moves', () => {
  it('reads give and receive from the net changes, with the terms naming the coins', () => {
    const { give, receive } = movedLegs(
      [
        { asset: NATIVE_ASSET_HEX, net: -100002000n },
        { asset: GOLD, net: 499n },
        { asset: SILVER, net: 0n },
        { asset: SCAM, net: 7n },
      ],
      {
        give: { asset: GOLD, amount: '499', ticker: 'GOLD', decimals: 2 },
        want: { asset: NATIVE_ASSET_HEX, amount: '100000000' },
      },
    );
    expect(give.map((l) => l.text)).toEqual(['1.00002 CRVN']);
    expect(receive.map((l) => l.text)).toEqual(['4.99 GOLD', '7 cccccc…cccccc']);
  });
});
