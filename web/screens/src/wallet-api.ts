// What the screens call on the wallet engine, and the shapes they read from
// its answers. The operations are the engine's own (`WalletApi` below); the
// shapes say what a screen relies on, a subset of what the engine returns.
import type { Wallet } from '../../engine/src/wallet';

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

// The engine's operations the screens call: picked from `Wallet` itself, so an
// operation the engine renames or drops is a type error where a screen uses it.
export type WalletApi = Pick<Wallet, ScreenOperation>;

type ScreenOperation =
  | 'hasVault'
  | 'isLocked'
  | 'isDuress'
  | 'on'
  | 'touch'
  | 'lock'
  | 'unlock'
  | 'reset'
  | 'createVault'
  | 'network'
  | 'setNetwork'
  | 'setNodeUrl'
  | 'adoptNodeDefaults'
  | 'adoptServiceDefaults'
  | 'accounts'
  | 'selectedAccount'
  | 'selectAccount'
  | 'addAccount'
  | 'renameAccount'
  | 'identity'
  | 'receiveAddress'
  | 'autoLockMinutes'
  | 'setAutoLockMinutes'
  | 'exportMnemonic'
  | 'changePassword'
  | 'hasDuressPassword'
  | 'setDuressPassword'
  | 'removeDuressPassword'
  | 'lastSyncResult'
  | 'sync'
  | 'watch'
  | 'confidentialActive'
  | 'hostedNodes'
  | 'signerSeedHex'
  | 'issuerServiceUrl'
  | 'setIssuerServiceUrl'
  | 'coinList'
  | 'assets'
  | 'addCoin'
  | 'hideCoin'
  | 'unhideCoin'
  | 'reportCoin'
  | 'trustIssuerServiceKey'
  | 'newReceiveAddress'
  | 'coinReceiveAddress'
  | 'receiveTickers'
  | 'prepareSend'
  | 'confirmSend'
  | 'cancelPrepared'
  | 'bumpFee'
  | 'speedUp'
  | 'prepareProtectedPayment'
  | 'prepareFeeTopUp'
  | 'confirmPoolSwap'
  | 'recoveryAlarms'
  | 'coolingAlarms'
  | 'paymentsToCheck'
  | 'prepareRecoveryCancel'
  | 'prepareCoolingStop'
  | 'lookupProtected'
  | 'prepareEscrowRefund'
  | 'prepareHoldStop'
  | 'recalls'
  | 'prepareRecall'
  | 'prepareClaim'
  | 'recallStatusText'
  | 'privateActivityText'
  | 'networkInfo'
  | 'protections'
  | 'protectionBalance'
  | 'holdQuarantine'
  | 'estatePlanStatus'
  | 'protect'
  | 'prepareProtectedSend'
  | 'prepareQuarantineRelease'
  | 'delegatedChildren'
  | 'reclaimDelegated'
  | 'signProtectionPst'
  | 'protectionRoleCode'
  | 'estateCancellerCode'
  | 'guardianInvitationText'
  | 'protectionRoles'
  | 'acceptProtectionRole'
  | 'removeProtectionRole'
  | 'startRecovery'
  | 'startEstateClaim'
  | 'prepareInheritanceClaim'
  | 'ruleOnEscrow'
  | 'subscriptions'
  | 'parseSubscriptionRequest'
  | 'prepareSubscribe'
  | 'prepareSubscriptionCancel'
  | 'prepareSubscriptionRenew'
  | 'prepareSubscriptionCollect'
  | 'subscriptionRequest'
  | 'privateAssets'
  | 'confidentialReceive'
  | 'prepareConfidentialTicket'
  | 'prepareConfidential'
  | 'experimentalOta'
  | 'setExperimentalOta'
  | 'otaReceiveUri'
  | 'channels'
  | 'importPst'
  | 'signPst'
  | 'exportPst'
  | 'combinePst'
  | 'finalizePst'
  | 'signMessage'
  | 'prepareSponsoredPayment'
  | 'marketUrl'
  | 'syncBoard'
  | 'pools'
  | 'poolPrice'
  | 'poolQuote'
  | 'preparePoolSwap'
  | 'poolSwapStatus'
  | 'poolPositions'
  | 'poolLiquidityQuote'
  | 'preparePoolLiquidity'
  | 'confirmPoolLiquidity'
  | 'confirmSwapTake'
  | 'confirmSwapComplete'
  | 'marketPairs'
  | 'marketBook'
  | 'marketTrades'
  | 'inspectSwap'
  | 'prepareMarketTake'
  | 'prepareSwapTake'
  | 'prepareSwapComplete'
  | 'createSwapOffer'
  | 'swaps'
  | 'boardAcceptances'
  | 'postSwapOffer'
  | 'cancelSwap'
  | 'xswapPairs'
  | 'xswapBook'
  | 'xswaps'
  | 'syncXswaps'
  | 'xswapOffer'
  | 'xswapTake'
  | 'xswapCancel'
  | 'bitcoinApi'
  | 'setBitcoinApi'
  | 'ethereumConfig'
  | 'setEthereumConfig'
  | 'xswapEthAccount'
  | 'xswapEthWithdraw'
  | 'xswapEthConfirmWithdraw'
  | 'pairingWarning'
  | 'acceptHostedPairing'
  | 'approveHostedSpend'
  | 'approveHostedPayment'
  | 'removeHostedNode'
  | 'hostedNodeClient';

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
