// @vitest-environment happy-dom
// The Swap section against a wallet double, on a fake clock: the debounce,
// the quote countdown and the status polling run by advancing it.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import { LiquidityTab } from '../src/trade/pools';
import { DiscreetProvider, WalletProvider } from '../src/app/providers';
import { InstantTab, Swap } from '../src/trade/swap';
import { SwapReview } from '../src/trade/swap-review';
import type { PreparedSwapStep, SwapRecordView, SyncResult, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, field, text } from './dom';
import { walletBase, asWallet, type FakeWallet } from './fake-wallet';
import { spendableBalance, previewOf } from './fixtures';

const GOLD = 'aa'.repeat(32);
const SCAM = 'cc'.repeat(32);
const SHARE = 'dd'.repeat(32);
const T0 = 1_700_000_000_000;
const nowSeconds = () => Math.floor(Date.now() / 1000);

const goldPool = (extra: Record<string, unknown> = {}) => ({
  id: 'gold-crvn',
  pair: 'GOLD/CRVN',
  online: true,
  state: 'open',
  base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
  quote: { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8 },
  reserves: { base: '1000', quote: '300000001' },
  fee_bps: 30,
  share: { asset: SHARE, ticker: 'GLP', decimals: 8 },
  ...extra,
});

function preview(assets: Array<{ asset: string; net: bigint }>, extra: Record<string, unknown> = {}) {
  return previewOf({ size: 900, feeRate: 1000n, assets, ...extra });
}

const leg = (asset: string, amount: string, ticker: string | null, decimals: number) => ({
  asset,
  amount,
  ticker,
  decimals,
});

interface Double {
  wallet: WalletApi;
  calls: Array<[string, ...unknown[]]>;
  impact: number;
  status: string[];
}

function double(extra: FakeWallet = {}): Double {
  const calls: Double['calls'] = [];
  const sync: SyncResult = {
    tipHeight: 100,
    syncedAt: 1,
    balances: [
      spendableBalance(NATIVE_ASSET_HEX, 500000000n),
      spendableBalance(GOLD, 500n, { ticker: 'GOLD' }),
      spendableBalance(SCAM, 9n, { ticker: 'SCAM' }),
      spendableBalance(SHARE, 12345678n, { ticker: 'GLP', decimals: 8 }),
    ],
  };
  const d: Double = { calls, impact: 45, status: ['completed'], wallet: undefined as unknown as WalletApi };
  const record = (status: string): SwapRecordView => ({
    id: 'r1',
    status,
    give: leg(GOLD, '499', 'GOLD', 2),
    want: leg(NATIVE_ASSET_HEX, '100000000', 'CRVN', 8),
    pool: {
      txid: 'ef'.repeat(32),
      state: status === 'accepted' ? 'submitted' : 'broadcast',
      ...(status === 'cancelled' ? { error: 'the pool moved' } : {}),
    },
  });
  d.wallet = asWallet({
    ...walletBase(),
    receiveAddress: () => 'rcrvn1x',
    lastSyncResult: () => sync,
    sync: async () => {
      calls.push(['sync']);
      return sync;
    },
    marketUrl: 'http://127.0.0.1:3000',
    coinList: async () => Promise.reject(new Error('no issuer service here')),
    syncBoard: async () => {
      calls.push(['syncBoard']);
      return { completed: [], waiting: 0 };
    },
    pools: async () => {
      calls.push(['pools']);
      return [
        goldPool(),
        { ...goldPool({ id: 'scam', base: { asset: SCAM, ticker: 'SCAM', decimals: 0 } }), online: false },
      ];
    },
    poolPrice: async (o: unknown) => {
      calls.push(['poolPrice', o]);
      return {
        want: { amount: 4990n, decimals: 2, asset: GOLD, ticker: 'GOLD' },
        price: '0.2004008',
        price_impact_bps: d.impact,
        pool: { id: 'gold-crvn', fee_bps: 30 },
      };
    },
    poolQuote: async (o: unknown) => {
      calls.push(['poolQuote', o]);
      return { id: 'q1' };
    },
    preparePoolSwap: async (q: unknown) => {
      calls.push(['preparePoolSwap', q]);
      return {
        id: 's1',
        step: 'pool',
        preview: preview([
          { asset: NATIVE_ASSET_HEX, net: -100002000n },
          { asset: GOLD, net: 499n },
        ]),
        terms: { give: leg(GOLD, '499', 'GOLD', 2), want: leg(NATIVE_ASSET_HEX, '100000000', 'CRVN', 8) },
        quote: {
          id: 'q1',
          expires: nowSeconds() + 5,
          price: '0.2004008',
          price_impact_bps: 45,
          pool: { id: 'gold-crvn', fee_bps: 30 },
        },
      } satisfies PreparedSwapStep;
    },
    confirmPoolSwap: async (id: string) => {
      calls.push(['confirmPoolSwap', id]);
      return record('accepted');
    },
    poolSwapStatus: async (id: string) => {
      calls.push(['poolSwapStatus', id]);
      return record(d.status.shift() ?? 'completed');
    },
    poolPositions: async () => {
      calls.push(['poolPositions']);
      return [{ pool: goldPool(), shares: 12345678n, base: 1000n, quote: 300000000n, percent: 0.004 }];
    },
    poolLiquidityQuote: async (o: unknown) => {
      calls.push(['poolLiquidityQuote', o]);
      return { id: 'l1' };
    },
    ...extra,
  });
  return d;
}

