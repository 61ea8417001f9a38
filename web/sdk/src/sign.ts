// Signing keys regenerated from 32-byte seeds, signing and verification, on
// @noble/post-quantum. A verifier answers false for anything malformed.
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';

import { asBytes, toHex, utf8Encode } from './bytes.js';
import { slhRoot } from './slh-wasm.js';
import {
  DEFAULT_SCHEME,
  SCHEME_TABLE,
  TX_CONTEXT,
  encodePublicKey,
  isKnownScheme,
  publicKeyHash,
  signatureLength,
  type PublicKey,
  type SchemeId,
} from './keys.js';

export interface SigningKey {
  readonly scheme: SchemeId;
  readonly seed: Uint8Array;
  readonly publicKey: PublicKey;
  readonly publicKeyBytes: Uint8Array;
  readonly keyHash: Uint8Array;
  sign(message: Uint8Array, context?: Uint8Array | string): Uint8Array;
}

const SLH_KEYGEN_DOMAIN = utf8Encode('CRVN-SLH-DSA/keygen');

interface Backend {
  keygen(seed: Uint8Array): { publicKey: Uint8Array; secretKey: Uint8Array };
  sign(msg: Uint8Array, sk: Uint8Array, ctx: Uint8Array): Uint8Array;
  verify(sig: Uint8Array, msg: Uint8Array, pk: Uint8Array, ctx: Uint8Array): boolean;
}

function mlDsa(impl: typeof ml_dsa65): Backend {
  return {
    keygen: (seed) => impl.keygen(seed),
    sign: (msg, sk, context) => impl.sign(msg, sk, { context }),
    verify: (sig, msg, pk, context) => impl.verify(sig, msg, pk, { context }),
  };
}

const BACKENDS: Record<SchemeId, Backend> = {
  1: mlDsa(ml_dsa65),
  2: mlDsa(ml_dsa87),
  16: {
    // S = SHAKE256("CRVN-SLH-DSA/keygen" || seed)[0..48] = SK.seed || SK.prf || PK.seed
    keygen: (seed) => {
      const s = shake256(new Uint8Array([...SLH_KEYGEN_DOMAIN, ...seed]), { dkLen: 48 });
      try {
        const root = slhRoot(s.subarray(32, 48), s.subarray(0, 16));
        if (root === null) return slh_dsa_sha2_128s.keygen(s);
        // pk = PK.seed || PK.root, sk = SK.seed || SK.prf || pk, as the script implementation lays them out.
        const secretKey = new Uint8Array(64);
        secretKey.set(s, 0);
        secretKey.set(root, 48);
        return { publicKey: secretKey.slice(32), secretKey };
      } finally {
        s.fill(0);
      }
    },
    sign: (msg, sk, context) => slh_dsa_sha2_128s.sign(msg, sk, { context }),
    verify: (sig, msg, pk, context) => slh_dsa_sha2_128s.verify(sig, msg, pk, { context }),
  },
};

// PK.seed || SK.seed of the SLH-DSA key pair of a 32-byte seed: what
// precomputeSlhRoots takes. The caller wipes it.
export function slhRootPair(seed: Uint8Array): Uint8Array {
  const s = shake256(new Uint8Array([...SLH_KEYGEN_DOMAIN, ...seed]), { dkLen: 48 });
  const pair = new Uint8Array(32);
  pair.set(s.subarray(32, 48), 0);
  pair.set(s.subarray(0, 16), 16);
  s.fill(0);
  return pair;
}

function contextBytes(context: Uint8Array | string): Uint8Array {
  return typeof context === 'string' ? utf8Encode(context) : context;
}

export function keyFromSeed(seedInput: Uint8Array | string, options: { scheme?: number } = {}): SigningKey {
  const given = asBytes(seedInput);
  if (given.length !== 32) throw new RangeError('seed must be 32 bytes');
  const scheme = options.scheme ?? DEFAULT_SCHEME;
  if (!isKnownScheme(scheme) || !(scheme in SCHEME_TABLE)) throw new RangeError(`unsupported scheme ${scheme}`);
  const backend = BACKENDS[scheme];
  const work = given.slice();
  const { publicKey: raw, secretKey } = backend.keygen(work);
  work.fill(0);
  const publicKey: PublicKey = { scheme, raw };
  const publicKeyBytes = encodePublicKey(publicKey);
  const key: SigningKey = {
    scheme,
    seed: given.slice(),
    publicKey,
    publicKeyBytes,
    keyHash: publicKeyHash(publicKey),
    sign(message, context = TX_CONTEXT) {
      const ctx = contextBytes(context);
      if (ctx.length > 255) throw new RangeError('context should be 255 bytes or less');
      return backend.sign(message, secretKey, ctx);
    },
  };
  Object.defineProperty(key, 'toJSON', {
    enumerable: false,
    value: () => ({ scheme, publicKey: toHex(publicKeyBytes) }),
  });
  return key;
}

export function verifySignature(
  publicKey: PublicKey,
  signature: Uint8Array,
  message: Uint8Array,
  context: Uint8Array | string = TX_CONTEXT,
): boolean {
  try {
    if (!isKnownScheme(publicKey.scheme)) return false;
    if (signature.length !== signatureLength(publicKey.scheme)) return false;
    return BACKENDS[publicKey.scheme].verify(signature, message, publicKey.raw, contextBytes(context));
  } catch {
    return false;
  }
}
