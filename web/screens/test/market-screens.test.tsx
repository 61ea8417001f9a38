// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import { MarketTab, type MarketView } from '../src/trade/market';
import {
  bookEntry,
  coinLabel,
  pairView,
  readLink,
  roleText,
  sidesOf,
  statusText,
  swapActions,
  tradeView,
} from '../src/trade/market-rules';
import type { SwapInspection, SwapRecordEntry, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, settle, text, type, until } from './dom';
import { recorder, renderInWallet, walletBase, type Calls, asWallet } from './fake-wallet';
import { balance } from './fixtures';

const GOLD = 'aa'.repeat(32);
const gold = (amount: string) => ({ asset: GOLD, amount, ticker: 'GOLD', decimals: 2 });
const crvn = (amount: string) => ({ asset: NATIVE_ASSET_HEX, amount, ticker: 'CRVN', decimals: 8 });

const inspection = (o: Partial<SwapInspection> = {}): SwapInspection => ({
  kind: 'offer',
  role: 'taker',
  give: gold('10000'),
  want: crvn('100000000'),
  expires: 2_000_000_000,
  warnings: [],
  problems: [],
  ...o,
});

const record = (o: Partial<SwapRecordEntry> = {}): SwapRecordEntry => ({
  id: 'r1',
  role: 'maker',
  give: gold('10000'),
  want: crvn('100000000'),
  status: 'open',
  offer: 'zurododivav:offer',
  expires: 2_000_000_000,
  ...o,
});

// The section's review is its own; here it only shows what it was handed.
interface Reviewed {
  prepared: { id: string; step: string };
  terms?: { give: unknown; want: unknown; memo?: string };
  viaBoard?: boolean;
}
const reviews: Reviewed[] = [];
vi.mock('../src/trade/swap-review', () => ({
  SwapReview: (p: Reviewed) => {
    reviews.push(p);
    return <p>{`the swap review of ${p.prepared.id}${p.viaBoard ? ' through the board' : ''}`}</p>;
  },
}));

// The board's entry: 100 GOLD for 1 CRVN unless a case says otherwise.
const entry = (o: Record<string, unknown> = {}) => ({
  id: 'b1',
  side: 'sell',
  price: '0.01',
  base_amount: '10000',
  quote_amount: '100000000',
  mine: false,
  offer: 'zurododivav:b1',
  ...o,
});
const PREPARED = {
  id: 'p1',
  step: 'take' as const,
  preview: {},
  terms: { give: gold('10000'), want: crvn('100000000'), expires: 2_000_000_000, role: 'taker' as const },
};

interface Fake {
  wallet: WalletApi;
  calls: Calls;
}

