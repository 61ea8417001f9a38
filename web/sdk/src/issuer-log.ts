// An issuer's published log: a hash chain of entries, each signed by the
// issuer key over its digest.
import { asBytes, toHex } from './bytes.js';
import { canonicalJsonOf } from './canonical-json.js';
import { Writer } from './codec.js';
import { taggedHash } from './hash.js';
import { SignatureScheme, decodePublicKey, type PublicKey } from './keys.js';
import { verifySignature } from './sign.js';

export const ISSUER_LOG_CONTEXT = 'CRVN-ISSUER-LOG-v1';
const ISSUER_LOG_TAG = 'issuer-log';
const RAW_ML_DSA_65_LENGTH = 1952;

export interface IssuerLogEntry {
  seq: number | bigint;
  kind: string;
  data: unknown;
  at: number | bigint;
  hash: string;
  prev_hash: string;
  signature: string;
}

export function issuerLogDigest(
  prev: Uint8Array,
  entry: Pick<IssuerLogEntry, 'seq' | 'kind' | 'data' | 'at'>,
): Uint8Array {
  const w = new Writer(128)
    .fixed(prev, 32)
    .u64(entry.seq)
    .varStr(entry.kind)
    .varStr(canonicalJsonOf(entry.data))
    .u64(entry.at);
  return taggedHash(ISSUER_LOG_TAG, w.finish());
}

// A bare 1,952-byte key is an ML-DSA-65 key; anything else is read as a wire-form key.
function issuerKeyOf(key: Uint8Array | string): PublicKey {
  const bytes = asBytes(key);
  if (bytes.length === RAW_ML_DSA_65_LENGTH) return { scheme: SignatureScheme.ML_DSA_65, raw: bytes.slice() };
  return decodePublicKey(bytes);
}

const sameHex = (hex: unknown, bytes: Uint8Array) => typeof hex === 'string' && hex.toLowerCase() === toHex(bytes);

// The index of the first entry whose digest, link or signature is wrong, or -1.
export function verifyIssuerLog(entries: readonly IssuerLogEntry[], issuerKey: Uint8Array | string): number {
  const key = issuerKeyOf(issuerKey);
  let prev: Uint8Array = new Uint8Array(32);
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i]!;
    const digest = issuerLogDigest(prev, e);
    const signature = asBytes(e.signature);
    if (!sameHex(e.hash, digest) || !sameHex(e.prev_hash, prev)) return i;
    if (!verifySignature(key, signature, digest, ISSUER_LOG_CONTEXT)) return i;
    prev = digest;
  }
  return -1;
}
