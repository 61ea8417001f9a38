// Trades against the market's liquidity pools and the deposits and
// withdrawals of their providers. The market names the pool's coins in a
// firm quote; the wallet builds the whole transaction itself, checks that
// its own coins change by exactly the quoted amounts and the fee, signs its
// inputs only and hands it back for the pool's signature.
import { lockToAddress, parseAddress } from '../../../sdk/src/address.js';
import { formatUnits } from '../../../sdk/src/amounts.js';
import { toHex } from '../../../sdk/src/bytes.js';
import { InsufficientFundsError, ValidationError } from '../../../sdk/src/errors.js';
import type { Client } from '../../../sdk/src/http.js';
import {
  getPool,
  getPools,
  getPoolSwap,
  requestFirmPoolQuote,
  requestLiquidityQuote,
  requestPoolQuote,
  submitPoolSwap,
  type TakerCoin,
} from '../../../sdk/src/market.js';
import {
  buildPoolLiquidity,
  buildPoolSwap,
  liquidityShareValue,
  type LiquidityQuote,
  type SwapQuote,
} from '../../../sdk/src/market/pool.js';
import { getNetwork } from '../../../sdk/src/networks.js';
import { getAsset } from '../../../sdk/src/node-client.js';
import { pstToBase64, type Pst } from '../../../sdk/src/pst.js';
import { assetIdOf, computeTxid } from '../../../sdk/src/transaction.js';
import { estimateTxBytes, feeForBytes } from '../../../sdk/src/tx-size.js';

