// Private payments on the wallet's side: the account's receive key and link,
// finding and opening the hidden coins paid to it (and the experimental
// one-time coins), its private balance, the ticket that pays the fee of each
// private payment, and preparing, proving and sending a payment.
import { addressToLock, lockToAddress, parseAddress } from '../../../sdk/src/address.js';
import { parseUnits } from '../../../sdk/src/amounts.js';
import { fromHex, randomBytes, toHex } from '../../../sdk/src/bytes.js';
import {
  assembleConfidentialTx,
  buildConfidentialTx,
  CONF_COIN_BYTES,
  CONF_ENVELOPE_BYTES,
  decodeReceiveKey,
  isPoolLock,
  loadConfEngine,
  openEnvelope,
  otaReceiveLink,
  otaSpend,
  poolLock,
  privateReceiveLink,
  scanOneTimeCoins,
  type ConfidentialPlan,
  type HiddenInputPlan,
  type PublicInputPlan,
  type ScanCursor,
} from '../../../sdk/src/conf/index.js';
import { HttpError } from '../../../sdk/src/errors.js';
import { decodeGuard, guardLock, type Guard } from '../../../sdk/src/guard-nodes.js';
import type { Client } from '../../../sdk/src/http.js';
import type { Lock } from '../../../sdk/src/lock.js';
import {
  getAddressConfidential,
  getChain,
  getConfidentialCoin,
  getConfidentialPool,
  getConfidentialStatus,
  getConfidentialTickets,
  getTx,
  type Utxo,
} from '../../../sdk/src/node-client.js';
import { computeTxid, NATIVE_ASSET, type Transaction, type TxOutput } from '../../../sdk/src/transaction.js';
import { buildTransaction } from '../../../sdk/src/tx-builder.js';
import { signTransaction } from '../../../sdk/src/tx-sign.js';

import { fallbackGuards, freshChange, inputBytesOpt, lockKey, refKey } from '../chain/addresses.js';
import { resolveAsset } from '../chain/coins.js';
import { sendableCoins } from '../chain/spendable.js';
import { accountOr, keychain, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, knownProtectionLocks, previewContext, type Preview } from '../send/preview.js';
import {
  confirmSend,
  isOwnLockKey,
  keysFor,
  nodeFeeRate,
  record,
  type PreparedEntry,
  type PreparedTx,
  type SendResult,
} from '../send/send.js';
import { accountId, confidentialKey, gate, privateMemory, privKey } from './private-keys.js';
import {
  logPrivate,
  mergePrivateLog,
  notePrivateReceipts,
  notePublicConfidential,
  readPrivateLog,
  updatePrivateLog,
  type PrivateLogEntry,
  type PrivateMode,
  type TxDetailLike,
} from './private-log.js';
import {
  planPrivatePayment,
  TICKET_AMOUNT,
  type PlannedHiddenCoin,
  type PrivatePaymentMode,
  type Reader,
} from './private-plan.js';
import { yieldToPage } from '../base/scheduler.js';
import { lastSyncResult, sync } from '../chain/sync.js';
import { disclosureKey } from './studio.js';

export const NATIVE_HEX = '0'.repeat(64);
export const SCAN_PAGE_LIMIT = 1000;
export const UNCONFIRMED_LOG_TTL_MS = 86_400_000;
const MAX_CONCURRENT = 8;
const TICKET_LOCK_TEXT =
  'your private-payments ticket: pays the fee of your next private payment; only your key can spend it';
const POOL_LOCK_TEXT =
  'the private pool: holds the public side of private balances; only private-amount proofs release it';

export type HiddenCoinRecord = PlannedHiddenCoin;

export interface HiddenScanResult {
  coins: HiddenCoinRecord[];
  falseEnvelopes: Array<{ txid: string; index: number }>;
}

type Outcome = { status: 'opened'; amount: bigint; seed: Uint8Array } | { status: 'false' } | { status: 'not-mine' };

// ---- small helpers

async function bounded<T, R>(items: readonly T[], task: (item: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await task(items[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(MAX_CONCURRENT, items.length) }, worker));
  return out;
}

const isMissing = (e: unknown) => e instanceof HttpError && (e.status === 404 || e.status === 410);
const hexBytes = (v: unknown, length: number): Uint8Array | undefined => {
  if (typeof v !== 'string' || v.length !== 2 * length || !/^[0-9a-f]*$/i.test(v)) return undefined;
  return fromHex(v.toLowerCase());
};

export async function confidentialActive(ctx: WalletContext, client?: Client): Promise<boolean> {
  try {
    const s = await getConfidentialStatus(gate(ctx, client ?? (await checkedClient(ctx))));
    return s.active === true;
  } catch {
    return false;
  }
}

export async function confidentialV2(ctx: WalletContext, client?: Client): Promise<boolean> {
  try {
    const s = await getConfidentialStatus(gate(ctx, client ?? (await checkedClient(ctx))));
    return s.active === true && (s.v2 === true || s.version === 2);
  } catch {
    return false;
  }
}

// ---- receiving

export function confidentialReceive(
  ctx: WalletContext,
  options: { account?: number; amount?: string | bigint } = {},
): { address: string; uri: string } {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const k = privKey(ctx, account);
  return { address: k.address, uri: privateReceiveLink(k.address, k.ek, options.amount) };
}

interface OtaState {
  scanned: number;
  refs: string[];
  // Where an interrupted scan goes on inside block `scanned` + 1.
  resume?: ScanCursor;
}

