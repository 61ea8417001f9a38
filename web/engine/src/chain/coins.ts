// What the node reports turned into the wallet's view: the coins at an
// account's addresses, the summary of its unconfirmed transactions and the
// labels of issued coins. Synchronisation builds on this; what needs a
// synchronised account (the coins it can spend now, its coin list) is in
// spendable.ts.
import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import { DecodeError, InsufficientFundsError } from '../../../sdk/src/errors.js';
import type { Client } from '../../../sdk/src/http.js';
import { isValidTicker } from '../../../sdk/src/address.js';
import { decodeLock } from '../../../sdk/src/lock.js';
import { getAddress, getAddressUtxos, getAsset, getTx } from '../../../sdk/src/node-client.js';
import type { Coin as BuilderCoin } from '../../../sdk/src/tx-builder.js';

import { addressOf } from './addresses.js';
import type { TxDetailJson } from '../base/records.js';
import { state, type LockRef, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { checkTxid, limited, runBounded } from '../base/helpers.js';
import { tickerLabel } from '../base/format.js';
import { readHeight } from './heights.js';

export const NATIVE_HEX = '0'.repeat(64);
export const NATIVE_TICKERS = new Set(['CRVN', 'TCRVN', 'RCRVN']);
export const RECENT_SWAP_MS = 259_200_000;
export const UTXO_LIMIT = 5000;

// One asset's figures in an account's balance.
export interface BalanceEntry {
  asset: string;
  ticker: string | null;
  decimals: number;
  spendable: bigint;
  immature: bigint;
  frozen: bigint;
  pendingIn: bigint;
  pendingSwap: bigint;
  pendingOut: bigint;
  total: bigint;
  authorityFor?: string;
  controlFor?: string;
  recallIn?: bigint;
}

// An address of the account that has a history on the chain.
export interface UsedAddress {
  address: string;
  lock: string;
  reference: LockRef;
  history: Array<{ txid: string; height?: number | null }>;
}

export type { DetailInput, DetailOutput, TxDetailJson } from '../base/records.js';

export interface Coin extends BuilderCoin {
  height?: number;
  coinbase: boolean;
}

export function isUnconfirmed(d: TxDetailJson): boolean {
  return !d.status?.confirmed && d.status?.in_mempool !== false;
}

export interface MempoolItem {
  txid: string;
  vout: number;
  address: string;
  asset: string;
  ticker: string | null;
  decimals: number;
  amount: bigint;
  shared?: boolean;
}

export interface MempoolSummary {
  trusted: Set<string>;
  coins: MempoolItem[];
  arriving: MempoolItem[];
}

const outKey = (txid: string, vout: number) => `${txid}:${vout}`;

// Own unconfirmed change can be spent before its block: a transaction is
// trusted when all it spends is the wallet's own, directly or through an
// already trusted transaction of the list.
export function summariseMempool(txs: readonly TxDetailJson[], own: ReadonlySet<string>): MempoolSummary {
  const byId = new Map(txs.map((t) => [t.txid, t]));
  const spentInList = new Set<string>();
  for (const t of txs)
    for (const i of t.inputs ?? [])
      if (i.txid !== undefined && i.vout !== undefined) spentInList.add(outKey(i.txid, i.vout));
  const paysOwn = (txid: string | undefined, vout: number | undefined) => {
    if (txid === undefined || vout === undefined) return false;
    const o = byId.get(txid)?.outputs?.[vout];
    return !!o && typeof o.address === 'string' && own.has(o.address);
  };
  const trusted = new Set<string>();
  for (let grew = true; grew;) {
    grew = false;
    for (const t of txs) {
      if (trusted.has(t.txid) || !(t.inputs?.length > 0)) continue;
      const ok = t.inputs.every((i) =>
        typeof i.address === 'string' ? own.has(i.address) : trusted.has(i.txid ?? '') && paysOwn(i.txid, i.vout),
      );
      if (ok) {
        trusted.add(t.txid);
        grew = true;
      }
    }
  }
  const coins: MempoolItem[] = [];
  const arriving: MempoolItem[] = [];
  for (const t of txs) {
    const shared = (t.inputs ?? []).some((i) =>
      typeof i.address === 'string' ? own.has(i.address) : paysOwn(i.txid, i.vout),
    );
    (t.outputs ?? []).forEach((o, idx) => {
      const vout = o.n ?? idx;
      if (typeof o.address !== 'string' || !own.has(o.address) || o.lock === 'burn') return;
      if (spentInList.has(outKey(t.txid, vout))) return;
      const item: MempoolItem = {
        txid: t.txid,
        vout,
        address: o.address,
        asset: o.asset ?? NATIVE_HEX,
        ticker: o.ticker ?? null,
        decimals: o.decimals ?? 0,
        amount: o.amount ?? 0n,
      };
      if (trusted.has(t.txid)) coins.push(item);
      else arriving.push({ ...item, shared });
    });
  }
  return { trusted, coins, arriving };
}

// ---- the transaction-detail cache

export const DETAIL_CACHE_MAX = 2000;
export const DETAIL_FRESH_MS = 15_000;
const DETAIL_SETTLED_CONFIRMATIONS = 6;

interface DetailCache {
  map: Map<string, { detail: TxDetailJson; at: number }>;
}
const detailCaches = new WeakMap<WalletContext, DetailCache>();

export function detailCache(ctx: WalletContext): Map<string, { detail: TxDetailJson; at: number }> {
  let c = detailCaches.get(ctx);
  if (!c) {
    c = { map: new Map() };
    detailCaches.set(ctx, c);
  }
  return c.map;
}

// `fresh` asks the node whatever the cache holds: where a transaction may
// just have left the mempool, a detail from seconds ago is already wrong.
export async function txDetail(
  ctx: WalletContext,
  client: Client,
  txid: string,
  options: { fresh?: boolean } = {},
): Promise<TxDetailJson> {
  checkTxid(txid);
  const cache = detailCache(ctx);
  const held = cache.get(txid);
  const t = ctx.scheduler.now();
  if (held && !options.fresh) {
    const s = held.detail.status;
    if ((s?.confirmed && (s.confirmations ?? 0) > DETAIL_SETTLED_CONFIRMATIONS) || t - held.at < DETAIL_FRESH_MS)
      return held.detail;
  }
  const raw = (await getTx(limited(ctx, client), { txid })) as unknown as TxDetailJson;
  const block = raw.status?.block_height;
  if (block !== undefined && block !== null) readHeight(block, `transaction ${txid.slice(0, 12)}… a block height`);
  const detail: TxDetailJson = {
    ...raw,
    txid,
    inputs: raw.inputs ?? [],
    outputs: raw.outputs ?? [],
    status: raw.status ?? {},
  };
  cache.delete(txid);
  cache.set(txid, { detail, at: t });
  while (cache.size > DETAIL_CACHE_MAX) cache.delete(cache.keys().next().value!);
  return detail;
}

// ---- coins

export interface AddressCoins {
  used: UsedAddress;
  utxos: Array<Record<string, unknown>>;
  frozenAssets: Set<string>;
}

export function isFrozenBalance(b: { frozen?: unknown }): boolean {
  return b.frozen === true || (typeof b.frozen === 'bigint' && b.frozen > 0n);
}

// Coins and balances of every used address, eight requests at a time.
export async function fetchAddressCoins(
  ctx: WalletContext,
  client: Client,
  used: readonly UsedAddress[],
): Promise<AddressCoins[]> {
  const c = limited(ctx, client);
  return runBounded(used, async (u) => {
    const [list, info] = await Promise.all([
      getAddressUtxos(c, { address: u.address, limit: UTXO_LIMIT }),
      getAddress(c, { address: u.address }),
    ]);
    const frozenAssets = new Set<string>();
    for (const b of info.balances ?? []) if (isFrozenBalance(b)) frozenAssets.add(String(b.asset));
    return { used: u, utxos: (list.utxos ?? []) as Array<Record<string, unknown>>, frozenAssets };
  });
}

export function coinOf(u: Record<string, unknown>, lock: string): Coin {
  const txid = checkTxid(u.txid);
  const height = typeof u.height === 'number' ? u.height : undefined;
  return {
    outpoint: { txid: fromHex(txid), vout: Number(u.vout) },
    output: { asset: fromHex(String(u.asset ?? NATIVE_HEX)), amount: u.amount as bigint, lock: decodeLock(lock) },
    ...(height !== undefined ? { height } : {}),
    coinbase: u.coinbase === true,
  };
}

export const outpointText = (c: Pick<Coin, 'outpoint'>) => `${toHex(c.outpoint.txid)}:${c.outpoint.vout}`;

interface PendingLike {
  txid: string;
  account: number;
}

export function pendingOf(ctx: WalletContext, account: number): PendingLike[] {
  const s = state(ctx);
  return ((s.pending[s.network] ?? []) as PendingLike[]).filter((p) => p && p.account === account);
}

export function ownAddresses(ctx: WalletContext, account: number): Set<string> {
  const out = new Set<string>();
  for (const [key, ref] of ctx.lockIndex) if (ref.account === account) out.add(addressOf(ctx, key));
  return out;
}

export function lockOfAddress(ctx: WalletContext, account: number, address: string): string | undefined {
  for (const [key, ref] of ctx.lockIndex) if (ref.account === account && addressOf(ctx, key) === address) return key;
  return undefined;
}

export async function mempoolTxs(
  ctx: WalletContext,
  client: Client,
  txids: readonly string[],
): Promise<TxDetailJson[]> {
  const distinct = [...new Set(txids)];
  const found = await runBounded(distinct, async (txid) => {
    try {
      const d = await txDetail(ctx, client, txid, { fresh: true });
      return isUnconfirmed(d) ? d : undefined;
    } catch {
      return undefined;
    }
  });
  return found.filter((d): d is TxDetailJson => d !== undefined);
}

interface SwapLike {
  txid?: string;
  account?: number;
  status?: string;
  updatedAt?: number;
  pool?: { txid?: string };
}

export function recentSwapTxids(ctx: WalletContext, account: number): string[] {
  const s = state(ctx);
  const since = ctx.scheduler.now() - RECENT_SWAP_MS;
  const out = new Set<string>();
  for (const r of (s.swaps[s.network] ?? []) as SwapLike[]) {
    if (
      !r ||
      r.account !== account ||
      r.status === 'cancelled' ||
      !(typeof r.updatedAt === 'number' && r.updatedAt >= since)
    )
      continue;
    const id = r.txid ?? r.pool?.txid;
    if (typeof id === 'string' && /^[0-9a-f]{64}$/.test(id)) out.add(id);
  }
  return [...out];
}

export async function shortOfConfirmed(
  ctx: WalletContext,
  client: Client,
  account: number,
  asset: string,
  ticker: string,
  have: bigint,
  need: bigint,
): Promise<never> {
  const txids = [...pendingOf(ctx, account).map((p) => p.txid), ...recentSwapTxids(ctx, account)];
  const summary = summariseMempool(await mempoolTxs(ctx, client, txids), ownAddresses(ctx, account));
  let held = have;
  for (const i of summary.coins) if (i.asset === asset) held += i.amount;
  for (const i of summary.arriving) if (i.asset === asset && i.shared) held += i.amount;
  if (held >= need) {
    throw new WalletError(
      'awaiting-confirmation',
      `Some of your ${ticker} is from a transaction still waiting for its block. Pools take confirmed coins only: try again after the next block (usually within a minute).`,
    );
  }
  throw new InsufficientFundsError(`${ticker}: have ${have}, need ${need}`, asset);
}

// ---- assets and labels

export interface ResolvedAsset {
  id: Uint8Array;
  hex: string;
  decimals: number;
  ticker: string;
  freezable: boolean;
  clawback: boolean;
}

const ASSET_ID = /^[0-9a-f]{64}$/;
const MAX_DECIMALS = 18;

// The label the wallet already shows the person for an issued coin: its
// balance in the last synchronisation of any account, else the label it
// looked up before.
function heldLabel(ctx: WalletContext, hex: string): AssetLabel | undefined {
  const network = state(ctx).network;
  for (const r of ctx.lastResults.values()) {
    const result = r as { network?: string; balances?: BalanceEntry[] } | undefined;
    if (result?.network !== network) continue;
    const b = result.balances?.find((x) => x.asset === hex && typeof x.ticker === 'string' && x.ticker !== '');
    if (b) return { ticker: b.ticker, decimals: b.decimals };
  }
  return labels(ctx).get(hex);
}

// The node names the coin an amount is in, but the wallet formats and signs
// with what it already holds for that coin: an answer about another coin,
// or with other decimals or ticker than the person was shown, is refused.
export async function resolveAsset(ctx: WalletContext, client: Client, asset?: string | null): Promise<ResolvedAsset> {
  if (!asset || NATIVE_TICKERS.has(asset.toUpperCase()) || asset === NATIVE_HEX) {
    return { id: new Uint8Array(32), hex: NATIVE_HEX, decimals: 8, ticker: 'CRVN', freezable: false, clawback: false };
  }
  const text = asset.trim();
  const askedId = ASSET_ID.test(text.toLowerCase()) ? text.toLowerCase() : undefined;
  let a: Awaited<ReturnType<typeof getAsset>>;
  try {
    a = await getAsset(limited(ctx, client), { idOrTicker: askedId ?? text });
  } catch (e) {
    if (e instanceof DecodeError) throw new WalletError('node-fault', `${e.message}; nothing was prepared`, e);
    throw new WalletError('unknown-asset', `unknown asset ${asset}`, e);
  }
  const hex = String(a.asset ?? '').toLowerCase();
  const fault = (detail: string) => new WalletError('node-fault', `${detail}; nothing was prepared`);
  if (!ASSET_ID.test(hex) || hex === NATIVE_HEX || (askedId !== undefined && hex !== askedId))
    throw fault(`the node answered about another coin than ${askedId ? `${askedId.slice(0, 12)}…` : text}`);
  if (askedId === undefined && String(a.ticker ?? '').toUpperCase() !== text.toUpperCase())
    throw fault(`asked for ${tickerLabel(hex, text)}, the node answered about ${tickerLabel(hex, a.ticker)}`);
  if (!Number.isSafeInteger(a.decimals) || a.decimals < 0 || a.decimals > MAX_DECIMALS)
    throw fault(`the node gives ${tickerLabel(hex, a.ticker)} no usable number of decimals`);
  const held = heldLabel(ctx, hex);
  if (held && held.decimals !== a.decimals)
    throw fault(
      `the node now gives ${tickerLabel(hex, held.ticker)} ${a.decimals} decimals, but the wallet holds it with ${held.decimals}`,
    );
  if (held?.ticker && held.ticker !== a.ticker)
    throw fault(
      `the node now names coin ${hex.slice(0, 12)}… ${tickerLabel(hex, a.ticker)}, not ${tickerLabel(hex, held.ticker)}`,
    );
  if (!labels(ctx).has(hex)) labels(ctx).set(hex, { ticker: a.ticker ?? null, decimals: a.decimals });
  return {
    id: fromHex(hex),
    hex,
    decimals: held?.decimals ?? a.decimals,
    ticker: tickerLabel(hex, held?.ticker ?? a.ticker),
    freezable: a.freezable === true,
    clawback: a.clawback === true,
  };
}

export interface AssetLabel {
  ticker: string | null;
  decimals: number;
}

const labelMaps = new WeakMap<WalletContext, Map<string, AssetLabel>>();
export function labels(ctx: WalletContext): Map<string, AssetLabel> {
  let m = labelMaps.get(ctx);
  if (!m) {
    m = new Map();
    labelMaps.set(ctx, m);
  }
  return m;
}

export async function labelOf(ctx: WalletContext, client: Client, asset: string): Promise<AssetLabel> {
  if (asset === NATIVE_HEX) return { ticker: 'CRVN', decimals: 8 };
  const held = labels(ctx).get(asset);
  if (held) return held;
  let label: AssetLabel = { ticker: null, decimals: 0 };
  try {
    const a = await getAsset(limited(ctx, client), { idOrTicker: asset });
    label = { ticker: a.ticker ?? null, decimals: a.decimals ?? 0 };
    labels(ctx).set(asset, label);
  } catch {
    // an unlabelled coin still shows, by its id
  }
  return label;
}

interface Labelled {
  asset: string;
  ticker?: string | null;
  decimals?: number;
}

export async function labelAssets(
  ctx: WalletContext,
  client: Client,
  balances: Labelled[],
  activity: Array<{ changes: Labelled[] }>,
): Promise<void> {
  const items = [...balances, ...activity.flatMap((a) => a.changes)];
  const missing = [
    ...new Set(
      items.filter((i) => i.asset !== NATIVE_HEX && !i.ticker && !labels(ctx).has(i.asset)).map((i) => i.asset),
    ),
  ];
  await runBounded(missing, (a) => labelOf(ctx, client, a));
  for (const i of items) {
    if (i.asset === NATIVE_HEX) {
      // The node may name the native coin per network; the wallet names it one way.
      if (!i.ticker || NATIVE_TICKERS.has(i.ticker)) i.ticker = 'CRVN';
      i.decimals = 8;
      continue;
    }
    const l = labels(ctx).get(i.asset);
    if (!i.ticker && l) {
      i.ticker = l.ticker;
      i.decimals = l.decimals;
    }
    // A ticker outside the ticker rule names nothing: the coin shows by its id.
    if (i.ticker && !isValidTicker(i.ticker)) i.ticker = null;
  }
}

export function emptyEntry(asset: string, ticker: string | null, decimals: number): BalanceEntry {
  return {
    asset,
    ticker,
    decimals,
    spendable: 0n,
    immature: 0n,
    frozen: 0n,
    pendingIn: 0n,
    pendingSwap: 0n,
    pendingOut: 0n,
    total: 0n,
  };
}
