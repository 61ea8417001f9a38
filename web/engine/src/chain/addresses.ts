// The wallet's own addresses without the vault: the locks of each account's
// receive and change chains, derived while unlocked and kept as hex in the
// state, and the index from lock to key reference built from them.
import { toHex } from '../../../sdk/src/bytes.js';
import { coinAddress, lockToAddress } from '../../../sdk/src/address.js';
import type { Guard } from '../../../sdk/src/guard-nodes.js';
import { encodePublicKey } from '../../../sdk/src/keys.js';
import { decodeLock, encodeLock, type Lock } from '../../../sdk/src/lock.js';
import type { Keychain } from '../../../sdk/src/keychain.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { canPrecomputeSlhRoots, loadSlhEngine, precomputeSlhRoots } from '../../../sdk/src/slh-wasm.js';
import type { TxOutput } from '../../../sdk/src/transaction.js';
import { fallbackInputBytes, multisigInputBytes } from '../../../sdk/src/tx-size.js';

import {
  accountOr,
  forgetSync,
  keychain,
  state,
  walletGeneration,
  type LockRef,
  type WalletContext,
} from '../base/context.js';
import { DEFAULT_ADDRESS_KINDS, type AddressKind } from '../base/defaults.js';
import { WalletError } from '../base/errors.js';
import { payRecvKey } from './payrecv-keys.js';
import { yieldToPage } from '../base/scheduler.js';
import type { AccountCache, AddressUsage } from '../vault/state.js';

export function lockKey(lock: Lock): string {
  return toHex(encodeLock(lock));
}

const FALLBACK_PREFIX = 'fb:';
const TICKER = /^[A-Z][A-Z0-9]{1,9}$/;
const NATIVE_ASSET_HEX = '0'.repeat(64);
// The page paints between pieces of derivation this long.
const DERIVE_SLICE_MS = 30;

export function addressKind(ctx: WalletContext): AddressKind {
  const s = state(ctx);
  return s.addressKinds?.[s.network] ?? DEFAULT_ADDRESS_KINDS[s.network];
}

const plainKey = (account: number) => String(account);
const activeKey = (ctx: WalletContext, account: number) =>
  addressKind(ctx) === 'fallback' ? FALLBACK_PREFIX + account : plainKey(account);

export function activeCache(ctx: WalletContext, account: number): AccountCache | undefined {
  return state(ctx).cache[activeKey(ctx, account)];
}

export function plainCache(ctx: WalletContext, account: number): AccountCache | undefined {
  return state(ctx).cache[plainKey(account)];
}

// ---- derivation

// One derivation at a time per wallet: a second caller waits and then finds
// the work done.
const running = new WeakMap<WalletContext, Promise<unknown>>();

function serialised<T>(ctx: WalletContext, job: () => Promise<T>): Promise<T> {
  const prev = running.get(ctx) ?? Promise.resolve();
  const run = prev.then(job, job);
  running.set(
    ctx,
    run.catch(() => undefined),
  );
  return run;
}

async function extend(
  ctx: WalletContext,
  key: string,
  account: number,
  r: number,
  c: number,
  fallback: boolean,
): Promise<AccountCache | undefined> {
  const held = state(ctx).cache[key];
  if ((held && held.receive.length >= r && held.change.length >= c) || ctx.vault.isLocked) return held;
  const copy: AccountCache = {
    ...held,
    receive: [...(held?.receive ?? [])],
    change: [...(held?.change ?? [])],
    identityPublicKey: held?.identityPublicKey ?? '',
  };
  let epoch = ctx.epoch;
  const generation = walletGeneration(ctx);
  const replaced = () => walletGeneration(ctx) !== generation;
  let kc = keychain(ctx, account);
  // Real time, not the wallet's clock: this only paces painting.
  let sliceStart = Date.now();
  const pause = async (): Promise<boolean> => {
    if (Date.now() - sliceStart < DERIVE_SLICE_MS) return true;
    await yieldToPage();
    sliceStart = Date.now();
    if (ctx.epoch === epoch) return true;
    // Locked meanwhile: what was derived before stays good; the rest waits.
    if (ctx.vault.isLocked || replaced()) return false;
    epoch = ctx.epoch;
    kc = keychain(ctx, account);
    return true;
  };
  // The page's SLH-DSA module makes fallback keys several times quicker; until
  // it loads (or where it cannot), the script implementation derives them.
  if (fallback && (r > copy.receive.length || c > copy.change.length) && (await loadSlhEngine())) {
    // And its workers compute the roots of the whole batch side by side first.
    await precomputeFallback(kc, [
      [0, copy.receive.length, r],
      [1, copy.change.length, c],
    ]);
  }
  const lockOf = (index: number, chain: number) => (fallback ? kc.fallbackLock(index, chain) : kc.lock(index, chain));
  let complete = true;
  outer: for (const [list, target, chain] of [
    [copy.receive, r, 0],
    [copy.change, c, 1],
  ] as const) {
    while (list.length < target) {
      if (!(await pause())) {
        complete = false;
        break outer;
      }
      list.push(lockKey(lockOf(list.length, chain)));
    }
  }
  // Replaced or removed meanwhile: nothing derived here is this wallet's.
  if (replaced()) return state(ctx).cache[key];
  if (complete && !copy.identityPublicKey) copy.identityPublicKey = toHex(encodePublicKey(kc.publicKey(0, 0)));
  if (
    copy.receive.length === (held?.receive.length ?? 0) &&
    copy.change.length === (held?.change.length ?? 0) &&
    held &&
    copy.identityPublicKey === held.identityPublicKey
  ) {
    return held;
  }
  const write = ctx.store.update((s) => {
    s.cache[key] = copy;
  });
  rebuildLockIndex(ctx);
  await write;
  return copy;
}