import { freshChange, lockKey } from '../chain/addresses.js';
import {
  NATIVE_HEX,
  outpointText,
  resolveAsset,
  shortOfConfirmed,
  type Coin,
  type ResolvedAsset,
} from '../chain/coins.js';
import { spendableCoins } from '../chain/spendable.js';
import { accountOr, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { coinWarnings } from '../chain/coin-registry.js';
import { WalletError } from '../base/errors.js';
import { limited, parseAmount, randomId } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import type { Preview, Warning } from '../send/preview.js';
import { lastResultOf } from '../chain/sync.js';
import { nodeFeeRate } from '../send/send.js';
import {
  ensureSynced,
  feeRate,
  FEE_ROUNDS,
  keepPrepared,
  latePool,
  markChangeUsed,
  marketClient,
  netIsExactly,
  pickCoins,
  previewPst,
  receiveLock,
  reservedOutpoints,
  saveSwap,
  setPoolStatusCheck,
  signOnly,
  swaps,
  takePrepared,
  type Leg,
  type SwapRecord,
  type Terms,
} from './swap-offers.js';

export const SNAPSHOT_MS = 60_000;
export const POOL_RECORD_SECONDS = 600;
export const DEFAULT_SLIPPAGE_BPS = 50;
export const MAX_SLIPPAGE_BPS = 1000;
export const DEFAULT_TOP_UP_FEES = 20;

type Json = Record<string, unknown>;

export interface QuoteLeg {
  asset: string;
  amount: bigint;
  ticker?: string | null;
  decimals?: number;
}

export interface FirmQuote extends Json {
  id: string;
  pool: { id: string; address: string };
  give: QuoteLeg;
  want: QuoteLeg;
  coins: Array<{ txid: string; vout: number; asset: string; amount: string | bigint }>;
  expires: number;
  valid_until: number;
  takerCoins: TakerCoin[];
  warnings: Warning[];
}

export function install(ctx: WalletContext): void {
  setPoolStatusCheck(ctx, poolSwapStatus);
}

const nowSeconds = (ctx: WalletContext) => Math.floor(ctx.scheduler.now() / 1000);
const invalid = (detail: string, cause?: unknown) => new WalletError('swap-invalid', detail, cause);

export async function pools(ctx: WalletContext, options: { base?: string; quote?: string } = {}): Promise<unknown[]> {
  return getPools(marketClient(ctx), options);
}

interface PriceOptions {
  give?: string;
  want?: string;
  amount: string | bigint | number;
  exact?: 'in' | 'out';
  account?: number;
}

async function sides(ctx: WalletContext, client: Client, o: PriceOptions) {
  const give = await resolveAsset(ctx, client, o.give);
  const want = await resolveAsset(ctx, client, o.want);
  if (give.hex === want.hex) throw new WalletError('invalid-amount', 'choose two different coins');
  const exact = o.exact === 'out' ? 'out' : 'in';
  const amount = parseAmount(o.amount, exact === 'in' ? give.decimals : want.decimals);
  return { give, want, exact, amount } as const;
}

export async function poolPrice(ctx: WalletContext, o: PriceOptions): Promise<unknown> {
  const client = await checkedClient(ctx);
  const s = await sides(ctx, client, o);
  const answer = (await requestPoolQuote(marketClient(ctx), {
    give: s.give.hex,
    want: s.want.hex,
    amount: s.amount,
    exact: s.exact,
  })) as Json;
  return relabel(answer, [s.give, s.want]);
}

// The market names the coins of a quote; how their amounts read is the
// wallet's own label for each coin, whatever ticker or decimals came along.
function relabel<T extends Json>(answer: T, known: readonly ResolvedAsset[]): T {
  const out: Json = { ...answer };
  for (const side of ['give', 'want', 'base', 'quote']) {
    const leg = out[side] as { asset?: unknown } | undefined;
    if (!leg || typeof leg !== 'object') continue;
    const a = known.find((k) => k.hex === String(leg.asset ?? '').toLowerCase());
    if (a) out[side] = { ...leg, ticker: a.ticker, decimals: a.decimals };
    else if (out[side] !== undefined) throw invalid('the market quoted other coins than you asked for');
  }
  return out as T;
}

async function walletLabels(ctx: WalletContext, client: Client, assets: readonly unknown[]): Promise<ResolvedAsset[]> {
  const ids = [...new Set(assets.map((a) => String(a ?? '').toLowerCase()))];
  return Promise.all(ids.map((a) => resolveAsset(ctx, client, a)));
}

const takerCoinOf = (ctx: WalletContext, c: Coin): TakerCoin => ({
  outpoint: outpointText(c),
  address: lockToAddress(c.output.lock, state(ctx).network),
});

export async function poolQuote(ctx: WalletContext, o: PriceOptions): Promise<FirmQuote> {
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  const s = await sides(ctx, client, o);
  const market = marketClient(ctx);
  let offered = s.amount;
  if (s.exact === 'out') {
    const indicative = (await requestPoolQuote(market, {
      give: s.give.hex,
      want: s.want.hex,
      amount: s.amount,
      exact: 'out',
    })) as { give?: { amount?: unknown } };
    offered = (BigInt(String(indicative.give?.amount ?? 0)) * 102n) / 100n + 1n;
  }
  await ensureSynced(ctx, account);
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx));
  const { picked, sum } = pickCoins(coins, s.give.hex, offered);
  if (sum < offered) await shortOfConfirmed(ctx, client, account, s.give.hex, s.give.ticker, sum, offered);
  const takerCoins = picked.map((c) => takerCoinOf(ctx, c));
  const quote = (await requestFirmPoolQuote(market, {
    give: s.give.hex,
    want: s.want.hex,
    amount: s.amount,
    exact: s.exact,
    takerCoins,
  })) as FirmQuote;
  // The market answers for the coins it was asked about and the side the
  // person fixed; anything else is not the trade the person asked for.
  const sameCoins = quote?.give?.asset === s.give.hex && quote?.want?.asset === s.want.hex;
  const fixed =
    s.exact === 'in'
      ? BigInt(String(quote?.give?.amount)) === s.amount
      : BigInt(String(quote?.want?.amount)) === s.amount;
  const within = BigInt(String(quote?.give?.amount ?? 0)) <= offered;
  if (!sameCoins || !fixed || !within) throw invalid('the market quoted other terms than you asked for');
  return {
    ...relabel(quote, [s.give, s.want]),
    takerCoins,
    warnings: await coinWarnings(ctx, client, [s.give.hex, s.want.hex]),
  };
}

export async function prepareFeeTopUp(
  ctx: WalletContext,
  asset: string,
  options: { fees?: number; account?: number } = {},
) {
  const client = await checkedClient(ctx);
  const rate = await nodeFeeRate(ctx, limited(ctx, client));
  const one = feeForBytes(estimateTxBytes(2, 3), rate);
  const fees = BigInt(Math.max(1, Math.floor(options.fees ?? DEFAULT_TOP_UP_FEES)));
  const target = one * fees + one * 2n;
  const account = options.account !== undefined ? { account: options.account } : {};
  const quote = await poolQuote(ctx, {
    give: asset,
    want: NATIVE_HEX,
    amount: formatUnits(target, 8),
    exact: 'out',
    ...account,
  });
  return preparePoolSwap(ctx, quote, account);
}

