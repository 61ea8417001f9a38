// Pay-to-receive addresses: policy locks of an account's own family that the
// payment service pays into. The descriptor holds a secret, so it lives in
// memory while the wallet is unlocked and is made again after an unlock.
import { HdKey } from '../../../sdk/src/hd.js';
import {
  payRecvDescriptor,
  payRecvLock,
  payRecvPolicy,
  payRecvPreimage,
  type PayRecvDescriptor,
} from '../../../sdk/src/conf/payrecv.js';
import type { PolicyNode } from '../../../sdk/src/policy.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import type { TxOutput } from '../../../sdk/src/transaction.js';

import { ensurePlain, lockKey, plainCache, rebuildLockIndex } from './addresses.js';
import { requireUnlocked, type WalletContext } from '../base/context.js';
import type { AccountCache } from '../vault/state.js';

interface Held {
  descriptor: PayRecvDescriptor;
  privateKey: SigningKey;
}

const held = new WeakMap<WalletContext, Map<number, Held>>();

function forget(ctx: WalletContext): void {
  const map = held.get(ctx);
  if (!map) return;
  for (const h of map.values()) h.descriptor.secret.fill(0);
  map.clear();
}

function descriptorOf(ctx: WalletContext, account: number): Held {
  requireUnlocked(ctx);
  let map = held.get(ctx);
  if (!map) {
    map = new Map();
    held.set(ctx, map);
    ctx.hooks.secretsDropped.add(() => forget(ctx));
  }
  let h = map.get(account);
  if (!h) {
    const seed = ctx.vault.seed();
    try {
      h = payRecvDescriptor(HdKey.master(seed), account);
    } finally {
      seed.fill(0);
    }
    map.set(account, h);
  }
  return h;
}

// The account's descriptor (public key, path and the secret of its preimages).
export function payRecv(ctx: WalletContext, account: number): PayRecvDescriptor {
  return descriptorOf(ctx, account).descriptor;
}

// The key that signs for every pay-to-receive lock of the account.
export function payRecvKey(ctx: WalletContext, account: number): SigningKey {
  return descriptorOf(ctx, account).privateKey;
}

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