function otaStates(ctx: WalletContext): Record<string, OtaState> {
  const v = state(ctx).ota;
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, OtaState>) : {};
}

export function experimentalOta(ctx: WalletContext): boolean {
  const e = state(ctx).experimental as { ota?: unknown } | undefined;
  return e?.ota === true;
}

export async function setExperimentalOta(ctx: WalletContext, on: boolean): Promise<void> {
  const height = on ? Number((await getChain(gate(ctx, await checkedClient(ctx)))).height) : 0;
  const network = state(ctx).network;
  await ctx.store.update((s) => {
    s.experimental = { ...(s.experimental as object | undefined), ota: on === true };
    if (on) {
      const all = { ...otaStates(ctx) };
      for (const a of s.accounts) {
        const id = accountId(network, a.index);
        if (!all[id]) all[id] = { scanned: height, refs: [] };
      }
      s.ota = all;
    }
  });
  privateMemory(ctx).summaries.clear();
  ctx.events.emit('change', { reason: 'settings' });
}

export function otaReceiveUri(ctx: WalletContext, options: { account?: number } = {}): string {
  if (!experimentalOta(ctx)) {
    throw new WalletError('ota-off', 'one-time receive addresses are an experimental feature: turn them on first');
  }
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const k = privKey(ctx, account);
  return otaReceiveLink(k.address, k.ek);
}

// ---- scanning

async function openItem(
  ctx: WalletContext,
  network: string,
  coin: Uint8Array,
  envelopes: readonly Uint8Array[],
  dk: Uint8Array,
): Promise<Outcome> {
  for (const env of envelopes) {
    const o = await openEnvelope(dk, network, coin, env);
    if (o.status === 'opened') return { status: 'opened', amount: o.amount, seed: o.coinSeed };
    if (o.status === 'false') return { status: 'false' };
  }
  return { status: 'not-mine' };
}

function envelopesOf(v: unknown): Uint8Array[] {
  if (!Array.isArray(v)) return [];
  const out: Uint8Array[] = [];
  for (const e of v) {
    const b = hexBytes(e, CONF_ENVELOPE_BYTES);
    if (b) out.push(b);
  }
  return out;
}

export async function hiddenScan(
  ctx: WalletContext,
  client: Client,
  account: number,
  address?: string,
): Promise<HiddenScanResult> {
  await loadConfEngine();
  const network = state(ctx).network;
  const keys = privKey(ctx, account);
  const target = address ?? keys.address;
  const lock = addressToLock(target, network);
  const outcomes = privateMemory(ctx).outcomes as Map<string, Outcome>;
  const coins: HiddenCoinRecord[] = [];
  const falseEnvelopes: HiddenScanResult['falseEnvelopes'] = [];
  let after: string | undefined;
  for (;;) {
    const page = await getAddressConfidential(gate(ctx, client), {
      address: target,
      limit: SCAN_PAGE_LIMIT,
      ...(after !== undefined ? { after } : {}),
    });
    const items = Array.isArray(page.coins)
      ? page.coins
      : Array.isArray(page.items)
        ? (page.items as typeof page.coins)
        : [];
    for (const item of items) {
      const txid = typeof item.txid === 'string' ? item.txid.toLowerCase() : '';
      const index = Number(item.index);
      const coin = hexBytes(item.coin, CONF_COIN_BYTES);
      const asset = hexBytes(item.asset ?? NATIVE_HEX, 32);
      if (!/^[0-9a-f]{64}$/.test(txid) || !Number.isInteger(index) || index < 0 || !coin || !asset) continue;
      const id = `${accountId(network, account)}|${txid}:${index}`;
      let outcome = outcomes.get(id);
      if (!outcome) {
        outcome = await openItem(ctx, network, coin, envelopesOf(item.envelopes), keys.dk);
        if (ctx.vault.isLocked) throw new WalletError('locked', 'the wallet locked during the private scan');
        outcomes.set(id, outcome);
      }
      if (outcome.status === 'false') falseEnvelopes.push({ txid, index });
      if (outcome.status !== 'opened') continue;
      coins.push({
        txid: fromHex(txid),
        index,
        amount: outcome.amount,
        seed: outcome.seed,
        pending: item.spent_in_mempool === true,
        coin: { asset, lock, coin, height: Number.isInteger(item.height) ? Number(item.height) : 0 },
      });
    }
    const next = page.next;
    if (typeof next !== 'string' || next === '' || next === after) break;
    after = next;
  }
  if (address === undefined && experimentalOta(ctx)) {
    try {
      coins.push(...(await otaCoins(ctx, client, account)));
    } catch {
      // one-time coins are looked for again next time; their refs are kept
    }
  }
  return { coins, falseEnvelopes };
}

