// Sending in two steps: a prepare step builds the unsigned transaction and
// its preview and keeps it under a random id for ten minutes; a confirm
// step signs only what the wallet itself prepared under that id, exactly as
// it was shown, and posts it to the node.
import { parseAddress } from '../../../sdk/src/address.js';
import { toHex } from '../../../sdk/src/bytes.js';
import type { Guard } from '../../../sdk/src/guard-nodes.js';
import { decodeLock } from '../../../sdk/src/lock.js';
import { broadcastPackage, broadcastTx, getFees, getFrozenLocks } from '../../../sdk/src/node-client.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { computeTxid, encodeTransaction, type Transaction, type TxOutput } from '../../../sdk/src/transaction.js';
import { buildTransaction, checkFeeRate, MAX_FEE_PER_KB, type Payment } from '../../../sdk/src/tx-builder.js';
import type { Client } from '../../../sdk/src/http.js';
import { InsufficientFundsError } from '../../../sdk/src/errors.js';
import { signTransaction } from '../../../sdk/src/tx-sign.js';

import { fallbackGuards, freshChange, inputBytesOpt, lockKey, plainLockOf, refKey, usage } from '../chain/addresses.js';
import { NATIVE_HEX, resolveAsset, type ResolvedAsset } from '../chain/coins.js';
import { checkUnspent, sendableCoins } from '../chain/spendable.js';
import { requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import type { WalletState } from '../vault/state.js';
import { isWalletError, WalletError } from '../base/errors.js';
import { recallFor, recallPaymentFor, type RecallOption } from '../protect/recall-terms.js';
import { extensions } from '../base/extensions.js';
import { isTxid, limited, parseAmount, randomId, spentToJson } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, previewContext, type Preview, type PreviewContext, type Warning } from './preview.js';
import { broadcastOutcome, lastResultOf, markDirty, sync, type PendingTx } from '../chain/sync.js';

export const PREPARED_TTL_MS = 600_000;
export const MAX_PAYMENTS = 100;
// The highest fee rate (base units per 1,000 bytes) the wallet takes from a
// node's estimate, 100 times the relay minimum: a node that asks for more is
// mistaken or hostile, and is refused. The build may set another ceiling; a
// rate the person types is theirs.
export const DEFAULT_FEE_RATE_CEILING = 100_000n;

export interface PaymentRequest {
  to: string;
  amount: string | bigint | number;
  asset?: string;
}

export interface PrepareSendOptions {
  account?: number;
  payments?: PaymentRequest[];
  to?: string;
  amount?: string | bigint | number;
  asset?: string;
  feeRate?: bigint | number;
  memo?: string;
  recall?: boolean | Record<string, unknown>;
}

// What the wallet keeps; only `PreparedTx` copies of it leave this module.
export interface PreparedEntry {
  id: string;
  kind: string;
  network: string;
  account: number;
  preview: Preview;
  tx: Transaction;
  spent: TxOutput[];
  expiresAt: number;
  changeIndex?: number;
  replaces?: string;
  parentTx?: Transaction;
  parentInMempool?: boolean;
  guards?: Guard[];
  extraKeys?: SigningKey[];
  preimages?: Uint8Array[];
  sponsor?: unknown;
  conf?: unknown;
  confSetup?: boolean;
  protect?: unknown;
}

export interface PreparedTx {
  readonly id: string;
  readonly kind: string;
  readonly network: string;
  readonly account: number;
  readonly preview: Preview;
  readonly tx: Transaction;
  readonly spent: TxOutput[];
  readonly expiresAt: number;
  readonly replaces?: string;
  readonly parent?: string;
  readonly confidential?: unknown;
}

export interface SendResult {
  txid: string;
  fee: bigint;
  txids?: string[];
}

interface SendMemory {
  feeRateCeiling: bigint;
}
const memories = new WeakMap<WalletContext, SendMemory>();

