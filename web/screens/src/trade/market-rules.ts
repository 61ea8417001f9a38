// The text rules of trading with people: coin and amount labels, the board's
// tables, what a link says to the one who reads it, and the rows of My swaps.
import { displayText, formatAmount, NATIVE_ASSET_HEX, shortenMiddle, tickerLabel } from '../../../engine/src/index';
import type { BalanceEntry, CoinEntry, SwapInspection, SwapLeg, SwapRecordEntry, SwapTerms } from '../wallet-api';
import { big } from '../app/money-rules';

export const DASH = '—';

export function coinLabel(c: { asset: string; ticker?: string | null }): string {
  if (c.asset === NATIVE_ASSET_HEX) return 'CRVN';
  // A board or a link may name a coin by anything at all.
  const asset = displayText(c.asset);
  if (c.ticker) return tickerLabel(asset, c.ticker);
  return shortenMiddle(asset, 6);
}

const legDecimals = (l: SwapLeg) =>
  typeof l.decimals === 'number' ? l.decimals : l.asset === NATIVE_ASSET_HEX ? 8 : 0;

// Units as text or number, read without floating point; anything else is 0.
export function units(v: unknown): bigint {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^-?\d+$/.test(v.trim())) return BigInt(v.trim());
  return 0n;
}

export function legText(l: SwapLeg): string {
  return formatAmount(units(l.amount), legDecimals(l), coinLabel(l));
}

// A price or volume the board may leave out.
export const orDash = (v: unknown): string => (v === undefined || v === null || v === '' ? DASH : String(v));

// ---- coins to trade

export interface TradeCoin {
  asset: string;
  ticker?: string | null;
  decimals: number;
  spendable: bigint;
}

// Spendable coins that are not authority or control tokens.
export function giveCoins(balances: readonly BalanceEntry[] | undefined): TradeCoin[] {
  return (balances ?? [])
    .filter((b) => !b.authorityFor && !b.controlFor && big(b.spendable) > 0n)
    .map((b) => ({
      asset: b.asset,
      ticker: b.asset === NATIVE_ASSET_HEX ? 'CRVN' : (b.ticker ?? null),
      decimals: b.decimals,
      spendable: big(b.spendable),
    }));
}

export function wantCoins(main: readonly CoinEntry[] | undefined, give: string | undefined): CoinEntry[] {
  return (main ?? []).filter((c) => c.asset !== give);
}

// The chosen one while it is offered, else the first.
export function pick<T extends { asset: string }>(list: readonly T[], chosen: string | undefined): T | undefined {
  return list.find((c) => c.asset === chosen) ?? list[0];
}

export const OFFER_LIFETIMES = [
  { value: 60, label: '1 hour' },
  { value: 1440, label: '1 day' },
  { value: 10080, label: '1 week' },
] as const;
export const DEFAULT_LIFETIME = 1440;
export const MEMO_LIMIT = 140;

// A maker's note, a board's price or a service's error as the person reads it.
export const serviceText = (v: unknown): string => displayText(v, MEMO_LIMIT);

// ---- reading a link

export interface LinkReading {
  give: SwapLeg;
  receive: SwapLeg;
  validity: string;
  own?: string;
  // Which review the reader may open, if any.
  action?: 'take' | 'complete';
}

export function readLink(r: SwapInspection, localTime: (unixSeconds: number) => string): LinkReading {
  const taker = r.role === 'taker';
  const offer = r.kind === 'offer';
  // The legs are the maker's: a taker of an offer gives what the maker wants.
  const give = taker ? r.want : r.give;
  const receive = taker ? r.give : r.want;
  const validity =
    `${offer ? 'Offer' : 'Acceptance'} · valid until ${localTime(r.expires)}` +
    (offer && taker ? ' · you pay the network fee' : '');
  const out: LinkReading = { give, receive, validity };
  if (offer && !taker) out.own = 'This is your own offer. Share it; when someone accepts, open their acceptance here.';
  if (!offer && taker) out.own = 'This is your acceptance. Send it to the maker: they complete the swap.';
  if (r.problems.length === 0) {
    if (offer && taker) out.action = 'take';
    if (!offer && !taker) out.action = 'complete';
  }
  return out;
}

