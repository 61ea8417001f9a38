// Accounts: numbered key trees of the one seed, with a person's names for
// them. Accounts are never removed.
import { ensureCache } from '../chain/addresses.js';
import { loadSnapshot, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import type { AccountEntry } from './state.js';

export const MAX_ACCOUNTS = 100;
const NAME_CODE_POINTS = 40;

// Control characters out, blanks trimmed, the first 40 code points kept (a
// cut inside a surrogate pair would leave half a character behind).
export function cleanAccountName(name: unknown): string {
  const text = typeof name === 'string' ? name : '';
  // eslint-disable-next-line no-control-regex
  const clean = text.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  return [...clean].slice(0, NAME_CODE_POINTS).join('');
}

export function accounts(ctx: WalletContext): AccountEntry[] {
  return state(ctx).accounts.map((a) => ({ index: a.index, name: a.name }));
}

export function selectedAccount(ctx: WalletContext): number {
  return state(ctx).selectedAccount;
}

export async function addAccount(ctx: WalletContext, name?: string): Promise<AccountEntry> {
  requireUnlocked(ctx);
  const list = state(ctx).accounts;
  if (list.length >= MAX_ACCOUNTS) throw new RangeError('too many accounts');
  const index = list.reduce((m, a) => Math.max(m, a.index), -1) + 1;
  const entry: AccountEntry = { index, name: cleanAccountName(name) || `Account ${index + 1}` };
  await ctx.store.update((s) => {
    s.accounts = [...s.accounts, entry];
  });
  await ensureCache(ctx, index, ctx.gapLimit, ctx.gapLimit);
  ctx.events.emit('change', { reason: 'accounts' });
  return { ...entry };
}

export async function renameAccount(ctx: WalletContext, index: number, name: string): Promise<void> {
  requireAccount(ctx, index);
  const clean = cleanAccountName(name);
  if (clean === '') throw new RangeError('name must not be empty');
  await ctx.store.update((s) => {
    s.accounts = s.accounts.map((a) => (a.index === index ? { ...a, name: clean } : a));
  });
  ctx.events.emit('change', { reason: 'accounts' });
}

export async function selectAccount(ctx: WalletContext, index: number): Promise<void> {
  requireAccount(ctx, index);
  const write = ctx.store.update((s) => {
    s.selectedAccount = index;
  });
  await loadSnapshot(ctx);
  await write;
  ctx.events.emit('change', { reason: 'account' });
}
