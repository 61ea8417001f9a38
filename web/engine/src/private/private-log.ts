// The private activity log: what the wallet did and received privately, kept
// per network and account in the wallet state, sealed with a key made from
// the account's receive key so that the plain state file shows none of it.
// At every synchronisation it is merged into the activity list.
import { lockToAddress } from '../../../sdk/src/address.js';
import { fromBase64, toBase64, toHex, utf8Decode, utf8Encode, concatBytes } from '../../../sdk/src/bytes.js';
import { CONF_LOCK_KIND, CONF_MAGIC, findConfidentialSection, isPoolLock } from '../../../sdk/src/conf/index.js';
import type { Client } from '../../../sdk/src/http.js';
import { lockEquals, LockKind, type Lock } from '../../../sdk/src/lock.js';
import { getAsset, getRawTx } from '../../../sdk/src/node-client.js';
import type { Transaction } from '../../../sdk/src/transaction.js';

import { state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import type { ActivityChange, ActivityEntry } from '../base/records.js';
import { accountId, gate, privKey } from './private-keys.js';
import type { VaultCrypto } from '../vault/vault-crypto.js';

export type PrivateMode = 'setup' | 'shield' | 'send' | 'unshield' | 'receive';
const MODES: readonly string[] = ['setup', 'shield', 'send', 'unshield', 'receive'];

export interface PrivateLogEntry {
  txid: string;
  mode: PrivateMode;
  amount?: string;
  to?: string;
  fee?: string;
  at: number;
  height?: number;
  asset?: string;
  ticker?: string;
  decimals?: number;
}

export interface PrivateLog {
  v: 1;
  entries: PrivateLogEntry[];
  seen: string[];
}

export interface PrivateAnnotation {
  mode: PrivateMode;
  amount?: string;
  to?: string;
  asset?: string;
  ticker?: string;
  decimals?: number;
}

export const emptyLog = (): PrivateLog => ({ v: 1, entries: [], seen: [] });

const NATIVE_HEX = '0'.repeat(64);
const IV_BYTES = 12;
const AAD_PREFIX = 'corvane-wallet/private-activity|';
const MAGIC_HEX = toHex(CONF_MAGIC);

export const logId = accountId;

// ---- sealing

export async function sealPrivateLog(
  crypto: VaultCrypto,
  key: Uint8Array,
  id: string,
  log: PrivateLog,
): Promise<string> {
  const iv = crypto.randomBytes(IV_BYTES);
  const plain = utf8Encode(JSON.stringify(log));
  try {
    const sealed = await crypto.encrypt(key, iv, plain, utf8Encode(AAD_PREFIX + id));
    return toBase64(concatBytes(iv, sealed));
  } finally {
    plain.fill(0);
  }
}

export async function openPrivateLog(
  crypto: VaultCrypto,
  key: Uint8Array,
  id: string,
  text: unknown,
): Promise<PrivateLog> {
  if (typeof text !== 'string' || text === '') return emptyLog();
  try {
    const bytes = fromBase64(text);
    if (bytes.length <= IV_BYTES) return emptyLog();
    const plain = await crypto.decrypt(
      key,
      bytes.subarray(0, IV_BYTES),
      bytes.subarray(IV_BYTES),
      utf8Encode(AAD_PREFIX + id),
    );
    const value = JSON.parse(utf8Decode(plain)) as Partial<PrivateLog>;
    plain.fill(0);
    if (!value || value.v !== 1 || !Array.isArray(value.entries)) return emptyLog();
    const seen = Array.isArray(value.seen) ? value.seen.filter((s): s is string => typeof s === 'string') : [];
    const entries = value.entries.filter(
      (e): e is PrivateLogEntry =>
        !!e && typeof e.txid === 'string' && MODES.includes(e.mode) && typeof e.at === 'number',
    );
    return { v: 1, entries, seen };
  } catch {
    return emptyLog();
  }
}

// ---- reading and updating

const chains = new WeakMap<WalletContext, Map<string, Promise<unknown>>>();

function chainsOf(ctx: WalletContext): Map<string, Promise<unknown>> {
  let m = chains.get(ctx);
  if (!m) {
    m = new Map();
    chains.set(ctx, m);
  }
  return m;
}

function stored(ctx: WalletContext): Record<string, string> {
  const v = state(ctx).privateLog;
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

// The log key of an account on the current network; a log of another network
// is not opened from here.
function logKeyOf(ctx: WalletContext, network: string, account: number): Uint8Array {
  if (ctx.vault.isLocked) throw new WalletError('locked', 'unlock the wallet to read the private activity');
  if (network !== state(ctx).network)
    throw new RangeError(`the private log of ${network} is opened on ${network} only`);
  return privKey(ctx, account).logKey;
}

export function updatePrivateLog<T>(
  ctx: WalletContext,
  network: string,
  account: number,
  mutator: (log: PrivateLog) => T,
): Promise<T> {
  const id = logId(network, account);
  const map = chainsOf(ctx);
  const job = async () => {
    const key = logKeyOf(ctx, network, account);
    const log = await openPrivateLog(ctx.crypto, key, id, stored(ctx)[id]);
    const result = mutator(log);
    const text = await sealPrivateLog(ctx.crypto, key, id, log);
    // Locked while sealing: nothing is written under a key already dropped.
    if (ctx.vault.isLocked) throw new WalletError('locked', 'the wallet locked before the private activity was stored');
    await ctx.store.update((s) => {
      const all = (s.privateLog && typeof s.privateLog === 'object' ? s.privateLog : {}) as Record<string, string>;
      s.privateLog = { ...all, [id]: text };
    });
    return result;
  };
  const prev = map.get(id) ?? Promise.resolve();
  const run = prev.then(job, job);
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  map.set(id, settled);
  void settled.then(() => {
    if (map.get(id) === settled) map.delete(id);
  });
  return run;
}

export async function readPrivateLog(
  ctx: WalletContext,
  network: string,
  account: number,
): Promise<PrivateLog | undefined> {
  if (ctx.vault.isLocked) return undefined;
  const id = logId(network, account);
  await chainsOf(ctx).get(id);
  if (ctx.vault.isLocked) return undefined;
  return openPrivateLog(ctx.crypto, logKeyOf(ctx, network, account), id, stored(ctx)[id]);
}

export function logPrivate(
  ctx: WalletContext,
  network: string,
  account: number,
  entry: PrivateLogEntry,
): Promise<void> {
  return updatePrivateLog(ctx, network, account, (log) => {
    if (!log.entries.some((e) => e.txid === entry.txid)) log.entries.push(entry);
  });
}

// ---- what the scans find

// A hidden coin as the scan of Part "private payments" gives it.
export interface ScannedCoin {
  txid: Uint8Array;
  index: number;
  amount: bigint;
  coin: { asset: Uint8Array; lock: Lock; height: number };
}

const seenMark = (txid: string, index: number) => `${txid}:${index}`;

interface AssetLabel {
  ticker?: string;
  decimals: number;
}

async function assetLabels(ctx: WalletContext, client: Client): Promise<(asset: string) => Promise<AssetLabel>> {
  const known = new Map<string, Promise<AssetLabel>>();
  return (asset) => {
    let p = known.get(asset);
    if (!p) {
      p = getAsset(gate(ctx, client), { idOrTicker: asset }).then(
        (a) => ({
          ...(typeof a.ticker === 'string' ? { ticker: a.ticker } : {}),
          decimals: Number.isInteger(a.decimals) ? a.decimals : 0,
        }),
        () => ({ decimals: 0 }),
      );
      known.set(asset, p);
    }
    return p;
  };
}

const paysTicket = (tx: Transaction, ticket: Lock) => tx.outputs.some((o) => lockEquals(o.lock, ticket));

export async function notePrivateReceipts(
  ctx: WalletContext,
  client: Client,
  account: number,
  coins: readonly ScannedCoin[],
): Promise<void> {
  const network = state(ctx).network;
  const log = await readPrivateLog(ctx, network, account);
  if (!log) return;
  const seen = new Set(log.seen);
  const fresh = coins.filter((c) => !seen.has(seenMark(toHex(c.txid), c.index)));
  if (fresh.length === 0) return;
  const ticket = privKey(ctx, account).ticket;
  const ours = new Map<string, Promise<boolean | undefined>>();
  const madeByUs = (txid: string): Promise<boolean | undefined> => {
    if (log.entries.some((e) => e.txid === txid && e.mode !== 'receive')) return Promise.resolve(true);
    let p = ours.get(txid);
    if (!p) {
      p = getRawTx(gate(ctx, client), { txid }).then(
        (raw) => paysTicket(raw.tx, ticket),
        () => undefined,
      );
      ours.set(txid, p);
    }
    return p;
  };
  const label = await assetLabels(ctx, client);
  const receipts = new Map<string, PrivateLogEntry>();
  const marks: string[] = [];
  const at = ctx.scheduler.now();
  for (const c of fresh) {
    const txid = toHex(c.txid);
    const own = await madeByUs(txid);
    // Unknown: the coin stays unseen and is looked at again next time.
    if (own === undefined) continue;
    marks.push(seenMark(txid, c.index));
    if (own) continue;
    const asset = toHex(c.coin.asset);
    const key = `${txid}|${asset}`;
    const held = receipts.get(key);
    if (held) {
      held.amount = (BigInt(held.amount ?? '0') + c.amount).toString();
      continue;
    }
    const entry: PrivateLogEntry = { txid, mode: 'receive', amount: c.amount.toString(), at, height: c.coin.height };
    if (asset !== NATIVE_HEX) {
      const l = await label(asset);
      entry.asset = asset;
      if (l.ticker) entry.ticker = l.ticker;
      entry.decimals = l.decimals;
    }
    receipts.set(key, entry);
  }
  if (marks.length === 0) return;
  await updatePrivateLog(ctx, network, account, (l) => {
    for (const e of receipts.values()) {
      const dup = l.entries.some(
        (x) => x.txid === e.txid && x.mode === 'receive' && (x.asset ?? NATIVE_HEX) === (e.asset ?? NATIVE_HEX),
      );
      if (!dup) l.entries.push(e);
    }
    const s = new Set(l.seen);
    for (const m of marks) s.add(m);
    l.seen = [...s];
  });
}

// The fields of the node's transaction detail read here.
export interface TxDetailLike {
  txid: string;
  status?: { confirmed?: boolean; block_height?: number | null };
  inputs?: Array<{ address?: string }>;
  outputs?: Array<{ lock?: string; burn_data?: string }>;
  fee?: bigint;
}

function mayBeConfidential(t: TxDetailLike): boolean {
  return (t.outputs ?? []).some(
    (o) =>
      o.lock === 'reserved' ||
      (o.lock === 'burn' && typeof o.burn_data === 'string' && o.burn_data.startsWith(MAGIC_HEX)),
  );
}

function addressOf(lock: Lock, network: string): string | undefined {
  try {
    return lockToAddress(lock, network);
  } catch {
    return undefined;
  }
}

export async function notePublicConfidential(
  ctx: WalletContext,
  client: Client,
  account: number,
  txs: readonly TxDetailLike[],
  own: ReadonlySet<string>,
): Promise<void> {
  const network = state(ctx).network;
  const log = await readPrivateLog(ctx, network, account);
  if (!log) return;
  const logged = new Set(log.entries.map((e) => e.txid));
  const seen = new Set(log.seen);
  const todo = txs.filter((t) => !logged.has(t.txid) && !seen.has(`tx:${t.txid}`) && mayBeConfidential(t));
  if (todo.length === 0) return;
  const ticket = privKey(ctx, account).ticket;
  const entries: PrivateLogEntry[] = [];
  const marks: string[] = [];
  const at = ctx.scheduler.now();
  for (const t of todo) {
    let tx: Transaction;
    try {
      tx = (await getRawTx(gate(ctx, client), { txid: t.txid })).tx;
    } catch {
      continue;
    }
    marks.push(`tx:${t.txid}`);
    const ticketOut = tx.outputs.find((o) => lockEquals(o.lock, ticket));
    if (!ticketOut) continue;
    const ownInput = (t.inputs ?? []).some((i) => typeof i.address === 'string' && own.has(i.address));
    const base: Omit<PrivateLogEntry, 'mode'> = {
      txid: t.txid,
      at,
      ...(t.fee !== undefined && ownInput ? { fee: t.fee.toString() } : {}),
      ...(t.status?.confirmed && typeof t.status.block_height === 'number' ? { height: t.status.block_height } : {}),
    };
    const hasSection = tx.outputs.some(
      (o) =>
        o.lock.kind === LockKind.BURN &&
        o.lock.payload.length >= 4 &&
        toHex(o.lock.payload.subarray(0, 4)) === MAGIC_HEX,
    );
    if (!hasSection) {
      if (ownInput) entries.push({ ...base, mode: 'setup', amount: ticketOut.amount.toString() });
      continue;
    }
    const into = new Map<string, bigint>();
    const out = new Map<string, bigint>();
    const order: string[] = [];
    const add = (m: Map<string, bigint>, asset: string, v: bigint) => {
      if (!order.includes(asset)) order.push(asset);
      m.set(asset, (m.get(asset) ?? 0n) + v);
    };
    for (const o of tx.outputs) if (isPoolLock(o.lock)) add(into, toHex(o.asset), o.amount);
    for (const input of tx.inputs) {
      try {
        const prev = (await getRawTx(gate(ctx, client), { txid: toHex(input.prevout.txid) })).tx.outputs[
          input.prevout.vout
        ];
        if (prev && isPoolLock(prev.lock)) add(out, toHex(prev.asset), prev.amount);
      } catch {
        // an input whose transaction cannot be read does not count
      }
    }
    const section = findConfidentialSection(tx);
    const asset =
      order.find((a) => (into.get(a) ?? 0n) !== (out.get(a) ?? 0n)) ??
      order[0] ??
      (section?.outputs[0] ? toHex(section.outputs[0].asset) : NATIVE_HEX);
    const inSum = into.get(asset) ?? 0n;
    const outSum = out.get(asset) ?? 0n;
    const assetFields = asset !== NATIVE_HEX ? { asset } : {};
    if (outSum === 0n && inSum > 0n) {
      entries.push({ ...base, ...assetFields, mode: 'shield', amount: inSum.toString() });
    } else if (outSum > inSum) {
      let to: string | undefined;
      for (const o of tx.outputs) {
        if (toHex(o.asset) !== asset || o.lock.kind === CONF_LOCK_KIND || o.lock.kind === LockKind.BURN) continue;
        const a = addressOf(o.lock, network);
        if (a && !own.has(a)) {
          to = a;
          break;
        }
      }
      if (!to) {
        for (const o of tx.outputs) {
          if (toHex(o.asset) !== asset || o.amount <= 0n) continue;
          const a = addressOf(o.lock, network);
          if (a && own.has(a)) {
            to = a;
            break;
          }
        }
      }
      entries.push({
        ...base,
        ...assetFields,
        mode: 'unshield',
        amount: (outSum - inSum).toString(),
        ...(to ? { to } : {}),
      });
    } else {
      entries.push({ ...base, mode: 'send' });
    }
  }
  if (marks.length === 0) return;
  await updatePrivateLog(ctx, network, account, (l) => {
    for (const e of entries) if (!l.entries.some((x) => x.txid === e.txid)) l.entries.push(e);
    const s = new Set(l.seen);
    for (const m of marks) s.add(m);
    l.seen = [...s];
  });
}

// ---- the activity list

export function annotationOf(e: PrivateLogEntry): PrivateAnnotation {
  const a: PrivateAnnotation = { mode: e.mode };
  if (e.amount !== undefined) a.amount = e.amount;
  if (e.to !== undefined) a.to = e.to;
  if (e.asset !== undefined && e.asset !== NATIVE_HEX) {
    a.asset = e.asset;
    a.ticker = e.ticker ?? e.asset.slice(0, 8);
    a.decimals = e.decimals ?? 0;
  }
  return a;
}

export function privateCategory(e: Pick<PrivateLogEntry, 'mode' | 'to'>, isOwn: (address: string) => boolean): string {
  if (e.mode === 'setup' || e.mode === 'shield') return 'self';
  if (e.mode === 'unshield') return e.to !== undefined && isOwn(e.to) ? 'self' : 'sent';
  if (e.mode === 'send') return 'sent';
  return 'received';
}

export function mergePrivateLog<A extends ActivityEntry>(
  activity: readonly A[],
  log: PrivateLog,
  tip: number,
  isOwn: (address: string) => boolean,
): A[] {
  const byTxid = new Map<string, A>();
  const list = activity.map((a) => {
    const copy = { ...a, changes: [...a.changes], counterparties: [...a.counterparties] };
    byTxid.set(copy.txid, copy);
    return copy;
  });
  const logAt = new Map<string, number>();
  const added: A[] = [];
  for (const e of log.entries) {
    logAt.set(e.txid, Math.max(logAt.get(e.txid) ?? 0, e.at));
    const annotation = annotationOf(e) as unknown as Record<string, unknown>;
    const category = privateCategory(e, isOwn);
    const foreignTo = e.to !== undefined && !isOwn(e.to) ? e.to : undefined;
    const held = byTxid.get(e.txid);
    if (held) {
      held.private = annotation;
      held.category = category;
      if (foreignTo && !held.counterparties.includes(foreignTo)) held.counterparties.unshift(foreignTo);
      if (e.mode !== 'shield' && e.mode !== 'setup')
        held.counterparties = held.counterparties.filter((c) => c === e.to);
      if (held.fee === undefined && e.fee !== undefined) held.fee = BigInt(e.fee);
      continue;
    }
    const native = e.asset === undefined || e.asset === NATIVE_HEX;
    const changes: ActivityChange[] = [];
    if (e.amount !== undefined && (e.mode === 'receive' || e.mode === 'send')) {
      const amount = BigInt(e.amount);
      changes.push({
        asset: native ? NATIVE_HEX : e.asset!,
        ticker: native ? 'CRVN' : (e.ticker ?? e.asset!.slice(0, 8)),
        decimals: native ? 8 : (e.decimals ?? 0),
        amount: e.mode === 'receive' ? amount : -amount,
      });
    }
    const entry = {
      txid: e.txid,
      category,
      status: e.height === undefined ? 'pending' : 'confirmed',
      ...(e.height !== undefined ? { height: e.height, confirmations: Math.max(0, tip - e.height + 1) } : {}),
      ...(e.fee !== undefined ? { fee: BigInt(e.fee) } : {}),
      changes,
      counterparties: foreignTo ? [foreignTo] : [],
      issuerActions: [],
      private: annotation,
    } as unknown as A;
    byTxid.set(e.txid, entry);
    added.push(entry);
  }
  const shown = list.filter(
    (a) =>
      a.private !== undefined ||
      a.changes.length > 0 ||
      a.issuerActions.length > 0 ||
      a.recall !== undefined ||
      a.settles !== undefined ||
      a.counterparties.length > 0,
  );
  const all = [...shown, ...added];
  return all.sort((x, y) => {
    const px = x.status === 'pending' ? 1 : 0;
    const py = y.status === 'pending' ? 1 : 0;
    if (px !== py) return py - px;
    const hx = x.height ?? -1;
    const hy = y.height ?? -1;
    if (hx !== hy) return hy - hx;
    return (logAt.get(y.txid) ?? 0) - (logAt.get(x.txid) ?? 0);
  });
}

// ---- texts

const TEXTS = {
  setup: [
    'Private payments set up',
    'One-time setup',
    'A small coin that pays the fee of your first private payment. Each private payment makes the next one.',
  ],
  shield: [
    'Made private',
    'Public → private balance',
    'Moved from your public balance into your private balance. That you did it, and how much, is public; payments from your private balance are not.',
  ],
  sendUnknown: [
    'Paid privately',
    'Sent from another device',
    'A private payment made from this wallet on another device. Only its recipient (and an auditor, if one was added) can read the amount, so it is not shown here.',
  ],
  send: [
    'Paid privately',
    'Amount hidden',
    'Others see a payment between these addresses, not the amount. Only the recipient, and an auditor if you added one, can read it.',
  ],
  unshieldSelf: [
    'Made public',
    'Private → public balance',
    'Moved from your private balance back to your public balance. The amount leaving the private pool is public.',
  ],
  unshield: [
    'Paid from private',
    'To a public address',
    'Paid from your private balance to a public address. The amount is public.',
  ],
  receive: [
    'Received privately',
    'Amount hidden',
    'Only you, and an auditor the sender added, can read this amount. Others see a payment to your address of unknown size.',
  ],
} as const;

export function privateActivityText(
  annotation: Pick<PrivateAnnotation, 'mode' | 'amount'>,
  toSelf: boolean,
): { title: string; note: string; detail: string } {
  let t: readonly [string, string, string];
  switch (annotation.mode) {
    case 'setup':
      t = TEXTS.setup;
      break;
    case 'shield':
      t = TEXTS.shield;
      break;
    case 'send':
      t = annotation.amount === undefined ? TEXTS.sendUnknown : TEXTS.send;
      break;
    case 'unshield':
      t = toSelf ? TEXTS.unshieldSelf : TEXTS.unshield;
      break;
    default:
      t = TEXTS.receive;
  }
  return { title: t[0], note: t[1], detail: t[2] };
}
