import { beforeEach, describe, expect, it } from 'vitest';

import { FakeFetch, json, problem } from '../../../testing/web/fake-fetch.js';
import { DecodeError, HttpError } from '../src/errors.js';
import type { Client } from '../src/http.js';
import { getIssuerAssetLog, getIssuerAssets, getIssuerKeys } from '../src/issuer.js';
import {
  acceptMarketOffer,
  cancelMarketOffer,
  cancelXswapOffer,
  getMarketAcceptances,
  getMarketOffer,
  getMarketOffers,
  getMarketPairs,
  getMarketTrades,
  getPool,
  getPools,
  getPoolSwap,
  getXswapDeal,
  getXswapOffer,
  getXswapOffers,
  getXswapPairs,
  postMarketOffer,
  postXswapOffer,
  postXswapStep,
  requestFirmPoolQuote,
  requestLiquidityQuote,
  requestPoolQuote,
  submitPoolSwap,
  takeXswapOffer,
} from '../src/market.js';
import { createNodeClient } from '../src/node-client.js';

const TXID = '0f'.repeat(32);
const BOARD = { body: { kind: 'offer' }, public_key: 'aa', signature: 'bb' };
const coin = { outpoint: `${TXID}:1`, address: 'rcrvn1q' };

let net: FakeFetch;
let svc: Client;

beforeEach(() => {
  net = new FakeFetch();
  svc = createNodeClient({ url: 'https://services.test', fetch: net.fetch });
});

interface Case {
  name: string;
  call: (c: Client) => Promise<unknown>;
  method?: string;
  path: string;
  body?: unknown;
  answer: unknown;
  want: unknown;
}

