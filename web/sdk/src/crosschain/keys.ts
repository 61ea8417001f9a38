// The secp256k1 keys of swaps, derived from the wallet seed on hardened paths
// of their own, so that no Corvane key is ever used on another chain.
import { secp256k1 } from '@noble/curves/secp256k1.js';

import { DecodeError } from '../errors.js';
import { HdKey } from '../hd.js';
import { ethAddressOfPublicKey } from './ethereum.js';

function secretAt(seed: Uint8Array, path: number[]): Uint8Array {
  const node = HdKey.master(seed).derive(path);
  const secret = node.seed.slice();
  node.seed.fill(0);
  node.chainCode.fill(0);
  if (!secp256k1.utils.isValidSecretKey(secret)) {
    secret.fill(0);
    throw new DecodeError('derived key is not a valid secp256k1 secret; use the next index');
  }
  return secret;
}

export function btcSwapKey(seed: Uint8Array, index: number): { secret: Uint8Array; publicKey: Uint8Array } {
  const secret = secretAt(seed, [9000, 3, index]);
  return { secret, publicKey: secp256k1.getPublicKey(secret, true) };
}

export function ethSwapAccount(seed: Uint8Array, index: number): { secret: Uint8Array; address: string } {
  const secret = secretAt(seed, [9000, 5, index]);
  return { secret, address: ethAddressOfPublicKey(secp256k1.getPublicKey(secret, false)) };
}