export function install(ctx: WalletContext, options: { feeRateCeiling?: bigint } = {}): void {
  const ceiling = options.feeRateCeiling ?? DEFAULT_FEE_RATE_CEILING;
  if (typeof ceiling !== 'bigint' || ceiling <= 0n || ceiling > MAX_FEE_PER_KB) {
    throw new RangeError(`fee rate ceiling must be 1..${MAX_FEE_PER_KB} base units per 1000 bytes`);
  }
  memories.set(ctx, { feeRateCeiling: ceiling });
}

export function feeRateCeiling(ctx: WalletContext): bigint {
  return memories.get(ctx)?.feeRateCeiling ?? DEFAULT_FEE_RATE_CEILING;
}

// The node's rate, refused above the ceiling rather than quietly capped.
export function refuseNodeRate(nodeRate: bigint, ceiling: bigint): bigint {
  if (nodeRate > ceiling)
    throw new WalletError(
      'fee-rate-refused',
      `the node asks a fee rate of ${nodeRate} per 1000 bytes, above the ${ceiling} this wallet accepts; check the node, or give a fee rate yourself`,
    );
  return nodeRate;
}

export function checkedNodeRate(ctx: WalletContext, nodeRate: bigint): bigint {
  return refuseNodeRate(nodeRate, feeRateCeiling(ctx));
}

// The rate a transaction of the wallet pays: the person's when given, else
// the node's estimate (never below its relay minimum), refused above the
// ceiling. Every kind of transaction asks here, so no path lets a node set
// the fee that the plain payment refuses.
export async function nodeFeeRate(ctx: WalletContext, client: Client, explicit?: bigint | number): Promise<bigint> {
  if (explicit !== undefined) return checkFeeRate(explicit);
  const f = await getFees(client);
  return checkedNodeRate(ctx, f.fee_per_kb > f.min_relay_fee_per_kb ? f.fee_per_kb : f.min_relay_fee_per_kb);
}

function entries(ctx: WalletContext): Map<string, PreparedEntry> {
  return ctx.prepared as Map<string, PreparedEntry>;
}

function handOut(e: PreparedEntry): PreparedTx {
  return Object.freeze({
    id: e.id,
    kind: e.kind,
    network: e.network,
    account: e.account,
    preview: structuredClone(e.preview),
    tx: structuredClone(e.tx),
    spent: structuredClone(e.spent),
    expiresAt: e.expiresAt,
    ...(e.replaces !== undefined ? { replaces: e.replaces } : {}),
    ...(e.parentTx ? { parent: toHex(computeTxid(e.parentTx)) } : {}),
    // A private payment shows its summary; its plan and coin seeds stay here.
    ...(e.conf !== undefined
      ? { confidential: structuredClone((e.conf as { summary?: unknown }).summary ?? e.conf) }
      : {}),
  });
}

export function record(ctx: WalletContext, prepared: Omit<PreparedEntry, 'id' | 'network' | 'expiresAt'>): PreparedTx {
  const now = ctx.scheduler.now();
  const map = entries(ctx);
  for (const [id, e] of map) if (e.expiresAt < now) map.delete(id);
  const entry: PreparedEntry = {
    ...prepared,
    id: randomId(),
    network: state(ctx).network,
    expiresAt: now + PREPARED_TTL_MS,
  };
  map.set(entry.id, entry);
  return handOut(entry);
}

export function cancelPrepared(ctx: WalletContext, idOrPrepared: string | { id: string }): void {
  entries(ctx).delete(typeof idOrPrepared === 'string' ? idOrPrepared : idOrPrepared?.id);
}

export function isOwnLockKey(ctx: WalletContext): (key: string) => boolean {
  return (key) => ctx.lockIndex.has(key);
}

export async function previewTransaction(
  ctx: WalletContext,
  tx: Transaction,
  spent: readonly TxOutput[],
  options: Partial<PreviewContext> & { account?: number } = {},
): Promise<Preview> {
  const { account: a, ...extra } = options;
  const account = a ?? state(ctx).selectedAccount;
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  return buildPreview(tx, spent, isOwnLockKey(ctx), await previewContext(ctx, client, account, extra));
}

