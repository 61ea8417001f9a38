// Protected payments in flight: escrows, payments held for a guardian,
// spends cooling off out of a vault and recovery moves. This finds the
// account's, says which part the account plays in each and what it may do
// now, prepares each action, makes the buyer-protected payment itself, and
// collects what has become the account's by itself, inside the wallet's one
// automatic run.
import { lockToAddress } from '../../../sdk/src/address.js';
import { parseUnits } from '../../../sdk/src/amounts.js';
import { toHex, utf8Decode } from '../../../sdk/src/bytes.js';
import {
  coolingClaim,
  coolingStop,
  createCoolingVault,
  createEscrow,
  decodeCoolingSpend,
  decodeEscrow,
  decodeHold,
  decodeRecovery,
  decodeSubscription,
  escrowRefund,
  escrowRelease,
  escrowRuling,
  holdClaim,
  holdStop,
  recoveryCancel,
  recoveryClaim,
  type CoolingSpendRecord,
  type EscrowRecord,
  type GuardSpend,
  type HoldRecord,
  type RecoveryRecord,
} from '../../../sdk/src/contracts/index.js';
import { SdkError } from '../../../sdk/src/errors.js';
import { guardLock, lockHash } from '../../../sdk/src/guard-nodes.js';
import type { Client } from '../../../sdk/src/http.js';
import type { Lock } from '../../../sdk/src/lock.js';
import { getAddressTxs, getAddressUtxos, getRawTx, getTx } from '../../../sdk/src/node-client.js';
import type { Transaction } from '../../../sdk/src/transaction.js';
import { buildTransaction, type Payment } from '../../../sdk/src/tx-builder.js';

import { freshChange, inputBytesOpt, lockKey, ownLocks } from '../chain/addresses.js';
import { sendableCoins } from '../chain/spendable.js';
import { accountOr, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import {
  blocksFor,
  checkTxidInput,
  feeRateOf,
  networkLock,
  plainLock,
  recordGuardSpend,
  requestGate,
  syncedTip,
  tipOrChain,
} from './guard-spend.js';
import { limited, parseAmount } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, previewContext } from '../send/preview.js';
import { protections as ownProtections } from './protections.js';
import { deadlinesActive, recallMemory } from './recalls.js';
import { contractPreview, protectionRoles, rolesForQuarantine, type RolePreview } from './roles.js';
import { isOwnLockKey, record, type PreparedTx } from '../send/send.js';
import { lastResultOf, sync } from '../chain/sync.js';
import { deadlineBase } from '../chain/heights.js';

export const PROTECTED_LIST_LIMIT = 100;
export const PROTECTED_CONCURRENCY = 8;
export const DISPUTE_PREFIX = 'crvn-escrow:';
const WATCH_TXS = 50;

export type ProtectedKind = 'escrow' | 'hold' | 'cooling' | 'recovery';
export type ProtectedRole = 'seller' | 'buyer' | 'arbiter' | 'payee' | 'guardian' | 'owner' | 'canceller' | 'next';

// A type rather than an interface: the screens read it as a plain record.
export type ProtectedPayment = {
  txid: string;
  vout: number;
  amount: bigint;
  asset: string;
  height?: number;
  kind: ProtectedKind;
  role: ProtectedRole;
  open: boolean;
  blocksLeft: number;
  // The escrow's deadline (absolute), else the last block of the window once confirmed.
  deadline?: number;
  windowEnd?: number;
  blocks?: number;
  buyer?: string;
  seller?: string;
  arbiter?: string;
  payee?: string;
  guardian?: string;
  owner?: string;
  canceller?: string;
  next?: string;
  canRefund: boolean;
  canCollect: boolean;
  canRule: boolean;
  canStop: boolean;
  canCancel: boolean;
  needsCode: boolean;
  vaultLabel?: string;
  claimError?: string;
  memo?: string;
};

export interface ProtectedPaymentOptions {
  to: string;
  amount: string | bigint | number;
  arbiter?: string;
  days?: number;
  memo?: string;
  feeRate?: bigint | number;
  account?: number;
}

export interface ListOptions {
  account?: number;
  limit?: number;
  extra?: string[];
}

export interface RulingOptions {
  favour: 'buyer' | 'seller';
  toBuyer: string | bigint | number;
  account?: number;
}