export async function otaCoins(ctx: WalletContext, client: Client, account: number): Promise<HiddenCoinRecord[]> {
  const network = state(ctx).network;
  const id = accountId(network, account);
  const keys = privKey(ctx, account);
  const c = gate(ctx, client);
  const height = Number((await getChain(c)).height);
  const held = otaStates(ctx)[id];
  const st: OtaState = held
    ? { scanned: held.scanned, refs: [...held.refs], ...(held.resume ? { resume: held.resume } : {}) }
    : { scanned: height, refs: [] };
  const refs = new Set(st.refs);
  if (height > st.scanned) {
    const scan = await scanOneTimeCoins(c, {
      from: st.scanned + 1,
      to: height,
      dk: keys.dk,
      spend: keys.self,
      ...(st.resume && st.resume.height === st.scanned + 1 ? { resume: st.resume } : {}),
    });
    for (const c of scan.coins) refs.add(`${toHex(c.txid)}:${c.index}`);
    if (scan.next) {
      // Stopped early: what came before the cursor is judged, the rest is
      // read again next time.
      st.scanned = scan.next.height - 1;
      if (scan.next.start > 0) st.resume = scan.next;
      else delete st.resume;
    } else {
      st.scanned = height;
      delete st.resume;
    }
  }
  const key = confidentialKey(ctx, account);
  const kept: string[] = [];
  const found: HiddenCoinRecord[] = [];
  await bounded([...refs], async (ref) => {
    const [txid, idx] = ref.split(':');
    const index = Number(idx);
    let answer: Awaited<ReturnType<typeof getConfidentialCoin>>;
    try {
      answer = await getConfidentialCoin(c, { txid: txid!, index });
    } catch (e) {
      // Gone from the node: spent. Any other failure keeps the ref for next time.
      if (!isMissing(e)) kept.push(ref);
      return;
    }
    kept.push(ref);
    const coin = hexBytes(answer.coin, CONF_COIN_BYTES);
    const asset = hexBytes(answer.asset ?? NATIVE_HEX, 32);
    if (!coin || !asset) return;
    let lock: Lock;
    try {
      lock = addressToLock(String(answer.address), network);
    } catch {
      return;
    }
    const o = await openItem(ctx, network, coin, envelopesOf(answer.envelopes), keys.dk);
    if (o.status !== 'opened') return;
    found.push({
      txid: fromHex(txid!),
      index,
      amount: o.amount,
      seed: o.seed,
      pending: answer.spent_in_mempool === true,
      coin: { asset, lock, coin, height: Number.isInteger(answer.height) ? answer.height : 0 },
      guard: otaSpend(key, keys.self, o.seed),
    });
  });
  const order = [...refs];
  kept.sort((a, b) => order.indexOf(a) - order.indexOf(b));
  found.sort((a, b) => order.indexOf(`${toHex(a.txid)}:${a.index}`) - order.indexOf(`${toHex(b.txid)}:${b.index}`));
  await ctx.store.update((s) => {
    const all = (s.ota && typeof s.ota === 'object' ? s.ota : {}) as Record<string, OtaState>;
    s.ota = { ...all, [id]: { scanned: st.scanned, refs: kept, ...(st.resume ? { resume: st.resume } : {}) } };
  });
  return found;
}

// ---- balances

export interface PrivateSummary {
  tip: number;
  balance: bigint;
  pending: bigint;
  coins: number;
  tickets: number;
  ready: boolean;
  falseEnvelopes: Array<{ txid: string; index: number }>;
  assets: Array<{ asset: string; balance: bigint; pending: bigint; coins: number }>;
}

function summarise(scan: HiddenScanResult): Omit<PrivateSummary, 'tip' | 'tickets' | 'ready'> {
  const per = new Map<string, { asset: string; balance: bigint; pending: bigint; coins: number }>();
  for (const c of scan.coins) {
    const asset = toHex(c.coin.asset);
    const a = per.get(asset) ?? { asset, balance: 0n, pending: 0n, coins: 0 };
    if (c.pending) a.pending += c.amount;
    else a.balance += c.amount;
    a.coins++;
    per.set(asset, a);
  }
  const native = per.get(NATIVE_HEX);
  return {
    balance: native?.balance ?? 0n,
    pending: native?.pending ?? 0n,
    coins: native?.coins ?? 0,
    falseEnvelopes: scan.falseEnvelopes,
    assets: [...per.values()].filter((a) => a.asset !== NATIVE_HEX),
  };
}

async function liveTickets(ctx: WalletContext, client: Client, address: string): Promise<Utxo[]> {
  const list = await getConfidentialTickets(gate(ctx, client), { address });
  return (list.utxos ?? []).filter((u) => !u.spent_in_mempool);
}

export async function hiddenBalance(ctx: WalletContext, options: { account?: number } = {}) {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const client = await checkedClient(ctx);
  const scan = await hiddenScan(ctx, client, account);
  await notePrivateReceipts(ctx, client, account, scan.coins).catch(() => undefined);
  const tickets = await liveTickets(ctx, client, privKey(ctx, account).address);
  const s = summarise(scan);
  return {
    balance: s.balance,
    pending: s.pending,
    coins: s.coins,
    tickets: tickets.length,
    falseEnvelopes: s.falseEnvelopes,
    assets: s.assets,
  };
}

export async function syncPrivate(
  ctx: WalletContext,
  client: Client,
  account: number,
  tip: number,
): Promise<PrivateSummary | undefined> {
  if (ctx.vault.isLocked) return undefined;
  const network = state(ctx).network;
  const id = accountId(network, account);
  const mem = privateMemory(ctx);
  const cached = mem.summaries.get(id) as PrivateSummary | undefined;
  if (cached && cached.tip === tip) return cached;
  if (!(await confidentialActive(ctx, client))) return undefined;
  const scan = await hiddenScan(ctx, client, account);
  await notePrivateReceipts(ctx, client, account, scan.coins);
  const tickets = await liveTickets(ctx, client, privKey(ctx, account).address);
  await settleLogHeights(ctx, client, account);
  const summary: PrivateSummary = { tip, ...summarise(scan), tickets: tickets.length, ready: tickets.length > 0 };
  if (!ctx.vault.isLocked) mem.summaries.set(id, summary);
  return summary;
}

