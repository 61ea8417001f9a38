// Recallable payments in the wallet: finding an account's recallable
// payments, who may recall or claim them and when, preparing the recall or
// the claim, and claiming incoming ones by itself. When a send becomes
// recallable, and the network-upgrade probes, are in recall-terms.ts.
import { lockToAddress } from '../../../sdk/src/address.js';
import { fromHex, toHex, utf8Decode } from '../../../sdk/src/bytes.js';
import { decodeAgentPayment } from '../../../sdk/src/contracts/agent.js';
import { guardLock } from '../../../sdk/src/guard-nodes.js';
import { deadlinePreimages } from '../../../sdk/src/guard-markers.js';
import type { Client } from '../../../sdk/src/http.js';
import { getAddressTxs, getAddressUtxos, getChain, getRawTx, getTx } from '../../../sdk/src/node-client.js';
import { decodeRecallable, type RecallableRecord } from '../../../sdk/src/recall.js';
import { NATIVE_ASSET, type Transaction, type TxOutput } from '../../../sdk/src/transaction.js';
import { feeForBytes } from '../../../sdk/src/tx-size.js';

import { freshChange, lockKey, ownLocks } from '../chain/addresses.js';
import { accountOr, requireAccount, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { acceptTip } from '../chain/heights.js';
import {
  buildSpend,
  checkTxidInput,
  feeRateOf,
  installGuardSigning,
  NATIVE_HEX,
  recordGuardSpend,
  spendBytes,
  sumCoins,
  syncedTip,
  type HeldCoinOf,
  type SpendCoin,
} from './guard-spend.js';
import { labelOf, type TxDetailJson } from '../chain/coins.js';
import { listCoins } from '../chain/spendable.js';
import { addStep, extensions, type RecallInfo } from '../base/extensions.js';
import { confirmSend, type PreparedTx } from '../send/send.js';
import { sync } from '../chain/sync.js';
import type { ActivityEntry } from '../chain/activity.js';
import { checkedClient } from '../base/network.js';
import { guardsActive, recallMemory, type RecallOutcome } from './recall-terms.js';

export {
  ACTIVE_FRESH_MS,
  DEFAULT_RECALL_SETTINGS,
  INACTIVE_FRESH_MS,
  deadlinesActive,
  delegationActive,
  guardsActive,
  recallFor,
  recallMemory,
  recallPaymentFor,
  recallSettings,
  setRecallSettings,
  windowsActive,
  type RecallOption,
  type RecallOutcome,
  type RecallSettings,
} from './recall-terms.js';

export const RECALL_LIST_LIMIT = 50;
export const RECALL_CONCURRENCY = 8;
const OUTCOME_TXS = 20;

export type RecallRole = 'incoming' | 'outgoing';

// What the screens and the claims need of one recallable payment.
// A type rather than an interface: the screens read it as a plain record.
export type RecallEntry = {
  txid: string;
  role: RecallRole;
  asset: string;
  ticker: string | null;
  decimals: number;
  amount: bigint;
  blocks: number;
  confirmations: number;
  open: boolean;
  deadline?: number;
  blocksLeft: number;
  canRecall: boolean;
  canClaim: boolean;
  awaitingClaim: boolean;
  claimError?: string;
  autoClaim: boolean;
  counterparty?: string;
  memo?: string;
};

// ---- timing

export interface RecallTiming {
  deadline?: number;
  blocksLeft: number;
  canRecall: boolean;
  canClaim: boolean;
  awaitingClaim: boolean;
}

export function recallTiming(
  e: { deadline?: number; blocks: number; confirmations: number; open: boolean; role: RecallRole },
  tip: number,
): RecallTiming {
  if (e.deadline !== undefined) {
    const ended = tip >= e.deadline;
    return {
      deadline: e.deadline,
      blocksLeft: Math.max(0, e.deadline - tip),
      canRecall: e.open && e.role === 'outgoing' && !ended,
      canClaim: e.open && e.role === 'incoming' && ended,
      awaitingClaim: e.open && ended,
    };
  }
  const ended = e.confirmations >= e.blocks;
  return {
    blocksLeft: Math.max(0, e.blocks - e.confirmations),
    canRecall: e.open && e.role === 'outgoing' && !ended,
    canClaim: e.open && e.role === 'incoming' && ended,
    awaitingClaim: e.open && ended,
  };
}

// ---- recognising

// An agent payment with a cancel delay reads as a recallable payment: its
// canceller recalls, its payee claims.
export function agentRecall(tx: Transaction): RecallableRecord | undefined {
  const a = decodeAgentPayment(tx);
  if (!a || a.blocks === 0 || !a.guard) return undefined;
  return {
    txid: a.txid,
    vout: a.vout,
    markerVout: -1,
    blocks: a.blocks,
    sender: a.canceller,
    recipient: a.payee,
    asset: a.asset,
    amount: a.amount,
    guard: a.guard,
    memo: a.memo,
  };
}

export async function recallOf(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ recall: RecallableRecord; height?: number } | undefined> {
  checkTxidInput(txid);
  const m = recallMemory(ctx);
  const hit = m.recallCache.get(txid);
  if (hit && !hit.recall) return undefined;
  if (hit?.recall && hit.height !== undefined) return { recall: hit.recall, height: hit.height };
  let tx: Transaction;
  try {
    tx = (await getRawTx(client, { txid })).tx;
  } catch {
    return undefined;
  }
  const recall = decodeRecallable(tx) ?? agentRecall(tx);
  if (!recall) {
    m.recallCache.set(txid, {});
    return undefined;
  }
  let height: number | undefined;
  try {
    const d = await getTx(client, { txid });
    if (typeof d.status?.block_height === 'number') height = d.status.block_height;
  } catch {
    // unknown height: looked up again next time
  }
  m.recallCache.set(txid, { recall, ...(height !== undefined ? { height } : {}) });
  return { recall, ...(height !== undefined ? { height } : {}) };
}

function guardAddress(ctx: WalletContext, rec: RecallableRecord): string {
  return lockToAddress(guardLock(rec.guard), state(ctx).network);
}

export async function recallOpen(ctx: WalletContext, client: Client, rec: RecallableRecord): Promise<boolean> {
  try {
    const list = await getAddressUtxos(client, { address: guardAddress(ctx, rec) });
    return list.utxos.some((u) => u.txid === rec.txid && u.vout === rec.vout && !u.spent_in_mempool);
  } catch {
    return false;
  }
}

export async function recallOutcome(
  ctx: WalletContext,
  client: Client,
  rec: RecallableRecord,
): Promise<RecallOutcome | undefined> {
  const m = recallMemory(ctx);
  const key = `${rec.txid}:${rec.vout}`;
  const known = m.recallOutcomes.get(key);
  if (known) return known;
  let items: Array<{ txid: string }>;
  try {
    items = (await getAddressTxs(client, { address: guardAddress(ctx, rec), limit: OUTCOME_TXS })).items;
  } catch {
    return undefined;
  }
  const target = fromHex(rec.txid);
  for (const it of items) {
    if (it.txid === rec.txid || typeof it.txid !== 'string' || !/^[0-9a-f]{64}$/.test(it.txid)) continue;
    let tx: Transaction;
    try {
      tx = (await getRawTx(client, { txid: it.txid })).tx;
    } catch {
      continue;
    }
    const n = tx.inputs.findIndex((i) => i.prevout.vout === rec.vout && toHex(i.prevout.txid) === toHex(target));
    if (n < 0) continue;
    // The sender's branch comes first in both recall guards: its item is
    // the second of the witness, after the guard itself.
    const outcome: RecallOutcome = (tx.witnesses[n]?.[1]?.length ?? 0) > 0 ? 'recalled' : 'claimed';
    m.recallOutcomes.set(key, outcome);
    return outcome;
  }
  return undefined;
}

// ---- listing

interface LastResultLike {
  tipHeight?: number;
  activity?: Array<{ txid?: unknown }>;
}

function lastResult(ctx: WalletContext, account: number): LastResultLike | undefined {
  return ctx.lastResults.get(`${state(ctx).network}|${account}`) as LastResultLike | undefined;
}

function pendingTxids(ctx: WalletContext, account: number): string[] {
  const s = state(ctx);
  const list = (s.pending[s.network] ?? []) as Array<{ txid?: unknown; account?: unknown }>;
  return list.filter((p) => p?.account === account && typeof p.txid === 'string').map((p) => p.txid as string);
}

async function boundedMap<T, R>(items: readonly T[], limit: number, f: (t: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await f(items[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

function memoText(memo: Uint8Array): string | undefined {
  if (memo.length === 0) return undefined;
  try {
    return utf8Decode(memo);
  } catch {
    return undefined;
  }
}

export async function recalls(
  ctx: WalletContext,
  options: { account?: number; limit?: number } = {},
): Promise<RecallEntry[]> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  const m = recallMemory(ctx);
  if (!lastResult(ctx, account)) await sync(ctx, { account });
  const last = lastResult(ctx, account);
  const tip = syncedTip(ctx, account) ?? 0;
  const limit = options.limit ?? RECALL_LIST_LIMIT;
  if (!Number.isInteger(limit) || limit < 0) throw new RangeError('limit must be a whole number');
  const candidates = new Set<string>();
  for (const row of (last?.activity ?? []).slice(0, limit)) {
    if (typeof row?.txid === 'string' && /^[0-9a-f]{64}$/.test(row.txid)) candidates.add(row.txid);
  }
  for (const t of pendingTxids(ctx, account)) if (/^[0-9a-f]{64}$/.test(t)) candidates.add(t);
  const own = ownLocks(ctx, account);
  const net = state(ctx).network;
  const rows = await boundedMap([...candidates], RECALL_CONCURRENCY, async (txid) => {
    const found = await recallOf(ctx, client, txid);
    if (!found) return undefined;
    const { recall: rec, height } = found;
    const incoming = own.has(lockKey(rec.recipient));
    const outgoing = own.has(lockKey(rec.sender));
    if (!incoming && !outgoing) return undefined;
    const role: RecallRole = incoming ? 'incoming' : 'outgoing';
    const confirmations = height !== undefined ? Math.max(0, tip - height + 1) : 0;
    const open = height === undefined ? true : await recallOpen(ctx, client, rec);
    const timing = recallTiming(
      {
        ...(rec.deadline !== undefined ? { deadline: rec.deadline } : {}),
        blocks: rec.blocks,
        confirmations,
        open,
        role,
      },
      tip,
    );
    const claimError = role === 'incoming' ? m.claimErrors.get(txid) : undefined;
    const other = role === 'incoming' ? rec.sender : rec.recipient;
    let counterparty: string | undefined;
    try {
      counterparty = lockToAddress(other, net);
    } catch {
      counterparty = undefined;
    }
    const memo = memoText(rec.memo);
    const asset = toHex(rec.asset);
    const label = await labelOf(ctx, client, asset);
    const entry: RecallEntry = {
      txid,
      role,
      asset,
      ticker: label.ticker,
      decimals: label.decimals,
      amount: rec.amount,
      blocks: rec.blocks,
      confirmations,
      open,
      ...timing,
      ...(claimError !== undefined ? { claimError } : {}),
      autoClaim: role === 'incoming' && ctx.autoClaimRecalls && claimError === undefined,
      ...(counterparty !== undefined ? { counterparty } : {}),
      ...(memo !== undefined ? { memo } : {}),
    };
    return entry;
  });
  return rows.filter((r): r is RecallEntry => r !== undefined).sort((a, b) => a.confirmations - b.confirmations);
}

// ---- recall and claim

export type GuardSpendMode = 'recall' | 'claim';

export async function prepareRecall(
  ctx: WalletContext,
  txid: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  return prepareGuardSpend(ctx, txid, 'recall', options);
}

export async function prepareClaim(
  ctx: WalletContext,
  txid: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  return prepareGuardSpend(ctx, txid, 'claim', options);
}

// The account's confirmed native coins a fee may come from.
async function accountNativeCoins(ctx: WalletContext, client: Client, account: number): Promise<HeldCoinOf[]> {
  return (await listCoins(ctx, client, account)).filter((c) => toHex(c.output.asset) === NATIVE_HEX);
}

export async function prepareGuardSpend(
  ctx: WalletContext,
  txid: string,
  mode: GuardSpendMode,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  checkTxidInput(txid);
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  const found = await recallOf(ctx, client, txid);
  const own = ownLocks(ctx, account);
  const role: RecallRole = mode === 'recall' ? 'outgoing' : 'incoming';
  const party = found && (mode === 'recall' ? found.recall.sender : found.recall.recipient);
  if (!found || !party || !own.has(lockKey(party))) {
    throw new WalletError('recall-not-found', `no ${role} recallable payment ${txid} in this account`);
  }
  const { recall: rec, height } = found;
  if (!(await recallOpen(ctx, client, rec))) {
    throw new WalletError('recall-not-found', 'this payment was already claimed or recalled');
  }
  const tip = syncedTip(ctx, account) ?? acceptTip(ctx, (await getChain(client)).height);
  const confirmations = height !== undefined ? Math.max(0, tip - height + 1) : 0;
  const timing = recallTiming(
    {
      ...(rec.deadline !== undefined ? { deadline: rec.deadline } : {}),
      blocks: rec.blocks,
      confirmations,
      open: true,
      role,
    },
    tip,
  );
  if (mode === 'claim' && !timing.canClaim) {
    throw new WalletError('recall-window', `claimable in ${timing.blocksLeft} more block(s)`);
  }
  if (mode === 'recall' && !timing.canRecall) {
    throw new WalletError('recall-window', 'the undo window has ended: the payment is the recipient’s now');
  }
  const lock = guardLock(rec.guard);
  const guarded: SpendCoin = {
    outpoint: { txid: fromHex(rec.txid), vout: rec.vout },
    output: { asset: rec.asset.slice(), amount: rec.amount, lock },
    guard: rec.guard,
    ...(height !== undefined ? { height } : {}),
  };
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const fresh = await freshChange(ctx, account);
  const change = fresh.lock;
  const time =
    rec.deadline === undefined
      ? mode === 'claim'
        ? { version: 2, sequence: rec.blocks }
        : {}
      : mode === 'recall'
        ? { version: 2, validUntil: rec.deadline }
        : { version: 2, lockTime: rec.deadline + 1 };
  const marker = mode === 'recall' && rec.deadline !== undefined ? { preimages: 1 } : {};
  let built: { tx: Transaction; spent: TxOutput[] };
  const native = toHex(rec.asset) === NATIVE_HEX;
  if (native) {
    const probe = {
      coins: [guarded],
      outputs: [{ asset: NATIVE_ASSET.slice(), amount: 1n, lock: change }],
      ...time,
      ...marker,
    };
    const fee = feeForBytes(spendBytes(probe), feeRate);
    if (rec.amount <= fee) throw new WalletError('invalid-amount', 'the payment is smaller than the fee to move it');
    built = buildSpend({
      ...probe,
      outputs: [{ asset: NATIVE_ASSET.slice(), amount: rec.amount - fee, lock: change }],
    });
  } else {
    // A claim without a deadline carries the window as every input's
    // relative lock, so its fee coins must be as old as the window.
    const minAge = mode === 'claim' && rec.deadline === undefined ? rec.blocks : 0;
    const candidates = (await accountNativeCoins(ctx, client, account))
      .filter((c) => minAge === 0 || (c.height !== undefined && tip - c.height + 1 >= minAge))
      .sort((a, b) => (a.output.amount < b.output.amount ? 1 : a.output.amount > b.output.amount ? -1 : 0));
    const chosen: SpendCoin[] = [];
    let result: { tx: Transaction; spent: TxOutput[] } | undefined;
    for (const c of candidates) {
      chosen.push(c);
      const outs = [
        { asset: rec.asset.slice(), amount: rec.amount, lock: change },
        { asset: NATIVE_ASSET.slice(), amount: 1n, lock: change },
      ];
      const fee = feeForBytes(spendBytes({ coins: [guarded, ...chosen], outputs: outs, ...time, ...marker }), feeRate);
      const have = sumCoins(chosen);
      if (have > fee) {
        outs[1]!.amount = have - fee;
        result = buildSpend({ coins: [guarded, ...chosen], outputs: outs, ...time });
        break;
      }
    }
    if (!result) {
      throw new WalletError(
        'invalid-amount',
        minAge > 0
          ? `not enough CRVN for the fee in coins at least ${minAge} blocks old`
          : 'not enough CRVN for the fee',
      );
    }
    built = result;
  }
  return recordGuardSpend(ctx, {
    kind: mode,
    account,
    tx: built.tx,
    spent: built.spent,
    change: [change],
    changeIndex: fresh.index,
    sign: {
      guards: [rec.guard],
      ...(mode === 'recall' && rec.deadline !== undefined ? { preimages: deadlinePreimages(rec.deadline) } : {}),
    },
  });
}

// ---- automatic claims

export async function autoClaimRecalls(ctx: WalletContext, options: { account?: number } = {}): Promise<string[]> {
  if (ctx.vault.isLocked) return [];
  const account = accountOr(ctx, options.account);
  const m = recallMemory(ctx);
  const net = state(ctx).network;
  const entries = (await recalls(ctx, { account })).filter(
    (e) => e.role === 'incoming' && e.canClaim && e.confirmations >= 1,
  );
  const sent: string[] = [];
  for (const e of entries) {
    if (ctx.vault.isLocked) break;
    try {
      const prepared = await prepareClaim(ctx, e.txid, { account });
      const r = await confirmSend(ctx, prepared);
      sent.push(r.txid);
      m.claimErrors.delete(e.txid);
    } catch (err) {
      m.claimErrors.set(e.txid, claimErrorText(err, e, net));
    }
  }
  return sent;
}

export function claimErrorText(err: unknown, entry: Pick<RecallEntry, 'asset' | 'blocks'>, network: string): string {
  const message = err instanceof Error ? err.message : String(err);
  if (entry.asset !== NATIVE_HEX && /insufficient|not enough|no coins|cannot pay|fee/i.test(message)) {
    const how = network === 'mainnet' ? 'Add a little CRVN to this wallet' : 'Get test CRVN from the faucet';
    return `Claiming needs a little CRVN for the network fee, in coins at least ${entry.blocks} blocks old. ${how}; this wallet claims by itself once they are old enough.`;
  }
  if (/smaller than the fee/i.test(message)) return 'This payment is smaller than the fee to claim it.';
  return message;
}

// ---- wording

export interface RecallStatus {
  badge: string;
  tone: 'caution' | 'ok' | 'error';
  note: string;
}

export function blockText(n: number): string {
  return `${n} block${n === 1 ? '' : 's'}`;
}

export function recallStatusText(e: RecallEntry): RecallStatus {
  if (e.role === 'outgoing') {
    if (e.canRecall) {
      return {
        badge: 'you can recall',
        tone: 'caution',
        note: `You can take it back for ${blockText(e.blocksLeft)} more; then it is theirs.`,
      };
    }
    return { badge: 'theirs now', tone: 'ok', note: 'The undo window has ended: the payment is theirs.' };
  }
  const ended = e.deadline === undefined ? 'the undo window has ended' : 'the sender can no longer take it back';
  if (e.canClaim) {
    if (e.claimError !== undefined) return { badge: 'yours', tone: 'error', note: e.claimError };
    if (!e.autoClaim)
      return { badge: 'yours', tone: 'ok', note: `Yours: ${ended}. Claim it to add it to your balance.` };
    return { badge: 'yours', tone: 'ok', note: `Yours: ${ended}. This wallet is moving it into your balance.` };
  }
  return {
    badge: 'arriving',
    tone: 'caution',
    note: `Yours in ${blockText(e.blocksLeft)}, unless the sender takes it back first.`,
  };
}

// ---- plugging into synchronisation and sending

const RECALL_MEMO = /^(52434c31|52434c32|41475431)/;

export function install(ctx: WalletContext): void {
  installGuardSigning(ctx);
  const ext = extensions(ctx);
  ext.recallOf = async (client: Client, detail: TxDetailJson): Promise<RecallInfo | undefined> => {
    const txid = typeof detail.txid === 'string' ? detail.txid : undefined;
    if (!txid || !/^[0-9a-f]{64}$/.test(txid)) return undefined;
    const found = await recallOf(ctx, client, txid);
    if (!found) return undefined;
    return { senderLock: lockKey(found.recall.sender), recipientLock: lockKey(found.recall.recipient) };
  };
  ext.annotateRecalls = (client, account, activity, txs) => annotateRecalls(ctx, client, account, activity, txs);
  addStep(ctx, 'autoClaim', 'recalls', async (client, account) => {
    if (!(await guardsActive(ctx, client))) return;
    await autoClaimRecalls(ctx, { account });
  });
}

// Marks the recallable payments of an activity list: who may act, whether the
// guarded output is still open, and how it ended.
export async function annotateRecalls(
  ctx: WalletContext,
  client: Client,
  account: number,
  activity: ActivityEntry[],
  txs: readonly TxDetailJson[],
): Promise<void> {
  const memoOf = new Map<string, string>();
  for (const t of txs)
    if (typeof t.txid === 'string' && typeof t.memo === 'string') memoOf.set(t.txid, t.memo.toLowerCase());
  const own = ownLocks(ctx, account);
  const tip = syncedTip(ctx, account) ?? 0;
  const rows = activity.filter((a) => RECALL_MEMO.test(memoOf.get(a.txid) ?? ''));
  await boundedMap(rows, RECALL_CONCURRENCY, async (a) => {
    const found = await recallOf(ctx, client, a.txid);
    if (!found) return;
    const { recall: rec, height } = found;
    const role: RecallRole | undefined = own.has(lockKey(rec.recipient))
      ? 'incoming'
      : own.has(lockKey(rec.sender))
        ? 'outgoing'
        : undefined;
    if (!role) return;
    const confirmations = height !== undefined ? Math.max(0, tip - height + 1) : 0;
    const open = height === undefined ? true : await recallOpen(ctx, client, rec);
    const outcome = open ? undefined : await recallOutcome(ctx, client, rec);
    const label = await labelOf(ctx, client, toHex(rec.asset));
    a.recall = {
      role,
      open,
      asset: toHex(rec.asset),
      amount: rec.amount,
      ticker: label.ticker,
      decimals: label.decimals,
      blocks: rec.blocks,
      confirmations,
      ...recallTiming(
        {
          ...(rec.deadline !== undefined ? { deadline: rec.deadline } : {}),
          blocks: rec.blocks,
          confirmations,
          open,
          role,
        },
        tip,
      ),
      ...(outcome ? { outcome } : {}),
    };
  });
}
