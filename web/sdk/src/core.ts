// The library's surface over the core formats: networks, schemes, public keys,
// signing keys and hardened derivation, from one module.
export { COIN, COIN_DECIMALS, NATIVE_TICKERS, NETWORKS, getNetwork } from './networks.js';
export type { NetworkName, NetworkParams } from './networks.js';
export {
  DEFAULT_SCHEME,
  SignatureScheme,
  TX_CONTEXT,
  decodePublicKey,
  encodePublicKey,
  isKnownScheme,
  publicKeyHash,
  publicKeyLength,
  schemeMask,
  schemesOfMask,
  signatureLength,
} from './keys.js';
export type { PublicKey, SchemeId } from './keys.js';
export { keyFromSeed, verifySignature } from './sign.js';
export type { SigningKey } from './sign.js';
export { HdKey, accountKeyPath, parseDerivationPath } from './hd.js';

const HARDENED_PATH = /^m(\/\d+')*$/;

// Where a caller must name every step hardened (pay-to-receive): a list is
// copied, a text must write the apostrophe on every step.
export function parseHardenedPath(path: string | readonly number[]): number[] {
  if (typeof path !== 'string') return [...path];
  if (!HARDENED_PATH.test(path)) throw new Error(`bad path ${path}: every step is hardened (n')`);
  return path
    .split('/')
    .slice(1)
    .map((step) => parseInt(step, 10));
}
