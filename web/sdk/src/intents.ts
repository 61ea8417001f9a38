// The transaction intent: what a transaction does, in a canonical record whose
// hash two devices can compare, and in plain sentences for the person who
// confirms it.
import { formatUnits } from './amounts.js';
import { addressOrUndefined, type AddressNetwork } from './address.js';
import { toHex, utf8Encode } from './bytes.js';
import { canonicalJsonText } from './canonical-json.js';
import { taggedHash } from './hash.js';
import { encodeLock, lockEquals, type Lock } from './lock.js';
import { computeTxid, issuedAssetId, type Transaction, type TxOutput } from './transaction.js';

export const INTENT_STANDARD = 'CRVN-INTENT-1';
const NATIVE_HEX = '0'.repeat(64);

export type LockLabel = 'burn' | 'address' | 'multisig' | 'policy' | 'guard' | 'reserved';

export interface IntentAmount {
  asset: string;
  amount: string;
}

export interface TransactionIntent {
  standard: typeof INTENT_STANDARD;
  network: string;
  txid: string;
  from: { from: string; kind: LockLabel }[];
  spending: IntentAmount[];
  payments: { output: number; asset: string; amount: string; to: string; kind: LockLabel }[];
  change: { output: number; asset: string; amount: string; to: string }[];
  burns: { output: number; asset: string; amount: string; data: string }[];
  fee: string;
  issuances: {
    asset: string;
    ticker: string;
    name: string;
    decimals: number;
    amount: string;
    max_supply: string;
    flags: number;
    metadata_hash: string;
  }[];
  mints: IntentAmount[];
  freezes: { asset: string; target: string; frozen: boolean }[];
  clawbacks: { input: number; from: string; asset: string; amount: string }[];
  guarded_inputs: number[];
  lock_time: number;
  valid_until: number;
  memo: { hex: string; text: string | null } | null;
}

export function lockLabel(kind: number): LockLabel {
  switch (kind) {
    case 0:
      return 'burn';
    case 1:
      return 'address';
    case 2:
      return 'multisig';
    case 3:
      return 'policy';
    case 16:
      return 'guard';
    default:
      return 'reserved';
  }
}

export function lockText(lock: Lock, network: AddressNetwork): string {
  if (lock.kind === 0) return 'burn';
  return addressOrUndefined(lock, network) ?? `lock:${toHex(encodeLock(lock))}`;
}

function isNative(asset: Uint8Array): boolean {
  return asset.every((b) => b === 0);
}

function printable(bytes: Uint8Array): boolean {
  return bytes.every((b) => b >= 32 && b <= 126);
}

export function transactionIntent(tx: Transaction, spent: readonly TxOutput[], network: string): TransactionIntent {
  if (spent.length !== tx.inputs.length) throw new RangeError('need one spent output per input');
  const text = (l: Lock) => lockText(l, network);
  const clawed = new Set(tx.clawbacks);
  const fromLocks: Lock[] = [];
  const totals = new Map<string, bigint>();
  spent.forEach((o, i) => {
    if (clawed.has(i)) return;
    if (!fromLocks.some((l) => lockEquals(l, o.lock))) fromLocks.push(o.lock);
    const a = toHex(o.asset);
    totals.set(a, (totals.get(a) ?? 0n) + o.amount);
  });
  const isFrom = (l: Lock) => fromLocks.some((f) => lockEquals(f, l));
  let fee = 0n;
  for (const o of spent) if (isNative(o.asset)) fee += o.amount;
  for (const o of tx.outputs) if (isNative(o.asset)) fee -= o.amount;
  const payments: TransactionIntent['payments'] = [];
  const change: TransactionIntent['change'] = [];
  const burns: TransactionIntent['burns'] = [];
  tx.outputs.forEach((o, output) => {
    const asset = toHex(o.asset);
    const amount = o.amount.toString();
    if (isFrom(o.lock)) change.push({ output, asset, amount, to: text(o.lock) });
    if (o.lock.kind === 0) burns.push({ output, asset, amount, data: toHex(o.lock.payload) });
    else if (!isFrom(o.lock)) payments.push({ output, asset, amount, to: text(o.lock), kind: lockLabel(o.lock.kind) });
  });
  return {
    standard: INTENT_STANDARD,
    network,
    txid: toHex(computeTxid(tx)),
    from: fromLocks.map((l) => ({ from: text(l), kind: lockLabel(l.kind) })),
    spending: [...totals.keys()].sort().map((asset) => ({ asset, amount: totals.get(asset)!.toString() })),
    payments,
    change,
    burns,
    fee: fee.toString(),
    issuances: tx.issuances.map((s, i) => ({
      // A transaction without inputs names no asset; the network refuses it anyway.
      asset: tx.inputs.length > 0 ? toHex(issuedAssetId(tx, i)) : '',
      ticker: s.ticker,
      name: s.name,
      decimals: s.decimals,
      amount: s.amount.toString(),
      max_supply: s.maxSupply.toString(),
      flags: s.flags,
      metadata_hash: toHex(s.metadataHash),
    })),
    mints: tx.mints.map((m) => ({ asset: toHex(m.asset), amount: m.amount.toString() })),
    freezes: tx.freezes.map((f) => ({ asset: toHex(f.asset), target: text(f.lock), frozen: f.frozen })),
    clawbacks: tx.clawbacks.map((input) => {
      const o = spent[input];
      return {
        input,
        from: o ? text(o.lock) : '',
        asset: o ? toHex(o.asset) : NATIVE_HEX,
        amount: o ? o.amount.toString() : '0',
      };
    }),
    guarded_inputs: spent.flatMap((o, i) => (o.lock.kind === 16 && !clawed.has(i) ? [i] : [])),
    lock_time: tx.lockTime,
    valid_until: tx.validUntil,
    memo:
      tx.memo.length === 0
        ? null
        : { hex: toHex(tx.memo), text: printable(tx.memo) ? String.fromCharCode(...tx.memo) : null },
  };
}

