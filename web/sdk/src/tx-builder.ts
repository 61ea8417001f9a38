// The builder of ordinary payments, issuances, mints, freezes and clawbacks:
// it takes coins in the order the wallet offers them, lays out the outputs in
// a fixed order and pays the fee in the native coin.
import { compareBytes, toHex } from './bytes.js';
import { InsufficientFundsError } from './errors.js';
import { addressToLock } from './address.js';
import type { Lock } from './lock.js';
import { getNetwork, type NetworkParams } from './networks.js';
import {
  assetAuthorityId,
  assetControlId,
  isControlled,
  isMintable,
  issuedAssetId,
  makeTransaction,
  NATIVE_ASSET,
  normalizeIssuance,
  SEQUENCE_FINAL,
  type AssetIssuance,
  type Freeze,
  type Mint,
  type OutPoint,
  type PartialIssuance,
  type Transaction,
  type TxOutput,
} from './transaction.js';
import { estimateTxBytes, feeForBytes, U64_MAX } from './tx-size.js';

export interface Coin {
  outpoint: OutPoint;
  output: TxOutput;
}

export function coinId(c: Coin): string {
  return `${toHex(c.outpoint.txid)}:${c.outpoint.vout}`;
}

export interface Payment {
  lock?: Lock;
  address?: string;
  amount: bigint;
  asset?: Uint8Array;
}

export interface BuildRequest {
  coins: readonly Coin[];
  payments: readonly Payment[];
  change: Lock | string;
  feeRate: bigint | number;
  network?: NetworkParams | string;
  issuances?: readonly (AssetIssuance | PartialIssuance)[];
  mints?: readonly Mint[];
  freezes?: readonly Freeze[];
  clawbackCoins?: readonly Coin[];
  memo?: Uint8Array;
  version?: number;
  validUntil?: number;
  lockTime?: number;
  sequence?: number;
  issuanceFee?: bigint;
  inputBytes?: number;
}

export interface BuiltTransaction {
  tx: Transaction;
  spent: TxOutput[];
}

// A fee rate beyond this (one coin per 1,000 bytes) is a node's mistake or
// a hostile answer, never a rate to pay.
export const MAX_FEE_PER_KB = 100_000_000n;

export function checkFeeRate(rate: bigint | number): bigint {
  let r: bigint;
  if (typeof rate === 'bigint') r = rate;
  else if (Number.isSafeInteger(rate)) r = BigInt(rate);
  else throw new RangeError('fee rate must be a whole number of base units per 1000 bytes');
  if (r < 0n) throw new RangeError('fee rate must not be negative');
  if (r > MAX_FEE_PER_KB)
    throw new RangeError(`fee rate ${r} per 1000 bytes is above the ceiling of ${MAX_FEE_PER_KB}`);
  return r;
}

// Sums of amounts never leave the u64 range silently.
export function addAmounts(a: bigint, b: bigint): bigint {
  const s = a + b;
  if (s > U64_MAX) throw new RangeError('amount total exceeds 2^64 - 1');
  return s;
}

export function resolveLock(target: Lock | string, network: NetworkParams | string | undefined): Lock {
  if (typeof target !== 'string') return target;
  if (network === undefined) throw new RangeError('network is required to decode addresses');
  return addressToLock(target, getNetwork(network));
}

function isNative(asset: Uint8Array): boolean {
  return compareBytes(asset, NATIVE_ASSET) === 0;
}

function shortAsset(asset: Uint8Array): string {
  return `${toHex(asset).slice(0, 12)}\u2026`;
}

