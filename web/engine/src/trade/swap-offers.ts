// Swaps of two coins of the network in one transaction between two people
// who need not trust each other. The maker's offer is an unsigned PST open
// for more inputs and outputs; the taker adds its side and signs it; the
// maker signs only after checking that the result changes its own coins by
// exactly what the offer says. The market's board only carries the texts.
import { lockToAddress, parseAddress } from '../../../sdk/src/address.js';
import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import { InsufficientFundsError, ValidationError } from '../../../sdk/src/errors.js';
import type { Client } from '../../../sdk/src/http.js';
import {
  acceptMarketOffer,
  cancelMarketOffer,
  getMarketAcceptances,
  getMarketOffer,
  getMarketOffers,
  getMarketPairs,
  getMarketTrades,
  postMarketOffer,
} from '../../../sdk/src/market.js';
import {
  decodeSwapOffer,
  encodeSwapOffer,
  marketOfferId,
  pstExtends,
  signMarketMessage,
  type SwapEnvelope,
} from '../../../sdk/src/market/links.js';
import { getAddressUtxos, getChain, getTx } from '../../../sdk/src/node-client.js';
import { clonePst, PST_MODIFIABLE, type Pst } from '../../../sdk/src/pst.js';
import { createPst, pstAddInput, pstAddOutput, pstSign } from '../../../sdk/src/pst-ops.js';
import { computeTxid, makeTransaction, SEQUENCE_FINAL, type TxOutput } from '../../../sdk/src/transaction.js';
import { estimateTxBytes, feeForBytes } from '../../../sdk/src/tx-size.js';
import type { Lock } from '../../../sdk/src/lock.js';

