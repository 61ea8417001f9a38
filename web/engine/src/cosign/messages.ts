// Texts signed for a named origin with an account's first receive key, and
// the list of origins with the accounts each may use.
import { toHex } from '../../../sdk/src/bytes.js';
import { encodePublicKey } from '../../../sdk/src/keys.js';
import { signMessageWithKey } from '../../../sdk/src/signed-message.js';

import {
  accountOr,
  keychain,
  now,
  requireAccount,
  requireUnlocked,
  state,
  type WalletContext,
} from '../base/context.js';

export interface Permission {
  origin: string;
  accounts: number[];
  grantedAt: number;
  lastUsed: number;
}

export interface SignedText {
  signature: string;
  publicKey: string;
  address: string;
}

// The wallet's own signed forms (board offers, market withdrawals) use
// origins of this family; a "message" signed for one of them could be
// replayed as such a form.
const RESERVED_ORIGIN = 'corvane-';

export function signMessage(
  ctx: WalletContext,
  origin: string,
  text: string,
  options: { account?: number } = {},
): SignedText {
  if (typeof origin !== 'string') throw new RangeError('origin must be text');
  if (origin.toLowerCase().startsWith(RESERVED_ORIGIN)) {
    throw new RangeError(`the origin "${origin}" is reserved for the wallet's own signed forms`);
  }
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  // The keychain's own key: it lives until the vault locks and is dropped then.
  const kc = keychain(ctx, account);
  const signature = toHex(signMessageWithKey(kc.key(0, 0), origin, text));
  ctx.vault.touch();
  return { signature, publicKey: toHex(encodePublicKey(kc.publicKey(0, 0))), address: kc.address(0, 0) };
}

function stored(ctx: WalletContext): Record<string, Permission> {
  const v = state(ctx).permissions;
  return typeof v === 'object' && v !== null ? (v as Record<string, Permission>) : {};
}

export function permissions(ctx: WalletContext): Permission[] {
  return Object.values(stored(ctx)).map((p) => ({ ...p, accounts: [...p.accounts] }));
}

export async function setPermission(ctx: WalletContext, origin: string, accounts: readonly number[]): Promise<void> {
  for (const a of accounts) requireAccount(ctx, a);
  const at = now(ctx);
  const earlier = Object.hasOwn(stored(ctx), origin) ? stored(ctx)[origin] : undefined;
  await ctx.store.update((s) => {
    s.permissions = {
      ...stored(ctx),
      [origin]: { origin, accounts: [...new Set(accounts)], grantedAt: earlier?.grantedAt ?? at, lastUsed: at },
    };
  });
}

export async function touchPermission(ctx: WalletContext, origin: string): Promise<void> {
  if (!Object.hasOwn(stored(ctx), origin)) return;
  const at = now(ctx);
  await ctx.store.update((s) => {
    const all = stored(ctx);
    s.permissions = { ...all, [origin]: { ...all[origin]!, lastUsed: at } };
  });
}

export async function revokePermission(ctx: WalletContext, origin: string): Promise<void> {
  if (!Object.hasOwn(stored(ctx), origin)) return;
  await ctx.store.update((s) => {
    const rest = { ...stored(ctx) };
    delete rest[origin];
    s.permissions = rest;
  });
}
