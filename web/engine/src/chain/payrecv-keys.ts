// The pay-to-receive descriptor of each account, held while the wallet is
// unlocked: the address book signs with its key and the pay-to-receive locks
// are made from it, so it sits below both.
import { HdKey } from '../../../sdk/src/hd.js';
import { payRecvDescriptor, type PayRecvDescriptor } from '../../../sdk/src/conf/payrecv.js';
import type { SigningKey } from '../../../sdk/src/sign.js';

import { requireUnlocked, type WalletContext } from '../base/context.js';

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
