// The wallet engine's surface for the screens.
export { Wallet, DEFAULT_GAP_LIMIT, type WalletOptions } from './wallet.js';
export { WalletError, WALLET_ERROR_CODES, isWalletError, type WalletErrorCode } from './base/errors.js';
export { WebVaultCrypto, SCRYPT_MAXMEM, type VaultCrypto, type ScryptParams } from './vault/vault-crypto.js';
export {
  Vault,
  VAULT_KEY,
  DEFAULT_KDF,
  DEFAULT_MIN_N,
  vaultAad,
  type VaultBlob,
  type VaultSecret,
} from './vault/vault.js';
export {
  StateStore,
  defaultState,
  type WalletState,
  type AccountEntry,
  type AccountCache,
  type AddressUsage,
  type StateBackup,
} from './vault/state.js';
export * from './base/defaults.js';
export { lockKey } from './chain/addresses.js';
export { cleanAccountName, MAX_ACCOUNTS } from './vault/accounts.js';
export type { ChangeReason, WalletEvent, WalletEvents } from './base/emitter.js';
export type { Scheduler } from './base/scheduler.js';
export type { KeyValueStore } from './base/storage.js';
export type { LockRef, WalletContext, ClientFactory } from './base/context.js';
export * from './base/endpoints.js';
export * from './base/update.js';
export * from './base/format.js';
export type { SyncResult, BalanceEntry, SyncOptions, PendingTx } from './chain/sync.js';
export type { ActivityEntry, ActivityChange } from './chain/activity.js';
export type { CoinListItem } from './chain/spendable.js';
export type { WatchOptions } from './chain/watch.js';
export type { Preview, PreviewContext, Warning } from './send/preview.js';
export type { PreparedTx, PrepareSendOptions, SendResult, PaymentRequest } from './send/send.js';
export { DEFAULT_FEE_RATE_CEILING, PREPARED_TTL_MS } from './send/send.js';
export * from './hosted/hosted.js';
export * from './hosted/channels.js';
export * from './send/payment-request.js';
export type { Permission, SignedText } from './cosign/messages.js';

export { UrEncoder, UrDecoder, UrError, UR_MAX_PARTS, UR_MAX_MESSAGE, type UrEncoderOptions } from './cosign/ur.js';
export { readAccountExport, ACCOUNT_UR_TYPE, type AccountExport } from './cosign/export.js';
export {
  WatchOnlyAccount,
  PST_UR_TYPE,
  type WatchOnlyOptions,
  type WatchOnlyBalance,
  type WatchOnlyCoin,
  type PaymentRequestResult,
} from './cosign/watch-only.js';
export type { PstImport, PstInput } from './cosign/cosign.js';
export type { SponsoredOptions, SponsorRecord } from './send/sponsored.js';

export {
  privateActivityText,
  type PrivateAnnotation,
  type PrivateLogEntry,
  type PrivateMode,
} from './private/private-log.js';
export {
  PROTECTION_KINDS,
  PROTECTION_GROUPS,
  PROTECTION_TEMPLATES,
  DEFAULT_LABELS,
  type ProtectionKind,
  type ProtectionRecord,
  type ProtectionTemplate,
  type ProtectOptions,
} from './protect/protections.js';
export type { RecallEntry, RecallSettings, RecallStatus } from './protect/recalls.js';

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
} from './protect/roles.js';
export {
  DISPUTE_PREFIX,
  escrowDisputeCode,
  type ProtectedKind,
  type ProtectedRole,
  type ProtectedPayment,
  type ProtectedPaymentOptions,
  type RulingOptions,
} from './protect/in-flight.js';
export {
  DEFAULT_SUBSCRIPTION_PERIODS,
  type PeriodStatus,
  type SubscriptionEntry,
  type SubscriptionPeriodEntry,
  type SubscriptionRequestOptions,
  type SubscriptionRequest,
} from './protect/subscriptions.js';
export type { PstPreview, SignPstResult } from './protect/protections.js';
