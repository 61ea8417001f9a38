// Sizes of transactions not yet signed, and the fee for a size. The byte
// counts follow the wire form: a fee computed from them pays for what the
// signed transaction will weigh.
import { Guard, encodeGuard } from './guard-nodes.js';
import { guardWitnessTemplate } from './guard-satisfy.js';
import { DEFAULT_SCHEME, publicKeyLength, signatureLength, type SchemeId } from './keys.js';
import { makeLock, LockKind } from './lock.js';

export const U64_MAX = (1n << 64n) - 1n;

export function singleKeyInputBytes(scheme: SchemeId = DEFAULT_SCHEME): number {
  return 44 + (1 + publicKeyLength(scheme)) + 3 + signatureLength(scheme);
}

export function multisigInputBytes(m: number, n: number, scheme: SchemeId = DEFAULT_SCHEME): number {
  const pk = publicKeyLength(scheme);
  return 43 + (5 + n * (3 + pk) + 64) + 3 * n + m * signatureLength(scheme);
}

export function guardInputBytes(
  guardLength: number,
  witnessItems: number,
  signers = 1,
  scheme: SchemeId = DEFAULT_SCHEME,
): number {
  return 46 + guardLength + 3 * witnessItems + signers * (8 + publicKeyLength(scheme) + 3 + signatureLength(scheme));
}

const ZERO_HASH_LOCK = (scheme: number) =>
  makeLock(LockKind.PUBKEY_HASH, new Uint8Array(33).fill(0).fill(scheme, 0, 1));

export function fallbackInputBytes(scheme: SchemeId = DEFAULT_SCHEME): number {
  const g = Guard.or(Guard.addr(ZERO_HASH_LOCK(scheme)), Guard.addr(ZERO_HASH_LOCK(scheme)));
  return guardInputBytes(encodeGuard(g).length, guardWitnessTemplate(g).length, 1, scheme);
}

export interface EstimateOptions {
  inputBytes?: number;
  scheme?: SchemeId;
  clawbackInputs?: number;
  issuances?: number;
  mints?: number;
  freezes?: number;
  memo?: number;
}

export function estimateTxBytes(inputs: number, outputs: number, options: EstimateOptions = {}): number {
  const perInput = options.inputBytes ?? singleKeyInputBytes(options.scheme ?? DEFAULT_SCHEME);
  return (
    7 +
    inputs * perInput +
    45 * (options.clawbackInputs ?? 0) +
    3 +
    75 * outputs +
    1 +
    140 * (options.issuances ?? 0) +
    1 +
    40 * (options.mints ?? 0) +
    1 +
    68 * (options.freezes ?? 0) +
    3 +
    4 +
    3 +
    (options.memo ?? 0)
  );
}

export function feeForBytes(bytes: number | bigint, feePerKb: number | bigint): bigint {
  const b = BigInt(bytes);
  const rate = BigInt(feePerKb);
  if (b < 0n || rate < 0n) throw new RangeError('sizes and fee rates must not be negative');
  return (b * rate + 999n) / 1000n;
}
