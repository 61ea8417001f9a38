// Subscriptions in the wallet: paid in advance and on chain, one guarded
// output per period. The merchant's request link, subscribing, the account's
// subscriptions with the state of each period, and cancelling, collecting,
// taking back and renewing. What falls due is collected (or taken back) by
// the automatic run of payments in flight.
import { lockToAddress } from '../../../sdk/src/address.js';
import { toHex } from '../../../sdk/src/bytes.js';
import {
  createSubscription,
  decodeSubscription,
  decodeSubscriptionRequest,
  MAX_SUBSCRIPTION_PERIODS,
  subscriptionCancel,
  subscriptionCollect,
  subscriptionPeriodState,
  subscriptionRequestUri,
  subscriptionReturn,
  type SubscriptionRecord,
  type SubscriptionRequest,
} from '../../../sdk/src/contracts/index.js';
import { ProtectError, SdkError } from '../../../sdk/src/errors.js';
import { guardLock } from '../../../sdk/src/guard-nodes.js';
import type { Client } from '../../../sdk/src/http.js';
import type { Lock } from '../../../sdk/src/lock.js';

import { freshChange, lockKey, newReceiveAddress, ownLocks, plainLockOf } from '../chain/addresses.js';
import { accountOr, requireAccount, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import {
  addressOfLock,
  blocksFor,
  checkTxidInput,
  feeRateOf,
  networkLock,
  plainLock,
  recordGuardSpend,
  syncedTip,
} from './guard-spend.js';
import { limited, parseAmount } from '../base/helpers.js';
import {
  candidateTxids,
  examineAll,
  forgetProtectTx,
  outputOpen,
  payContract,
  protectTx,
  sdkDetail,
} from './in-flight.js';
import { checkedClient } from '../base/network.js';
import { deadlinesActive, recallMemory } from './recalls.js';
import type { PreparedTx } from '../send/send.js';
import { lastResultOf, sync } from '../chain/sync.js';
import { deadlineBase } from '../chain/heights.js';

export const SUBSCRIPTION_LIST_LIMIT = 200;
export const DEFAULT_SUBSCRIPTION_PERIODS = 3;

export type PeriodStatus = 'upcoming' | 'collectable' | 'returnable' | 'cancelled' | 'paid';

export type SubscriptionPeriodEntry = {
  index: number;
  starts: number;
  ends: number;
  state: PeriodStatus;
  blocksUntil: number;
};

// A type rather than an interface: the screens read it as a plain record.
export type SubscriptionEntry = {
  txid: string;
  role: 'customer' | 'merchant';
  plan: string;
  customer: string;
  merchant: string;
  amount: bigint;
  asset: string;
  periodBlocks: number;
  window: number;
  start: number;
  prepaidUntil: number;
  height?: number;
  periods: SubscriptionPeriodEntry[];
  canCancel: boolean;
  canCollect: boolean;
  canReturn: boolean;
  active: boolean;
  claimError?: string;
};

export interface SubscriptionRequestOptions {
  plan: string;
  amount: string;
  everyDays: number;
  periods?: number;
  windowDays?: number;
  name?: string;
  account?: number;
}

export type { SubscriptionRequest };

function checkPeriods(n: number | undefined): number | undefined {
  if (n === undefined) return undefined;
  if (!Number.isInteger(n) || n < 1 || n > MAX_SUBSCRIPTION_PERIODS) {
    throw new RangeError(`a subscription has 1 to ${MAX_SUBSCRIPTION_PERIODS} periods`);
  }
  return n;
}

// ---- the merchant's request

export async function subscriptionRequest(ctx: WalletContext, o: SubscriptionRequestOptions): Promise<string> {
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  const plan = String(o.plan ?? '').trim();
  const amount = parseAmount(typeof o.amount === 'string' ? o.amount.trim() : o.amount, 8);
  const every = blocksFor(ctx, o.everyDays);
  const window = o.windowDays !== undefined ? blocksFor(ctx, o.windowDays) : undefined;
  const periods = checkPeriods(o.periods);
  const merchant = addressOfLock(ctx, plainLockOf(ctx, networkLock(ctx, await newReceiveAddress(ctx, account))));
  return subscriptionRequestUri({
    merchant,
    amount,
    every,
    plan,
    ...(window !== undefined ? { window } : {}),
    ...(periods !== undefined ? { periods } : {}),
    ...(o.name !== undefined ? { name: o.name } : {}),
  });
}

export function parseSubscriptionRequest(text: string): SubscriptionRequest {
  try {
    return decodeSubscriptionRequest(String(text));
  } catch (e) {
    if (e instanceof SdkError) throw new WalletError('invalid-export', sdkDetail(e), e);
    throw e;
  }
}

// ---- subscribing

interface Terms {
  merchant: Lock;
  amount: bigint;
  every: number;
  window?: number;
  periods: number;
  plan: string;
  start: number;
  feeRate?: bigint | number;
}

async function prepareSubscribeAt(ctx: WalletContext, client: Client, account: number, t: Terms): Promise<PreparedTx> {
  if (ownLocks(ctx, account).has(lockKey(t.merchant)))
    throw new WalletError('invalid-address', 'you cannot subscribe to yourself');
  const change = await freshChange(ctx, account);
  let offer: ReturnType<typeof createSubscription>;
  try {
    offer = createSubscription({
      customer: change.lock,
      merchant: t.merchant,
      amount: t.amount,
      start: t.start,
      period: t.every,
      ...(t.window !== undefined ? { window: t.window } : {}),
      periods: t.periods,
      plan: t.plan,
      network: state(ctx).network,
    });
  } catch (e) {
    if (e instanceof ProtectError || e instanceof RangeError) throw new WalletError('invalid-amount', sdkDetail(e), e);
    throw e;
  }
  return payContract(ctx, client, account, {
    payments: offer.payments.map((p) => ({ lock: p.lock, amount: p.amount, asset: p.asset })),
    memo: offer.memo,
    change,
    ...(t.feeRate !== undefined ? { feeRate: t.feeRate } : {}),
  });
}

export async function prepareSubscribe(
  ctx: WalletContext,
  request: string | SubscriptionRequest,
  options: { periods?: number; feeRate?: bigint | number; account?: number } = {},
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const req = typeof request === 'string' ? parseSubscriptionRequest(request) : request;
  const client = limited(ctx, await checkedClient(ctx));
  if (!(await deadlinesActive(ctx, client))) {
    throw new WalletError(
      'recall-unavailable',
      'subscriptions need the deadlines upgrade, which is not active on this network yet',
    );
  }
  const merchant = plainLock(ctx, req.merchant, 'the merchant');
  if (ownLocks(ctx, account).has(lockKey(merchant)))
    throw new WalletError('invalid-address', 'you cannot subscribe to yourself');
  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
  const start = Math.max(2, (await deadlineBase(ctx, client)) + 1);
  const periods = checkPeriods(options.periods) ?? req.periods ?? DEFAULT_SUBSCRIPTION_PERIODS;
  return prepareSubscribeAt(ctx, client, account, {
    merchant,
    amount: req.amount,
    every: req.every,
    ...(req.window !== undefined ? { window: req.window } : {}),
    periods,
    plan: req.plan,
    start,
    ...(options.feeRate !== undefined ? { feeRate: options.feeRate } : {}),
  });
}

// ---- listing

async function subscriptionOf(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ sub: SubscriptionRecord; height?: number } | undefined> {
  const found = await protectTx(ctx, client, txid);
  const sub = found && decodeSubscription(found.tx);
  if (!found || !sub) return undefined;
  return { sub, ...(found.height !== undefined ? { height: found.height } : {}) };
}

// Which periods' outputs are unspent; every one while unconfirmed.
async function openPeriods(
  ctx: WalletContext,
  client: Client,
  sub: SubscriptionRecord,
  confirmed: boolean,
): Promise<boolean[]> {
  if (!confirmed) return sub.periods.map(() => true);
  return Promise.all(sub.periods.map((pd) => outputOpen(ctx, client, guardLock(pd.guard), sub.txid, pd.vout)));
}

function periodStatus(sub: SubscriptionRecord, index: number, open: boolean, next: number): PeriodStatus {
  const pd = sub.periods[index]!;
  if (open) return subscriptionPeriodState(sub, pd, next);
  return next <= pd.starts - 1 ? 'cancelled' : 'paid';
}

async function entryOf(
  ctx: WalletContext,
  client: Client,
  account: number,
  txid: string,
): Promise<SubscriptionEntry | undefined> {
  const found = await subscriptionOf(ctx, client, txid);
  if (!found) return undefined;
  const { sub, height } = found;
  const own = ownLocks(ctx, account);
  const customer = own.has(lockKey(sub.customer));
  if (!customer && !own.has(lockKey(sub.merchant))) return undefined;
  const confirmed = height !== undefined;
  const next = (syncedTip(ctx, account) ?? 0) + 1;
  const open = await openPeriods(ctx, client, sub, confirmed);
  const periods = sub.periods.map((pd, i) => ({
    index: pd.index,
    starts: pd.starts,
    ends: pd.starts + sub.window,
    state: periodStatus(sub, i, open[i]!, next),
    blocksUntil: Math.max(0, pd.starts - next),
  }));
  const some = (st: PeriodStatus) => periods.some((p) => p.state === st);
  const net = state(ctx).network;
  const claimError = recallMemory(ctx).claimErrors.get(`sub:${txid}`);
  return {
    txid,
    role: customer ? 'customer' : 'merchant',
    plan: sub.plan,
    customer: lockToAddress(sub.customer, net),
    merchant: lockToAddress(sub.merchant, net),
    amount: sub.amount,
    asset: toHex(sub.asset),
    periodBlocks: sub.period,
    window: sub.window,
    start: sub.start,
    prepaidUntil: sub.start + sub.periods.length * sub.period,
    ...(height !== undefined ? { height } : {}),
    periods,
    canCancel: customer && confirmed && some('upcoming'),
    canCollect: !customer && confirmed && some('collectable'),
    canReturn: customer && confirmed && some('returnable'),
    active: some('upcoming') || some('collectable'),
    ...(claimError !== undefined ? { claimError } : {}),
  };
}

// A merchant's wallet sees a subscription only once it knows its txid (the
// subscription pays no address of the merchant until a period is
// collected): `extra` names the ones the customer handed over.
export async function subscriptions(
  ctx: WalletContext,
  options: { account?: number; limit?: number; extra?: string[] } = {},
): Promise<SubscriptionEntry[]> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  const txids = await candidateTxids(ctx, client, account, options.limit ?? SUBSCRIPTION_LIST_LIMIT, options.extra);
  const rows = await examineAll(txids, (txid) => entryOf(ctx, client, account, txid));
  return rows.sort((a, b) => {
    if (a.height === undefined || b.height === undefined)
      return (a.height === undefined ? 0 : 1) - (b.height === undefined ? 0 : 1);
    return b.height - a.height;
  });
}

