// The description of a transaction before it is signed: what it moves, to
// whom, for what fee, and every warning a person should read first. It
// reads only the transaction, its spent outputs and a context, so it serves
// the wallet's own payments and transactions from elsewhere alike.
import { addressOrUndefined, addressToLock } from '../../../sdk/src/address.js';
import { toHex } from '../../../sdk/src/bytes.js';
import type { Client } from '../../../sdk/src/http.js';
import {
  decodePublicKey,
  encodePublicKey,
  publicKeyLength,
  signatureLength,
  DEFAULT_SCHEME,
  isKnownScheme,
  type SchemeId,
} from '../../../sdk/src/keys.js';
import { decodeMultisig, lockKindName, pubkeyHashLock, LockKind, type Lock } from '../../../sdk/src/lock.js';
import { NETWORKS, type NetworkName } from '../../../sdk/src/networks.js';
import { decodePolicy, policyKeys, relativeLockBlocks, type PolicyNode } from '../../../sdk/src/policy.js';
import type { Pst } from '../../../sdk/src/pst.js';
import { getChain, getFees } from '../../../sdk/src/node-client.js';
import {
  computeTxid,
  encodeTransaction,
  issuedAssetId,
  type Transaction,
  type TxOutput,
} from '../../../sdk/src/transaction.js';
import { feeForBytes } from '../../../sdk/src/tx-size.js';
import { decodeRecallable } from '../../../sdk/src/recall.js';
import { intentHash, intentText, transactionIntent, type TransactionIntent } from '../../../sdk/src/intents.js';
import {
  decodeCoolingSpend,
  decodeDelivery,
  decodeEscrow,
  decodeHold,
  decodeRecovery,
  decodeSubscription,
} from '../../../sdk/src/contracts/index.js';

