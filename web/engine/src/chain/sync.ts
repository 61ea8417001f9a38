// Synchronisation: a run scans the account's addresses, sums its coins,
// follows the transactions it sent or expects and builds its activity. A
// run is cheap to repeat: within a minute, on the same tip and with nothing
// marked dirty, it costs one chain request.
import { lockToAddress, parseAddress } from '../../../sdk/src/address.js';
import type { Client } from '../../../sdk/src/http.js';
import { HttpError } from '../../../sdk/src/errors.js';
import {
  broadcastTx,
  getAddressMempool,
  getAddressTxs,
  getBlock,
  getChain,
  getRawTx,
  type BlockTxs,
} from '../../../sdk/src/node-client.js';

import { activityEntry, fillInputs, type ActivityEntry } from './activity.js';
import { acceptTip, noteConfirmed, readTxid } from './heights.js';
import {
  activeCache,
  addressKind,
  ensureCache,
  lockKey,
  receiveAddress,
  setUsage,
  usage,
  addressOf,
  deriveAhead,
  precomputeFallback,
} from './addresses.js';
import { holdSlhWorkers } from '../../../sdk/src/slh-wasm.js';
import { addAccount, MAX_ACCOUNTS } from '../vault/accounts.js';
import {
  emptyEntry,
  fetchAddressCoins,
  isUnconfirmed,
  labelAssets,
  mempoolTxs,
  NATIVE_HEX,
  ownAddresses,
  recentSwapTxids,
  summariseMempool,
  txDetail,
  type AddressCoins,
  type TxDetailJson,
  type BalanceEntry,
  type UsedAddress,
} from './coins.js';
export type { BalanceEntry, UsedAddress } from './coins.js';
import { keychain, requireAccount, state, type LockRef, type WalletContext } from '../base/context.js';
import { snapshotKey } from '../base/defaults.js';
import { isWalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import { isNotFound, isTxid, limited, runBounded } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import type { AddressUsage } from '../vault/state.js';
import type { KeyValueStore } from '../base/storage.js';
import type { NetworkName } from '../../../sdk/src/networks.js';

export const CACHE_MS = 60_000;
export const HISTORY_LIMIT = 50;
export const DEFAULT_ACTIVITY_LIMIT = 50;
export const PAYRECV_WINDOW_AFTER_USE = 200;
// How many windows of fallback keys a scan derives ahead of the one the node is asked about.
const AHEAD_WINDOWS = 2;

// A type, not an interface: callers may read it as a plain record.
export type SyncResult = {
  network: NetworkName;
  account: number;
  tipHeight: number;
  balances: BalanceEntry[];
  activity: ActivityEntry[];
  receiveAddress: string;
  syncedAt: number;
  private?: unknown;
  cached?: true;
};

export interface ScanResult {
  used: UsedAddress[];
  lastUsed: { receive: number; change: number; payrecv: number };
  // The highest index whose history was asked, per chain.
  looked: { receive: number; change: number; payrecv: number };
}

// What a run after new blocks may take from the last scan: the history of
// every address it looked at, except those the new blocks or the wallet's
// own unconfirmed transactions touch.
interface ScanReuse {
  prev: ScanResult;
  changed: ReadonlySet<string>;
}

export interface SyncOptions {
  account?: number;
  force?: boolean;
  activityLimit?: number;
}

export interface PendingTx {
  txid: string;
  hex: string;
  spent: Array<{ asset: string; amount: string; lock: string }>;
  kind: string;
  account: number;
  createdAt: number;
  replaces?: string;
  // Stored before the broadcast and kept until the node has it: the node's
  // answer was lost, so the payment may have been sent.
  unclear?: true;
  // What it pays to others: {lock key, asset hex, amount text}.
  paid?: Array<{ lock: string; asset: string; amount: string }>;
}

// How a broadcast ended: taken (or already known), refused by the node for
// good, or unknown (no answer, a cut connection, a failing server).
export function broadcastOutcome(e: unknown): 'sent' | 'refused' | 'unclear' {
  if (e instanceof HttpError && e.status >= 400 && e.status < 500) {
    return /already|known|in block ?chain/i.test(`${e.code} ${e.message}`) ? 'sent' : 'refused';
  }
  return 'unclear';
}

// What the runs remember for the life of the wallet object.
interface SyncMemory {
  syncedAt: Map<string, { tip: string; height: number; at: number }>;
  // When the last run that read every address ended.
  fullAt: Map<string, number>;
  dirty: Set<string>;
  runs: Map<number, { running?: Promise<SyncResult>; queued?: Promise<SyncResult> }>;
  // The last scan per "{network}|{account}", with the first receive lock of
  // the addresses it read: another address kind reads other addresses.
  lastScan: Map<string, { scan: ScanResult; fp: string | undefined }>;
  // The coin answers of the last run per "{network}|{account}", by lock key:
  // what a payment chooses from and what the next run keeps when an
  // address cannot have changed.
  coinSets: Map<string, Map<string, AddressCoins>>;
  accepted: { minute: number; count: number };
  autoClaim: { running: boolean; tips: Map<string, number> };
  payRecvSeen: boolean;
  probed: Set<string>;
  storage?: KeyValueStore;
}

const memories = new WeakMap<WalletContext, SyncMemory>();

export function memory(ctx: WalletContext): SyncMemory {
  let m = memories.get(ctx);
  if (!m) {
    m = {
      syncedAt: new Map(),
      fullAt: new Map(),
      dirty: new Set(),
      runs: new Map(),
      lastScan: new Map(),
      coinSets: new Map(),
      accepted: { minute: -1, count: 0 },
      autoClaim: { running: false, tips: new Map() },
      payRecvSeen: false,
      probed: new Set(),
    };
    memories.set(ctx, m);
  }
  return m;
}

// Hooks this module into the wallet's lifecycle; called once at open.
export function install(ctx: WalletContext, storage: KeyValueStore): void {
  memory(ctx).storage = storage;
  ctx.hooks.forgetSync.add(() => {
    const m = memory(ctx);
    m.syncedAt.clear();
    m.fullAt.clear();
    m.dirty.clear();
    m.lastScan.clear();
    m.coinSets.clear();
  });
  ctx.hooks.loadSnapshot.add((network, account) => loadSnapshot(ctx, network, account));
}

const keyOf = (ctx: WalletContext, account: number) => `${state(ctx).network}|${account}`;

export function lastResultOf(ctx: WalletContext, account: number): SyncResult | undefined {
  return ctx.lastResults.get(keyOf(ctx, account)) as SyncResult | undefined;
}

export function lastSyncResult(ctx: WalletContext, account?: number): SyncResult | undefined {
  return lastResultOf(ctx, account ?? state(ctx).selectedAccount);
}

// The coin answers of the account's last run, or nothing before its first.
export function syncedCoinSet(ctx: WalletContext, account: number): ReadonlyMap<string, AddressCoins> | undefined {
  return memory(ctx).coinSets.get(keyOf(ctx, account));
}

export function markDirty(ctx: WalletContext, account: number): void {
  memory(ctx).dirty.add(keyOf(ctx, account));
}

// One run per account at a time, and at most one follow-up queued behind it.
export function sync(ctx: WalletContext, options: SyncOptions = {}): Promise<SyncResult> {
  const account = options.account ?? state(ctx).selectedAccount;
  const runs = memory(ctx).runs;
  let rec = runs.get(account);
  if (!rec) {
    rec = {};
    runs.set(account, rec);
  }
  const r = rec;
  if (!r.running) {
    const run = syncOnce(ctx, { ...options, account });
    r.running = run;
    const forget = () => {
      if (r.running === run) r.running = undefined;
    };
    run.then(forget, forget);
    return run;
  }
  if (!r.queued) {
    const after = r.running.then(
      () => undefined,
      () => undefined,
    );
    r.queued = after.then(() => {
      r.queued = undefined;
      return sync(ctx, options);
    });
  }
  return r.queued;
}

export async function syncOnce(ctx: WalletContext, options: SyncOptions & { account: number }): Promise<SyncResult> {
  const { account } = options;
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  const c = limited(ctx, client);
  const mem = memory(ctx);
  const chain = await getChain(c);
  const network = state(ctx).network;
  const key = `${network}|${account}`;
  const last = ctx.lastResults.get(key) as SyncResult | undefined;
  const seen = mem.syncedAt.get(key);
  if (
    !options.force &&
    last &&
    seen &&
    seen.tip === chain.tip &&
    !mem.dirty.has(key) &&
    ctx.scheduler.now() - seen.at < CACHE_MS
  ) {
    return last;
  }
  const wasDirty = mem.dirty.has(key);
  mem.dirty.delete(key);
  const tipHeight = acceptTip(ctx, chain.height);

  // After new blocks on the same chain, only the addresses they touch are
  // read again; anything the run cannot vouch for reads every address.
  const held = mem.lastScan.get(key);
  const prevScan = held && held.fp !== undefined && held.fp === fingerprint(ctx, account) ? held.scan : undefined;
  const prevCoins = mem.coinSets.get(key);
  const changed =
    !options.force && seen && prevScan && prevCoins && last && !last.cached
      ? await changedSince(ctx, client, account, seen, chain, prevScan, prevCoins).catch(() => undefined)
      : undefined;
  // Fallback keys are derived window after window: the workers that compute
  // them stay for the whole scan instead of starting again for each window.
  const fallback = addressKind(ctx) === 'fallback';
  const release = fallback ? holdSlhWorkers() : undefined;
  const kept = (u: UsedAddress) => (changed && !changed.has(u.lock) ? prevCoins?.get(u.lock) : undefined);
  // And while they are, the coins of each address found used are read
  // already, and on a run that reads every address its mempool too: the node
  // is otherwise idle between windows.
  const early = new Map<string, Promise<AddressCoins>>();
  const earlyMempool = new Map<string, Promise<string[]>>();
  const readEarly = (u: UsedAddress) => {
    if (!changed && !earlyMempool.has(u.address)) earlyMempool.set(u.address, mempoolTxids(ctx, client, u.address));
    if (kept(u) || early.has(u.lock)) return;
    const answer = fetchAddressCoins(ctx, client, [u]).then((a) => a[0]!);
    // Awaited below with the others; a scan that fails first leaves it unread.
    answer.catch(() => undefined);
    early.set(u.lock, answer);
  };
  let scanned: ScanResult;
  try {
    scanned = await scan(
      ctx,
      client,
      account,
      changed && prevScan ? { prev: prevScan, changed } : undefined,
      fallback ? readEarly : undefined,
    );
  } catch (e) {
    release?.();
    throw e;
  }
  // A restored wallet opens the accounts after its last one with history:
  // looked for while this run reads the account's coins, and awaited before
  // the run ends. The workers stay until it is done.
  const accountsFound = findAccounts(ctx, client).catch(() => undefined);
  void accountsFound.finally(() => release?.());
  const own = ownAddresses(ctx, account);

  // Every run: a block taken back puts its transactions here again.
  // After new blocks alone, the mempool is asked for the addresses they
  // touched and the receive address; a run also asked for by anything else
  // (a payment, events it could not follow, a lost connection) asks them all.
  // What a transaction found there spends is read again below, wherever it
  // is: the last answer there does not know it.
  const spentFound = await checkMempool(
    ctx,
    client,
    account,
    scanned,
    changed && !wasDirty ? new Set(changed) : undefined,
    earlyMempool,
  );
  if (changed) for (const k of spentFound ?? scanned.used.map((u) => u.lock)) changed.add(k);

  // Confirmed coins per used address.
  const entries = new Map<string, BalanceEntry>();
  const entryOf = (asset: string, ticker: string | null, decimals: number) => {
    let e = entries.get(asset);
    if (!e) {
      e = emptyEntry(asset, ticker, decimals);
      entries.set(asset, e);
    }
    return e;
  };
  const frozenPairs = new Set<string>();
  const listed = new Set<string>();
  const coinSet = new Map<string, AddressCoins>();
  const unread = scanned.used.filter((u) => !kept(u));
  const late = await fetchAddressCoins(
    ctx,
    client,
    unread.filter((u) => !early.has(u.lock)),
  );
  const lateByLock = new Map(late.map((a) => [a.used.lock, a]));
  const answers = await Promise.all(unread.map((u) => early.get(u.lock) ?? lateByLock.get(u.lock)!));
  for (const u of scanned.used) {
    const k = kept(u);
    if (k) answers.push({ ...k, used: u });
  }
  for (const a of answers) {
    coinSet.set(a.used.lock, a);
    for (const f of a.frozenAssets) frozenPairs.add(`${f}|${a.used.address}`);
    for (const u of a.utxos) {
      // Unconfirmed coins come in through the mempool summary below.
      if (u.height === null || u.height === undefined) continue;
      noteConfirmed(ctx, u.height, tipHeight);
      listed.add(`${readTxid(u.txid, 'a coin')}:${String(u.vout)}`);
      const asset = String(u.asset ?? NATIVE_HEX);
      const e = entryOf(asset, (u.ticker as string | null) ?? null, Number(u.decimals ?? 0));
      if (typeof u.authority_for === 'string') e.authorityFor = u.authority_for;
      if (typeof u.control_for === 'string') e.controlFor = u.control_for;
      const amount = u.amount as bigint;
      if (u.mature === false) e.immature += amount;
      else if (a.frozenAssets.has(asset)) e.frozen += amount;
      else if (u.spent_in_mempool === true) e.pendingOut += amount;
      else e.spendable += amount;
    }
  }

  const pendingDetails = await followPending(ctx, client, account);

  const swapDetails = await mempoolTxs(ctx, client, recentSwapTxids(ctx, account));
  const unconfirmed = dedupe([...pendingDetails, ...swapDetails]);
  const summary = summariseMempool(unconfirmed, own);
  for (const i of summary.arriving) {
    const e = entryOf(i.asset, i.ticker, i.decimals);
    e.pendingIn += i.amount;
    if (i.shared) e.pendingSwap += i.amount;
  }
  for (const i of summary.coins) {
    // Confirmed between the two answers: already counted above.
    if (listed.has(`${i.txid}:${i.vout}`)) continue;
    const e = entryOf(i.asset, i.ticker, i.decimals);
    if (frozenPairs.has(`${i.asset}|${i.address}`)) e.frozen += i.amount;
    else e.spendable += i.amount;
    e.pendingOut = e.pendingOut > i.amount ? e.pendingOut - i.amount : 0n;
  }

  // Activity: the newest transactions of the histories, after the unconfirmed ones.
  const heights = new Map<string, number>();
  for (const u of scanned.used) {
    for (const h of u.history) {
      readTxid(h.txid, 'a history entry');
      const height =
        h.height === null || h.height === undefined
          ? Number.MAX_SAFE_INTEGER
          : noteConfirmed(ctx, h.height, tipHeight, 'a transaction');
      heights.set(h.txid, Math.max(heights.get(h.txid) ?? -1, height));
    }
  }
  const limit = options.activityLimit ?? DEFAULT_ACTIVITY_LIMIT;
  const newest = [...heights.entries()]
    .sort((x, y) => y[1] - x[1])
    .slice(0, Math.max(0, limit))
    .map(([id]) => id);
  const fetched = await runBounded(newest, async (id) => {
    try {
      return await txDetail(ctx, client, id);
    } catch (e) {
      // A detail that did not come is skipped; one that lies is not.
      if (isWalletError(e, 'node-fault')) throw e;
      return undefined;
    }
  });
  const txs = [
    ...unconfirmed.filter((t) => !heights.has(t.txid)),
    ...fetched.filter((t): t is TxDetailJson => t !== undefined),
  ].map(copyDetail);
  fillInputs(txs);
  let activity = txs.map((t) => activityEntry(t, own, tipHeight, network));
  markProtectionMoves(ctx, account, activity);
  activity.sort(newestFirst);

  // The private side never fails a run.
  let priv: unknown;
  const ext = extensions(ctx);
  if (ext.privateBalance) {
    try {
      priv = await ext.privateBalance(client, account, tipHeight);
    } catch {
      priv = undefined;
    }
  }
  if (ext.mergePrivate) {
    try {
      activity = await ext.mergePrivate(client, account, activity, own, txs, tipHeight);
    } catch {
      // the public activity stands alone
    }
  }

  await rememberRecipients(ctx, txs, own);

  const balances = [...entries.values()];
  for (const b of balances) b.total = b.spendable + b.pendingIn;
  if (!entries.has(NATIVE_HEX)) balances.push(emptyEntry(NATIVE_HEX, 'CRVN', 8));
  await labelAssets(ctx, client, balances, activity);
  sortBalances(balances);
  if (ext.annotateRecalls) {
    try {
      await ext.annotateRecalls(client, account, activity, txs);
    } catch {
      // entries stay unannotated
    }
  }
  for (const a of activity) {
    const r = a.recall as
      | { role?: string; open?: boolean; asset?: string; amount?: bigint; ticker?: string | null; decimals?: number }
      | undefined;
    if (!r || r.role !== 'incoming' || !r.open || typeof r.amount !== 'bigint' || !r.asset) continue;
    let e = balances.find((b) => b.asset === r.asset);
    if (!e) {
      e = emptyEntry(r.asset, r.ticker ?? null, r.decimals ?? 0);
      balances.push(e);
    }
    e.recallIn = (e.recallIn ?? 0n) + r.amount;
  }

  await accountsFound;
  const result: SyncResult = {
    network,
    account,
    tipHeight,
    balances,
    activity,
    receiveAddress: currentReceiveAddress(ctx, account, last),
    syncedAt: ctx.scheduler.now(),
    ...(priv !== undefined ? { private: priv } : {}),
  };
  ctx.lastResults.set(key, result);
  mem.coinSets.set(key, coinSet);
  void saveSnapshot(ctx, result);
  mem.syncedAt.set(key, { tip: String(chain.tip), height: chain.height, at: ctx.scheduler.now() });
  if (!changed) mem.fullAt.set(key, ctx.scheduler.now());
  ctx.events.emit('sync', result);
  scheduleAutoClaim(ctx, client, account, tipHeight);
  return result;
}

// Money the account moves into one of its own protections stays the
// person's: such an entry is a move into protection that names it, not a
// payment away.
function markProtectionMoves(ctx: WalletContext, account: number, activity: ActivityEntry[]): void {
  const s = state(ctx);
  type Kept = { id?: unknown; label?: unknown; address?: unknown; account?: unknown };
  const all = (s.protections ?? {}) as Record<string, Kept[] | undefined>;
  const mine = (all[s.network] ?? []).filter(
    (p) => p && p.account === account && typeof p.address === 'string' && typeof p.id === 'string',
  );
  if (mine.length === 0) return;
  const byAddress = new Map(mine.map((p) => [p.address as string, p]));
  for (const e of activity) {
    if (e.category !== 'sent' || e.counterparties.length === 0) continue;
    const into = e.counterparties.map((a) => byAddress.get(a));
    const first = into[0];
    if (!first || into.some((p) => p === undefined)) continue;
    e.category = 'protect';
    e.protection = { id: first.id as string, label: String(first.label ?? '') };
  }
}

// Locked, the wallet cannot derive the address after the last one used; the
// run still reports what it has rather than failing.
function currentReceiveAddress(ctx: WalletContext, account: number, last: SyncResult | undefined): string {
  try {
    return receiveAddress(ctx, account);
  } catch (e) {
    if (!isWalletError(e, 'locked')) throw e;
    if (last?.receiveAddress) return last.receiveAddress;
    const cached = activeCache(ctx, account)?.receive ?? [];
    return cached.length > 0 ? addressOf(ctx, cached[cached.length - 1]!) : '';
  }
}

function copyDetail(t: TxDetailJson): TxDetailJson {
  return { ...t, inputs: (t.inputs ?? []).map((i) => ({ ...i })), outputs: t.outputs ?? [] };
}

function dedupe(txs: TxDetailJson[]): TxDetailJson[] {
  const m = new Map<string, TxDetailJson>();
  for (const t of txs) m.set(t.txid, t);
  return [...m.values()];
}

function newestFirst(a: ActivityEntry, b: ActivityEntry): number {
  const ha = a.status === 'pending' ? Number.MAX_SAFE_INTEGER : (a.height ?? 0);
  const hb = b.status === 'pending' ? Number.MAX_SAFE_INTEGER : (b.height ?? 0);
  return hb - ha;
}

const collator = new Intl.Collator();

export function sortBalances(list: BalanceEntry[]): void {
  list.sort((a, b) => {
    if (a.asset === NATIVE_HEX) return -1;
    if (b.asset === NATIVE_HEX) return 1;
    return collator.compare(a.ticker ?? a.asset, b.ticker ?? b.asset);
  });
}

// The addresses whose mempool a run reads: each one with history and every
// one the wallet handed out, so that a transaction back from a taken-back
// block is seen on both sides.
function mempoolAddresses(ctx: WalletContext, account: number, scanned: ScanResult): string[] {
  const out = new Set<string>();
  try {
    out.add(receiveAddress(ctx, account));
  } catch {
    // locked before the first derivation: the used ones still count
  }
  for (const u of scanned.used) out.add(u.address);
  const cache = activeCache(ctx, account);
  const u = usage(ctx, account);
  const lastReceive = Math.max(u.receiveNext, u.lastUsedReceive + 1);
  const lastChange = Math.max(u.changeNext - 1, u.lastUsedChange);
  (cache?.receive ?? []).slice(0, lastReceive + 1).forEach((k) => out.add(addressOf(ctx, k)));
  (cache?.change ?? []).slice(0, lastChange + 1).forEach((k) => out.add(addressOf(ctx, k)));
  return [...out];
}

// The transaction ids in the mempool of one address; none when the node fails to answer.
async function mempoolTxids(ctx: WalletContext, client: Client, address: string): Promise<string[]> {
  try {
    const r = await getAddressMempool(limited(ctx, client), { address });
    return (r.items ?? []).map((i) => i.txid).filter(isTxid);
  } catch {
    return [];
  }
}

// `early`: answers for some of the addresses, asked for during the scan.
// Returns the lock keys of the account that the transactions it found spend
// from, or nothing when one of them could not be read.
async function checkMempool(
  ctx: WalletContext,
  client: Client,
  account: number,
  scanned: ScanResult,
  only?: ReadonlySet<string>,
  early?: ReadonlyMap<string, Promise<string[]>>,
): Promise<Set<string> | undefined> {
  let addresses = mempoolAddresses(ctx, account, scanned);
  if (only) {
    const wanted = new Set([...only].map((k) => addressOf(ctx, k)));
    addresses = addresses.filter((a, i) => i === 0 || wanted.has(a));
  }
  const found = await runBounded(addresses, (address) => early?.get(address) ?? mempoolTxids(ctx, client, address));
  const ids = [...new Set(found.flat())];
  const spentFrom = new Set<string>();
  if (ids.length === 0) return spentFrom;
  const s = state(ctx);
  const known = new Set(((s.pending[s.network] ?? []) as PendingTx[]).map((p) => p.txid));
  const fresh = ids.filter((id) => !known.has(id));
  if (fresh.length === 0) return spentFrom;
  const own = ownAddresses(ctx, account);
  const now = ctx.scheduler.now();
  const read = await runBounded(fresh, (txid) => foundRecord(ctx, client, txid, account, own, now));
  let unread = false;
  for (const f of read) {
    if (!f.spentFrom) unread = true;
    for (const k of f.spentFrom ?? []) spentFrom.add(k);
  }
  await ctx.store
    .update((st) => {
      const list = (st.pending[st.network] ??= []) as PendingTx[];
      const there = new Set(list.map((p) => p.txid));
      for (const { record } of read) if (!there.has(record.txid)) list.push(record);
    })
    .catch(() => undefined);
  return unread ? undefined : spentFrom;
}

// A transaction found on the node: one that spends the wallet's coins is its
// own outgoing payment, kept with its signed form so that it can be sent
// again; any other only pays the wallet. With it, the lock keys of the
// account's addresses it spends from, or nothing when it could not be read.
async function foundRecord(
  ctx: WalletContext,
  client: Client,
  txid: string,
  account: number,
  own: ReadonlySet<string>,
  now: number,
): Promise<{ record: PendingTx; spentFrom?: string[] }> {
  const incoming: PendingTx = { txid, hex: '', spent: [], kind: 'incoming', account, createdAt: now };
  let d: TxDetailJson;
  try {
    d = await txDetail(ctx, client, txid, { fresh: true });
  } catch {
    // unread: counted as arriving until the next run reads it
    return { record: incoming };
  }
  const mine = (d.inputs ?? []).flatMap((i) =>
    typeof i.address === 'string' && own.has(i.address) ? [i.address] : [],
  );
  const spentFrom = mine.flatMap((a) => lockOfAddressText(ctx, a) ?? []);
  if (mine.length === 0) return { record: incoming, spentFrom };
  try {
    const raw = await getRawTx(limited(ctx, client), { txid });
    const spent: PendingTx['spent'] = [];
    for (const i of d.inputs ?? []) {
      const lock = typeof i.address === 'string' ? lockOfAddressText(ctx, i.address) : undefined;
      // An input the wallet cannot name leaves the list empty: what reads it
      // falls back on the node's detail.
      if (lock === undefined || i.amount === undefined) {
        spent.length = 0;
        break;
      }
      spent.push({ asset: String(i.asset ?? NATIVE_HEX), amount: String(i.amount), lock });
    }
    return { record: { txid, hex: raw.hex, spent, kind: 'outgoing', account, createdAt: now }, spentFrom };
  } catch {
    // its signed form unread: counted as arriving until the next run reads it
    return { record: incoming, spentFrom };
  }
}

// The pending transactions of the account, still unconfirmed ones kept.
async function followPending(ctx: WalletContext, client: Client, account: number): Promise<TxDetailJson[]> {
  const s = state(ctx);
  const all = (s.pending[s.network] ?? []) as PendingTx[];
  const mine = new Map<string, PendingTx>();
  for (const p of all) if (p && p.account === account) mine.set(p.txid, p);
  const settled = new Set<string>();
  const outcome = await runBounded([...mine.values()], async (p) => {
    if (!isTxid(p.txid)) return { keep: false as const };
    try {
      const d = await txDetail(ctx, client, p.txid, { fresh: true });
      if (p.unclear) settled.add(p.txid);
      return isUnconfirmed(d) ? { keep: true as const, detail: d } : { keep: false as const };
    } catch (e) {
      if (!isNotFound(e)) return { keep: true as const };
      if (!p.unclear || !p.hex) return { keep: false as const };
      // The node never had it, or let it go: the very same transaction again.
      try {
        await broadcastTx(limited(ctx, client), { tx: p.hex });
        settled.add(p.txid);
        return { keep: true as const };
      } catch (again) {
        const o = broadcastOutcome(again);
        if (o === 'sent') settled.add(p.txid);
        return { keep: o !== 'refused' };
      }
    }
  });
  const kept = new Set<string>();
  const details: TxDetailJson[] = [];
  [...mine.values()].forEach((p, i) => {
    const o = outcome[i]!;
    if (!o.keep) return;
    kept.add(p.txid);
    if ('detail' in o && o.detail) details.push(o.detail);
  });
  const changed =
    all.length !==
    [...mine.values()].filter((p) => kept.has(p.txid)).length + all.filter((p) => !p || p.account !== account).length;
  if (changed || settled.size > 0) {
    await ctx.store.update((st) => {
      const list = (st.pending[st.network] ?? []) as PendingTx[];
      const others = list.filter((p) => !p || p.account !== account);
      const still = list
        .filter((p) => p && p.account === account && kept.has(p.txid))
        .map((p) => {
          if (!settled.has(p.txid)) return p;
          const { unclear: _unclear, ...rest } = p;
          return rest;
        });
      st.pending[st.network] = [...others, ...still];
    });
  }
  return details;
}

async function rememberRecipients(
  ctx: WalletContext,
  txs: readonly TxDetailJson[],
  own: ReadonlySet<string>,
): Promise<void> {
  const s = state(ctx);
  const known = new Set(s.knownRecipients[s.network] ?? []);
  const added: string[] = [];
  for (const t of txs) {
    if (!(t.inputs ?? []).some((i) => typeof i.address === 'string' && own.has(i.address))) continue;
    for (const o of t.outputs ?? []) {
      if (typeof o.address !== 'string' || own.has(o.address)) continue;
      let key: string;
      try {
        key = lockKey(parseAddress(o.address, s.network).lock);
      } catch {
        continue;
      }
      if (!known.has(key)) {
        known.add(key);
        added.push(key);
      }
    }
  }
  if (added.length === 0) return;
  await ctx.store.update((st) => {
    st.knownRecipients[st.network] = [...(st.knownRecipients[st.network] ?? []), ...added];
  });
}

// ---- what new blocks can have changed

export const QUICK_MAX_BLOCKS = 6;
// However quiet the chain, a run reads every address at least this often.
export const FULL_RUN_MS = 600_000;

// The lock keys of the account whose coins or history may differ from the
// last run's, or nothing when the run must read every address: no new block
// (a run on the same tip is asked for because something else changed), a
// chain that no longer holds the last tip (a block taken back), more blocks or
// transactions than addresses to read, or a last full run long ago. Touched
// are the addresses that the new blocks' transactions pay or spend from,
// those of the account's unconfirmed transactions, and those whose last
// answer could age without a transaction of theirs: unconfirmed history,
// coins spent in the mempool, immature coins and issued coins (an issuer may
// freeze them).
async function changedSince(
  ctx: WalletContext,
  client: Client,
  account: number,
  seen: { tip: string; height: number },
  chain: { tip: string; height: number },
  prev: ScanResult,
  prevCoins: ReadonlyMap<string, AddressCoins>,
): Promise<Set<string> | undefined> {
  const key = keyOf(ctx, account);
  const fullAt = memory(ctx).fullAt.get(key);
  if (fullAt === undefined || ctx.scheduler.now() - fullAt >= FULL_RUN_MS) return undefined;
  const blocks = chain.height - seen.height;
  if (blocks <= 0 || blocks > QUICK_MAX_BLOCKS) return undefined;
  // A block that came while the last run read the addresses shows in some of
  // its answers; taken back since, it is gone without a trace in the blocks
  // read here, and nothing says which of the answers it shaped.
  const above = (h: unknown) => typeof h === 'number' && h > seen.height;
  if (prev.used.some((u) => u.history.some((h) => above(h.height)))) return undefined;
  for (const a of prevCoins.values()) if (a.utxos.some((u) => above(u.height))) return undefined;
  const c = limited(ctx, client);
  const budget = prev.used.length + ctx.gapLimit;
  const txids: string[] = [];
  let parent = seen.tip;
  for (let h = seen.height + 1; h <= chain.height; h++) {
    const b = (await getBlock(c, { id: h, txs: true, limit: budget + 1 })) as Record<string, unknown> & BlockTxs;
    if (b.prev !== parent || typeof b.hash !== 'string' || (b.txs_next !== null && b.txs_next !== undefined))
      return undefined;
    // A block that lists fewer transactions than it counts hides some.
    const listed = b.txs ?? [];
    if (b.tx_count !== undefined && b.tx_count !== listed.length) return undefined;
    parent = b.hash;
    for (const t of listed) txids.push(readTxid(t.txid, 'a block transaction'));
    if (txids.length > budget) return undefined;
  }
  if (parent !== String(chain.tip)) return undefined;

  const changed = new Set<string>();
  const mine = (address: unknown) => {
    if (typeof address !== 'string') return;
    const k = lockOfAddressText(ctx, address);
    if (k !== undefined && ctx.lockIndex.get(k)?.account === account) changed.add(k);
  };
  const s = state(ctx);
  const pending = ((s.pending[s.network] ?? []) as PendingTx[]).filter((p) => p && p.account === account);
  for (const p of pending) for (const x of p.spent ?? []) changed.add(x.lock);
  const ids = [...new Set([...txids, ...pending.filter((p) => (p.spent ?? []).length === 0).map((p) => p.txid)])];
  const details = await runBounded(ids.filter(isTxid), (id) => txDetail(ctx, client, id));
  for (const d of details) {
    for (const i of d.inputs ?? []) mine(i.address);
    for (const o of d.outputs ?? []) mine(o.address);
  }
  for (const u of prev.used)
    if (u.history.some((h) => h.height === null || h.height === undefined)) changed.add(u.lock);
  for (const [lock, a] of prevCoins) {
    if (a.frozenAssets.size > 0) changed.add(lock);
    for (const u of a.utxos) {
      if (u.mature === false || u.spent_in_mempool === true || String(u.asset ?? NATIVE_HEX) !== NATIVE_HEX) {
        changed.add(lock);
        break;
      }
    }
  }
  return changed;
}

// ---- the scan

export async function scan(
  ctx: WalletContext,
  client: Client,
  account: number,
  reuse?: ScanReuse,
  onUsed?: (u: UsedAddress) => void,
): Promise<ScanResult> {
  const c = limited(ctx, client);
  const gap = ctx.gapLimit;
  const used: UsedAddress[] = [];
  const lastUsed = { receive: -1, change: -1, payrecv: -1 };
  const looked = { receive: -1, change: -1, payrecv: -1 };
  const before = new Map((reuse?.prev.used ?? []).map((u) => [u.lock, u]));
  const chainOf = (r: LockRef) => (r.payrecv ? 'payrecv' : r.change === 1 ? 'change' : 'receive');
  const history = async (key: string, reference: LockRef) => {
    const side = chainOf(reference);
    looked[side] = Math.max(looked[side], reference.index);
    if (reuse && reference.index <= reuse.prev.looked[side] && !reuse.changed.has(key)) return before.get(key);
    const address = addressOf(ctx, key);
    const r = await getAddressTxs(c, { address, limit: HISTORY_LIMIT });
    const items = r.items ?? [];
    for (const i of items) readTxid(i.txid, 'a history entry');
    return items.length > 0 ? { address, lock: key, reference, history: items } : undefined;
  };
  const handed = usage(ctx, account);
  for (const chain of [0, 1] as const) {
    let last = -1;
    let next = 0;
    let ahead = 0;
    // Keys derived ahead past the chain's last window are not wanted.
    const done = new AbortController();
    // Every index the wallet handed out is looked at, however far its gap.
    const handedOut =
      chain === 0
        ? Math.max(handed.receiveNext, handed.lastUsedReceive)
        : Math.max(handed.changeNext - 1, handed.lastUsedChange);
    for (;;) {
      const end = Math.max(last + gap, handedOut);
      if (next > end) break;
      const held = activeCache(ctx, account);
      // Keys the state does not hold yet: a restore, or addresses past those derived.
      const deriving = ((chain === 0 ? held?.receive.length : held?.change.length) ?? 0) <= end;
      const cache = await ensureCache(
        ctx,
        account,
        chain === 0 ? Math.max(end + 1, held?.receive.length ?? 0) : (held?.receive.length ?? 0),
        chain === 1 ? Math.max(end + 1, held?.change.length ?? 0) : (held?.change.length ?? 0),
      );
      const list = (chain === 0 ? cache?.receive : cache?.change) ?? [];
      const indexes: number[] = [];
      for (let i = next; i <= end && i < list.length; i++) indexes.push(i);
      if (indexes.length === 0) break;
      // Once the chain shows history, the next windows' keys are derived
      // while the node answers for this one; keys the state already holds
      // need nothing ahead. The next window comes first; the one after it
      // only after the next account's probe, which is certain to be wanted.
      // Before any history, the receive chain's second window is derived
      // while the node answers for its first, behind everything else: the
      // workers are otherwise idle then, and a restore wants it at once.
      if (last < 0 && chain === 0 && next === 0)
        deriveAhead(ctx, account, chain, end + 1, end + 1 + gap, { last: true, signal: done.signal });
      if (last >= 0 && deriving) {
        if (ahead === 0 && chain === 0) probeAhead(ctx, account);
        const near = end + 1 + gap;
        deriveAhead(ctx, account, chain, end + 1, near, { signal: done.signal });
        deriveAhead(ctx, account, chain, Math.max(ahead, near), end + 1 + AHEAD_WINDOWS * gap, {
          last: true,
          signal: done.signal,
        });
        ahead = end + 1 + AHEAD_WINDOWS * gap;
      }
      const found = await runBounded(indexes, (i) => history(list[i]!, { account, change: chain, index: i }));
      for (const f of found) {
        if (!f) continue;
        used.push(f);
        onUsed?.(f);
        last = Math.max(last, f.reference.index);
      }
      next = indexes[indexes.length - 1]! + 1;
    }
    done.abort();
    if (chain === 0) lastUsed.receive = last;
    else lastUsed.change = last;
  }

  const mem = memory(ctx);
  const payrecv = activeCache(ctx, account)?.payrecv ?? [];
  if (state(ctx).addressKinds?.[state(ctx).network] !== 'fallback' && !ctx.vault.isLocked && payrecv.length > 0) {
    let last = -1;
    let next = 0;
    for (;;) {
      const end = last < 0 ? gap - 1 : last + PAYRECV_WINDOW_AFTER_USE;
      if (next > end) break;
      const indexes: number[] = [];
      for (let i = next; i <= end && i < payrecv.length; i++) indexes.push(i);
      if (indexes.length === 0) break;
      const found = await runBounded(indexes, (i) =>
        history(payrecv[i]!, { account, change: 0, index: i, payrecv: true }),
      );
      for (const f of found) {
        if (!f) continue;
        used.push(f);
        onUsed?.(f);
        last = Math.max(last, f.reference.index);
      }
      next = indexes[indexes.length - 1]! + 1;
    }
    lastUsed.payrecv = last;
    if (last >= 0) mem.payRecvSeen = true;
  }

  const u = usage(ctx, account);
  const raised: AddressUsage = {
    ...u,
    lastUsedReceive: Math.max(u.lastUsedReceive, lastUsed.receive),
    lastUsedChange: Math.max(u.lastUsedChange, lastUsed.change),
    receiveNext: Math.max(u.receiveNext, lastUsed.receive + 1),
    changeNext: Math.max(u.changeNext, lastUsed.change + 1),
  };
  if (lastUsed.payrecv >= 0 || u.lastUsedPayRecv !== undefined)
    raised.lastUsedPayRecv = Math.max(u.lastUsedPayRecv ?? -1, lastUsed.payrecv);
  if (JSON.stringify(raised) !== JSON.stringify(u)) await setUsage(ctx, account, raised);
  const result = { used, lastUsed, looked };
  mem.lastScan.set(keyOf(ctx, account), { scan: result, fp: fingerprint(ctx, account) });
  return result;
}

// ---- accounts found on the chain

// Accounts in order, as the gap limit does for addresses: while the last
// account has history, the next one is looked at (once per wallet object)
// and opened when any of its first addresses has history.
async function findAccounts(ctx: WalletContext, client: Client): Promise<void> {
  const mem = memory(ctx);
  for (;;) {
    if (ctx.vault.isLocked) return;
    const next = nextAccount(ctx);
    if (!next) return;
    const last = next.index - 1;
    const u = usage(ctx, last);
    if (u.lastUsedReceive < 0 && u.lastUsedChange < 0) return;
    const key = next.key;
    if (mem.probed.has(key)) return;
    mem.probed.add(key);
    if (!(await accountHasHistory(ctx, client, last + 1))) return;
    const added = await addAccount(ctx);
    await scan(ctx, client, added.index);
  }
}

// The key of the account after the last one, as findAccounts marks it probed.
function nextAccount(ctx: WalletContext): { index: number; key: string } | undefined {
  const list = state(ctx).accounts;
  if (list.length === 0 || list.length >= MAX_ACCOUNTS) return undefined;
  const index = list.reduce((m, a) => Math.max(m, a.index), -1) + 1;
  return { index, key: `${state(ctx).network}|${index}` };
}

// The last account has history, so findAccounts will look at the next one:
// its first addresses' fallback keys are derived meanwhile, behind the keys
// of the scan's next window.
function probeAhead(ctx: WalletContext, account: number): void {
  const next = nextAccount(ctx);
  if (!next || next.index !== account + 1 || memory(ctx).probed.has(next.key)) return;
  deriveAhead(ctx, next.index, 0, 0, ctx.gapLimit, { last: true });
  deriveAhead(ctx, next.index, 1, 0, ctx.gapLimit, { last: true });
}

async function accountHasHistory(ctx: WalletContext, client: Client, account: number): Promise<boolean> {
  const c = limited(ctx, client);
  const kc = keychain(ctx, account);
  const fallback = addressKind(ctx) === 'fallback';
  const network = state(ctx).network;
  const addresses: string[] = [];
  if (fallback)
    await precomputeFallback(kc, [
      [0, 0, ctx.gapLimit],
      [1, 0, ctx.gapLimit],
    ]);
  for (const chain of [0, 1])
    for (let i = 0; i < ctx.gapLimit; i++)
      addresses.push(lockToAddress(fallback ? kc.fallbackLock(i, chain) : kc.lock(i, chain), network));
  const found = await runBounded(addresses, async (address) => {
    const r = await getAddressTxs(c, { address, limit: 1 });
    return (r.items ?? []).some((i) => isTxid(i.txid));
  });
  return found.some(Boolean);
}

// ---- incoming transactions named by the event stream

export async function trackIncoming(ctx: WalletContext, client: Client, txid: string): Promise<boolean> {
  if (!isTxid(txid)) return false;
  const s = state(ctx);
  const pending = ((s.pending[s.network] ?? []) as PendingTx[]).find((p) => p?.txid === txid);
  if (pending) {
    markDirty(ctx, pending.account);
    return true;
  }
  const d = await txDetail(ctx, client, txid);
  let account: number | undefined;
  for (const a of [...(d.outputs ?? []).map((o) => o.address), ...(d.inputs ?? []).map((i) => i.address)]) {
    const ref = refOfAddress(ctx, a);
    if (ref) {
      account = ref.account;
      break;
    }
  }
  const ext = extensions(ctx);
  if (
    account === undefined &&
    typeof d.memo === 'string' &&
    /^(52434c3[12]|41475431)/.test(d.memo.toLowerCase()) &&
    ext.recallOf
  ) {
    const recall = await ext.recallOf(client, d).catch(() => undefined);
    const ref = recall?.recipientLock ? ctx.lockIndex.get(recall.recipientLock) : undefined;
    if (ref) account = ref.account;
  }
  if (account === undefined) return false;
  const acc = account;
  const now = ctx.scheduler.now();
  await ctx.store.update((st) => {
    const list = (st.pending[st.network] ??= []) as PendingTx[];
    if (!list.some((p) => p?.txid === txid))
      list.push({ txid, hex: '', spent: [], kind: 'incoming', account: acc, createdAt: now });
  });
  markDirty(ctx, acc);
  return true;
}

function lockOfAddressText(ctx: WalletContext, address: string): string | undefined {
  try {
    return lockKey(parseAddress(address, state(ctx).network).lock);
  } catch {
    return undefined;
  }
}

function refOfAddress(ctx: WalletContext, address: string | null | undefined): LockRef | undefined {
  if (typeof address !== 'string') return undefined;
  const key = lockOfAddressText(ctx, address);
  return key === undefined ? undefined : ctx.lockIndex.get(key);
}

// ---- snapshots

export function fingerprint(ctx: WalletContext, account: number): string | undefined {
  return activeCache(ctx, account)?.receive[0];
}

export function toSnapshotJson(value: unknown): string {
  return JSON.stringify(value, (_k, v: unknown) => (typeof v === 'bigint' ? { $n: v.toString() } : v));
}

export function fromSnapshotJson(text: string): unknown {
  return JSON.parse(text, (_k, v: unknown) => {
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const keys = Object.keys(v);
      const n = (v as { $n?: unknown }).$n;
      if (keys.length === 1 && typeof n === 'string' && /^-?\d+$/.test(n)) return BigInt(n);
    }
    return v;
  });
}