// ---- swaps

function checkFresh(ctx: WalletContext, quote: { expires?: unknown }): void {
  const expires = Number(quote?.expires);
  if (!Number.isFinite(expires) || nowSeconds(ctx) > expires)
    throw invalid('this quote has expired: ask for a new one');
}

function namedCoins(coins: readonly Coin[], named: readonly TakerCoin[] | undefined): Coin[] {
  const byOutpoint = new Map(coins.map((c) => [outpointText(c), c]));
  const out: Coin[] = [];
  for (const n of named ?? []) {
    const c = byOutpoint.get(String(n?.outpoint));
    if (!c) throw invalid('a coin named for this quote is no longer spendable: ask for a new quote');
    out.push(c);
  }
  return out;
}

// The named coins first, then others of each needed asset in order.
function cover(
  coins: readonly Coin[],
  start: readonly Coin[],
  needs: ReadonlyMap<string, bigint>,
  ticker: (asset: string) => string,
): Coin[] {
  const picked = [...start];
  const taken = new Set(start.map(outpointText));
  for (const [asset, need] of needs) {
    if (need <= 0n) continue;
    let sum = picked.filter((c) => toHex(c.output.asset) === asset).reduce((s, c) => s + c.output.amount, 0n);
    if (sum >= need) continue;
    const more = pickCoins(coins, asset, need - sum, taken);
    for (const c of more.picked) taken.add(outpointText(c));
    picked.push(...more.picked);
    sum += more.sum;
    if (sum < need) throw new InsufficientFundsError(`${ticker(asset)}: have ${sum}, need ${need}`, asset);
  }
  return picked;
}

const distinctAssets = (coins: readonly Coin[]) => new Set(coins.map((c) => toHex(c.output.asset))).size;

function add(m: Map<string, bigint>, asset: string, v: bigint): void {
  m.set(asset, (m.get(asset) ?? 0n) + v);
}

function legFromQuote(l: QuoteLeg): Leg {
  return { asset: l.asset, amount: String(l.amount), ticker: l.ticker ?? null, decimals: l.decimals ?? 0 };
}

// A type, not an interface: the screens read it as a plain record.
export type PreparedPool = {
  id: string;
  step: 'pool' | 'liquidity';
  preview: Preview;
  terms?: Terms;
  quote: Json;
  fee?: bigint;
};

export async function preparePoolSwap(
  ctx: WalletContext,
  asked: FirmQuote,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedPool> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  checkFresh(ctx, asked);
  const client = await checkedClient(ctx);
  const quote = relabel(asked, await walletLabels(ctx, client, [asked.give?.asset, asked.want?.asset]));
  await ensureSynced(ctx, account);
  const network = state(ctx).network;
  const rate = await feeRate(ctx, client, options.feeRate);
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx), SNAPSHOT_MS);
  const named = namedCoins(coins, quote.takerCoins);
  const payout = receiveLock(ctx, account);
  const change = await freshChange(ctx, account);
  let poolLock;
  try {
    poolLock = parseAddress(String(quote.pool?.address), network).lock;
  } catch (e) {
    throw invalid('the quote names no pool address', e);
  }
  const giveHex = String(quote.give.asset);
  const wantHex = String(quote.want.asset);
  const giveAmount = BigInt(String(quote.give.amount));
  const wantAmount = BigInt(String(quote.want.amount));
  const nativePayout = wantHex === NATIVE_HEX;
  const ticker = (a: string) =>
    a === NATIVE_HEX ? 'CRVN' : a === giveHex ? String(quote.give.ticker ?? 'coin') : 'coin';
  const poolCoins = Array.isArray(quote.coins) ? quote.coins.length : 0;

  let fee = 0n;
  let picked: Coin[] = named;
  for (let round = 0; round < FEE_ROUNDS; round++) {
    const needs = new Map<string, bigint>([[giveHex, giveAmount]]);
    if (!nativePayout) add(needs, NATIVE_HEX, fee);
    picked = cover(coins, named, needs, ticker);
    const next = feeForBytes(estimateTxBytes(poolCoins + picked.length, 3 + distinctAssets(picked)), rate);
    if (next <= fee) break;
    fee = next;
  }
  if (nativePayout && fee >= wantAmount)
    throw new WalletError('invalid-amount', 'the network fee is more than this swap pays you');

  let pst: Pst;
  try {
    pst = buildPoolSwap({
      quote: quote as unknown as SwapQuote,
      poolLock,
      takerCoins: picked,
      receive: payout,
      change: change.lock,
      fee,
      feeFromReceive: nativePayout,
      network,
    });
  } catch (e) {
    if (e instanceof ValidationError) throw invalid(e.detail || e.message, e);
    throw e;
  }
  const preview = await previewPst(ctx, client, account, pst, new Set([lockKey(change.lock)]), [giveHex, wantHex]);
  const expected = new Map<string, bigint>();
  add(expected, giveHex, -giveAmount);
  add(expected, wantHex, wantAmount);
  add(expected, NATIVE_HEX, -fee);
  if (!netIsExactly(preview, expected)) throw invalid('this swap would not pay you exactly what the quote says');

  const terms: Terms = {
    give: legFromQuote(quote.want),
    want: legFromQuote(quote.give),
    expires: Number(quote.expires),
    role: 'taker',
  };
  const p = keepPrepared(
    ctx,
    {
      step: 'pool',
      account,
      text: '',
      pst,
      preview,
      changeIndex: change.index,
      picked: picked.map(outpointText),
      signInputs: picked.map((_, n) => poolCoins + n),
      quote: structuredClone(quote) as unknown as Json,
      terms,
    },
    Number(quote.expires) * 1000,
  );
  return {
    id: p.id,
    step: 'pool',
    preview: structuredClone(preview),
    terms: structuredClone(terms),
    quote: structuredClone(quote) as unknown as Json,
  };
}

