// Prepaid subscriptions: one output per period. Before a period starts the
// customer can cancel it; during its window the merchant collects it; after
// the window what was not collected returns to the customer.
import { formatUnits } from '../amounts.js';
import { asBytes, bytesEqual, toHex, utf8Decode, utf8Encode } from '../bytes.js';
import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { deadlineCondition, deadlinePreimages } from '../guard-markers.js';
import { Guard, guardLock, lockHash } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import { COIN_DECIMALS, type NetworkParams } from '../networks.js';
import { computeTxid, NATIVE_ASSET, type Transaction } from '../transaction.js';
import { addAmounts } from '../tx-builder.js';
import {
  buildGuardSpend,
  distinctLocks,
  isPartyLock,
  MemoWriter,
  nativeOnly,
  nativeOutput,
  requiredHeight,
  orNothing,
  Parties,
  positiveAmount,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  type GuardSpend,
  type Party,
} from './shared.js';

export const MAX_SUBSCRIPTION_PERIODS = 36;
const LAST_HEIGHT = 4_294_967_294;

export interface SubscriptionTerms {
  start: number;
  period: number;
  window: number;
  count: number;
}

export function checkSubscriptionTerms(t: SubscriptionTerms): void {
  const whole = [t.start, t.period, t.window, t.count].every((v) => Number.isSafeInteger(v));
  if (
    !whole ||
    t.start < 2 ||
    t.period < 1 ||
    t.window < 1 ||
    t.window > 65535 ||
    t.count < 1 ||
    t.count > MAX_SUBSCRIPTION_PERIODS
  ) {
    throw new ProtectError('bad-terms', 'subscription: start >= 2, period >= 1, window 1..65535, 1..36 periods');
  }
  if (t.start + (t.count - 1) * t.period + t.window >= LAST_HEIGHT) {
    throw new ProtectError('bad-terms', 'subscription: the last window ends past the largest height');
  }
}

export function subscriptionPeriodGuard(o: { customer: Lock; merchant: Lock; start: number; window: number }): Guard {
  if (!isPartyLock(o.customer) || !isPartyLock(o.merchant) || !distinctLocks([o.customer, o.merchant])) {
    throw new ProtectError('bad-party', 'the customer and the merchant must be different plain or multisig addresses');
  }
  const s = o.start;
  const w = o.window;
  return Guard.or(
    Guard.and(Guard.addr(o.customer), deadlineCondition(s - 1)),
    Guard.or(
      Guard.and(
        Guard.addr(o.merchant),
        Guard.and(Guard.after(s), Guard.and(deadlineCondition(s + w), Guard.onlyTo([lockHash(o.merchant)]))),
      ),
      Guard.and(Guard.addr(o.customer), Guard.after(s + w + 1)),
    ),
  );
}

export interface SubscriptionPeriod {
  index: number;
  vout: number;
  starts: number;
  guard: Guard;
}

function periodsOf(customer: Lock, merchant: Lock, t: SubscriptionTerms, first: number): SubscriptionPeriod[] {
  checkSubscriptionTerms(t);
  return Array.from({ length: t.count }, (_, index) => {
    const starts = t.start + index * t.period;
    return {
      index,
      vout: first + index,
      starts,
      guard: subscriptionPeriodGuard({ customer, merchant, start: starts, window: t.window }),
    };
  });
}

export interface SubscriptionMemo {
  first: number;
  count: number;
  start: number;
  period: number;
  window: number;
  customer: Lock;
  merchant: Lock;
  plan: string;
}

export function encodeSubscriptionMemo(m: SubscriptionMemo): Uint8Array {
  return new MemoWriter('SUB1')
    .u8(m.first)
    .u8(m.count)
    .u32(m.start)
    .u32(m.period)
    .u16(m.window)
    .lock(m.customer)
    .lock(m.merchant)
    .memo(utf8Encode(m.plan));
}

export function subscriptionMemoBody(r: Reader): SubscriptionMemo {
  const first = r.u8();
  const count = r.u8();
  const start = r.u32();
  const period = r.u32();
  const window = r.u16();
  const customer = readMemoLock(r);
  const merchant = readMemoLock(r);
  return { first, count, start, period, window, customer, merchant, plan: utf8Decode(readMemoRest(r)) };
}

export function readSubscriptionMemo(memo: Uint8Array): SubscriptionMemo | undefined {
  return readMemoRecord(memo, 'SUB1', subscriptionMemoBody);
}

export interface SubscriptionOffer {
  payments: { lock: Lock; amount: bigint; asset: Uint8Array }[];
  memo: Uint8Array;
  periods: SubscriptionPeriod[];
}

