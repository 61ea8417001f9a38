// Settings that carry a secret (an RPC password, an access token) are kept
// sealed under a key derived from the wallet's seed: usable while the wallet
// is unlocked, unreadable in the state file, and never shown or logged.
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';

import { fromHex, toHex, utf8Decode, utf8Encode } from '../../../sdk/src/bytes.js';

import { requireUnlocked, type WalletContext } from '../base/context.js';

export interface SealedSecret {
  iv: string;
  data: string;
}

const LABEL = utf8Encode('CRVN/wallet/settings-secret');

// One key per purpose, so a secret sealed for one setting cannot be moved
// into another.
function secretKey(ctx: WalletContext, purpose: string): Uint8Array {
  requireUnlocked(ctx);
  const seed = ctx.vault.seed();
  try {
    return hmac(sha256, seed, new Uint8Array([...LABEL, 0, ...utf8Encode(purpose)]));
  } finally {
    seed.fill(0);
  }
}

export async function sealSecret(ctx: WalletContext, purpose: string, secret: string): Promise<SealedSecret> {
  const key = secretKey(ctx, purpose);
  try {
    const iv = ctx.crypto.randomBytes(12);
    const data = await ctx.crypto.encrypt(key, iv, utf8Encode(secret), utf8Encode(purpose));
    return { iv: toHex(iv), data: toHex(data) };
  } finally {
    key.fill(0);
  }
}

export async function openSecret(ctx: WalletContext, purpose: string, sealed: SealedSecret): Promise<string> {
  const key = secretKey(ctx, purpose);
  try {
    return utf8Decode(await ctx.crypto.decrypt(key, fromHex(sealed.iv), fromHex(sealed.data), utf8Encode(purpose)));
  } finally {
    key.fill(0);
  }
}