type Prepared = ReturnType<typeof takePrepared>;

async function submit(
  ctx: WalletContext,
  id: string,
  step: 'pool' | 'liquidity',
  record: (p: Prepared, txid: string, state: string) => SwapRecord,
): Promise<SwapRecord> {
  const p = takePrepared(ctx, id, step);
  requireUnlocked(ctx);
  checkFresh(ctx, p.quote as { expires?: unknown });
  const signed = signOnly(ctx, p.pst, p.signInputs);
  const txid = toHex(computeTxid(signed.tx));
  const answer = (await submitPoolSwap(marketClient(ctx), {
    quoteId: String(p.quote?.id),
    swap: pstToBase64(signed),
  })) as {
    state?: unknown;
    txid?: unknown;
  };
  await markChangeUsed(ctx, p.account, p.changeIndex);
  ctx.vault.touch();
  const r = record(
    p,
    typeof answer?.txid === 'string' ? answer.txid : txid,
    typeof answer?.state === 'string' ? answer.state : 'submitted',
  );
  await saveSwap(ctx, r);
  return r;
}

function poolRecord(
  ctx: WalletContext,
  p: Prepared,
  txid: string,
  marketState: string,
  extra: Partial<SwapRecord> = {},
): SwapRecord {
  const at = ctx.scheduler.now();
  const q = p.quote ?? {};
  return {
    id: randomId(),
    role: 'taker',
    network: p.network,
    account: p.account,
    offer: '',
    give: p.terms!.give,
    want: p.terms!.want,
    expires: nowSeconds(ctx) + POOL_RECORD_SECONDS,
    status: 'accepted',
    reserved: p.picked,
    pool: { id: String((q.pool as { id?: unknown })?.id ?? ''), quoteId: String(q.id ?? ''), txid, state: marketState },
    createdAt: at,
    updatedAt: at,
    ...extra,
  };
}

export function confirmPoolSwap(ctx: WalletContext, id: string): Promise<SwapRecord> {
  return submit(ctx, id, 'pool', (p, txid, s) => poolRecord(ctx, p, txid, s));
}

