// Pay-to-receive addresses: policy locks of an account's own family that the
// payment service pays into. Their descriptor (which holds a secret) is kept
// by payrecv-keys.ts.
import { payRecvLock, payRecvPolicy, payRecvPreimage } from '../../../sdk/src/conf/payrecv.js';
import type { PolicyNode } from '../../../sdk/src/policy.js';
import type { TxOutput } from '../../../sdk/src/transaction.js';

import { ensurePlain, lockKey, plainCache, rebuildLockIndex } from './addresses.js';
import type { WalletContext } from '../base/context.js';
import type { AccountCache } from '../vault/state.js';
import { payRecv } from './payrecv-keys.js';

export { payRecv, payRecvKey } from './payrecv-keys.js';

// At least n pay-to-receive locks in the account's plain cache, as far as the
// vault allows: locked, what is held is returned.
export async function ensurePayRecv(ctx: WalletContext, account: number, n: number): Promise<string[]> {
  const have = plainCache(ctx, account)?.payrecv ?? [];
  if (have.length >= n || ctx.vault.isLocked) return have;
  await ensurePlain(ctx, account, ctx.gapLimit, ctx.gapLimit);
  const d = payRecv(ctx, account);
  const current = plainCache(ctx, account);
  const list = [...(current?.payrecv ?? [])];
  while (list.length < n) list.push(lockKey(payRecvLock(d, list.length)));
  await ctx.store.update((s) => {
    const cache = s.cache[String(account)] as AccountCache | undefined;
    if (cache) s.cache[String(account)] = { ...cache, payrecv: list };
  });
  rebuildLockIndex(ctx);
  return list;
}

// For each spent output under a pay-to-receive lock of the wallet, in input
// order: the policy of its index (the redeem data) and the preimage it needs.
export function payRecvSpend(
  ctx: WalletContext,
  spent: readonly Pick<TxOutput, 'lock'>[],
): { redeem: PolicyNode[]; preimages: Uint8Array[] } {
  const redeem: PolicyNode[] = [];
  const preimages: Uint8Array[] = [];
  for (const o of spent) {
    const ref = ctx.lockIndex.get(lockKey(o.lock));
    if (!ref?.payrecv) continue;
    const d = payRecv(ctx, ref.account);
    redeem.push(payRecvPolicy(d, ref.index));
    preimages.push(payRecvPreimage(d.secret, ref.index));
  }
  return { redeem, preimages };
}