const roots: Root[] = [];

// Lets timers up to `ms` run, with the promises and renders they start.
async function tick(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

async function show(d: Double, ui: ReactNode) {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  roots.push(root);
  await act(async () =>
    root.render(
      <DiscreetProvider>
        <WalletProvider open={async () => d.wallet}>{ui}</WalletProvider>
      </DiscreetProvider>,
    ),
  );
  await tick();
}

async function press(label: string | RegExp) {
  const b = button(label);
  expect(b.disabled, `${String(label)} is disabled`).toBe(false);
  await act(async () => b.click());
  await tick();
}

async function fill(label: string | RegExp, value: string) {
  const el = field(label) as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await tick();
}

async function choose(label: string, value: string) {
  const el = field(label) as unknown as HTMLSelectElement;
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await tick();
}

const names = (d: Double) => d.calls.map((c) => c[0]).filter((c) => c !== 'sync' && c !== 'pools');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(T0);
  localStorage.clear();
  new BridgeDouble();
});
afterEach(() => {
  for (const r of roots.splice(0)) act(() => r.unmount());
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('the swap section', () => {
  it('opens on Instant with a market URL, else on New offer; keeps the board in step every 10 s', async () => {
    const d = double();
    await show(d, <Swap />);
    expect(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('Instant');
    expect([...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual([
      'Instant',
      'Liquidity',
      'Market',
      'Cross-chain',
      'New offer',
      'Open a link',
      'My swaps',
    ]);
    expect(names(d).filter((n) => n === 'syncBoard')).toHaveLength(1);
    await tick(10_000);
    expect(names(d).filter((n) => n === 'syncBoard')).toHaveLength(2);
    act(() => roots.pop()!.unmount());
    document.body.innerHTML = '';

    await show(double({ marketUrl: '' }), <Swap />);
    expect(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('New offer');
  });
});

describe('instant swaps', () => {
  it('pays only with coins an online pool trades and asks the price once, after quiet typing', async () => {
    const d = double();
    await show(d, <InstantTab wallet={d.wallet} />);
    const options = [...(field('Coin') as unknown as HTMLSelectElement).options].map((o) => o.textContent);
    // SCAM's pool is offline and the share coin pairs with nothing.
    expect(options).toEqual(['CRVN · 5 available', 'GOLD · 5 available']);
    expect(text()).toContain('Available 5');
    await fill('Amount', '1');
    await fill('Amount', '1.');
    await fill('Amount', '1.0');
    await tick(349);
    expect(names(d)).toEqual([]);
    expect(button('Review swap').disabled).toBe(true);
    await tick(1);
    expect(d.calls.filter((c) => c[0] === 'poolPrice')).toEqual([
      ['poolPrice', { give: NATIVE_ASSET_HEX, want: GOLD, amount: '1.0' }],
    ]);
    expect(text()).toContain('49.9');
    expect(text()).toContain('1 GOLD = 0.2004008 CRVN');
    expect(text()).toContain('0.30% (stays in the pool)');
    // A new coin drops the price at once.
    await choose('Coin', GOLD);
    expect(text()).not.toContain('1 GOLD = ');
    expect(button('Review swap').disabled).toBe(true);
  });

  it.each<[number, string | undefined, string | undefined]>([
    [299, undefined, undefined],
    [300, 'Price impact 3.0%: a smaller amount gets a better price.', undefined],
    [999, 'Price impact 10.0%: a smaller amount gets a better price.', undefined],
    [
      1000,
      undefined,
      "This trade moves the pool's price by 10.0%: you get much less than the current price. Try a smaller amount.",
    ],
  ])('a price impact of %i bp', async (bps, caution, danger) => {
    const d = double();
    d.impact = bps;
    await show(d, <InstantTab wallet={d.wallet} />);
    await fill('Amount', '2');
    await tick(350);
    const notes = (kind: string) => [...document.querySelectorAll(`.notice-${kind}`)].map((n) => n.textContent);
    expect(notes('caution')).toEqual(caution ? [caution] : []);
    expect(notes('danger')).toEqual(danger ? [danger] : []);
    const cell = [...document.querySelectorAll('dd')][1]!;
    expect(cell.className).toBe(danger ? 'impact-danger' : caution ? 'impact-warn' : '');
  });

  it('reviews a firm quote that runs out while open, then swaps on a fresh one and follows the pool', async () => {
    const d = double();
    d.status = ['accepted', 'completed'];
    await show(d, <InstantTab wallet={d.wallet} onMySwaps={() => undefined} />);
    await fill('Amount', '1');
    await tick(350);
    await press('Review swap');
    expect(d.calls.find((c) => c[0] === 'poolQuote')).toEqual([
      'poolQuote',
      { give: NATIVE_ASSET_HEX, want: GOLD, amount: '1' },
    ]);
    expect(d.calls.find((c) => c[0] === 'preparePoolSwap')).toEqual(['preparePoolSwap', { id: 'q1' }]);
    expect(text()).toContain('Review the swap');
    expect(text()).toContain('You give1.00002 CRVN');
    expect(text()).toContain('You receive4.99 GOLD');
    expect(text()).toContain('Network fee 0.00002 CRVN (included above) · both sides move in one transaction.');
    expect(text()).toContain('Your price 0.2004008 · price impact 0.45% · pool fee 0.30%. This quote holds for 5 s.');
    await tick(5_000);
    expect(text()).toContain('This quote holds for 0 s.');
    await tick(1_000);
    expect(text()).toContain('This quote has expired.');
    expect(button('Swap now').disabled).toBe(true);
    expect(names(d)).not.toContain('confirmPoolSwap');

    await press('Back');
    await tick(350);
    await press('Review swap');
    await press('Swap now');
    expect(d.calls.find((c) => c[0] === 'confirmPoolSwap')).toEqual(['confirmPoolSwap', 's1']);
    expect(text()).toContain('Swapping…');
    // The record is the pool's side: it wants what the person pays.
    expect(text()).toContain('You pay 1 CRVN and receive 4.99 GOLD.');
    await tick(2_000);
    expect(text()).toContain('Swapping…');
    await tick(2_000);
    expect(text()).toContain('Swap complete');
    expect(text()).toContain('The pool signed and broadcast it: both coins move together when a block confirms it.');
    const polls = names(d).filter((n) => n === 'poolSwapStatus').length;
    await tick(10_000);
    expect(names(d).filter((n) => n === 'poolSwapStatus')).toHaveLength(polls);
    expect(button('My swaps')).toBeDefined();
  });

  it('tells a refused pool swap apart, with the pool’s error', async () => {
    const d = double();
    d.status = ['cancelled'];
    await show(d, <InstantTab wallet={d.wallet} />);
    await fill('Amount', '1');
    await tick(350);
    await press('Review swap');
    await press('Swap now');
    await tick(2_000);
    expect(text()).toContain('The pool did not take the swap');
    expect(text()).toContain('the pool moved Nothing moved; your coins are free again. Ask for a new quote.');
    await press('New swap');
    expect(text()).toContain('Instant swap');
  });

  it('says so when no pool is online', async () => {
    const d = double({ pools: async () => [goldPool({ online: false })] });
    await show(d, <InstantTab wallet={d.wallet} />);
    expect(text()).toContain(
      'No liquidity pool is online right now. You can still trade with people on the Market tab, or make an offer.',
    );
  });
});

describe('liquidity', () => {
  it('withdraws all shares exactly; more than held gives no estimate', async () => {
    const d = double({
      preparePoolLiquidity: async (q: unknown) => {
        d.calls.push(['preparePoolLiquidity', q]);
        return {
          id: 'w1',
          step: 'liquidity',
          preview: preview([
            { asset: SHARE, net: -12345678n },
            { asset: GOLD, net: 1000n },
          ]),
          quote: {
            kind: 'withdraw',
            amounts: { base: 1000n, quote: 300000000n, shares: 12345678n },
            base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
            quote: { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8 },
            share: { asset: SHARE, ticker: 'GLP', decimals: 8 },
            expires: nowSeconds() + 30,
          },
          fee: 3000n,
        } satisfies PreparedSwapStep;
      },
    });
    await show(d, <LiquidityTab wallet={d.wallet} />);
    expect(text()).toContain('GOLD/CRVN GLP');
    expect(text()).toContain('0.12345678');
    expect(text()).toContain('10 GOLD and 3 CRVN');
    expect(text()).toContain('< 0.01%');
    await press('Withdraw');
    expect(text()).toContain(
      'Return GLP shares to the pool for your part of both coins. You hold 0.12345678 shares (0.00% of the pool).',
    );
    expect(text()).toContain('Up to 0.12345678');
    await fill('Shares to return', '0.12345679');
    expect(document.querySelector('output[aria-label="You receive about"]')?.textContent).toBe('—');
    expect(button('Review withdrawal').disabled).toBe(true);
    await press('25%');
    expect((field('Shares to return') as HTMLInputElement).value).toBe('0.03086419');
    await press('All');
    expect((field('Shares to return') as HTMLInputElement).value).toBe('0.12345678');
    expect(document.querySelector('output')?.textContent).toBe('10 GOLD and 3 CRVN');
    await press('Review withdrawal');
    expect(d.calls.find((c) => c[0] === 'poolLiquidityQuote')).toEqual([
      'poolLiquidityQuote',
      { pool: 'gold-crvn', kind: 'withdraw', shares: '0.12345678' },
    ]);
    expect(text()).toContain('Review the withdrawal');
    expect(text()).toContain('You give0.12345678 GLP');
    expect(text()).toContain('You receive10 GOLD and 3 CRVN');
    expect(text()).toContain('Network fee 0.00003 CRVN · this quote holds for 30 s.');
  });

  it('fills the other side of a deposit at the pool’s ratio, but never for an empty pool', async () => {
    const d = double({
      pools: async () => [
        goldPool(),
        goldPool({ id: 'new', pair: 'NEW/CRVN', reserves: { base: '0', quote: '0' }, share: undefined }),
      ],
      poolPositions: async () => [],
      preparePoolLiquidity: async (q: unknown) => {
        d.calls.push(['preparePoolLiquidity', q]);
        return {
          id: 'd1',
          step: 'liquidity',
          preview: preview([], {
            warnings: [{ severity: 'danger', code: 'x', message: 'This coin is not verified.' }],
          }),
          quote: {
            kind: 'deposit',
            amounts: { base: 100n, quote: 5n, shares: 100n },
            base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
            quote: { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8 },
            issue: { ticker: 'NLP' },
            expires: nowSeconds() + 30,
          },
          fee: 100002000n,
        } satisfies PreparedSwapStep;
      },
    });
    await show(d, <LiquidityTab wallet={d.wallet} />);
    expect(text()).toContain('You hold no pool shares yet.');
    expect(text()).toContain('10 GOLD · 3.00000001 CRVN');
    await press(/^Add liquidity$/);
    expect(text()).toContain('Add liquidity to GOLD/CRVN');
    await fill('GOLD', '1.5');
    expect((field('CRVN') as HTMLInputElement).value).toBe('0.45000001');
    await fill('CRVN', '0.3');
    expect((field('GOLD') as HTMLInputElement).value).toBe('1');
    await fill('CRVN', '0.3.');
    expect((field('GOLD') as HTMLInputElement).value).toBe('1');
    await press('Back');

    const add = [...document.querySelectorAll('button')].filter((b) => b.textContent === 'Add liquidity');
    await act(async () => add[1]!.click());
    await tick();
    expect(text()).toContain('This pool is empty: your deposit sets its starting price');
    expect(button('Review deposit').disabled).toBe(true);
    await fill('GOLD', '1');
    expect((field('CRVN') as HTMLInputElement).value).toBe('');
    await fill('CRVN', '0.00000005');
    await press('Review deposit');
    expect(d.calls.find((c) => c[0] === 'poolLiquidityQuote')).toEqual([
      'poolLiquidityQuote',
      { pool: 'new', kind: 'deposit', base: '1', quote: '0.00000005' },
    ]);
    expect(text()).toContain('Network fee 1.00002 CRVN (includes issuing the share coin) · this quote holds for 30 s.');
    expect(text()).toContain('You give1 GOLD and 0.00000005 CRVN');
    expect(text()).toContain('You receive0.000001 NLP');
    // A danger warning must be acknowledged before signing.
    expect(button(/^Add liquidity$/).disabled).toBe(true);
    const ack = field('I understand the warnings above and want to sign') as HTMLInputElement;
    await act(async () => ack.click());
    await tick();
    expect(button(/^Add liquidity$/).disabled).toBe(false);
  });
});

describe('the swap review of a take', () => {
  it('asks to send the acceptance by hand when the board did not take it', async () => {
    const d = double({
      confirmSwapTake: async (id: string) => {
        d.calls.push(['confirmSwapTake', id]);
        return {
          id: 't1',
          status: 'accepted',
          give: leg(GOLD, '100', 'GOLD', 2),
          want: leg(NATIVE_ASSET_HEX, '100000000', 'CRVN', 8),
          acceptance: 'zurododivav:accept',
          board: { posted: false, error: 'board offline' },
        } satisfies SwapRecordView;
      },
    });
    const prepared: PreparedSwapStep = {
      id: 'k1',
      step: 'take',
      preview: preview(
        [
          { asset: NATIVE_ASSET_HEX, net: -100002000n },
          { asset: GOLD, net: 100n },
        ],
        { expiry: { validUntil: 140 } },
      ),
      terms: {
        give: leg(GOLD, '100', 'GOLD', 2),
        want: leg(NATIVE_ASSET_HEX, '100000000', 'CRVN', 8),
        memo: 'than\u202eks',
      },
    };
    await show(d, <SwapReview wallet={d.wallet} prepared={prepared} viaBoard onBack={() => undefined} />);
    expect(text()).toContain('Review and sign your side');
    expect(text()).toContain(
      'Network fee 0.00002 CRVN (included above) · both sides move in one transaction, valid until block 140.',
    );
    expect(text()).toContain('Note from the maker: “thanks”');
    expect(text()).not.toContain('This quote');
    await press('Sign and send to the maker');
    expect(text()).toContain('Send this back to the maker');
    expect(text()).toContain(
      'The board did not take the acceptance (board offline): send the link to the maker yourself.',
    );
    await press('Show a code for a phone');
    expect(document.querySelector('svg[aria-label="Swap acceptance"]')).not.toBeNull();
    expect(button('Hide phone code')).toBeDefined();
  });
});