export type ProtectAction =
  | 'holdStop'
  | 'holdCollect'
  | 'coolingStop'
  | 'coolingCollect'
  | 'recoveryCancel'
  | 'recoveryCollect'
  | 'escrowRefund'
  | 'escrowCollect';

interface InFlightMemory {
  // Recognised contract transactions by txid; null for one that is none (final).
  protectCache: Map<string, { tx: Transaction; height?: number } | null>;
  // The tail of the wallet's one automatic run: each run starts after the last ended.
}
const memories = new WeakMap<WalletContext, InFlightMemory>();

function memory(ctx: WalletContext): InFlightMemory {
  let m = memories.get(ctx);
  if (!m) {
    m = { protectCache: new Map() };
    memories.set(ctx, m);
  }
  return m;
}

export function forgetProtectTx(ctx: WalletContext, txid: string): void {
  memory(ctx).protectCache.delete(txid);
}

// The detail of an SDK refusal without its code, as the person reads it.
export function sdkDetail(e: unknown): string {
  if (e instanceof SdkError)
    return e.message.startsWith(`${e.code}: `) ? e.message.slice(e.code.length + 2) : e.message;
  return e instanceof Error ? e.message : String(e);
}

export function escrowDisputeCode(txid: string): string {
  return DISPUTE_PREFIX + txid;
}

// ---- recognising

const isContract = (tx: Transaction) =>
  decodeEscrow(tx) !== undefined ||
  decodeHold(tx) !== undefined ||
  decodeCoolingSpend(tx) !== undefined ||
  decodeRecovery(tx) !== undefined ||
  decodeSubscription(tx) !== undefined;

export async function protectTx(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ tx: Transaction; height?: number } | undefined> {
  const cache = memory(ctx).protectCache;
  const hit = cache.get(txid);
  if (hit === null) return undefined;
  if (hit && hit.height !== undefined) return hit;
  let tx: Transaction;
  try {
    tx = (await getRawTx(client, { txid })).tx;
  } catch {
    return undefined;
  }
  if (!isContract(tx)) {
    cache.set(txid, null);
    return undefined;
  }
  let height: number | undefined;
  try {
    const d = await getTx(client, { txid });
    if (typeof d.status?.block_height === 'number' && d.status.block_height > 0) height = d.status.block_height;
  } catch {
    // looked up again next time
  }
  const entry = { tx, ...(height !== undefined ? { height } : {}) };
  cache.set(txid, entry);
  return entry;
}

export async function outputOpen(
  ctx: WalletContext,
  client: Client,
  lock: Lock,
  txid: string,
  vout: number,
): Promise<boolean> {
  try {
    const list = await getAddressUtxos(client, { address: lockToAddress(lock, state(ctx).network) });
    return list.utxos.some((u) => u.txid === txid && u.vout === vout && !u.spent_in_mempool);
  } catch {
    return false;
  }
}

// ---- listing

type Decoded =
  | { kind: 'escrow'; rec: EscrowRecord }
  | { kind: 'hold'; rec: HoldRecord }
  | { kind: 'cooling'; rec: CoolingSpendRecord }
  | { kind: 'recovery'; rec: RecoveryRecord };

function decodeProtected(tx: Transaction): Decoded | undefined {
  const escrow = decodeEscrow(tx);
  if (escrow) return { kind: 'escrow', rec: escrow };
  const hold = decodeHold(tx);
  if (hold) return { kind: 'hold', rec: hold };
  const cooling = decodeCoolingSpend(tx);
  if (cooling) return { kind: 'cooling', rec: cooling };
  const recovery = decodeRecovery(tx);
  if (recovery) return { kind: 'recovery', rec: recovery };
  return undefined;
}

function memoText(memo: Uint8Array): string | undefined {
  if (memo.length === 0) return undefined;
  try {
    return utf8Decode(memo);
  } catch {
    return undefined;
  }
}

// The label of a vault whose payments this account may stop: a remembered
// role's, or the account's own protection whose quarantine it is.
function vaultLabelOf(ctx: WalletContext, kind: 'guardian' | 'canceller', quarantineId: string): string | undefined {
  const role = rolesForQuarantine(ctx, kind, quarantineId)[0];
  if (role) return role.label;
  return ownQuarantine(ctx, quarantineId)?.label;
}

