// The text and number rules of the Swap section's pools: which coins can be
// paid and received, prices in basis points, deposits that keep a pool's
// ratio, withdrawal estimates and what a prepared swap moves. Amounts stay in
// integer base units throughout; typed text is read with the same decimal
// parser the engine uses.
import { parseUnits } from '../../../sdk/src/amounts';
import { formatAmount, NATIVE_ASSET_HEX, shortenMiddle, tickerLabel, unitsToDecimal } from '../../../engine/src/index';
import { big } from '../app/money-rules';
import type { Amount, SwapLeg, SyncResult } from '../wallet-api';

export const SHARE_DECIMALS = 8;

export interface CoinRef {
  asset: string;
  ticker: string | null;
  decimals: number;
}

export function coinLabel(asset: string, ticker?: string | null): string {
  if (asset === NATIVE_ASSET_HEX) return 'CRVN';
  if (ticker) return tickerLabel(asset, ticker);
  return shortenMiddle(asset, 6);
}

export const legText = (amount: Amount | string, c: { asset: string; ticker?: string | null; decimals?: number }) =>
  formatAmount(BigInt(amount), c.asset === NATIVE_ASSET_HEX ? 8 : (c.decimals ?? 0), coinLabel(c.asset, c.ticker));

export const swapLegText = (l: SwapLeg) => legText(l.amount, l);

// Basis points as a percentage: two decimals below 1 %, else one.
export function bpsText(bps: number): string {
  const b = Math.round(Math.abs(bps));
  const sign = bps < 0 && b !== 0 ? '−' : '';
  if (b < 100) return `${sign}0.${String(b).padStart(2, '0')}%`;
  const tenths = Math.round(b / 10);
  return `${sign}${Math.floor(tenths / 10)}.${tenths % 10}%`;
}

export type ImpactLevel = 'danger' | 'caution' | undefined;

export function impactLevel(bps: number | undefined): ImpactLevel {
  if (bps === undefined || !Number.isFinite(bps)) return undefined;
  if (bps >= 1000) return 'danger';
  if (bps >= 300) return 'caution';
  return undefined;
}

// A typed amount in base units, or undefined for text that is not one.
export function unitsOf(text: string, decimals: number): bigint | undefined {
  if (!/^[0-9]*\.?[0-9]*$/.test(text.trim())) return undefined;
  try {
    return parseUnits(text, decimals);
  } catch {
    return undefined;
  }
}

// ---- pools

export interface PoolView {
  id: string;
  pair: string;
  online: boolean;
  base: CoinRef;
  quote: CoinRef;
  reserves: { base: bigint; quote: bigint };
  feeBps: number;
  share?: { asset?: string; ticker: string; decimals: number };
}

type Loose = Record<string, unknown>;
const isRecord = (v: unknown): v is Loose => typeof v === 'object' && v !== null;
const str = (v: unknown) => (typeof v === 'string' ? v : undefined);

function units(v: unknown): bigint {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^[0-9]+$/.test(v)) return BigInt(v);
  return 0n;
}

function coinRef(v: unknown): CoinRef | undefined {
  if (!isRecord(v) || typeof v.asset !== 'string') return undefined;
  const asset = v.asset.toLowerCase();
  const decimals = typeof v.decimals === 'number' ? v.decimals : asset === NATIVE_ASSET_HEX ? 8 : 0;
  return { asset, ticker: str(v.ticker) ?? null, decimals };
}

// The market's pool record read into one shape: reserves may come as their
// own record or beside each coin; a pool that is not open is not online.
export function readPool(raw: unknown): PoolView | undefined {
  if (!isRecord(raw) || typeof raw.id !== 'string') return undefined;
  const base = coinRef(raw.base);
  const quote = coinRef(raw.quote);
  if (!base || !quote) return undefined;
  const reserves = isRecord(raw.reserves) ? raw.reserves : {};
  const share = isRecord(raw.share) && typeof raw.share.ticker === 'string' ? raw.share : undefined;
  const view: PoolView = {
    id: raw.id,
    pair: str(raw.pair) ?? `${coinLabel(base.asset, base.ticker)}/${coinLabel(quote.asset, quote.ticker)}`,
    online: raw.online !== false && (raw.state === undefined || raw.state === 'open'),
    base,
    quote,
    reserves: {
      base: units(reserves.base ?? (raw.base as Loose).reserve),
      quote: units(reserves.quote ?? (raw.quote as Loose).reserve),
    },
    feeBps: typeof raw.fee_bps === 'number' ? raw.fee_bps : 0,
  };
  if (share) {
    view.share = {
      ticker: String(share.ticker),
      decimals: typeof share.decimals === 'number' ? share.decimals : SHARE_DECIMALS,
      ...(typeof share.asset === 'string' ? { asset: share.asset } : {}),
    };
  }
  return view;
}

