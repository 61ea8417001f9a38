// Trades with a liquidity pool built from the market's firm quote: the pool's
// quoted coins and the taker's coins in, the pool's and the taker's outputs
// out, so that the taker signs exactly the give and get of the quote.
import { fromHex, toHex } from '../bytes.js';
import { ValidationError } from '../errors.js';
import { burnLock, type Lock } from '../lock.js';
import type { NetworkParams } from '../networks.js';
import type { Pst } from '../pst.js';
import { createPst, type PstNetwork } from '../pst-ops.js';
import {
  assetIdOf,
  makeTransaction,
  NATIVE_ASSET,
  normalizeIssuance,
  SEQUENCE_FINAL,
  type TxInput,
  type TxOutput,
} from '../transaction.js';
import { addAmounts, type Coin } from '../tx-builder.js';

type AmountText = string | bigint | number;

export interface QuotedCoin {
  txid: string;
  vout: number;
  asset: string;
  amount: AmountText;
}

export interface SwapQuote {
  give: { asset: string; amount: AmountText };
  want: { asset: string; amount: AmountText };
  coins: QuotedCoin[];
  valid_until: number;
}

export interface LiquidityQuote {
  kind: 'deposit' | 'withdraw';
  base: { asset: string };
  quote: { asset: string };
  amounts: { base: AmountText; quote: AmountText; shares: AmountText };
  coins?: QuotedCoin[];
  valid_until?: number;
  share?: { asset: string };
  issue?: { ticker: string; name: string; minted: AmountText };
}

const SHARE_SUPPLY = 10n ** 18n;
const SHARE_BURN = 1000n;
const NATIVE_HEX = toHex(NATIVE_ASSET);
const U64_MAX = (1n << 64n) - 1n;

function terms(detail: string): never {
  throw new ValidationError('swap-terms', detail);
}

function amountOf(v: AmountText, what: string): bigint {
  let a: bigint | undefined;
  if (typeof v === 'bigint') a = v;
  else if (typeof v === 'number' && Number.isSafeInteger(v)) a = BigInt(v);
  else if (typeof v === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(v)) a = BigInt(v);
  if (a === undefined || a < 0n || a > U64_MAX)
    throw new ValidationError('swap-decode', `${what} must be a base-unit amount`);
  return a;
}

function assetOf(hex: string, what: string): Uint8Array {
  if (typeof hex !== 'string' || !/^[0-9a-f]{64}$/.test(hex))
    throw new ValidationError('swap-decode', `${what} must be 64 lowercase hex`);
  return fromHex(hex);
}

function heightOf(v: unknown): number {
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 0 || v > 0xffffffff) {
    throw new ValidationError('swap-decode', 'valid_until must be a block height');
  }
  return v;
}

function poolCoins(coins: readonly QuotedCoin[], poolLock: Lock): { inputs: TxInput[]; spent: TxOutput[] } {
  const inputs: TxInput[] = [];
  const spent: TxOutput[] = [];
  for (const c of coins) {
    const txid = fromHex(c.txid);
    if (txid.length !== 32 || !Number.isInteger(c.vout) || c.vout < 0 || c.vout > 0xffffffff) {
      throw new ValidationError('swap-decode', 'a quoted pool coin has a bad outpoint');
    }
    inputs.push({ prevout: { txid, vout: c.vout }, sequence: SEQUENCE_FINAL });
    spent.push({
      asset: assetOf(c.asset, 'a pool coin asset'),
      amount: amountOf(c.amount, 'a pool coin amount'),
      lock: poolLock,
    });
  }
  return { inputs, spent };
}

// Totals of the taker's coins per asset, in order of first appearance.
function tally(coins: readonly Coin[]): Map<string, bigint> {
  const t = new Map<string, bigint>();
  for (const c of coins) {
    const k = toHex(c.output.asset);
    t.set(k, addAmounts(t.get(k) ?? 0n, c.output.amount));
  }
  return t;
}

function sumOf(outputs: readonly TxOutput[], asset: string): bigint {
  let s = 0n;
  for (const o of outputs) if (toHex(o.asset) === asset) s = addAmounts(s, o.amount);
  return s;
}