import { freshChange, lockKey, receiveAddress, setUsage, usage } from '../chain/addresses.js';
import { NATIVE_HEX, outpointText, resolveAsset, txDetail, type Coin, type ResolvedAsset } from '../chain/coins.js';
import { spendableCoins } from '../chain/spendable.js';
import { accountOr, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { addStep, extensions } from '../base/extensions.js';
import { limited, parseAmount, randomId } from '../base/helpers.js';
import { checkedClient, makeClient } from '../base/network.js';
import { buildPreview, previewContext, type Preview, type Warning } from '../send/preview.js';
import { coinWarnings, issuerServiceUrl } from '../chain/coin-registry.js';
import { finalizePst } from '../cosign/cosign.js';
import { isOwnLockKey, keysFor, nodeFeeRate } from '../send/send.js';
import { broadcastOutcome, lastResultOf, markDirty, sync } from '../chain/sync.js';

export const PREPARED_SWAP_MS = 600_000;
export const DEFAULT_OFFER_MINUTES = 1440;
export const MIN_OFFER_MINUTES = 10;
export const MAX_OFFER_MINUTES = 43_200;
export const MAX_MEMO = 140;
export const BOOK_LIMIT = 200;
export const FEE_ROUNDS = 8;
// A pool record cancelled by its expiry is still asked about this long, so
// that a late broadcast is seen.
export const LATE_POOL_MS = 900_000;
const UTXO_LIMIT = 5000;

export interface Leg {
  asset: string;
  amount: string;
  ticker: string | null;
  decimals: number;
}

export type SwapStatus = 'open' | 'accepted' | 'completed' | 'cancelled' | 'expired';

export interface BoardEntry {
  id: string;
  posted: boolean;
  autoComplete?: boolean;
  acceptances?: number;
  error?: string;
}

export interface SwapRecord {
  id: string;
  role: 'maker' | 'taker';
  network: string;
  account: number;
  offer: string;
  give: Leg;
  want: Leg;
  expires: number;
  status: SwapStatus;
  reserved: string[];
  memo?: string;
  acceptance?: string;
  txid?: string;
  board?: BoardEntry;
  pool?: { id: string; quoteId: string; txid: string; state: string; error?: string };
  liquidity?: { kind: 'deposit' | 'withdraw'; base: Leg; quote: Leg; shares: Leg };
  // Why a pool record was cancelled: its expiry is asked about a while longer.
  cancelledBy?: 'expiry';
  // The maker's change index, taken when the offer completes.
  changeIndex?: number;
  createdAt: number;
  updatedAt: number;
}

export interface PreparedSwap {
  id: string;
  step: 'take' | 'complete' | 'pool' | 'liquidity';
  network: string;
  account: number;
  text: string;
  pst: Pst;
  preview: Preview;
  changeIndex?: number;
  picked: string[];
  // The inputs this wallet may sign (all others it leaves alone).
  signInputs: number[];
  boardId?: string;
  recordId?: string;
  quote?: Record<string, unknown>;
  liquidity?: SwapRecord['liquidity'];
  terms?: Terms;
  expiresAt: number;
}

export interface Terms {
  give: Leg;
  want: Leg;
  expires: number;
  memo?: string;
  role: 'maker' | 'taker';
}

interface Memory {
  prepared: Map<string, PreparedSwap>;
}
const memories = new WeakMap<WalletContext, Memory>();

function memory(ctx: WalletContext): Memory {
  let m = memories.get(ctx);
  if (!m) {
    m = { prepared: new Map() };
    memories.set(ctx, m);
  }
  return m;
}

export function install(ctx: WalletContext): void {
  extensions(ctx).reservedOutpoints = () => reservedOutpoints(ctx);
  addStep(ctx, 'refreshSwaps', 'swap-offers', async () => {
    await syncBoard(ctx);
  });
  ctx.hooks.secretsDropped.add(() => memory(ctx).prepared.clear());
}

const nowSeconds = (ctx: WalletContext) => Math.floor(ctx.scheduler.now() / 1000);

function invalid(detail: string, cause?: unknown): WalletError {
  return new WalletError('swap-invalid', detail, cause);
}

// ---- records

function records(ctx: WalletContext): SwapRecord[] {
  const s = state(ctx);
  return ((s.swaps[s.network] ?? []) as SwapRecord[]).filter((r) => r && typeof r.id === 'string');
}

function isLive(ctx: WalletContext, r: SwapRecord): boolean {
  return (r.status === 'open' || r.status === 'accepted') && r.expires >= nowSeconds(ctx);
}

export function reservedOutpoints(ctx: WalletContext): Set<string> {
  const out = new Set<string>();
  for (const r of records(ctx)) if (isLive(ctx, r)) for (const o of r.reserved ?? []) out.add(o);
  return out;
}

export async function swaps(ctx: WalletContext): Promise<SwapRecord[]> {
  const t = nowSeconds(ctx);
  const stale = records(ctx).filter((r) => (r.status === 'open' || r.status === 'accepted') && r.expires < t);
  if (stale.length > 0) {
    const net = state(ctx).network;
    const at = ctx.scheduler.now();
    await ctx.store.update((s) => {
      for (const r of (s.swaps[net] ?? []) as SwapRecord[]) {
        if (stale.some((x) => x.id === r.id)) {
          r.status = 'expired';
          r.reserved = [];
          r.updatedAt = at;
        }
      }
    });
  }
  return structuredClone(records(ctx)).sort((a, b) => b.createdAt - a.createdAt);
}

export async function saveSwap(ctx: WalletContext, record: SwapRecord): Promise<void> {
  const net = state(ctx).network;
  const copy = structuredClone(record);
  await ctx.store.update((s) => {
    const list = ((s.swaps[net] ?? []) as SwapRecord[]).filter((r) => r?.id !== copy.id);
    list.push(copy);
    s.swaps = { ...s.swaps, [net]: list };
  });
  markDirty(ctx, record.account);
  ctx.events.emit('change', { reason: 'tx' });
}

function findRecord(ctx: WalletContext, id: string): SwapRecord | undefined {
  const r = records(ctx).find((x) => x.id === id);
  return r ? structuredClone(r) : undefined;
}

// ---- prepared swaps

export function keepPrepared(
  ctx: WalletContext,
  entry: Omit<PreparedSwap, 'id' | 'network' | 'expiresAt'>,
  until?: number,
): PreparedSwap {
  const now = ctx.scheduler.now();
  const map = memory(ctx).prepared;
  for (const [id, e] of map) if (e.expiresAt < now) map.delete(id);
  const expiresAt = Math.min(now + PREPARED_SWAP_MS, until ?? Infinity);
  const p: PreparedSwap = { ...entry, id: randomId(), network: state(ctx).network, expiresAt };
  map.set(p.id, p);
  return p;
}

// Removed before it is checked: a second confirmation of the same id fails.
export function takePrepared(ctx: WalletContext, id: string, step: PreparedSwap['step']): PreparedSwap {
  const map = memory(ctx).prepared;
  const p = map.get(id);
  map.delete(id);
  if (!p || p.step !== step || ctx.scheduler.now() > p.expiresAt || p.network !== state(ctx).network) {
    throw new WalletError('prepared-not-found', 'prepare the swap again');
  }
  return p;
}

// ---- shared pieces

export function legOf(a: ResolvedAsset, amount: bigint): Leg {
  return { asset: a.hex, amount: amount.toString(), ticker: a.ticker, decimals: a.decimals };
}

export async function feeRate(ctx: WalletContext, client: Client, given?: bigint | number): Promise<bigint> {
  if (given !== undefined) return BigInt(given);
  return nodeFeeRate(ctx, limited(ctx, client));
}

export async function ensureSynced(ctx: WalletContext, account: number): Promise<void> {
  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
}

export function receiveLock(ctx: WalletContext, account: number): Lock {
  return parseAddress(receiveAddress(ctx, account), state(ctx).network).lock;
}

// Coins of the asset in order until they reach the amount.
export function pickCoins(
  coins: readonly Coin[],
  asset: string,
  amount: bigint,
  skip: ReadonlySet<string> = new Set(),
): { picked: Coin[]; sum: bigint } {
  const picked: Coin[] = [];
  let sum = 0n;
  for (const c of coins) {
    if (sum >= amount) break;
    if (toHex(c.output.asset) !== asset || skip.has(outpointText(c))) continue;
    picked.push(c);
    sum += c.output.amount;
  }
  return { picked, sum };
}

export async function markChangeUsed(ctx: WalletContext, account: number, index: number | undefined): Promise<void> {
  if (index === undefined) return;
  const u = usage(ctx, account);
  if (u.changeNext < index + 1) await setUsage(ctx, account, { ...u, changeNext: index + 1 });
}

// Net changes to the wallet, without the zero entries.
export function netOf(preview: Preview): Map<string, bigint> {
  const out = new Map<string, bigint>();
  for (const [asset, v] of Object.entries(preview.netChanges)) if (v !== 0n) out.set(asset, v);
  return out;
}

export function netIsExactly(preview: Preview, expected: ReadonlyMap<string, bigint>): boolean {
  const got = netOf(preview);
  const want = new Map([...expected].filter(([, v]) => v !== 0n));
  if (got.size !== want.size) return false;
  for (const [asset, v] of want) if (got.get(asset) !== v) return false;
  return true;
}

export async function previewPst(
  ctx: WalletContext,
  client: Client,
  account: number,
  pst: Pst,
  changeLocks: ReadonlySet<string>,
  assets: string[],
): Promise<Preview> {
  const spent = pst.inputs.map((i) => i.spent);
  const context = await previewContext(ctx, client, account, { changeLocks, pst });
  const preview = buildPreview(pst.tx, spent, isOwnLockKey(ctx), context);
  preview.warnings = preview.warnings.filter((w) => w.code !== 'first-time-recipient');
  preview.warnings.push(...(await coinWarnings(ctx, client, assets)));
  return preview;
}

// Signs the listed inputs only, whatever other inputs spend.
export function signOnly(ctx: WalletContext, pst: Pst, inputs: readonly number[]): Pst {
  const spent = inputs.map((n) => pst.inputs[n]!.spent);
  const signed = pstSign(pst, keysFor(ctx, spent));
  const allowed = new Set(inputs);
  signed.inputs.forEach((input, n) => {
    if (!allowed.has(n))
      input.sigs = pst.inputs[n]!.sigs.map((s) => ({ pubkey: s.pubkey.slice(), signature: s.signature.slice() }));
  });
  return signed;
}

// ---- the market

export function marketUrl(ctx: WalletContext): string {
  return issuerServiceUrl(ctx);
}

export function marketClient(ctx: WalletContext): Client {
  const url = marketUrl(ctx);
  if (url === '')
    throw new WalletError('market-unavailable', 'no Corvane services URL (gateway) is set for this network');
  return limited(ctx, makeClient(ctx, url, state(ctx).network));
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- making an offer

export interface CreateOfferOptions {
  give: { asset?: string; amount: string | bigint | number };
  want: { asset?: string; amount: string | bigint | number };
  expiresInMinutes?: number;
  memo?: string;
  post?: boolean;
  autoComplete?: boolean;
  account?: number;
}

export function offerMinutes(asked: number | undefined): number {
  const m = Math.floor(Number(asked ?? DEFAULT_OFFER_MINUTES));
  if (!Number.isFinite(m)) return DEFAULT_OFFER_MINUTES;
  return Math.min(MAX_OFFER_MINUTES, Math.max(MIN_OFFER_MINUTES, m));
}

function cleanMemo(memo: string | undefined): string | undefined {
  const t = [...String(memo ?? '').trim()].slice(0, MAX_MEMO).join('');
  return t === '' ? undefined : t;
}

export async function createSwapOffer(ctx: WalletContext, options: CreateOfferOptions): Promise<SwapRecord> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const client = await checkedClient(ctx);
  const give = await resolveAsset(ctx, client, options.give?.asset);
  const want = await resolveAsset(ctx, client, options.want?.asset);
  if (give.hex === want.hex) throw new WalletError('invalid-amount', 'choose two different coins');
  const giveAmount = parseAmount(options.give.amount, give.decimals);
  const wantAmount = parseAmount(options.want.amount, want.decimals);
  const minutes = offerMinutes(options.expiresInMinutes);
  const memo = cleanMemo(options.memo);

  await ensureSynced(ctx, account);
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx));
  const { picked, sum } = pickCoins(coins, give.hex, giveAmount);
  if (sum < giveAmount) throw new InsufficientFundsError(`${give.ticker}: have ${sum}, need ${giveAmount}`, give.hex);

  const network = state(ctx).network;
  const outputs: TxOutput[] = [{ asset: want.id, amount: wantAmount, lock: receiveLock(ctx, account) }];
  let changeIndex: number | undefined;
  if (sum > giveAmount) {
    const change = await freshChange(ctx, account);
    changeIndex = change.index;
    outputs.push({ asset: give.id, amount: sum - giveAmount, lock: change.lock });
  }
  const height = Number((await getChain(limited(ctx, client))).height);
  const tx = makeTransaction({
    version: 2,
    inputs: picked.map((c) => ({
      prevout: { txid: c.outpoint.txid, vout: c.outpoint.vout },
      sequence: SEQUENCE_FINAL,
    })),
    outputs,
    lockTime: 0,
    validUntil: height + Math.ceil(minutes * 1.1) + 1,
  });
  const pst = createPst(
    tx,
    picked.map((c) => c.output),
    network,
    { flags: PST_MODIFIABLE },
  );
  const expires = nowSeconds(ctx) + minutes * 60;
  const env: SwapEnvelope = {
    v: 1,
    kind: 'offer',
    network,
    expires,
    give: { asset: give.hex, amount: giveAmount },
    want: { asset: want.hex, amount: wantAmount },
    pst,
    ...(memo ? { memo } : {}),
  };
  const at = ctx.scheduler.now();
  const record: SwapRecord = {
    id: randomId(),
    role: 'maker',
    network,
    account,
    offer: encodeSwapOffer(env),
    give: legOf(give, giveAmount),
    want: legOf(want, wantAmount),
    expires,
    status: 'open',
    reserved: picked.map(outpointText),
    ...(memo ? { memo } : {}),
    ...(changeIndex !== undefined ? { changeIndex } : {}),
    createdAt: at,
    updatedAt: at,
  };
  await saveSwap(ctx, record);
  if (options.post) return postSwapOffer(ctx, record.id, options.autoComplete === true ? { autoComplete: true } : {});
  return record;
}

