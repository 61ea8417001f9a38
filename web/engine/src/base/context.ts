// What every module of the wallet shares: the vault, the state store, the
// events, the options the wallet was opened with and the memories that live
// as long as the page. Each module is a set of functions over this one
// object; `Wallet` only forwards to them.
import type { FetchLike, Client } from '../../../sdk/src/http.js';
import { createKeychain, type Keychain } from '../../../sdk/src/keychain.js';
import type { NetworkName } from '../../../sdk/src/networks.js';

import type { Emitter } from './emitter.js';
import { WalletError } from './errors.js';
import type { Scheduler } from './scheduler.js';
import type { StateStore, WalletState } from '../vault/state.js';
import type { Vault } from '../vault/vault.js';
import type { VaultCrypto } from '../vault/vault-crypto.js';

export type ClientFactory = (url: string, network: NetworkName) => Client;

// Where a lock of the wallet comes from: what the keychain needs to find the
// key that spends it.
export interface LockRef {
  account: number;
  change: 0 | 1;
  index: number;
  fallback?: true;
  payrecv?: true;
}

export interface NodeClientCache {
  key: string;
  client: Client;
  verified: boolean;
}

// What the later modules hook into without this one knowing them.
export interface WalletHooks {
  // The vault locked: every cache that holds or grew from secrets goes.
  secretsDropped: Set<() => void>;
  // createVault and reset: the synchronisation results no longer belong to this wallet.
  forgetSync: Set<() => void>;
  // The screens now show this account on this network.
  loadSnapshot: Set<(network: NetworkName, account: number) => Promise<void>>;
}

export interface WalletContext {
  readonly vault: Vault;
  readonly store: StateStore;
  readonly events: Emitter;
  readonly scheduler: Scheduler;
  readonly crypto: VaultCrypto;
  readonly gapLimit: number;
  readonly fetch: FetchLike | undefined;
  readonly clientFactory: ClientFactory | undefined;
  readonly trustedIssuerKeys: Record<NetworkName, string[]>;
  readonly autoClaimRecalls: boolean;
  readonly hooks: WalletHooks;

  readonly keychains: Map<number, Keychain>;
  readonly lockIndex: Map<string, LockRef>;
  readonly prepared: Map<string, unknown>;
  // Last synchronisation results by "{network}|{account}".
  readonly lastResults: Map<string, unknown>;
  node: NodeClientCache | undefined;
  // Bumped whenever the keys derived so far stop being valid (lock, another
  // network); a long derivation checks it after every pause.
  epoch: number;
}

export function now(ctx: WalletContext): number {
  return ctx.scheduler.now();
}

export function state(ctx: WalletContext): WalletState {
  return ctx.store.get();
}

export function requireUnlocked(ctx: WalletContext): void {
  if (ctx.vault.isLocked) throw new WalletError('locked', 'unlock the wallet first');
}

export function requireAccount(ctx: WalletContext, index: number): void {
  if (!state(ctx).accounts.some((a) => a.index === index)) {
    throw new WalletError('unknown-account', `no account ${index}`);
  }
}

export function accountOr(ctx: WalletContext, account: number | undefined): number {
  return account ?? state(ctx).selectedAccount;
}

// Made from a copy of the seed that is wiped at once; kept until the vault
// locks or the network changes.
export function keychain(ctx: WalletContext, account: number): Keychain {
  requireUnlocked(ctx);
  let kc = ctx.keychains.get(account);
  if (!kc) {
    const seed = ctx.vault.seed();
    try {
      kc = createKeychain(seed, { network: state(ctx).network, account });
    } finally {
      seed.fill(0);
    }
    ctx.keychains.set(account, kc);
  }
  return kc;
}

// Forgotten, not wiped: a module still holding a keychain across an await
// must never derive from a zeroed node (that would hand out addresses of a
// key anyone can make); long derivations check `epoch` instead.
export function dropKeychains(ctx: WalletContext): void {
  ctx.keychains.clear();
  ctx.epoch++;
}

// Bumped when the wallet itself is replaced or removed (createVault, reset),
// unlike `epoch`, which a lock also bumps: locks a derivation made before
// then belong to another seed, or to no wallet, and must never be stored.
const generations = new WeakMap<WalletContext, number>();

export function walletGeneration(ctx: WalletContext): number {
  return generations.get(ctx) ?? 0;
}

export function forgetWallet(ctx: WalletContext): void {
  generations.set(ctx, walletGeneration(ctx) + 1);
  dropKeychains(ctx);
}

export async function loadSnapshot(ctx: WalletContext): Promise<void> {
  const s = state(ctx);
  for (const fn of [...ctx.hooks.loadSnapshot]) await fn(s.network, s.selectedAccount);
}

export function forgetSync(ctx: WalletContext): void {
  ctx.lastResults.clear();
  for (const fn of [...ctx.hooks.forgetSync]) fn();
}