function short(asset: string, need: bigint): never {
  throw new ValidationError('insufficient-funds', `your coins of ${asset} do not cover ${need}`);
}

function takerInputs(coins: readonly Coin[]): { inputs: TxInput[]; spent: TxOutput[] } {
  return {
    inputs: coins.map((c) => ({ prevout: { txid: c.outpoint.txid, vout: c.outpoint.vout }, sequence: SEQUENCE_FINAL })),
    spent: coins.map((c) => c.output),
  };
}

export interface PoolSwapRequest {
  quote: SwapQuote;
  poolLock: Lock;
  takerCoins: readonly Coin[];
  receive: Lock;
  change: Lock;
  fee: bigint;
  feeFromReceive?: boolean;
  network: PstNetwork | NetworkParams;
}

export function buildPoolSwap(req: PoolSwapRequest): Pst {
  const q = req.quote;
  const giveAsset = assetOf(q.give.asset, 'give.asset');
  const wantAsset = assetOf(q.want.asset, 'want.asset');
  const giveAmount = amountOf(q.give.amount, 'give.amount');
  const wantAmount = amountOf(q.want.amount, 'want.amount');
  const fee = amountOf(req.fee, 'fee');
  const wantHex = toHex(wantAsset);
  const giveHex = toHex(giveAsset);
  if (req.feeFromReceive && wantHex !== NATIVE_HEX) {
    terms('the fee can come out of what you receive only when you receive CRVN');
  }
  const pool = poolCoins(q.coins, req.poolLock);
  if (pool.spent.some((s) => toHex(s.asset) !== wantHex)) terms('a quoted pool coin is not of the asset the pool pays');
  const poolTotal = sumOf(pool.spent, wantHex);
  if (poolTotal < wantAmount) terms('the quoted pool coins do not cover the payout');
  const taker = takerInputs(req.takerCoins);
  const have = tally(req.takerCoins);
  const received = req.feeFromReceive ? wantAmount - fee : wantAmount;
  if (received <= 0n) terms('the network fee is more than you would receive');

  const outputs: TxOutput[] = [{ asset: giveAsset, amount: giveAmount, lock: req.poolLock }];
  if (poolTotal > wantAmount) outputs.push({ asset: wantAsset, amount: poolTotal - wantAmount, lock: req.poolLock });
  outputs.push({ asset: wantAsset, amount: received, lock: req.receive });
  const nativeFee = req.feeFromReceive ? 0n : fee;
  for (const [asset, total] of have) {
    let need = 0n;
    if (asset === giveHex) need = addAmounts(need, giveAmount);
    if (asset === NATIVE_HEX) need = addAmounts(need, nativeFee);
    if (total < need) short(asset, need);
    if (total > need) outputs.push({ asset: fromHex(asset), amount: total - need, lock: req.change });
  }
  const covered = (asset: string, need: bigint) => {
    if (need > 0n && (have.get(asset) ?? 0n) < need) short(asset, need);
  };
  if (giveHex === NATIVE_HEX) covered(NATIVE_HEX, addAmounts(giveAmount, nativeFee));
  else {
    covered(giveHex, giveAmount);
    covered(NATIVE_HEX, nativeFee);
  }

  const tx = makeTransaction({
    version: 2,
    inputs: [...pool.inputs, ...taker.inputs],
    outputs,
    validUntil: heightOf(q.valid_until),
  });
  return createPst(tx, [...pool.spent, ...taker.spent], req.network as PstNetwork);
}

export interface PoolLiquidityRequest {
  quote: LiquidityQuote;
  poolLock: Lock;
  takerCoins: readonly Coin[];
  receive: Lock;
  change: Lock;
  fee: bigint;
  network: PstNetwork | NetworkParams;
}

