// What recallable payments and protections share: block counts from days,
// fee rates, the coins at a guarded address, building a spend of guarded
// coins, and recording it as a prepared transaction: the person sees its
// preview, and only the send's confirmation signs it, with the wallet's keys
// for the guards it names.
import { addressToLock, lockToAddress } from '../../../sdk/src/address.js';
import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import type { Client } from '../../../sdk/src/http.js';
import { checkGuardWitness, type GuardContext } from '../../../sdk/src/guard-eval.js';
import type { PreimageMap } from '../../../sdk/src/guard-markers.js';
import { delegatedLock, encodeGuard, guardLock, guardAddrLocks, type Guard } from '../../../sdk/src/guard-nodes.js';
import { guardWitnessTemplate, satisfyGuard } from '../../../sdk/src/guard-satisfy.js';
import { TX_CONTEXT } from '../../../sdk/src/keys.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { LockKind, lockEquals, pubkeyHashLock, type Lock } from '../../../sdk/src/lock.js';
import { NETWORKS } from '../../../sdk/src/networks.js';
import { getAddressUtxos, getChain } from '../../../sdk/src/node-client.js';
import { signingContext } from '../../../sdk/src/sighash.js';
import {
  makeTransaction,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
  type OutPoint,
  type Transaction,
  type TxOutput,
} from '../../../sdk/src/transaction.js';
import { estimateTxBytes, fallbackInputBytes, feeForBytes, guardInputBytes } from '../../../sdk/src/tx-size.js';

