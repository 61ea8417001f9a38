// The deal state machine of cross-chain swaps: one step per open record and
// run, decided from the record, the board's deal and what the chains show.
// The board only carries messages between the two wallets; nothing it says
// moves coins or closes a deal unless a chain agrees.
import { sha256 } from '@noble/hashes/sha2.js';

import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import {
  btcHtlcScript,
  btcScriptAddress,
  btcSpendHtlc,
  findHashPreimage,
  type BitcoinNetwork,
  type BtcSwapKey,
} from '../../../sdk/src/crosschain/bitcoin.js';
import {
  decodeEthSwap,
  erc20ApproveCall,
  erc20BalanceOfCall,
  ETH_ZERO_ADDRESS,
  ethChecksumAddress,
  ethClaimCall,
  ethLockCall,
  ethRefundCall,
  ethSwapId,
  ethSwapsCall,
  type EthSwap,
} from '../../../sdk/src/crosschain/ethereum.js';
import { signSwapMessage, swapPolicyLock } from '../../../sdk/src/crosschain/swap.js';
import type { Client } from '../../../sdk/src/http.js';
import { decodePublicKey } from '../../../sdk/src/keys.js';
import type { Lock } from '../../../sdk/src/lock.js';
import { getXswapDeal, getXswapOffer, postXswapStep } from '../../../sdk/src/market.js';
import type { NetworkParams } from '../../../sdk/src/networks.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import {
  computeTxid,
  decodeTransaction,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type Transaction,
} from '../../../sdk/src/transaction.js';
import { signTransaction } from '../../../sdk/src/tx-sign.js';

import type { BitcoinBackend, EthAccount, EthereumBackend, EthereumConfig } from './swap-backends.js';

export const OFFER_HOURS = 48;
export const CRVN_TIMEOUT_BLOCKS = 600;
export const COUNTER_HORIZON_S = 28_800;
export const SAFETY_GAP_S = 25_200;
export const LEAST_USABLE_S = 7_200 + 600;
export const CRVN_BLOCK_S = 120;
export const BTC_SPEND_FEE = 1_500n;
export const CRVN_SPEND_FEE = 2_000_000n;
export const BTC_REFUND_MARGIN_S = 3_600;
// The seller reveals the secret only while the buyer's lock has at least
// this long to run: a claim must confirm before the buyer may refund.
export const SELLER_REVEAL_MARGIN_S = 3_600;
// The least a Bitcoin output may hold above the spend fee and still be
// relayed; the least a CRVN claim or refund may pay out.
export const BTC_DUST = 546n;
export const CRVN_LEAST_PAYOUT = 1_000_000n;

export type Counter = 'BTC' | 'ETH' | 'USDC';
export const COUNTERS: Record<Counter, { chain: 'bitcoin' | 'ethereum'; decimals: number }> = {
  BTC: { chain: 'bitcoin', decimals: 8 },
  ETH: { chain: 'ethereum', decimals: 18 },
  USDC: { chain: 'ethereum', decimals: 6 },
};

export type Stage =
  | 'listed'
  | 'taken'
  | 'crvn_locked'
  | 'awaiting_payment'
  | 'counter_locked'
  | 'counter_claimed'
  | 'done'
  | 'refunded'
  | 'cancelled'
  | 'failed';

export const FINAL_STAGES: readonly Stage[] = ['done', 'refunded', 'cancelled', 'failed'];

export interface XswapRecord {
  id: string;
  network: string;
  account: number;
  role: 'seller' | 'buyer';
  maker: boolean;
  offerId: string;
  dealId?: string;
  counter: Counter;
  crvn: string;
  amount: string;
  price?: unknown;
  keyIndex: number;
  // A fresh random value per record, mixed into the secret's derivation.
  salt: string;
  btcAddress?: string;
  stage: Stage;
  note?: string;
  error?: string;
  hash?: string;
  crvnLockTx?: string;
  crvnLockAddress?: string;
  crvnTimeout?: number;
  crvnOutpoint?: string;
  btcScript?: string;
  btcHtlcAddress?: string;
  btcFunding?: { txid: string; vout: number; value: number };
  evmSwapId?: string;
  evmLockTx?: string;
  counterLocktime?: number;
  counterClaimTx?: string;
  crvnClaimTxid?: string;
  crvnRefundTxid?: string;
  counterRefundTx?: string;
  // Signed spends kept before they are posted, so a repeat posts the same one.
  crvnClaimHex?: string;
  crvnRefundHex?: string;
  // The other side's board key, kept so the refund path needs no board.
  otherKey?: string;
  createdAt: number;
  updatedAt: number;
}

// What the engine reaches of the native chain.
export interface CrvnNode {
  tip(): Promise<number>;
  // Confirmed native-coin outputs at the address not yet spent, and whether
  // a mempool transaction spends them.
  unspent(address: string): Promise<{ txid: string; vout: number; amount: bigint; spentInMempool: boolean }[]>;
  // Mempool transactions that touch the address.
  mempoolTxids(address: string): Promise<string[]>;
  tx(txid: string): Promise<{ confirmed: boolean; outputs: { address?: string; amount?: bigint }[] } | undefined>;
  broadcast(tx: Transaction): Promise<string>;
}