function ownQuarantine(
  ctx: WalletContext,
  quarantineId: string,
): { label: string; quarantineAddress: string } | undefined {
  for (const r of ownProtections(ctx)) {
    if ((r.kind !== 'cooling' && r.kind !== 'estate') || !r.quarantineAddress) continue;
    try {
      if (toHex(lockHash(networkLock(ctx, r.quarantineAddress))) === quarantineId) {
        return { label: r.label, quarantineAddress: r.quarantineAddress };
      }
    } catch {
      // a record of another network names nothing here
    }
  }
  return undefined;
}

const NO_ACTIONS = {
  canRefund: false,
  canCollect: false,
  canRule: false,
  canStop: false,
  canCancel: false,
  needsCode: false,
};

async function entryOf(
  ctx: WalletContext,
  client: Client,
  account: number,
  txid: string,
): Promise<ProtectedPayment | undefined> {
  const found = await protectTx(ctx, client, txid);
  if (!found) return undefined;
  const d = decodeProtected(found.tx);
  if (!d) return undefined;
  const own = ownLocks(ctx, account);
  const mine = (l: Lock | undefined) => l !== undefined && own.has(lockKey(l));
  const net = state(ctx).network;
  const addr = (l: Lock) => lockToAddress(l, net);
  const height = found.height;
  const confirmed = height !== undefined;
  const tip = syncedTip(ctx, account) ?? 0;
  const next = tip + 1;
  const rec = d.rec;

  let role: ProtectedRole | undefined;
  if (d.kind === 'escrow')
    role = mine(d.rec.seller) ? 'seller' : mine(d.rec.buyer) ? 'buyer' : mine(d.rec.arbiter) ? 'arbiter' : undefined;
  else if (d.kind === 'hold') role = mine(d.rec.payee) ? 'payee' : mine(d.rec.guardian) ? 'guardian' : undefined;
  else if (d.kind === 'cooling')
    role = mine(d.rec.owner) ? 'owner' : mine(d.rec.canceller) ? 'canceller' : mine(d.rec.payee) ? 'payee' : undefined;
  else role = mine(d.rec.owner) ? 'owner' : mine(d.rec.next) ? 'next' : undefined;
  if (!role) return undefined;
  // Under the duress password the person's own cooling spends do not show.
  if (d.kind === 'cooling' && role === 'owner' && ctx.vault.isDuress) return undefined;

  const open = confirmed ? await outputOpen(ctx, client, guardLock(rec.guard), txid, rec.vout) : true;
  const claimError = recallMemory(ctx).claimErrors.get(txid);
  const memo = memoText(rec.memo);
  const base = {
    txid,
    vout: rec.vout,
    amount: rec.amount,
    asset: toHex(rec.asset),
    ...(height !== undefined ? { height } : {}),
    kind: d.kind,
    role,
    open,
    ...(claimError !== undefined ? { claimError } : {}),
    ...(memo !== undefined ? { memo } : {}),
  };

  if (d.kind === 'escrow') {
    const e = d.rec;
    return {
      ...base,
      ...NO_ACTIONS,
      blocksLeft: Math.max(0, e.deadline - tip),
      deadline: e.deadline,
      buyer: addr(e.buyer),
      seller: addr(e.seller),
      ...(e.arbiter ? { arbiter: addr(e.arbiter) } : {}),
      canRefund: role === 'seller' && open,
      canCollect: role === 'seller' && open && next > e.deadline,
      canRule: role === 'arbiter' && open && e.arbiter !== undefined,
    };
  }
  const blocks = d.rec.blocks;
  const end = confirmed ? height + blocks - 1 : undefined;
  const window = {
    blocks,
    blocksLeft: end === undefined ? blocks : Math.max(0, end - tip),
    ...(end !== undefined ? { windowEnd: end } : {}),
  };
  const within = end !== undefined && next <= end;
  const after = end !== undefined && next > end;
  if (d.kind === 'hold') {
    const h = d.rec;
    const qid = toHex(h.quarantineId);
    const known = rolesForQuarantine(ctx, 'guardian', qid)[0];
    return {
      ...base,
      ...NO_ACTIONS,
      ...window,
      payee: addr(h.payee),
      guardian: addr(h.guardian),
      canStop: role === 'guardian' && open && within && known !== undefined,
      needsCode: role === 'guardian' && known === undefined,
      ...(known ? { vaultLabel: known.label } : {}),
      canCollect: role === 'payee' && open && after,
    };
  }
  if (d.kind === 'cooling') {
    const c = d.rec;
    const qid = toHex(c.quarantineId);
    const known = rolesForQuarantine(ctx, 'canceller', qid)[0];
    const label = vaultLabelOf(ctx, 'canceller', qid);
    return {
      ...base,
      ...NO_ACTIONS,
      ...window,
      payee: addr(c.payee),
      owner: addr(c.owner),
      ...(c.canceller ? { canceller: addr(c.canceller) } : {}),
      canStop: (role === 'owner' || (role === 'canceller' && known !== undefined)) && open && within,
      needsCode: role === 'canceller' && known === undefined,
      ...(label !== undefined ? { vaultLabel: label } : {}),
      canCollect: mine(c.payee) && open && after,
    };
  }
  const r = d.rec;
  return {
    ...base,
    ...NO_ACTIONS,
    ...window,
    owner: addr(r.owner),
    next: addr(r.next),
    canCancel: role === 'owner' && open && (!confirmed || within),
    canCollect: role === 'next' && open && after,
  };
}