// Has the page's workers compute the roots of the fallback keys of each
// (chain, from, to) range, those not derived yet; with `ahead` or `last`, for
// later (precomputeSlhRoots), and not awaited.
export function precomputeFallback(
  kc: Keychain,
  ranges: readonly (readonly [chain: number, from: number, to: number])[],
  options: Parameters<typeof precomputeSlhRoots>[1] = {},
): Promise<void> {
  const pairs: Uint8Array[] = [];
  if (!canPrecomputeSlhRoots()) return Promise.resolve();
  for (const [chain, from, to] of ranges)
    for (let i = from; i < to; i++) {
      const p = kc.fallbackRootPair(i, chain);
      if (p) pairs.push(p);
    }
  // The pairs are copied before the call returns.
  const done = precomputeSlhRoots(pairs, options);
  for (const p of pairs) p.fill(0);
  return done;
}

// Starts on the workers the fallback keys [from, to) of an account's chain
// that a scan will want next, when the wallet uses fallback addresses: behind
// the keys wanted now, or with `last` behind every other; those not started
// when `signal` aborts are dropped.
export function deriveAhead(
  ctx: WalletContext,
  account: number,
  chain: 0 | 1,
  from: number,
  to: number,
  options: { last?: boolean; signal?: AbortSignal } = {},
): void {
  if (addressKind(ctx) !== 'fallback' || ctx.vault.isLocked) return;
  const held = activeCache(ctx, account);
  const have = (chain === 0 ? held?.receive.length : held?.change.length) ?? 0;
  void precomputeFallback(keychain(ctx, account), [[chain, Math.max(from, have), to]], { ...options, ahead: true });
}

// The plain cache of an account: public-key-hash locks, whatever the kind.
export function ensurePlain(
  ctx: WalletContext,
  account: number,
  r: number,
  c: number,
): Promise<AccountCache | undefined> {
  return serialised(ctx, () => extend(ctx, plainKey(account), account, r, c, false));
}

// The active cache of an account with at least r receive and c change locks,
// as far as the vault allows; locked, it is returned as it is (or absent).
export function ensureCache(
  ctx: WalletContext,
  account: number,
  r: number,
  c: number,
): Promise<AccountCache | undefined> {
  return serialised(ctx, async () => {
    const fallback = addressKind(ctx) === 'fallback';
    if (fallback && !ctx.vault.isLocked && !plainCache(ctx, account)) {
      // The workers start on the fallback keys while the plain ones are derived here.
      deriveAhead(ctx, account, 0, 0, r);
      deriveAhead(ctx, account, 1, 0, c);
      await extend(ctx, plainKey(account), account, ctx.gapLimit, ctx.gapLimit, false);
    }
    return extend(ctx, activeKey(ctx, account), account, r, c, fallback);
  });
}

// Caches in the state that this seed did not make (a state left from another
// phrase, as when an overwrite stops between storing the new vault and its
// state) go before anything is handed out from them. A plain cache is
// checked by its first lock and identity, from the account's first key, which
// costs one cheap key; a fallback cache is only ever made beside its plain
// cache, and goes with it, or when there is no plain cache to vouch for it.
async function dropForeignCaches(ctx: WalletContext): Promise<void> {
  if (ctx.vault.isLocked) return;
  const caches = state(ctx).cache;
  const foreign: string[] = [];
  const accounts = new Set(
    Object.keys(caches).map((k) => (k.startsWith(FALLBACK_PREFIX) ? k.slice(FALLBACK_PREFIX.length) : k)),
  );
  for (const a of accounts) {
    const account = Number(a);
    if (!Number.isInteger(account) || account < 0 || plainKey(account) !== a) continue;
    const plain = caches[a];
    let mine = false;
    if (plain?.receive?.[0] !== undefined) {
      const kc = keychain(ctx, account);
      mine =
        plain.receive[0] === lockKey(kc.lock(0, 0)) &&
        (!plain.identityPublicKey || plain.identityPublicKey === toHex(encodePublicKey(kc.publicKey(0, 0))));
      if (!mine) foreign.push(a);
    }
    if (!mine && caches[FALLBACK_PREFIX + a]) foreign.push(FALLBACK_PREFIX + a);
  }
  if (foreign.length === 0) return;
  const write = ctx.store.update((s) => {
    for (const k of foreign) delete s.cache[k];
  });
  rebuildLockIndex(ctx);
  // What was synchronised for those addresses is not this wallet's either.
  forgetSync(ctx);
  await write;
}