// Entries still without a block: a confirmed one gets its height, one the
// node has not known for a day is dropped.
async function settleLogHeights(ctx: WalletContext, client: Client, account: number): Promise<void> {
  const network = state(ctx).network;
  const log = await readPrivateLog(ctx, network, account);
  if (!log) return;
  const open = log.entries.filter((e) => e.height === undefined);
  if (open.length === 0) return;
  const now = ctx.scheduler.now();
  const heights = new Map<string, number>();
  const gone = new Set<string>();
  await bounded(open, async (e) => {
    try {
      const d = await getTx(gate(ctx, client), { txid: e.txid });
      if (d.status?.confirmed && typeof d.status.block_height === 'number') heights.set(e.txid, d.status.block_height);
    } catch (err) {
      if (err instanceof HttpError && err.status === 404 && now - e.at > UNCONFIRMED_LOG_TTL_MS) gone.add(e.txid);
    }
  });
  if (heights.size === 0 && gone.size === 0) return;
  await updatePrivateLog(ctx, network, account, (l) => {
    l.entries = l.entries.filter((e) => !(e.height === undefined && gone.has(e.txid)));
    for (const e of l.entries) if (e.height === undefined && heights.has(e.txid)) e.height = heights.get(e.txid)!;
  });
}

// ---- the account's public coins

export type OwnCoin = PublicInputPlan;

// The sendable public coins under the account's key or fallback locks;
// pay-to-receive coins move publicly first.
export async function ownPublicCoins(ctx: WalletContext, client: Client, account: number): Promise<OwnCoin[]> {
  const reserved = extensions(ctx).reservedOutpoints?.(account) ?? new Set<string>();
  const coins = await sendableCoins(ctx, client, account, reserved);
  const out: OwnCoin[] = [];
  for (const c of coins) {
    const ref = ctx.lockIndex.get(lockKey(c.output.lock));
    if (!ref || ref.payrecv || ref.account !== account) continue;
    out.push({ outpoint: c.outpoint, out: c.output });
  }
  return out;
}

async function feeRateOf(ctx: WalletContext, client: Client, given?: bigint | number): Promise<bigint> {
  if (given !== undefined) {
    const r = BigInt(given);
    if (r <= 0n) throw new RangeError('fee rate must be positive');
    return r;
  }
  return nodeFeeRate(ctx, gate(ctx, client));
}

// ---- prepared transactions

export interface PrivateSummaryOfPayment {
  mode: PrivateMode;
  amount: bigint;
  asset: string;
  ticker: string;
  decimals: number;
  to?: string;
  hiddenInputs: number;
  hiddenSpent: bigint;
  hiddenChange: bigint;
  auditor: boolean;
  fee: bigint;
  size: number;
}

export interface PrivatePart {
  plan: ConfidentialPlan;
  rng: Uint8Array;
  summary: PrivateSummaryOfPayment;
}

export type PrivateEntry = PreparedEntry & { conf?: PrivatePart };

// The protection locks, the account's ticket lock and the pool.
export function confidentialLocks(ctx: WalletContext, account: number): Record<string, string> {
  return {
    ...knownProtectionLocks(ctx),
    [lockKey(privKey(ctx, account).ticket)]: TICKET_LOCK_TEXT,
    [lockKey(poolLock())]: POOL_LOCK_TEXT,
  };
}

async function previewOf(
  ctx: WalletContext,
  client: Client,
  account: number,
  tx: Transaction,
  spent: TxOutput[],
  change: Lock,
  size?: number,
): Promise<Preview> {
  const context = await previewContext(ctx, client, account, {
    changeLocks: new Set([lockKey(change)]),
    knownLocks: confidentialLocks(ctx, account),
    ...(size !== undefined ? { size } : {}),
  });
  return buildPreview(tx, spent, isOwnLockKey(ctx), context);
}

async function requireActive(ctx: WalletContext, client: Client): Promise<void> {
  if (!(await confidentialActive(ctx, client))) {
    throw new WalletError('confidential-inactive', 'confidential amounts are not active on this network');
  }
}

export async function prepareConfidentialTicket(
  ctx: WalletContext,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const client = await checkedClient(ctx);
  await requireActive(ctx, client);
  const coins = (await ownPublicCoins(ctx, client, account)).map((c) => ({ outpoint: c.outpoint, output: c.out }));
  const change = await freshChange(ctx, account);
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const inputBytes = inputBytesOpt(ctx);
  const built = buildTransaction({
    coins,
    payments: [{ lock: privKey(ctx, account).ticket, amount: TICKET_AMOUNT }],
    change: change.lock,
    feeRate,
    network: state(ctx).network,
    ...(inputBytes !== undefined ? { inputBytes } : {}),
  });
  return record(ctx, {
    kind: 'send',
    account,
    preview: await previewOf(ctx, client, account, built.tx, built.spent, change.lock),
    tx: built.tx,
    spent: built.spent,
    changeIndex: change.index,
    confSetup: true,
  });
}

interface Recipient {
  address: string;
  lock: Lock;
  ek?: Uint8Array;
  ota?: boolean;
}