// The intent's canonical text. An intent's keys are fixed ASCII names and its
// numbers are whole, so ordering by UTF-16 units (as the intent standard says)
// and by code points (the library's one canonical JSON) give the same text;
// one function serves both.
export function canonicalJson(value: unknown): string {
  return canonicalJsonText(value);
}

export function intentHash(intent: TransactionIntent): Uint8Array {
  return taggedHash('intent', utf8Encode(canonicalJson(intent)));
}

// ---- text

export type KnownAssets =
  ReadonlyMap<string, readonly [string, number]> | Readonly<Record<string, readonly [string, number]>>;

function shortText(s: string): string {
  return s.length > 16 ? `${s.slice(0, 8)}\u2026${s.slice(-4)}` : s;
}

export function intentText(intent: TransactionIntent, known: KnownAssets = {}): string[] {
  const table = new Map<string, readonly [string, number]>([[NATIVE_HEX, ['CRVN', 8]]]);
  for (const s of intent.issuances) if (s.asset) table.set(s.asset, [s.ticker, s.decimals]);
  for (const [k, v] of known instanceof Map ? known.entries() : Object.entries(known)) table.set(k.toLowerCase(), v);
  const amount = (asset: string, units: string): string => {
    const t = table.get(asset);
    return t ? `${formatUnits(BigInt(units), t[1])} ${t[0]}` : `${units} units of asset ${shortText(asset)}`;
  };
  const lines: string[] = [`Transaction ${shortText(intent.txid)} on ${intent.network}`];
  for (const f of intent.from) lines.push(`From ${f.from}${f.kind === 'guard' ? ' (guarded)' : ''}`);
  const payNote: Partial<Record<LockLabel, string>> = {
    guard: ' (a guarded lock: its own rules release it)',
    policy: ' (a policy lock)',
    reserved: ' (an unknown lock kind)',
  };
  for (const p of intent.payments) lines.push(`Pay ${amount(p.asset, p.amount)} to ${p.to}${payNote[p.kind] ?? ''}`);
  for (const c of intent.change) lines.push(`Change ${amount(c.asset, c.amount)} back to ${c.to}`);
  for (const b of intent.burns) lines.push(`Burn ${amount(b.asset, b.amount)}${b.data ? ` with data ${b.data}` : ''}`);
  for (const s of intent.issuances) {
    lines.push(
      `Create coin ${s.ticker} "${s.name}": ${amount(s.asset, s.amount)} now, maximum ${amount(s.asset, s.max_supply)}`,
    );
  }
  for (const m of intent.mints) lines.push(`Mint ${amount(m.asset, m.amount)}`);
  for (const f of intent.freezes) {
    const t = table.get(f.asset);
    lines.push(`${f.frozen ? 'Freeze' : 'Unfreeze'} ${t ? t[0] : `asset ${shortText(f.asset)}`} at ${f.target}`);
  }
  for (const c of intent.clawbacks) lines.push(`Claw back ${amount(c.asset, c.amount)} from ${c.from}`);
  for (const i of intent.guarded_inputs) lines.push(`Input ${i} is guarded: its limits, allowlist and delays apply`);
  lines.push(`Network fee ${amount(NATIVE_HEX, intent.fee)}`);
  if (intent.lock_time !== 0) lines.push(`Not valid before block ${intent.lock_time}`);
  if (intent.valid_until !== 0) lines.push(`Expires after block ${intent.valid_until}`);
  if (intent.memo) {
    lines.push(intent.memo.text !== null ? `Memo: ${intent.memo.text}` : `Memo (bytes): ${intent.memo.hex}`);
  }
  lines.push(`Intent ${toHex(intentHash(intent))}`);
  return lines;
}

export function blocksForMinutes(minutes: number, secondsPerBlock: number): number {
  return Math.max(1, Math.ceil((minutes * 60) / secondsPerBlock));
}