export interface XswapEnv {
  network: string;
  params: NetworkParams;
  btcNetwork: BitcoinNetwork;
  now(): number;
  secret(record: XswapRecord): Uint8Array;
  btcKey(index: number): BtcSwapKey;
  ethAccount(): EthAccount;
  boardKey: SigningKey;
  boardLock: Lock;
  node: CrvnNode;
  market: Client;
  bitcoin(): Promise<BitcoinBackend>;
  ethereum(): Promise<{ backend: EthereumBackend; config: EthereumConfig }>;
  pay(address: string, amount: bigint): Promise<string>;
  records(): XswapRecord[];
  save(record: XswapRecord): Promise<void>;
  // Every swap hash this wallet has met on the board.
  seenHashes(): ReadonlySet<string>;
  rememberHashes(hashes: readonly string[]): Promise<void>;
}

// ---- the board's deal as the engine reads it

interface Signed {
  body?: Record<string, unknown>;
  public_key?: string;
}
export interface BoardOffer {
  id: string;
  state: string;
  side: string;
  counter: string;
  crvn_amount: bigint | string;
  price?: unknown;
  public_key: string;
  body: Record<string, unknown>;
  deals?: { id: string; state: string }[];
}
export interface BoardDeal {
  id: string;
  state: string;
  offer: string | BoardOffer;
  take?: Signed;
  steps?: (Signed & { kind?: string })[];
  hash?: string;
  crvn_timeout?: number;
  crvn_outpoint?: string;
  crvn_address?: string;
  preimage?: string;
}
export interface DealView {
  deal: BoardDeal;
  offer: BoardOffer;
  sellerKey: string;
  buyerKey: string;
  sellerCounter: string;
  buyerCounter: string;
}

export async function fetchDeal(env: XswapEnv, r: XswapRecord): Promise<DealView | undefined> {
  let deal: BoardDeal | undefined;
  let offer: BoardOffer | undefined;
  if (r.dealId) {
    deal = (await getXswapDeal(env.market, { id: r.dealId })) as BoardDeal;
    offer =
      typeof deal.offer === 'object'
        ? deal.offer
        : ((await getXswapOffer(env.market, { id: deal.offer })) as BoardOffer);
  } else {
    offer = (await getXswapOffer(env.market, { id: r.offerId })) as BoardOffer;
    const last = [...(offer.deals ?? [])].reverse().find((d) => d.state !== 'expired');
    if (!last) return undefined;
    deal = (await getXswapDeal(env.market, { id: last.id })) as BoardDeal;
  }
  if (!deal || !offer) return undefined;
  const makerKey = offer.public_key;
  const makerCounter = String(offer.body.maker_counter_address ?? '');
  const takerKey = deal.take?.public_key ?? '';
  const takerCounter = String(deal.take?.body?.taker_counter_address ?? '');
  const makerSells = offer.side === 'sell';
  return {
    deal,
    offer,
    sellerKey: makerSells ? makerKey : takerKey,
    buyerKey: makerSells ? takerKey : makerKey,
    sellerCounter: makerSells ? makerCounter : takerCounter,
    buyerCounter: makerSells ? takerCounter : makerCounter,
  };
}

// ---- helpers

const nowS = (env: XswapEnv) => Math.floor(env.now() / 1000);
const isHex32 = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);

function counterKey(identity: string, prefix: 'btcpub:' | 'eth:'): string {
  if (!identity.startsWith(prefix)) throw new Error(`the other side's counter identity is not ${prefix.slice(0, -1)}`);
  return identity.slice(prefix.length);
}

export function isKnownBroadcast(e: unknown): boolean {
  const m = (e instanceof Error ? e.message : String(e)).toLowerCase();
  return /already[ -]known|already in block ?chain|txn-already|outputs already in utxo set/.test(m);
}

async function broadcastCrvn(env: XswapEnv, tx: Transaction, txid: string): Promise<string> {
  try {
    return await env.node.broadcast(tx);
  } catch (e) {
    if (isKnownBroadcast(e)) return txid;
    throw e;
  }
}

async function broadcastBtc(btc: BitcoinBackend, hex: string, txid: string): Promise<string> {
  try {
    return await btc.broadcast(hex);
  } catch (e) {
    if (isKnownBroadcast(e)) return txid;
    throw e;
  }
}

function crvnPolicy(env: XswapEnv, r: XswapRecord, buyerKey: string, sellerKey: string) {
  return swapPolicyLock({
    buyer: decodePublicKey(buyerKey),
    seller: decodePublicKey(sellerKey),
    hash: fromHex(r.hash!),
    timeoutHeight: r.crvnTimeout!,
    network: env.params,
  });
}

function ownPublicKey(env: XswapEnv): string {
  return toHex(env.boardKey.publicKeyBytes);
}