// Every account's first addresses; run after each unlock.
export async function deriveAll(ctx: WalletContext): Promise<void> {
  await serialised(ctx, () => dropForeignCaches(ctx));
  for (const a of [...state(ctx).accounts]) await ensureCache(ctx, a.index, ctx.gapLimit, ctx.gapLimit);
}

// ---- the lock index

export function rebuildLockIndex(ctx: WalletContext): void {
  ctx.lockIndex.clear();
  for (const [key, cache] of Object.entries(state(ctx).cache)) {
    const fallback = key.startsWith(FALLBACK_PREFIX);
    const account = Number(fallback ? key.slice(FALLBACK_PREFIX.length) : key);
    if (!Number.isInteger(account) || !cache) continue;
    const mark = fallback ? { fallback: true as const } : {};
    (cache.receive ?? []).forEach((k, index) => ctx.lockIndex.set(k, { account, change: 0, index, ...mark }));
    (cache.change ?? []).forEach((k, index) => ctx.lockIndex.set(k, { account, change: 1, index, ...mark }));
    if (!fallback) {
      (cache.payrecv ?? []).forEach((k, index) => ctx.lockIndex.set(k, { account, change: 0, index, payrecv: true }));
    }
  }
}

export function ownLocks(ctx: WalletContext, account?: number): Set<string> {
  const out = new Set<string>();
  for (const [k, ref] of ctx.lockIndex) if (account === undefined || ref.account === account) out.add(k);
  return out;
}

export function addressOf(ctx: WalletContext, key: string): string {
  return lockToAddress(decodeLock(key), state(ctx).network);
}

// ---- usage

const DEFAULT_USAGE: Readonly<AddressUsage> = Object.freeze({
  lastUsedReceive: -1,
  lastUsedChange: -1,
  receiveNext: 0,
  changeNext: 0,
});

export function usage(ctx: WalletContext, account: number): AddressUsage {
  const s = state(ctx);
  return { ...DEFAULT_USAGE, ...s.usage[s.network]?.[String(account)] };
}

export function setUsage(ctx: WalletContext, account: number, u: AddressUsage): Promise<void> {
  return ctx.store.update((s) => {
    const net = (s.usage[s.network] ??= {});
    net[String(account)] = { ...u };
  });
}

// ---- receive and change addresses

export function receiveAddress(ctx: WalletContext, account?: number): string {
  return addressOf(ctx, receiveLockKey(ctx, accountOr(ctx, account)));
}

export async function newReceiveAddress(ctx: WalletContext, account?: number): Promise<string> {
  const a = accountOr(ctx, account);
  const u = usage(ctx, a);
  const n = Math.max(u.receiveNext, u.lastUsedReceive + 1) + 1;
  if (n > u.lastUsedReceive + ctx.gapLimit) {
    throw new WalletError('gap-limit', `${ctx.gapLimit} unused addresses already; use one first`);
  }
  const change = activeCache(ctx, a)?.change.length || ctx.gapLimit;
  const cache = await ensureCache(ctx, a, n + ctx.gapLimit, change);
  if (!cache || cache.receive.length <= n)
    throw new WalletError('locked', 'unlock the wallet to derive more addresses');
  await setUsage(ctx, a, { ...usage(ctx, a), receiveNext: n });
  return receiveAddress(ctx, a);
}

export async function freshChange(ctx: WalletContext, account?: number): Promise<{ lock: Lock; index: number }> {
  const a = accountOr(ctx, account);
  const u = usage(ctx, a);
  // Never more than the gap limit past the last change with history: a
  // restore scans that far and no further, so a coin beyond it would be lost.
  const n = Math.min(Math.max(u.changeNext, u.lastUsedChange + 1), u.lastUsedChange + ctx.gapLimit);
  const receive = activeCache(ctx, a)?.receive.length || ctx.gapLimit;
  const cache = await ensureCache(ctx, a, receive, n + ctx.gapLimit);
  const key = cache?.change[n];
  if (key === undefined) throw new WalletError('locked', 'unlock the wallet to derive a change address');
  return { lock: decodeLock(key), index: n };
}