export async function poolSwapStatus(ctx: WalletContext, id: string): Promise<SwapRecord> {
  const r = (await swaps(ctx)).find((x) => x.id === id);
  if (!r || !r.pool) throw invalid('no such instant swap');
  if (!(r.status === 'accepted' || latePool(ctx, r))) return r;
  const answer = (await getPoolSwap(marketClient(ctx), { txid: r.pool.txid })) as {
    state?: unknown;
    txid?: unknown;
    error?: unknown;
  };
  const s = typeof answer?.state === 'string' ? answer.state : r.pool.state;
  const before = JSON.stringify([r.status, r.pool.state]);
  r.pool.state = s;
  if (s === 'broadcast' || s === 'confirmed') {
    r.status = 'completed';
    if (typeof answer.txid === 'string') {
      r.pool.txid = answer.txid;
      r.txid = answer.txid;
    } else r.txid = r.pool.txid;
    r.reserved = [];
  } else if (s === 'rejected' || s === 'expired' || s === 'dropped') {
    r.status = 'cancelled';
    r.reserved = [];
    r.pool.error = typeof answer.error === 'string' && answer.error !== '' ? answer.error : `the swap was ${s}`;
  }
  if (JSON.stringify([r.status, r.pool.state]) !== before) {
    r.updatedAt = ctx.scheduler.now();
    await saveSwap(ctx, r);
  }
  return r;
}

// ---- positions and liquidity

interface PoolJson {
  id: string;
  address: string;
  base: { asset: string; ticker?: string; decimals?: number; reserve?: unknown };
  quote: { asset: string; ticker?: string; decimals?: number; reserve?: unknown };
  share?: { asset?: string; ticker?: string; decimals?: number; circulating?: unknown };
  state?: string;
  online?: boolean;
}

export async function poolPositions(ctx: WalletContext, options: { account?: number } = {}) {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  await ensureSynced(ctx, account);
  const balances = lastResultOf(ctx, account)?.balances ?? [];
  const out: Array<{ pool: PoolJson; shares: bigint; base: bigint; quote: bigint; percent: number }> = [];
  for (const raw of await pools(ctx)) {
    const p = raw as PoolJson;
    const share = p.share?.asset;
    if (!share) continue;
    const b = balances.find((x) => x.asset === share);
    const held = b ? b.spendable + b.pendingIn : 0n;
    if (held <= 0n) continue;
    let circulating = p.share?.circulating !== undefined ? BigInt(String(p.share.circulating)) : 0n;
    if (circulating <= 0n) {
      try {
        circulating = (await getAsset(limited(ctx, client), { idOrTicker: share })).circulating;
      } catch {
        continue;
      }
    }
    const value = liquidityShareValue(
      BigInt(String(p.base.reserve ?? 0)),
      BigInt(String(p.quote.reserve ?? 0)),
      circulating,
      held,
    );
    if (!value) continue;
    out.push({
      pool: p,
      shares: held,
      base: value[0],
      quote: value[1],
      percent: Number((held * 1_000_000n) / circulating) / 10_000,
    });
  }
  return out;
}

export function slippage(bps: number | undefined): bigint {
  const s = Math.floor(Number(bps ?? DEFAULT_SLIPPAGE_BPS));
  if (!Number.isFinite(s)) return BigInt(DEFAULT_SLIPPAGE_BPS);
  return BigInt(Math.min(MAX_SLIPPAGE_BPS, Math.max(0, s)));
}

export interface LiquidityOptions {
  pool: string;
  kind: 'deposit' | 'withdraw';
  base?: string | bigint | number;
  quote?: string | bigint | number;
  shares?: string | bigint | number;
  slippageBps?: number;
  account?: number;
}

