// Paying more for a stuck transaction: a replacement with a higher fee of
// one the wallet sent, or a child that spends one of the wallet's outputs
// of a stuck transaction and pays for both. Both are prepared payments,
// shown and then confirmed like any other.
import { addressToLock } from '../../../sdk/src/address.js';
import { bytesEqual, fromHex, toHex } from '../../../sdk/src/bytes.js';
import type { Client } from '../../../sdk/src/http.js';
import { LockKind, type Lock } from '../../../sdk/src/lock.js';
import { getFees, getRawTx } from '../../../sdk/src/node-client.js';
import { decodeTransaction, NATIVE_ASSET, type Transaction, type TxOutput } from '../../../sdk/src/transaction.js';
import { buildCpfp, buildFeeBump, feeOf } from '../../../sdk/src/tx-sign.js';

import { freshChange, lockKey } from '../chain/addresses.js';
import { txDetail, type TxDetailJson } from '../chain/coins.js';
import { sendableCoins } from '../chain/spendable.js';
import { requireAccount, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import { limited, spentFromJson } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, previewContext } from './preview.js';
import { isOwnLockKey, record, type PreparedTx } from './send.js';
import type { PendingTx } from '../chain/sync.js';

export interface LoadedTx {
  detail: TxDetailJson;
  tx: Transaction;
  spent: TxOutput[];
}

function notReplaceable(detail: string): WalletError {
  return new WalletError('not-replaceable', detail);
}

async function detailOf(ctx: WalletContext, client: Client, txid: string): Promise<TxDetailJson> {
  let detail: TxDetailJson;
  try {
    detail = await txDetail(ctx, client, txid, { fresh: true });
  } catch (e) {
    throw new WalletError('not-replaceable', `transaction ${txid} is not known to the node`, e);
  }
  const by = detail.status?.replaced_by;
  if (typeof by === 'string' && by) throw notReplaceable(`the transaction was already replaced by ${by}`);
  return detail;
}

function pendingEntry(ctx: WalletContext, txid: string): PendingTx | undefined {
  const s = state(ctx);
  return ((s.pending[s.network] ?? []) as PendingTx[]).find(
    (p) => p?.txid === txid && typeof p.hex === 'string' && p.hex !== '',
  );
}

async function parentTx(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ tx: Transaction; pending?: PendingTx }> {
  const p = pendingEntry(ctx, txid);
  if (p) return { tx: decodeTransaction(p.hex), pending: p };
  return { tx: (await getRawTx(limited(ctx, client), { txid })).tx };
}

export async function loadTx(ctx: WalletContext, client: Client, txid: string): Promise<LoadedTx> {
  const detail = await detailOf(ctx, client, txid);
  const { tx, pending } = await parentTx(ctx, client, txid);
  if (pending) return { detail, tx, spent: pending.spent.map(spentFromJson) };
  const network = state(ctx).network;
  const spent = detail.inputs.map((i): TxOutput => {
    if (
      typeof i.address !== 'string' ||
      typeof i.amount !== 'bigint' ||
      typeof i.asset !== 'string' ||
      !/^[0-9a-f]{64}$/.test(i.asset)
    ) {
      throw notReplaceable('an input of this transaction cannot be resolved');
    }
    let lock: Lock;
    try {
      lock = addressToLock(i.address, network);
    } catch {
      throw notReplaceable('an input of this transaction cannot be resolved');
    }
    return { asset: fromHex(i.asset), amount: i.amount, lock };
  });
  if (spent.length !== tx.inputs.length) throw notReplaceable('an input of this transaction cannot be resolved');
  return { detail, tx, spent };
}

const isNativeAsset = (a: Uint8Array) => bytesEqual(a, NATIVE_ASSET);
const max = (a: bigint, b: bigint) => (a > b ? a : b);

// The rates of a replacement: the old one (per 1000 bytes, from the node's
// size), the suggestion of a quarter more plus the relay minimum, the
// node's estimate, and the rate to use (the caller's, else the larger).
export function bumpRates(
  fee: bigint,
  size: number | undefined,
  fees: { fee_per_kb: bigint; min_relay_fee_per_kb: bigint },
  requested?: bigint | number,
): { oldRate: bigint; suggested: bigint; estimate: bigint; feeRate: bigint } {
  const bytes = typeof size === 'number' && size > 1 ? Math.floor(size) : 1;
  const oldRate = (fee * 1000n) / BigInt(bytes);
  const relay = fees.min_relay_fee_per_kb;
  const estimate = max(fees.fee_per_kb, relay);
  const suggested = (oldRate * 5n) / 4n + relay;
  const feeRate = requested !== undefined ? BigInt(requested) : max(suggested, estimate);
  if (feeRate <= oldRate) throw new RangeError(`new fee rate must exceed ${oldRate}`);
  return { oldRate, suggested, estimate, feeRate };
}