// ---- My swaps

const STATUS: Record<string, string> = {
  open: 'Waiting for a taker',
  accepted: 'Waiting for the maker',
  completed: 'Completed',
  cancelled: 'Cancelled',
  expired: 'Expired',
};

export function statusText(r: Pick<SwapRecordEntry, 'status' | 'pool'>): string {
  if (r.pool) {
    if (r.status === 'accepted') return 'With the pool';
    if (r.status === 'cancelled') return 'Refused';
  }
  return STATUS[r.status] ?? r.status;
}

export function roleText(r: SwapRecordEntry): string {
  if (r.liquidity) return r.liquidity.kind === 'deposit' ? 'Added liquidity' : 'Withdrew liquidity';
  if (r.pool) return 'Instant swap';
  const base = r.role === 'maker' ? 'Your offer' : 'You accepted';
  if (!r.board?.posted) return base;
  return `${base} on the market board${r.board.autoComplete ? ' · completes automatically' : ''}`;
}

// What the person gives and receives, each a list of legs.
export function sidesOf(r: SwapRecordEntry): { give: SwapLeg[]; receive: SwapLeg[] } {
  const l = r.liquidity;
  if (l) {
    return l.kind === 'deposit'
      ? { give: [l.base, l.quote], receive: [l.shares] }
      : { give: [l.shares], receive: [l.base, l.quote] };
  }
  return r.role === 'maker' ? { give: [r.give], receive: [r.want] } : { give: [r.want], receive: [r.give] };
}

export function waitingText(n: number): string {
  return `${n} taker${n === 1 ? '' : 's'} waiting`;
}

export type SwapAction = 'complete' | 'list' | 'copy-offer' | 'copy-acceptance' | 'withdraw' | 'give-up';

export function swapActions(r: SwapRecordEntry, marketUrl: string): SwapAction[] {
  const out: SwapAction[] = [];
  const open = r.status === 'open';
  const waiting = r.board?.acceptances ?? 0;
  if (open && waiting > 0) out.push('complete');
  if (open && r.role === 'maker' && !r.board?.posted && marketUrl !== '') out.push('list');
  if (open && r.offer) out.push('copy-offer');
  if (r.status === 'accepted' && r.acceptance) out.push('copy-acceptance');
  if ((open || r.status === 'accepted') && !r.pool && !r.liquidity)
    out.push(r.role === 'maker' ? 'withdraw' : 'give-up');
  return out;
}

// ---- the board

export interface PairView {
  key: string;
  name: string;
  base: { asset: string; ticker: string; decimals: number };
  quote: { asset: string; ticker: string; decimals: number };
  last?: string;
  ask?: string;
  bid?: string;
  volume?: bigint;
  offers: number;
}

type Loose = Record<string, unknown>;

function coinOf(v: unknown): { asset: string; ticker: string; decimals: number } {
  const c = (typeof v === 'object' && v !== null ? v : { asset: String(v ?? '') }) as Loose;
  const asset = String(c.asset ?? '');
  const decimals = typeof c.decimals === 'number' ? c.decimals : asset === NATIVE_ASSET_HEX ? 8 : 0;
  return { asset, ticker: coinLabel({ asset, ticker: typeof c.ticker === 'string' ? c.ticker : null }), decimals };
}

const textOf = (v: unknown) =>
  v === undefined || v === null ? undefined : serviceText(typeof v === 'number' ? String(v) : v) || undefined;