export async function postSwapOffer(
  ctx: WalletContext,
  id: string,
  options: { autoComplete?: boolean } = {},
): Promise<SwapRecord> {
  const r = findRecord(ctx, id);
  if (!r || r.role !== 'maker' || r.status !== 'open' || r.offer === '') {
    throw invalid('only an open offer of this wallet can be listed');
  }
  const env = decodeSwapOffer(r.offer);
  const boardId = marketOfferId(env.pst);
  const c = marketClient(ctx);
  try {
    await postMarketOffer(c, { offer: r.offer });
    r.board = {
      id: boardId,
      posted: true,
      autoComplete: options.autoComplete ?? r.board?.autoComplete ?? false,
      acceptances: 0,
    };
  } catch (e) {
    r.board = { id: boardId, posted: false, autoComplete: options.autoComplete ?? false, error: messageOf(e) };
  }
  r.updatedAt = ctx.scheduler.now();
  await saveSwap(ctx, r);
  return r;
}

export async function boardAcceptances(ctx: WalletContext, id: string): Promise<string[]> {
  const r = findRecord(ctx, id);
  if (!r?.board?.posted) return [];
  const list = await getMarketAcceptances(marketClient(ctx), { id: r.board.id });
  return list
    .map((a) => (a && typeof a === 'object' ? String((a as { acceptance?: unknown }).acceptance ?? '') : String(a)))
    .filter((t) => t !== '');
}