// ---- prepare

interface ResolvedPayment {
  to: string;
  lock: ReturnType<typeof decodeLock>;
  asset: ResolvedAsset;
  amount: bigint;
  coinTicker: string | null;
}

export async function prepareSend(ctx: WalletContext, options: PrepareSendOptions): Promise<PreparedTx> {
  const account = options.account ?? state(ctx).selectedAccount;
  requireAccount(ctx, account);
  const client = await checkedClient(ctx);
  const c = limited(ctx, client);
  const network = state(ctx).network;

  const requests: PaymentRequest[] =
    options.payments ??
    (options.to !== undefined && options.amount !== undefined
      ? [{ to: options.to, amount: options.amount, ...(options.asset !== undefined ? { asset: options.asset } : {}) }]
      : []);
  if (!Array.isArray(requests) || requests.length === 0) throw new WalletError('invalid-amount', 'nothing to send');
  if (requests.length > MAX_PAYMENTS) throw new RangeError('too many payments');

  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
  const balances = lastResultOf(ctx, account)?.balances ?? [];

  const frozenRecipients = new Set<string>();
  const nativeToCoin: Array<{ to: string; ticker: string }> = [];
  const payments: ResolvedPayment[] = await Promise.all(
    requests.map(async (p): Promise<ResolvedPayment> => {
      const to = String(p?.to ?? '').trim();
      let parsed: ReturnType<typeof parseAddress>;
      try {
        parsed = parseAddress(to, network);
      } catch (e) {
        throw new WalletError('invalid-address', `not a ${network} address: ${to}`, e);
      }
      let assetText = p.asset;
      if (assetText === undefined && parsed.ticker !== null) {
        const t = parsed.ticker;
        const held = balances.filter((b) => b.asset !== NATIVE_HEX && (b.ticker ?? '').toUpperCase() === t);
        if (held.length === 0)
          throw new WalletError('coin-not-held', `${to} is a ${t} address, and this account holds no ${t}`);
        if (held.length > 1)
          throw new WalletError(
            'coin-ambiguous',
            `this account holds more than one coin called ${t}: choose which one to send`,
          );
        assetText = held[0]!.asset;
      }
      const asset = await resolveAsset(ctx, client, assetText);
      if (parsed.ticker !== null) {
        if (asset.hex === NATIVE_HEX) nativeToCoin.push({ to, ticker: parsed.ticker });
        else if (asset.ticker.toUpperCase() !== parsed.ticker) {
          throw new WalletError(
            'coin-mismatch',
            `${to} is a ${parsed.ticker} address; it does not take ${asset.ticker}`,
          );
        }
      }
      const amount = parseAmount(p.amount, asset.decimals);
      if (asset.freezable) {
        try {
          const f = await getFrozenLocks(c, { asset: asset.hex });
          for (const item of f.frozen ?? []) {
            try {
              frozenRecipients.add(`${asset.hex}:${lockKey(parseAddress(String(item.address), network).lock)}`);
            } catch {
              // an entry without a readable address names no lock
            }
          }
        } catch {
          // the issuer's list is a warning aid only
        }
      }
      return { to, lock: parsed.lock, asset, amount, coinTicker: parsed.ticker };
    }),
  );

  // Payments whose answer was lost, as they stand before a fresh read of
  // the account may settle them: the warning still belongs to this preview.
  const unclear = unclearPayments(ctx, account);
  const reserved = extensions(ctx).reservedOutpoints?.(account) ?? new Set<string>();
  const [synced, change, fees] = await Promise.all([
    sendableCoins(ctx, client, account, reserved, { synced: true }),
    freshChange(ctx, account),
    getFees(c),
  ]);
  let coins = synced;
  const nodeRate = fees.fee_per_kb > fees.min_relay_fee_per_kb ? fees.fee_per_kb : fees.min_relay_fee_per_kb;
  const feeRate = options.feeRate ?? checkedNodeRate(ctx, nodeRate);
  const memo = new TextEncoder().encode(options.memo ?? '');

  // A recallable payment (the person's choice, or their settings for a
  // first-time recipient) pays the recallable outputs under its own memo.
  let outputs: Payment[] = payments.map((p): Payment => ({ lock: p.lock, amount: p.amount, asset: p.asset.id }));
  let txMemo: Uint8Array = memo;
  const recall = await recallFor(ctx, client, options.recall as RecallOption, payments);
  if (recall) {
    const p = payments[0]!;
    const rp = await recallPaymentFor(ctx, client, {
      minutes: recall.minutes,
      // A fallback change lock is guarded; the recall goes to the plain lock of its key.
      sender: plainLockOf(ctx, change.lock),
      recipient: p.lock,
      amount: p.amount,
      asset: p.asset.id,
      feeRate: BigInt(feeRate),
      ...(memo.length > 0 ? { memo } : {}),
    });
    outputs = rp.payments.map((o): Payment => ({ lock: o.lock, amount: o.amount, asset: o.asset }));
    txMemo = rp.memo;
  }

  const build = () =>
    buildTransaction({
      coins,
      payments: outputs,
      change: change.lock,
      feeRate,
      network,
      memo: txMemo,
      ...(inputBytesOpt(ctx) !== undefined ? { inputBytes: inputBytesOpt(ctx)! } : {}),
    });
  // The coins come from the last run; those chosen are asked of the node
  // again. When one has gone, or the last run's coins are too few (coins may
  // have come since), the account is read afresh and the choice made once
  // more from what the node has now.
  const afresh = async () => {
    markDirty(ctx, account);
    await sync(ctx, { account, force: true });
    coins = await sendableCoins(ctx, client, account, reserved);
    return build();
  };
  let built: ReturnType<typeof build>;
  try {
    built = build();
  } catch (e) {
    if (!(e instanceof InsufficientFundsError)) throw e;
    built = await afresh();
  }
  if (coins === synced) {
    try {
      await checkUnspent(ctx, client, account, inputsOf(built.tx, built.spent));
    } catch (e) {
      if (!isWalletError(e, 'prepared-expired')) throw e;
      built = await afresh();
    }
  }

  const context = await previewContext(ctx, client, account, {
    changeLocks: new Set([lockKey(change.lock)]),
    frozenRecipients,
  });
  const preview = buildPreview(built.tx, built.spent, isOwnLockKey(ctx), context);
  const paidAssets = [...new Set(payments.map((p) => p.asset.hex).filter((h) => h !== NATIVE_HEX))];
  const coinWarnings = extensions(ctx).coinWarnings;
  if (coinWarnings && paidAssets.length > 0) preview.warnings.push(...(await coinWarnings(client, paidAssets)));
  const first: Warning[] = nativeToCoin.map(({ to, ticker }) => ({
    code: 'coin-address-native',
    severity: 'danger',
    message: `${to.slice(0, 12)}\u2026 is a ${ticker} address, but this sends CRVN. Choose ${ticker} unless the recipient asked for CRVN.`,
  }));
  preview.warnings.unshift(...first, ...maybeSentTwice(ctx, unclear, built.tx));

  return record(ctx, {
    kind: 'send',
    account,
    preview,
    tx: built.tx,
    spent: built.spent,
    ...changeIndexOf(built.tx, change),
  });
}

