// Cross-chain swaps in the wallet: offers and takes on the market's board,
// the records of the deals, and the engine that steps them. The steps
// themselves live in xswap-steps.ts.
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';

import { randomBytes, toHex, utf8Encode } from '../../../sdk/src/bytes.js';
import { segwitOutputScript, type BitcoinNetwork } from '../../../sdk/src/crosschain/bitcoin.js';
import { erc20BalanceOfCall, erc20TransferCall, ethChecksumAddress } from '../../../sdk/src/crosschain/ethereum.js';
import { btcSwapKey, ethSwapAccount } from '../../../sdk/src/crosschain/keys.js';
import { signSwapMessage } from '../../../sdk/src/crosschain/swap.js';
import { HdKey } from '../../../sdk/src/hd.js';
import type { Client } from '../../../sdk/src/http.js';
import {
  cancelXswapOffer,
  getXswapOffer,
  getXswapOffers,
  getXswapPairs,
  postXswapOffer,
  takeXswapOffer,
} from '../../../sdk/src/market.js';
import { broadcastTx, getAddressMempool, getAddressUtxos, getChain, getTx } from '../../../sdk/src/node-client.js';

import { NATIVE_HEX } from '../chain/coins.js';
import { accountOr, keychain, now, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { addStep } from '../base/extensions.js';
import { randomId } from '../base/helpers.js';
import { checkedClient, makeClient, networkInfo } from '../base/network.js';
import { confirmSend, prepareSend } from '../send/send.js';
import { ethereumSource, bitcoinSource } from './swap-settings.js';
import type { Fetch } from './swap-backends.js';
import {
  checkAmounts,
  COUNTERS,
  needsStep,
  OFFER_HOURS,
  stepRecord,
  unitsText,
  type BoardOffer,
  type Counter,
  type CrvnNode,
  type XswapEnv,
  type XswapRecord,
} from './xswap-steps.js';

export type { XswapRecord } from './xswap-steps.js';

export interface XswapOptions {
  fetch: Fetch;
  // Options of the Ethereum backend (tests shorten the receipt wait).
  ethereum?: { sleep?: (ms: number) => Promise<void>; receiptTries?: number };
}

const runs = new WeakMap<WalletContext, Promise<XswapRecord[] | undefined>>();

function allRecords(ctx: WalletContext): Record<string, XswapRecord[]> {
  const v = (state(ctx) as unknown as Record<string, unknown>).xswaps;
  return typeof v === 'object' && v !== null ? (v as Record<string, XswapRecord[]>) : {};
}

function records(ctx: WalletContext): XswapRecord[] {
  return allRecords(ctx)[state(ctx).network] ?? [];
}

function seenHashes(ctx: WalletContext): Set<string> {
  const v = (state(ctx) as unknown as Record<string, unknown>).xswapHashes;
  const list = typeof v === 'object' && v !== null ? (v as Record<string, string[]>)[state(ctx).network] : undefined;
  return new Set(list ?? []);
}

async function saveRecord(ctx: WalletContext, record: XswapRecord): Promise<void> {
  const network = state(ctx).network;
  await ctx.store.update((s) => {
    const all = { ...allRecords(ctx) };
    const list = [...(all[network] ?? [])];
    const i = list.findIndex((x) => x.id === record.id);
    if (i >= 0) list[i] = { ...record };
    else list.push({ ...record });
    all[network] = list;
    (s as unknown as Record<string, unknown>).xswaps = all;
  });
  ctx.events.emit('change', { reason: 'tx' });
}

async function rememberHashes(ctx: WalletContext, hashes: readonly string[]): Promise<void> {
  const network = state(ctx).network;
  await ctx.store.update((s) => {
    const raw = (s as unknown as Record<string, unknown>).xswapHashes;
    const all = { ...(typeof raw === 'object' && raw !== null ? (raw as Record<string, string[]>) : {}) };
    all[network] = [...new Set([...(all[network] ?? []), ...hashes])];
    (s as unknown as Record<string, unknown>).xswapHashes = all;
  });
}

export function xswaps(ctx: WalletContext): XswapRecord[] {
  return records(ctx)
    .map((r) => ({ ...r }))
    .sort((a, b) => b.createdAt - a.createdAt);
}

function marketUrl(ctx: WalletContext): string {
  return (state(ctx).issuerServiceUrls[state(ctx).network] ?? '').trim();
}

export function marketOf(ctx: WalletContext): Client {
  const url = marketUrl(ctx);
  if (!url) throw new WalletError('market-unavailable', 'no Corvane services URL (gateway) is set for this network');
  return makeClient(ctx, url, state(ctx).network);
}

const btcNetworkOf = (network: string): BitcoinNetwork =>
  network === 'mainnet' ? 'mainnet' : network === 'testnet' ? 'testnet' : 'regtest';

// The swap secret of a record: the seed's key on the swap-secret path, mixed
// with the network and the record's own random salt, so a restore from the
// phrase, another network or a reused index never gives an earlier secret.
function secretOf(seed: Uint8Array, network: string, index: number, salt: string): Uint8Array {
  const node = HdKey.master(seed).derive([9000, 4, index]);
  try {
    return hmac(sha256, node.seed, utf8Encode(`corvane-xswap-secret/${network}/${salt}`));
  } finally {
    node.seed.fill(0);
    node.chainCode.fill(0);
  }
}

function withSeed<T>(ctx: WalletContext, fn: (seed: Uint8Array) => T): T {
  requireUnlocked(ctx);
  const seed = ctx.vault.seed();
  try {
    return fn(seed);
  } finally {
    seed.fill(0);
  }
}

function ethAccountOf(ctx: WalletContext) {
  return withSeed(ctx, (seed) => ethSwapAccount(seed, 0));
}

function nodeOf(ctx: WalletContext): CrvnNode {
  const client = async () => checkedClient(ctx);
  return {
    tip: async () => (await getChain(await client())).height,
    unspent: async (address) =>
      (await getAddressUtxos(await client(), { address, asset: NATIVE_HEX })).utxos
        .filter((u) => u.asset === NATIVE_HEX)
        .map((u) => ({ txid: u.txid, vout: u.vout, amount: u.amount, spentInMempool: !!u.spent_in_mempool })),
    mempoolTxids: async (address) => (await getAddressMempool(await client(), { address })).items.map((i) => i.txid),
    tx: async (txid) => {
      try {
        const t = await getTx(await client(), { txid });
        return {
          confirmed: !!t.status.confirmed,
          outputs: t.outputs.map((o) => ({
            ...(o.address !== undefined ? { address: o.address } : {}),
            ...(o.asset === undefined || o.asset === NATIVE_HEX ? { amount: o.amount ?? 0n } : { amount: 0n }),
          })),
        };
      } catch {
        return undefined;
      }
    },
    broadcast: async (tx) => (await broadcastTx(await client(), { tx })).txid,
  };
}

export function xswapEngine(ctx: WalletContext, options: XswapOptions, account?: number): XswapEnv {
  requireUnlocked(ctx);
  const network = state(ctx).network;
  const a = accountOr(ctx, account);
  const kc = keychain(ctx, a);
  return {
    network,
    params: networkInfo(ctx),
    btcNetwork: btcNetworkOf(network),
    now: () => now(ctx),
    secret: (r) => withSeed(ctx, (seed) => secretOf(seed, network, r.keyIndex, r.salt)),
    btcKey: (i) => withSeed(ctx, (seed) => btcSwapKey(seed, i)),
    ethAccount: () => ethAccountOf(ctx),
    boardKey: kc.key(0),
    boardLock: kc.lock(0),
    node: nodeOf(ctx),
    market: marketOf(ctx),
    bitcoin: () => bitcoinSource(ctx, options.fetch),
    ethereum: () => ethereumSource(ctx, options.fetch, options.ethereum),
    pay: async (address, amount) => {
      const prepared = await prepareSend(ctx, { account: a, to: address, amount: unitsText(amount, 8), recall: false });
      return (await confirmSend(ctx, prepared.id)).txid;
    },
    records: () => records(ctx),
    save: (r) => saveRecord(ctx, r),
    seenHashes: () => seenHashes(ctx),
    rememberHashes: (h) => rememberHashes(ctx, h),
  };
}

function newKeyIndex(ctx: WalletContext): number {
  return records(ctx).reduce((m, r) => Math.max(m, r.keyIndex + 1), 0);
}

const freshSalt = () => toHex(randomBytes(16));

function counterIdentity(ctx: WalletContext, counter: Counter, index: number): string {
  if (COUNTERS[counter].chain === 'bitcoin')
    return `btcpub:${toHex(withSeed(ctx, (seed) => btcSwapKey(seed, index)).publicKey)}`;
  return `eth:${ethAccountOf(ctx).address}`;
}

function checkCounter(ctx: WalletContext, counter: unknown): Counter {
  if (counter !== 'BTC' && counter !== 'ETH' && counter !== 'USDC')
    throw new RangeError(`unknown counter coin ${String(counter)}`);
  if (COUNTERS[counter].chain === 'ethereum') {
    // Throws the Ethereum connection's own error when it is not set.
    void ethereumConfigOrThrow(ctx);
  }
  return counter;
}

function ethereumConfigOrThrow(ctx: WalletContext): void {
  const raw = (state(ctx) as unknown as Record<string, unknown>).ethereum as
    Record<string, { htlc?: string }> | undefined;
  if (!raw?.[state(ctx).network]?.htlc) {
    throw new WalletError(
      'ethereum-unavailable',
      'set the Ethereum connection (JSON-RPC, swap contract, USDC) for this network first',
    );
  }
}

export interface OfferOptions {
  side: 'sell' | 'buy';
  counter: Counter;
  crvn: bigint;
  amount: bigint;
  btcAddress?: string;
  hours?: number;
  account?: number;
}

// The BTC payout or refund address, checked for the Bitcoin network of this
// wallet's network now rather than when the coins are claimed or refunded.
function checkBtcAddress(ctx: WalletContext, address: string | undefined): void {
  const a = address?.trim();
  if (!a) throw new RangeError('a Bitcoin address is needed');
  try {
    segwitOutputScript(a, btcNetworkOf(state(ctx).network));
  } catch (e) {
    throw new WalletError('swap-invalid', e instanceof Error ? e.message : String(e), e);
  }
}

export async function xswapOffer(ctx: WalletContext, o: OfferOptions, options: XswapOptions): Promise<XswapRecord> {
  requireUnlocked(ctx);
  if (o.side !== 'sell' && o.side !== 'buy') throw new RangeError('side must be sell or buy');
  const counter = checkCounter(ctx, o.counter);
  checkAmounts(counter, o.crvn, o.amount);
  if (counter === 'BTC') {
    checkBtcAddress(ctx, o.btcAddress);
    await bitcoinSource(ctx, options.fetch);
  }
  const hours = o.hours ?? OFFER_HOURS;
  if (!(hours > 0 && hours <= 24 * 30)) throw new RangeError('an offer lasts from a moment to 30 days');
  const account = accountOr(ctx, o.account);
  const kc = keychain(ctx, account);
  const network = state(ctx).network;
  const index = newKeyIndex(ctx);
  const body = {
    v: 1,
    network,
    side: o.side,
    crvn_amount: o.crvn.toString(),
    counter_chain: COUNTERS[counter].chain,
    counter_asset: counter,
    counter_decimals: COUNTERS[counter].decimals,
    counter_amount: o.amount.toString(),
    maker_address: kc.address(0),
    maker_counter_address: counterIdentity(ctx, counter, index),
    expires: Math.floor(now(ctx) / 1000) + Math.round(hours * 3600),
    // Random: nothing of the secret ever goes on the board.
    nonce: toHex(randomBytes(4)),
  };
  const answer = (await postXswapOffer(marketOf(ctx), {
    offer: signSwapMessage(kc.key(0), 'offer', network, body),
  })) as { id: string; price?: unknown };
  const t = now(ctx);
  const record: XswapRecord = {
    id: answer.id,
    network,
    account,
    role: o.side === 'sell' ? 'seller' : 'buyer',
    maker: true,
    offerId: answer.id,
    counter,
    crvn: o.crvn.toString(),
    amount: o.amount.toString(),
    price: answer.price,
    keyIndex: index,
    salt: freshSalt(),
    ...(o.btcAddress ? { btcAddress: o.btcAddress.trim() } : {}),
    stage: 'listed',
    createdAt: t,
    updatedAt: t,
  };
  await saveRecord(ctx, record);
  return { ...record };
}

export async function xswapTake(
  ctx: WalletContext,
  o: { offerId: string; btcAddress?: string; account?: number },
  options: XswapOptions,
): Promise<XswapRecord> {
  requireUnlocked(ctx);
  const market = marketOf(ctx);
  const offer = (await getXswapOffer(market, { id: o.offerId })) as BoardOffer;
  if (offer.state !== 'open') throw new WalletError('swap-invalid', `this offer is ${offer.state}`);
  const network = state(ctx).network;
  if (offer.body.network !== network)
    throw new WalletError('swap-invalid', `this offer is for ${String(offer.body.network)}`);
  const counter = checkCounter(ctx, offer.body.counter_asset ?? offer.counter);
  if (Number(offer.body.counter_decimals) !== COUNTERS[counter].decimals)
    throw new WalletError('swap-invalid', 'the offer has the wrong decimals for its coin');
  const crvn = BigInt(String(offer.body.crvn_amount));
  const amount = BigInt(String(offer.body.counter_amount));
  checkAmounts(counter, crvn, amount);
  if (counter === 'BTC') {
    checkBtcAddress(ctx, o.btcAddress);
    await bitcoinSource(ctx, options.fetch);
  }
  const account = accountOr(ctx, o.account);
  const kc = keychain(ctx, account);
  const index = newKeyIndex(ctx);
  const body = {
    offer: offer.id,
    taker_address: kc.address(0),
    taker_counter_address: counterIdentity(ctx, counter, index),
    nonce: toHex(randomBytes(4)),
  };
  const deal = (await takeXswapOffer(market, {
    id: offer.id,
    take: signSwapMessage(kc.key(0), 'take', network, body),
  })) as { id: string };
  const t = now(ctx);
  const record: XswapRecord = {
    id: deal.id,
    network,
    account,
    role: offer.side === 'sell' ? 'buyer' : 'seller',
    maker: false,
    offerId: offer.id,
    dealId: deal.id,
    counter,
    crvn: crvn.toString(),
    amount: amount.toString(),
    price: offer.price,
    keyIndex: index,
    salt: freshSalt(),
    ...(o.btcAddress ? { btcAddress: o.btcAddress.trim() } : {}),
    stage: 'taken',
    createdAt: t,
    updatedAt: t,
  };
  await saveRecord(ctx, record);
  return { ...record };
}

export async function xswapCancel(ctx: WalletContext, id: string): Promise<void> {
  requireUnlocked(ctx);
  const r = records(ctx).find((x) => x.id === id);
  if (!r) throw new RangeError(`no swap ${id}`);
  if (r.stage !== 'listed')
    throw new WalletError('swap-invalid', 'only a listed offer without a taker can be withdrawn');
  const kc = keychain(ctx, r.account);
  await cancelXswapOffer(marketOf(ctx), {
    id: r.offerId,
    cancel: signSwapMessage(kc.key(0), 'cancel', r.network, { offer: r.offerId, action: 'cancel' }),
  });
  await saveRecord(ctx, { ...r, stage: 'cancelled', updatedAt: now(ctx) });
}

export async function xswapPairs(ctx: WalletContext): Promise<unknown[]> {
  return getXswapPairs(marketOf(ctx));
}

export async function xswapBook(ctx: WalletContext, counter = 'BTC'): Promise<unknown[]> {
  const mine = new Set(records(ctx).map((r) => r.offerId));
  const offers = await getXswapOffers(marketOf(ctx), { counter, limit: 200 });
  return offers.slice(0, 200).map((o) => ({ ...(o as object), mine: mine.has(String((o as { id?: unknown }).id)) }));
}

// One run over every open record; a call during a run shares it.
export function syncXswaps(ctx: WalletContext, options: XswapOptions): Promise<XswapRecord[] | undefined> {
  const running = runs.get(ctx);
  if (running) return running;
  const run = (async () => {
    if (ctx.vault.isLocked || !marketUrl(ctx)) return undefined;
    const open = records(ctx).filter(needsStep);
    if (open.length === 0) return undefined;
    const byAccount = new Map<number, XswapEnv>();
    const out: XswapRecord[] = [];
    for (const r of open) {
      let env = byAccount.get(r.account);
      if (!env) byAccount.set(r.account, (env = xswapEngine(ctx, options, r.account)));
      try {
        out.push(await stepRecord(env, r, { freshSalt }));
      } catch (e) {
        const current = records(ctx).find((x) => x.id === r.id) ?? r;
        const failed = { ...current, error: e instanceof Error ? e.message : String(e), updatedAt: now(ctx) };
        await saveRecord(ctx, failed);
        out.push(failed);
      }
    }
    return out;
  })().finally(() => runs.delete(ctx));
  runs.set(ctx, run);
  return run;
}

// The watch loop's swap refresh also steps the cross-chain deals (a deal
// whose step failed keeps its error; a run that fails as a whole is the
// refresh's failure).
export function install(ctx: WalletContext, options: XswapOptions): void {
  addStep(ctx, 'refreshSwaps', 'xswap', async () => {
    await syncXswaps(ctx, options);
  });
}

// ---- the Ethereum swap account

export async function xswapEthAccount(
  ctx: WalletContext,
  options: XswapOptions,
): Promise<{ address: string; eth: bigint; usdc?: bigint }> {
  const { backend, config } = await ethereumSource(ctx, options.fetch, options.ethereum);
  const { address } = ethAccountOf(ctx);
  const eth = await backend.balance(address);
  if (!config.usdc) return { address, eth };
  const raw = await backend.call(config.usdc, erc20BalanceOfCall(address));
  let usdc = 0n;
  for (const b of raw) usdc = (usdc << 8n) | BigInt(b);
  return { address, eth, usdc };
}

export interface EthWithdrawPreview {
  id: string;
  asset: 'ETH' | 'USDC';
  from: string;
  to: string;
  amount: bigint;
  expiresAt: number;
}

const withdrawals = new WeakMap<WalletContext, Map<string, EthWithdrawPreview>>();
const WITHDRAW_TTL_MS = 600_000;

// The address as typed: a mixed-case address must carry a valid checksum;
// one all in one case carries none and is taken as it is.
export function checkedEthAddress(text: string): string {
  const t = text.trim();
  const body = t.startsWith('0x') ? t.slice(2) : '';
  if (!/^[0-9a-fA-F]{40}$/.test(body))
    throw new WalletError('invalid-address', 'an Ethereum address is 0x and 40 hex digits');
  const sum = ethChecksumAddress(t);
  const oneCase = body === body.toLowerCase() || body === body.toUpperCase();
  if (!oneCase && sum !== t)
    throw new WalletError(
      'invalid-address',
      'the Ethereum address has a wrong checksum; check it was copied correctly',
    );
  return sum;
}

// "Send out" of the swap account: a preview first; nothing leaves until it is confirmed.
export async function xswapEthWithdraw(
  ctx: WalletContext,
  o: { asset: 'ETH' | 'USDC'; to: string; amount: bigint },
  options: XswapOptions,
): Promise<EthWithdrawPreview> {
  requireUnlocked(ctx);
  if (o.asset !== 'ETH' && o.asset !== 'USDC') throw new RangeError('asset must be ETH or USDC');
  const to = checkedEthAddress(o.to);
  if (typeof o.amount !== 'bigint' || o.amount <= 0n)
    throw new WalletError('invalid-amount', 'the amount must be positive');
  const account = await xswapEthAccount(ctx, options);
  const held = o.asset === 'ETH' ? account.eth : (account.usdc ?? 0n);
  if (held < o.amount)
    throw new WalletError(
      'invalid-amount',
      `the swap account holds ${unitsText(held, COUNTERS[o.asset].decimals)} ${o.asset}`,
    );
  const preview: EthWithdrawPreview = {
    id: randomId(),
    asset: o.asset,
    from: account.address,
    to,
    amount: o.amount,
    expiresAt: now(ctx) + WITHDRAW_TTL_MS,
  };
  let m = withdrawals.get(ctx);
  if (!m) withdrawals.set(ctx, (m = new Map()));
  m.set(preview.id, preview);
  return { ...preview };
}

export async function xswapEthConfirmWithdraw(ctx: WalletContext, id: string, options: XswapOptions): Promise<string> {
  requireUnlocked(ctx);
  const p = withdrawals.get(ctx)?.get(id);
  if (!p) throw new WalletError('prepared-not-found', 'this withdrawal was not prepared here');
  withdrawals.get(ctx)!.delete(id);
  if (now(ctx) > p.expiresAt)
    throw new WalletError('prepared-expired', 'the withdrawal preview expired; prepare it again');
  const { backend, config } = await ethereumSource(ctx, options.fetch, options.ethereum);
  const me = ethAccountOf(ctx);
  const sent =
    p.asset === 'ETH'
      ? await backend.send(me, p.to, '0x', p.amount)
      : await backend.send(me, config.usdc, erc20TransferCall(p.to, p.amount));
  return sent.hash;
}
