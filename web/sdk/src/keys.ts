// Signature schemes and the public-key wire form. The web app knows three of
// the network's four schemes; FN-DSA-512 keys are unknown here.
import { asBytes } from './bytes.js';
import { DecodeError } from './errors.js';
import { HashTag, taggedHash } from './hash.js';

export const SignatureScheme = {
  ML_DSA_65: 1,
  ML_DSA_87: 2,
  SLH_DSA_SHA2_128S: 16,
} as const;
export type SchemeId = (typeof SignatureScheme)[keyof typeof SignatureScheme];

export const DEFAULT_SCHEME: SchemeId = SignatureScheme.ML_DSA_65;
export const TX_CONTEXT = 'HGNU-QB-g9';

export interface SchemeEntry {
  algorithm: string;
  publicKeyLength: number;
  signatureLength: number;
  maskBit: number;
}

export const SCHEME_TABLE: Readonly<Record<SchemeId, SchemeEntry>> = {
  1: { algorithm: 'ML-DSA-65', publicKeyLength: 1952, signatureLength: 3309, maskBit: 1 },
  2: { algorithm: 'ML-DSA-87', publicKeyLength: 2592, signatureLength: 4627, maskBit: 2 },
  16: { algorithm: 'SLH-DSA-SHA2-128s', publicKeyLength: 32, signatureLength: 7856, maskBit: 8 },
};

const KNOWN: readonly SchemeId[] = [1, 2, 16];

export function isKnownScheme(scheme: number): scheme is SchemeId {
  return scheme === 1 || scheme === 2 || scheme === 16;
}

export function publicKeyLength(scheme: SchemeId): number {
  return SCHEME_TABLE[scheme].publicKeyLength;
}

export function signatureLength(scheme: SchemeId): number {
  return SCHEME_TABLE[scheme].signatureLength;
}

export function schemeMask(schemes: readonly SchemeId[]): number {
  let m = 0;
  for (const s of schemes) m |= SCHEME_TABLE[s].maskBit;
  return m;
}

export function schemesOfMask(mask: number): SchemeId[] {
  return KNOWN.filter((s) => (mask & SCHEME_TABLE[s].maskBit) !== 0);
}

export interface PublicKey {
  scheme: SchemeId;
  raw: Uint8Array;
}

export function encodePublicKey(key: PublicKey): Uint8Array {
  const out = new Uint8Array(1 + key.raw.length);
  out[0] = key.scheme;
  out.set(key.raw, 1);
  return out;
}

export function decodePublicKey(input: Uint8Array | string): PublicKey {
  const bytes = asBytes(input);
  if (bytes.length === 0) throw new DecodeError('empty public key');
  const scheme = bytes[0]!;
  if (!isKnownScheme(scheme)) {
    throw new DecodeError(`unknown signature scheme 0x${scheme.toString(16).padStart(2, '0')}`);
  }
  const need = publicKeyLength(scheme);
  if (bytes.length - 1 !== need) throw new DecodeError(`scheme ${scheme} public key must be ${need} bytes`);
  return { scheme, raw: bytes.slice(1) };
}

export function publicKeyHash(key: PublicKey): Uint8Array {
  return taggedHash(HashTag.pubkey, encodePublicKey(key));
}