import { lockKey } from '../chain/addresses.js';
import { NATIVE_HEX } from '../chain/coins.js';
import { state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { limited } from '../base/helpers.js';
import type { Warning } from '../base/records.js';
import { lastResultOf } from '../chain/sync.js';

export type { Warning } from '../base/records.js';

export interface PreviewContext {
  network: NetworkName;
  pst?: Pst;
  assetInfo?: Record<string, { ticker: string | null; decimals: number }>;
  knownLocks?: Record<string, string>;
  knownRecipients?: ReadonlySet<string>;
  changeLocks?: ReadonlySet<string>;
  frozenRecipients?: ReadonlySet<string>;
  size?: number;
  feeRateEstimate?: bigint;
  balances?: Record<string, bigint>;
  frozenAssets?: ReadonlySet<string>;
  tipHeight?: number;
  // Whether an encoded public key is one of the wallet's.
  isOwnKey?: (publicKey: Uint8Array) => boolean;
  // Policy texts of outputs that contract readers recognised, by index.
  contractPolicies?: Record<number, string>;
  // The name of another account of this wallet that a lock belongs to: an
  // output there is money moved, shown as a recipient with the account's name.
  otherAccount?: (key: string) => string | undefined;
}

export interface PreviewInput {
  index: number;
  asset: string;
  amount: bigint;
  lockKind: string;
  address?: string;
  own: boolean;
  cosign: boolean;
  clawback: boolean;
}

export interface PreviewOutput {
  index: number;
  asset: string;
  ticker?: string | null;
  decimals?: number;
  amount: bigint;
  lockKind: string;
  address?: string;
  policy?: string;
  firstTime?: boolean;
  // Another account of this wallet receives it: its name.
  account?: string;
}

export interface PreviewAsset {
  asset: string;
  ticker?: string | null;
  decimals?: number;
  net: bigint;
  sent: bigint;
}

export interface Preview {
  txid: string;
  version: number;
  size: number;
  fee: bigint;
  feeRate: bigint;
  feeEstimate?: bigint;
  netChanges: Record<string, bigint>;
  assets: PreviewAsset[];
  inputs: PreviewInput[];
  recipients: PreviewOutput[];
  change: PreviewOutput[];
  expiry: { validUntil: number; blocksLeft?: number } | null;
  lockTime: number;
  relativeLocks: Array<{ input: number; blocks: number }>;
  issuerActions: Array<Record<string, unknown>>;
  memo?: string;
  intent?: { hash: string; short: string; lines: string[]; structured: TransactionIntent };
  recall?: {
    output: number;
    marker: number;
    blocks: number;
    sender?: string;
    recipient?: string;
    ownSender: boolean;
    ownRecipient: boolean;
  };
  warnings: Warning[];
}

export const HIGH_FEE_FACTOR = 2n;
// A fee above this share of what is paid away is worth a second look,
// whatever the node's estimate.
export const FEE_SHARE_PERCENT = 10n;
export const EXPIRY_WARN_BLOCKS = 6;
// A fee above this multiple of the network's relay minimum is worth a second
// look whatever the node estimates: the anchor no node answer can move.
export const HIGH_FEE_RELAY_MULTIPLE = 25n;
// The largest transaction the nodes take, in bytes.
export const MAX_TX_BYTES = 2_097_152;

const ELLIPSIS = '\u2026';

export function describePolicy(p: PolicyNode): string {
  switch (p.type) {
    case 'key':
      return `key(${toHex(p.key.raw).slice(0, 8)}${ELLIPSIS})`;
    case 'multi':
      return `${p.m}-of-${p.keys.length} multisig`;
    case 'after':
      return `after height ${p.height}`;
    case 'older':
      return `${p.blocks} blocks after funding`;
    case 'sha3':
      return `hashlock(${toHex(p.digest).slice(0, 8)}${ELLIPSIS})`;
    case 'sha256':
      return `sha256 hashlock(${toHex(p.digest).slice(0, 8)}${ELLIPSIS})`;
    case 'and':
      return `(${describePolicy(p.left)} AND ${describePolicy(p.right)})`;
    case 'or':
      return `(${describePolicy(p.left)} OR ${describePolicy(p.right)})`;
    case 'thresh':
      return `${p.k} of [${p.subs.map(describePolicy).join(', ')}]`;
  }
}

// The description of redeem data, or nothing when it does not decode.
export function describeRedeem(lock: Lock, redeem: Uint8Array | undefined): string | undefined {
  if (!redeem || redeem.length === 0) return undefined;
  try {
    if (lock.kind === LockKind.MULTISIG_HASH) {
      const ms = decodeMultisig(redeem);
      return `${ms.m}-of-${ms.keys.length} multisig`;
    }
    if (lock.kind === LockKind.POLICY) return describePolicy(decodePolicy(redeem));
  } catch {
    return undefined;
  }
  return undefined;
}

function keySlots(p: PolicyNode): number {
  switch (p.type) {
    case 'key':
      return 1;
    case 'multi':
      return p.m;
    case 'and':
    case 'or':
      return keySlots(p.left) + keySlots(p.right);
    case 'thresh':
      return p.subs.reduce((n, s) => n + keySlots(s), 0);
    default:
      return 0;
  }
}

const v = (n: number) => (n < 253 ? 1 : n <= 65_535 ? 3 : 5);

function schemeOf(id: number | undefined): SchemeId {
  return id !== undefined && isKnownScheme(id) ? id : DEFAULT_SCHEME;
}

export function estimateTxSize(tx: Transaction, spent: readonly TxOutput[], pst?: Pst): number {
  if (tx.inputs.length > 0 && tx.witnesses.length === tx.inputs.length && tx.witnesses.every((w) => w.length > 0)) {
    return encodeTransaction(tx, { witness: true }).length;
  }
  const bare =
    encodeTransaction({ ...tx, witnesses: tx.inputs.map(() => []) }, { witness: true }).length - tx.inputs.length;
  const clawback = new Set(tx.clawbacks);
  const dpk = publicKeyLength(DEFAULT_SCHEME);
  const dsig = signatureLength(DEFAULT_SCHEME);
  const fallback = 5 + dpk + 3 + dsig;
  let extra = 0;
  tx.inputs.forEach((_in, i) => {
    if (clawback.has(i)) {
      extra += 1;
      return;
    }
    const lock = spent[i]?.lock;
    const redeem = pst?.inputs[i]?.redeem;
    if (!lock) {
      extra += fallback;
      return;
    }
    if (lock.kind === LockKind.PUBKEY_HASH) {
      const s = schemeOf(lock.payload[0]);
      const pk = publicKeyLength(s);
      const sig = signatureLength(s);
      extra += 1 + v(1 + pk) + 1 + pk + v(sig) + sig;
      return;
    }
    try {
      if (lock.kind === LockKind.MULTISIG_HASH && redeem && redeem.length > 0) {
        const ms = decodeMultisig(redeem);
        const n = ms.keys.length;
        const t = Math.max(...ms.keys.map((k) => signatureLength(schemeOf(k.scheme))));
        extra += v(1 + n) + v(redeem.length) + redeem.length + ms.m * (v(t) + t) + (n - ms.m);
        return;
      }
      if (lock.kind === LockKind.POLICY && redeem && redeem.length > 0) {
        const k = keySlots(decodePolicy(redeem));
        extra += 3 + v(redeem.length) + redeem.length + k * (3 + dsig) + 64;
        return;
      }
    } catch {
      // redeem data that does not decode counts as unknown
    }
    extra += fallback;
  });
  return bare + extra;
}

function quietly<T>(read: () => T | undefined): T | undefined {
  try {
    return read();
  } catch {
    return undefined;
  }
}

// The outputs of known contracts in a transaction, each with what it means
// for whoever is paid by it.
export function contractPolicies(tx: Transaction): Record<number, string> {
  const out: Record<number, string> = {};
  const recall = quietly(() => decodeRecallable(tx));
  if (recall) out[recall.vout] = `recallable for ${recall.blocks} blocks, then the recipient's`;
  const escrow = quietly(() => decodeEscrow(tx));
  if (escrow) {
    out[escrow.vout] =
      `buyer protection: the seller's from block ${escrow.deadline + 1}; refundable until then${escrow.arbiter ? ', or by the arbiter' : ''}`;
  }
  const hold = quietly(() => decodeHold(tx));
  if (hold) out[hold.vout] = `held for ${hold.blocks} blocks (the sender's guardian may stop it), then the payee's`;
  const recovery = quietly(() => decodeRecovery(tx));
  if (recovery)
    out[recovery.vout] = `recovery move: the new address's after ${recovery.blocks} blocks, unless the owner cancels`;
  const delivery = quietly(() => decodeDelivery(tx));
  if (delivery)
    out[delivery.vout] =
      `pay on delivery: the seller's on revealing the key by block ${delivery.deadline}, else refunded`;
  const sub = quietly(() => decodeSubscription(tx));
  if (sub) {
    for (const p of sub.periods) {
      out[p.vout] =
        `subscription period ${p.index + 1} of ${sub.periods.length}: the merchant may collect it in blocks ${p.starts}\u2013${p.starts + sub.window}; ` +
        `you can cancel it until block ${p.starts - 1}`;
    }
  }
  const cooling = quietly(() => decodeCoolingSpend(tx));
  if (cooling)
    out[cooling.vout] =
      `cooling-off spend: the payee's after ${cooling.blocks} blocks, unless you${cooling.canceller ? ' or your canceller' : ''} stop it`;
  return out;
}

function memoText(memo: Uint8Array): string | undefined {
  if (memo.length === 0) return undefined;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(memo);
  } catch {
    return `0x${toHex(memo)}`;
  }
}