function byRecency<T extends { height?: number }>(a: T, b: T): number {
  if (a.height === undefined || b.height === undefined)
    return (a.height === undefined ? 0 : 1) - (b.height === undefined ? 0 : 1);
  return b.height - a.height;
}

// The txids worth examining: the newest activity, what is pending, the
// extra ones, the contracts already read, and those at the addresses watched for the account. A
// contract transaction pays none of the account's own addresses when the
// account only guards, stops or is owed it: it shows at the vault or
// recoverable address the account's protections and roles name.
export async function candidateTxids(
  ctx: WalletContext,
  client: Client,
  account: number,
  limit: number,
  extra: readonly string[] = [],
  watch: readonly string[] = [],
): Promise<string[]> {
  if (!Number.isInteger(limit) || limit < 0) throw new RangeError('limit must be a whole number');
  const extras = extra.map((t) => checkTxidInput(t));
  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
  const out = new Set<string>();
  const TXID = /^[0-9a-f]{64}$/;
  for (const row of (lastResultOf(ctx, account)?.activity ?? []).slice(0, limit)) {
    if (typeof row?.txid === 'string' && TXID.test(row.txid)) out.add(row.txid);
  }
  const s = state(ctx);
  for (const p of (s.pending[s.network] ?? []) as Array<{ txid?: unknown; account?: unknown }>) {
    if (p?.account === account && typeof p.txid === 'string' && TXID.test(p.txid)) out.add(p.txid);
  }
  for (const t of extras) out.add(t);
  // Contract transactions read before (a looked-up escrow, a subscription
  // its customer handed over) stay in view for as long as the page lives.
  for (const [txid, found] of memory(ctx).protectCache) if (found) out.add(txid);
  const gate = requestGate(PROTECTED_CONCURRENCY);
  const lists = await Promise.all(
    [...new Set(watch)].map((address) =>
      gate(async () => {
        try {
          return (await getAddressTxs(client, { address, limit: WATCH_TXS })).items;
        } catch {
          return [];
        }
      }),
    ),
  );
  for (const items of lists)
    for (const it of items) if (typeof it?.txid === 'string' && TXID.test(it.txid)) out.add(it.txid);
  return [...out];
}

// The vault, recoverable and estate addresses whose spends are the
// account's payments in flight.
function watchedAddresses(ctx: WalletContext, account: number): string[] {
  const out: string[] = [];
  for (const r of ownProtections(ctx)) {
    if (r.account === account && ['hold', 'cooling', 'recovery', 'estate'].includes(r.kind)) out.push(r.address);
  }
  const net = state(ctx).network;
  for (const r of protectionRoles(ctx)) {
    if (r.account !== account) continue;
    if (r.kind !== 'canceller') {
      out.push(r.address);
      continue;
    }
    // A canceller's code rebuilds the vault without an allow-list.
    try {
      out.push(
        createCoolingVault({
          network: net,
          owner: r.owner,
          canceller: r.canceller!,
          blocks: r.blocks,
          quarantineBlocks: r.quarantineBlocks!,
        }).vaultAddress,
      );
    } catch {
      // a role that no longer rebuilds watches nothing
    }
  }
  return out;
}

