// The network's transaction, its encodings (without witnesses for the txid,
// full as it travels), the identifier and the ids of issued assets.
import { asBytes, toHex } from './bytes.js';
import { Reader, Writer } from './codec.js';
import { DecodeError } from './errors.js';
import { HashTag, taggedHash } from './hash.js';
import { readLock, writeLock, type Lock } from './lock.js';

export const NATIVE_ASSET = new Uint8Array(32);
export const SEQUENCE_FINAL = 0xffffffff;

export const AssetFlags = {
  MINTABLE: 1,
  FREEZABLE: 2,
  CLAWBACK: 4,
} as const;

export interface OutPoint {
  txid: Uint8Array;
  vout: number;
}

export interface TxInput {
  prevout: OutPoint;
  sequence: number;
}

export interface TxOutput {
  asset: Uint8Array;
  amount: bigint;
  lock: Lock;
}

export interface AssetIssuance {
  ticker: string;
  name: string;
  decimals: number;
  amount: bigint;
  maxSupply: bigint;
  flags: number;
  metadataHash: Uint8Array;
}

export interface Mint {
  asset: Uint8Array;
  amount: bigint;
}

export interface Freeze {
  asset: Uint8Array;
  lock: Lock;
  frozen: boolean;
}

export type WitnessStack = Uint8Array[];

export interface Transaction {
  version: number;
  inputs: TxInput[];
  outputs: TxOutput[];
  issuances: AssetIssuance[];
  mints: Mint[];
  freezes: Freeze[];
  clawbacks: number[];
  lockTime: number;
  validUntil: number;
  memo: Uint8Array;
  witnesses: WitnessStack[];
}

export const TX_LIMITS = {
  inputs: 100_000,
  outputs: 100_000,
  issuances: 8,
  ticker: 16,
  name: 256,
  mints: 8,
  freezes: 64,
  memo: 256,
  witnessItems: 64,
  witnessItemBytes: 65_536,
} as const;

export type PartialTransaction = Partial<Transaction> & Pick<Transaction, 'inputs' | 'outputs'>;

export function makeTransaction(partial: PartialTransaction): Transaction {
  return {
    version: partial.version ?? 1,
    inputs: partial.inputs,
    outputs: partial.outputs,
    issuances: partial.issuances ?? [],
    mints: partial.mints ?? [],
    freezes: partial.freezes ?? [],
    clawbacks: partial.clawbacks ?? [],
    lockTime: partial.lockTime ?? 0,
    validUntil: partial.validUntil ?? 0,
    memo: partial.memo ?? new Uint8Array(),
    witnesses: partial.witnesses ?? partial.inputs.map(() => []),
  };
}

export type PartialIssuance = Pick<AssetIssuance, 'ticker' | 'name' | 'amount'> & Partial<AssetIssuance>;

export function normalizeIssuance(p: PartialIssuance): AssetIssuance {
  return {
    ticker: p.ticker,
    name: p.name,
    decimals: p.decimals ?? 0,
    amount: p.amount,
    maxSupply: p.maxSupply ?? p.amount,
    flags: p.flags ?? 0,
    metadataHash: p.metadataHash ?? new Uint8Array(32),
  };
}

export function isMintable(i: AssetIssuance): boolean {
  return (i.flags & AssetFlags.MINTABLE) !== 0;
}

export function isControlled(i: AssetIssuance): boolean {
  return (i.flags & (AssetFlags.FREEZABLE | AssetFlags.CLAWBACK)) !== 0;
}

// ---- outputs

export function writeOutput(w: Writer, o: TxOutput): void {
  w.fixed(o.asset, 32).u64(o.amount);
  writeLock(w, o.lock);
}

export function encodeOutput(o: TxOutput): Uint8Array {
  const w = new Writer(80);
  writeOutput(w, o);
  return w.finish();
}

export function decodeOutput(r: Reader): TxOutput {
  const asset = r.read(32);
  const amount = r.u64();
  const lock = readLock(r);
  return { asset, amount, lock };
}

// ---- transactions

export function writeTransaction(w: Writer, tx: Transaction): void {
  w.u32(tx.version).varint(tx.inputs.length);
  for (const i of tx.inputs) w.fixed(i.prevout.txid, 32).u32(i.prevout.vout).u32(i.sequence);
  w.varint(tx.outputs.length);
  for (const o of tx.outputs) writeOutput(w, o);
  w.varint(tx.issuances.length);
  for (const s of tx.issuances) {
    w.varStr(s.ticker)
      .varStr(s.name)
      .u8(s.decimals)
      .u64(s.amount)
      .u64(s.maxSupply)
      .u8(s.flags)
      .fixed(s.metadataHash, 32);
  }
  w.varint(tx.mints.length);
  for (const m of tx.mints) w.fixed(m.asset, 32).u64(m.amount);
  w.varint(tx.freezes.length);
  for (const f of tx.freezes) {
    w.fixed(f.asset, 32);
    writeLock(w, f.lock);
    w.u8(f.frozen ? 1 : 0);
  }
  w.varint(tx.clawbacks.length);
  for (const c of tx.clawbacks) w.u32(c);
  w.u32(tx.lockTime);
  if (tx.version >= 2) w.u32(tx.validUntil);
  w.varBytes(tx.memo);
}