export type OwnLocks = ReadonlySet<string> | ((lockKey: string) => boolean);

// What every part of a preview reads, and the running totals the inputs and
// outputs add to: per asset, the account's net change and what leaves it.
interface Reading {
  tx: Transaction;
  spent: readonly TxOutput[];
  context: PreviewContext;
  network: NetworkName;
  isOwn: (lockKey: string) => boolean;
  isOwnKey: (publicKey: Uint8Array) => boolean;
  label: (asset: string) => { ticker: string | null; decimals: number } | undefined;
  net: Map<string, bigint>;
  sentBy: Map<string, bigint>;
  warnings: Warning[];
}

// Every asset the transaction moves, counted from zero.
function seen(r: Reading, asset: string): void {
  if (!r.net.has(asset)) r.net.set(asset, 0n);
  if (!r.sentBy.has(asset)) r.sentBy.set(asset, 0n);
}

export function buildPreview(
  tx: Transaction,
  spent: readonly TxOutput[],
  own: OwnLocks,
  context: PreviewContext,
): Preview {
  if (spent.length !== tx.inputs.length) throw new RangeError('spent outputs must match the inputs');
  const r: Reading = {
    tx,
    spent,
    context,
    network: context.network,
    isOwn: typeof own === 'function' ? own : (k: string) => own.has(k),
    isOwnKey: context.isOwnKey ?? (() => false),
    label: (asset: string) => (asset === NATIVE_HEX ? { ticker: 'CRVN', decimals: 8 } : context.assetInfo?.[asset]),
    net: new Map(),
    sentBy: new Map(),
    warnings: [],
  };
  const recallable = quietly(() => decodeRecallable(tx));
  // The order of the parts is the order of their warnings.
  const inputs = previewInputs(r);
  const { recipients, change } = previewOutputs(r);
  const fees = previewFee(r);
  const assets = previewAssets(r);
  warnFirstTime(r, recipients);
  const expiry = previewExpiry(r);
  const memo = memoText(recallable ? recallable.memo : tx.memo);
  const recall = recallable ? previewRecall(r, recallable) : undefined;
  const intent = previewIntent(r);
  const netChanges: Record<string, bigint> = {};
  for (const [a, n] of r.net) netChanges[a] = n;
  return {
    txid: toHex(computeTxid(tx)),
    version: tx.version,
    ...fees,
    netChanges,
    assets,
    inputs,
    recipients,
    change,
    expiry,
    lockTime: tx.lockTime,
    relativeLocks: relativeLocksOf(tx),
    issuerActions: issuerActionsOf(r, inputs),
    ...(memo !== undefined ? { memo } : {}),
    ...(intent ? { intent } : {}),
    ...(recall ? { recall } : {}),
    warnings: r.warnings,
  };
}