// The CRVN lock's own policy: this wallet is the buyer (claim) or the seller (refund).
function ownCrvnPolicy(env: XswapEnv, r: XswapRecord, other: string) {
  const me = ownPublicKey(env);
  return r.role === 'buyer' ? crvnPolicy(env, r, me, other) : crvnPolicy(env, r, other, me);
}

function spendCrvnLock(
  env: XswapEnv,
  r: XswapRecord,
  other: string,
  mode: 'claim' | 'refund',
  preimage?: Uint8Array,
): { tx: Transaction; txid: string } {
  const [txidHex, voutText] = r.crvnOutpoint!.split(':');
  const { policy, lock } = ownCrvnPolicy(env, r, other);
  const amount = BigInt(r.crvn);
  const tx = makeTransaction({
    inputs: [
      {
        prevout: { txid: fromHex(txidHex!), vout: Number(voutText) },
        sequence: mode === 'claim' ? 0xffffffff : 0xfffffffe,
      },
    ],
    outputs: [{ asset: NATIVE_ASSET, amount: amount - CRVN_SPEND_FEE, lock: env.boardLock }],
    lockTime: mode === 'refund' ? r.crvnTimeout! : 0,
  });
  const signed = signTransaction(tx, [{ asset: NATIVE_ASSET, amount, lock }], [env.boardKey], env.params, {
    redeem: [policy],
    ...(preimage ? { preimages: [preimage] } : {}),
  });
  return { tx: signed, txid: txidOf(signed) };
}

const txidOf = (tx: Transaction) => toHex(computeTxid(tx));

async function lockOutpointUnspent(env: XswapEnv, r: XswapRecord): Promise<boolean> {
  const list = await env.node.unspent(r.crvnLockAddress!);
  return list.some((u) => `${u.txid}:${u.vout}` === r.crvnOutpoint);
}

// The keys the two sides hold in the CRVN lock: the other side's board key.
function otherBoardKey(r: XswapRecord, view: DealView | undefined, stored: string | undefined): string {
  const k = view ? (r.role === 'seller' ? view.buyerKey : view.sellerKey) : stored;
  if (!k) throw new Error('the other side of the deal is not known yet');
  return k;
}

function ethSwapOf(answer: Uint8Array): EthSwap | undefined {
  const s = decodeEthSwap(answer);
  return s && s.state !== 'none' ? s : undefined;
}

async function readEthSwap(eth: EthereumBackend, contract: string, id: string): Promise<EthSwap | undefined> {
  return ethSwapOf(await eth.call(contract, ethSwapsCall(id)));
}

// A step the deal already shows from this wallet is not posted again: a
// repeat after a crash finds it there.
async function postStep(env: XswapEnv, r: XswapRecord, step: string, body: Record<string, unknown>, view?: DealView) {
  const me = ownPublicKey(env);
  if (view?.deal.steps?.some((s) => (s.kind ?? s.body?.step) === step && s.public_key === me)) return undefined;
  const signed = signSwapMessage(env.boardKey, step, env.network, { deal: r.dealId, step, ...body });
  return postXswapStep(env.market, { id: r.dealId!, step: signed });
}

// A fresh secret for the record: a hash any record has or the board has shown
// is never used again; the record is saved with its salt before any use.
export async function chooseSecret(env: XswapEnv, r: XswapRecord, freshSalt: () => string): Promise<void> {
  const used = new Set(
    env
      .records()
      .map((x) => x.hash)
      .filter((h): h is string => !!h),
  );
  for (const h of env.seenHashes()) used.add(h);
  for (let i = 0; i < 8; i++) {
    const secret = env.secret(r);
    const hash = toHex(sha256(secret));
    secret.fill(0);
    if (!used.has(hash)) {
      r.hash = hash;
      return;
    }
    r.salt = freshSalt();
  }
  throw new Error('no unused swap secret could be made');
}

// ---- which records still need steps

// A final record is left alone, except a failed one that still has coins of
// its own locked: those come back after the timeout.
export function needsStep(r: XswapRecord): boolean {
  if (!FINAL_STAGES.includes(r.stage)) return true;
  if (r.stage !== 'failed') return false;
  if (r.role === 'seller') return !!r.crvnLockTx && !r.crvnRefundTxid;
  return (!!r.btcHtlcAddress || !!r.evmLockTx) && !r.counterRefundTx && !r.crvnClaimTxid;
}

export interface StepDeps {
  freshSalt(): string;
}