const CASES: Case[] = [
  {
    name: 'getIssuerAssets',
    call: (c) => getIssuerAssets(c),
    path: '/issuer/v1/public/assets',
    answer: { assets: [{ asset: 'ab' }] },
    want: [{ asset: 'ab' }],
  },
  {
    name: 'getIssuerAssetLog',
    call: (c) => getIssuerAssetLog(c, { asset: 'ab' }),
    path: '/issuer/v1/public/assets/ab/log',
    answer: { entries: [{ seq: 1 }] },
    want: [{ seq: 1 }],
  },
  {
    name: 'getIssuerKeys',
    call: (c) => getIssuerKeys(c),
    path: '/issuer/v1/public/keys',
    answer: { public_key: '01' },
    want: { public_key: '01' },
  },
  {
    name: 'getMarketPairs',
    call: (c) => getMarketPairs(c),
    path: '/market/v1/pairs',
    answer: { pairs: [1] },
    want: [1],
  },
  {
    name: 'getMarketOffers with only a limit',
    call: (c) => getMarketOffers(c, { limit: 5 }),
    path: '/market/v1/offers?limit=5',
    answer: { offers: [{ id: 'o1' }] },
    want: [{ id: 'o1' }],
  },
  {
    name: 'getMarketOffers with every filter',
    call: (c) => getMarketOffers(c, { base: 'b', quote: 'q', side: 'sell', maker: 'm', state: 'open', limit: 1 }),
    path: '/market/v1/offers?base=b&quote=q&side=sell&maker=m&state=open&limit=1',
    answer: { offers: [] },
    want: [],
  },
  {
    name: 'getMarketOffer encodes a slash and a plus',
    call: (c) => getMarketOffer(c, { id: 'a/b+c' }),
    path: '/market/v1/offers/a%2Fb%2Bc',
    answer: { state: 'open', offer: 'zurododivav:x' },
    want: { state: 'open' },
  },
  {
    name: 'postMarketOffer',
    call: (c) => postMarketOffer(c, { offer: 'zurododivav:x' }),
    method: 'POST',
    path: '/market/v1/offers',
    body: { offer: 'zurododivav:x' },
    answer: { id: 'o' },
    want: { id: 'o' },
  },
  {
    name: 'cancelMarketOffer',
    call: (c) => cancelMarketOffer(c, { id: 'o1', publicKey: 'pk', signature: 'sg' }),
    method: 'POST',
    path: '/market/v1/offers/o1/cancel',
    body: { public_key: 'pk', signature: 'sg' },
    answer: {},
    want: {},
  },
  {
    name: 'acceptMarketOffer',
    call: (c) => acceptMarketOffer(c, { id: 'o1', acceptance: 'acc' }),
    method: 'POST',
    path: '/market/v1/offers/o1/acceptances',
    body: { acceptance: 'acc' },
    answer: {},
    want: {},
  },
  {
    name: 'getMarketAcceptances',
    call: (c) => getMarketAcceptances(c, { id: 'o1' }),
    path: '/market/v1/offers/o1/acceptances',
    answer: { acceptances: [{ acceptance: 'a' }] },
    want: [{ acceptance: 'a' }],
  },
  {
    name: 'getMarketTrades',
    call: (c) => getMarketTrades(c, { base: 'b' }),
    path: '/market/v1/trades?base=b',
    answer: { trades: [] },
    want: [],
  },
  {
    name: 'getXswapPairs',
    call: (c) => getXswapPairs(c),
    path: '/market/v1/xswap/pairs',
    answer: { pairs: [] },
    want: [],
  },
  {
    name: 'getXswapOffers',
    call: (c) => getXswapOffers(c, { counter: 'BTC', side: 'buy' }),
    path: '/market/v1/xswap/offers?counter=BTC&side=buy',
    answer: { offers: [] },
    want: [],
  },
  {
    name: 'getXswapOffer reads the amount',
    call: (c) => getXswapOffer(c, { id: 'x1' }),
    path: '/market/v1/xswap/offers/x1',
    answer: { id: 'x1', crvn_amount: '100000000', price: '0.01' },
    want: { id: 'x1', crvn_amount: 100000000n, price: '0.01' },
  },
  {
    name: 'postXswapOffer',
    call: (c) => postXswapOffer(c, { offer: BOARD }),
    method: 'POST',
    path: '/market/v1/xswap/offers',
    body: BOARD,
    answer: { id: 'x', price: '1' },
    want: { id: 'x' },
  },
  {
    name: 'cancelXswapOffer',
    call: (c) => cancelXswapOffer(c, { id: 'x1', cancel: BOARD }),
    method: 'POST',
    path: '/market/v1/xswap/offers/x1/cancel',
    body: BOARD,
    answer: {},
    want: {},
  },
  {
    name: 'takeXswapOffer',
    call: (c) => takeXswapOffer(c, { id: 'x1', take: BOARD }),
    method: 'POST',
    path: '/market/v1/xswap/offers/x1/take',
    body: BOARD,
    answer: { id: 'd1' },
    want: { id: 'd1' },
  },
  {
    name: 'getXswapDeal',
    call: (c) => getXswapDeal(c, { id: 'd1' }),
    path: '/market/v1/xswap/deals/d1',
    answer: { id: 'd1', steps: [] },
    want: { id: 'd1' },
  },
  {
    name: 'postXswapStep',
    call: (c) => postXswapStep(c, { id: 'd1', step: BOARD }),
    method: 'POST',
    path: '/market/v1/xswap/deals/d1/steps',
    body: BOARD,
    answer: {},
    want: {},
  },
  {
    name: 'getPools',
    call: (c) => getPools(c, { base: 'b', quote: 'q' }),
    path: '/market/v1/pools?base=b&quote=q',
    answer: { pools: [] },
    want: [],
  },
  {
    name: 'getPool',
    call: (c) => getPool(c, { id: 'p1' }),
    path: '/market/v1/pools/p1',
    answer: { id: 'p1', state: 'open' },
    want: { state: 'open' },
  },
  {
    name: 'requestPoolQuote with defaults',
    call: (c) => requestPoolQuote(c, { give: 'g', want: 'w', amount: 250n }),
    method: 'POST',
    path: '/market/v1/pools/quote',
    body: { give: 'g', want: 'w', amount: '250', exact: 'in', firm: false },
    answer: { give: { asset: 'g', amount: '250' }, want: { asset: 'w', amount: 9007199254740991 } },
    want: { give: { amount: 250n }, want: { amount: 9007199254740991n } },
  },
  {
    name: 'requestPoolQuote exact out through a pool',
    call: (c) => requestPoolQuote(c, { give: 'g', want: 'w', amount: 1, exact: 'out', pool: 'p1' }),
    method: 'POST',
    path: '/market/v1/pools/quote',
    body: { give: 'g', want: 'w', amount: '1', exact: 'out', firm: false, pool: 'p1' },
    answer: {},
    want: {},
  },
  {
    name: 'requestFirmPoolQuote',
    call: (c) => requestFirmPoolQuote(c, { give: 'g', want: 'w', amount: '3', takerCoins: [coin] }),
    method: 'POST',
    path: '/market/v1/pools/quote',
    body: { give: 'g', want: 'w', amount: '3', exact: 'in', taker_coins: [coin] },
    answer: { id: 'q1', give: { amount: '3' }, pool: { id: 'p1' }, expires: 99 },
    want: { id: 'q1', give: { amount: 3n }, expires: 99 },
  },
  {
    name: 'submitPoolSwap',
    call: (c) => submitPoolSwap(c, { quoteId: 'q1', swap: 'cHN0' }),
    method: 'POST',
    path: '/market/v1/pools/swaps',
    body: { quote_id: 'q1', swap: 'cHN0' },
    answer: {},
    want: {},
  },
  {
    name: 'requestLiquidityQuote deposit with coins and a life',
    call: (c) =>
      requestLiquidityQuote(c, {
        pool: 'p/1',
        kind: 'deposit',
        baseAmount: 10,
        quoteAmount: 20n,
        takerCoins: [coin],
        ttlSecs: 60,
      }),
    method: 'POST',
    path: '/market/v1/pools/p%2F1/liquidity',
    body: { kind: 'deposit', base_amount: '10', quote_amount: '20', firm: true, taker_coins: [coin], ttl_secs: 60 },
    answer: { id: 'l1', amounts: { base: '10', quote: '20', shares: '14' } },
    want: { id: 'l1', amounts: { base: 10n, quote: 20n, shares: 14n } },
  },
  {
    name: 'requestLiquidityQuote withdrawal without minimums or coins',
    call: (c) => requestLiquidityQuote(c, { pool: 'p1', kind: 'withdraw', shares: 5 }),
    method: 'POST',
    path: '/market/v1/pools/p1/liquidity',
    body: { kind: 'withdraw', shares: '5', firm: false, taker_coins: [] },
    answer: {},
    want: {},
  },
  {
    name: 'requestLiquidityQuote withdrawal with minimums',
    call: (c) => requestLiquidityQuote(c, { pool: 'p1', kind: 'withdraw', shares: 5, minBase: 1, minQuote: 2 }),
    method: 'POST',
    path: '/market/v1/pools/p1/liquidity',
    body: { kind: 'withdraw', shares: '5', min_base: '1', min_quote: '2', firm: false, taker_coins: [] },
    answer: {},
    want: {},
  },
  {
    name: 'getPoolSwap',
    call: (c) => getPoolSwap(c, { txid: TXID }),
    path: `/market/v1/pools/swaps/${TXID}`,
    answer: { state: 'confirmed', txid: TXID },
    want: { state: 'confirmed' },
  },
];