import { fallbackGuards, lockKey, refKey } from '../chain/addresses.js';
import { requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import type { Preview } from '../send/preview.js';
import { nodeFeeRate, previewTransaction, record, type PreparedTx } from '../send/send.js';

export const MAX_BLOCKS = 65_535;
export const NATIVE_HEX = '0'.repeat(64);
const TXID = /^[0-9a-f]{64}$/;

// A transaction id from a caller or a pasted text, checked before it goes
// into a request path.
export function checkTxidInput(txid: unknown): string {
  if (typeof txid !== 'string' || !TXID.test(txid)) {
    throw new RangeError('a transaction id is 64 lower-case hex characters');
  }
  return txid;
}

export function targetSpacing(ctx: WalletContext): number {
  return NETWORKS[state(ctx).network].targetSpacing;
}

export function blocksFor(ctx: WalletContext, days: number): number {
  if (typeof days !== 'number' || !Number.isFinite(days) || days < 0)
    throw new RangeError('days must be a number of 0 or more');
  const blocks = Math.round((days * 86_400) / targetSpacing(ctx));
  return Math.min(MAX_BLOCKS, Math.max(1, blocks));
}

export function feeRateOf(ctx: WalletContext, client: Client, explicit?: bigint | number): Promise<bigint> {
  return nodeFeeRate(ctx, client, explicit);
}

// Any address of the current network; refusals name the text as typed.
export function networkLock(ctx: WalletContext, text: string): Lock {
  const net = state(ctx).network;
  const clean = String(text).trim();
  try {
    return addressToLock(clean, net);
  } catch (e) {
    throw new WalletError('invalid-address', `not a ${net} address: ${clean}`, e);
  }
}

export function plainLock(ctx: WalletContext, text: string, role: string): Lock {
  const net = state(ctx).network;
  let lock: Lock;
  try {
    lock = addressToLock(String(text).trim(), net);
  } catch (e) {
    throw new WalletError('invalid-address', `${role}: not a ${net} address`, e);
  }
  if (lock.kind !== LockKind.PUBKEY_HASH && lock.kind !== LockKind.MULTISIG_HASH) {
    throw new WalletError('invalid-address', `${role} must be an ordinary address`);
  }
  return lock;
}

export function addressOfLock(ctx: WalletContext, lock: Lock): string {
  return lockToAddress(lock, state(ctx).network);
}

export interface HeldCoinOf {
  outpoint: OutPoint;
  output: TxOutput;
  height?: number;
}

// The native, mature coins at an address that no mempool transaction spends,
// each carrying the address's own lock.
export async function guardCoins(client: Client, address: string, lock: Lock): Promise<HeldCoinOf[]> {
  const list = await getAddressUtxos(client, { address });
  const out: HeldCoinOf[] = [];
  for (const u of list.utxos) {
    if (u.asset !== NATIVE_HEX || u.spent_in_mempool || u.mature === false || !TXID.test(u.txid)) continue;
    out.push({
      outpoint: { txid: fromHex(u.txid), vout: u.vout },
      output: { asset: NATIVE_ASSET.slice(), amount: u.amount, lock },
      ...(typeof u.height === 'number' && u.height > 0 ? { height: u.height } : {}),
    });
  }
  return out;
}

// At most `limit` of the calls it wraps run at once; the others wait their turn.
export function requestGate(limit: number): <T>(fn: () => Promise<T>) => Promise<T> {
  let active = 0;
  const waiting: Array<() => void> = [];
  return async <T>(fn: () => Promise<T>): Promise<T> => {
    while (active >= limit) await new Promise<void>((resolve) => waiting.push(resolve));
    active++;
    try {
      return await fn();
    } finally {
      active--;
      waiting.shift()?.();
    }
  };
}

export const sumCoins = (coins: readonly { output: TxOutput }[]): bigint =>
  coins.reduce((s, c) => s + c.output.amount, 0n);

// The account's last synchronised tip, else the node's chain height.
export function syncedTip(ctx: WalletContext, account: number): number | undefined {
  const last = ctx.lastResults.get(`${state(ctx).network}|${account}`) as { tipHeight?: unknown } | undefined;
  return typeof last?.tipHeight === 'number' ? last.tipHeight : undefined;
}

export async function tipOrChain(ctx: WalletContext, client: Client, account: number): Promise<number> {
  return syncedTip(ctx, account) ?? (await getChain(client)).height;
}

// ---- building

export interface SpendCoin extends HeldCoinOf {
  // The guard of a kind-16 or kind-18 coin; none for a plain coin of the wallet.
  guard?: Guard;
}

export interface SpendShape {
  coins: readonly SpendCoin[];
  outputs: readonly TxOutput[];
  version?: number;
  sequence?: number;
  lockTime?: number;
  validUntil?: number;
  memo?: Uint8Array;
  // Preimages the witnesses will reveal (deadline and window markers).
  preimages?: number;
}

export function committedLock(guard: Guard, kind: number): Lock {
  return kind === 18 ? delegatedLock(guard) : guardLock(guard);
}

// Bytes a spend will take once signed: each guarded input by its guard and
// witness template, each plain input as a single-key input.
export function spendBytes(shape: SpendShape): number {
  let bytes = estimateTxBytes(0, shape.outputs.length, { memo: shape.memo?.length ?? 0 }) + 8;
  bytes += 34 * (shape.preimages ?? 0) * shape.coins.filter((c) => c.guard).length;
  for (const c of shape.coins) {
    if (c.guard) bytes += guardInputBytes(encodeGuard(c.guard).length, guardWitnessTemplate(c.guard).length);
    else if (c.output.lock.kind === 16) bytes += fallbackInputBytes();
    else bytes += estimateTxBytes(1, 0) - estimateTxBytes(0, 0);
  }
  return bytes;
}

export function buildSpend(shape: SpendShape): { tx: Transaction; spent: TxOutput[] } {
  for (const c of shape.coins) {
    if (c.guard && !lockEquals(c.output.lock, committedLock(c.guard, c.output.lock.kind))) {
      throw new RangeError('a coin does not match its guard');
    }
  }
  const v2 = (shape.version ?? 1) >= 2 || shape.sequence !== undefined || shape.validUntil !== undefined;
  const tx = makeTransaction({
    version: v2 ? 2 : 1,
    inputs: shape.coins.map((c) => ({
      prevout: { txid: c.outpoint.txid.slice(), vout: c.outpoint.vout },
      sequence: shape.sequence ?? SEQUENCE_FINAL,
    })),
    outputs: shape.outputs.map((o) => ({ asset: o.asset.slice(), amount: o.amount, lock: o.lock })),
    lockTime: shape.lockTime ?? 0,
    validUntil: v2 ? (shape.validUntil ?? 0) : 0,
    ...(shape.memo ? { memo: shape.memo.slice() } : {}),
  });
  return { tx, spent: shape.coins.map((c) => c.output) };
}

// Everything in the coins to one lock, less the fee: built once paying one
// unit to learn the fee, then again with the rest.
export function sweepTo(
  shape: Omit<SpendShape, 'outputs'>,
  to: Lock,
  feeRate: bigint,
  tooSmall: string,
): { tx: Transaction; spent: TxOutput[]; fee: bigint } {
  const total = sumCoins(shape.coins);
  const probe = { ...shape, outputs: [{ asset: NATIVE_ASSET.slice(), amount: 1n, lock: to }] };
  const fee = feeForBytes(spendBytes(probe), feeRate);
  if (total <= fee) throw new WalletError('invalid-amount', tooSmall);
  const built = buildSpend({ ...shape, outputs: [{ asset: NATIVE_ASSET.slice(), amount: total - fee, lock: to }] });
  return { ...built, fee };
}

// ---- prepared spends

// What a guarded spend needs at signing time beyond the wallet's own keys;
// kept on the prepared entry, which sending hands back to `signGuardEntry`.
export interface GuardSign {
  guards: Guard[];
  extraKeys?: SigningKey[];
  preimages?: PreimageMap;
  delayRecipients?: Guard[];
  delegateChildren?: Guard[];
}

// The send's preview, with names for inputs it cannot name itself.
export type GuardPreview = Preview & { inputNames?: Record<number, string> };

export function randomHexId(bytes = 16): string {
  const b = new Uint8Array(bytes);
  crypto.getRandomValues(b);
  return toHex(b);
}

export async function recordGuardSpend(
  ctx: WalletContext,
  o: {
    kind: string;
    account: number;
    tx: Transaction;
    spent: TxOutput[];
    change: readonly Lock[];
    changeIndex?: number;
    sign: GuardSign;
    // Names for spent locks, by lock key, that the preview shows by input.
    inputNames?: Record<string, string>;
  },
): Promise<PreparedTx> {
  const preview: GuardPreview = await previewTransaction(ctx, o.tx, o.spent, {
    account: o.account,
    changeLocks: new Set(o.change.map(lockKey)),
  });
  if (o.inputNames) {
    const names: Record<number, string> = {};
    o.spent.forEach((out, i) => {
      const name = o.inputNames![lockKey(out.lock)];
      if (name !== undefined) names[i] = name;
    });
    preview.inputNames = names;
  }
  return record(ctx, {
    kind: o.kind,
    account: o.account,
    preview,
    tx: o.tx,
    spent: o.spent,
    guards: o.sign.guards,
    ...(o.changeIndex !== undefined ? { changeIndex: o.changeIndex } : {}),
    protect: o.sign,
  });
}

export function isGuardSign(v: unknown): v is GuardSign {
  return typeof v === 'object' && v !== null && Array.isArray((v as GuardSign).guards);
}

// Sending signs entries it does not know through this: guarded spends of
// recalls, claims and protections are signed here, anything else goes on to
// the handler that was there before.
export function installGuardSigning(ctx: WalletContext): void {
  const ext = extensions(ctx);
  const before = ext.signOther;
  ext.signOther = async (entry, tx, spent) => {
    const sign = entry['protect'];
    if (isGuardSign(sign)) return signGuardEntry(ctx, sign, tx, spent);
    return before?.(entry, tx, spent);
  };
}

export function signGuardEntry(ctx: WalletContext, sign: GuardSign, tx: Transaction, spent: TxOutput[]): Transaction {
  requireUnlocked(ctx);
  const parties = sign.guards.flatMap((g) => guardAddrLocks(g));
  const keys = [...ownKeysFor(ctx, [...parties, ...spent.map((o) => o.lock)]), ...(sign.extraKeys ?? [])];
  const guards = [...sign.guards, ...fallbackGuards(ctx, spent)];
  return signSpend(tx, spent, guards, keys, state(ctx).network, {
    ...(sign.preimages ? { preimages: sign.preimages } : {}),
    ...(sign.delayRecipients ? { delayRecipients: sign.delayRecipients } : {}),
    ...(sign.delegateChildren ? { delegateChildren: sign.delegateChildren } : {}),
  });
}

// The wallet's keys for the plain locks a spend names: spent plain coins and
// the parties of its guards.
export function ownKeysFor(ctx: WalletContext, locks: readonly Lock[]): SigningKey[] {
  const out: SigningKey[] = [];
  const seen = new Set<string>();
  for (const l of locks) {
    const k = lockKey(l);
    const ref = ctx.lockIndex.get(k);
    if (!ref || ref.payrecv || seen.has(k)) continue;
    seen.add(k);
    const key = refKey(ctx, { ...ref, fallback: undefined } as typeof ref);
    if (lockEquals(pubkeyHashLock(key), l)) out.push(key);
  }
  return out;
}

// Signs every input: guarded ones through their guard (deadlines enforced, so
// that a branch the network would refuse is never signed), plain ones by key.
export function signSpend(
  tx: Transaction,
  spent: readonly TxOutput[],
  guards: readonly Guard[],
  keys: readonly SigningKey[],
  network: string,
  inputs: { preimages?: PreimageMap; delayRecipients?: Guard[]; delegateChildren?: Guard[] } = {},
): Transaction {
  const witnesses = tx.inputs.map((_input, n) => {
    const gctx: GuardContext = { ...signingContext(tx, n, spent, network), deadlines: true };
    const { lock, sighash } = gctx;
    if (lock.kind === 16 || lock.kind === 18) {
      const guard = guards.find((g) => lockEquals(committedLock(g, lock.kind), lock));
      if (!guard) throw new WalletError('nothing-to-sign', `no guard for input ${n}`);
      const w = satisfyGuard(guard, keys, gctx, {
        ...(inputs.preimages ? { preimages: inputs.preimages } : {}),
        ...(inputs.delayRecipients ? { delayRecipients: inputs.delayRecipients } : {}),
        ...(inputs.delegateChildren ? { delegateChildren: inputs.delegateChildren } : {}),
      });
      checkGuardWitness(lock, w, gctx);
      return w;
    }
    const key = keys.find((k) => lockEquals(pubkeyHashLock(k), lock));
    if (!key) throw new WalletError('nothing-to-sign', `no key for input ${n}`);
    return [key.publicKeyBytes.slice(), key.sign(sighash, TX_CONTEXT)];
  });
  return makeTransaction({ ...tx, witnesses });
}
