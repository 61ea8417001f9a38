// Pay-to-receive: a family of policy locks per account, each needing the
// account's key and the preimage of its index.
import { toHex, u32BE, concatBytes } from '../bytes.js';
import { HdKey } from '../hd.js';
import { sha3Hash, taggedHash } from '../hash.js';
import type { PublicKey } from '../keys.js';
import type { Lock } from '../lock.js';
import { encodePolicy, Policy, policyLock, type PolicyNode } from '../policy.js';
import type { SigningKey } from '../sign.js';

const MAX_INDEX = 0x7fffffff;

export interface PayRecvDescriptor {
  publicKey: PublicKey;
  path: number[];
  secret: Uint8Array;
}

export function payRecvPreimage(secret: Uint8Array, index: number): Uint8Array {
  if (secret.length !== 32) throw new RangeError('receive secret must be 32 bytes');
  if (!Number.isInteger(index) || index < 0 || index > MAX_INDEX) throw new RangeError('index must be 0..2^31-1');
  return taggedHash('payrecv/preimage', concatBytes(secret, u32BE(index)));
}

type DescriptorLike = PayRecvDescriptor | { descriptor: PayRecvDescriptor };

function inner(d: DescriptorLike): PayRecvDescriptor {
  return 'descriptor' in d ? d.descriptor : d;
}

export function payRecvPolicy(descriptor: DescriptorLike, index: number): PolicyNode {
  const d = inner(descriptor);
  return Policy.and(Policy.key(d.publicKey), Policy.sha3(sha3Hash(payRecvPreimage(d.secret, index))));
}

export function payRecvLock(descriptor: DescriptorLike, index: number): Lock {
  return policyLock(payRecvPolicy(descriptor, index));
}

export function payRecvRedeem(
  descriptor: DescriptorLike,
  index: number,
): { redeem: Uint8Array; digest: string; preimage: Uint8Array } {
  const d = inner(descriptor);
  const preimage = payRecvPreimage(d.secret, index);
  return { redeem: encodePolicy(payRecvPolicy(d, index)), digest: toHex(sha3Hash(preimage)), preimage };
}

export function payRecvDescriptor(
  rootOrSeed: HdKey | Uint8Array | string,
  account = 0,
): { descriptor: PayRecvDescriptor; privateKey: SigningKey } {
  const root = rootOrSeed instanceof HdKey ? rootOrSeed : HdKey.master(rootOrSeed);
  const path = [9000, 0, account, 2, 0];
  const privateKey = root.derive(path).privateKey();
  const secretNode = root.derive([9000, 0, account, 3, 0]);
  const secret = taggedHash('payrecv/secret', secretNode.seed);
  return { descriptor: { publicKey: privateKey.publicKey, path, secret }, privateKey };
}