export async function examineAll<R>(
  txids: readonly string[],
  f: (txid: string) => Promise<R | undefined>,
): Promise<R[]> {
  const gate = requestGate(PROTECTED_CONCURRENCY);
  const rows = await Promise.all(txids.map((t) => gate(() => f(t))));
  return rows.filter((r): r is Awaited<R> => r !== undefined) as R[];
}

export async function protectedPayments(ctx: WalletContext, options: ListOptions = {}): Promise<ProtectedPayment[]> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  const txids = await candidateTxids(
    ctx,
    client,
    account,
    options.limit ?? PROTECTED_LIST_LIMIT,
    options.extra,
    watchedAddresses(ctx, account),
  );
  const rows = await examineAll(txids, (txid) => entryOf(ctx, client, account, txid));
  return rows.sort(byRecency);
}

export async function lookupProtected(
  ctx: WalletContext,
  text: string,
  options: ListOptions = {},
): Promise<ProtectedPayment | undefined> {
  let t = String(text).trim();
  if (t.toLowerCase().startsWith(DISPUTE_PREFIX)) t = t.slice(DISPUTE_PREFIX.length);
  t = t.trim().toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(t)) throw new WalletError('invalid-export', 'not a transaction id or dispute code');
  const list = await protectedPayments(ctx, { ...options, extra: [...(options.extra ?? []), t] });
  return list.find((e) => e.txid === t);
}

export async function recoveryAlarms(ctx: WalletContext, options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return (await protectedPayments(ctx, options)).filter(
    (e) => e.kind === 'recovery' && e.role === 'owner' && e.canCancel,
  );
}

export async function paymentsToCheck(ctx: WalletContext, options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return (await protectedPayments(ctx, options)).filter(
    (e) =>
      e.open &&
      ((e.kind === 'hold' && e.role === 'guardian') || (e.kind === 'cooling' && e.role === 'canceller')) &&
      (e.canStop || e.needsCode),
  );
}

export async function coolingAlarms(ctx: WalletContext, options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return (await protectedPayments(ctx, options)).filter((e) => e.kind === 'cooling' && e.role === 'owner' && e.canStop);
}

// ---- paying into a contract from the account's own coins

export async function payContract(
  ctx: WalletContext,
  client: Client,
  account: number,
  o: { payments: Payment[]; memo: Uint8Array; change: { lock: Lock; index: number }; feeRate?: bigint | number },
): Promise<PreparedTx> {
  const reserved = extensions(ctx).reservedOutpoints?.(account) ?? new Set<string>();
  const [coins, feeRate] = await Promise.all([
    sendableCoins(ctx, client, account, reserved),
    feeRateOf(ctx, client, o.feeRate),
  ]);
  const network = state(ctx).network;
  const built = buildTransaction({
    coins,
    payments: o.payments,
    change: o.change.lock,
    feeRate,
    network,
    memo: o.memo,
    ...(inputBytesOpt(ctx) !== undefined ? { inputBytes: inputBytesOpt(ctx)! } : {}),
  });
  const context = await previewContext(ctx, client, account, { changeLocks: new Set([lockKey(o.change.lock)]) });
  const preview = buildPreview(built.tx, built.spent, isOwnLockKey(ctx), context);
  return record(ctx, { kind: 'send', account, preview, tx: built.tx, spent: built.spent, changeIndex: o.change.index });
}

