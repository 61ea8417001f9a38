// Creating, unlocking, locking and removing the wallet, as the wallet
// exposes the vault.
import { deriveAll, rebuildLockIndex } from '../chain/addresses.js';
import { dropKeychains, forgetSync, forgetWallet, state, type WalletContext } from '../base/context.js';
import { MAX_AUTO_LOCK_MINUTES } from '../base/defaults.js';
import { checkNetworkName } from '../base/network.js';
import type { CreateVaultOptions } from './vault.js';

export const MINUTE_MS = 60_000;

// Every secret-bearing cache goes with the vault's secrets.
export function onVaultLocked(ctx: WalletContext): void {
  dropKeychains(ctx);
  ctx.prepared.clear();
  for (const fn of [...ctx.hooks.secretsDropped]) {
    try {
      fn();
    } catch {
      // the other caches must still go
    }
  }
  ctx.events.emit('lock');
}

async function afterUnlock(ctx: WalletContext): Promise<void> {
  await deriveAll(ctx);
  ctx.events.emit('unlock');
}

export async function createVault(
  ctx: WalletContext,
  options: CreateVaultOptions & { network?: string },
): Promise<{ mnemonic: string }> {
  const net = options.network === undefined ? undefined : checkNetworkName(options.network);
  // The vault checks the password and the phrase and seals the new record
  // before it touches anything stored, so a refused overwrite leaves the old
  // wallet whole; its state goes only once the new vault is in place.
  // A first vault's network is stored before the vault: a crash between the
  // two then leaves no vault, never one on the default network.
  if (net && !options.overwrite && !(await ctx.vault.exists())) {
    await ctx.store.update((s) => {
      s.network = net;
    });
  }
  const { mnemonic } = await ctx.vault.create(options);
  // No await since the new seed came in: a derivation still running for the
  // old one sees this before it could store anything.
  forgetWallet(ctx);
  if (options.overwrite) {
    await ctx.store.reset();
    rebuildLockIndex(ctx);
    ctx.vault.setAutoLock(state(ctx).autoLockMinutes * MINUTE_MS);
  }
  forgetSync(ctx);
  const write = ctx.store.update((s) => {
    s.cache = {};
    s.usage = {};
    s.pending = {};
    s.knownRecipients = {};
    s.permissions = {};
    if (net) s.network = net;
  });
  rebuildLockIndex(ctx);
  // Keys made for another network or seed must not survive.
  dropKeychains(ctx);
  await write;
  await afterUnlock(ctx);
  return { mnemonic };
}

export async function unlock(ctx: WalletContext, password: string): Promise<void> {
  await ctx.vault.unlock(password);
  await afterUnlock(ctx);
}

export async function unlockWithKey(ctx: WalletContext, key: Uint8Array): Promise<void> {
  await ctx.vault.unlockWithKey(key);
  await afterUnlock(ctx);
}

export function autoLockMinutes(ctx: WalletContext): number {
  return state(ctx).autoLockMinutes;
}

export async function setAutoLockMinutes(ctx: WalletContext, minutes: number): Promise<void> {
  if (!Number.isInteger(minutes) || minutes < 0 || minutes > MAX_AUTO_LOCK_MINUTES) {
    throw new RangeError('auto-lock must be 0..1440 minutes');
  }
  const write = ctx.store.update((s) => {
    s.autoLockMinutes = minutes;
  });
  ctx.vault.setAutoLock(minutes * MINUTE_MS);
  try {
    await write;
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}

export async function reset(ctx: WalletContext): Promise<void> {
  forgetWallet(ctx);
  await ctx.vault.destroy();
  await ctx.store.reset();
  rebuildLockIndex(ctx);
  ctx.vault.setAutoLock(state(ctx).autoLockMinutes * MINUTE_MS);
  forgetSync(ctx);
}