function fake(extra: Record<string, unknown> = {}): Fake {
  const calls: Fake['calls'] = [];
  const log = recorder(calls);
  const wallet = asWallet({
    ...walletBase(),
    lastSyncResult: () => ({
      tipHeight: 100,
      syncedAt: 1,
      balances: [
        balance(NATIVE_ASSET_HEX, { spendable: 500_000_000n }),
        balance(GOLD, { ticker: 'GOLD', decimals: 2, spendable: 20_000n }),
      ],
    }),
    marketUrl: 'http://127.0.0.1:3000',
    coinList: async () => ({
      main: [
        { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', trust: 'native' },
        { asset: GOLD, ticker: 'GOLD', trust: 'verified', decimals: 2 },
      ],
    }),
    marketPairs: log('marketPairs', () => [
      {
        pair: 'GOLD/CRVN',
        base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
        quote: { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8 },
        open_offers: 2,
      },
    ]),
    marketBook: log('marketBook', () => [
      entry(),
      entry({ id: 'b2', price: '0.02', base_amount: '5000', mine: true, offer: 'zurododivav:b2' }),
    ]),
    marketTrades: log('marketTrades', () => []),
    inspectSwap: log('inspectSwap', () => inspection()),
    prepareMarketTake: log('prepareMarketTake', () => PREPARED),
    prepareSwapTake: log('prepareSwapTake', () => PREPARED),
    prepareSwapComplete: log('prepareSwapComplete', () => ({ ...PREPARED, step: 'complete' })),
    swaps: log('swaps', () => []),
    ...extra,
  });
  return { wallet, calls };
}

async function show(f: Fake, tab: MarketView, link?: string) {
  reviews.length = 0;
  const gone: Array<[string, string | undefined]> = [];
  await renderInWallet(
    f.wallet,
    <MarketTab
      tab={tab}
      link={link}
      openLink={(l) => void gone.push(['open', l])}
      showTab={(t) => void gone.push([t, undefined])}
    />,
  );
  await settle();
  return { reviews, gone };
}

let bridge: BridgeDouble;
beforeEach(() => {
  localStorage.clear();
  bridge = new BridgeDouble();
});
afterEach(() => cleanup());

describe('what a link says to the one who reads it', () => {
  const t = (s: number) => `t${s}`;
  it.each([
    [
      'a taker reads an offer',
      inspection(),
      {
        give: '100000000',
        receive: '10000',
        validity: 'Offer · valid until t2000000000 · you pay the network fee',
        action: 'take',
      },
    ],
    [
      'the maker reads the own offer',
      inspection({ role: 'maker' }),
      { give: '10000', own: /your own offer/, validity: 'Offer · valid until t2000000000' },
    ],
    [
      'the taker reads the own acceptance',
      inspection({ kind: 'accept' }),
      { own: /This is your acceptance/, validity: 'Acceptance · valid until t2000000000' },
    ],
    [
      'the maker reads an acceptance',
      inspection({ kind: 'accept', role: 'maker' }),
      { give: '10000', receive: '100000000', action: 'complete' },
    ],
    [
      'a taker reads an offer with problems',
      inspection({ problems: ['This offer has expired.'] }),
      { action: undefined },
    ],
  ] as const)('%s', (_name, r, want) => {
    const got = readLink(r, t);
    if ('give' in want) expect(got.give.amount).toBe(want.give);
    if ('receive' in want) expect(got.receive.amount).toBe(want.receive);
    if ('validity' in want) expect(got.validity).toBe(want.validity);
    if ('own' in want) expect(got.own).toMatch(want.own);
    else expect(got.own).toBeUndefined();
    expect(got.action).toBe('action' in want ? want.action : undefined);
  });
});

describe('the rows of My swaps', () => {
  const url = 'http://m';
  it.each([
    ['an unlisted open offer', record(), url, ['list', 'copy-offer', 'withdraw']],
    ['without a market URL it cannot be listed', record(), '', ['copy-offer', 'withdraw']],
    [
      'a listed offer with takers waiting',
      record({ board: { posted: true, acceptances: 2 } }),
      url,
      ['complete', 'copy-offer', 'withdraw'],
    ],
    [
      'an acceptance of the taker',
      record({ role: 'taker', status: 'accepted', acceptance: 'zurododivav:acc' }),
      url,
      ['copy-acceptance', 'give-up'],
    ],
    ['a pool swap with the pool', record({ role: 'taker', status: 'accepted', pool: {}, offer: '' }), url, []],
    [
      'a liquidity change',
      record({
        role: 'taker',
        status: 'accepted',
        liquidity: { kind: 'deposit', base: gold('1'), quote: crvn('1'), shares: gold('1') },
        offer: '',
      }),
      url,
      [],
    ],
    ['a completed swap', record({ status: 'completed', txid: 'ab'.repeat(32) }), url, []],
  ] as const)('%s', (_name, r, u, actions) => {
    expect(swapActions(r, u)).toEqual(actions);
  });

  it('names roles, statuses and sides from the person’s side', () => {
    expect(roleText(record({ board: { posted: true, autoComplete: true } }))).toBe(
      'Your offer on the market board · completes automatically',
    );
    expect(roleText(record({ role: 'taker', pool: {} }))).toBe('Instant swap');
    expect(statusText(record({ status: 'cancelled', pool: { error: 'no' } }))).toBe('Refused');
    expect(statusText(record({ status: 'accepted', pool: {} }))).toBe('With the pool');
    expect(statusText(record({ status: 'accepted' }))).toBe('Waiting for the maker');
    const taker = sidesOf(record({ role: 'taker' }));
    expect([taker.give[0]!.asset, taker.receive[0]!.asset]).toEqual([NATIVE_ASSET_HEX, GOLD]);
    const out = sidesOf(
      record({ liquidity: { kind: 'withdraw', base: gold('1'), quote: crvn('2'), shares: gold('3') } }),
    );
    expect([out.give.map((l) => l.amount), out.receive.map((l) => l.amount)]).toEqual([['3'], ['1', '2']]);
  });
});

describe('the market tab', () => {
  it('without a market URL says so and asks the board nothing', async () => {
    const f = fake({ marketUrl: '' });
    await show(f, 'market');
    expect(text()).toContain(
      'No Corvane services URL is set for this network, so there is no market board. Set it in Settings, or swap by link.',
    );
    expect(f.calls).toEqual([]);
  });

  it('opens a pair without trades, marks the own entry and takes one entry at a time through the board', async () => {
    const f = fake();
    const { reviews, gone } = await show(f, 'market');
    await until(() => text().includes('GOLD/CRVN'), 'the pairs');
    expect(text()).toContain('—');
    await click(button('Open'));
    await until(() => text().includes('No trades yet.'), 'the book');
    expect(text()).toContain('Last — CRVN · 24 h volume —');
    expect(f.calls.find((c) => c[0] === 'marketTrades')).toEqual([
      'marketTrades',
      { base: GOLD, quote: NATIVE_ASSET_HEX, limit: 20 },
    ]);
    expect(text()).toContain('Buying GOLDNone.');
    await click(button('Yours'));
    expect(gone).toEqual([['mine', undefined]]);
    await click(button('Buy GOLD'));
    await until(() => reviews.length > 0, 'the review');
    expect(f.calls.filter((c) => c[0] === 'inspectSwap' || c[0] === 'prepareMarketTake')).toEqual([
      ['inspectSwap', 'zurododivav:b1'],
      ['prepareMarketTake', 'b1'],
    ]);
    expect(text()).toContain('the swap review of p1 through the board');
  });
});

describe('taking from a market that lies about its offers', () => {
  const PAIR = {
    pair: 'GOLD/CRVN',
    base: { asset: GOLD, ticker: 'GOLD', decimals: 2 },
    quote: { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8 },
  };
  const terms = (o: Record<string, unknown> = {}) => ({ ...PREPARED.terms, ...o });
  const FIGURES =
    'The market board lists this offer as 10,000 GOLD for 0.01 CRVN, but the offer it hands over is 100 GOLD for 1.0001 CRVN. It was not opened: nothing was signed.';
  const LINK =
    'The market board’s link for this entry is not the offer it hands over for signing. It was not opened: nothing was signed.';

  async function take(o: {
    pair?: unknown;
    entry?: unknown;
    terms?: ReturnType<typeof terms>;
    link?: Partial<SwapInspection>;
  }) {
    const offer = o.terms ?? terms();
    const f = fake({
      marketPairs: async () => [o.pair ?? PAIR],
      marketBook: async () => [o.entry ?? entry()],
      inspectSwap: async () => inspection({ give: offer.give, want: offer.want, ...o.link }),
      prepareMarketTake: async () => ({ ...PREPARED, terms: offer }),
    });
    const shown = await show(f, 'market');
    await until(() => text().includes('GOLD/CRVN'), 'the pairs');
    await click(button('Open'));
    await until(() => text().includes('Selling'), 'the book');
    await click(button(/^(Buy|Sell) /));
    await until(
      () => shown.reviews.length > 0 || !!document.querySelector('.notice-danger, [role="alert"]'),
      'an answer',
    );
    await settle();
    return shown.reviews;
  }

  it.each([
    [
      'other amounts than its offer',
      { entry: entry({ base_amount: '1000000', quote_amount: '1000000' }), terms: terms({ want: crvn('100010000') }) },
      FIGURES,
    ],
    [
      'the same units at other decimals',
      { pair: { ...PAIR, base: { ...PAIR.base, decimals: 0 } } },
      'The market board lists this offer as 10,000 GOLD for 1 CRVN, but the offer it hands over is 100 GOLD for 1 CRVN. It was not opened: nothing was signed.',
    ],
    [
      'another name for the coin',
      { pair: { ...PAIR, base: { ...PAIR.base, ticker: 'SILVER' } } },
      'The market board lists this offer as 100 SILVER for 1 CRVN, but the offer it hands over is 100 GOLD for 1 CRVN. It was not opened: nothing was signed.',
    ],
    [
      'another coin under the same name',
      { pair: { ...PAIR, base: { ...PAIR.base, asset: 'bb'.repeat(32) } } },
      'The market board lists this offer under other coins than the offer it hands over, 100 GOLD for 1 CRVN. It was not opened: nothing was signed.',
    ],
    ['a link with another note than the offer', { link: { memo: 'a better deal' } }, LINK],
    ['a link with other amounts than the offer', { link: { want: crvn('1') } }, LINK],
  ])('refuses an entry with %s and names what the offer really is', async (_n, lie, notice) => {
    const reviews = await take(lie);
    expect(reviews).toEqual([]);
    expect(text()).toContain(notice);
  });

  it('reviews an entry that states its offer, with the note of the offer itself', async () => {
    const reviews = await take({ terms: terms({ memo: 'gold bars' }), link: { memo: 'gold bars' } });
    expect(reviews[0]!.terms).toMatchObject({ memo: 'gold bars', give: gold('10000'), want: crvn('100000000') });
  });
});

describe('service text on the market screens', () => {
  const HUGE = 'G'.repeat(5000);
  it.each([
    ['a pair name with a right-to-left override', pairView({ pair: '\u202eNVRC/DLOG', base: GOLD }).name, 'NVRC/DLOG'],
    ['a pair name of 5,000 characters', pairView({ pair: HUGE, base: GOLD }).name, `${'G'.repeat(63)}…`],
    ['a ticker with a right-to-left override', coinLabel({ asset: GOLD, ticker: 'GO\u202eLD' }), 'aaaaaaaa…'],
    ['a ticker of 5,000 characters', pairView({ base: { asset: GOLD, ticker: HUGE } }).base.ticker, 'aaaaaaaa…'],
    ['an asset id that is text', coinLabel({ asset: `\u202e${HUGE}` }), 'GGGGGG…GGGGG…'],
    ['a price with a right-to-left override', bookEntry({ price: '\u202e10.0' }).price, '10.0'],
    ['a price of 5,000 characters', pairView({ last_price: HUGE }).last, `${'G'.repeat(139)}…`],
    ['a trade txid with a right-to-left override', tradeView({ txid: '\u202eabc' }).txid, 'abc'],
  ])('%s', (_n, shown, want) => {
    expect(shown).toBe(want);
  });

  it.each([
    ['a right-to-left override', 'gold \u202erof nioc', 'Note from the maker: “gold rof nioc”'],
    ['5,000 characters', HUGE, `Note from the maker: “${'G'.repeat(139)}…”`],
  ])('shows a maker’s note with %s as plain, bounded text', async (_n, memo, shown) => {
    await show(fake({ inspectSwap: async () => inspection({ memo }) }), 'open', 'zurododivav:x');
    await until(() => text().includes('Note from the maker'), 'the reading');
    expect(text()).toContain(shown);
    expect(text()).not.toMatch(/\u202e|G{141}/);
  });
});

describe('a new offer', () => {
  it('that fails to post still exists, can be shared, and My swaps offers to list it', async () => {
    const made = record({ id: 'o7', board: { posted: false, error: 'board unreachable' } });
    const f = fake({
      createSwapOffer: async (o: unknown) => {
        f.calls.push(['createSwapOffer', o]);
        return made;
      },
      swaps: async () => [made],
    });
    await show(f, 'new');
    await until(() => text().includes('Offer a swap'), 'the form');
    const create = button('Create and list offer');
    expect(create.disabled).toBe(true);
    const amounts = [...document.querySelectorAll('input[inputmode="decimal"]')] as HTMLInputElement[];
    await type(amounts[0]!, '1.5');
    await type(amounts[1]!, '10x0');
    expect(amounts[1]!.value).toBe('100');
    await click(create);
    await until(() => text().includes('Offer ready'), 'the offer');
    expect(f.calls.find((c) => c[0] === 'createSwapOffer')![1]).toEqual({
      give: { asset: NATIVE_ASSET_HEX, amount: '1.5' },
      want: { asset: GOLD, amount: '100' },
      expiresInMinutes: 1440,
      memo: '',
      post: true,
      autoComplete: true,
    });
    expect(text()).toContain('You give 100 GOLD and want 1 CRVN.');
    expect(text()).toContain(
      'Not listed on the board: board unreachable. You can still share the link below, or list it later from My swaps.',
    );
    expect(document.querySelector('svg[aria-label="Swap offer"]')).not.toBeNull();
    bridge.on('plugin:dialog|save', () => '/home/u/offer.txt').on('plugin:fs|write_text_file', () => null);
    await click(button('Save as file'));
    const save = bridge.calls.find((c) => c.cmd === 'plugin:dialog|save')!.args as {
      options: { title: string; defaultPath: string };
    };
    expect([save.options.title, save.options.defaultPath]).toEqual(['Save swap offer', 'swap-offer-o7.txt']);
    cleanup();

    await show(f, 'mine');
    await until(() => text().includes('Waiting for a taker'), 'My swaps');
    expect(button('List on the board')).toBeDefined();
    expect(button('Withdraw')).toBeDefined();
  });
});

describe('Open a link', () => {
  it('reads a handed link at once; a link with problems shows them and offers no review', async () => {
    const f = fake({
      inspectSwap: async () =>
        inspection({ problems: ["The maker's coins for this offer are already spent: it cannot complete."] }),
    });
    await show(f, 'open', 'zurododivav:x');
    await until(() => text().includes('already spent'), 'the reading');
    expect(text()).toContain('You give1 CRVN');
    expect(text()).toContain('You receive100 GOLD');
    expect(() => button('Review my side')).toThrow();
  });

  it('reading the own acceptance offers no review', async () => {
    const f = fake({ inspectSwap: async () => inspection({ kind: 'accept' }) });
    await show(f, 'open', 'zurododivav:acc');
    await until(
      () => text().includes('This is your acceptance. Send it to the maker: they complete the swap.'),
      'the reading',
    );
    expect(() => button('Review and complete')).toThrow();
    expect(() => button('Review my side')).toThrow();
  });

  it('opens a file, reads it and reviews the taker’s side outside the board; editing drops the reading', async () => {
    const f = fake({ inspectSwap: async () => inspection({ memo: 'gold for coin' }) });
    bridge
      .on('plugin:dialog|open', () => '/home/u/offer.txt')
      .on('plugin:fs|read_text_file', () => Array.from(new TextEncoder().encode('  zurododivav:file \n')));
    const { reviews } = await show(f, 'open');
    await click(button('Open file…'));
    await until(() => text().includes('Note from the maker: “gold for coin”'), 'the reading');
    expect((field('Swap link') as HTMLTextAreaElement).value).toBe('zurododivav:file');
    await type(field('Swap link'), 'zurododivav:other');
    expect(text()).not.toContain('Note from the maker');
    await click(button('Read'));
    await until(() => text().includes('Review my side'), 'the reading again');
    await click(button('Review my side'));
    await until(() => reviews.length > 0, 'the review');
    expect(f.calls.find((c) => c[0] === 'prepareSwapTake')).toEqual(['prepareSwapTake', 'zurododivav:other']);
    expect(reviews[0]!.viaBoard).toBeFalsy();
  });
});

describe('My swaps', () => {
  it('opens the first waiting acceptance in Open a link', async () => {
    const listed = record({ board: { posted: true, acceptances: 1 } });
    const f = fake({
      swaps: async () => [listed],
      boardAcceptances: async () => ['zurododivav:acc1', 'zurododivav:acc2'],
    });
    const { gone } = await show(f, 'mine');
    await until(() => text().includes('1 taker waiting'), 'the row');
    expect(text()).toContain('Your offer on the market board');
    await click(button('Review and complete'));
    expect(gone).toEqual([['open', 'zurododivav:acc1']]);
  });
});