export async function prepareProtectedPayment(ctx: WalletContext, o: ProtectedPaymentOptions): Promise<PreparedTx> {
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  if (!(await deadlinesActive(ctx, client))) {
    throw new WalletError(
      'recall-unavailable',
      'buyer protection needs the deadlines upgrade, which is not active on this network yet',
    );
  }
  const seller = plainLock(ctx, o.to, 'the seller');
  const arbiter =
    o.arbiter !== undefined && String(o.arbiter).trim() !== '' ? plainLock(ctx, o.arbiter, 'the arbiter') : undefined;
  const amount = parseAmount(typeof o.amount === 'string' ? o.amount.trim() : o.amount, 8);
  const blocks = blocksFor(ctx, o.days ?? 3);
  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
  const own = ownLocks(ctx, account);
  if (own.has(lockKey(seller)) || (arbiter && own.has(lockKey(arbiter)))) {
    throw new WalletError('invalid-address', 'the seller and the arbiter must be someone else');
  }
  const change = await freshChange(ctx, account);
  const deadline = (await deadlineBase(ctx, client)) + blocks;
  const offer = createEscrow({
    buyer: change.lock,
    seller,
    ...(arbiter ? { arbiter } : {}),
    deadline,
    amount,
    ...(o.memo !== undefined && o.memo !== '' ? { memo: o.memo } : {}),
    network: state(ctx).network,
  });
  return payContract(ctx, client, account, {
    payments: offer.payments.map((p) => ({ lock: p.lock, amount: p.amount, asset: p.asset })),
    memo: offer.memo,
    change,
    ...(o.feeRate !== undefined ? { feeRate: o.feeRate } : {}),
  });
}

// ---- actions

async function readProtected(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ d: Decoded; height?: number }> {
  checkTxidInput(txid);
  forgetProtectTx(ctx, txid);
  const found = await protectTx(ctx, client, txid);
  const d = found && decodeProtected(found.tx);
  if (!found || !d) throw new WalletError('recall-not-found', `no protected payment ${txid}`);
  return { d, ...(found.height !== undefined ? { height: found.height } : {}) };
}

const ACTION_KIND: Record<ProtectAction, ProtectedKind> = {
  holdStop: 'hold',
  holdCollect: 'hold',
  coolingStop: 'cooling',
  coolingCollect: 'cooling',
  recoveryCancel: 'recovery',
  recoveryCollect: 'recovery',
  escrowRefund: 'escrow',
  escrowCollect: 'escrow',
};

function requireParty(own: Set<string>, lock: Lock | undefined, text: string): void {
  if (!lock || !own.has(lockKey(lock))) throw new WalletError('recall-not-found', text);
}

// The quarantine a cooling spend is stopped into: the account's own vault's,
// else that of an accepted canceller code of the vault.
function coolingQuarantineOf(ctx: WalletContext, quarantineId: string): string | undefined {
  return (
    ownQuarantine(ctx, quarantineId)?.quarantineAddress ??
    rolesForQuarantine(ctx, 'canceller', quarantineId)[0]?.quarantineAddress
  );
}

// A held or cooling payment is the payee's once its waiting time has passed:
// the first block that may spend it is its confirmation height plus the wait.
function waitOver(height: number | undefined, blocks: number, next: number): void {
  if (height === undefined) throw new WalletError('recall-window', 'wait for the payment to confirm, then collect it');
  const left = height + blocks - next;
  if (left > 0)
    throw new WalletError(
      'recall-window',
      `${left} block${left === 1 ? '' : 's'} of the waiting time left; collect it after them`,
    );
}

