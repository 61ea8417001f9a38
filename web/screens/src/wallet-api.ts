// What the screens call on the wallet engine. The engine's `Wallet` fits it;
// members marked optional belong to areas of the engine that a build may not
// carry yet, and the screens treat them as absent.

export interface AccountEntry {
  index: number;
  name: string;
}

export interface SyncResult {
  tipHeight: number;
  syncedAt: number;
  balances?: BalanceEntry[];
  activity?: ActivityEntry[];
  // Read through `privateBalanceOf`: present only where private payments are set up.
  private?: unknown;
  [key: string]: unknown;
}

export type Amount = bigint | number;

export interface BalanceEntry {
  asset: string;
  ticker?: string | null;
  decimals: number;
  total: Amount;
  spendable: Amount;
  immature: Amount;
  frozen: Amount;
  pendingIn: Amount;
  pendingOut: Amount;
  pendingSwap: Amount;
  recallIn?: Amount;
  authorityFor?: string;
  controlFor?: string;
}

export interface ActivityChange {
  asset: string;
  amount: Amount;
  decimals: number;
  ticker?: string | null;
}

export interface ActivityRecall {
  role: 'incoming' | 'outgoing';
  amount: Amount;
  decimals: number;
  ticker?: string | null;
  asset: string;
  open: boolean;
  blocksLeft?: number;
  outcome?: string;
}

export interface ActivityEntry {
  txid: string;
  status: 'pending' | 'confirmed' | string;
  category: 'sent' | 'received' | 'self' | 'issuer-action' | string;
  counterparties: string[];
  changes: ActivityChange[];
  confirmations?: number;
  height?: number;
  fee?: Amount;
  issuerActions?: string[];
  settles?: { kind: 'claim' | 'recall' };
  // Read through `recallOf` and `privateOf`: the engine keeps these open-ended.
  recall?: Record<string, unknown>;
  private?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface ActivityPrivate {
  mode?: string;
  amount?: Amount;
  decimals?: number;
  ticker?: string;
  to?: string;
}

export interface CoinEntry {
  asset: string;
  native: boolean;
  ticker?: string | null;
  name?: string;
  issuer?: string;
  decimals: number;
  total: Amount;
  spendable: Amount;
  frozen: Amount;
  pendingSwap: Amount;
  pendingIn: Amount;
  lookAlikes?: { ticker: string; verified: boolean }[];
  trust: 'native' | 'verified' | 'added' | 'unchecked' | 'unverified';
  reported?: boolean;
  flags?: { mintable?: boolean; freezable?: boolean; clawback?: boolean };
  issuerControls?: { canMint?: boolean; canFreezeOrClawback?: boolean };
  hidden?: boolean;
}

export interface CoinList {
  main: CoinEntry[];
  unverified: CoinEntry[];
  hidden: CoinEntry[];
  issuerService?: string;
  issuerServiceOk?: boolean;
  issuerServiceKeyChanged?: boolean;
}

// A transaction the engine built and keeps until it is confirmed or dropped.
export interface PreparedTx {
  readonly id: string;
  readonly kind: string;
  readonly preview: unknown;
  readonly expiresAt?: number;
}

export interface SendResult {
  txid: string;
  fee: Amount;
}

export interface Alarm {
  txid: string;
  amount: Amount;
  blocksLeft?: number;
  height?: number | null;
  next?: string;
  payee?: string;
  [key: string]: unknown;
}

export interface RecallRecord {
  txid: string;
  role: 'incoming' | 'outgoing';
  open: boolean;
  blocksLeft?: number;
  canRecall?: boolean;
  canClaim?: boolean;
  claimError?: string;
  autoClaim?: boolean;
  [key: string]: unknown;
}

export interface ProtectedEntry {
  txid: string;
  kind: 'escrow' | 'hold' | 'cooling' | 'recovery';
  role: string;
  open: boolean;
  height?: number;
  blocksLeft?: number;
  arbiter?: string;
  next?: string;
  canRefund?: boolean;
  canCollect?: boolean;
  canStop?: boolean;
  needsCode?: boolean;
  canCancel?: boolean;
  [key: string]: unknown;
}

// One leg of a swap: base units as decimal text.
export interface SwapLeg {
  asset: string;
  amount: string | Amount;
  ticker?: string | null;
  decimals?: number;
}

// A prepared pool swap: confirmed by its id like any prepared spend.
export interface FeeTopUpOffer {
  id: string;
  preview?: unknown;
  quote?: unknown;
  terms?: { give: SwapLeg; want: SwapLeg };
  [key: string]: unknown;
}

export interface PairedNode {
  nodeId: string;
  signerUrl: string;
  [key: string]: unknown;
}

export type WalletEventName = 'lock' | 'unlock' | 'change' | 'sync' | 'error';

export interface WalletApi {
  hasVault(): Promise<boolean>;
  readonly isLocked: boolean;
  readonly isDuress: boolean;
  on(event: WalletEventName, handler: (payload: unknown) => void): () => void;
  touch(): void;
  lock(): void;
  unlock(password: string): Promise<void>;
  reset(): Promise<void>;
  createVault(options: { password: string; mnemonic: string; passphrase?: string; network?: string }): Promise<unknown>;