export function createSubscription(o: {
  customer: Party;
  merchant: Party;
  start: number;
  period: number;
  window?: number;
  periods: number;
  amount: bigint | number;
  asset?: Uint8Array | string;
  plan?: string;
  network?: NetworkParams | string;
}): SubscriptionOffer {
  const p = new Parties(o.network);
  const customer = p.party(o.customer, 'the customer');
  const merchant = p.party(o.merchant, 'the merchant');
  const terms = { start: o.start, period: o.period, window: o.window ?? Math.min(o.period, 65535), count: o.periods };
  const periods = periodsOf(customer, merchant, terms, 0);
  const amount = positiveAmount(o.amount);
  const asset = o.asset === undefined ? NATIVE_ASSET.slice() : asBytes(o.asset).slice();
  const memo = encodeSubscriptionMemo({ first: 0, ...terms, customer, merchant, plan: o.plan ?? '' });
  return {
    payments: periods.map((pd) => ({ lock: guardLock(pd.guard), amount, asset: asset.slice() })),
    memo,
    periods,
  };
}

export interface SubscriptionRecord {
  txid: string;
  start: number;
  period: number;
  window: number;
  customer: Lock;
  merchant: Lock;
  asset: Uint8Array;
  amount: bigint;
  periods: SubscriptionPeriod[];
  plan: string;
}

export function decodeSubscription(tx: Transaction): SubscriptionRecord | undefined {
  return orNothing(() => {
    const m = readSubscriptionMemo(tx.memo);
    if (!m || m.first + m.count > tx.outputs.length) return undefined;
    const periods = periodsOf(m.customer, m.merchant, m, m.first);
    const head = tx.outputs[m.first]!;
    for (const pd of periods) {
      const out = tx.outputs[pd.vout]!;
      if (
        !lockEquals(out.lock, guardLock(pd.guard)) ||
        !bytesEqual(out.asset, head.asset) ||
        out.amount !== head.amount
      ) {
        return undefined;
      }
    }
    return {
      txid: toHex(computeTxid(tx)),
      start: m.start,
      period: m.period,
      window: m.window,
      customer: m.customer,
      merchant: m.merchant,
      asset: head.asset,
      amount: head.amount,
      periods,
      plan: m.plan,
    };
  });
}

function periodCoins(sub: SubscriptionRecord, periods: readonly SubscriptionPeriod[]) {
  return periods.map((pd) => ({
    outpoint: { txid: asBytes(sub.txid), vout: pd.vout },
    output: { asset: sub.asset, amount: sub.amount, lock: guardLock(pd.guard) },
    guard: pd.guard,
  }));
}

function pick(sub: SubscriptionRecord, indexes: readonly number[]): SubscriptionPeriod[] {
  const wanted = new Set(indexes);
  const out = sub.periods.filter((pd) => wanted.has(pd.index));
  if (out.length === 0) throw new ProtectError('nothing-to-spend', 'no such period');
  return out;
}

function total(sub: SubscriptionRecord, n: number): bigint {
  let t = 0n;
  for (let i = 0; i < n; i++) t = addAmounts(t, sub.amount);
  return t;
}