// The inputs, with the account's spends taken off its totals; an input of
// someone else's that this wallet co-signs is marked.
function previewInputs(r: Reading): PreviewInput[] {
  const clawbacks = new Set(r.tx.clawbacks);
  return r.spent.map((o, index) => {
    const asset = toHex(o.asset);
    seen(r, asset);
    const key = lockKey(o.lock);
    const mine = r.isOwn(key);
    if (mine) r.net.set(asset, r.net.get(asset)! - o.amount);
    const address = addressOrUndefined(o.lock, r.network);
    const pin = r.context.pst?.inputs[index];
    let cosign = false;
    if (!mine) {
      const keys: Uint8Array[] = (pin?.origins ?? []).map((x) => x.pubkey);
      try {
        if (pin?.redeem?.length && o.lock.kind === LockKind.MULTISIG_HASH)
          keys.push(...decodeMultisig(pin.redeem).keys.map(encodePublicKey));
        if (pin?.redeem?.length && o.lock.kind === LockKind.POLICY)
          keys.push(...policyKeys(decodePolicy(pin.redeem)).map(encodePublicKey));
      } catch {
        // undecodable redeem data names no keys
      }
      cosign = keys.some((k) => safeOwnKey(r.isOwnKey, k));
    }
    return {
      index,
      asset,
      amount: o.amount,
      lockKind: lockKindName(o.lock.kind),
      ...(address !== undefined ? { address } : {}),
      own: mine,
      cosign,
      clawback: clawbacks.has(index),
    };
  });
}