// What a transaction spends, as `checkUnspent` asks it.
export function inputsOf(
  tx: Transaction,
  spent: readonly TxOutput[],
): Array<{ txid: string; vout: number; lock: string }> {
  return tx.inputs.map((i, n) => ({
    txid: toHex(i.prevout.txid),
    vout: i.prevout.vout,
    lock: lockKey(spent[n]!.lock),
  }));
}

// A payment whose broadcast answer was lost may have gone: the same amount
// to the same recipient again may pay twice.
function unclearPayments(ctx: WalletContext, account: number): PendingTx[] {
  const s = state(ctx);
  return ((s.pending[s.network] ?? []) as PendingTx[]).filter((p) => p?.unclear && p.account === account);
}

function maybeSentTwice(ctx: WalletContext, unclear: readonly PendingTx[], tx: Transaction): Warning[] {
  if (unclear.length === 0) return [];
  const own = isOwnLockKey(ctx);
  const paid = new Set(unclear.flatMap((p) => (p.paid ?? []).map((x) => `${x.lock}|${x.asset}|${x.amount}`)));
  const again = tx.outputs.some(
    (o) => !own(lockKey(o.lock)) && paid.has(`${lockKey(o.lock)}|${toHex(o.asset)}|${o.amount}`),
  );
  if (!again) return [];
  return [
    {
      code: 'may-have-been-sent',
      severity: 'danger',
      message:
        'A payment of this amount to this recipient may have been sent already: the node did not answer. Check Activity before paying again.',
    },
  ];
}