function parseRecipient(text: string, network: string, mode: PrivatePaymentMode): Recipient {
  let address = text.trim();
  let query = new URLSearchParams();
  const m = /^corvane:([^?]*)\?(.*)$/i.exec(address);
  if (m) {
    try {
      address = decodeURIComponent(m[1]!);
    } catch {
      throw new WalletError('invalid-address', `not a ${network} address: ${m[1]}`);
    }
    query = new URLSearchParams(m[2]!);
  } else if (/^corvane:/i.test(address)) {
    address = address.slice('corvane:'.length);
  }
  let lock: Lock;
  try {
    lock = parseAddress(address, network).lock;
  } catch {
    throw new WalletError('invalid-address', `not a ${network} address: ${address}`);
  }
  if (mode !== 'send') return { address, lock };
  const ck = query.get('ck');
  if (!ck)
    throw new WalletError(
      'no-receive-key',
      "a confidential payment needs the recipient's receive URI (with ck=…), not just the address",
    );
  return { address, lock, ek: decodeReceiveKey(ck), ota: query.get('ota') === '1' };
}

function parseAuditor(text: string): Uint8Array {
  const t = text.trim();
  const q = t.indexOf('?');
  if (q >= 0) {
    const ck = new URLSearchParams(t.slice(q + 1)).get('ck');
    if (!ck) throw new WalletError('no-receive-key', 'the auditor link has no receive key (ck=…)');
    return decodeReceiveKey(ck);
  }
  return decodeReceiveKey(t);
}

interface AssetFacts {
  hex: string;
  bytes: Uint8Array;
  ticker: string;
  decimals: number;
  controlled: boolean;
}

async function resolvePrivateAsset(ctx: WalletContext, client: Client, asset: string | undefined): Promise<AssetFacts> {
  const a = await resolveAsset(ctx, client, asset);
  return { hex: a.hex, bytes: a.id, ticker: a.ticker, decimals: a.decimals, controlled: a.freezable || a.clawback };
}

function parseAmountOf(value: string | bigint | number, decimals: number): bigint {
  let amount: bigint;
  try {
    if (typeof value === 'bigint') amount = value;
    else if (typeof value === 'number' && Number.isSafeInteger(value)) amount = BigInt(value);
    else {
      amount = parseUnits(String(value), decimals);
    }
  } catch (e) {
    throw new WalletError('invalid-amount', `cannot parse amount ${JSON.stringify(String(value))}`, e);
  }
  if (amount <= 0n) throw new WalletError('invalid-amount', 'amount must be positive');
  return amount;
}

export interface PrepareConfidentialOptions {
  account?: number;
  mode: PrivatePaymentMode;
  amount: string | bigint | number;
  asset?: string;
  to?: string;
  auditor?: string;
  into?: string;
  from?: string;
  feeRate?: bigint | number;
}

