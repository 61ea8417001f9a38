// The one object through which the screens use the engine. It holds the
// shared context and offers every operation of the module that owns it: most
// through the OPERATIONS table, the rest as methods. A new area of the wallet
// adds a module and its entries here.
import type { FetchLike } from '../../sdk/src/http.js';
import type { Lock } from '../../sdk/src/lock.js';
import type { NetworkName } from '../../sdk/src/networks.js';
import type { Transaction } from '../../sdk/src/transaction.js';
import type { Preview } from './send/preview.js';

import * as accounts from './vault/accounts.js';
import * as addresses from './chain/addresses.js';
import { loadSnapshot, state, type ClientFactory, type WalletContext } from './base/context.js';
import { DEFAULT_TRUSTED_ISSUER_KEYS, NETWORK_NAMES, type AddressKind } from './base/defaults.js';
import { Emitter, type WalletEvent, type WalletEvents } from './base/emitter.js';
import * as bump from './send/bump.js';
import * as cosign from './cosign/cosign.js';
import * as exporting from './cosign/export.js';
import type { AccountExport } from './cosign/export.js';
import * as lifecycle from './vault/lifecycle.js';
import * as net from './base/network.js';
import * as send from './send/send.js';
import * as syncing from './chain/sync.js';
import * as coins from './chain/spendable.js';
import * as watching from './chain/watch.js';
import * as swapSettings from './trade/swap-settings.js';
import { Channels, type TokenBox } from './hosted/channels.js';
import * as hosted from './hosted/hosted.js';
import * as messages from './cosign/messages.js';
import * as xswap from './trade/xswap.js';
import {
  parsePaymentRequest,
  verifyCheckout,
  type OnchainRequest,
  type PaymentRequest,
  type VerifyCheckoutOptions,
} from './send/payment-request.js';
import { openSecret, sealSecret } from './vault/secrets.js';
import type { BitcoinBackend, EthereumBackend, EthereumConfig, Fetch } from './trade/swap-backends.js';
import * as priv from './private/private-pay.js';
import { privateActivityText, type PrivateAnnotation } from './private/private-log.js';
import { pageScheduler, type Scheduler } from './base/scheduler.js';
import { StateStore, type StateBackup, type WalletState } from './vault/state.js';
import type { KeyValueStore } from './base/storage.js';
import { Vault, type CreateVaultOptions } from './vault/vault.js';
import * as votes from './private/votes.js';
import { WebVaultCrypto, type ScryptParams, type VaultCrypto } from './vault/vault-crypto.js';
import * as coinRegistry from './chain/coin-registry.js';
import * as swapOffers from './trade/swap-offers.js';
import * as poolTrades from './trade/pools.js';
import type { UrEncoder } from './cosign/ur.js';
import * as sponsored from './send/sponsored.js';
import type { Preimages } from '../../sdk/src/pst-ops.js';
import * as protectArea from './protect/protections.js';
import * as recallArea from './protect/recalls.js';
import * as roleArea from './protect/roles.js';
import * as inFlight from './protect/in-flight.js';
import * as autoCollect from './protect/auto-collect.js';
import * as subArea from './protect/subscriptions.js';

export const DEFAULT_GAP_LIMIT = 20;

export interface WalletOptions {
  storage: KeyValueStore;
  secureStorage?: KeyValueStore;
  fetch?: FetchLike;
  crypto?: VaultCrypto;
  scheduler?: Scheduler;
  kdf?: Partial<ScryptParams>;
  minN?: number;
  gapLimit?: number;
  clientFactory?: ClientFactory;
  trustedIssuerKeys?: Partial<Record<string, string[]>>;
  autoClaimRecalls?: boolean;
  // The highest fee rate taken from a node's estimate (base units per 1,000 bytes).
  feeRateCeiling?: bigint;
}

