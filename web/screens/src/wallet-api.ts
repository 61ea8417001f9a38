// What the screens call on the wallet engine. The engine's `Wallet` fits it;
// members marked optional belong to areas of the engine that a build may not
// carry yet, and the screens treat them as absent.
import type { FetchLike } from '../../sdk/src/http';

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
  privateActivityText?(
    annotation: Record<string, unknown>,
    toSelf: boolean,
  ): { title: string; note: string; detail: string };

  // Protect, subscriptions and private payments.
  readonly networkInfo?: { hrp: string; targetSpacing: number };
  protections?(): ProtectionView[];
  protectionBalance?(id: string): Promise<Amount>;
  holdQuarantine?(id: string): Promise<Quarantine>;
  estatePlanStatus?(id: string): Promise<EstateStatus>;
  protect?(options: ProtectOptions): Promise<{ protection: ProtectionView; code: string; recoveryPhrase?: string }>;
  prepareProtectedSend?(
    id: string,
    options?: { to?: string; amount?: string; sweep?: boolean; recoveryPhrase?: string },
  ): Promise<PreparedTx>;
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

  // Co-signing shared transactions and signing messages.
  importPst?(input: string): Promise<PstView>;
  signPst?(id: string): Promise<PstView>;
  // PSTs below are given as base64 text.
  exportPst?(input: string): { base64: string };
  combinePst?(...inputs: string[]): Promise<PstView>;
  finalizePst?(input: string, options: { broadcast: boolean }): Promise<{ txid: string }>;
  signMessage?(origin: string, text: string): SignedText | Promise<SignedText>;
  // The private receive link.
  confidentialReceive?(options?: { account?: number }): { address: string; uri: string };
  // Payments whose fee a merchant's sponsor pays.
  prepareSponsoredPayment?(options: {
    offerUrl: string;
    address: string;
    amount: string;
    asset: string;
    fetch?: FetchLike;
  }): Promise<PreparedTx>;
  // Swaps against pools, liquidity and the swap review.
  readonly marketUrl?: string;
  syncBoard?(): Promise<unknown>;
  pools?(options?: { base?: string; quote?: string }): Promise<unknown[]>;
  poolPrice?(options: { give: string; want: string; amount: string }): Promise<unknown>;
  poolQuote?(options: { give: string; want: string; amount: string }): Promise<unknown>;
  preparePoolSwap?(quote: never): Promise<PreparedSwapStep>;
  poolSwapStatus?(id: string): Promise<SwapRecordView>;
  poolPositions?(): Promise<PoolPosition[]>;
  poolLiquidityQuote?(options: {
    pool: string;
    kind: 'deposit' | 'withdraw';
    base?: string;
    quote?: string;
    shares?: string;
  }): Promise<unknown>;
  preparePoolLiquidity?(quote: never): Promise<PreparedSwapStep>;
  confirmPoolLiquidity?(id: string): Promise<SwapRecordView>;
  confirmSwapTake?(id: string): Promise<SwapRecordView>;
  confirmSwapComplete?(id: string): Promise<{ txid: string }>;

  // Trading with people: the market board, swap offers and links, and cross-chain swaps.
  marketPairs?(): Promise<unknown[]>;
  marketBook?(options: { base: string; quote: string }): Promise<Array<Record<string, unknown>>>;
  marketTrades?(options?: { base?: string; quote?: string; limit?: number }): Promise<unknown[]>;
  inspectSwap?(text: string): Promise<SwapInspection>;
  prepareMarketTake?(boardId: string): Promise<PreparedSwapTake>;
  prepareSwapTake?(text: string): Promise<PreparedSwapTake>;
  prepareSwapComplete?(text: string): Promise<PreparedSwapTake>;
  createSwapOffer?(options: {
    give: { asset?: string; amount: string };
    want: { asset?: string; amount: string };
    expiresInMinutes?: number;
    memo?: string;
    post?: boolean;
    autoComplete?: boolean;
  }): Promise<SwapRecordEntry>;
  swaps?(): Promise<SwapRecordEntry[]>;
  boardAcceptances?(id: string): Promise<string[]>;
  postSwapOffer?(id: string, options?: { autoComplete?: boolean }): Promise<SwapRecordEntry>;
  cancelSwap?(id: string): Promise<SwapRecordEntry>;
  xswapPairs?(): Promise<unknown[]>;
  xswapBook?(counter?: string): Promise<unknown[]>;
  xswaps?(): XswapDeal[];
  syncXswaps?(): Promise<unknown>;
  xswapOffer?(options: {
    side: 'sell' | 'buy';
    counter: XswapCounter;
    crvn: bigint;
    amount: bigint;
    btcAddress?: string;
  }): Promise<XswapDeal>;
  xswapTake?(options: { offerId: string; btcAddress?: string }): Promise<XswapDeal>;
  xswapCancel?(id: string): Promise<void>;
  readonly bitcoinApi?: string | undefined;
  setBitcoinApi?(text: string): Promise<void>;
  readonly ethereumConfig?: EthereumConnection | undefined;
  setEthereumConfig?(config: EthereumConnection | undefined): Promise<void>;
  xswapEthAccount?(): Promise<{ address: string; eth: bigint; usdc?: bigint }>;
  // A preview of a send out of the Ethereum swap account; only the confirmation sends it.
  xswapEthWithdraw?(options: { asset: 'ETH' | 'USDC'; to: string; amount: bigint }): Promise<EthWithdrawal>;
  xswapEthConfirmWithdraw?(id: string): Promise<string>;

  // Store node: pairing, approvals and the node's own API.
  pairingWarning?(pairing: Pick<HostedPairingRequest, 'payUrl'>): string | undefined;
  acceptHostedPairing?(pairing: HostedPairingRequest, options?: { trustHost?: string }): Promise<PairedNode>;
  approveHostedSpend?(nodeId: string, options: { asset: string; amount: bigint; ttlSecs?: number }): Promise<void>;
  approveHostedPayment?(
    nodeId: string,
    options: { paymentHash: string; maxAmount: bigint; ttlSecs?: number },
  ): Promise<void>;
  removeHostedNode?(nodeId: string): Promise<void>;
  hostedNodeClient?(nodeId: string): { channels(): Promise<unknown[]> };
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
  pay(invoice: string, options?: { amount?: bigint; maxFee?: bigint }): Promise<unknown>;
  receive(options: {
    amount?: bigint;
    description?: string;
  }): Promise<{ invoice: string; ur: { readonly total: number; part(index: number): string } }>;
  invoiceStatus(paymentHash: string): Promise<unknown>;
  channels(): Promise<Record<string, unknown>[]>;
  closeChannel(id: string, force?: boolean): Promise<unknown>;
  openChannel(peerNodeId: string | undefined, peerAddress: string, capacity: bigint): Promise<unknown>;
  activity(): Promise<InstantActivity[]>;
  appTokens(): Promise<unknown[]>;
  pairWithPay(options?: { name?: string }): Promise<{ link: string }>;
  revokeAppToken(id: string): Promise<unknown>;
}