export async function marketPairs(ctx: WalletContext): Promise<unknown[]> {
  return getMarketPairs(marketClient(ctx));
}

export async function marketBook(
  ctx: WalletContext,
  options: { base: string; quote: string },
): Promise<Array<Record<string, unknown>>> {
  const list = await getMarketOffers(marketClient(ctx), {
    base: options.base,
    quote: options.quote,
    limit: BOOK_LIMIT,
  });
  const mine = new Set(
    records(ctx)
      .map((r) => r.board?.id)
      .filter((x): x is string => typeof x === 'string'),
  );
  return list.slice(0, BOOK_LIMIT).map((o) => {
    const e = (o && typeof o === 'object' ? o : {}) as Record<string, unknown>;
    return { ...e, mine: mine.has(String(e.id)) };
  });
}

export async function marketTrades(
  ctx: WalletContext,
  options: { base?: string; quote?: string; limit?: number } = {},
): Promise<unknown[]> {
  return getMarketTrades(marketClient(ctx), options);
}

// ---- inspecting

export interface Inspection {
  kind: 'offer' | 'accept';
  network: string;
  expires: number;
  memo?: string;
  give: Leg;
  want: Leg;
  record?: SwapRecord;
  role: 'maker' | 'taker';
  problems: string[];
  warnings: Warning[];
  env: SwapEnvelope;
}