// The operations `Wallet` offers as they are: each module function takes the
// wallet's context first, and `Wallet` offers it under the name here with the
// caller's arguments. What needs more than the context (a fetch, a check, a
// copy) stays a method of the class.
const OPERATIONS = {
  // ---- the vault
  unlock: lifecycle.unlock,
  unlockWithKey: lifecycle.unlockWithKey,
  setAutoLockMinutes: lifecycle.setAutoLockMinutes,
  reset: lifecycle.reset,
  // ---- accounts
  accounts: accounts.accounts,
  addAccount: accounts.addAccount,
  renameAccount: accounts.renameAccount,
  selectAccount: accounts.selectAccount,
  // ---- network and node
  setNetwork: net.setNetwork,
  setNodeUrl: net.setNodeUrl,
  adoptNodeDefaults: net.adoptNodeDefaults,
  adoptServiceDefaults: net.adoptServiceDefaults,
  verifyNode: net.verifyNode,
  // ---- addresses
  setAddressKind: addresses.setAddressKind,
  receiveAddress: addresses.receiveAddress,
  newReceiveAddress: addresses.newReceiveAddress,
  coinReceiveAddress: addresses.coinReceiveAddress,
  receiveTickers: addresses.receiveTickers,
  ownLocks: addresses.ownLocks,
  // ---- synchronisation, coins and sending
  sync: syncing.sync,
  lastSyncResult: syncing.lastSyncResult,
  watch: watching.watch,
  prepareSend: send.prepareSend,
  confirmSend: send.confirmSend,
  previewTransaction: send.previewTransaction,
  // ---- cross-chain swap endpoints
  setBitcoinApi: swapSettings.setBitcoinApi,
  setEthereumConfig: swapSettings.setEthereumConfig,
  // ---- store nodes, instant payments, payment requests and signed messages
  acceptHostedPairing: hosted.acceptHostedPairing,
  hostedNodes: hosted.hostedNodes,
  removeHostedNode: hosted.removeHostedNode,
  hostedNodeClient: hosted.hostedNodeClient,
  approveHostedPayment: hosted.approveHostedPayment,
  approveHostedSpend: hosted.approveHostedSpend,
  signerSeedHex: hosted.signerSeedHex,
  hostedSignerKey: hosted.hostedSignerKey,
  signMessage: messages.signMessage,
  permissions: messages.permissions,
  setPermission: messages.setPermission,
  touchPermission: messages.touchPermission,
  revokePermission: messages.revokePermission,
  // ---- issued coins, market swap offers and liquidity pools
  trustIssuerServiceKey: coinRegistry.trustIssuerServiceKey,
  issuerRegistry: coinRegistry.issuerRegistry,
  logVerifies: coinRegistry.logVerifies,
  coinPrefs: coinRegistry.coinPrefs,
  setCoinPrefs: coinRegistry.setCoinPrefs,
  hideCoin: coinRegistry.hideCoin,
  unhideCoin: coinRegistry.unhideCoin,
  reportCoin: coinRegistry.reportCoin,
  swaps: swapOffers.swaps,
  saveSwap: swapOffers.saveSwap,
  reservedOutpoints: swapOffers.reservedOutpoints,
  createSwapOffer: swapOffers.createSwapOffer,
  marketClient: swapOffers.marketClient,
  postSwapOffer: swapOffers.postSwapOffer,
  boardAcceptances: swapOffers.boardAcceptances,
  marketPairs: swapOffers.marketPairs,
  marketBook: swapOffers.marketBook,
  marketTrades: swapOffers.marketTrades,
  prepareMarketTake: swapOffers.prepareMarketTake,
  prepareSwapTake: swapOffers.prepareSwapTake,
  confirmSwapTake: swapOffers.confirmSwapTake,
  prepareSwapComplete: swapOffers.prepareSwapComplete,
  cancelSwap: swapOffers.cancelSwap,
  takePrepared: swapOffers.takePrepared,
  pools: poolTrades.pools,
  poolPrice: poolTrades.poolPrice,
  poolQuote: poolTrades.poolQuote,
  preparePoolSwap: poolTrades.preparePoolSwap,
  confirmPoolSwap: poolTrades.confirmPoolSwap,
  prepareFeeTopUp: poolTrades.prepareFeeTopUp,
  poolSwapStatus: poolTrades.poolSwapStatus,
  poolPositions: poolTrades.poolPositions,
  poolLiquidityQuote: poolTrades.poolLiquidityQuote,
  preparePoolLiquidity: poolTrades.preparePoolLiquidity,
  confirmPoolLiquidity: poolTrades.confirmPoolLiquidity,
  // ---- co-signing, fee bumps, sponsored payments and watch-only exports
  bumpFee: bump.bumpFee,
  speedUp: bump.speedUp,
  prepareSponsoredPayment: sponsored.prepareSponsoredPayment,
  importPst: cosign.importPst,
  signPst: cosign.signPst,
  // ---- private payments, the private activity log, hidden-weight votes
  confidentialActive: priv.confidentialActive,
  confidentialV2: priv.confidentialV2,
  hiddenBalance: priv.hiddenBalance,
  privateAssets: priv.privateAssets,
  setExperimentalOta: priv.setExperimentalOta,
  otaReceiveUri: priv.otaReceiveUri,
  prepareConfidentialTicket: priv.prepareConfidentialTicket,
  prepareConfidential: priv.prepareConfidential,
  // confirmSend with the progress of the proofs.
  confirmConfidential: priv.confirmConfidential,
  protectionPrivateBalance: priv.protectionPrivateBalance,
  setStudioUrl: votes.setStudioUrl,
  disclosureKey: votes.disclosureKey,
  // ---- cross-chain swaps
  xswaps: xswap.xswaps,
  xswapPairs: xswap.xswapPairs,
  xswapBook: xswap.xswapBook,
  xswapCancel: xswap.xswapCancel,
  // ---- recallable payments and protections
  recallSettings: recallArea.recallSettings,
  setRecallSettings: recallArea.setRecallSettings,
  guardsActive: recallArea.guardsActive,
  deadlinesActive: recallArea.deadlinesActive,
  windowsActive: recallArea.windowsActive,
  delegationActive: recallArea.delegationActive,
  recalls: recallArea.recalls,
  prepareRecall: recallArea.prepareRecall,
  prepareClaim: recallArea.prepareClaim,
  autoClaimRecalls: recallArea.autoClaimRecalls,
  protect: protectArea.protect,
  protections: protectArea.protections,
  removeProtection: protectArea.removeProtection,
  protectionBalance: protectArea.protectionBalance,
  holdQuarantine: protectArea.holdQuarantine,
  prepareQuarantineRelease: protectArea.prepareQuarantineRelease,
  estatePlanStatus: protectArea.estatePlanStatus,
  prepareProtectedSend: protectArea.prepareProtectedSend,
  delegatedChildren: protectArea.delegatedChildren,
  reclaimDelegated: protectArea.reclaimDelegated,
  signProtectionPst: protectArea.signProtectionPst,
  // ---- protection roles, protected payments in flight and subscriptions
  protectionRoleCode: roleArea.protectionRoleCode,
  estateCancellerCode: roleArea.estateCancellerCode,
  protectionRoles: roleArea.protectionRoles,
  acceptProtectionRole: roleArea.acceptProtectionRole,
  removeProtectionRole: roleArea.removeProtectionRole,
  // A preview; `signProtectionPst(result.pst, { confirm: result.previewId })` signs it.
  startRecovery: roleArea.startRecovery,
  startEstateClaim: roleArea.startEstateClaim,
  estateRoleStatus: roleArea.estateRoleStatus,
  prepareInheritanceClaim: roleArea.prepareInheritanceClaim,
  prepareProtectedPayment: inFlight.prepareProtectedPayment,
  protectedPayments: inFlight.protectedPayments,
  lookupProtected: inFlight.lookupProtected,
  recoveryAlarms: inFlight.recoveryAlarms,
  paymentsToCheck: inFlight.paymentsToCheck,
  coolingAlarms: inFlight.coolingAlarms,
  // A preview; `signProtectionPst(result.pst, { confirm: result.previewId, broadcast: false })`
  // gives the signed ruling for the other party.
  ruleOnEscrow: inFlight.ruleOnEscrow,
  autoCollectProtected: autoCollect.autoCollectProtected,
  subscriptionRequest: subArea.subscriptionRequest,
  prepareSubscribe: subArea.prepareSubscribe,
  subscriptions: subArea.subscriptions,
  prepareSubscriptionCancel: subArea.prepareSubscriptionCancel,
  prepareSubscriptionCollect: subArea.prepareSubscriptionCollect,
  prepareSubscriptionReturn: subArea.prepareSubscriptionReturn,
} satisfies Record<string, (ctx: WalletContext, ...args: never[]) => unknown>;

