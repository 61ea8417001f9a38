// The npm packages the local test chains under testing/chains use, resolved
// from the web app's own dependencies.
export { secp256k1 } from '@noble/curves/secp256k1.js';
export { ripemd160 } from '@noble/hashes/legacy.js';
export { sha256 } from '@noble/hashes/sha2.js';
export { keccak_256 } from '@noble/hashes/sha3.js';
export { bech32, bech32m } from '@scure/base';
export * as btcSigner from '@scure/btc-signer';
export { default as ganache } from 'ganache';
// solc ships as CommonJS without types.
// @ts-expect-error no declarations for solc
export { default as solc } from 'solc';