export const readPools = (list: readonly unknown[]): PoolView[] =>
  list.map(readPool).filter((p): p is PoolView => p !== undefined);

export const isEmptyPool = (p: PoolView) => p.reserves.base === 0n || p.reserves.quote === 0n;

export interface PayCoin extends CoinRef {
  spendable: bigint;
}

// The other coin of each online pool that trades `asset`, once each, in pool order.
export function partnersOf(pools: readonly PoolView[], asset: string): CoinRef[] {
  const out: CoinRef[] = [];
  for (const p of pools) {
    if (!p.online) continue;
    const other = p.base.asset === asset ? p.quote : p.quote.asset === asset ? p.base : undefined;
    if (other && other.asset !== asset && !out.some((c) => c.asset === other.asset)) out.push(other);
  }
  return out;
}

// Coins of the account with something to spend, no authority or control
// tokens, that some online pool trades for another coin.
export function payableCoins(sync: SyncResult | undefined, pools: readonly PoolView[]): PayCoin[] {
  const out: PayCoin[] = [];
  for (const b of sync?.balances ?? []) {
    if (big(b.spendable) <= 0n || b.authorityFor || b.controlFor) continue;
    if (partnersOf(pools, b.asset).length === 0) continue;
    out.push({
      asset: b.asset,
      ticker: b.asset === NATIVE_ASSET_HEX ? 'CRVN' : (b.ticker ?? null),
      decimals: b.asset === NATIVE_ASSET_HEX ? 8 : b.decimals,
      spendable: big(b.spendable),
    });
  }
  return out;
}

// The chosen entry while it is offered, else the first.
export function keepChoice<T extends { asset: string }>(list: readonly T[], chosen: string | undefined): T | undefined {
  return list.find((c) => c.asset === chosen) ?? list[0];
}

// The other side of a deposit that keeps the pool's ratio, rounded up, or
// undefined when the typed text is no positive amount or the pool is empty.
export function poolSpotAmount(
  typed: string,
  from: { decimals: number; reserve: bigint },
  to: { decimals: number; reserve: bigint },
): string | undefined {
  if (from.reserve <= 0n || to.reserve <= 0n) return undefined;
  const amount = unitsOf(typed, from.decimals);
  if (amount === undefined || amount <= 0n) return undefined;
  const other = (amount * to.reserve + from.reserve - 1n) / from.reserve;
  return unitsToDecimal(other, to.decimals);
}

// What returning part of a position pays, in proportion to the shares held.
export function withdrawEstimate(
  typed: string,
  position: { shares: bigint; base: bigint; quote: bigint },
): { shares: bigint; base: bigint; quote: bigint } | undefined {
  const shares = unitsOf(typed, SHARE_DECIMALS);
  if (shares === undefined || shares <= 0n || shares > position.shares || position.shares <= 0n) return undefined;
  return {
    shares,
    base: (position.base * shares) / position.shares,
    quote: (position.quote * shares) / position.shares,
  };
}

// The share text a quick-choice button fills in: that part of the held shares, rounded down.
export const sharePart = (shares: bigint, percent: bigint) => unitsToDecimal((shares * percent) / 100n, SHARE_DECIMALS);

export function ofPoolText(percent: number): string {
  if (!Number.isFinite(percent) || percent < 0.01) return '< 0.01%';
  return `${percent.toFixed(2)}%`;
}

// ---- quotes and prepared swaps

export const quoteSecondsLeft = (expires: number, nowMs: number) => expires - Math.floor(nowMs / 1000);
export const quoteExpired = (expires: number, nowMs: number) =>
  !Number.isFinite(expires) || quoteSecondsLeft(expires, nowMs) < 0;

export interface MovedLeg {
  asset: string;
  amount: bigint;
  text: string;
}

// What the person gives and receives, read from the preview's net changes;
// labels come from the swap's terms (native coin always CRVN with 8 decimals).
export function movedLegs(
  assets: ReadonlyArray<{ asset: string; net: Amount }>,
  terms: { give?: SwapLeg; want?: SwapLeg } | undefined,
): { give: MovedLeg[]; receive: MovedLeg[] } {
  const known = [terms?.give, terms?.want].filter((l): l is SwapLeg => !!l);
  const give: MovedLeg[] = [];
  const receive: MovedLeg[] = [];
  for (const a of assets) {
    const net = big(a.net);
    if (net === 0n) continue;
    const abs = net < 0n ? -net : net;
    const leg = known.find((l) => l.asset === a.asset);
    const text =
      a.asset === NATIVE_ASSET_HEX
        ? formatAmount(abs, 8, 'CRVN')
        : leg
          ? formatAmount(abs, leg.decimals ?? 0, coinLabel(a.asset, leg.ticker))
          : formatAmount(abs, 0, shortenMiddle(a.asset, 6));
    (net < 0n ? give : receive).push({ asset: a.asset, amount: abs, text });
  }
  return { give, receive };
}