export async function bumpFee(
  ctx: WalletContext,
  txid: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const client = await checkedClient(ctx);
  const { detail, tx, spent } = await loadTx(ctx, client, txid);
  if (detail.status?.confirmed || detail.status?.in_mempool === false)
    throw notReplaceable('only unconfirmed transactions can be replaced');
  if (!spent.every((o) => ctx.lockIndex.has(lockKey(o.lock))))
    throw notReplaceable('the transaction spends coins this wallet does not own');
  const account = options.account ?? ctx.lockIndex.get(lockKey(spent[0]!.lock))!.account;
  requireAccount(ctx, account);

  const ownNative = tx.outputs.filter((o) => isNativeAsset(o.asset) && ctx.lockIndex.has(lockKey(o.lock)));
  const pick = ownNative.find((o) => ctx.lockIndex.get(lockKey(o.lock))!.change === 1) ?? ownNative[0];
  let change: Lock;
  let changeIndex: number | undefined;
  if (pick) {
    change = pick.lock;
  } else {
    const fresh = await freshChange(ctx, account);
    change = fresh.lock;
    changeIndex = fresh.index;
  }

  const fee = typeof detail.fee === 'bigint' ? detail.fee : feeOf(tx, spent);
  const fees = await getFees(limited(ctx, client));
  const relay = fees.min_relay_fee_per_kb;
  const { suggested, estimate, feeRate } = bumpRates(fee, detail.size, fees, options.feeRate);

  const spending = new Set(tx.inputs.map((i) => `${toHex(i.prevout.txid)}:${i.prevout.vout}`));
  const reserved = extensions(ctx).reservedOutpoints?.(account) ?? new Set<string>();
  const coins = (await sendableCoins(ctx, client, account, reserved)).filter(
    (c) => !spending.has(`${toHex(c.outpoint.txid)}:${c.outpoint.vout}`),
  );
  const bare = { ...tx, witnesses: tx.inputs.map(() => []) };
  const built = buildFeeBump({
    tx: bare,
    spent,
    feeRate,
    change,
    coins,
    minRelayFeePerKb: relay,
    network: state(ctx).network,
  });

  const context = await previewContext(ctx, client, account, {
    changeLocks: new Set([lockKey(change)]),
    feeRateEstimate: max(suggested, estimate),
  });
  // The replaced transaction's coins are spent again, so they count as the person's.
  const balances = { ...(context.balances ?? {}) };
  for (const o of spent) {
    const a = toHex(o.asset);
    balances[a] = (balances[a] ?? 0n) + o.amount;
  }
  const preview = buildPreview(built.tx, built.spent, isOwnLockKey(ctx), { ...context, balances });
  return record(ctx, {
    kind: 'bump',
    account,
    preview,
    tx: built.tx,
    spent: built.spent,
    replaces: txid,
    ...(changeIndex !== undefined ? { changeIndex } : {}),
  });
}

export async function speedUp(
  ctx: WalletContext,
  txid: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const client = await checkedClient(ctx);
  const detail = await detailOf(ctx, client, txid);
  if (detail.status?.confirmed) throw notReplaceable('the transaction is already confirmed');
  const { tx: parent } = await parentTx(ctx, client, txid);

  let vout = -1;
  parent.outputs.forEach((o, n) => {
    if (!isNativeAsset(o.asset) || o.lock.kind !== LockKind.PUBKEY_HASH || !ctx.lockIndex.has(lockKey(o.lock))) return;
    if (vout < 0 || o.amount > parent.outputs[vout]!.amount) vout = n;
  });
  if (vout < 0) throw notReplaceable('no CRVN output of this transaction belongs to the wallet');
  const out = parent.outputs[vout]!;
  const account = options.account ?? ctx.lockIndex.get(lockKey(out.lock))!.account;
  requireAccount(ctx, account);

  const fees = await getFees(limited(ctx, client));
  const feeRate =
    options.feeRate !== undefined ? BigInt(options.feeRate) : 2n * max(fees.fee_per_kb, fees.min_relay_fee_per_kb);
  const change = await freshChange(ctx, account);
  const built = buildCpfp({
    parent,
    vout,
    parentFee: typeof detail.fee === 'bigint' ? detail.fee : 0n,
    feeRate,
    change: change.lock,
    ...(typeof detail.size === 'number' && detail.size > 0 ? { parentSize: detail.size } : {}),
    network: state(ctx).network,
  });
  const context = await previewContext(ctx, client, account, { changeLocks: new Set([lockKey(change.lock)]) });
  const preview = buildPreview(built.tx, built.spent, isOwnLockKey(ctx), context);
  return record(ctx, {
    kind: 'cpfp',
    account,
    preview,
    tx: built.tx,
    spent: built.spent,
    parentTx: parent,
    parentInMempool: detail.status?.in_mempool === true,
    changeIndex: change.index,
  });
}