  readonly network: { name: string; nodeUrl: string };
  setNetwork(name: string, options?: { verify?: boolean }): Promise<void>;
  setNodeUrl(network: string, url: string, options?: { verify?: boolean }): Promise<void>;
  adoptNodeDefaults(urls: Partial<Record<string, string>>): Promise<unknown>;
  adoptServiceDefaults(urls: Partial<Record<string, string>>): Promise<unknown>;

  accounts(): AccountEntry[];
  readonly selectedAccount: number;
  selectAccount(index: number): Promise<void>;
  addAccount(name?: string): Promise<AccountEntry>;
  renameAccount(index: number, name: string): Promise<void>;
  identity(account?: number): { address: string; publicKey: string };
  receiveAddress(account?: number): string;

  readonly autoLockMinutes: number;
  setAutoLockMinutes(minutes: number): Promise<void>;
  exportMnemonic(password: string): Promise<{ mnemonic: string; hasPassphrase: boolean }>;
  changePassword(oldPassword: string, newPassword: string): Promise<void>;
  hasDuressPassword(): Promise<boolean>;
  setDuressPassword(password: string, duressPassword: string): Promise<void>;
  removeDuressPassword(password: string): Promise<void>;

  // Synchronisation and watching.
  lastSyncResult?(account?: number): SyncResult | undefined;
  sync?(options?: { force?: boolean }): Promise<unknown>;
  watch?(options?: { debounceMs?: number }): () => void;
  // Private payments.
  confidentialActive?(): Promise<boolean>;
  // Store-node pairing.
  hostedNodes?(): PairedNode[];
  signerSeedHex?(): string;
  // The issuer registry.
  issuerServiceUrl?(network?: string): string;
  setIssuerServiceUrl?(network: string, url: string): Promise<void>;
  coinList?(options?: { refresh?: boolean }): Promise<Partial<CoinList> & { issuerServiceOk?: boolean }>;
  // What the account holds, without the issuer service's verdicts.
  assets?(): Promise<Array<Omit<CoinEntry, 'trust'>>>;
  addCoin?(tickerOrAsset: string): Promise<unknown>;
  hideCoin?(asset: string): Promise<unknown>;
  unhideCoin?(asset: string): Promise<unknown>;
  reportCoin?(asset: string): Promise<unknown>;
  trustIssuerServiceKey?(): Promise<unknown>;

  // Receiving.
  newReceiveAddress?(account?: number): Promise<string>;
  coinReceiveAddress?(ticker: string, account?: number): string;
  receiveTickers?(account?: number): string[];

