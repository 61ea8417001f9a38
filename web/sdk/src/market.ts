// The market: swap offers between coins of the chain, cross-chain offers and
// deals, and liquidity pools with quotes. Reached through a node client on the
// services URL; every identifier in a path is URL-encoded.
import {
  amountText,
  isRecord,
  listOf,
  pathSegment,
  txidSegment,
  withAmounts,
  type Client,
  type Json,
  type Query,
} from './http.js';

export const MARKET_PREFIX = '/market/v1';

export interface Signal {
  signal?: AbortSignal;
}

type Amount = bigint | number | string;

const sig = (p: Signal) => (p.signal ? { signal: p.signal } : {});
const get = (client: Client, path: string, p: Signal, query?: Query) =>
  client.request<unknown>({ path: MARKET_PREFIX + path, ...(query ? { query } : {}), ...sig(p) });
const post = (client: Client, path: string, body: unknown, p: Signal) =>
  client.request<unknown>({ method: 'POST', path: MARKET_PREFIX + path, body, ...sig(p) });
const id = pathSegment;

// ---- offers between coins of the chain

export const getMarketPairs = async (client: Client, p: Signal = {}) => listOf(await get(client, '/pairs', p), 'pairs');

export async function getMarketOffers(
  client: Client,
  p: Signal & { base?: string; quote?: string; side?: string; maker?: string; state?: string; limit?: number } = {},
): Promise<unknown[]> {
  const { base, quote, side, maker, state, limit } = p;
  return listOf(await get(client, '/offers', p, { base, quote, side, maker, state, limit }), 'offers');
}

export const getMarketOffer = async (client: Client, p: Signal & { id: string }) =>
  get(client, `/offers/${id(p.id)}`, p);

export const postMarketOffer = async (client: Client, p: Signal & { offer: string }) =>
  post(client, '/offers', { offer: p.offer }, p);

export const cancelMarketOffer = async (
  client: Client,
  p: Signal & { id: string; publicKey: string; signature: string },
) => post(client, `/offers/${id(p.id)}/cancel`, { public_key: p.publicKey, signature: p.signature }, p);

export const acceptMarketOffer = async (client: Client, p: Signal & { id: string; acceptance: string }) =>
  post(client, `/offers/${id(p.id)}/acceptances`, { acceptance: p.acceptance }, p);

export const getMarketAcceptances = async (client: Client, p: Signal & { id: string }) =>
  listOf(await get(client, `/offers/${id(p.id)}/acceptances`, p), 'acceptances');

export async function getMarketTrades(
  client: Client,
  p: Signal & { base?: string; quote?: string; limit?: number } = {},
): Promise<unknown[]> {
  return listOf(await get(client, '/trades', p, { base: p.base, quote: p.quote, limit: p.limit }), 'trades');
}

// ---- cross-chain swaps: the bodies are signed swap-board messages

export const getXswapPairs = async (client: Client, p: Signal = {}) =>
  listOf(await get(client, '/xswap/pairs', p), 'pairs');

export async function getXswapOffers(
  client: Client,
  p: Signal & { counter?: string; side?: string; state?: string; maker?: string; limit?: number } = {},
): Promise<unknown[]> {
  const { counter, side, state, maker, limit } = p;
  return listOf(await get(client, '/xswap/offers', p, { counter, side, state, maker, limit }), 'offers');
}

export async function getXswapOffer(client: Client, p: Signal & { id: string }): Promise<unknown> {
  const answer = await get(client, `/xswap/offers/${id(p.id)}`, p);
  return isRecord(answer) ? withAmounts(answer, ['crvn_amount']) : answer;
}

export const postXswapOffer = async (client: Client, p: Signal & { offer: unknown }) =>
  post(client, '/xswap/offers', p.offer, p);

export const cancelXswapOffer = async (client: Client, p: Signal & { id: string; cancel: unknown }) =>
  post(client, `/xswap/offers/${id(p.id)}/cancel`, p.cancel, p);

export const takeXswapOffer = async (client: Client, p: Signal & { id: string; take: unknown }) =>
  post(client, `/xswap/offers/${id(p.id)}/take`, p.take, p);

export const getXswapDeal = async (client: Client, p: Signal & { id: string }) =>
  get(client, `/xswap/deals/${id(p.id)}`, p);