// One step of one record. Returns the record as it stands after the step;
// each change that a later send depends on has been saved before that send.
export async function stepRecord(env: XswapEnv, record: XswapRecord, deps: StepDeps): Promise<XswapRecord> {
  const r: XswapRecord = { ...record };
  const save = async (fields: Partial<XswapRecord>) => {
    Object.assign(r, fields, { updatedAt: env.now() });
    await env.save({ ...r });
  };
  let view: DealView | undefined;
  let boardError: unknown;
  try {
    view = await fetchDeal(env, r);
  } catch (e) {
    boardError = e;
  }
  if (
    view?.deal.hash &&
    isHex32(view.deal.hash) &&
    !env.seenHashes().has(view.deal.hash) &&
    view.deal.hash !== r.hash
  ) {
    await env.rememberHashes([view.deal.hash]);
  }
  if (view && !r.dealId) await save({ dealId: view.deal.id, stage: r.stage === 'listed' ? 'taken' : r.stage });
  if (view && r.otherKey === undefined && otherBoardKey(r, view, undefined))
    await save({ otherKey: otherBoardKey(r, view, undefined) });
  const acted = r.role === 'seller' ? await sellerStep(env, r, view, save, deps) : await buyerStep(env, r, view, save);
  if (!acted && boardError) throw boardError;
  // A step that acted clears the error of an earlier run, not its own.
  if (acted && record.error !== undefined && r.error === record.error) await save({ error: undefined });
  return r;
}

type Save = (fields: Partial<XswapRecord>) => Promise<void>;

// ---- the seller

async function sellerStep(
  env: XswapEnv,
  r: XswapRecord,
  view: DealView | undefined,
  save: Save,
  deps: StepDeps,
): Promise<boolean> {
  const counter = COUNTERS[r.counter];
  const state = view?.deal.state;
  if (r.crvnOutpoint && r.otherKey === undefined) return false;

  // The refund path needs only the chain: it comes first once the timeout
  // is reached, whatever the board says, failed records included.
  if (r.crvnRefundHex || (r.crvnOutpoint && r.stage !== 'counter_claimed' && r.stage !== 'done' && !r.crvnRefundTxid)) {
    const tip = await env.node.tip();
    if (tip >= r.crvnTimeout!) {
      if (!r.crvnRefundHex) {
        if (!(await lockOutpointUnspent(env, r))) return false;
        const { tx, txid } = spendCrvnLock(env, r, r.otherKey!, 'refund');
        await save({ crvnRefundHex: encodeHex(tx), crvnRefundTxid: txid });
      }
      await broadcastCrvn(env, decodeHex(r.crvnRefundHex!), r.crvnRefundTxid!);
      await save({ stage: 'refunded', note: 'the CRVN came back after the timeout', crvnRefundHex: undefined });
      return true;
    }
  }
  if (r.stage === 'failed') return false;

  // Done only once the chains show it: the counter claim confirmed and the
  // CRVN lock spent.
  if (r.stage === 'counter_claimed') {
    const claimed =
      counter.chain === 'bitcoin'
        ? ((await (await env.bitcoin()).tx(r.counterClaimTx!))?.confirmations ?? 0) > 0
        : await (async () => {
            const { backend, config } = await env.ethereum();
            return (await readEthSwap(backend, config.htlc, r.evmSwapId!))?.state === 'claimed';
          })();
    if (claimed && !(await lockOutpointUnspent(env, r))) {
      await save({ stage: 'done', note: `the buyer claimed the CRVN; the ${r.counter} is yours` });
      return true;
    }
    return false;
  }
  if (!view) return false;

  // The lock: its address is fixed and saved before the payment, and the
  // chain is read first, so a repeat after a crash never pays twice.
  if (!r.crvnLockTx && (r.stage === 'taken' || r.crvnLockAddress)) {
    if (!r.crvnLockAddress) {
      if (state !== 'taken') return false;
      const tip = await env.node.tip();
      const fields: Partial<XswapRecord> = { crvnTimeout: tip + CRVN_TIMEOUT_BLOCKS };
      Object.assign(r, fields);
      await chooseSecret(env, r, deps.freshSalt);
      const { address } = crvnPolicy(env, r, view.buyerKey, ownPublicKey(env));
      await save({ hash: r.hash, salt: r.salt, crvnTimeout: r.crvnTimeout, crvnLockAddress: address });
    }
    const paid = await findPayment(env, r.crvnLockAddress!, BigInt(r.crvn));
    if (paid) {
      await save({ crvnLockTx: paid, note: 'CRVN locked; waiting for a confirmation' });
      return true;
    }
    if (state === 'expired') {
      await save({ stage: 'failed', note: 'the deal expired before the CRVN was locked' });
      return true;
    }
    if (state !== 'taken') return false;
    const txid = await env.pay(r.crvnLockAddress!, BigInt(r.crvn));
    await save({ crvnLockTx: txid, note: 'CRVN locked; waiting for a confirmation' });
    return true;
  }

  if (r.stage === 'taken' && r.crvnLockTx) {
    if (!r.crvnOutpoint) {
      const tx = await env.node.tx(r.crvnLockTx);
      if (!tx?.confirmed) return false;
      const vout = tx.outputs.findIndex((o) => o.address === r.crvnLockAddress && (o.amount ?? 0n) >= BigInt(r.crvn));
      if (vout < 0) throw new Error(`transaction ${r.crvnLockTx} does not pay the CRVN lock`);
      await save({ crvnOutpoint: `${r.crvnLockTx}:${vout}` });
    }
    await postStep(
      env,
      r,
      'crvn_locked',
      { hash: r.hash, outpoint: r.crvnOutpoint, timeout: r.crvnTimeout, address: r.crvnLockAddress },
      view,
    );
    await save({ stage: 'crvn_locked', note: `waiting for the buyer to lock ${r.counter}` });
    return true;
  }

  if (r.stage === 'crvn_locked' && (state === 'counter_locked' || state === 'secret_revealed')) {
    const step = [...(view.deal.steps ?? [])].reverse().find((s) => (s.kind ?? s.body?.step) === 'counter_locked');
    const b = step?.body ?? {};
    const locator = String(b.locator ?? '');
    const timeoutUnix = Number(b.timeout_unix);
    if (!Number.isSafeInteger(timeoutUnix)) return false;
    const secret = env.secret(r);
    try {
      if (toHex(sha256(secret)) !== r.hash) throw new Error('the swap secret does not match the record');
      return counter.chain === 'bitcoin'
        ? await sellerClaimBtc(env, r, view, save, locator, timeoutUnix, secret)
        : await sellerClaimEth(env, r, view, save, locator, timeoutUnix, secret);
    } finally {
      secret.fill(0);
    }
  }
  return false;
}