// The change index is taken only by a transaction that pays change to it.
export function changeIndexOf(
  tx: Transaction,
  change: { lock: ReturnType<typeof decodeLock>; index: number },
): { changeIndex?: number } {
  const key = lockKey(change.lock);
  return tx.outputs.some((o) => lockKey(o.lock) === key) ? { changeIndex: change.index } : {};
}

// ---- confirm

export function keysFor(ctx: WalletContext, spent: readonly TxOutput[], guards: readonly Guard[] = []): SigningKey[] {
  const locks = spent.map((o) => lockKey(o.lock));
  for (const g of guards) for (const k of guardAddressLocks(g)) locks.push(k);
  const keys: SigningKey[] = [];
  const seen = new Set<string>();
  for (const k of locks) {
    if (seen.has(k)) continue;
    seen.add(k);
    const ref = ctx.lockIndex.get(k);
    if (!ref || ref.payrecv) continue;
    keys.push(refKey(ctx, ref));
  }
  return keys;
}

// The address locks a guard names (its "address" leaves).
function guardAddressLocks(g: unknown): string[] {
  const out: string[] = [];
  const walk = (n: unknown, depth: number) => {
    if (!n || typeof n !== 'object' || depth > 32) return;
    const node = n as Record<string, unknown>;
    if (node.type === 'addr' && node.lock && typeof node.lock === 'object') {
      try {
        out.push(lockKey(node.lock as ReturnType<typeof decodeLock>));
      } catch {
        // not a lock
      }
    }
    for (const v of Object.values(node)) {
      if (Array.isArray(v)) for (const x of v) walk(x, depth + 1);
      else if (v && typeof v === 'object' && !(v instanceof Uint8Array)) walk(v, depth + 1);
    }
  };
  walk(g, 0);
  return out;
}

// Records a signed transaction as pending, with the state changes `also`
// makes in the same write, then broadcasts it and settles the record by the
// node's answer. The record lands before the broadcast: a lost answer or a
// crash in between leaves a transaction the wallet can follow and send
// again, never one it forgets; not stored, nothing is sent. A refusal takes
// the record back; an answer that never came leaves it pending as unclear.
export async function recordAndBroadcast(
  ctx: WalletContext,
  account: number,
  pending: PendingTx,
  broadcast: () => Promise<{ txid: string; fee?: bigint; txids?: string[] }>,
  o: { also?: (s: WalletState) => void; replaces?: string } = {},
): Promise<{ txid: string; fee?: bigint; txids?: string[] }> {
  const network = state(ctx).network;
  const ownTxid = pending.txid;
  try {
    await ctx.store.update((s) => {
      const list = (s.pending[network] ?? []) as PendingTx[];
      s.pending[network] = [...list.filter((p) => p?.txid !== ownTxid), { ...pending, unclear: true }];
      o.also?.(s);
    });
  } catch (e) {
    throw new WalletError('save-failed', 'the transaction could not be recorded, so it was not sent; try again', e);
  }

  let sent: { txid: string; fee?: bigint; txids?: string[] };
  try {
    sent = await broadcast();
  } catch (e) {
    const outcome = broadcastOutcome(e);
    if (outcome === 'refused') {
      await ctx.store
        .update((s) => {
          s.pending[network] = ((s.pending[network] ?? []) as PendingTx[]).filter((p) => p?.txid !== ownTxid);
        })
        .catch(() => undefined);
      throw e;
    }
    if (outcome === 'unclear') {
      markDirty(ctx, account);
      ctx.events.emit('change', { reason: 'tx' });
      throw new WalletError(
        'may-have-been-sent',
        'the node did not answer: this payment may have been sent. It stays pending and is sent again as the same transaction',
        e,
      );
    }
    sent = { txid: ownTxid };
  }

  // The node has it: no longer unclear. The transaction is out, so a failed
  // write never turns that into a failure: the stored record stays unclear,
  // and the next run finds the transaction on the node and settles it.
  await ctx.store
    .update((s) => {
      s.pending[network] = ((s.pending[network] ?? []) as PendingTx[]).map((p) => {
        if (p?.txid !== ownTxid) return p;
        const { unclear: _unclear, ...rest } = p;
        // Kept under the txid the node answered, as the node knows it.
        return { ...rest, txid: sent.txid };
      });
      if (o.replaces !== undefined)
        s.pending[network] = (s.pending[network] as PendingTx[]).filter((p) => p?.txid !== o.replaces);
    })
    .catch(() => undefined);
  return sent;
}