export function buildTransaction(req: BuildRequest): BuiltTransaction {
  const network = req.network === undefined ? undefined : getNetwork(req.network);
  const change = resolveLock(req.change, network);
  const feeRate = checkFeeRate(req.feeRate);
  const payments = req.payments.map((p) => {
    let lock: Lock;
    if (p.lock) lock = p.lock;
    else if (p.address !== undefined) lock = resolveLock(p.address, network);
    else throw new RangeError('payment needs a lock or an address');
    if (!(typeof p.amount === 'bigint') || p.amount <= 0n || p.amount > U64_MAX) {
      throw new RangeError('payment amounts must be positive');
    }
    return { lock, amount: p.amount, asset: p.asset ?? NATIVE_ASSET };
  });
  const issuances = (req.issuances ?? []).map((i) => normalizeIssuance(i));
  const mints = req.mints ?? [];
  const freezes = req.freezes ?? [];
  const clawbackCoins = req.clawbackCoins ?? [];
  const version = req.version ?? (req.validUntil ? 2 : 1);
  let issuanceFee = req.issuanceFee ?? 0n;
  if (req.issuanceFee === undefined && issuances.length > 0 && network) issuanceFee = network.assetIssuanceFee;

  // Needs, in order of first appearance.
  const needs = new Map<string, { asset: Uint8Array; amount: bigint }>();
  const need = (asset: Uint8Array, amount: bigint) => {
    const key = toHex(asset);
    const cur = needs.get(key);
    if (cur) cur.amount = addAmounts(cur.amount, amount);
    else needs.set(key, { asset, amount });
  };
  for (const p of payments) need(p.asset, p.amount);
  for (const m of mints) need(assetAuthorityId(m.asset), 1n);
  const controlled = new Map<string, Uint8Array>();
  for (const a of [...freezes.map((f) => f.asset), ...clawbackCoins.map((c) => c.output.asset)])
    controlled.set(toHex(a), a);
  const controlTokens = [...controlled.values()].sort(compareBytes).map(assetControlId);
  for (const t of controlTokens) need(t, 1n);

  const outputs: TxOutput[] = payments.map((p) => ({ asset: p.asset, amount: p.amount, lock: p.lock }));
  for (const m of mints) {
    outputs.push({ asset: assetAuthorityId(m.asset), amount: 1n, lock: change });
    outputs.push({ asset: m.asset, amount: m.amount, lock: change });
  }
  for (const t of controlTokens) outputs.push({ asset: t, amount: 1n, lock: change });

  const inputs: Coin[] = [...clawbackCoins];
  const used = new Set(inputs.map(coinId));
  const clawed = new Map<string, { asset: Uint8Array; amount: bigint }>();
  for (const c of clawbackCoins) {
    const key = toHex(c.output.asset);
    const cur = clawed.get(key);
    if (cur) cur.amount = addAmounts(cur.amount, c.output.amount);
    else clawed.set(key, { asset: c.output.asset, amount: c.output.amount });
  }
  for (const c of clawed.values()) outputs.push({ asset: c.asset, amount: c.amount, lock: change });

  for (const n of needs.values()) {
    if (isNative(n.asset)) continue;
    let total = 0n;
    for (const c of req.coins) {
      if (total >= n.amount) break;
      if (used.has(coinId(c)) || compareBytes(c.output.asset, n.asset) !== 0) continue;
      used.add(coinId(c));
      inputs.push(c);
      total = addAmounts(total, c.output.amount);
    }
    if (total < n.amount) {
      throw new InsufficientFundsError(`asset ${shortAsset(n.asset)}: have ${total}, need ${n.amount}`, toHex(n.asset));
    }
    if (total > n.amount) outputs.push({ asset: n.asset, amount: total - n.amount, lock: change });
  }

  const x = needs.get(toHex(NATIVE_ASSET))?.amount ?? 0n;
  const k = clawbackCoins.length;
  let b = 0;
  for (const i of issuances) b += 1 + (isMintable(i) ? 1 : 0) + (isControlled(i) ? 1 : 0);
  const candidates = req.coins.filter((c) => isNative(c.output.asset) && !used.has(coinId(c)));
  const memoLength = req.memo?.length ?? 0;
  const estimateOptions = {
    issuances: issuances.length,
    mints: mints.length,
    memo: memoLength,
    freezes: freezes.length,
    clawbackInputs: k,
    ...(req.inputBytes !== undefined ? { inputBytes: req.inputBytes } : {}),
  };
  const issuanceTotal = issuanceFee * BigInt(issuances.length);
  let taken = 0n;
  let fee = 0n;
  let next = 0;
  for (;;) {
    const n = inputs.length;
    let size = estimateTxBytes(n - k, outputs.length + 1 + b, estimateOptions);
    if (version >= 2) size += 4;
    fee = feeForBytes(size, feeRate);
    if (issuanceTotal > fee) fee = issuanceTotal;
    if (n > k && taken >= x + fee) break;
    const c = candidates[next++];
    if (!c) throw new InsufficientFundsError(`CRVN: have ${taken}, need ${x + fee}`, toHex(NATIVE_ASSET));
    inputs.push(c);
    taken = addAmounts(taken, c.output.amount);
  }
  const nativeChange = taken - x - fee;
  if (nativeChange > 0n) outputs.push({ asset: NATIVE_ASSET, amount: nativeChange, lock: change });

  const sequence = req.sequence ?? SEQUENCE_FINAL;
  const tx = makeTransaction({
    version,
    inputs: inputs.map((c) => ({ prevout: { txid: c.outpoint.txid, vout: c.outpoint.vout }, sequence })),
    outputs,
    issuances,
    mints: [...mints],
    freezes: [...freezes],
    clawbacks: clawbackCoins.map((_, i) => i),
    memo: req.memo ?? new Uint8Array(),
    lockTime: req.lockTime ?? 0,
    validUntil: req.validUntil ?? 0,
  });
  issuances.forEach((iss, i) => {
    const asset = issuedAssetId(tx, i);
    if (iss.amount !== 0n) tx.outputs.push({ asset, amount: iss.amount, lock: change });
    if (isMintable(iss)) tx.outputs.push({ asset: assetAuthorityId(asset), amount: 1n, lock: change });
    if (isControlled(iss)) tx.outputs.push({ asset: assetControlId(asset), amount: 1n, lock: change });
  });
  return { tx, spent: inputs.map((c) => c.output) };
}