// A payment of at least the amount to the address, confirmed or in the mempool.
async function findPayment(env: XswapEnv, address: string, amount: bigint): Promise<string | undefined> {
  const confirmed = await env.node.unspent(address);
  const hit = confirmed.find((u) => u.amount >= amount);
  if (hit) return hit.txid;
  for (const txid of await env.node.mempoolTxids(address)) {
    const tx = await env.node.tx(txid);
    if (tx?.outputs.some((o) => o.address === address && (o.amount ?? 0n) >= amount)) return txid;
  }
  return undefined;
}

async function tooLate(
  env: XswapEnv,
  r: XswapRecord,
  save: Save,
  chainNow: number,
  timeoutUnix: number,
): Promise<boolean> {
  if (timeoutUnix - chainNow >= SELLER_REVEAL_MARGIN_S) return false;
  await save({
    stage: 'failed',
    error: `the buyer's ${r.counter} lock ends too soon to claim it safely`,
    note: 'the CRVN comes back after the timeout',
  });
  return true;
}

async function sellerClaimBtc(
  env: XswapEnv,
  r: XswapRecord,
  view: DealView,
  save: Save,
  locator: string,
  timeoutUnix: number,
  secret: Uint8Array,
): Promise<boolean> {
  const btc = await env.bitcoin();
  const key = env.btcKey(r.keyIndex);
  const script = btcHtlcScript({
    hash: fromHex(r.hash!),
    claimPubkey: key.publicKey,
    refundPubkey: fromHex(counterKey(view.buyerCounter, 'btcpub:')),
    locktime: timeoutUnix,
  });
  const address = btcScriptAddress(script, env.btcNetwork);
  const [lockAddress, voutText] = locator.split(':');
  if (lockAddress !== address) {
    await save({ stage: 'failed', error: `the buyer's Bitcoin lock is not the agreed script (${lockAddress})` });
    return true;
  }
  if (!r.counterClaimTx) {
    const amount = BigInt(r.amount);
    const vout = Number(voutText);
    const outs = await btc.utxos(address);
    const funding =
      outs.find((u) => u.vout === vout && BigInt(u.value) >= amount) ?? outs.find((u) => BigInt(u.value) >= amount);
    if (!funding) {
      await save({ note: "waiting to see the buyer's BTC on Bitcoin" });
      return false;
    }
    if (funding.confirmations < 1) {
      await save({ note: "the buyer's BTC is in the mempool; waiting for a confirmation" });
      return false;
    }
    if (await tooLate(env, r, save, nowS(env), timeoutUnix)) return true;
    const claim = btcSpendHtlc({
      txid: funding.txid,
      vout: funding.vout,
      amount: BigInt(funding.value),
      script,
      to: r.btcAddress!,
      fee: BTC_SPEND_FEE,
      key,
      mode: 'claim',
      preimage: secret,
    });
    await save({
      btcScript: toHex(script),
      btcHtlcAddress: address,
      counterLocktime: timeoutUnix,
      btcFunding: { txid: funding.txid, vout: funding.vout, value: funding.value },
      counterClaimTx: claim.txid,
      crvnClaimHex: undefined,
    });
    claimHexes.set(r.id, claim.hex);
  }
  let hex = claimHexes.get(r.id);
  if (!hex) {
    const f = r.btcFunding!;
    hex = btcSpendHtlc({
      txid: f.txid,
      vout: f.vout,
      amount: BigInt(f.value),
      script,
      to: r.btcAddress!,
      fee: BTC_SPEND_FEE,
      key,
      mode: 'claim',
      preimage: secret,
    }).hex;
  }
  await broadcastBtc(btc, hex, r.counterClaimTx!);
  claimHexes.delete(r.id);
  await postStep(env, r, 'secret', { preimage: toHex(secret) }, view).catch(() => undefined);
  await save({ stage: 'counter_claimed', note: 'BTC claimed; the buyer now claims the CRVN' });
  return true;
}

// Bitcoin signatures here are deterministic, so a claim rebuilt from the
// record is the same transaction; the memory only saves the rebuild.
const claimHexes = new Map<string, string>();