export async function confirmSend(ctx: WalletContext, idOrPrepared: string | PreparedTx): Promise<SendResult> {
  const id = typeof idOrPrepared === 'string' ? idOrPrepared : idOrPrepared?.id;
  const map = entries(ctx);
  const entry = typeof id === 'string' ? map.get(id) : undefined;
  // One confirmation at a time: a second one while the first waits for the
  // node finds nothing to send.
  if (!entry || confirming.has(entry))
    throw new WalletError(
      'prepared-not-found',
      'this transaction was not prepared by this wallet (or was already sent)',
    );
  if (ctx.scheduler.now() > entry.expiresAt) {
    map.delete(entry.id);
    throw new WalletError('prepared-expired', 'the preview is stale; prepare the transaction again');
  }
  if (entry.network !== state(ctx).network)
    throw new WalletError('network-mismatch', 'the network changed since this transaction was prepared');
  // What the caller shows must be what is signed: a copy that differs from
  // the kept entry is refused, and the kept entry must still be the one its
  // preview describes.
  const shownTxid = typeof idOrPrepared === 'string' ? undefined : idOrPrepared.preview?.txid;
  const keptTxid = toHex(computeTxid(entry.tx));
  if (keptTxid !== entry.preview.txid || (shownTxid !== undefined && shownTxid !== keptTxid)) {
    map.delete(entry.id);
    throw new WalletError('prepared-mismatch', 'the transaction differs from the one shown; prepare it again');
  }
  if (
    typeof idOrPrepared !== 'string' &&
    idOrPrepared.tx &&
    toHex(computeTxid(idOrPrepared.tx as Transaction)) !== keptTxid
  ) {
    map.delete(entry.id);
    throw new WalletError('prepared-mismatch', 'the transaction differs from the one shown; prepare it again');
  }
  confirming.add(entry);
  try {
    return await signAndSend(ctx, entry);
  } finally {
    confirming.delete(entry);
  }
}

const confirming = new WeakSet<PreparedEntry>();

