// Protected payments in flight: escrows, payments held for a guardian,
// spends cooling off out of a vault and recovery moves. This finds the
// account's, says which part the account plays in each and what it may do
// now, prepares each action, makes the buyer-protected payment itself, and
// collects what has become the account's by itself, inside the wallet's one
// automatic run.
import type { Client } from '../../sdk/src/http.js';
import type { Lock } from '../../sdk/src/lock.js';
import type { Transaction } from '../../sdk/src/transaction.js';

import type { WalletContext } from './context.js';
import { WalletError } from './errors.js';
import type { RolePreview } from './roles.js';
import type { PreparedTx } from './send.js';

export const PROTECTED_LIST_LIMIT = 100;
export const PROTECTED_CONCURRENCY = 8;
export const DISPUTE_PREFIX = 'crvn-escrow:';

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

const notBuilt = (): never => {
  throw new WalletError('recall-unavailable', 'not built yet');
};

export function escrowDisputeCode(txid: string): string {
  return DISPUTE_PREFIX + txid;
}

export async function protectTx(
  _ctx: WalletContext,
  _client: Client,
  _txid: string,
): Promise<{ tx: Transaction; height?: number } | undefined> {
  return notBuilt();
}

export async function outputOpen(_ctx: WalletContext, _client: Client, _lock: Lock, _txid: string, _vout: number): Promise<boolean> {
  return notBuilt();
}

export async function prepareProtectedPayment(_ctx: WalletContext, _o: ProtectedPaymentOptions): Promise<PreparedTx> {
  return notBuilt();
}

export async function protectedPayments(_ctx: WalletContext, _options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return notBuilt();
}

export async function lookupProtected(_ctx: WalletContext, _text: string, _options: ListOptions = {}): Promise<ProtectedPayment | undefined> {
  return notBuilt();
}

export async function recoveryAlarms(_ctx: WalletContext, _options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return notBuilt();
}

export async function paymentsToCheck(_ctx: WalletContext, _options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return notBuilt();
}

export async function coolingAlarms(_ctx: WalletContext, _options: ListOptions = {}): Promise<ProtectedPayment[]> {
  return notBuilt();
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

export async function protectAction(
  _ctx: WalletContext,
  _action: ProtectAction,
  _txid: string,
  _options: { account?: number } = {},
): Promise<PreparedTx> {
  return notBuilt();
}

export async function ruleOnEscrow(_ctx: WalletContext, _txid: string, _o: RulingOptions): Promise<RolePreview> {
  return notBuilt();
}

export async function autoCollectProtected(_ctx: WalletContext, _options: { account?: number } = {}): Promise<string[]> {
  return notBuilt();
}

export function install(_ctx: WalletContext): void {
  // filled in below
}