async function sellerClaimEth(
  env: XswapEnv,
  r: XswapRecord,
  view: DealView,
  save: Save,
  locator: string,
  timeoutUnix: number,
  secret: Uint8Array,
): Promise<boolean> {
  const { backend, config } = await env.ethereum();
  const [contract, swapId] = locator.split(':');
  if (!contract || !swapId || ethChecksumAddress(contract) !== ethChecksumAddress(config.htlc)) {
    await save({ stage: 'failed', error: `the buyer locked in an unknown contract ${contract}` });
    return true;
  }
  const me = env.ethAccount();
  const swap = await readEthSwap(backend, config.htlc, swapId);
  const token = r.counter === 'USDC' ? ethChecksumAddress(config.usdc) : ETH_ZERO_ADDRESS;
  const matches =
    !!swap &&
    swap.recipient === ethChecksumAddress(me.address) &&
    swap.token === token &&
    swap.amount >= BigInt(r.amount) &&
    swap.hash === r.hash &&
    swap.deadline === BigInt(timeoutUnix);
  if (!matches || (swap.state !== 'locked' && swap.state !== 'claimed')) {
    await save({
      note: `waiting to see the buyer's ${r.counter} lock on Ethereum`,
      ...(swap && !matches ? { error: 'the Ethereum lock does not match the deal' } : {}),
    });
    return false;
  }
  if (swap.state === 'locked') {
    if (await tooLate(env, r, save, await backend.blockTime(), timeoutUnix)) return true;
    await save({ evmSwapId: swapId, counterLocktime: timeoutUnix });
    const sent = await backend.send(me, config.htlc, ethClaimCall(swapId, secret));
    await save({ counterClaimTx: sent.hash });
  }
  await postStep(env, r, 'secret', { preimage: toHex(secret) }, view).catch(() => undefined);
  await save({
    evmSwapId: swapId,
    counterLocktime: timeoutUnix,
    stage: 'counter_claimed',
    note: `${r.counter} claimed; the buyer now claims the CRVN`,
  });
  return true;
}

// ---- the buyer

async function buyerStep(env: XswapEnv, r: XswapRecord, view: DealView | undefined, save: Save): Promise<boolean> {
  const counter = COUNTERS[r.counter];
  const state = view?.deal.state;

  if (r.stage === 'counter_locked' || r.stage === 'failed') {
    return buyerSettle(env, r, view, save);
  }
  if (r.stage === 'awaiting_payment') return buyerLock(env, r, view, save);
  if (!view) return false;

  if (!r.counterLocktime) {
    const d = view.deal;
    if (state === 'expired') {
      await save({ stage: 'failed', note: 'the seller did not lock CRVN in time' });
      return true;
    }
    if (
      !isHex32(d.hash) ||
      !Number.isSafeInteger(d.crvn_timeout) ||
      typeof d.crvn_outpoint !== 'string' ||
      !d.crvn_address
    ) {
      if (state === 'taken') {
        if (r.note !== 'waiting for the seller to lock CRVN' || r.stage !== 'taken') {
          await save({ stage: 'taken', note: 'waiting for the seller to lock CRVN' });
          return true;
        }
      }
      return false;
    }
    const trial = { ...r, hash: d.hash, crvnTimeout: d.crvn_timeout! };
    const { address } = crvnPolicy(env, trial, ownPublicKey(env), view.sellerKey);
    if (address !== d.crvn_address) {
      await save({ stage: 'failed', error: 'the CRVN lock is not for this wallet' });
      return true;
    }
    const outs = await env.node.unspent(address);
    if (!outs.some((u) => `${u.txid}:${u.vout}` === d.crvn_outpoint && u.amount >= BigInt(r.crvn))) {
      await save({ note: 'waiting to see the CRVN lock' });
      return false;
    }
    const tip = await env.node.tip();
    const now = nowS(env);
    const crvnTime = now + (d.crvn_timeout! - tip) * CRVN_BLOCK_S;
    const chainNow = counter.chain === 'ethereum' ? await (await env.ethereum()).backend.blockTime() : now;
    const locktime = Math.min(chainNow + COUNTER_HORIZON_S, crvnTime - SAFETY_GAP_S);
    if (locktime < now + LEAST_USABLE_S) {
      await save({ stage: 'failed', error: 'too little time left on the CRVN lock to lock safely' });
      return true;
    }
    const fields: Partial<XswapRecord> = {
      hash: d.hash,
      crvnTimeout: d.crvn_timeout!,
      crvnOutpoint: d.crvn_outpoint,
      crvnLockAddress: address,
      counterLocktime: locktime,
      stage: 'awaiting_payment',
      otherKey: view.sellerKey,
    };
    if (counter.chain === 'bitcoin') {
      const key = env.btcKey(r.keyIndex);
      const script = btcHtlcScript({
        hash: fromHex(d.hash),
        claimPubkey: fromHex(counterKey(view.sellerCounter, 'btcpub:')),
        refundPubkey: key.publicKey,
        locktime,
      });
      const htlc = btcScriptAddress(script, env.btcNetwork);
      await save({
        ...fields,
        btcScript: toHex(script),
        btcHtlcAddress: htlc,
        note: `pay ${unitsText(BigInt(r.amount), 8)} BTC to ${htlc} from any Bitcoin wallet`,
      });
    } else {
      await save({
        ...fields,
        note: `locking ${unitsText(BigInt(r.amount), counter.decimals)} ${r.counter} from your Ethereum swap account`,
      });
    }
    return true;
  }
  return false;
}

