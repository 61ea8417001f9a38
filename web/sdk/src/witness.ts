// Checks one input's witness stack against the lock of the output it spends,
// and builds the witness of a pubkey-hash spend.
import { DecodeError, ValidationError } from './errors.js';
import { HashTag, taggedHash } from './hash.js';
import { decodePublicKey, TX_CONTEXT } from './keys.js';
import { decodeMultisig, LockKind, maskOfKeys, multisigHash, type Lock } from './lock.js';
import { checkPolicyWitness, decodePolicy, policySchemeMask, type PolicyContext } from './policy.js';
import { verifySignature, type SigningKey } from './sign.js';

const DEFAULT_CONTEXT: PolicyContext = { lockTime: 0, txVersion: 1, sequence: 0xffffffff };

function equal(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i]! ^ b[i]!;
  return d === 0;
}

function decoded<T>(code: string, f: () => T): T {
  try {
    return f();
  } catch (e) {
    if (e instanceof DecodeError) throw new ValidationError(code, e.message.replace(/^decode-error: /, ''));
    throw e;
  }
}

export function checkLockWitness(
  lock: Lock,
  items: readonly Uint8Array[],
  sighash: Uint8Array,
  context: PolicyContext = DEFAULT_CONTEXT,
): void {
  if (lock.kind === LockKind.BURN) throw new ValidationError('spend-burn', 'burn outputs are unspendable');
  if (lock.kind >= 16 && lock.kind <= 127) {
    if (items.length === 0) throw new ValidationError('witness-shape', 'reserved lock kinds need a non-empty witness');
    return;
  }
  const h = lock.payload.subarray(1, 33);
  switch (lock.kind) {
    case LockKind.POLICY: {
      const enc = items[0];
      if (!enc) throw new ValidationError('witness-shape', 'policy witness missing the policy');
      const policy = decoded('witness-policy', () => decodePolicy(enc));
      if (policySchemeMask(policy) !== lock.payload[0] || !equal(taggedHash(HashTag.policy, enc), h)) {
        throw new ValidationError('witness-policy-mismatch', 'policy does not match lock');
      }
      checkPolicyWitness(policy, items.slice(1), { ...context, sighash });
      return;
    }
    case LockKind.PUBKEY_HASH: {
      if (items.length !== 2) throw new ValidationError('witness-shape', 'pubkey-hash witness needs [pubkey, sig]');
      const wire = items[0]!;
      const key = decoded('witness-pubkey', () => decodePublicKey(wire));
      if (key.scheme !== lock.payload[0] || !equal(taggedHash(HashTag.pubkey, wire), h)) {
        throw new ValidationError('witness-pubkey-mismatch', 'public key does not match lock');
      }
      if (!verifySignature(key, items[1]!, sighash, TX_CONTEXT)) {
        throw new ValidationError('bad-signature', 'signature verification failed');
      }
      return;
    }
    case LockKind.MULTISIG_HASH: {
      const enc = items[0];
      if (!enc) throw new ValidationError('witness-shape', 'multisig witness missing policy');
      const ms = decoded('witness-policy', () => decodeMultisig(enc));
      if (maskOfKeys(ms.keys) !== lock.payload[0] || !equal(multisigHash(ms), h)) {
        throw new ValidationError('witness-policy-mismatch', 'policy does not match lock');
      }
      const slots = items.slice(1);
      if (slots.length !== ms.keys.length) throw new ValidationError('witness-shape', 'need one slot per policy key');
      if (slots.filter((s) => s.length > 0).length !== ms.m) {
        throw new ValidationError('multisig-count', `need exactly ${ms.m} signatures`);
      }
      slots.forEach((s, i) => {
        if (s.length > 0 && !verifySignature(ms.keys[i]!, s, sighash, TX_CONTEXT)) {
          throw new ValidationError('bad-signature', 'multisig signature verification failed');
        }
      });
      return;
    }
    default:
      throw new ValidationError('unknown-lock');
  }
}

export function signPubkeyHash(key: SigningKey, sighash: Uint8Array): [Uint8Array, Uint8Array] {
  return [key.publicKeyBytes.slice(), key.sign(sighash, TX_CONTEXT)];
}