// The outputs split into the account's change and what it pays, each
// payment with what is known of its lock and the warnings it calls for.
function previewOutputs(r: Reading): { recipients: PreviewOutput[]; change: PreviewOutput[] } {
  const { tx, context } = r;
  const contracts = context.contractPolicies ?? contractPolicies(tx);
  const recipients: PreviewOutput[] = [];
  const change: PreviewOutput[] = [];
  tx.outputs.forEach((o, index) => {
    const asset = toHex(o.asset);
    seen(r, asset);
    const key = lockKey(o.lock);
    const address = addressOrUndefined(o.lock, r.network);
    const l = r.label(asset);
    const base: PreviewOutput = {
      index,
      asset,
      ...(l ? { ticker: l.ticker, decimals: l.decimals } : {}),
      amount: o.amount,
      lockKind: lockKindName(o.lock.kind),
      ...(address !== undefined ? { address } : {}),
    };
    const toAccount = context.otherAccount?.(key);
    if (toAccount !== undefined) {
      r.sentBy.set(asset, r.sentBy.get(asset)! + o.amount);
      recipients.push({ ...base, account: toAccount });
      return;
    }
    if (r.isOwn(key)) {
      r.net.set(asset, r.net.get(asset)! + o.amount);
      change.push(base);
      return;
    }
    r.sentBy.set(asset, r.sentBy.get(asset)! + o.amount);
    const pout = context.pst?.outputs[index];
    const contract = contracts[index];
    const knownLock = context.knownLocks?.[key];
    const policy = describeRedeem(o.lock, pout?.redeem) ?? contract ?? knownLock;
    const known = contract !== undefined || knownLock !== undefined;
    const entry: PreviewOutput = { ...base, ...(policy !== undefined ? { policy } : {}) };
    if (context.knownRecipients && o.lock.kind !== LockKind.BURN && !known)
      entry.firstTime = !context.knownRecipients.has(key);
    recipients.push(entry);
    warnRecipient(r, { index, asset, key, address, lock: o.lock, known, redeem: pout?.redeem, pout });
  });
  return { recipients, change };
}

function warnRecipient(
  r: Reading,
  o: {
    index: number;
    asset: string;
    key: string;
    address: string | undefined;
    lock: Lock;
    known: boolean;
    redeem: Uint8Array | undefined;
    pout: { origins?: readonly { pubkey: Uint8Array }[] } | undefined;
  },
): void {
  const { index, asset, key, address } = o;
  const kindName = lockKindName(o.lock.kind);
  const noRedeem = !o.redeem || o.redeem.length === 0;
  if (
    !o.known &&
    (((o.lock.kind === LockKind.MULTISIG_HASH || o.lock.kind === LockKind.POLICY) && noRedeem) || o.lock.kind >= 16)
  ) {
    r.warnings.push({
      code: 'unknown-policy-lock',
      severity: 'danger',
      output: index,
      message: `Output ${index} pays a ${kindName} lock whose spending conditions are unknown; you cannot verify who can spend it.`,
    });
  }
  if (r.context.changeLocks?.has(key) || (o.pout?.origins ?? []).some((x) => safeOwnKey(r.isOwnKey, x.pubkey))) {
    r.warnings.push({
      code: 'foreign-change',
      severity: 'danger',
      output: index,
      message: `Output ${index} is presented as your change but pays a lock you do not solely control${address !== undefined ? ` (${address})` : ''}.`,
    });
  }
  if (r.context.frozenRecipients?.has(`${asset}:${key}`)) {
    r.warnings.push({
      code: 'frozen-asset',
      severity: 'danger',
      output: index,
      asset,
      message: `The issuer has frozen ${r.label(asset)?.ticker ?? 'this asset'} for recipient ${address ?? `output ${index}`}; they cannot spend it.`,
    });
  }
}

