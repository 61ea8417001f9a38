// The one object through which the screens use the engine. It holds the
// shared context and forwards every operation to the module that owns it;
// a new area of the wallet adds a module and its forwarding lines here.
import type { ChannelNodeClient } from '../../sdk/src/channel-daemon.js';
import type { FetchLike } from '../../sdk/src/http.js';
import type { Lock } from '../../sdk/src/lock.js';
import type { NetworkName } from '../../sdk/src/networks.js';
import type { Transaction, TxOutput } from '../../sdk/src/transaction.js';
import type { Preview, PreviewContext } from './send/preview.js';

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
import { StateStore, type AccountEntry, type StateBackup, type WalletState } from './vault/state.js';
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
import type { Client } from '../../sdk/src/http.js';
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

  // ---- events and reading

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
  unlock(password: string): Promise<void> {
    return lifecycle.unlock(this.ctx, password);
  }
  unlockWithKey(key: Uint8Array): Promise<void> {
    return lifecycle.unlockWithKey(this.ctx, key);
  }
  get autoLockMinutes(): number {
    return lifecycle.autoLockMinutes(this.ctx);
  }
  setAutoLockMinutes(minutes: number): Promise<void> {
    return lifecycle.setAutoLockMinutes(this.ctx, minutes);
  }
  reset(): Promise<void> {
    return lifecycle.reset(this.ctx);
  }

  // ---- accounts
  accounts(): AccountEntry[] {
    return accounts.accounts(this.ctx);
  }
  get selectedAccount(): number {
    return accounts.selectedAccount(this.ctx);
  }
  addAccount(name?: string): Promise<AccountEntry> {
    return accounts.addAccount(this.ctx, name);
  }
  renameAccount(index: number, name: string): Promise<void> {
    return accounts.renameAccount(this.ctx, index, name);
  }
  selectAccount(index: number): Promise<void> {
    return accounts.selectAccount(this.ctx, index);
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
  setNetwork(name: string, options?: { nodeUrl?: string; verify?: boolean }): Promise<void> {
    return net.setNetwork(this.ctx, name, options);
  }
  setNodeUrl(network: string, url: string, options?: { verify?: boolean }): Promise<void> {
    return net.setNodeUrl(this.ctx, network, url, options);
  }
  adoptNodeDefaults(urls: Partial<Record<string, string>>): Promise<NetworkName[]> {
    return net.adoptNodeDefaults(this.ctx, urls);
  }
  adoptServiceDefaults(urls: Partial<Record<string, string>>): Promise<NetworkName[]> {
    return net.adoptServiceDefaults(this.ctx, urls);
  }
  verifyNode(network: NetworkName, url: string): Promise<void> {
    return net.verifyNode(this.ctx, network, url);
  }

  // ---- addresses
  get addressKind(): AddressKind {
    return addresses.addressKind(this.ctx);
  }
  setAddressKind(kind: AddressKind): Promise<void> {
    return addresses.setAddressKind(this.ctx, kind);
  }
  identity(account?: number): { address: string; publicKey: string } {
    return addresses.identity(this.ctx, account);
  }
  receiveAddress(account?: number): string {
    return addresses.receiveAddress(this.ctx, account);
  }
  newReceiveAddress(account?: number): Promise<string> {
    return addresses.newReceiveAddress(this.ctx, account);
  }
  coinReceiveAddress(ticker: string, account?: number): string {
    return addresses.coinReceiveAddress(this.ctx, ticker, account);
  }
  receiveTickers(account?: number): string[] {
    return addresses.receiveTickers(this.ctx, account);
  }
  ownLocks(account?: number): Set<string> {
    return addresses.ownLocks(this.ctx, account);
  }
  isOwnLock(lock: Lock): boolean {
    return this.ctx.lockIndex.has(addresses.lockKey(lock));
  }

  // ---- synchronisation, coins and sending
  sync(options?: syncing.SyncOptions): Promise<syncing.SyncResult> {
    return syncing.sync(this.ctx, options);
  }
  lastSyncResult(account?: number): syncing.SyncResult | undefined {
    return syncing.lastSyncResult(this.ctx, account);
  }
  watch(options?: watching.WatchOptions): () => void {
    return watching.watch(this.ctx, options);
  }
  async assets(options?: { account?: number }): Promise<coins.CoinListItem[]> {
    return coins.assets(this.ctx, await net.checkedClient(this.ctx), options);
  }
  prepareSend(options: send.PrepareSendOptions): Promise<send.PreparedTx> {
    return send.prepareSend(this.ctx, options);
  }
  confirmSend(idOrPrepared: string | send.PreparedTx): Promise<send.SendResult> {
    return send.confirmSend(this.ctx, idOrPrepared);
  }
  cancelPrepared(idOrPrepared: string | send.PreparedTx): void {
    send.cancelPrepared(this.ctx, idOrPrepared);
  }
  previewTransaction(
    tx: Transaction,
    spent: readonly TxOutput[],
    options?: Partial<PreviewContext> & { account?: number },
  ): Promise<Preview> {
    return send.previewTransaction(this.ctx, tx, spent, options);
  }
  // ---- cross-chain swap endpoints
  get bitcoinApi(): string | undefined {
    return swapSettings.bitcoinApi(this.ctx);
  }
  setBitcoinApi(text: string): Promise<void> {
    return swapSettings.setBitcoinApi(this.ctx, text);
  }
  bitcoinSource(): Promise<BitcoinBackend> {
    return swapSettings.bitcoinSource(this.ctx, swapFetch(this.ctx));
  }
  get ethereumConfig(): { rpc: string; htlc: string; usdc: string } | undefined {
    return swapSettings.ethereumConfig(this.ctx);
  }
  setEthereumConfig(config: EthereumConfig | undefined): Promise<void> {
    return swapSettings.setEthereumConfig(this.ctx, config);
  }
  ethereumSource(): Promise<{ backend: EthereumBackend; config: EthereumConfig }> {
    return swapSettings.ethereumSource(this.ctx, swapFetch(this.ctx));
  }

  // ---- store nodes, instant payments, payment requests and signed messages
  pairingWarning(pairing: Pick<hosted.HostedPairing, 'payUrl'>): string | undefined {
    return hosted.pairingWarning(pairing, state(this.ctx).network);
  }
  acceptHostedPairing(pairing: hosted.HostedPairing, options?: hosted.AcceptOptions): Promise<hosted.HostedNode> {
    return hosted.acceptHostedPairing(this.ctx, pairing, options);
  }
  hostedNodes(): hosted.HostedNode[] {
    return hosted.hostedNodes(this.ctx);
  }
  removeHostedNode(nodeId: string): Promise<void> {
    return hosted.removeHostedNode(this.ctx, nodeId);
  }
  hostedNodeClient(nodeId: string): ChannelNodeClient {
    return hosted.hostedNodeClient(this.ctx, nodeId);
  }
  approveHostedPayment(nodeId: string, options: hosted.PaymentApprovalOptions): Promise<void> {
    return hosted.approveHostedPayment(this.ctx, nodeId, options);
  }
  approveHostedSpend(nodeId: string, options: hosted.SpendApprovalOptions): Promise<void> {
    return hosted.approveHostedSpend(this.ctx, nodeId, options);
  }
  signerSeedHex(): string {
    return hosted.signerSeedHex(this.ctx);
  }
  hostedSignerKey(): string {
    return hosted.hostedSignerKey(this.ctx);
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
  signMessage(origin: string, text: string, options?: { account?: number }): messages.SignedText {
    return messages.signMessage(this.ctx, origin, text, options);
  }
  permissions(): messages.Permission[] {
    return messages.permissions(this.ctx);
  }
  setPermission(origin: string, accounts: readonly number[]): Promise<void> {
    return messages.setPermission(this.ctx, origin, accounts);
  }
  touchPermission(origin: string): Promise<void> {
    return messages.touchPermission(this.ctx, origin);
  }
  revokePermission(origin: string): Promise<void> {
    return messages.revokePermission(this.ctx, origin);
  }
  // ---- issued coins, market swap offers and liquidity pools
  // A method, not a getter: the settings screen asks it per network.
  issuerServiceUrl(network?: string): string {
    return coinRegistry.issuerServiceUrl(this.ctx, network === undefined ? undefined : net.checkNetworkName(network));
  }
  setIssuerServiceUrl(network: string, url: string): Promise<void> {
    return coinRegistry.setIssuerServiceUrl(this.ctx, net.checkNetworkName(network), url);
  }
  trustIssuerServiceKey(): Promise<void> {
    return coinRegistry.trustIssuerServiceKey(this.ctx);
  }
  issuerRegistry(refresh = false): Promise<coinRegistry.RegistryValue> {
    return coinRegistry.issuerRegistry(this.ctx, refresh);
  }
  logVerifies(asset: string): Promise<boolean> {
    return coinRegistry.logVerifies(this.ctx, asset);
  }
  coinPrefs(): coinRegistry.CoinPrefs {
    return coinRegistry.coinPrefs(this.ctx);
  }
  setCoinPrefs(mutate: (prefs: coinRegistry.CoinPrefs) => void): Promise<void> {
    return coinRegistry.setCoinPrefs(this.ctx, mutate);
  }
  async coinList(options?: { account?: number; refresh?: boolean }): Promise<coinRegistry.CoinListView> {
    return coinRegistry.coinList(this.ctx, await net.checkedClient(this.ctx), options);
  }
  async addCoin(text: string): Promise<{ asset: string; ticker: string; name: string }> {
    return coinRegistry.addCoin(this.ctx, await net.checkedClient(this.ctx), text);
  }
  hideCoin(asset: string): Promise<void> {
    return coinRegistry.hideCoin(this.ctx, asset);
  }
  unhideCoin(asset: string): Promise<void> {
    return coinRegistry.unhideCoin(this.ctx, asset);
  }
  reportCoin(asset: string): Promise<void> {
    return coinRegistry.reportCoin(this.ctx, asset);
  }
  async coinWarnings(assets: string[]): Promise<Preview['warnings']> {
    return coinRegistry.coinWarnings(this.ctx, await net.checkedClient(this.ctx), assets);
  }
  swaps(): Promise<swapOffers.SwapRecord[]> {
    return swapOffers.swaps(this.ctx);
  }
  saveSwap(record: swapOffers.SwapRecord): Promise<void> {
    return swapOffers.saveSwap(this.ctx, record);
  }
  reservedOutpoints(): Set<string> {
    return swapOffers.reservedOutpoints(this.ctx);
  }
  createSwapOffer(options: swapOffers.CreateOfferOptions): Promise<swapOffers.SwapRecord> {
    return swapOffers.createSwapOffer(this.ctx, options);
  }
  get marketUrl(): string {
    return swapOffers.marketUrl(this.ctx);
  }
  marketClient() {
    return swapOffers.marketClient(this.ctx);
  }
  postSwapOffer(id: string, options?: { autoComplete?: boolean }): Promise<swapOffers.SwapRecord> {
    return swapOffers.postSwapOffer(this.ctx, id, options);
  }
  boardAcceptances(id: string): Promise<string[]> {
    return swapOffers.boardAcceptances(this.ctx, id);
  }
  marketPairs(): Promise<unknown[]> {
    return swapOffers.marketPairs(this.ctx);
  }
  marketBook(options: { base: string; quote: string }): Promise<Array<Record<string, unknown>>> {
    return swapOffers.marketBook(this.ctx, options);
  }
  marketTrades(options?: { base?: string; quote?: string; limit?: number }): Promise<unknown[]> {
    return swapOffers.marketTrades(this.ctx, options);
  }
  prepareMarketTake(
    boardId: string,
    options?: { account?: number; feeRate?: bigint | number },
  ): Promise<swapOffers.PreparedTake> {
    return swapOffers.prepareMarketTake(this.ctx, boardId, options);
  }
  async inspectSwap(text: string): Promise<Omit<swapOffers.Inspection, 'env'>> {
    const { env: _env, ...rest } = await swapOffers.inspectSwap(this.ctx, text);
    return rest;
  }
  prepareSwapTake(
    text: string,
    options?: { account?: number; feeRate?: bigint | number },
  ): Promise<swapOffers.PreparedTake> {
    return swapOffers.prepareSwapTake(this.ctx, text, options);
  }
  confirmSwapTake(id: string): Promise<swapOffers.SwapRecord> {
    return swapOffers.confirmSwapTake(this.ctx, id);
  }
  prepareSwapComplete(text: string): Promise<swapOffers.PreparedTake> {
    return swapOffers.prepareSwapComplete(this.ctx, text);
  }
  confirmSwapComplete(id: string): Promise<{ txid: string; record: swapOffers.SwapRecord }> {
    return swapOffers.confirmSwapComplete(this.ctx, id);
  }
  cancelSwap(id: string): Promise<swapOffers.SwapRecord> {
    return swapOffers.cancelSwap(this.ctx, id);
  }
  syncBoard(): Promise<{ completed: string[]; waiting: number }> {
    return swapOffers.syncBoard(this.ctx);
  }
  takePrepared(id: string, step: swapOffers.PreparedSwap['step']): swapOffers.PreparedSwap {
    return swapOffers.takePrepared(this.ctx, id, step);
  }
  pools(options?: { base?: string; quote?: string }): Promise<unknown[]> {
    return poolTrades.pools(this.ctx, options);
  }
  poolPrice(options: Parameters<typeof poolTrades.poolPrice>[1]): Promise<unknown> {
    return poolTrades.poolPrice(this.ctx, options);
  }
  poolQuote(options: Parameters<typeof poolTrades.poolQuote>[1]): Promise<poolTrades.FirmQuote> {
    return poolTrades.poolQuote(this.ctx, options);
  }
  preparePoolSwap(
    quote: poolTrades.FirmQuote,
    options?: { account?: number; feeRate?: bigint | number },
  ): Promise<poolTrades.PreparedPool> {
    return poolTrades.preparePoolSwap(this.ctx, quote, options);
  }
  confirmPoolSwap(id: string): Promise<swapOffers.SwapRecord> {
    return poolTrades.confirmPoolSwap(this.ctx, id);
  }
  prepareFeeTopUp(asset: string, options?: { fees?: number; account?: number }): Promise<poolTrades.PreparedPool> {
    return poolTrades.prepareFeeTopUp(this.ctx, asset, options);
  }
  poolSwapStatus(id: string): Promise<swapOffers.SwapRecord> {
    return poolTrades.poolSwapStatus(this.ctx, id);
  }
  poolPositions(options?: { account?: number }) {
    return poolTrades.poolPositions(this.ctx, options);
  }
  poolLiquidityQuote(options: poolTrades.LiquidityOptions) {
    return poolTrades.poolLiquidityQuote(this.ctx, options);
  }
  preparePoolLiquidity(
    quote: Parameters<typeof poolTrades.preparePoolLiquidity>[1],
    options?: { account?: number; feeRate?: bigint | number },
  ): Promise<poolTrades.PreparedPool> {
    return poolTrades.preparePoolLiquidity(this.ctx, quote, options);
  }
  confirmPoolLiquidity(id: string): Promise<swapOffers.SwapRecord> {
    return poolTrades.confirmPoolLiquidity(this.ctx, id);
  }

  // ---- co-signing, fee bumps, sponsored payments and watch-only exports
  exportWatchOnly(options?: {
    account?: number;
    count?: number;
  }): Promise<{ export: AccountExport; encoder: UrEncoder }> {
    return exporting.exportWatchOnly(this.ctx, options);
  }
  bumpFee(txid: string, options?: { account?: number; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return bump.bumpFee(this.ctx, txid, options);
  }
  speedUp(txid: string, options?: { account?: number; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return bump.speedUp(this.ctx, txid, options);
  }
  prepareSponsoredPayment(options: sponsored.SponsoredOptions): Promise<send.PreparedTx> {
    return sponsored.prepareSponsoredPayment(this.ctx, options);
  }
  importPst(input: cosign.PstInput, options?: { account?: number; offline?: boolean }): Promise<cosign.PstImport> {
    return cosign.importPst(this.ctx, input, options);
  }
  signPst(
    input: string | cosign.PstImport,
    options?: { account?: number; offline?: boolean },
  ): Promise<cosign.PstImport> {
    return cosign.signPst(this.ctx, input, options);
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
  confidentialActive(): Promise<boolean> {
    return priv.confidentialActive(this.ctx);
  }
  confidentialV2(): Promise<boolean> {
    return priv.confidentialV2(this.ctx);
  }
  confidentialReceive(options?: { account?: number; amount?: string | bigint }): { address: string; uri: string } {
    return priv.confidentialReceive(this.ctx, options);
  }
  hiddenBalance(options?: { account?: number }) {
    return priv.hiddenBalance(this.ctx, options);
  }
  privateAssets(options?: { account?: number }) {
    return priv.privateAssets(this.ctx, options);
  }
  get experimentalOta(): boolean {
    return priv.experimentalOta(this.ctx);
  }
  setExperimentalOta(on: boolean): Promise<void> {
    return priv.setExperimentalOta(this.ctx, on);
  }
  otaReceiveUri(options?: { account?: number }): string {
    return priv.otaReceiveUri(this.ctx, options);
  }
  prepareConfidentialTicket(options?: { account?: number; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return priv.prepareConfidentialTicket(this.ctx, options);
  }
  prepareConfidential(options: priv.PrepareConfidentialOptions): Promise<send.PreparedTx> {
    return priv.prepareConfidential(this.ctx, options);
  }
  // confirmSend with the progress of the proofs.
  confirmConfidential(idOrPrepared: string | send.PreparedTx, options?: priv.ProveOptions): Promise<send.SendResult> {
    return priv.confirmConfidential(this.ctx, idOrPrepared, options);
  }
  // What the activity list says about a private payment's row; `annotation`
  // is the row's `private` member, which the private log wrote.
  privateActivityText(
    annotation: Readonly<Record<string, unknown>>,
    toSelf: boolean,
  ): { title: string; note: string; detail: string } {
    return privateActivityText(annotation as Pick<PrivateAnnotation, 'mode' | 'amount'>, toSelf);
  }
  protectionPrivateBalance(id: string): Promise<Record<string, bigint>> {
    return priv.protectionPrivateBalance(this.ctx, id);
  }
  get studioUrl(): string {
    return votes.studioUrl(this.ctx);
  }
  setStudioUrl(network: string, url: string): Promise<void> {
    return votes.setStudioUrl(this.ctx, network, url);
  }
  castHiddenVote(options: votes.CastVoteOptions): Promise<{ weight: bigint }> {
    return votes.castHiddenVote(this.ctx, options);
  }
  disclosureKey(asset: string): Promise<Uint8Array | undefined> {
    return votes.disclosureKey(this.ctx, asset);
  }

  // ---- cross-chain swaps
  xswaps(): xswap.XswapRecord[] {
    return xswap.xswaps(this.ctx);
  }
  xswapPairs(): Promise<unknown[]> {
    return xswap.xswapPairs(this.ctx);
  }
  xswapBook(counter?: string): Promise<unknown[]> {
    return xswap.xswapBook(this.ctx, counter);
  }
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
  xswapCancel(id: string): Promise<void> {
    return xswap.xswapCancel(this.ctx, id);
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
  recallSettings(): recallArea.RecallSettings {
    return recallArea.recallSettings(this.ctx);
  }
  setRecallSettings(patch: Partial<recallArea.RecallSettings>): Promise<recallArea.RecallSettings> {
    return recallArea.setRecallSettings(this.ctx, patch);
  }
  guardsActive(client?: Client): Promise<boolean> {
    return recallArea.guardsActive(this.ctx, client);
  }
  deadlinesActive(client?: Client): Promise<boolean> {
    return recallArea.deadlinesActive(this.ctx, client);
  }
  windowsActive(client?: Client): Promise<boolean> {
    return recallArea.windowsActive(this.ctx, client);
  }
  delegationActive(client?: Client): Promise<boolean> {
    return recallArea.delegationActive(this.ctx, client);
  }
  recalls(options?: { account?: number; limit?: number }): Promise<recallArea.RecallEntry[]> {
    return recallArea.recalls(this.ctx, options);
  }
  prepareRecall(txid: string, options?: { account?: number; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return recallArea.prepareRecall(this.ctx, txid, options);
  }
  prepareClaim(txid: string, options?: { account?: number; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return recallArea.prepareClaim(this.ctx, txid, options);
  }
  autoClaimRecalls(options?: { account?: number }): Promise<string[]> {
    return recallArea.autoClaimRecalls(this.ctx, options);
  }
  recallStatusText(entry: recallArea.RecallEntry): recallArea.RecallStatus {
    return recallArea.recallStatusText(entry);
  }
  protect(options: protectArea.ProtectOptions): ReturnType<typeof protectArea.protect> {
    return protectArea.protect(this.ctx, options);
  }
  protections(): protectArea.ProtectionRecord[] {
    return protectArea.protections(this.ctx);
  }
  removeProtection(id: string): Promise<void> {
    return protectArea.removeProtection(this.ctx, id);
  }
  protectionById(id: string): protectArea.ProtectionRecord {
    return structuredClone(protectArea.protectionById(this.ctx, id));
  }
  protectionBalance(id: string): Promise<bigint> {
    return protectArea.protectionBalance(this.ctx, id);
  }
  holdQuarantine(id: string): ReturnType<typeof protectArea.holdQuarantine> {
    return protectArea.holdQuarantine(this.ctx, id);
  }
  prepareQuarantineRelease(id: string, options?: { feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return protectArea.prepareQuarantineRelease(this.ctx, id, options);
  }
  estatePlanStatus(id: string): ReturnType<typeof protectArea.estatePlanStatus> {
    return protectArea.estatePlanStatus(this.ctx, id);
  }
  prepareProtectedSend(id: string, options?: protectArea.ProtectedSendOptions): Promise<send.PreparedTx> {
    return protectArea.prepareProtectedSend(this.ctx, id, options);
  }
  delegatedChildren(id: string): Promise<protectArea.ChildPocket[]> {
    return protectArea.delegatedChildren(this.ctx, id);
  }
  reclaimDelegated(id: string, options?: { child?: string; feeRate?: bigint | number }): Promise<send.PreparedTx> {
    return protectArea.reclaimDelegated(this.ctx, id, options);
  }
  signProtectionPst(
    text: string,
    options?: { broadcast?: boolean; confirm?: string },
  ): Promise<protectArea.PstPreview | protectArea.SignPstResult> {
    return protectArea.signProtectionPst(this.ctx, text, options);
  }
  // ---- protection roles, protected payments in flight and subscriptions
  protectionRoleCode(record: protectArea.ProtectionRecord): string {
    return roleArea.protectionRoleCode(this.ctx, record);
  }
  estateCancellerCode(record: protectArea.ProtectionRecord): string | undefined {
    return roleArea.estateCancellerCode(this.ctx, record);
  }
  readRoleCode(code: string): roleArea.RoleFields {
    return roleArea.readRoleCode(code, state(this.ctx).network);
  }
  guardCode(record: Pick<protectArea.ProtectionRecord, 'guard'>): string {
    return roleArea.guardCode(record);
  }
  readGuardCode(text: string): { guard: string } {
    return roleArea.readGuardCode(text);
  }
  protectionRoles(): roleArea.ProtectionRole[] {
    return roleArea.protectionRoles(this.ctx);
  }
  acceptProtectionRole(code: string, options?: { account?: number; label?: string }): Promise<roleArea.ProtectionRole> {
    return roleArea.acceptProtectionRole(this.ctx, code, options);
  }
  removeProtectionRole(id: string): Promise<void> {
    return roleArea.removeProtectionRole(this.ctx, id);
  }
  // A preview; `signProtectionPst(result.pst, { confirm: result.previewId })` signs it.
  startRecovery(
    roleId: string,
    newAddress: string,
    options?: { feeRate?: bigint | number },
  ): Promise<roleArea.RolePreview> {
    return roleArea.startRecovery(this.ctx, roleId, newAddress, options);
  }
  startEstateClaim(
    roleId: string,
    heirAddress: string,
    options?: { feeRate?: bigint | number },
  ): Promise<roleArea.RolePreview> {
    return roleArea.startEstateClaim(this.ctx, roleId, heirAddress, options);
  }
  estateRoleStatus(roleId: string): ReturnType<typeof roleArea.estateRoleStatus> {
    return roleArea.estateRoleStatus(this.ctx, roleId);
  }
  prepareInheritanceClaim(
    code: string,
    options?: { account?: number; feeRate?: bigint | number },
  ): Promise<send.PreparedTx> {
    return roleArea.prepareInheritanceClaim(this.ctx, code, options);
  }
  guardianInvitationText(url?: string): string {
    return roleArea.guardianInvitationText(url);
  }
  prepareProtectedPayment(options: inFlight.ProtectedPaymentOptions): Promise<send.PreparedTx> {
    return inFlight.prepareProtectedPayment(this.ctx, options);
  }
  protectedPayments(options?: inFlight.ListOptions): Promise<inFlight.ProtectedPayment[]> {
    return inFlight.protectedPayments(this.ctx, options);
  }
  lookupProtected(text: string, options?: inFlight.ListOptions): Promise<inFlight.ProtectedPayment | undefined> {
    return inFlight.lookupProtected(this.ctx, text, options);
  }
  recoveryAlarms(options?: inFlight.ListOptions): Promise<inFlight.ProtectedPayment[]> {
    return inFlight.recoveryAlarms(this.ctx, options);
  }
  paymentsToCheck(options?: inFlight.ListOptions): Promise<inFlight.ProtectedPayment[]> {
    return inFlight.paymentsToCheck(this.ctx, options);
  }
  coolingAlarms(options?: inFlight.ListOptions): Promise<inFlight.ProtectedPayment[]> {
    return inFlight.coolingAlarms(this.ctx, options);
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
  // A preview; `signProtectionPst(result.pst, { confirm: result.previewId, broadcast: false })`
  // gives the signed ruling for the other party.
  ruleOnEscrow(txid: string, options: inFlight.RulingOptions): Promise<roleArea.RolePreview> {
    return inFlight.ruleOnEscrow(this.ctx, txid, options);
  }
  autoCollectProtected(options?: { account?: number }): Promise<string[]> {
    return autoCollect.autoCollectProtected(this.ctx, options);
  }
  subscriptionRequest(options: subArea.SubscriptionRequestOptions): Promise<string> {
    return subArea.subscriptionRequest(this.ctx, options);
  }
  parseSubscriptionRequest(text: string): subArea.SubscriptionRequest {
    return subArea.parseSubscriptionRequest(text);
  }
  prepareSubscribe(
    request: string | subArea.SubscriptionRequest,
    options?: { periods?: number; feeRate?: bigint | number; account?: number },
  ): Promise<send.PreparedTx> {
    return subArea.prepareSubscribe(this.ctx, request, options);
  }
  subscriptions(options?: {
    account?: number;
    limit?: number;
    extra?: string[];
  }): Promise<subArea.SubscriptionEntry[]> {
    return subArea.subscriptions(this.ctx, options);
  }
  prepareSubscriptionCancel(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return subArea.prepareSubscriptionCancel(this.ctx, txid, options);
  }
  prepareSubscriptionCollect(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return subArea.prepareSubscriptionCollect(this.ctx, txid, options);
  }
  prepareSubscriptionReturn(txid: string, options?: { account?: number }): Promise<send.PreparedTx> {
    return subArea.prepareSubscriptionReturn(this.ctx, txid, options);
  }
  prepareSubscriptionRenew(txid: string, options?: { periods?: number; account?: number }): Promise<send.PreparedTx> {
    return subArea.prepareSubscriptionRenew(this.ctx, txid, options);
  }
}

// The fetch the screens handed over, else the page's own.
function swapFetch(ctx: WalletContext): Fetch {
  return (ctx.fetch as Fetch | undefined) ?? ((url, init) => fetch(url, init));
}

function stateBackupError(b: StateBackup): Error {
  return new Error(`${b.detail}; it was kept under "${b.key}" and the wallet started from a fresh state`);
}