export async function prepareConfidential(
  ctx: WalletContext,
  options: PrepareConfidentialOptions,
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const mode = options.mode;
  if (mode !== 'shield' && mode !== 'send' && mode !== 'unshield')
    throw new RangeError(`unknown private payment mode ${String(mode)}`);
  const client = await checkedClient(ctx);
  await requireActive(ctx, client);
  await loadConfEngine();
  const network = state(ctx).network;
  const asset = await resolvePrivateAsset(ctx, client, options.asset);
  const extraReaders: Reader[] = [];
  if (asset.controlled) {
    if (!(await confidentialV2(ctx, client))) {
      throw new WalletError(
        'asset-not-private',
        `${asset.ticker} can be frozen or clawed back by its issuer, so it can be held privately only once confidential v2 is active`,
      );
    }
    if (mode !== 'unshield') {
      const dk = await disclosureKey(ctx, asset.hex);
      if (dk) extraReaders.push({ ek: dk, role: 2 });
      else if (options.auditor === undefined) {
        throw new WalletError(
          'asset-not-private',
          `${asset.ticker} has no published disclosure key yet, so it cannot be held privately`,
        );
      }
    }
  }
  if (options.into !== undefined && options.from !== undefined)
    throw new RangeError('spend from one protection or pay into one, not both');
  if (options.into !== undefined && mode === 'unshield')
    throw new RangeError('an unshield pays a public address, not a protection');
  if (options.from !== undefined && mode === 'shield')
    throw new RangeError('a shield takes public coins from this wallet, not a protection');
  const into = options.into !== undefined ? privateProtection(ctx, options.into) : undefined;
  const from = options.from !== undefined ? privateProtection(ctx, options.from) : undefined;
  const amount = parseAmountOf(options.amount, asset.decimals);
  const keys = privKey(ctx, account);
  const key = confidentialKey(ctx, account);
  const tickets = await liveTickets(ctx, client, keys.address);
  const ticket = tickets[0];
  if (!ticket)
    throw new WalletError('no-ticket', 'this account has no ticket yet: prepareConfidentialTicket() funds one');

  let recipient: Recipient | undefined;
  if (mode === 'send' && into) {
    // Paid into one of the wallet's own protections, read with its own key.
    recipient = { address: into.address, lock: into.lock, ek: keys.ek };
  } else if (mode !== 'shield') {
    if (options.to === undefined || options.to.trim() === '')
      throw new WalletError('invalid-address', 'a recipient is required');
    recipient = parseRecipient(options.to, network, mode);
  }
  const auditorEk = options.auditor !== undefined ? parseAuditor(options.auditor) : undefined;

  const hidden = mode === 'shield' ? [] : (await hiddenScan(ctx, client, account, from?.address)).coins;
  let pool: PublicInputPlan[] = [];
  if (mode === 'unshield') {
    const list = await getConfidentialPool(gate(ctx, client), { asset: asset.hex });
    pool = (list.utxos ?? [])
      .filter((u) => !u.spent_in_mempool)
      .map((u) => ({
        outpoint: { txid: fromHex(u.txid), vout: u.vout },
        out: { asset: fromHex(u.asset), amount: u.amount, lock: poolLock() },
      }));
  }
  const own = await ownPublicCoins(ctx, client, account);
  const isNativeCoin = (c: OwnCoin) => toHex(c.out.asset) === NATIVE_HEX;
  const coins = own.filter(isNativeCoin);
  const assetCoins = asset.hex === NATIVE_HEX ? [] : own.filter((c) => toHex(c.out.asset) === asset.hex);
  const change = await freshChange(ctx, account);
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const ticketInput: PublicInputPlan = {
    outpoint: { txid: fromHex(ticket.txid), vout: ticket.vout },
    out: { asset: NATIVE_ASSET, amount: ticket.amount, lock: keys.ticket },
    key,
  };
  let planned: Awaited<ReturnType<typeof planPrivatePayment>>;
  try {
    planned = await planPrivatePayment({
      network,
      mode,
      amount,
      asset: asset.bytes,
      selfEk: keys.ek,
      self: keys.self,
      key,
      ticket: ticketInput,
      coins: coins.map(withSizingKey(ctx)),
      assetCoins: assetCoins.map(withSizingKey(ctx)),
      hidden,
      pool,
      change: change.lock,
      feeRate,
      ...(recipient
        ? {
            to: {
              lock: recipient.lock,
              ...(recipient.ek ? { ek: recipient.ek } : {}),
              ...(recipient.ota ? { ota: true } : {}),
            },
          }
        : {}),
      ...(auditorEk ? { auditorEk } : {}),
      extraReaders,
      ...(mode === 'shield' && into ? { into: into.lock } : {}),
      ...(from
        ? {
            from: {
              lock: from.lock,
              guard: {
                node: from.node,
                keys: [key, ...keysFor(ctx, [], [from.node])],
                ...(from.limits.length > 0 ? { limits: from.limits } : {}),
              },
            },
          }
        : {}),
    });
  } catch (e) {
    if (e instanceof RangeError) throw new WalletError('hidden-insufficient', e.message, e);
    throw e;
  }
  const { tx } = await assembleConfidentialTx(network, planned.plan);
  const spent = planned.plan.publicInputs.map((p) => p.out);
  const summary: PrivateSummaryOfPayment = {
    mode,
    amount,
    asset: asset.hex,
    ticker: asset.ticker,
    decimals: asset.decimals,
    ...(recipient ? { to: recipient.address } : {}),
    hiddenInputs: planned.plan.hiddenInputs.length,
    hiddenSpent: planned.hiddenSpent,
    hiddenChange: planned.hiddenChange,
    auditor: auditorEk !== undefined,
    fee: planned.fee,
    size: planned.size,
  };
  const part: PrivatePart = { plan: stripKeys(planned.plan), rng: randomBytes(32), summary };
  return record(ctx, {
    kind: 'confidential',
    account,
    preview: await previewOf(ctx, client, account, tx, spent, change.lock, planned.size),
    tx,
    spent,
    changeIndex: change.index,
    conf: part,
  });
}

// A public coin carries its key while the payment is sized (fallback coins
// their guard); the kept plan holds no keys, they are found again to sign.
function withSizingKey(ctx: WalletContext): (c: OwnCoin) => PublicInputPlan {
  return (c) => {
    const ref = ctx.lockIndex.get(lockKey(c.out.lock));
    if (!ref || ref.payrecv) return { outpoint: c.outpoint, out: c.out };
    const k = refKey(ctx, ref);
    if (ref.fallback) {
      const node = keychain(ctx, ref.account).fallbackGuard(ref.index, ref.change) as unknown as Guard;
      return { outpoint: c.outpoint, out: c.out, guard: { node, keys: [k] } };
    }
    return { outpoint: c.outpoint, out: c.out, key: k };
  };
}

function stripKeys(plan: ConfidentialPlan): ConfidentialPlan {
  return {
    ...plan,
    publicInputs: plan.publicInputs.map((p) => ({ outpoint: p.outpoint, out: p.out })),
    hiddenInputs: plan.hiddenInputs.map((h) => {
      const { key: _key, guard, ...rest } = h;
      if (!guard) return rest;
      const { keys: _keys, ...g } = guard;
      return { ...rest, guard: { ...g, keys: [] } };
    }),
  };
}

export interface ProveOptions {
  // Told after each proof: how many are made and how many there are.
  onProgress?: (done: number, total: number) => void;
}