type WithoutContext<F> = F extends (ctx: WalletContext, ...args: infer A) => infer R ? (...args: A) => R : never;
type Operations = { [K in keyof typeof OPERATIONS]: WithoutContext<(typeof OPERATIONS)[K]> };

// The table above fills these members in, on the prototype below the class.
// eslint-disable-next-line @typescript-eslint/no-unsafe-declaration-merging, @typescript-eslint/no-empty-object-type
export interface Wallet extends Operations {}

// eslint-disable-next-line @typescript-eslint/no-unsafe-declaration-merging
export class Wallet {
  // For the modules of the engine; the screens use the methods.
  readonly ctx: WalletContext;

  private constructor(ctx: WalletContext) {
    this.ctx = ctx;
  }

  static async open(options: WalletOptions): Promise<Wallet> {
    const gapLimit = options.gapLimit ?? DEFAULT_GAP_LIMIT;
    if (!Number.isInteger(gapLimit) || gapLimit < 1) throw new RangeError('gap limit must be a positive integer');
    const scheduler = options.scheduler ?? pageScheduler;
    const crypto = options.crypto ?? new WebVaultCrypto();
    const trusted = {} as Record<NetworkName, string[]>;
    for (const n of NETWORK_NAMES) trusted[n] = [...(options.trustedIssuerKeys?.[n] ?? DEFAULT_TRUSTED_ISSUER_KEYS[n])];
    const ctx: WalletContext = {
      vault: new Vault({
        storage: options.secureStorage ?? options.storage,
        crypto,
        scheduler,
        ...(options.kdf ? { kdf: options.kdf } : {}),
        ...(options.minN !== undefined ? { minN: options.minN } : {}),
      }),
      store: new StateStore(options.storage),
      events: new Emitter(),
      scheduler,
      crypto,
      gapLimit,
      fetch: options.fetch,
      clientFactory: options.clientFactory,
      trustedIssuerKeys: trusted,
      autoClaimRecalls: options.autoClaimRecalls ?? true,
      hooks: { secretsDropped: new Set(), forgetSync: new Set(), loadSnapshot: new Set() },
      keychains: new Map(),
      lockIndex: new Map(),
      prepared: new Map(),
      lastResults: new Map(),
      node: undefined,
      epoch: 0,
    };
    syncing.install(ctx, options.storage);
    send.install(ctx, options.feeRateCeiling !== undefined ? { feeRateCeiling: options.feeRateCeiling } : {});
    coinRegistry.install(ctx);
    swapOffers.install(ctx);
    poolTrades.install(ctx);
    priv.install(ctx);
    xswap.install(ctx, { fetch: swapFetch(ctx) });
    recallArea.install(ctx);
    roleArea.install(ctx);
    autoCollect.install(ctx);
    ctx.vault.onLock(() => lifecycle.onVaultLocked(ctx));
    await ctx.store.load();
    addresses.rebuildLockIndex(ctx);
    await loadSnapshot(ctx);
    const minutes = state(ctx).autoLockMinutes;
    ctx.vault.setAutoLock(
      Number.isInteger(minutes) && minutes >= 0 && minutes <= 1440
        ? minutes * lifecycle.MINUTE_MS
        : 15 * lifecycle.MINUTE_MS,
    );
    const wallet = new Wallet(ctx);
    const backup = ctx.store.backup;
    if (backup) {
      // After the opener has had its turn to listen.
      scheduler.setTimeout(() => ctx.events.emit('error', stateBackupError(backup)), 0);
    }
    return wallet;
  }