const SNAPSHOT_PRIVATE_MODES = new Set(['shield', 'setup']);

export async function saveSnapshot(ctx: WalletContext, result: SyncResult): Promise<void> {
  const fp = fingerprint(ctx, result.account);
  if (fp === undefined) return;
  const { private: _private, cached: _cached, ...rest } = result;
  const activity = result.activity
    .filter((a) => !a.private || SNAPSHOT_PRIVATE_MODES.has(String((a.private as { mode?: unknown }).mode)))
    .map(({ private: _p, ...a }) => a);
  try {
    await memory(ctx).storage?.set(
      snapshotKey(result.network, result.account),
      toSnapshotJson({ fp, r: { ...rest, activity } }),
    );
  } catch {
    // a snapshot only saves a first paint
  }
}

export async function loadSnapshot(ctx: WalletContext, network: NetworkName, account: number): Promise<void> {
  const key = `${network}|${account}`;
  if (ctx.lastResults.has(key)) return;
  let text: unknown;
  try {
    text = await memory(ctx).storage?.get(snapshotKey(network, account));
  } catch {
    return;
  }
  if (typeof text !== 'string') return;
  let snap: { fp?: unknown; r?: SyncResult };
  try {
    snap = fromSnapshotJson(text) as { fp?: unknown; r?: SyncResult };
  } catch {
    return;
  }
  const r = snap?.r;
  if (!r || typeof r !== 'object' || snap.fp !== fingerprint(ctx, account) || snap.fp === undefined) return;
  if (r.network !== network || r.account !== account || !Array.isArray(r.balances) || !Array.isArray(r.activity))
    return;
  if (ctx.lastResults.has(key)) return;
  ctx.lastResults.set(key, { ...r, cached: true });
}

// ---- automatic claims

export function scheduleAutoClaim(ctx: WalletContext, client: Client, account: number, tip: number): void {
  const claim = extensions(ctx).autoClaim;
  const ac = memory(ctx).autoClaim;
  const key = keyOf(ctx, account);
  if (!claim || !ctx.autoClaimRecalls || ctx.vault.isLocked || ac.running || ac.tips.get(key) === tip) return;
  ac.tips.set(key, tip);
  ac.running = true;
  void claim(client, account, tip)
    .catch(() => undefined)
    .finally(() => {
      ac.running = false;
    });
}