export async function signConfidential(
  ctx: WalletContext,
  entry: Pick<PreparedEntry, 'account' | 'preview'>,
  part: PrivatePart,
  options: ProveOptions = {},
): Promise<Transaction> {
  await loadConfEngine();
  const account = entry.account;
  const key = confidentialKey(ctx, account);
  const ticket = privKey(ctx, account).ticket;
  const publicInputs: PublicInputPlan[] = part.plan.publicInputs.map((p) => {
    if (lockKey(p.out.lock) === lockKey(ticket)) return { ...p, key };
    if (isPoolLock(p.out.lock)) return { outpoint: p.outpoint, out: p.out };
    const ref = ctx.lockIndex.get(lockKey(p.out.lock));
    if (!ref) throw new WalletError('not-own', "a public input of this transaction is not the wallet's");
    if (ref.payrecv) {
      throw new WalletError(
        'payrecv-private',
        'coins received through Corvane Pay move publicly first: send them to your own address, then make the private payment',
      );
    }
    const k = refKey(ctx, ref);
    if (ref.fallback) {
      const node = fallbackGuards(ctx, [p.out])[0] as unknown as Guard;
      return { outpoint: p.outpoint, out: p.out, guard: { node, keys: [k] } };
    }
    return { outpoint: p.outpoint, out: p.out, key: k };
  });
  const hiddenInputs: HiddenInputPlan[] = part.plan.hiddenInputs.map((h) =>
    h.guard ? { ...h, guard: { ...h.guard, keys: [key, ...keysFor(ctx, [], [h.guard.node])] } } : { ...h, key },
  );
  const plan: ConfidentialPlan = { ...part.plan, publicInputs, hiddenInputs, rng: part.rng };
  // Each proof holds the thread for a while: the page gets a turn before
  // the first and after the last (the engine yields between them).
  await yieldToPage();
  const signed = await buildConfidentialTx(state(ctx).network, plan, {
    ...(options.onProgress ? { onProgress: options.onProgress } : {}),
  });
  await yieldToPage();
  if (toHex(computeTxid(signed)) !== entry.preview.txid) {
    throw new WalletError('prepared-mismatch', 'the signed transaction differs from the preview');
  }
  return signed;
}

// Progress listeners of confirmations under way, by prepared id.
const listeners = new WeakMap<WalletContext, Map<string, ProveOptions['onProgress']>>();

function listenersOf(ctx: WalletContext): Map<string, ProveOptions['onProgress']> {
  let m = listeners.get(ctx);
  if (!m) {
    m = new Map();
    listeners.set(ctx, m);
  }
  return m;
}

// The ticket setup is an ordinary payment: every input is the wallet's own.
function signSetup(ctx: WalletContext, entry: PreparedEntry, tx: Transaction, spent: TxOutput[]): Transaction {
  const keys = spent.map((o) => {
    const ref = ctx.lockIndex.get(lockKey(o.lock));
    if (!ref || ref.payrecv) throw new WalletError('not-own', "a public input of this transaction is not the wallet's");
    return refKey(ctx, ref);
  });
  const signed = signTransaction(tx, spent, keys, entry.network, { guards: fallbackGuards(ctx, spent) });
  if (toHex(computeTxid(signed)) !== entry.preview.txid)
    throw new WalletError('prepared-mismatch', 'the signed transaction differs from the preview');
  return signed;
}

function logEntryOf(ctx: WalletContext, entry: PrivateEntry, txid: string, fee: bigint): PrivateLogEntry | undefined {
  const at = ctx.scheduler.now();
  if (entry.confSetup) return { txid, mode: 'setup', amount: TICKET_AMOUNT.toString(), fee: fee.toString(), at };
  const s = entry.conf?.summary;
  if (!s) return undefined;
  return {
    txid,
    mode: s.mode,
    amount: s.amount.toString(),
    ...(s.to !== undefined ? { to: s.to } : {}),
    fee: fee.toString(),
    at,
    ...(s.asset !== NATIVE_HEX ? { asset: s.asset, ticker: s.ticker, decimals: s.decimals } : {}),
  };
}

// Plugs the private side into signing, confirmation and synchronisation.
export function install(ctx: WalletContext): void {
  const ext = extensions(ctx);
  const otherSigner = ext.signOther;
  ext.signOther = async (prepared, tx, spent) => {
    const entry = prepared as unknown as PrivateEntry;
    if (entry.conf) {
      try {
        return await signConfidential(ctx, entry, entry.conf, { onProgress: listenersOf(ctx).get(entry.id) });
      } catch (e) {
        if (e instanceof WalletError && e.code === 'prepared-mismatch') ctx.prepared.delete(entry.id);
        throw e;
      }
    }
    if (entry.confSetup) return signSetup(ctx, entry, tx, spent);
    return otherSigner?.(prepared, tx, spent);
  };
  const otherSent = ext.sent;
  ext.sent = async (prepared, txid, fee) => {
    const entry = prepared as unknown as PrivateEntry;
    const logged = logEntryOf(ctx, entry, txid, fee);
    if (logged) {
      privateMemory(ctx).summaries.delete(accountId(entry.network, entry.account));
      // The payment is out: a log write that fails does not undo it.
      await logPrivate(ctx, entry.network, entry.account, logged).catch(() => undefined);
    }
    await otherSent?.(prepared, txid, fee);
  };
  ext.privateBalance = (client, account, tip) => syncPrivate(ctx, client, account, tip ?? 0);
  ext.mergePrivate = async (client, account, activity, own, txs, tip) => {
    if (ctx.vault.isLocked) return activity;
    const network = state(ctx).network;
    if (txs && privateMemory(ctx).summaries.has(accountId(network, account))) {
      await notePublicConfidential(ctx, client, account, txs as unknown as TxDetailLike[], own).catch(() => undefined);
    }
    const log = await readPrivateLog(ctx, network, account);
    const tipHeight = tip ?? 0;
    if (log && log.entries.length > 0) return mergePrivateLog(activity, log, tipHeight, (a) => own.has(a));
    return mergePrivateLog(activity, { v: 1, entries: [], seen: [] }, tipHeight, () => false);
  };
}