export async function protectAction(
  ctx: WalletContext,
  action: ProtectAction,
  txid: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  const { d, height } = await readProtected(ctx, client, txid);
  if (d.kind !== ACTION_KIND[action]) throw new WalletError('recall-not-found', `no protected payment ${txid}`);
  const own = ownLocks(ctx, account);
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const next = (await tipOrChain(ctx, client, account)) + 1;
  const withHeight = <T extends object>(rec: T) => ({ ...rec, ...(height !== undefined ? { height } : {}) });
  let spend: GuardSpend;
  let change: { lock: Lock; index: number } | undefined;
  const fresh = async () => (change = await freshChange(ctx, account)).lock;
  switch (action) {
    case 'holdStop': {
      const rec = d.rec as HoldRecord;
      const role =
        rolesForQuarantine(ctx, 'guardian', toHex(rec.quarantineId)).find((r) => r.account === account) ??
        rolesForQuarantine(ctx, 'guardian', toHex(rec.quarantineId))[0];
      if (!role?.quarantineAddress)
        throw new WalletError('recall-not-found', 'accept the guardian code of this vault first');
      if (height === undefined) throw new WalletError('recall-window', 'wait for the payment to confirm, then stop it');
      spend = holdStop(withHeight(rec), {
        nextHeight: next,
        feeRate,
        quarantineLock: networkLock(ctx, role.quarantineAddress),
      });
      break;
    }
    case 'holdCollect': {
      const rec = d.rec as HoldRecord;
      requireParty(own, rec.payee, 'this wallet is not the payee of that payment');
      waitOver(height, rec.blocks, next);
      spend = holdClaim(withHeight(rec), { to: await fresh(), feeRate });
      break;
    }
    case 'coolingStop': {
      const rec = d.rec as CoolingSpendRecord;
      const quarantine = coolingQuarantineOf(ctx, toHex(rec.quarantineId));
      if (!quarantine) throw new WalletError('recall-not-found', 'accept the canceller code of this vault first');
      if (height === undefined)
        throw new WalletError('recall-window', 'wait for the spend to confirm (a block), then stop it');
      spend = coolingStop(withHeight(rec), { nextHeight: next, feeRate, quarantineLock: networkLock(ctx, quarantine) });
      break;
    }
    case 'coolingCollect': {
      const rec = d.rec as CoolingSpendRecord;
      requireParty(own, rec.payee, 'this wallet is not the payee of that payment');
      waitOver(height, rec.blocks, next);
      spend = coolingClaim(withHeight(rec), { to: await fresh(), feeRate });
      break;
    }
    case 'recoveryCancel': {
      const rec = d.rec as RecoveryRecord;
      requireParty(own, rec.owner, 'this wallet is not the owner of that recovery');
      if (height === undefined)
        throw new WalletError('recall-window', 'wait for the move to confirm (a block), then cancel it');
      spend = recoveryCancel(withHeight(rec), { nextHeight: next, feeRate, to: await fresh() });
      break;
    }
    case 'recoveryCollect': {
      const rec = d.rec as RecoveryRecord;
      requireParty(own, rec.next, 'this wallet is not the new address of that recovery');
      spend = recoveryClaim(withHeight(rec), { to: await fresh(), feeRate });
      break;
    }
    case 'escrowRefund': {
      const rec = d.rec as EscrowRecord;
      requireParty(own, rec.seller, 'only the seller can refund this escrow, and this wallet is not the seller');
      spend = escrowRefund(rec, { feeRate });
      break;
    }
    case 'escrowCollect': {
      const rec = d.rec as EscrowRecord;
      requireParty(own, rec.seller, 'only the seller can collect this escrow, and this wallet is not the seller');
      spend = escrowRelease(rec, { to: await fresh(), feeRate });
      break;
    }
    default:
      throw new RangeError(`unknown action ${String(action)}`);
  }
  const c = change as { lock: Lock; index: number } | undefined;
  return recordGuardSpend(ctx, {
    kind: 'protected',
    account,
    tx: spend.tx,
    spent: spend.spent,
    change: c ? [c.lock] : [],
    ...(c ? { changeIndex: c.index } : {}),
    sign: {
      guards: spend.guards,
      ...(spend.preimages ? { preimages: spend.preimages } : {}),
      ...(spend.delayRecipients ? { delayRecipients: spend.delayRecipients } : {}),
    },
  });
}

function rulingAmount(v: string | bigint | number): bigint {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  try {
    return parseUnits(String(v).trim(), 8);
  } catch (e) {
    throw new WalletError('invalid-amount', `cannot parse amount ${JSON.stringify(v)}`, e);
  }
}

export async function ruleOnEscrow(ctx: WalletContext, txid: string, o: RulingOptions): Promise<RolePreview> {
  requireUnlocked(ctx);
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  if (o.favour !== 'buyer' && o.favour !== 'seller') throw new RangeError('favour is "buyer" or "seller"');
  const client = limited(ctx, await checkedClient(ctx));
  const { d } = await readProtected(ctx, client, txid);
  if (d.kind !== 'escrow' || !d.rec.arbiter || !ownLocks(ctx, account).has(lockKey(d.rec.arbiter))) {
    throw new WalletError('recall-not-found', 'this wallet is not the arbiter of that escrow');
  }
  const feeRate = await feeRateOf(ctx, client);
  const next = (await tipOrChain(ctx, client, account)) + 1;
  const spend = escrowRuling(d.rec, { favour: o.favour, toBuyer: rulingAmount(o.toBuyer), feeRate, nextHeight: next });
  return contractPreview(ctx, spend);
}