async function buyerLock(env: XswapEnv, r: XswapRecord, view: DealView | undefined, save: Save): Promise<boolean> {
  const amount = BigInt(r.amount);
  if (r.counter === 'BTC') {
    const btc = await env.bitcoin();
    if (!r.btcFunding) {
      const outs = await btc.utxos(r.btcHtlcAddress!);
      const funding = outs.find((u) => BigInt(u.value) >= amount);
      if (!funding) {
        // Never paid, or paid too little: whatever is there comes back after the locktime.
        if (nowS(env) - BTC_REFUND_MARGIN_S >= r.counterLocktime!) {
          if (outs.length) return buyerRefundBtc(env, r, save, btc);
          await save({ stage: 'failed', note: 'the BTC was not paid before its locktime' });
          return true;
        }
        return false;
      }
      await save({ btcFunding: { txid: funding.txid, vout: funding.vout, value: funding.value } });
    }
    if (!view) return false;
    const f = r.btcFunding!;
    await postStep(
      env,
      r,
      'counter_locked',
      { txid: f.txid, locator: `${r.btcHtlcAddress}:${f.vout}`, timeout_unix: r.counterLocktime },
      view,
    );
    await save({ stage: 'counter_locked', note: 'BTC locked; waiting for the seller to claim it' });
    return true;
  }
  const { backend, config } = await env.ethereum();
  const me = env.ethAccount();
  if (!view && !r.evmSwapId) return false;
  const recipient = r.evmSwapId ? undefined : ethChecksumAddress(counterKey(view!.sellerCounter, 'eth:'));
  const token = r.counter === 'USDC' ? ethChecksumAddress(config.usdc) : ETH_ZERO_ADDRESS;
  if (!r.evmSwapId) {
    const id = ethSwapId({
      chainId: await backend.chainId(),
      contract: config.htlc,
      sender: me.address,
      recipient: recipient!,
      token,
      amount,
      hash: r.hash!,
      deadline: r.counterLocktime!,
    });
    await save({ evmSwapId: id });
  }
  const existing = await readEthSwap(backend, config.htlc, r.evmSwapId!);
  if (!existing) {
    if ((await backend.blockTime()) >= r.counterLocktime!) {
      await save({ stage: 'failed', note: `the ${r.counter} was not locked before its locktime` });
      return true;
    }
    const held =
      r.counter === 'USDC'
        ? wordOf(await backend.call(config.usdc, erc20BalanceOfCall(me.address)))
        : await backend.balance(me.address);
    if (held < amount) {
      await save({
        note: `fund your Ethereum swap account ${me.address} with ${unitsText(amount, COUNTERS[r.counter].decimals)} ${r.counter} (and a little ETH for gas)`,
      });
      return false;
    }
    if (!view) return false;
    if (r.counter === 'USDC') await backend.send(me, config.usdc, erc20ApproveCall(config.htlc, amount));
    const sent = await backend.send(
      me,
      config.htlc,
      ethLockCall({ recipient: recipient!, token, amount, hash: r.hash!, deadline: r.counterLocktime! }),
      r.counter === 'ETH' ? amount : 0n,
    );
    await save({ evmLockTx: sent.hash });
  } else if (!r.evmLockTx) {
    await save({ evmLockTx: 'seen on the chain' });
  }
  if (!view) return false;
  await postStep(
    env,
    r,
    'counter_locked',
    { txid: r.evmLockTx, locator: `${config.htlc}:${r.evmSwapId}`, timeout_unix: r.counterLocktime },
    view,
  );
  await save({ stage: 'counter_locked', note: `${r.counter} locked; waiting for the seller to claim it` });
  return true;
}

function wordOf(b: Uint8Array): bigint {
  let v = 0n;
  for (const x of b) v = (v << 8n) | BigInt(x);
  return v;
}