describe('issuer and market calls', () => {
  it.each(CASES)('$name', async ({ call, method = 'GET', path, body, answer, want }) => {
    net.on(method, new URL(`http://x${path}`).pathname, json(answer));
    const got = await call(svc);
    const req = net.last;
    expect(req.method).toBe(method);
    expect(req.url).toBe(`https://services.test${path}`);
    if (body === undefined) expect(req.body).toBeUndefined();
    else expect(req.json()).toEqual(body);
    expect(got).toMatchObject(want as object);
  });
});

describe('issuer and market failures', () => {
  it('raises the problem answer of the service', async () => {
    net.on('GET', '/market/v1/offers/o1', problem(404, { code: 'not-found', detail: 'no such offer' }));
    const err = await getMarketOffer(svc, { id: 'o1' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HttpError);
    expect((err as HttpError).message).toBe('not-found: no such offer');
  });

  it('refuses an answer without the list it hands back', async () => {
    net.on('GET', '/issuer/v1/public/assets/ab/log', json({ entries: 'none' }));
    await expect(getIssuerAssetLog(svc, { asset: 'ab' })).rejects.toThrow(DecodeError);
  });

  it.each([
    ['a dot segment', () => getMarketOffer(svc, { id: '..' })],
    ['an empty pool', () => getPool(svc, { id: '' })],
    ['a txid with a slash', () => getPoolSwap(svc, { txid: '../../v1' })],
    [
      'a liquidity deposit without its quote amount',
      () => requestLiquidityQuote(svc, { pool: 'p', kind: 'deposit', baseAmount: 1 }),
    ],
    [
      'a liquidity kind of neither sort',
      () => requestLiquidityQuote(svc, { pool: 'p', kind: 'swap' as 'deposit', shares: 1 }),
    ],
    ['a quote of a fraction', () => requestPoolQuote(svc, { give: 'g', want: 'w', amount: 1.5 })],
  ])('refuses %s before any request', async (_name, run) => {
    await expect(run()).rejects.toThrow(RangeError);
    expect(net.requests).toHaveLength(0);
  });
});
