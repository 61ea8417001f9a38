// Synchronisation: a run scans the account's addresses, sums its coins,
// follows the transactions it sent or expects and builds its activity. A
// run is cheap to repeat: within a minute, on the same tip and with nothing
// marked dirty, it costs one chain request.
import { parseAddress } from '../../../sdk/src/address.js';
import type { Client } from '../../../sdk/src/http.js';
import { getAddressMempool, getAddressTxs, getChain } from '../../../sdk/src/node-client.js';

import { activityEntry, fillInputs, type ActivityEntry } from './activity.js';
import { activeCache, ensureCache, lockKey, receiveAddress, setUsage, usage, addressOf } from './addresses.js';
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
  type TxDetailJson,
  type BalanceEntry,
  type UsedAddress,
} from './coins.js';
export type { BalanceEntry, UsedAddress } from './coins.js';
import { requireAccount, state, type LockRef, type WalletContext } from '../base/context.js';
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
export const MEMPOOL_CHECK_ADDRESSES = 30;
export const PAYRECV_WINDOW_AFTER_USE = 200;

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
}

// What the runs remember for the life of the wallet object.
interface SyncMemory {
  syncedAt: Map<string, { tip: string; at: number }>;
  dirty: Set<string>;
  runs: Map<number, { running?: Promise<SyncResult>; queued?: Promise<SyncResult> }>;
  lastScan: Map<number, ScanResult>;
  mempoolChecked: Set<string>;
  accepted: { minute: number; count: number };
  autoClaim: { running: boolean; tips: Map<string, number> };
  payRecvSeen: boolean;
  storage?: KeyValueStore;
}

const memories = new WeakMap<WalletContext, SyncMemory>();

export function memory(ctx: WalletContext): SyncMemory {
  let m = memories.get(ctx);
  if (!m) {
    m = {
      syncedAt: new Map(),
      dirty: new Set(),
      runs: new Map(),
      lastScan: new Map(),
      mempoolChecked: new Set(),
      accepted: { minute: -1, count: 0 },
      autoClaim: { running: false, tips: new Map() },
      payRecvSeen: false,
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
    m.dirty.clear();
    m.lastScan.clear();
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
  mem.dirty.delete(key);
  const tipHeight = Number(chain.height);

  const scanned = await scan(ctx, client, account);
  const own = ownAddresses(ctx, account);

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
  for (const a of await fetchAddressCoins(ctx, client, scanned.used)) {
    for (const f of a.frozenAssets) frozenPairs.add(`${f}|${a.used.address}`);
    for (const u of a.utxos) {
      // Unconfirmed coins come in through the mempool summary below.
      if (typeof u.height !== 'number') continue;
      listed.add(`${String(u.txid)}:${String(u.vout)}`);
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

  if (!mem.mempoolChecked.has(key)) {
    mem.mempoolChecked.add(key);
    await checkMempool(ctx, c, account, scanned);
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
      if (!isTxid(h.txid)) continue;
      const height = typeof h.height === 'number' ? h.height : Number.MAX_SAFE_INTEGER;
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
    } catch {
      return undefined;
    }
  });
  const txs = [
    ...unconfirmed.filter((t) => !heights.has(t.txid)),
    ...fetched.filter((t): t is TxDetailJson => t !== undefined),
  ].map(copyDetail);
  fillInputs(txs);
  let activity = txs.map((t) => activityEntry(t, own, tipHeight, network));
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
  void saveSnapshot(ctx, result);
  mem.syncedAt.set(key, { tip: String(chain.tip), at: ctx.scheduler.now() });
  ctx.events.emit('sync', result);
  scheduleAutoClaim(ctx, client, account, tipHeight);
  return result;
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

async function checkMempool(ctx: WalletContext, c: Client, account: number, scanned: ScanResult): Promise<void> {
  let current: string | undefined;
  try {
    current = receiveAddress(ctx, account);
  } catch {
    current = undefined;
  }
  const addresses = [...new Set([...(current ? [current] : []), ...scanned.used.map((u) => u.address)])].slice(
    0,
    MEMPOOL_CHECK_ADDRESSES,
  );
  const found = await runBounded(addresses, async (address) => {
    try {
      const r = await getAddressMempool(c, { address });
      return (r.items ?? []).map((i) => i.txid).filter(isTxid);
    } catch {
      return [];
    }
  });
  const ids = [...new Set(found.flat())];
  if (ids.length === 0) return;
  const s = state(ctx);
  const known = new Set(((s.pending[s.network] ?? []) as PendingTx[]).map((p) => p.txid));
  const fresh = ids.filter((id) => !known.has(id));
  if (fresh.length === 0) return;
  const now = ctx.scheduler.now();
  await ctx.store
    .update((st) => {
      const list = (st.pending[st.network] ??= []) as PendingTx[];
      const there = new Set(list.map((p) => p.txid));
      for (const txid of fresh)
        if (!there.has(txid)) list.push({ txid, hex: '', spent: [], kind: 'incoming', account, createdAt: now });
    })
    .catch(() => undefined);
}

// The pending transactions of the account, still unconfirmed ones kept.
async function followPending(ctx: WalletContext, client: Client, account: number): Promise<TxDetailJson[]> {
  const s = state(ctx);
  const all = (s.pending[s.network] ?? []) as PendingTx[];
  const mine = new Map<string, PendingTx>();
  for (const p of all) if (p && p.account === account) mine.set(p.txid, p);
  const outcome = await runBounded([...mine.values()], async (p) => {
    if (!isTxid(p.txid)) return { keep: false as const };
    try {
      const d = await txDetail(ctx, client, p.txid, { fresh: true });
      return isUnconfirmed(d) ? { keep: true as const, detail: d } : { keep: false as const };
    } catch (e) {
      return { keep: !isNotFound(e) };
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
  if (changed) {
    await ctx.store.update((st) => {
      const list = (st.pending[st.network] ?? []) as PendingTx[];
      const others = list.filter((p) => !p || p.account !== account);
      st.pending[st.network] = [...others, ...[...mine.values()].filter((p) => kept.has(p.txid))];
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

// ---- the scan

export async function scan(ctx: WalletContext, client: Client, account: number): Promise<ScanResult> {
  const c = limited(ctx, client);
  const gap = ctx.gapLimit;
  const used: UsedAddress[] = [];
  const lastUsed = { receive: -1, change: -1, payrecv: -1 };
  const history = async (key: string, reference: LockRef) => {
    const address = addressOf(ctx, key);
    const r = await getAddressTxs(c, { address, limit: HISTORY_LIMIT });
    const items = (r.items ?? []).filter((i) => isTxid(i.txid));
    return items.length > 0 ? { address, lock: key, reference, history: items } : undefined;
  };
  for (const chain of [0, 1] as const) {
    let last = -1;
    let next = 0;
    for (;;) {
      const end = last + gap;
      if (next > end) break;
      const held = activeCache(ctx, account);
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
      const found = await runBounded(indexes, (i) => history(list[i]!, { account, change: chain, index: i }));
      for (const f of found) {
        if (!f) continue;
        used.push(f);
        last = Math.max(last, f.reference.index);
      }
      next = indexes[indexes.length - 1]! + 1;
    }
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
  const result = { used, lastUsed };
  mem.lastScan.set(account, result);
  return result;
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

function refOfAddress(ctx: WalletContext, address: string | null | undefined): LockRef | undefined {
  if (typeof address !== 'string') return undefined;
  try {
    return ctx.lockIndex.get(lockKey(parseAddress(address, state(ctx).network).lock));
  } catch {
    return undefined;
  }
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