  // Sending: every spend is prepared, previewed and confirmed by its id.
  prepareSend?(options: {
    to: string;
    amount: string;
    asset?: string;
    feeRate?: bigint;
    memo?: string;
    recall?: boolean;
  }): Promise<PreparedTx>;
  confirmSend?(idOrPrepared: string | PreparedTx): Promise<SendResult>;
  cancelPrepared?(idOrPrepared: string | PreparedTx): void;
  bumpFee?(txid: string, options?: { feeRate?: bigint }): Promise<PreparedTx>;
  speedUp?(txid: string, options?: { feeRate?: bigint }): Promise<PreparedTx>;
  prepareProtectedPayment?(options: {
    to: string;
    amount: string;
    days: number;
    arbiter?: string;
    memo?: string;
    feeRate?: bigint;
  }): Promise<PreparedTx>;
  prepareFeeTopUp?(asset: string): Promise<FeeTopUpOffer>;
  confirmPoolSwap?(offerId: string): Promise<unknown>;

  // Recallable and protected payments, and the alarms of protected savings.
  recoveryAlarms?(): Promise<Alarm[]>;
  coolingAlarms?(): Promise<Alarm[]>;
  paymentsToCheck?(): Promise<unknown[]>;
  prepareRecoveryCancel?(txid: string): Promise<PreparedTx>;
  prepareCoolingStop?(txid: string): Promise<PreparedTx>;
  lookupProtected?(txid: string): Promise<ProtectedEntry | undefined | null>;
  prepareEscrowRefund?(txid: string): Promise<PreparedTx>;
  prepareHoldStop?(txid: string): Promise<PreparedTx>;
  recalls?(): Promise<RecallRecord[]>;
  prepareRecall?(txid: string): Promise<PreparedTx>;
  prepareClaim?(txid: string): Promise<PreparedTx>;
  recallStatusText?(record: RecallRecord): { badge: string; tone: string; note: string };
  privateActivityText?(annotation: Record<string, unknown>, toSelf: boolean): { title: string; note: string; detail: string };

  // Protect, subscriptions and private payments.
  readonly networkInfo?: { hrp: string; targetSpacing: number };
  protections?(): ProtectionView[];
  protectionBalance?(id: string): Promise<Amount>;
  holdQuarantine?(id: string): Promise<Quarantine>;
  estatePlanStatus?(id: string): Promise<EstateStatus>;
  protect?(options: ProtectOptions): Promise<{ protection: ProtectionView; code: string; recoveryPhrase?: string }>;
  prepareProtectedSend?(id: string, options?: { to?: string; amount?: string; sweep?: boolean; recoveryPhrase?: string }): Promise<PreparedTx>;
  prepareQuarantineRelease?(id: string): Promise<PreparedTx>;
  delegatedChildren?(id: string): Promise<PocketView[]>;
  reclaimDelegated?(id: string, options?: { child?: string }): Promise<PreparedTx>;
  signProtectionPst?(text: string, options?: { confirm?: string; broadcast?: boolean }): Promise<PstAnswer>;
  protectionRoleCode?(record: ProtectionView): string;
  estateCancellerCode?(record: ProtectionView): string | undefined;
  guardianInvitationText?(url?: string): string;
  protectionRoles?(): RoleView[];
  acceptProtectionRole?(code: string): Promise<unknown>;
  removeProtectionRole?(id: string): Promise<void>;
  startRecovery?(roleId: string, newAddress: string): Promise<PstAnswer>;
  startEstateClaim?(roleId: string, heirAddress: string): Promise<PstAnswer>;
  prepareInheritanceClaim?(code: string): Promise<PreparedTx>;
  ruleOnEscrow?(txid: string, options: { favour: 'buyer' | 'seller'; toBuyer: string }): Promise<PstAnswer>;
  subscriptions?(): Promise<SubscriptionView[]>;
  parseSubscriptionRequest?(text: string): SubscriptionOffer | Promise<SubscriptionOffer>;
  prepareSubscribe?(request: SubscriptionOffer, options?: { periods?: number }): Promise<PreparedTx>;
  prepareSubscriptionCancel?(txid: string): Promise<PreparedTx>;
  prepareSubscriptionRenew?(txid: string, options?: { periods?: number }): Promise<PreparedTx>;
  prepareSubscriptionCollect?(txid: string): Promise<PreparedTx>;
  subscriptionRequest?(options: { plan: string; amount: string; everyDays: number; periods?: number }): Promise<string>;
  privateAssets?(): Promise<PrivateCoin[]>;
  confidentialReceive?(): { uri: string; address: string };
  prepareConfidentialTicket?(): Promise<PreparedTx>;
  prepareConfidential?(options: {
    mode: PrivateMode;
    amount: string;
    asset?: string;
    to?: string;
    auditor?: string;
  }): Promise<PreparedTx>;
  readonly experimentalOta?: boolean;
  setExperimentalOta?(on: boolean): Promise<void>;
  otaReceiveUri?(): string;
  // Instant payments: the connection to the person's own channel daemon,
  // kept in the given store file.
  channels?(file: ChannelStore): ChannelsApi;
}

// ---- instant payments

export interface ChannelStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
}