export function coinReceiveAddress(ctx: WalletContext, ticker: string, account?: number): string {
  const lock = decodeLock(receiveLockKey(ctx, accountOr(ctx, account)));
  return coinAddress(lock, ticker, state(ctx).network);
}

// The current receive index: past the last used one and what was handed out.
function receiveLockKey(ctx: WalletContext, account: number): string {
  const u = usage(ctx, account);
  const key = activeCache(ctx, account)?.receive[Math.max(u.receiveNext, u.lastUsedReceive + 1)];
  if (key === undefined) throw new WalletError('locked', 'unlock the wallet to derive more addresses');
  return key;
}

export function identity(ctx: WalletContext, account?: number): { address: string; publicKey: string } {
  const a = accountOr(ctx, account);
  const cache = plainCache(ctx, a);
  const first = cache?.receive[0];
  if (!cache || first === undefined) throw new WalletError('locked', 'unlock the wallet once to derive this account');
  return { address: addressOf(ctx, first), publicKey: cache.identityPublicKey };
}

interface BalanceLike {
  asset?: string;
  ticker?: string | null;
}
interface CoinPrefsLike {
  shown?: string[];
  hidden?: string[];
  tickers?: Record<string, string>;
}

// "CRVN", then the tickers of the account's issued coins the screens offer.
export function receiveTickers(ctx: WalletContext, account?: number): string[] {
  const a = accountOr(ctx, account);
  const s = state(ctx);
  const prefs = (s.coinPrefs[s.network] ?? {}) as CoinPrefsLike;
  const hidden = new Set(prefs.hidden ?? []);
  const found = new Set<string>();
  const last = ctx.lastResults.get(`${s.network}|${a}`) as { balances?: BalanceLike[] } | undefined;
  for (const b of last?.balances ?? []) {
    if (!b.asset || b.asset === NATIVE_ASSET_HEX || hidden.has(b.asset)) continue;
    if (typeof b.ticker === 'string' && TICKER.test(b.ticker)) found.add(b.ticker);
  }
  for (const asset of prefs.shown ?? []) {
    const t = prefs.tickers?.[asset];
    if (typeof t === 'string' && TICKER.test(t)) found.add(t);
  }
  return ['CRVN', ...[...found].filter((t) => t !== 'CRVN').sort()];
}

export async function setAddressKind(ctx: WalletContext, kind: AddressKind): Promise<void> {
  if (kind !== 'key' && kind !== 'fallback') throw new RangeError(`unknown address kind ${String(kind)}`);
  if (addressKind(ctx) === kind) return;
  const s = state(ctx);
  const used = Object.values(s.usage[s.network] ?? {}).some((u) => u.lastUsedReceive >= 0 || u.lastUsedChange >= 0);
  if (used) throw new WalletError('address-kind-locked', 'this network already has used addresses of the other kind');
  await ctx.store.update((st) => {
    st.addressKinds = { ...st.addressKinds, [st.network]: kind };
  });
  await deriveAll(ctx);
  rebuildLockIndex(ctx);
  ctx.events.emit('change', { reason: 'settings' });
}

// ---- keys behind the locks

export function refKey(ctx: WalletContext, ref: LockRef): SigningKey {
  if (ref.payrecv) return payRecvKey(ctx, ref.account);
  return keychain(ctx, ref.account).key(ref.index, ref.change);
}

// The plain lock of the same key, for a fallback lock of the wallet.
export function plainLockOf(ctx: WalletContext, lock: Lock): Lock {
  const ref = ctx.lockIndex.get(lockKey(lock));
  if (!ref?.fallback) return lock;
  const cache = plainCache(ctx, ref.account);
  const key = (ref.change === 0 ? cache?.receive : cache?.change)?.[ref.index];
  if (key !== undefined) return decodeLock(key);
  return keychain(ctx, ref.account).lock(ref.index, ref.change);
}

export function fallbackGuards(ctx: WalletContext, spent: readonly Pick<TxOutput, 'lock'>[]): Guard[] {
  const out: Guard[] = [];
  for (const o of spent) {
    const ref = ctx.lockIndex.get(lockKey(o.lock));
    if (ref?.fallback) out.push(keychain(ctx, ref.account).fallbackGuard(ref.index, ref.change));
  }
  return out;
}

// The input size coin selection should assume for this wallet's coins.
export function inputBytesOpt(ctx: WalletContext): number | undefined {
  const s = state(ctx);
  const fallback = addressKind(ctx) === 'fallback' ? fallbackInputBytes() : undefined;
  const seenPayRecv = Object.values(s.usage[s.network] ?? {}).some((u) => (u.lastUsedPayRecv ?? -1) >= 0);
  const payrecv = seenPayRecv ? multisigInputBytes(1, 1) + 40 : undefined;
  if (fallback === undefined) return payrecv;
  if (payrecv === undefined) return fallback;
  return Math.max(fallback, payrecv);
}