async function signAndSend(ctx: WalletContext, entry: PreparedEntry): Promise<SendResult> {
  const map = entries(ctx);
  requireUnlocked(ctx);
  const client = await checkedClient(ctx);
  const c = limited(ctx, client);
  const network = state(ctx).network;

  const confirmSponsored = extensions(ctx).confirmSponsored;
  if (entry.sponsor !== undefined && confirmSponsored)
    return confirmSponsored(entry as unknown as Record<string, unknown>);

  let signed: Transaction | undefined;
  if (entry.sponsor !== undefined || entry.conf !== undefined || entry.confSetup || entry.protect !== undefined) {
    signed = await extensions(ctx).signOther?.(entry as unknown as Record<string, unknown>, entry.tx, entry.spent);
    if (!signed) throw new WalletError('nothing-to-sign', 'this kind of transaction cannot be signed here');
  } else {
    // Between the preview and this confirmation a coin may have been spent
    // elsewhere: such a payment is refused here and nothing is sent.
    if (entry.kind === 'send') {
      try {
        await checkUnspent(ctx, client, entry.account, inputsOf(entry.tx, entry.spent));
      } catch (e) {
        if (isWalletError(e, 'prepared-expired')) {
          map.delete(entry.id);
          markDirty(ctx, entry.account);
        }
        throw e;
      }
    }
    const guards = entry.guards ?? [];
    const keys = [...keysFor(ctx, entry.spent, guards), ...(entry.extraKeys ?? [])];
    signed = signTransaction(entry.tx, entry.spent, keys, network, {
      guards: [...guards, ...fallbackGuards(ctx, entry.spent)],
      ...(entry.preimages ? { preimages: entry.preimages } : {}),
    });
  }

  // Gone before the broadcast awaits: the same id is never sent twice.
  map.delete(entry.id);

  const ownTxid = toHex(computeTxid(signed));
  const own = isOwnLockKey(ctx);
  const pending: PendingTx = {
    txid: ownTxid,
    hex: toHex(encodeTransaction(signed, { witness: true })),
    spent: entry.spent.map(spentToJson),
    kind: entry.kind,
    account: entry.account,
    createdAt: ctx.scheduler.now(),
    ...(entry.replaces !== undefined ? { replaces: entry.replaces } : {}),
    paid: signed.outputs
      .filter((o) => !own(lockKey(o.lock)))
      .map((o) => ({ lock: lockKey(o.lock), asset: toHex(o.asset), amount: o.amount.toString() })),
  };
  const recipientKeys: string[] = [];
  for (const r of entry.preview.recipients) {
    if (r.address === undefined) continue;
    try {
      recipientKeys.push(lockKey(parseAddress(r.address, network).lock));
    } catch {
      // only addresses the wallet can read are remembered
    }
  }
  const u = usage(ctx, entry.account);
  const changeNext =
    entry.changeIndex !== undefined && u.changeNext < entry.changeIndex + 1 ? entry.changeIndex + 1 : undefined;
  const sent = await recordAndBroadcast(
    ctx,
    entry.account,
    pending,
    async () => {
      if (entry.parentTx && !entry.parentInMempool) {
        const r = await broadcastPackage(c, { parent: entry.parentTx, child: signed });
        const ids = (r.txids ?? []).filter(isTxid);
        return {
          txid: ids[ids.length - 1] ?? ownTxid,
          txids: ids.length > 0 ? ids : [toHex(computeTxid(entry.parentTx)), ownTxid],
          ...(typeof r.package_fee === 'bigint' ? { fee: r.package_fee } : {}),
        };
      }
      const r = await broadcastTx(c, { tx: signed });
      return { txid: isTxid(r.txid) ? r.txid : ownTxid, ...(typeof r.fee === 'bigint' ? { fee: r.fee } : {}) };
    },
    {
      also: (s) => {
        const known = new Set(s.knownRecipients[network] ?? []);
        for (const k of recipientKeys) known.add(k);
        s.knownRecipients[network] = [...known];
        if (changeNext !== undefined) {
          const net = (s.usage[network] ??= {});
          net[String(entry.account)] = { ...u, changeNext };
        }
      },
      ...(entry.replaces !== undefined ? { replaces: entry.replaces } : {}),
    },
  );
  const txid = sent.txid;
  const fee = sent.fee ?? entry.preview.fee;
  const txids = sent.txids;

  await extensions(ctx)
    .sent?.(entry as unknown as Record<string, unknown>, txid, fee)
    .catch(() => undefined);
  markDirty(ctx, entry.account);
  ctx.vault.touch();
  ctx.events.emit('change', { reason: 'tx' });
  return { txid, fee, ...(txids ? { txids } : {}) };
}