  on<E extends WalletEvent>(event: E, handler: (payload: WalletEvents[E]) => void): () => void {
    return this.ctx.events.on(event, handler);
  }
  now(): number {
    return this.ctx.scheduler.now();
  }
  get state(): Readonly<WalletState> {
    return state(this.ctx);
  }
  // Set when the stored state could not be read and was copied aside.
  get stateBackup(): StateBackup | undefined {
    return this.ctx.store.backup;
  }

  // ---- the vault
  hasVault(): Promise<boolean> {
    return this.ctx.vault.exists();
  }
  get isLocked(): boolean {
    return this.ctx.vault.isLocked;
  }
  get isDuress(): boolean {
    return this.ctx.vault.isDuress;
  }
  lock(): void {
    this.ctx.vault.lock();
  }
  touch(): void {
    this.ctx.vault.touch();
  }
  changePassword(oldPassword: string, newPassword: string): Promise<void> {
    return this.ctx.vault.changePassword(oldPassword, newPassword);
  }
  hasDuressPassword(): Promise<boolean> {
    return this.ctx.vault.hasDuress();
  }
  setDuressPassword(password: string, duressPassword: string): Promise<void> {
    return this.ctx.vault.setDuressPassword(password, duressPassword);
  }
  removeDuressPassword(password: string): Promise<void> {
    return this.ctx.vault.removeDuressPassword(password);
  }
  exportMnemonic(password: string): Promise<{ mnemonic: string; hasPassphrase: boolean }> {
    return this.ctx.vault.exportMnemonic(password);
  }
  verifyPassword(password: string): Promise<boolean> {
    return this.ctx.vault.verifyPassword(password);
  }
  createVault(options: CreateVaultOptions & { network?: string }): Promise<{ mnemonic: string }> {
    return lifecycle.createVault(this.ctx, options);
  }
  get autoLockMinutes(): number {
    return lifecycle.autoLockMinutes(this.ctx);
  }