// The fee, the size and the rate, measured against the network's estimate
// and against what is sent.
function previewFee(r: Reading): Pick<Preview, 'size' | 'fee' | 'feeRate' | 'feeEstimate'> {
  const { tx, spent, context } = r;
  const nativeIn = spent.reduce((s, o) => (toHex(o.asset) === NATIVE_HEX ? s + o.amount : s), 0n);
  const nativeOut = tx.outputs.reduce((s, o) => (toHex(o.asset) === NATIVE_HEX ? s + o.amount : s), 0n);
  const fee = nativeIn - nativeOut;
  const size = context.size ?? estimateTxSize(tx, spent, context.pst);
  if (size > MAX_TX_BYTES) {
    throw new WalletError(
      'too-large',
      `this transaction would be about ${size} bytes, more than the ${MAX_TX_BYTES} bytes a transaction may have; send less at once`,
    );
  }
  const feeRate = size > 0 ? (fee * 1000n) / BigInt(size) : 0n;
  const issuanceFees = NETWORKS[r.network].assetIssuanceFee * BigInt(tx.issuances.length);
  let feeEstimate: bigint | undefined;
  let highFee = false;
  if (context.feeRateEstimate !== undefined) {
    feeEstimate = context.feeRateEstimate;
    const expected = feeForBytes(size, context.feeRateEstimate) + issuanceFees;
    if (expected > 0n && fee > HIGH_FEE_FACTOR * expected) {
      highFee = true;
      r.warnings.push({
        code: 'high-fee',
        severity: 'danger',
        asset: NATIVE_HEX,
        message: `The fee is more than ${HIGH_FEE_FACTOR}× the network estimate (${fee} vs about ${expected} base units).`,
      });
    }
  }
  const anchor =
    feeForBytes(size, BigInt(NETWORKS[r.network].minRelayFeePerKb) * HIGH_FEE_RELAY_MULTIPLE) + issuanceFees;
  if (!highFee && size > 0 && fee > anchor) {
    r.warnings.push({
      code: 'high-fee',
      severity: 'danger',
      asset: NATIVE_HEX,
      message: `The fee is more than ${HIGH_FEE_RELAY_MULTIPLE}× the network's minimum (${fee} vs at most ${anchor} base units expected).`,
    });
  }
  const nativeSent = r.sentBy.get(NATIVE_HEX) ?? 0n;
  if (nativeSent > 0n && fee > 0n && fee * 100n > nativeSent * FEE_SHARE_PERCENT) {
    r.warnings.push({
      code: 'fee-share',
      severity: 'danger',
      asset: NATIVE_HEX,
      message: `The fee is more than ${FEE_SHARE_PERCENT}% of the amount sent (${fee} vs ${nativeSent} base units).`,
    });
  }
  return { size, fee, feeRate, ...(feeEstimate !== undefined ? { feeEstimate } : {}) };
}

// One line per asset (the native coin first), with the warnings about the
// account's balance of it.
function previewAssets(r: Reading): PreviewAsset[] {
  const order = [...r.net.keys()].sort((a, b) =>
    a === NATIVE_HEX ? -1 : b === NATIVE_HEX ? 1 : a < b ? -1 : a > b ? 1 : 0,
  );
  const assets: PreviewAsset[] = order.map((asset) => {
    const l = r.label(asset);
    return {
      asset,
      ...(l ? { ticker: l.ticker, decimals: l.decimals } : {}),
      net: r.net.get(asset)!,
      sent: r.sentBy.get(asset)!,
    };
  });
  for (const a of assets) {
    const balance = r.context.balances?.[a.asset] ?? 0n;
    if (balance > 0n && a.net < 0n && -a.net * 2n > balance) {
      r.warnings.push({
        code: 'large-send',
        severity: 'caution',
        asset: a.asset,
        message: `This sends more than half of your ${a.ticker ?? 'asset'} balance.`,
      });
    }
    if (r.context.frozenAssets?.has(a.asset)) {
      r.warnings.push({
        code: 'frozen-asset',
        severity: 'danger',
        asset: a.asset,
        message: `${a.ticker ?? 'This asset'} is frozen by its issuer for one of your addresses; spending it will be rejected.`,
      });
    }
  }
  return assets;
}

// First-time recipients, once per address.
function warnFirstTime(r: Reading, recipients: readonly PreviewOutput[]): void {
  const named = new Set<string>();
  for (const p of recipients) {
    if (!p.firstTime) continue;
    const who = p.address ?? `output ${p.index}`;
    if (named.has(who)) continue;
    named.add(who);
    r.warnings.push({
      code: 'first-time-recipient',
      severity: 'caution',
      output: p.index,
      message: `You have never sent to ${who} before. Check the address.`,
    });
  }
}