async function legLabel(ctx: WalletContext, client: Client, asset: string, amount: bigint): Promise<Leg> {
  if (asset === NATIVE_HEX) return { asset, amount: amount.toString(), ticker: 'CRVN', decimals: 8 };
  try {
    const a = await resolveAsset(ctx, client, asset);
    return { asset, amount: amount.toString(), ticker: a.ticker, decimals: a.decimals };
  } catch {
    return { asset, amount: amount.toString(), ticker: null, decimals: 0 };
  }
}

function decodeLink(ctx: WalletContext, text: string, withNow: boolean): SwapEnvelope {
  try {
    return decodeSwapOffer(String(text ?? ''), {
      network: state(ctx).network,
      ...(withNow ? { now: nowSeconds(ctx) } : {}),
    });
  } catch (e) {
    const detail = e instanceof ValidationError ? e.detail : e instanceof Error ? e.message : '';
    throw invalid(detail || 'not a swap link', e);
  }
}

export async function inspectSwap(ctx: WalletContext, text: string): Promise<Inspection> {
  const env = decodeLink(ctx, text, false);
  const client = await checkedClient(ctx);
  const c = limited(ctx, client);
  const [give, want] = await Promise.all([
    legLabel(ctx, client, env.give.asset, env.give.amount),
    legLabel(ctx, client, env.want.asset, env.want.amount),
  ]);
  const problems: string[] = [];
  if (nowSeconds(ctx) > env.expires) problems.push('This offer has expired.');
  const height = Number((await getChain(c)).height);
  if (env.pst.tx.validUntil !== 0 && height >= env.pst.tx.validUntil)
    problems.push('This offer can no longer be mined (past its last block).');
  if (env.kind === 'offer') {
    const byAddress = new Map<string, Set<string>>();
    for (let n = 0; n < env.pst.tx.inputs.length; n++) {
      const input = env.pst.tx.inputs[n]!;
      const address = addressOfLock(env.pst.inputs[n]!.spent.lock, state(ctx).network);
      let unspent = address === undefined ? new Set<string>() : byAddress.get(address);
      if (!unspent && address !== undefined) {
        unspent = new Set<string>();
        try {
          const list = await getAddressUtxos(c, { address, limit: UTXO_LIMIT });
          for (const u of list.utxos ?? [])
            if (u.spent_in_mempool !== true) unspent.add(`${String(u.txid)}:${Number(u.vout)}`);
        } catch {
          // the node could not say; the maker's signature still decides
          unspent = undefined;
        }
        if (unspent) byAddress.set(address, unspent);
      }
      if (unspent && !unspent.has(`${toHex(input.prevout.txid)}:${input.prevout.vout}`)) {
        problems.push("The maker's coins for this offer are already spent: it cannot complete.");
        break;
      }
    }
  }
  const own = isOwnLockKey(ctx);
  const role = env.pst.inputs.some((i) => own(lockKey(i.spent.lock))) ? 'maker' : 'taker';
  const t = String(text).trim();
  const record = records(ctx).find((r) => r.offer === t || r.acceptance === t);
  const warnings = await coinWarnings(ctx, client, [env.give.asset, env.want.asset]);
  return {
    kind: env.kind,
    network: env.network,
    expires: env.expires,
    ...(env.memo ? { memo: env.memo } : {}),
    give,
    want,
    ...(record ? { record: structuredClone(record) } : {}),
    role,
    problems,
    warnings,
    env,
  };
}

function addressOfLock(lock: Lock, network: string): string | undefined {
  try {
    return lockToAddress(lock, network);
  } catch {
    return undefined;
  }
}

// ---- taking

export interface PreparedTake {
  id: string;
  step: 'take' | 'complete';
  preview: Preview;
  terms: Terms;
}