export function buildPoolLiquidity(req: PoolLiquidityRequest): Pst {
  const q = req.quote;
  if (!q.coins || q.valid_until === undefined) terms('build from a firm quote (with takerCoins)');
  if (req.takerCoins.length === 0) terms('name your own coins');
  const fee = amountOf(req.fee, 'fee');
  const baseAsset = assetOf(q.base.asset, 'base.asset');
  const quoteAsset = assetOf(q.quote.asset, 'quote.asset');
  const baseAmount = amountOf(q.amounts.base, 'amounts.base');
  const quoteAmount = amountOf(q.amounts.quote, 'amounts.quote');
  const shares = amountOf(q.amounts.shares, 'amounts.shares');
  const pool = poolCoins(q.coins, req.poolLock);
  const taker = takerInputs(req.takerCoins);
  const inputs = [...pool.inputs, ...taker.inputs];
  const outputs: TxOutput[] = [];
  // What the taker must bring, per asset in order of first need.
  const needs = new Map<string, bigint>();
  const need = (asset: Uint8Array, amount: bigint) => {
    const k = toHex(asset);
    needs.set(k, addAmounts(needs.get(k) ?? 0n, amount));
  };
  const issuances = [];
  if (q.kind === 'deposit') {
    outputs.push({ asset: baseAsset, amount: baseAmount, lock: req.poolLock });
    outputs.push({ asset: quoteAsset, amount: quoteAmount, lock: req.poolLock });
    need(baseAsset, baseAmount);
    need(quoteAsset, quoteAmount);
    if (q.issue) {
      const minted = amountOf(q.issue.minted, 'issue.minted');
      if (minted + SHARE_BURN > SHARE_SUPPLY) terms('the first deposit mints more shares than exist');
      issuances.push(
        normalizeIssuance({
          ticker: q.issue.ticker,
          name: q.issue.name,
          decimals: 8,
          amount: SHARE_SUPPLY,
          maxSupply: SHARE_SUPPLY,
        }),
      );
      const share = assetIdOf(inputs[0]!.prevout, 0);
      outputs.push({ asset: share, amount: SHARE_SUPPLY - minted - SHARE_BURN, lock: req.poolLock });
      outputs.push({ asset: share, amount: minted, lock: req.receive });
      outputs.push({ asset: share, amount: SHARE_BURN, lock: burnLock() });
    } else {
      if (!q.share) terms('the quote names no share coin');
      const share = assetOf(q.share.asset, 'share.asset');
      const held = sumOf(pool.spent, toHex(share));
      if (held < shares) terms('the quoted share coins do not cover the shares');
      outputs.push({ asset: share, amount: shares, lock: req.receive });
      if (held > shares) outputs.push({ asset: share, amount: held - shares, lock: req.poolLock });
    }
  } else if (q.kind === 'withdraw') {
    if (!q.share) terms('this pool has no shares');
    const share = assetOf(q.share.asset, 'share.asset');
    outputs.push({ asset: share, amount: shares, lock: req.poolLock });
    need(share, shares);
    for (const [asset, amount] of [
      [baseAsset, baseAmount],
      [quoteAsset, quoteAmount],
    ] as const) {
      const held = sumOf(pool.spent, toHex(asset));
      if (held < amount) terms('the quoted pool coins do not cover the payout');
      if (amount > 0n) outputs.push({ asset, amount, lock: req.receive });
      if (held > amount) outputs.push({ asset, amount: held - amount, lock: req.poolLock });
    }
  } else {
    throw new ValidationError('swap-decode', 'kind must be deposit or withdraw');
  }
  need(NATIVE_ASSET, fee);
  const have = tally(req.takerCoins);
  for (const [asset, amount] of needs) if (amount > 0n && (have.get(asset) ?? 0n) < amount) short(asset, amount);
  for (const [asset, total] of have) {
    const n = needs.get(asset) ?? 0n;
    if (total > n) outputs.push({ asset: fromHex(asset), amount: total - n, lock: req.change });
  }
  const tx = makeTransaction({ version: 2, inputs, outputs, issuances, validUntil: heightOf(q.valid_until) });
  return createPst(tx, [...pool.spent, ...taker.spent], req.network as PstNetwork);
}

export function liquidityShareValue(
  base: bigint,
  quote: bigint,
  circulating: bigint,
  held: bigint,
): [bigint, bigint] | undefined {
  if (held <= 0n || circulating <= 0n || held > circulating) return undefined;
  return [(base * held) / circulating, (quote * held) / circulating];
}