function previewExpiry(r: Reading): Preview['expiry'] {
  const { tx, context } = r;
  if (!(tx.version >= 2 && tx.validUntil !== 0)) return null;
  const expiry: NonNullable<Preview['expiry']> = { validUntil: tx.validUntil };
  if (context.tipHeight !== undefined) {
    const left = tx.validUntil - context.tipHeight;
    expiry.blocksLeft = left;
    if (left <= EXPIRY_WARN_BLOCKS) {
      r.warnings.push(
        left <= 0
          ? {
              code: 'expiring-soon',
              severity: 'danger',
              message: `This transaction expired at height ${tx.validUntil} and cannot be confirmed.`,
            }
          : {
              code: 'expiring-soon',
              severity: 'caution',
              message: `This transaction expires in ${left} block${left === 1 ? '' : 's'} (height ${tx.validUntil}).`,
            },
      );
    }
  }
  return expiry;
}

function relativeLocksOf(tx: Transaction): Preview['relativeLocks'] {
  const relativeLocks: Preview['relativeLocks'] = [];
  tx.inputs.forEach((i, input) => {
    const blocks = relativeLockBlocks(tx.version, i.sequence);
    if (blocks !== undefined && blocks > 0) relativeLocks.push({ input, blocks });
  });
  return relativeLocks;
}

// What issuers do in the transaction: issuances, mints, freezes and clawbacks.
function issuerActionsOf(r: Reading, inputs: readonly PreviewInput[]): Array<Record<string, unknown>> {
  const { tx } = r;
  const issuerActions: Array<Record<string, unknown>> = [];
  tx.issuances.forEach((s, index) => {
    issuerActions.push({
      type: 'issue',
      asset: tx.inputs.length > 0 ? toHex(issuedAssetId(tx, index)) : '',
      ticker: s.ticker,
      name: s.name,
      decimals: s.decimals,
      amount: s.amount,
      maxSupply: s.maxSupply,
      mintable: (s.flags & 1) !== 0,
      freezable: (s.flags & 2) !== 0,
      clawback: (s.flags & 4) !== 0,
    });
  });
  for (const m of tx.mints) issuerActions.push({ type: 'mint', asset: toHex(m.asset), amount: m.amount });
  for (const f of tx.freezes) {
    const address = addressOrUndefined(f.lock, r.network);
    issuerActions.push({
      type: f.frozen ? 'freeze' : 'unfreeze',
      asset: toHex(f.asset),
      ...(address !== undefined ? { address } : {}),
      lockKind: lockKindName(f.lock.kind),
      own: r.isOwn(lockKey(f.lock)),
    });
  }
  for (const i of inputs) {
    if (!i.clawback) continue;
    issuerActions.push({
      type: 'clawback',
      asset: i.asset,
      amount: i.amount,
      input: i.index,
      ...(i.address !== undefined ? { address: i.address } : {}),
      own: i.own,
    });
  }
  return issuerActions;
}

function previewRecall(r: Reading, recallable: NonNullable<ReturnType<typeof decodeRecallable>>): Preview['recall'] {
  const sender = addressOrUndefined(recallable.sender, r.network);
  const recipient = addressOrUndefined(recallable.recipient, r.network);
  return {
    output: recallable.vout,
    marker: recallable.markerVout,
    blocks: recallable.blocks,
    ...(sender !== undefined ? { sender } : {}),
    ...(recipient !== undefined ? { recipient } : {}),
    ownSender: r.isOwn(lockKey(recallable.sender)),
    ownRecipient: r.isOwn(lockKey(recallable.recipient)),
  };
}

// The intent a co-signer on another device computes from the same
// transaction; its short hash lets the two screens be compared.
function previewIntent(r: Reading): Preview['intent'] {
  const structured = quietly(() => transactionIntent(r.tx, r.spent, r.network));
  if (!structured) return undefined;
  const known: Record<string, readonly [string, number]> = {};
  for (const [a, l] of Object.entries(r.context.assetInfo ?? {})) if (l.ticker) known[a] = [l.ticker, l.decimals];
  const hash = toHex(intentHash(structured));
  return { hash, short: hash.slice(0, 8), lines: intentText(structured, known), structured };
}

function safeOwnKey(isOwnKey: (k: Uint8Array) => boolean, k: Uint8Array): boolean {
  try {
    return isOwnKey(k);
  } catch {
    return false;
  }
}

