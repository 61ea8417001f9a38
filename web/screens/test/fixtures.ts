// Builders of the engine's answers the screen tests hand to their fake wallets.
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import type { BalanceEntry } from '../src/wallet-api';

// A balance of nothing but what the test sets; 8 decimals unless told.
export const balance = (asset: string, b: Partial<BalanceEntry> = {}): BalanceEntry => ({
  asset,
  decimals: 8,
  total: 0n,
  spendable: 0n,
  immature: 0n,
  frozen: 0n,
  pendingIn: 0n,
  pendingOut: 0n,
  pendingSwap: 0n,
  ...b,
});

// A balance wholly spendable: 8 decimals for CRVN, 2 for any other coin unless told.
export const spendableBalance = (asset: string, spendable: bigint, b: Partial<BalanceEntry> = {}): BalanceEntry =>
  balance(asset, { decimals: asset === NATIVE_ASSET_HEX ? 8 : 2, total: spendable, spendable, ...b });

// A transaction preview as the engine gives it, with what the test sets on top.
export const previewOf = (fields: Record<string, unknown> = {}) => ({
  txid: 'cd'.repeat(32),
  size: 400,
  fee: 2000n,
  feeRate: 5000n,
  assets: [],
  inputs: [],
  recipients: [],
  change: [],
  relativeLocks: [],
  issuerActions: [],
  warnings: [],
  ...fields,
});