export function pairView(p: unknown): PairView {
  const v = (p ?? {}) as Loose;
  const base = coinOf(v.base);
  const quote = coinOf(v.quote);
  const out: PairView = {
    key: `${base.asset}|${quote.asset}`,
    name: displayText(v.pair) || `${base.ticker}/${quote.ticker}`,
    base,
    quote,
    offers: Number(v.open_offers ?? v.offers ?? 0) || 0,
  };
  const last = textOf(v.last_price);
  const ask = textOf(v.best_ask);
  const bid = textOf(v.best_bid);
  if (last) out.last = last;
  if (ask) out.ask = ask;
  if (bid) out.bid = bid;
  if (v.volume_24h !== undefined && v.volume_24h !== null) out.volume = units(v.volume_24h);
  return out;
}

export interface BookEntry {
  id: string;
  side: 'sell' | 'buy';
  price?: string;
  base: bigint;
  quote: bigint;
  mine: boolean;
  offer: string;
}

export function bookEntry(e: unknown): BookEntry {
  const v = (e ?? {}) as Loose;
  const out: BookEntry = {
    id: String(v.id ?? ''),
    side: v.side === 'buy' ? 'buy' : 'sell',
    base: units(v.base_amount),
    quote: units(v.quote_amount),
    mine: v.mine === true,
    offer: typeof v.offer === 'string' ? v.offer : '',
  };
  const price = textOf(v.price);
  if (price) out.price = price;
  return out;
}

export interface TradeView {
  at?: number;
  price?: string;
  base: bigint;
  txid: string;
}

export function tradeView(t: unknown): TradeView {
  const v = (t ?? {}) as Loose;
  const out: TradeView = { base: units(v.base_amount), txid: displayText(v.txid) };
  const at = typeof v.at === 'number' ? v.at : typeof v.at === 'string' ? Date.parse(v.at) : NaN;
  // Unix seconds, or milliseconds from a board that writes them so.
  if (Number.isFinite(at)) out.at = at < 1e12 ? at * 1000 : at;
  const price = textOf(v.price);
  if (price) out.price = price;
  return out;
}

// ---- taking from the board

// The maker's sides as the board's entry states them: a seller gives the base coin.
function listedSides(e: BookEntry, pair: PairView): { give: string; want: string } {
  const base = formatAmount(e.base, pair.base.decimals, pair.base.ticker);
  const quote = formatAmount(e.quote, pair.quote.decimals, pair.quote.ticker);
  return e.side === 'sell' ? { give: base, want: quote } : { give: quote, want: base };
}

const sameLeg = (a: SwapLeg, b: SwapLeg) => a.asset === b.asset && units(a.amount) === units(b.amount);

// Why a board entry may not be taken as it stands: the wallet signs the offer
// the market hands over, so the entry the person chose from, and the link the
// entry carries, must state exactly that offer. Undefined when they agree.
export function boardMismatch(
  e: BookEntry,
  pair: PairView,
  terms: SwapTerms,
  link: SwapInspection,
): string | undefined {
  const listed = listedSides(e, pair);
  const give = legText(terms.give);
  const want = legText(terms.want);
  const assets = e.side === 'sell' ? [pair.base.asset, pair.quote.asset] : [pair.quote.asset, pair.base.asset];
  if (terms.give.asset !== assets[0] || terms.want.asset !== assets[1])
    return `The market board lists this offer under other coins than the offer it hands over, ${give} for ${want}. It was not opened: nothing was signed.`;
  if (listed.give !== give || listed.want !== want)
    return `The market board lists this offer as ${listed.give} for ${listed.want}, but the offer it hands over is ${give} for ${want}. It was not opened: nothing was signed.`;
  if (
    link.kind !== 'offer' ||
    !sameLeg(link.give, terms.give) ||
    !sameLeg(link.want, terms.want) ||
    link.expires !== terms.expires ||
    (link.memo ?? '') !== (terms.memo ?? '')
  ) {
    return 'The market board’s link for this entry is not the offer it hands over for signing. It was not opened: nothing was signed.';
  }
  return undefined;
}
