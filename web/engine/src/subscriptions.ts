// Subscriptions in the wallet: paid in advance and on chain, one guarded
// output per period. The merchant's request link, subscribing, the account's
// subscriptions with the state of each period, and cancelling, collecting,
// taking back and renewing. What falls due is collected (or taken back) by
// the automatic run of payments in flight.
import type { SubscriptionRequest } from '../../sdk/src/contracts/subscription.js';

import type { WalletContext } from './context.js';
import { WalletError } from './errors.js';
import type { PreparedTx } from './send.js';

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

const notBuilt = (): never => {
  throw new WalletError('recall-unavailable', 'not built yet');
};

export async function subscriptionRequest(_ctx: WalletContext, _o: SubscriptionRequestOptions): Promise<string> {
  return notBuilt();
}

export function parseSubscriptionRequest(_text: string): SubscriptionRequest {
  return notBuilt();
}

export async function prepareSubscribe(
  _ctx: WalletContext,
  _request: string | SubscriptionRequest,
  _options: { periods?: number; feeRate?: bigint | number; account?: number } = {},
): Promise<PreparedTx> {
  return notBuilt();
}

export async function subscriptions(_ctx: WalletContext, _options: { account?: number; limit?: number } = {}): Promise<SubscriptionEntry[]> {
  return notBuilt();
}

export async function prepareSubscriptionCancel(_ctx: WalletContext, _txid: string, _options: { account?: number } = {}): Promise<PreparedTx> {
  return notBuilt();
}

export async function prepareSubscriptionCollect(_ctx: WalletContext, _txid: string, _options: { account?: number } = {}): Promise<PreparedTx> {
  return notBuilt();
}

export async function prepareSubscriptionReturn(_ctx: WalletContext, _txid: string, _options: { account?: number } = {}): Promise<PreparedTx> {
  return notBuilt();
}

export async function prepareSubscriptionRenew(
  _ctx: WalletContext,
  _txid: string,
  _options: { periods?: number; account?: number } = {},
): Promise<PreparedTx> {
  return notBuilt();
}