// ---- actions

type SubAction = 'cancel' | 'collect' | 'return';

async function readSubscription(
  ctx: WalletContext,
  client: Client,
  txid: string,
): Promise<{ sub: SubscriptionRecord; height?: number }> {
  checkTxidInput(txid);
  forgetProtectTx(ctx, txid);
  const found = await subscriptionOf(ctx, client, txid);
  if (!found) throw new WalletError('recall-not-found', `no subscription ${txid}`);
  return found;
}

async function subscriptionAction(
  ctx: WalletContext,
  action: SubAction,
  txid: string,
  options: { account?: number },
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  const { sub, height } = await readSubscription(ctx, client, txid);
  const own = ownLocks(ctx, account);
  const party = action === 'collect' ? sub.merchant : sub.customer;
  if (!own.has(lockKey(party))) {
    throw new WalletError(
      'recall-not-found',
      `this wallet is not the ${action === 'collect' ? 'merchant' : 'customer'} of that subscription`,
    );
  }
  const open = await openPeriods(ctx, client, sub, height !== undefined);
  const openOnes = sub.periods.filter((_, i) => open[i]);
  const next = (await deadlineBase(ctx, client)) + 1;
  const feeRate = await feeRateOf(ctx, client);
  let change: { lock: Lock; index: number } | undefined;
  let spend: ReturnType<typeof subscriptionCollect>;
  if (action === 'cancel') {
    change = await freshChange(ctx, account);
    try {
      spend = subscriptionCancel(sub, {
        indexes: openOnes.map((p) => p.index),
        nextHeight: next,
        to: change.lock,
        feeRate,
      });
    } catch (e) {
      if (e instanceof ProtectError) throw new WalletError('recall-window', sdkDetail(e), e);
      throw e;
    }
  } else if (action === 'collect') {
    const due = openOnes.filter((pd) => subscriptionPeriodState(sub, pd, next) === 'collectable');
    if (due.length === 0) throw new WalletError('recall-window', 'no period can be collected now');
    spend = subscriptionCollect(sub, { indexes: due.map((p) => p.index), nextHeight: next, feeRate });
  } else {
    const back = openOnes.filter((pd) => subscriptionPeriodState(sub, pd, next) === 'returnable');
    if (back.length === 0) throw new WalletError('recall-window', 'nothing to take back');
    change = await freshChange(ctx, account);
    spend = subscriptionReturn(sub, { indexes: back.map((p) => p.index), to: change.lock, feeRate });
  }
  return recordGuardSpend(ctx, {
    kind: 'protected',
    account,
    tx: spend.tx,
    spent: spend.spent,
    change: change ? [change.lock] : [],
    ...(change ? { changeIndex: change.index } : {}),
    sign: { guards: spend.guards, ...(spend.preimages ? { preimages: spend.preimages } : {}) },
  });
}