// The buyer's end: the preimage from the board (checked) or from the chain,
// then the CRVN claim; without one, the refund after the locktime.
async function buyerSettle(env: XswapEnv, r: XswapRecord, view: DealView | undefined, save: Save): Promise<boolean> {
  if (r.crvnClaimTxid) {
    if (r.crvnClaimHex) await broadcastCrvn(env, decodeHex(r.crvnClaimHex), r.crvnClaimTxid);
    const tx = await env.node.tx(r.crvnClaimTxid);
    if (tx?.confirmed) {
      await save({ stage: 'done', note: 'CRVN claimed', crvnClaimHex: undefined });
      return true;
    }
    return false;
  }
  if (r.counterRefundTx) {
    return r.counter === 'BTC' ? buyerRefundBtc(env, r, save, await env.bitcoin()) : buyerRefundEth(env, r, save);
  }
  const hash = fromHex(r.hash!);
  let preimage: Uint8Array | undefined;
  const boardPreimage = view?.deal.preimage;
  if (isHex32(boardPreimage) && toHex(sha256(fromHex(boardPreimage))) === r.hash) preimage = fromHex(boardPreimage);
  if (!preimage && r.counter === 'BTC' && r.btcFunding) {
    const spend = await (await env.bitcoin()).outspend(r.btcFunding.txid, r.btcFunding.vout);
    if (spend.spent)
      preimage = findHashPreimage(
        (spend.witness ?? []).map((h) => fromHex(h)),
        hash,
      );
  } else if (!preimage && r.evmSwapId && r.counter !== 'BTC') {
    const { backend, config } = await env.ethereum();
    const p = await backend.claimedPreimage(config.htlc, r.evmSwapId);
    if (p && toHex(sha256(p)) === r.hash) preimage = p;
  }
  if (preimage && r.crvnOutpoint) {
    if (!(await lockOutpointUnspent(env, r))) return false;
    const { tx, txid } = spendCrvnLock(env, r, r.otherKey!, 'claim', preimage);
    await save({ crvnClaimHex: encodeHex(tx), crvnClaimTxid: txid });
    await broadcastCrvn(env, tx, txid);
    await save({
      note: 'CRVN claim sent; waiting for a confirmation',
      ...(r.stage === 'failed' ? { stage: 'counter_locked' } : {}),
    });
    return true;
  }
  if (r.counter === 'BTC') {
    if (nowS(env) - BTC_REFUND_MARGIN_S < r.counterLocktime!) return false;
    const btc = await env.bitcoin();
    if (r.btcFunding && (await btc.outspend(r.btcFunding.txid, r.btcFunding.vout)).spent) return false;
    return buyerRefundBtc(env, r, save, btc);
  }
  const { backend } = await env.ethereum();
  if ((await backend.blockTime()) < r.counterLocktime!) return false;
  return buyerRefundEth(env, r, save);
}

async function buyerRefundBtc(env: XswapEnv, r: XswapRecord, save: Save, btc: BitcoinBackend): Promise<boolean> {
  const outs = await btc.utxos(r.btcHtlcAddress!);
  const out = outs.find((u) => BigInt(u.value) > BTC_SPEND_FEE + BTC_DUST);
  if (!out) {
    if (r.counterRefundTx && outs.length === 0) {
      await save({ stage: 'refunded', note: `the ${r.counter} came back after its locktime` });
      return true;
    }
    return false;
  }
  const key = env.btcKey(r.keyIndex);
  const refund = btcSpendHtlc({
    txid: out.txid,
    vout: out.vout,
    amount: BigInt(out.value),
    script: fromHex(r.btcScript!),
    to: r.btcAddress!,
    fee: BTC_SPEND_FEE,
    key,
    mode: 'refund',
    locktime: r.counterLocktime!,
  });
  await save({ counterRefundTx: refund.txid });
  await broadcastBtc(btc, refund.hex, refund.txid);
  const rest = outs.filter((u) => u !== out && BigInt(u.value) > BTC_SPEND_FEE + BTC_DUST);
  if (rest.length === 0) await save({ stage: 'refunded', note: `the ${r.counter} came back after its locktime` });
  return true;
}

async function buyerRefundEth(env: XswapEnv, r: XswapRecord, save: Save): Promise<boolean> {
  const { backend, config } = await env.ethereum();
  const swap = await readEthSwap(backend, config.htlc, r.evmSwapId!);
  if (swap?.state === 'locked') {
    const sent = await backend.send(env.ethAccount(), config.htlc, ethRefundCall(r.evmSwapId!));
    await save({ counterRefundTx: sent.hash });
  } else if (swap?.state !== 'refunded') {
    return false;
  }
  await save({ stage: 'refunded', note: `the ${r.counter} came back after its locktime` });
  return true;
}

// ---- small pieces

export function unitsText(v: bigint, decimals: number): string {
  const s = v.toString().padStart(decimals + 1, '0');
  const whole = s.slice(0, s.length - decimals);
  const frac = s.slice(s.length - decimals).replace(/0+$/, '');
  return frac ? `${whole}.${frac}` : whole;
}

const encodeHex = (tx: Transaction) => toHex(encodeTransaction(tx));
const decodeHex = (hex: string) => decodeTransaction(hex);

// Amounts too small to claim or refund on their chain are refused up front.
export function checkAmounts(counter: Counter, crvn: bigint, amount: bigint): void {
  if (crvn - CRVN_SPEND_FEE < CRVN_LEAST_PAYOUT)
    throw new RangeError('the CRVN amount is too small to claim or refund');
  if (amount <= 0n) throw new RangeError(`the ${counter} amount must be positive`);
  if (counter === 'BTC' && amount < BTC_SPEND_FEE + BTC_DUST)
    throw new RangeError('the BTC amount is too small to claim or refund');
}