export async function prepareSwapTake(
  ctx: WalletContext,
  text: string,
  options: { account?: number; feeRate?: bigint | number; boardId?: string } = {},
): Promise<PreparedTake> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const info = await inspectSwap(ctx, text);
  if (info.kind === 'accept') throw invalid('this is an acceptance: open it in the wallet that made the offer');
  if (info.role === 'maker') throw invalid('this is your own offer');
  if (info.problems.length > 0) throw invalid(info.problems[0]!);
  const env = info.env;
  const client = await checkedClient(ctx);
  await ensureSynced(ctx, account);
  const rate = await feeRate(ctx, client, options.feeRate);
  const coins = await spendableCoins(ctx, client, account, reservedOutpoints(ctx));
  const payout = receiveLock(ctx, account);
  const change = await freshChange(ctx, account);

  const giveHex = env.give.asset;
  const wantHex = env.want.asset;
  const nativeGiven = giveHex === NATIVE_HEX;
  const tickerOf = (asset: string) =>
    asset === NATIVE_HEX ? 'CRVN' : asset === wantHex ? (info.want.ticker ?? 'coin') : 'coin';
  let fee = 0n;
  let picked: Coin[] = [];
  let needs = new Map<string, bigint>();
  for (let round = 0; round < FEE_ROUNDS; round++) {
    needs = new Map([[wantHex, env.want.amount]]);
    if (!nativeGiven) needs.set(NATIVE_HEX, (needs.get(NATIVE_HEX) ?? 0n) + fee);
    picked = [];
    for (const [asset, need] of needs) {
      if (need <= 0n) continue;
      const got = pickCoins(coins, asset, need);
      if (got.sum < need) throw new InsufficientFundsError(`${tickerOf(asset)}: have ${got.sum}, need ${need}`, asset);
      picked.push(...got.picked);
    }
    const withChange = [...needs].filter(([asset, need]) => sumOf(picked, asset) > need).length;
    const next = feeForBytes(
      estimateTxBytes(env.pst.tx.inputs.length + picked.length, env.pst.tx.outputs.length + 1 + withChange),
      rate,
    );
    if (next <= fee) break;
    fee = next;
  }
  if (nativeGiven && fee >= env.give.amount)
    throw new WalletError('invalid-amount', 'the CRVN this offer gives does not cover the network fee');

  let pst = clonePst(env.pst);
  const firstOwn = pst.tx.inputs.length;
  for (const c of picked) pst = pstAddInput(pst, { prevout: c.outpoint, sequence: SEQUENCE_FINAL, spent: c.output });
  const received = nativeGiven ? env.give.amount - fee : env.give.amount;
  pst = pstAddOutput(pst, { asset: fromHex(giveHex), amount: received, lock: payout });
  let usedChange = false;
  for (const [asset, need] of needs) {
    const sum = sumOf(picked, asset);
    if (sum > need) {
      pst = pstAddOutput(pst, { asset: fromHex(asset), amount: sum - need, lock: change.lock });
      usedChange = true;
    }
  }
  const preview = await previewPst(ctx, client, account, pst, new Set([lockKey(change.lock)]), [giveHex, wantHex]);
  // The taker's side of the same control the maker runs: exactly +give, -want and the fee.
  const expected = new Map<string, bigint>();
  const add = (a: string, v: bigint) => expected.set(a, (expected.get(a) ?? 0n) + v);
  add(giveHex, received);
  add(wantHex, -env.want.amount);
  if (!nativeGiven) add(NATIVE_HEX, -fee);
  if (!netIsExactly(preview, expected)) throw invalid('this offer would not pay you what it says');

  const terms: Terms = {
    give: info.give,
    want: info.want,
    expires: env.expires,
    ...(env.memo ? { memo: env.memo } : {}),
    role: 'taker',
  };
  const p = keepPrepared(ctx, {
    step: 'take',
    account,
    text: String(text).trim(),
    pst,
    preview,
    ...(usedChange ? { changeIndex: change.index } : {}),
    picked: picked.map(outpointText),
    signInputs: picked.map((_, n) => firstOwn + n),
    ...(options.boardId ? { boardId: options.boardId } : {}),
    terms,
  });
  return { id: p.id, step: 'take', preview: structuredClone(preview), terms: structuredClone(terms) };
}

function sumOf(coins: readonly Coin[], asset: string): bigint {
  let s = 0n;
  for (const c of coins) if (toHex(c.output.asset) === asset) s += c.output.amount;
  return s;
}