export interface ChannelBalance {
  asset: string;
  spendable: Amount;
  inbound: Amount;
  channels: number;
}

export interface InstantInvoice {
  amount?: bigint;
  asset: string;
  description: string;
  payee: string;
  paymentHash: string;
}

export interface InstantQuote {
  preview: {
    invoice: InstantInvoice;
    amount: bigint | undefined;
    errors: string[];
    warnings: string[];
    expired: boolean;
    secondsLeft: number;
  };
  fee?: bigint;
  routeError?: string;
}

export interface InstantActivity {
  kind: 'sent' | 'received';
  at: number;
  payment?: unknown;
  invoice?: unknown;
}

export interface ChannelsApi {
  readonly connected: boolean;
  readonly url: string | undefined;
  load(): Promise<boolean>;
  connect(url: string, token: string): Promise<unknown>;
  disconnect(): Promise<void>;
  balances(): Promise<ChannelBalance[]>;
  info(): Promise<unknown>;
  quote(invoice: string, amount?: bigint): Promise<InstantQuote>;
  pay(invoice: string, options?: { amount?: bigint }): Promise<unknown>;
  receive(options: { amount?: bigint; description?: string }): Promise<{ invoice: string; ur: { readonly total: number; part(index: number): string } }>;
  invoiceStatus(paymentHash: string): Promise<unknown>;
  channels(): Promise<Record<string, unknown>[]>;
  closeChannel(id: string, force?: boolean): Promise<unknown>;
  openChannel(peerNodeId: string | undefined, peerAddress: string, capacity: bigint): Promise<unknown>;
  activity(): Promise<InstantActivity[]>;
  appTokens(): Promise<unknown[]>;
  pairWithPay(options?: { name?: string }): Promise<{ link: string }>;
  revokeAppToken(id: string): Promise<unknown>;
}

// ---- protect, subscriptions and private payments

import type { ProtectOptions } from '../../engine/src/index';
import type { EstateStatus, ProtectionView, Quarantine, RoleView } from './protect-rules';
export type { EstateStatus, ProtectionView, Quarantine, RoleView };

// A contract transaction to co-sign: first its preview, then (named by the
// preview) the signed request or the sent transaction.
export interface PstAnswer {
  previewId?: string;
  preview?: unknown;
  signs?: number[];
  pst?: string;
  txid?: string;
  complete?: boolean;
}

export interface PocketView {
  address: string;
  depth: number;
  limit: string;
  balance: Amount;
}

export interface SubscriptionOffer {
  plan: string;
  amount: bigint;
  every: number;
  merchant: string;
  name?: string;
  periods?: number;
  window?: number;
}

export type PeriodState = 'upcoming' | 'collectable' | 'returnable' | 'paid' | 'cancelled';

export interface SubscriptionView {
  txid: string;
  role: 'customer' | 'merchant';
  plan: string;
  merchant: string;
  customer: string;
  amount: Amount;
  periodBlocks: number;
  active: boolean;
  prepaidUntil: number;
  canCancel: boolean;
  canCollect: boolean;
  periods: { index: number; state: PeriodState | string; blocksUntil: number }[];
}

export type PrivateMode = 'shield' | 'send' | 'unshield';

export interface PrivateCoin {
  asset: string;
  ticker: string;
  decimals: number;
  eligible: boolean;
  why?: string;
  disclosed?: boolean;
  public: Amount;
  private: Amount;
  pending: Amount;
}