export async function poolLiquidityQuote(
  ctx: WalletContext,
  o: LiquidityOptions,
): Promise<Json & { takerCoins: TakerCoin[]; warnings: Warning[] }> {
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  await ensureSynced(ctx, account);
  const market = marketClient(ctx);
  const p = (await getPool(market, { id: o.pool })) as PoolJson;
  if (p?.state !== 'open' || p.online === false)
    throw invalid('this pool is not taking deposits or withdrawals right now');
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx));
  const takerCoins: TakerCoin[] = [];
  const need = async (asset: string, ticker: string, amount: bigint) => {
    const got = pickCoins(coins, asset, amount);
    if (got.sum < amount) await shortOfConfirmed(ctx, client, account, asset, ticker, got.sum, amount);
    takerCoins.push(...got.picked.map((c) => takerCoinOf(ctx, c)));
  };
  let answer: Json;
  if (o.kind === 'deposit') {
    const [b, q] = await walletLabels(ctx, client, [p.base.asset, p.quote.asset]);
    const base = parseAmount(o.base ?? '', b!.decimals);
    const quote = parseAmount(o.quote ?? '', (q ?? b)!.decimals);
    await need(p.base.asset, p.base.ticker ?? 'coin', base);
    await need(p.quote.asset, p.quote.ticker ?? 'coin', quote);
    answer = (await requestLiquidityQuote(market, {
      pool: o.pool,
      kind: 'deposit',
      baseAmount: base,
      quoteAmount: quote,
      takerCoins,
    })) as Json;
    checkLiquidityTerms(answer, p, (a) => a.base === base && a.quote === quote);
  } else if (o.kind === 'withdraw') {
    const share = p.share?.asset;
    if (!share) throw invalid('this pool has no shares yet');
    const shares = parseAmount(o.shares ?? '', 8);
    const s = slippage(o.slippageBps);
    const indicative = (await requestLiquidityQuote(market, { pool: o.pool, kind: 'withdraw', shares })) as {
      amounts?: { base?: bigint; quote?: bigint };
    };
    const minBase = ((indicative.amounts?.base ?? 0n) * (10_000n - s)) / 10_000n;
    const minQuote = ((indicative.amounts?.quote ?? 0n) * (10_000n - s)) / 10_000n;
    await need(share, p.share?.ticker ?? 'coin', shares);
    answer = (await requestLiquidityQuote(market, {
      pool: o.pool,
      kind: 'withdraw',
      shares,
      minBase,
      minQuote,
      takerCoins,
    })) as Json;
    checkLiquidityTerms(answer, p, (a) => a.shares === shares && a.base >= minBase && a.quote >= minQuote);
  } else {
    throw new WalletError('invalid-amount', 'choose a deposit or a withdrawal');
  }
  const assets = [p.base.asset, p.quote.asset];
  return {
    ...answer,
    pool: { ...(answer.pool as Json), id: p.id, address: p.address },
    takerCoins,
    warnings: await coinWarnings(ctx, client, assets),
  };
}

// A firm liquidity quote is for this pool's coins and the amounts the
// person chose (for a withdrawal, no less than the minimums).
function checkLiquidityTerms(
  answer: Json,
  p: PoolJson,
  amountsOk: (a: { base: bigint; quote: bigint; shares: bigint }) => boolean,
): void {
  const a = answer.amounts as { base?: unknown; quote?: unknown; shares?: unknown } | undefined;
  const big = (v: unknown) => (typeof v === 'bigint' ? v : -1n);
  const amounts = { base: big(a?.base), quote: big(a?.quote), shares: big(a?.shares) };
  const coins =
    (answer.base as { asset?: unknown })?.asset === p.base.asset &&
    (answer.quote as { asset?: unknown })?.asset === p.quote.asset;
  if (!coins || !amountsOk(amounts)) throw invalid('the market quoted other terms than you asked for');
}

interface LiquidityQuoteJson extends Json {
  id?: string;
  kind: 'deposit' | 'withdraw';
  pool: { id: string; address: string };
  base: { asset: string; ticker?: string; decimals?: number };
  quote: { asset: string; ticker?: string; decimals?: number };
  share?: { asset?: string; ticker?: string; decimals?: number };
  amounts: { base: bigint; quote: bigint; shares: bigint };
  coins?: Array<{ txid: string; vout: number; asset: string; amount: string | bigint }>;
  expires?: number;
  valid_until?: number;
  issue?: { ticker: string; name: string; minted: string | bigint };
  takerCoins?: TakerCoin[];
}