export async function prepareMarketTake(
  ctx: WalletContext,
  boardId: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTake> {
  const o = (await getMarketOffer(marketClient(ctx), { id: boardId })) as { offer?: unknown };
  if (typeof o?.offer !== 'string') throw invalid('the market did not give this offer');
  return prepareSwapTake(ctx, o.offer, { ...options, boardId });
}

export async function confirmSwapTake(ctx: WalletContext, id: string): Promise<SwapRecord> {
  const p = takePrepared(ctx, id, 'take');
  requireUnlocked(ctx);
  const env = decodeSwapOffer(p.text);
  const signed = signOnly(ctx, p.pst, p.signInputs);
  const acceptance = encodeSwapOffer({
    v: 1,
    kind: 'accept',
    network: env.network,
    expires: env.expires,
    give: env.give,
    want: env.want,
    pst: signed,
    ...(env.memo ? { memo: env.memo } : {}),
  });
  await markChangeUsed(ctx, p.account, p.changeIndex);
  ctx.vault.touch();
  const at = ctx.scheduler.now();
  const record: SwapRecord = {
    id: randomId(),
    role: 'taker',
    network: p.network,
    account: p.account,
    offer: p.text,
    give: p.terms!.give,
    want: p.terms!.want,
    expires: env.expires,
    status: 'accepted',
    reserved: p.picked,
    ...(env.memo ? { memo: env.memo } : {}),
    acceptance,
    txid: toHex(computeTxid(signed.tx)),
    createdAt: at,
    updatedAt: at,
  };
  // Stored before the board hears of it: a crash in between leaves a record
  // the wallet follows, never an acceptance it forgot.
  if (p.boardId) record.board = { id: p.boardId, posted: false };
  await saveSwap(ctx, record);
  if (p.boardId) {
    try {
      await acceptMarketOffer(marketClient(ctx), { id: p.boardId, acceptance });
      record.board = { id: p.boardId, posted: true };
    } catch (e) {
      record.board = { id: p.boardId, posted: false, error: messageOf(e) };
    }
    record.updatedAt = ctx.scheduler.now();
    await saveSwap(ctx, record);
  }
  return record;
}

// ---- completing

export async function prepareSwapComplete(ctx: WalletContext, text: string): Promise<PreparedTake> {
  const acc = decodeLink(ctx, text, true);
  if (acc.kind === 'offer') throw invalid('this is an offer, not an acceptance');
  let match: { r: SwapRecord; offer: SwapEnvelope } | undefined;
  for (const r of records(ctx)) {
    if (r.role !== 'maker' || r.status !== 'open' || r.offer === '') continue;
    const offer = decodeSwapOffer(r.offer);
    if (pstExtends(offer.pst, acc.pst)) {
      match = { r: structuredClone(r), offer };
      break;
    }
  }
  if (!match) throw invalid('no open offer of this wallet matches this acceptance (or it changed the offer)');
  const { r, offer } = match;
  if (
    acc.give.asset !== r.give.asset ||
    acc.give.amount.toString() !== r.give.amount ||
    acc.want.asset !== r.want.asset ||
    acc.want.amount.toString() !== r.want.amount
  ) {
    throw invalid('the acceptance states different terms from the offer');
  }
  const client = await checkedClient(ctx);
  const preview = await previewPst(ctx, client, r.account, acc.pst, new Set(), [r.give.asset, r.want.asset]);
  const expected = new Map<string, bigint>([
    [r.give.asset, -BigInt(r.give.amount)],
    [r.want.asset, BigInt(r.want.amount)],
  ]);
  if (!netIsExactly(preview, expected)) throw invalid('this acceptance would not pay you exactly what the offer says');
  // The outputs an added input claims to spend are the taker's word: the
  // node must agree, or the preview above could be of another transaction.
  await checkAddedInputs(ctx, client, acc.pst, offer.pst.tx.inputs.length);
  const terms: Terms = {
    give: r.give,
    want: r.want,
    expires: r.expires,
    ...(r.memo ? { memo: r.memo } : {}),
    role: 'maker',
  };
  const p = keepPrepared(ctx, {
    step: 'complete',
    account: r.account,
    text: String(text).trim(),
    pst: acc.pst,
    preview,
    picked: r.reserved,
    signInputs: offer.pst.tx.inputs.map((_, n) => n),
    recordId: r.id,
    terms,
  });
  return { id: p.id, step: 'complete', preview: structuredClone(preview), terms: structuredClone(terms) };
}

async function checkAddedInputs(ctx: WalletContext, client: Client, pst: Pst, from: number): Promise<void> {
  for (let n = from; n < pst.tx.inputs.length; n++) {
    const input = pst.tx.inputs[n]!;
    const claimed = pst.inputs[n]!.spent;
    let ok = false;
    try {
      const d = await txDetail(ctx, client, toHex(input.prevout.txid));
      const o = d.outputs[input.prevout.vout];
      const address = addressOfLock(claimed.lock, state(ctx).network);
      ok =
        !!o &&
        String(o.asset) === toHex(claimed.asset) &&
        BigInt(String(o.amount)) === claimed.amount &&
        (address === undefined || o.address === address);
    } catch {
      ok = false;
    }
    if (!ok) throw invalid('this acceptance would not pay you exactly what the offer says');
  }
}

export async function confirmSwapComplete(
  ctx: WalletContext,
  id: string,
): Promise<{ txid: string; record: SwapRecord }> {
  const p = takePrepared(ctx, id, 'complete');
  requireUnlocked(ctx);
  const r = findRecord(ctx, p.recordId ?? '');
  if (!r || r.status !== 'open')
    throw invalid('no open offer of this wallet matches this acceptance (or it changed the offer)');
  const signed = signOnly(ctx, p.pst, p.signInputs);
  // The record names the transaction before it is broadcast: a crash in
  // between leaves a swap the wallet knows is going out, not one still open.
  const { tx } = await finalizePst(ctx, signed, { broadcast: false });
  const before = structuredClone(r);
  r.status = 'completed';
  r.txid = toHex(computeTxid(tx));
  r.reserved = [];
  r.updatedAt = ctx.scheduler.now();
  await saveSwap(ctx, r);
  let txid: string;
  try {
    // Finalised and broadcast as any PST of the wallet: it is then pending like a payment.
    ({ txid } = await finalizePst(ctx, signed));
  } catch (e) {
    if (broadcastOutcome(e) !== 'refused') throw e;
    before.updatedAt = ctx.scheduler.now();
    await saveSwap(ctx, before);
    throw e;
  }
  ctx.vault.touch();
  await markChangeUsed(ctx, r.account, r.changeIndex);
  return { txid, record: r };
}

// ---- cancelling

export async function cancelSwap(ctx: WalletContext, id: string): Promise<SwapRecord> {
  const r = findRecord(ctx, id);
  if (!r) throw invalid('no such swap');
  if (r.status === 'completed') throw invalid('this swap already completed');
  // A listed offer stays listed (and takeable) until the board confirms the
  // withdrawal: a failure is said, and the offer stays open.
  if (r.role === 'maker' && r.status === 'open' && r.board?.posted) {
    if (ctx.vault.isLocked) throw new WalletError('locked', 'unlock the wallet to withdraw the offer from the board');
    try {
      const env = decodeSwapOffer(r.offer);
      const [key] = keysFor(ctx, [env.pst.inputs[0]!.spent]);
      if (!key) throw new Error('this wallet has no key for the offer');
      const signed = signMarketMessage(key, r.board.id, state(ctx).network);
      await cancelMarketOffer(marketClient(ctx), { id: r.board.id, ...signed });
    } catch (e) {
      throw new WalletError(
        'withdraw-failed',
        `the offer could not be withdrawn from the board (${messageOf(e)}); it is still open`,
        e,
      );
    }
  }
  r.status = 'cancelled';
  r.reserved = [];
  r.updatedAt = ctx.scheduler.now();
  await saveSwap(ctx, r);
  return r;
}

// ---- following the board

export type PoolStatusCheck = (ctx: WalletContext, id: string) => Promise<SwapRecord>;
const poolCheckers = new WeakMap<WalletContext, PoolStatusCheck>();
export function setPoolStatusCheck(ctx: WalletContext, check: PoolStatusCheck): void {
  poolCheckers.set(ctx, check);
}

export function latePool(ctx: WalletContext, r: SwapRecord): boolean {
  const byExpiry = r.status === 'expired' || (r.status === 'cancelled' && r.cancelledBy === 'expiry');
  return r.pool !== undefined && byExpiry && ctx.scheduler.now() - r.updatedAt <= LATE_POOL_MS;
}

export async function syncBoard(ctx: WalletContext): Promise<{ completed: string[]; waiting: number }> {
  const out = { completed: [] as string[], waiting: 0 };
  if (marketUrl(ctx) === '') return out;
  const list = records(ctx);
  const relevant = list.filter((r) => r.board?.posted || r.status === 'accepted' || latePool(ctx, r));
  if (relevant.length === 0) return out;

  for (const r of list) {
    if (r.role !== 'maker' || r.status !== 'open' || !r.board?.posted || r.expires < nowSeconds(ctx)) continue;
    let found: string[] = [];
    try {
      found = await boardAcceptances(ctx, r.id);
    } catch {
      found = [];
    }
    if (found.length !== (r.board.acceptances ?? 0)) {
      const copy = structuredClone(r);
      copy.board = { ...copy.board!, acceptances: found.length };
      copy.updatedAt = ctx.scheduler.now();
      await saveSwap(ctx, copy);
    }
    out.waiting += found.length;
    if (r.board.autoComplete && !ctx.vault.isLocked) {
      for (const text of found) {
        try {
          const p = await prepareSwapComplete(ctx, text);
          const done = await confirmSwapComplete(ctx, p.id);
          out.completed.push(done.txid);
          break;
        } catch {
          // the next acceptance may be sound
        }
      }
    }
  }

  const check = poolCheckers.get(ctx);
  for (const r of list) {
    if (!r.pool || !check || !(r.status === 'accepted' || latePool(ctx, r))) continue;
    try {
      const after = await check(ctx, r.id);
      if (after.status === 'completed' && r.status !== 'completed')
        out.completed.push(after.pool?.txid ?? after.txid ?? '');
    } catch {
      // asked again on the next round
    }
  }

  const client = await checkedClient(ctx);
  for (const r of list) {
    if (r.role !== 'taker' || r.pool || r.status !== 'accepted' || !r.acceptance) continue;
    let txid = r.txid;
    try {
      txid ??= toHex(computeTxid(decodeSwapOffer(r.acceptance).pst.tx));
      await getTx(limited(ctx, client), { txid });
    } catch {
      continue;
    }
    const copy = structuredClone(r);
    copy.status = 'completed';
    copy.txid = txid;
    copy.reserved = [];
    copy.updatedAt = ctx.scheduler.now();
    await saveSwap(ctx, copy);
    out.completed.push(txid);
  }
  return out;
}