// Whether an encoded public key belongs to one of the wallet's locks.
export function ownKeyTest(ctx: WalletContext): (k: Uint8Array) => boolean {
  return (k) => {
    try {
      return ctx.lockIndex.has(lockKey(pubkeyHashLock(decodePublicKey(k))));
    } catch {
      return false;
    }
  };
}

// The context of the wallet as it stands: its recipients, balances and
// frozen coins, and (online) the node's tip and fee rate.
export async function previewContext(
  ctx: WalletContext,
  client: Client | undefined,
  account: number,
  extra: Partial<PreviewContext> = {},
  offline = false,
): Promise<PreviewContext> {
  const s = state(ctx);
  const last = lastResultOf(ctx, account);
  const assetInfo: Record<string, { ticker: string | null; decimals: number }> = {};
  for (const b of last?.balances ?? []) assetInfo[b.asset] = { ticker: b.ticker, decimals: b.decimals };
  const knownRecipients = new Set(s.knownRecipients[s.network] ?? []);
  const names = new Map(s.accounts.map((a) => [a.index, a.name]));
  const otherAccount = (key: string) => {
    const ref = ctx.lockIndex.get(key);
    return ref && ref.account !== account ? (names.get(ref.account) ?? `Account ${ref.account + 1}`) : undefined;
  };
  const base: PreviewContext = {
    network: s.network,
    knownRecipients,
    assetInfo,
    isOwnKey: ownKeyTest(ctx),
    otherAccount,
  };
  if (offline || !client) return { ...base, ...extra };
  const c = limited(ctx, client);
  const [chain, fees] = await Promise.all([getChain(c), getFees(c)]);
  const balances: Record<string, bigint> = {};
  const frozenAssets = new Set<string>();
  for (const b of last?.balances ?? []) {
    balances[b.asset] = b.spendable;
    if (b.frozen > 0n) frozenAssets.add(b.asset);
  }
  return {
    ...base,
    tipHeight: Number(chain.height),
    feeRateEstimate: fees.fee_per_kb > fees.min_relay_fee_per_kb ? fees.fee_per_kb : fees.min_relay_fee_per_kb,
    knownLocks: knownProtectionLocks(ctx),
    balances,
    frozenAssets,
    ...extra,
  };
}

interface ProtectionLike {
  label?: string;
  address?: string;
  // Protection records keep the quarantine as `quarantineAddress`.
  quarantine?: string;
  quarantineAddress?: string;
  role?: string;
  kind?: string;
}

// The wallet's protections and the vaults it guards, by lock key.
export function knownProtectionLocks(ctx: WalletContext): Record<string, string> {
  const s = state(ctx);
  const out: Record<string, string> = {};
  const put = (address: string | undefined, text: string) => {
    if (typeof address !== 'string') return;
    try {
      out[lockKey(decodeAddress(address, s.network))] = text;
    } catch {
      // an address that does not parse names nothing
    }
  };
  for (const p of ((s.protections as Record<string, unknown[]> | undefined)?.[s.network] ?? []) as ProtectionLike[]) {
    if (!p) continue;
    put(p.address, `your ${p.label ?? ''}`);
    put(p.quarantineAddress ?? p.quarantine, `the quarantine of your ${p.label ?? ''}`);
  }
  const roles = (s.roles ?? s.protectionRoles) as Record<string, unknown[]> | undefined;
  for (const r of (roles?.[s.network] ?? []) as ProtectionLike[]) {
    if (!r) continue;
    const label = r.label ?? '';
    const role = r.kind ?? r.role;
    put(
      r.address,
      role === 'guardian'
        ? `${label} (a vault you guard)`
        : role === 'canceller'
          ? `${label} (a vault you can stop)`
          : role === 'heir'
            ? `${label} (an estate you may inherit)`
            : `${label} (savings you help recover)`,
    );
    put(r.quarantineAddress ?? r.quarantine, `the quarantine of ${label}: only its owner can open it`);
  }
  return out;
}

function decodeAddress(address: string, network: NetworkName): Lock {
  return addressToLock(address, network);
}