// Co-signing and message signing.
export interface PstInputStatus {
  input: number;
  lock: string;
  present: number;
  required?: number;
}

// An imported PST: its preview is named by `id` for signing.
export interface PstView {
  readonly id: string;
  readonly base64: string;
  readonly preview: unknown;
  readonly complete: boolean;
  readonly status: readonly PstInputStatus[];
  readonly signable: readonly number[];
}

export interface SignedText {
  address: string;
  publicKey: string;
  signature: string;
}

// ---- swaps against pools, liquidity and the swap review

export interface PoolPosition {
  // The pool as the market lists it; the screens read it through `readPool`.
  pool: unknown;
  shares: Amount;
  base: Amount;
  quote: Amount;
  percent: number;
}

// What a swap does, as the engine states it (a pool's terms are from the pool's side).
export interface SwapTermsView {
  give: SwapLeg;
  want: SwapLeg;
  memo?: string;
  expires?: number;
}

// A swap or liquidity change the engine prepared; confirmed by its id.
export interface PreparedSwapStep {
  id: string;
  step: string;
  preview: unknown;
  terms?: SwapTermsView;
  quote?: Record<string, unknown>;
  fee?: Amount;
}

// A swap record: for pool swaps and liquidity changes give and want are the pool's side.
export interface SwapRecordView {
  id: string;
  status: string;
  give: SwapLeg;
  want: SwapLeg;
  txid?: string;
  acceptance?: string;
  board?: { posted?: boolean; error?: string };
  pool?: { txid?: string; state?: string; error?: string };
  liquidity?: { kind: string; base: SwapLeg; quote: SwapLeg; shares: SwapLeg };
}

// ---- trading with people and cross-chain swaps

export interface SwapInspection {
  kind: 'offer' | 'accept';
  role: 'maker' | 'taker';
  give: SwapLeg;
  want: SwapLeg;
  memo?: string;
  expires: number;
  warnings: { severity: string; message: string }[];
  problems: string[];
}

export interface SwapTerms {
  give: SwapLeg;
  want: SwapLeg;
  expires: number;
  memo?: string;
  role: 'maker' | 'taker';
}

// A take or a completion the engine prepared: confirmed by its id in the swap review.
export interface PreparedSwapTake {
  id: string;
  step: 'take' | 'complete';
  preview: unknown;
  terms: SwapTerms;
}

export interface SwapRecordEntry {
  id: string;
  role: 'maker' | 'taker';
  give: SwapLeg;
  want: SwapLeg;
  status: string;
  offer: string;
  expires: number;
  acceptance?: string;
  txid?: string;
  board?: { id?: string; posted: boolean; autoComplete?: boolean; acceptances?: number; error?: string };
  pool?: { error?: string };
  liquidity?: { kind: 'deposit' | 'withdraw'; base: SwapLeg; quote: SwapLeg; shares: SwapLeg };
}

export type XswapCounter = 'BTC' | 'USDC' | 'ETH';

export interface XswapDeal {
  id: string;
  role: 'seller' | 'buyer';
  counter: string;
  crvn: string;
  amount: string;
  stage: string;
  note?: string;
  error?: string;
  btcHtlcAddress?: string;
  btcAddress?: string;
  counterLocktime?: number;
  counterClaimTx?: string;
  crvnClaimTxid?: string;
  counterRefundTx?: string;
  crvnRefundTxid?: string;
}

export interface EthereumConnection {
  rpc: string;
  htlc: string;
  usdc: string;
}

export interface EthWithdrawal {
  id: string;
  asset: 'ETH' | 'USDC';
  from: string;
  to: string;
  amount: bigint;
  expiresAt: number;
}

// Store node: what the pairing and approval links ask for.
export interface HostedPairingRequest {
  payUrl: string;
  pairingId: string;
  secret: string;
  storeName: string;
}

export interface HostedApprovalRequest {
  payUrl: string;
  nodeId: string;
  asset: string;
  amount: bigint;
  ticker: string;
  decimals: number;
  purpose: 'top-up' | 'open';
  ttlSecs: number;
  storeName: string;
}
// ---- protect, subscriptions and private payments

import type { ProtectOptions } from '../../engine/src/index';
import type { EstateStatus, ProtectionView, Quarantine, RoleView } from './protect/protect-rules';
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