export const postXswapStep = async (client: Client, p: Signal & { id: string; step: unknown }) =>
  post(client, `/xswap/deals/${id(p.id)}/steps`, p.step, p);

// ---- liquidity pools

export async function getPools(client: Client, p: Signal & { base?: string; quote?: string } = {}): Promise<unknown[]> {
  return listOf(await get(client, '/pools', p, { base: p.base, quote: p.quote }), 'pools');
}

export const getPool = async (client: Client, p: Signal & { id: string }) => get(client, `/pools/${id(p.id)}`, p);

export interface TakerCoin {
  // The transaction identifier in hex, a colon and the output index.
  outpoint: string;
  address: string;
}

export interface PoolQuoteParams extends Signal {
  give: string;
  want: string;
  amount: Amount;
  exact?: 'in' | 'out';
  pool?: string;
}

// The give and want sides of a quote carry their amounts as bigints.
function quoteAmounts(answer: unknown): unknown {
  if (!isRecord(answer)) return answer;
  const out: Json = { ...answer };
  for (const side of ['give', 'want']) {
    const v = answer[side];
    if (isRecord(v)) out[side] = withAmounts(v, ['amount'], `${side}.`);
  }
  return out;
}

function quoteBody(p: PoolQuoteParams): Json {
  const body: Json = { give: p.give, want: p.want, amount: amountText(p.amount), exact: p.exact ?? 'in' };
  return body;
}

export async function requestPoolQuote(client: Client, p: PoolQuoteParams): Promise<unknown> {
  const body: Json = { ...quoteBody(p), firm: false };
  if (p.pool !== undefined) body.pool = p.pool;
  return quoteAmounts(await post(client, '/pools/quote', body, p));
}

export async function requestFirmPoolQuote(
  client: Client,
  p: PoolQuoteParams & { takerCoins: readonly TakerCoin[] },
): Promise<unknown> {
  const body: Json = {
    ...quoteBody(p),
    taker_coins: p.takerCoins.map((c) => ({ outpoint: c.outpoint, address: c.address })),
  };
  if (p.pool !== undefined) body.pool = p.pool;
  return quoteAmounts(await post(client, '/pools/quote', body, p));
}

export const submitPoolSwap = async (client: Client, p: Signal & { quoteId: string; swap: string }) =>
  post(client, '/pools/swaps', { quote_id: p.quoteId, swap: p.swap }, p);

export interface LiquidityQuoteParams extends Signal {
  pool: string;
  kind: 'deposit' | 'withdraw';
  baseAmount?: Amount;
  quoteAmount?: Amount;
  shares?: Amount;
  minBase?: Amount;
  minQuote?: Amount;
  takerCoins?: readonly TakerCoin[];
  ttlSecs?: number;
}

export async function requestLiquidityQuote(client: Client, p: LiquidityQuoteParams): Promise<unknown> {
  const need = (v: Amount | undefined, field: string) => {
    if (v === undefined) throw new RangeError(`${field} is required`);
    return amountText(v, field);
  };
  let body: Json;
  if (p.kind === 'deposit') {
    body = {
      kind: 'deposit',
      base_amount: need(p.baseAmount, 'baseAmount'),
      quote_amount: need(p.quoteAmount, 'quoteAmount'),
    };
  } else if (p.kind === 'withdraw') {
    body = { kind: 'withdraw', shares: need(p.shares, 'shares') };
    if (p.minBase !== undefined) body.min_base = amountText(p.minBase, 'minBase');
    if (p.minQuote !== undefined) body.min_quote = amountText(p.minQuote, 'minQuote');
  } else {
    throw new RangeError(`unknown liquidity kind ${String(p.kind)}`);
  }
  const coins = p.takerCoins ?? [];
  body.firm = p.takerCoins !== undefined && coins.length > 0;
  body.taker_coins = coins.map((c) => ({ outpoint: c.outpoint, address: c.address }));
  if (p.ttlSecs !== undefined) body.ttl_secs = p.ttlSecs;
  const answer = await post(client, `/pools/${id(p.pool)}/liquidity`, body, p);
  if (isRecord(answer) && isRecord(answer.amounts)) {
    return { ...answer, amounts: withAmounts(answer.amounts, ['base', 'quote', 'shares'], 'amounts.') };
  }
  return answer;
}

export const getPoolSwap = async (client: Client, p: Signal & { txid: string }) =>
  get(client, `/pools/swaps/${txidSegment(p.txid)}`, p);