export function subscriptionCollect(
  sub: SubscriptionRecord,
  o: { indexes: readonly number[]; nextHeight: number; feeRate: bigint | number },
): GuardSpend {
  const periods = pick(sub, o.indexes);
  const next = requiredHeight(o.nextHeight, 'the next height');
  for (const pd of periods) {
    if (next < pd.starts) {
      throw new ProtectError('subscription-not-started', `period ${pd.index + 1} starts at block ${pd.starts}`);
    }
    if (next > pd.starts + sub.window) {
      throw new ProtectError(
        'subscription-window',
        `period ${pd.index + 1} can no longer be collected (its window ended at block ${pd.starts + sub.window})`,
      );
    }
  }
  nativeOnly(sub.asset, 'collect');
  const starts = periods.map((pd) => pd.starts);
  return buildGuardSpend({
    coins: periodCoins(sub, periods),
    outputs: [nativeOutput(total(sub, periods.length), sub.merchant)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    lockTime: Math.max(...starts),
    validUntil: Math.min(...starts) + sub.window,
    preimages: deadlinePreimages(...starts.map((s) => s + sub.window)),
    signers: 1,
  });
}

export function subscriptionCancel(
  sub: SubscriptionRecord,
  o: {
    indexes?: readonly number[];
    nextHeight: number;
    to?: Party;
    feeRate: bigint | number;
    network?: NetworkParams | string;
  },
): GuardSpend {
  const next = requiredHeight(o.nextHeight, 'the next height');
  const wanted = o.indexes ? new Set(o.indexes) : undefined;
  const periods = sub.periods.filter((pd) => (!wanted || wanted.has(pd.index)) && pd.starts - 1 >= next);
  if (periods.length === 0) {
    throw new ProtectError('subscription-started', 'every period has started: there is nothing left to cancel');
  }
  nativeOnly(sub.asset, 'cancel');
  const to = o.to === undefined ? sub.customer : new Parties(o.network).lock(o.to);
  const ends = periods.map((pd) => pd.starts - 1);
  return buildGuardSpend({
    coins: periodCoins(sub, periods),
    outputs: [nativeOutput(total(sub, periods.length), to)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    validUntil: Math.min(...ends),
    preimages: deadlinePreimages(...ends),
    signers: 1,
  });
}

export function subscriptionReturn(
  sub: SubscriptionRecord,
  o: { indexes: readonly number[]; to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  const periods = pick(sub, o.indexes);
  nativeOnly(sub.asset, 'return');
  const to = o.to === undefined ? sub.customer : new Parties(o.network).lock(o.to);
  return buildGuardSpend({
    coins: periodCoins(sub, periods),
    outputs: [nativeOutput(total(sub, periods.length), to)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    lockTime: Math.max(...periods.map((pd) => pd.starts)) + sub.window + 1,
    signers: 1,
  });
}

export type PeriodState = 'upcoming' | 'collectable' | 'returnable';

export function subscriptionPeriodState(
  sub: SubscriptionRecord,
  period: number | SubscriptionPeriod,
  height: number,
): PeriodState {
  const pd = typeof period === 'number' ? sub.periods.find((p) => p.index === period) : period;
  if (!pd) throw new RangeError(`no period ${String(period)}`);
  if (height <= pd.starts - 1) return 'upcoming';
  if (height <= pd.starts + sub.window) return 'collectable';
  return 'returnable';
}

// ---- subscription requests

export function subscriptionRequestUri(o: {
  merchant: string;
  amount: bigint | number;
  every: number;
  plan: string;
  window?: number;
  periods?: number;
  name?: string;
}): string {
  const q = new URLSearchParams();
  q.append('subscribe', o.plan);
  q.append('amount', formatUnits(BigInt(o.amount), COIN_DECIMALS));
  q.append('every', String(o.every));
  if (o.window !== undefined) q.append('window', String(o.window));
  if (o.periods !== undefined) q.append('periods', String(o.periods));
  if (o.name !== undefined) q.append('name', o.name);
  return `corvane:${o.merchant}?${q.toString()}`;
}

export interface SubscriptionRequest {
  merchant: string;
  amount: bigint;
  every: number;
  plan: string;
  window?: number;
  periods?: number;
  name?: string;
}

const REQUEST_RE = /^corvane:([a-z0-9]+)\?(.*)$/is;
const WHOLE_RE = /^[0-9]+$/;
const AMOUNT_RE = /^[0-9]+(\.[0-9]{1,8})?$/;

function positiveWhole(text: string): number | undefined {
  if (!WHOLE_RE.test(text)) return undefined;
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= 1 ? n : undefined;
}

export function decodeSubscriptionRequest(text: string): SubscriptionRequest {
  const bad = (detail: string) => new ProtectError('bad-request', detail);
  const m = REQUEST_RE.exec(text.trim());
  if (!m) throw bad('not a subscription request');
  const q = new URLSearchParams(m[2]!);
  const plan = q.get('subscribe');
  const amountText = q.get('amount');
  const everyText = q.get('every');
  const every = everyText === null ? undefined : positiveWhole(everyText);
  if (plan === null || amountText === null || every === undefined) {
    throw bad('a subscription request needs subscribe, amount and every');
  }
  const counts: { window?: number; periods?: number } = {};
  for (const key of ['window', 'periods'] as const) {
    const v = q.get(key);
    if (v === null) continue;
    const n = positiveWhole(v);
    if (n === undefined) throw bad(`${key} must be a positive whole number`);
    counts[key] = n;
  }
  if ([...plan].length > 64) throw bad('plan names are at most 64 characters');
  if (!AMOUNT_RE.test(amountText)) throw bad('amount must be CRVN with at most 8 decimals');
  const [whole, fraction = ''] = amountText.split('.');
  const amount = BigInt(whole!) * 100_000_000n + BigInt(fraction.padEnd(8, '0'));
  const name = q.get('name');
  return { merchant: m[1]!, amount, every, plan, ...counts, ...(name !== null ? { name } : {}) };
}
