// The wallet engine's surface for the screens.
export { Wallet, DEFAULT_GAP_LIMIT, type WalletOptions } from './wallet.js';
export { WalletError, WALLET_ERROR_CODES, isWalletError, type WalletErrorCode } from './errors.js';
export { WebVaultCrypto, SCRYPT_MAXMEM, type VaultCrypto, type ScryptParams } from './vault-crypto.js';
export { Vault, VAULT_KEY, DEFAULT_KDF, DEFAULT_MIN_N, vaultAad, type VaultBlob, type VaultSecret } from './vault.js';
export {
  StateStore,
  defaultState,
  type WalletState,
  type AccountEntry,
  type AccountCache,
  type AddressUsage,
  type StateBackup,
} from './state.js';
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
export type { SyncResult, BalanceEntry, SyncOptions, PendingTx } from './sync.js';
export type { ActivityEntry, ActivityChange } from './activity.js';
export type { CoinListItem } from './coins.js';
export type { WatchOptions } from './watch.js';
export type { Preview, PreviewContext, Warning } from './preview.js';
export type { PreparedTx, PrepareSendOptions, SendResult, PaymentRequest } from './send.js';
export { DEFAULT_FEE_RATE_CEILING, PREPARED_TTL_MS } from './send.js';
export * from './hosted.js';
export * from './channels.js';
export * from './payment-request.js';
export type { Permission, SignedText } from './messages.js';

export { UrEncoder, UrDecoder, UrError, UR_MAX_PARTS, UR_MAX_MESSAGE, type UrEncoderOptions } from './ur.js';
export { readAccountExport, ACCOUNT_UR_TYPE, type AccountExport } from './export.js';
export {
  WatchOnlyAccount,
  PST_UR_TYPE,
  type WatchOnlyOptions,
  type WatchOnlyBalance,
  type WatchOnlyCoin,
  type PaymentRequestResult,
} from './watch-only.js';
export type { PstImport, PstInput } from './cosign.js';
export type { SponsoredOptions, SponsorRecord } from './sponsored.js';

export { privateActivityText, type PrivateAnnotation, type PrivateLogEntry, type PrivateMode } from './private-log.js';
export {
  PROTECTION_KINDS,
  PROTECTION_GROUPS,
  PROTECTION_TEMPLATES,
  DEFAULT_LABELS,
  type ProtectionKind,
  type ProtectionRecord,
  type ProtectionTemplate,
  type ProtectOptions,
} from './protections.js';
export type { RecallEntry, RecallSettings, RecallStatus } from './recalls.js';

export {
  ROLE_KINDS,
  DEFAULT_ROLE_LABELS,
  GUARDIAN_SITE_URL,
  readRoleCode,
  readGuardCode,
  guardianInvitationText,
  type RoleKind,
  type ProtectionRole,
  type RoleFields,
  type RolePreview,
} from './roles.js';
export {
  DISPUTE_PREFIX,
  escrowDisputeCode,
  type ProtectedKind,
  type ProtectedRole,
  type ProtectedPayment,
  type ProtectedPaymentOptions,
  type RulingOptions,
} from './in-flight.js';
export {
  DEFAULT_SUBSCRIPTION_PERIODS,
  type PeriodStatus,
  type SubscriptionEntry,
  type SubscriptionPeriodEntry,
  type SubscriptionRequestOptions,
  type SubscriptionRequest,
} from './subscriptions.js';
export type { PstPreview, SignPstResult } from './protections.js';