export async function preparePoolLiquidity(
  ctx: WalletContext,
  asked: LiquidityQuoteJson,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedPool> {
  if (!asked?.id || !Array.isArray(asked.coins) || asked.expires === undefined)
    throw invalid('ask for a firm quote first');
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  checkFresh(ctx, asked);
  const client = await checkedClient(ctx);
  const quote = relabel(asked, await walletLabels(ctx, client, [asked.base?.asset, asked.quote?.asset]));
  await ensureSynced(ctx, account);
  const network = state(ctx).network;
  const rate = await feeRate(ctx, client, options.feeRate);
  const issuing = quote.issue !== undefined;
  const issuanceFee = issuing ? getNetwork(network).assetIssuanceFee : 0n;
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx), SNAPSHOT_MS);
  const named = namedCoins(coins, quote.takerCoins);
  const shareAsset = quote.share?.asset;
  const { base, quote: q, shares } = quote.amounts;
  const needs0 = new Map<string, bigint>();
  if (quote.kind === 'deposit') {
    add(needs0, quote.base.asset, base);
    add(needs0, quote.quote.asset, q);
  } else {
    if (!shareAsset) throw invalid('this pool has no shares yet');
    add(needs0, shareAsset, shares);
  }
  const names = new Map<string, string | undefined>([
    [NATIVE_HEX, 'CRVN'],
    [quote.base.asset, quote.base.ticker],
    [quote.quote.asset, quote.quote.ticker],
    ...(shareAsset ? ([[shareAsset, quote.share?.ticker]] as const) : []),
  ]);
  const ticker = (a: string) => names.get(a) ?? 'coin';
  const poolCoins = asked.coins.length;
  let fee = issuanceFee;
  let picked = named;
  for (let round = 0; round < FEE_ROUNDS; round++) {
    const needs = new Map(needs0);
    add(needs, NATIVE_HEX, fee);
    picked = cover(coins, named, needs, ticker);
    const outputs = 7 + distinctAssets(picked) + (issuing ? 2 : 0);
    const next =
      issuanceFee +
      feeForBytes(estimateTxBytes(poolCoins + picked.length, outputs, { issuances: issuing ? 1 : 0 }), rate);
    if (next <= fee) break;
    fee = next;
  }
  const payout = receiveLock(ctx, account);
  const change = await freshChange(ctx, account);
  let poolLock;
  try {
    poolLock = parseAddress(String(quote.pool?.address), network).lock;
  } catch (e) {
    throw invalid('the quote names no pool address', e);
  }
  let pst: Pst;
  try {
    pst = buildPoolLiquidity({
      quote: quote as unknown as LiquidityQuote,
      poolLock,
      takerCoins: picked,
      receive: payout,
      change: change.lock,
      fee,
      network,
    });
  } catch (e) {
    if (e instanceof ValidationError) throw invalid(e.detail || e.message, e);
    throw e;
  }
  const share = shareAsset ?? toHex(assetIdOf(pst.tx.inputs[0]!.prevout, 0));
  const preview = await previewPst(ctx, client, account, pst, new Set([lockKey(change.lock)]), [
    quote.base.asset,
    quote.quote.asset,
  ]);
  const expected = new Map<string, bigint>();
  const sign = quote.kind === 'deposit' ? 1n : -1n;
  add(expected, quote.base.asset, -sign * base);
  add(expected, quote.quote.asset, -sign * q);
  add(expected, share, sign * shares);
  add(expected, NATIVE_HEX, -fee);
  if (!netIsExactly(preview, expected))
    throw invalid('this liquidity change would not pay you exactly what the quote says');
  const leg = (a: { asset: string; ticker?: string; decimals?: number }, amount: bigint): Leg => ({
    asset: a.asset,
    amount: amount.toString(),
    ticker: a.ticker ?? null,
    decimals: a.decimals ?? 0,
  });
  const shareLeg = leg(
    {
      asset: share,
      ticker: quote.share?.ticker ?? quote.issue?.ticker ?? 'coin',
      decimals: quote.share?.decimals ?? 8,
    },
    shares,
  );
  const liquidity = { kind: quote.kind, base: leg(quote.base, base), quote: leg(quote.quote, q), shares: shareLeg };
  const terms: Terms =
    quote.kind === 'deposit'
      ? { give: shareLeg, want: liquidity.base, expires: Number(quote.expires), role: 'taker' }
      : { give: liquidity.base, want: shareLeg, expires: Number(quote.expires), role: 'taker' };
  const p = keepPrepared(
    ctx,
    {
      step: 'liquidity',
      account,
      text: '',
      pst,
      preview,
      changeIndex: change.index,
      picked: picked.map(outpointText),
      signInputs: picked.map((_, n) => poolCoins + n),
      quote: structuredClone(quote) as Json,
      liquidity,
      terms,
    },
    Number(quote.expires) * 1000,
  );
  return {
    id: p.id,
    step: 'liquidity',
    preview: structuredClone(preview),
    quote: structuredClone(quote) as Json,
    fee,
    terms: structuredClone(terms),
  };
}

export function confirmPoolLiquidity(ctx: WalletContext, id: string): Promise<SwapRecord> {
  return submit(ctx, id, 'liquidity', (p, txid, s) =>
    poolRecord(ctx, p, txid, s, p.liquidity ? { liquidity: p.liquidity } : {}),
  );
}