  // ---- accounts
  get selectedAccount(): number {
    return accounts.selectedAccount(this.ctx);
  }

  // ---- network and node
  get network(): { name: NetworkName; nodeUrl: string } {
    return net.network(this.ctx);
  }
  get networkInfo() {
    return net.networkInfo(this.ctx);
  }
  get chain(): string {
    return net.chain(this.ctx);
  }

  // ---- addresses
  get addressKind(): AddressKind {
    return addresses.addressKind(this.ctx);
  }
  identity(account?: number): { address: string; publicKey: string } {
    return addresses.identity(this.ctx, account);
  }
  isOwnLock(lock: Lock): boolean {
    return this.ctx.lockIndex.has(addresses.lockKey(lock));
  }

  // ---- synchronisation, coins and sending
  async assets(options?: { account?: number }): Promise<coins.CoinListItem[]> {
    return coins.assets(this.ctx, await net.checkedClient(this.ctx), options);
  }
  cancelPrepared(idOrPrepared: string | send.PreparedTx): void {
    send.cancelPrepared(this.ctx, idOrPrepared);
  }
  // ---- cross-chain swap endpoints
  get bitcoinApi(): string | undefined {
    return swapSettings.bitcoinApi(this.ctx);
  }
  bitcoinSource(): Promise<BitcoinBackend> {
    return swapSettings.bitcoinSource(this.ctx, swapFetch(this.ctx));
  }
  get ethereumConfig(): { rpc: string; htlc: string; usdc: string } | undefined {
    return swapSettings.ethereumConfig(this.ctx);
  }
  ethereumSource(): Promise<{ backend: EthereumBackend; config: EthereumConfig }> {
    return swapSettings.ethereumSource(this.ctx, swapFetch(this.ctx));
  }

