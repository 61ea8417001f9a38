// The wallet engine's surface for the screens.
export { Wallet, DEFAULT_GAP_LIMIT, type WalletOptions } from './wallet.js';
export { WalletError, WALLET_ERROR_CODES, isWalletError, type WalletErrorCode } from './errors.js';
export { WebVaultCrypto, SCRYPT_MAXMEM, type VaultCrypto, type ScryptParams } from './vault-crypto.js';
export { Vault, VAULT_KEY, DEFAULT_KDF, DEFAULT_MIN_N, vaultAad, type VaultBlob, type VaultSecret } from './vault.js';
export { StateStore, defaultState, type WalletState, type AccountEntry, type AccountCache, type AddressUsage, type StateBackup } from './state.js';
export * from './defaults.js';
export { lockKey } from './addresses.js';
export { cleanAccountName, MAX_ACCOUNTS } from './accounts.js';
export type { ChangeReason, WalletEvent, WalletEvents } from './emitter.js';
export type { Scheduler } from './scheduler.js';
export type { KeyValueStore } from './storage.js';
export type { LockRef, WalletContext, ClientFactory } from './context.js';
export * from './endpoints.js';
export * from './update.js';
export * from './format.js';
export { privateActivityText, type PrivateAnnotation, type PrivateLogEntry, type PrivateMode } from './private-log.js';