// confirmSend, telling the caller how the proofs advance.
export async function confirmConfidential(
  ctx: WalletContext,
  idOrPrepared: string | PreparedTx,
  options: ProveOptions = {},
): Promise<SendResult> {
  const id = typeof idOrPrepared === 'string' ? idOrPrepared : idOrPrepared?.id;
  const map = listenersOf(ctx);
  if (typeof id === 'string' && options.onProgress) map.set(id, options.onProgress);
  try {
    return await confirmSend(ctx, idOrPrepared);
  } finally {
    if (typeof id === 'string') map.delete(id);
  }
}

// ---- protections that hold private amounts

const PRIVATE_KINDS = new Set(['savings', 'inheritance', 'agent']);

export interface PrivateProtection {
  id: string;
  kind: string;
  account: number;
  lock: Lock;
  address: string;
  node: Guard;
  // A savings vault limits what leaves it per payment.
  limits: Array<{ asset: Uint8Array; bound: bigint }>;
}

interface ProtectionRecordLike {
  id?: unknown;
  account?: unknown;
  kind?: unknown;
  guard?: unknown;
  address?: unknown;
  perTx?: unknown;
}

export function privateProtection(ctx: WalletContext, id: string): PrivateProtection {
  const s = state(ctx);
  const list = ((s.protections as Record<string, unknown[]> | undefined)?.[s.network] ?? []) as ProtectionRecordLike[];
  const r = list.find((p) => p && p.id === id);
  if (!r) throw new RangeError(`no protection ${id} on ${s.network}`);
  if (typeof r.kind !== 'string' || !PRIVATE_KINDS.has(r.kind) || typeof r.guard !== 'string') {
    throw new WalletError(
      'asset-not-private',
      'only savings vaults, inheritance plans and agent budgets can hold private amounts',
    );
  }
  const node = decodeGuard(r.guard);
  const lock = guardLock(node);
  const limits =
    r.kind === 'savings' && typeof r.perTx === 'string' && /^[0-9]+$/.test(r.perTx)
      ? [{ asset: NATIVE_ASSET, bound: BigInt(r.perTx) }]
      : [];
  return {
    id,
    kind: r.kind,
    account: Number.isInteger(r.account) ? Number(r.account) : s.selectedAccount,
    lock,
    address: typeof r.address === 'string' ? r.address : lockToAddress(lock, s.network),
    node,
    limits,
  };
}

// ---- which coins may be held privately

export async function privateAssets(ctx: WalletContext, options: { account?: number } = {}) {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const last = lastSyncResult(ctx, account) ?? (await sync(ctx, { account }));
  const client = await checkedClient(ctx);
  const summary = (last as { private?: PrivateSummary }).private;
  const balances = last.balances ?? [];
  const native = balances.find((b) => b.asset === NATIVE_HEX);
  const out: Array<{
    asset: string;
    ticker: string;
    decimals: number;
    eligible: boolean;
    why?: string;
    disclosed?: boolean;
    public: bigint;
    private: bigint;
    pending: bigint;
  }> = [
    {
      asset: NATIVE_HEX,
      ticker: 'CRVN',
      decimals: 8,
      eligible: true,
      public: native?.spendable ?? 0n,
      private: summary?.balance ?? 0n,
      pending: summary?.pending ?? 0n,
    },
  ];
  const issued = new Map<string, { ticker: string | null; decimals: number; spendable: bigint }>();
  for (const b of balances) {
    if (b.asset === NATIVE_HEX || b.controlFor || b.authorityFor || b.spendable <= 0n) continue;
    issued.set(b.asset, { ticker: b.ticker, decimals: b.decimals, spendable: b.spendable });
  }
  for (const a of summary?.assets ?? [])
    if (!issued.has(a.asset)) issued.set(a.asset, { ticker: null, decimals: 0, spendable: 0n });
  let v2: boolean | undefined;
  for (const [hex, b] of issued) {
    const facts = await resolvePrivateAsset(ctx, client, hex).catch(() => undefined);
    const p = summary?.assets.find((a) => a.asset === hex);
    const row: (typeof out)[number] = {
      asset: hex,
      ticker: facts?.ticker ?? b.ticker ?? hex.slice(0, 8),
      decimals: facts?.decimals ?? b.decimals,
      eligible: true,
      public: b.spendable,
      private: p?.balance ?? 0n,
      pending: p?.pending ?? 0n,
    };
    if (facts?.controlled) {
      v2 ??= await confidentialV2(ctx, client);
      const key = v2 ? await disclosureKey(ctx, hex) : undefined;
      if (key) row.disclosed = true;
      row.eligible = v2 && key !== undefined;
      if (!row.eligible) {
        row.why = v2
          ? 'Its issuer can freeze or claw it back and has not published a disclosure key, so it cannot be held privately yet.'
          : 'Its issuer can freeze or claw it back, so it cannot be held privately.';
      }
    }
    out.push(row);
  }
  return out;
}

export async function protectionPrivateBalance(ctx: WalletContext, id: string): Promise<Record<string, bigint>> {
  const client = await checkedClient(ctx);
  if (!(await confidentialV2(ctx, client))) return {};
  const p = privateProtection(ctx, id);
  const scan = await hiddenScan(ctx, client, p.account, p.address);
  const out: Record<string, bigint> = {};
  for (const c of scan.coins) {
    if (c.pending) continue;
    const asset = toHex(c.coin.asset);
    out[asset] = (out[asset] ?? 0n) + c.amount;
  }
  return out;
}