export function prepareSubscriptionCancel(
  ctx: WalletContext,
  txid: string,
  options: { account?: number } = {},
): Promise<PreparedTx> {
  return subscriptionAction(ctx, 'cancel', txid, options);
}

export function prepareSubscriptionCollect(
  ctx: WalletContext,
  txid: string,
  options: { account?: number } = {},
): Promise<PreparedTx> {
  return subscriptionAction(ctx, 'collect', txid, options);
}

export function prepareSubscriptionReturn(
  ctx: WalletContext,
  txid: string,
  options: { account?: number } = {},
): Promise<PreparedTx> {
  return subscriptionAction(ctx, 'return', txid, options);
}

export async function prepareSubscriptionRenew(
  ctx: WalletContext,
  txid: string,
  options: { periods?: number; account?: number } = {},
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const client = limited(ctx, await checkedClient(ctx));
  const { sub } = await readSubscription(ctx, client, txid);
  const last = sub.periods[sub.periods.length - 1]!;
  const start = Math.max(2, last.starts + sub.period, (await deadlineBase(ctx, client)) + 1);
  return prepareSubscribeAt(ctx, client, account, {
    merchant: sub.merchant,
    amount: sub.amount,
    every: sub.period,
    window: sub.window,
    periods: checkPeriods(options.periods) ?? sub.periods.length,
    plan: sub.plan,
    start,
  });
}