export function writeWitness(w: Writer, items: readonly Uint8Array[]): void {
  w.varint(items.length);
  for (const item of items) w.varBytes(item);
}

export function readWitness(r: Reader): WitnessStack {
  const n = r.count(TX_LIMITS.witnessItems);
  const items: WitnessStack = [];
  for (let i = 0; i < n; i++) items.push(r.varBytes(TX_LIMITS.witnessItemBytes));
  return items;
}

export function encodeTransaction(tx: Transaction, options: { witness?: boolean } = {}): Uint8Array {
  const witness = options.witness ?? true;
  if (witness && tx.witnesses.length !== tx.inputs.length) {
    throw new RangeError('witness count must equal input count to serialize');
  }
  const w = new Writer(1024);
  writeTransaction(w, tx);
  if (witness) for (const stack of tx.witnesses) writeWitness(w, stack);
  return w.finish();
}

export function readTransaction(r: Reader): Transaction {
  const version = r.u32();
  const inputs: TxInput[] = [];
  for (let i = 0, n = r.count(TX_LIMITS.inputs); i < n; i++) {
    const txid = r.read(32);
    const vout = r.u32();
    inputs.push({ prevout: { txid, vout }, sequence: r.u32() });
  }
  const outputs: TxOutput[] = [];
  for (let i = 0, n = r.count(TX_LIMITS.outputs); i < n; i++) outputs.push(decodeOutput(r));
  const issuances: AssetIssuance[] = [];
  for (let i = 0, n = r.count(TX_LIMITS.issuances); i < n; i++) {
    const ticker = r.varStr(TX_LIMITS.ticker);
    const name = r.varStr(TX_LIMITS.name);
    const decimals = r.u8();
    const amount = r.u64();
    const maxSupply = r.u64();
    const flags = r.u8();
    issuances.push({ ticker, name, decimals, amount, maxSupply, flags, metadataHash: r.read(32) });
  }
  const mints: Mint[] = [];
  for (let i = 0, n = r.count(TX_LIMITS.mints); i < n; i++) {
    const asset = r.read(32);
    mints.push({ asset, amount: r.u64() });
  }
  const freezes: Freeze[] = [];
  for (let i = 0, n = r.count(TX_LIMITS.freezes); i < n; i++) {
    const asset = r.read(32);
    const lock = readLock(r);
    const flag = r.u8();
    if (flag > 1) throw new DecodeError('freeze flag must be 0 or 1');
    freezes.push({ asset, lock, frozen: flag === 1 });
  }
  const clawbacks: number[] = [];
  for (let i = 0, n = r.count(inputs.length); i < n; i++) clawbacks.push(r.u32());
  const lockTime = r.u32();
  const validUntil = version >= 2 ? r.u32() : 0;
  const memo = r.varBytes(TX_LIMITS.memo);
  const witnesses: WitnessStack[] = inputs.map(() => readWitness(r));
  return { version, inputs, outputs, issuances, mints, freezes, clawbacks, lockTime, validUntil, memo, witnesses };
}

export function decodeTransaction(input: Uint8Array | string): Transaction {
  const r = new Reader(asBytes(input));
  const tx = readTransaction(r);
  r.finish();
  return tx;
}

export function withWitnesses(tx: Transaction, witnesses: readonly WitnessStack[]): Transaction {
  return { ...tx, witnesses: witnesses.map((s) => [...s]) };
}

export function computeTxid(tx: Transaction): Uint8Array {
  return taggedHash(HashTag.txid, encodeTransaction(tx, { witness: false }));
}

// ---- outpoints and asset ids

export function outpointBytes(o: OutPoint): Uint8Array {
  return new Writer(36).fixed(o.txid, 32).u32(o.vout).finish();
}

export function outpointKey(o: OutPoint): string {
  return `${toHex(o.txid)}:${o.vout}`;
}

export function assetIdOf(outpoint: OutPoint, index: number): Uint8Array {
  return taggedHash(HashTag.asset, new Writer(40).raw(outpointBytes(outpoint)).u32(index).finish());
}

export function issuedAssetId(tx: Transaction, index: number): Uint8Array {
  const first = tx.inputs[0];
  if (!first) throw new RangeError('issuance needs an input');
  return assetIdOf(first.prevout, index);
}

export function assetAuthorityId(asset: Uint8Array): Uint8Array {
  return taggedHash(HashTag.assetAuthority, asset);
}

export function assetControlId(asset: Uint8Array): Uint8Array {
  return taggedHash(HashTag.assetControl, asset);
}