  // ---- store nodes, instant payments, payment requests and signed messages
  pairingWarning(pairing: Pick<hosted.HostedPairing, 'payUrl'>): string | undefined {
    return hosted.pairingWarning(pairing, state(this.ctx).network);
  }
  // The instant-payments page's connection, its token sealed under this wallet's seed.
  channels(file: KeyValueStore, fetch?: FetchLike): Channels {
    const network = state(this.ctx).network;
    const purpose = `channel-daemon/${network}`;
    const box: TokenBox = {
      seal: (token) => sealSecret(this.ctx, purpose, token),
      open: (sealed) => openSecret(this.ctx, purpose, sealed),
    };
    return new Channels(file, network, fetch ?? this.ctx.fetch, box);
  }
  parsePaymentRequest(text: string): PaymentRequest {
    return parsePaymentRequest(text, state(this.ctx).network);
  }
  verifyCheckout(request: OnchainRequest, options: VerifyCheckoutOptions = {}) {
    const fetch = options.fetch ?? this.ctx.fetch;
    return verifyCheckout(request, { ...options, ...(fetch ? { fetch } : {}) });
  }
  // ---- issued coins, market swap offers and liquidity pools
  // A method, not a getter: the settings screen asks it per network.
  issuerServiceUrl(network?: string): string {
    return coinRegistry.issuerServiceUrl(this.ctx, network === undefined ? undefined : net.checkNetworkName(network));
  }
  setIssuerServiceUrl(network: string, url: string): Promise<void> {
    return coinRegistry.setIssuerServiceUrl(this.ctx, net.checkNetworkName(network), url);
  }
  async coinList(options?: { account?: number; refresh?: boolean }): Promise<coinRegistry.CoinListView> {
    return coinRegistry.coinList(this.ctx, await net.checkedClient(this.ctx), options);
  }
  async addCoin(text: string): Promise<{ asset: string; ticker: string; name: string }> {
    return coinRegistry.addCoin(this.ctx, await net.checkedClient(this.ctx), text);
  }
  async coinWarnings(assets: string[]): Promise<Preview['warnings']> {
    return coinRegistry.coinWarnings(this.ctx, await net.checkedClient(this.ctx), assets);
  }
  get marketUrl(): string {
    return swapOffers.marketUrl(this.ctx);
  }
  async inspectSwap(text: string): Promise<Omit<swapOffers.Inspection, 'env'>> {
    const { env: _env, ...rest } = await swapOffers.inspectSwap(this.ctx, text);
    return rest;
  }
  confirmSwapComplete(id: string): Promise<{ txid: string; record: swapOffers.SwapRecord }> {
    return swapOffers.confirmSwapComplete(this.ctx, id);
  }
  syncBoard(): Promise<{ completed: string[]; waiting: number }> {
    return swapOffers.syncBoard(this.ctx);
  }

  // ---- co-signing, fee bumps, sponsored payments and watch-only exports
  exportWatchOnly(options?: {
    account?: number;
    count?: number;
  }): Promise<{ export: AccountExport; encoder: UrEncoder }> {
    return exporting.exportWatchOnly(this.ctx, options);
  }
  exportPst(input: cosign.PstInput): { base64: string; bytes: Uint8Array } {
    return cosign.exportPst(input);
  }
  combinePst(...inputs: cosign.PstInput[]): Promise<cosign.PstImport> {
    return cosign.combinePst(this.ctx, inputs);
  }
  finalizePst(
    input: cosign.PstInput,
    options?: { preimages?: Preimages; broadcast?: boolean },
  ): Promise<{ tx: Transaction; txid: string }> {
    return cosign.finalizePst(this.ctx, input, options);
  }

  // ---- private payments, the private activity log, hidden-weight votes
  confidentialReceive(options?: { account?: number; amount?: string | bigint }): { address: string; uri: string } {
    return priv.confidentialReceive(this.ctx, options);
  }
  get experimentalOta(): boolean {
    return priv.experimentalOta(this.ctx);
  }
  // What the activity list says about a private payment's row; `annotation`
  // is the row's `private` member, which the private log wrote.
  privateActivityText(
    annotation: Readonly<Record<string, unknown>>,
    toSelf: boolean,
  ): { title: string; note: string; detail: string } {
    return privateActivityText(annotation as Pick<PrivateAnnotation, 'mode' | 'amount'>, toSelf);
  }
  get studioUrl(): string {
    return votes.studioUrl(this.ctx);
  }
  castHiddenVote(options: votes.CastVoteOptions): Promise<{ weight: bigint }> {
    return votes.castHiddenVote(this.ctx, options);
  }

  // ---- cross-chain swaps
  xswapOffer(options: xswap.OfferOptions): Promise<xswap.XswapRecord> {
    return xswap.xswapOffer(this.ctx, options, { fetch: swapFetch(this.ctx) });
  }
  xswapSell(o: {
    crvn: bigint;
    btc: bigint;
    btcAddress: string;
    hours?: number;
    account?: number;
  }): Promise<xswap.XswapRecord> {
    return this.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: o.crvn,
      amount: o.btc,
      btcAddress: o.btcAddress,
      ...(o.hours !== undefined ? { hours: o.hours } : {}),
      ...(o.account !== undefined ? { account: o.account } : {}),
    });
  }
  xswapTake(options: { offerId: string; btcAddress?: string; account?: number }): Promise<xswap.XswapRecord> {
    return xswap.xswapTake(this.ctx, options, { fetch: swapFetch(this.ctx) });
  }
  xswapEthAccount(): Promise<{ address: string; eth: bigint; usdc?: bigint }> {
    return xswap.xswapEthAccount(this.ctx, { fetch: swapFetch(this.ctx) });
  }
  // Returns a preview; `xswapEthConfirmWithdraw` sends it.
  xswapEthWithdraw(options: { asset: 'ETH' | 'USDC'; to: string; amount: bigint }): Promise<xswap.EthWithdrawPreview> {
    return xswap.xswapEthWithdraw(this.ctx, options, { fetch: swapFetch(this.ctx) });
  }
  xswapEthConfirmWithdraw(id: string): Promise<string> {
    return xswap.xswapEthConfirmWithdraw(this.ctx, id, { fetch: swapFetch(this.ctx) });
  }
  syncXswaps(options?: Partial<xswap.XswapOptions>): Promise<xswap.XswapRecord[] | undefined> {
    return xswap.syncXswaps(this.ctx, { fetch: swapFetch(this.ctx), ...options });
  }
  xswapEngine(account?: number) {
    return xswap.xswapEngine(this.ctx, { fetch: swapFetch(this.ctx) }, account);
  }

  // ---- recallable payments and protections
  recallStatusText(entry: recallArea.RecallEntry): recallArea.RecallStatus {
    return recallArea.recallStatusText(entry);
  }
  protectionById(id: string): protectArea.ProtectionRecord {
    return structuredClone(protectArea.protectionById(this.ctx, id));
  }
  // ---- protection roles, protected payments in flight and subscriptions
  readRoleCode(code: string): roleArea.RoleFields {
    return roleArea.readRoleCode(code, state(this.ctx).network);
  }
  guardCode(record: Pick<protectArea.ProtectionRecord, 'guard'>): string {
    return roleArea.guardCode(record);
  }
  readGuardCode(text: string): { guard: string } {
    return roleArea.readGuardCode(text);
  }
  guardianInvitationText(url?: string): string {
    return roleArea.guardianInvitationText(url);
  }
  prepareHoldStop(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'holdStop', txid, options);
  }
  prepareHoldCollect(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'holdCollect', txid, options);
  }
  prepareCoolingStop(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'coolingStop', txid, options);
  }
  prepareCoolingCollect(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'coolingCollect', txid, options);
  }
  prepareRecoveryCancel(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'recoveryCancel', txid, options);
  }
  prepareRecoveryCollect(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'recoveryCollect', txid, options);
  }
  prepareEscrowRefund(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'escrowRefund', txid, options);
  }
  prepareEscrowCollect(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return inFlight.protectAction(this.ctx, 'escrowCollect', txid, options);
  }
  parseSubscriptionRequest(text: string): subArea.SubscriptionRequest {
    return subArea.parseSubscriptionRequest(text);
  }
  prepareSubscriptionRenew(txid: string, options?: { periods?: number; account?: number }): Promise<send.PreparedTx> {
    return subArea.prepareSubscriptionRenew(this.ctx, txid, options);
  }
}

for (const [name, operation] of Object.entries(OPERATIONS)) {
  const op = operation as (ctx: WalletContext, ...args: unknown[]) => unknown;
  Object.defineProperty(Wallet.prototype, name, {
    value: function (this: Wallet, ...args: unknown[]) {
      return op(this.ctx, ...args);
    },
    writable: true,
    configurable: true,
  });
}

// The fetch the screens handed over, else the page's own.
function swapFetch(ctx: WalletContext): Fetch {
  return (ctx.fetch as Fetch | undefined) ?? ((url, init) => fetch(url, init));
}

function stateBackupError(b: StateBackup): Error {
  return new Error(`${b.detail}; it was kept under "${b.key}" and the wallet started from a fresh state`);
}
