// What every contract template shares: parties, checked height arithmetic,
// the memo record that names a contract inside its transaction, and the
// builder, signer and PST hand-over of spends of guarded coins.
import { parseAddress } from '../address.js';
import { bytesEqual, fromHex, toHex, utf8Encode } from '../bytes.js';
import { Reader, Writer } from '../codec.js';
import { AddressError, DecodeError, ProtectError } from '../errors.js';
import { Guard, encodeGuard, guardLock } from '../guard-nodes.js';
import { checkGuardWitness, type GuardContext } from '../guard-eval.js';
import { windowPreimages, type PreimageMap } from '../guard-markers.js';
import { guardWitnessTemplate, satisfyGuard } from '../guard-satisfy.js';
import { TX_CONTEXT } from '../keys.js';
import { decodeLock, encodeLock, LockKind, lockEquals, pubkeyHashLock, type Lock } from '../lock.js';
import { getNetwork, NETWORKS, type NetworkName, type NetworkParams } from '../networks.js';
import { createPst, pstAttachRedeem, pstFinalize, type PstNetwork } from '../pst-ops.js';
import type { Pst } from '../pst.js';
import { signingContext, type NetworkLike } from '../sighash.js';
import type { SigningKey } from '../sign.js';
import {
  computeTxid,
  makeTransaction,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
  TX_LIMITS,
  type OutPoint,
  type Transaction,
  type TxOutput,
  type WitnessStack,
} from '../transaction.js';
import { addAmounts, checkFeeRate } from '../tx-builder.js';
import { estimateTxBytes, feeForBytes, guardInputBytes } from '../tx-size.js';

// ---- heights

export const MAX_HEIGHT = 0xffffffff;

function isHeight(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= MAX_HEIGHT;
}

// Heights and block counts add up to a height that must still be one: a
// deadline past the top of the u32 range (or below zero) is refused, never
// wrapped into a small one that would open a path at once.
export function heightAt(base: number, delta: number, what: string): number {
  if (!isHeight(base)) throw new RangeError(`${what}: ${base} is not a block height`);
  const v = base + delta;
  if (!Number.isInteger(v) || v > MAX_HEIGHT)
    throw new RangeError(`${what} would be past the largest height ${MAX_HEIGHT}`);
  if (v < 0) throw new RangeError(`${what} would be below height 0`);
  return v;
}

export function optionalHeight(v: number | undefined, what: string): number | undefined {
  if (v === undefined) return undefined;
  if (!isHeight(v)) throw new RangeError(`${what} must be a block height from 0 to ${MAX_HEIGHT}`);
  return v;
}

export function requiredHeight(v: number, what: string): number {
  if (!isHeight(v)) throw new RangeError(`${what} must be a block height from 0 to ${MAX_HEIGHT}`);
  return v;
}

export function blockCount(v: number, lo: number, hi: number, message: string): number {
  if (!Number.isInteger(v) || v < lo || v > hi) throw new RangeError(message);
  return v;
}

// ---- parties

// A party is a lock, or an address of one.
export type Party = Lock | string;

export function isPartyLock(lock: Lock): boolean {
  return lock.kind === LockKind.PUBKEY_HASH || lock.kind === LockKind.MULTISIG_HASH;
}

// The network an address belongs to by the prefix rules of addresses: the
// native prefixes and every issued coin's prefix ("usdx-r" is regtest).
export function networkOfAddress(text: string): NetworkName | undefined {
  for (const name of Object.keys(NETWORKS) as NetworkName[]) {
    try {
      parseAddress(text, name);
      return name;
    } catch (e) {
      if (!(e instanceof AddressError)) throw e;
    }
  }
  return undefined;
}

// Reads the parties of one contract. Text takes the caller's network; without
// one, the first address fixes it and every later one must belong to it.
export class Parties {
  network: NetworkParams | undefined;

  constructor(network?: NetworkParams | string) {
    this.network = network === undefined ? undefined : getNetwork(network);
  }

  lock(party: Party): Lock {
    if (typeof party !== 'string') return party;
    if (!this.network) {
      const name = networkOfAddress(party);
      // Nothing parses: the mainnet reading says what is wrong with the text.
      if (name === undefined) return parseAddress(party, 'mainnet').lock;
      this.network = NETWORKS[name];
    }
    return parseAddress(party, this.network).lock;
  }

  // A plain or multisig party, refused as "{role} must be …" otherwise.
  party(party: Party, role: string): Lock {
    const lock = this.lock(party);
    if (!isPartyLock(lock)) throw new ProtectError('bad-party', `${role} must be a plain or multisig address`);
    return lock;
  }

  optional(party: Party | undefined, role: string): Lock | undefined {
    return party === undefined ? undefined : this.party(party, role);
  }

  // The network the contract's own addresses are written for.
  need(): NetworkParams {
    if (!this.network) throw new RangeError('a network is needed: give one, or give a party as an address');
    return this.network;
  }
}

export function distinctLocks(locks: readonly Lock[]): boolean {
  return new Set(locks.map((l) => toHex(encodeLock(l)))).size === locks.length;
}

// ---- memo records

export const MEMO_LOCK_LIMIT = 128;

export function memoBytes(memo: Uint8Array | string | undefined): Uint8Array {
  if (memo === undefined) return new Uint8Array();
  return typeof memo === 'string' ? utf8Encode(memo) : memo;
}

export class MemoWriter extends Writer {
  constructor(marker: string) {
    super(64);
    this.raw(utf8Encode(marker));
  }

  lock(lock: Lock | undefined): this {
    return this.varBytes(lock ? encodeLock(lock) : new Uint8Array());
  }

  memo(note: Uint8Array): Uint8Array {
    const out = this.raw(note).finish();
    if (out.length > TX_LIMITS.memo) {
      throw new RangeError(`the memo is ${out.length} bytes; a transaction carries at most ${TX_LIMITS.memo}`);
    }
    return out;
  }
}

export function readMemoLock(r: Reader): Lock {
  return decodeLock(r.varBytes(MEMO_LOCK_LIMIT));
}

// An empty field stands for no party.
export function readOptionalMemoLock(r: Reader): Lock | undefined {
  const b = r.varBytes(MEMO_LOCK_LIMIT);
  return b.length === 0 ? undefined : decodeLock(b);
}

export function readMemoRest(r: Reader): Uint8Array {
  return r.read(r.remaining());
}

export function readMemoRecord<T>(memo: Uint8Array, marker: string, reader: (r: Reader) => T): T | undefined {
  const m = utf8Encode(marker);
  if (memo.length < m.length || !bytesEqual(memo.subarray(0, m.length), m)) return undefined;
  try {
    return reader(new Reader(memo.subarray(m.length)));
  } catch (e) {
    if (e instanceof DecodeError || e instanceof RangeError) return undefined;
    throw e;
  }
}

// Recognisers never raise: a record that does not add up is no record.
// The output a contract's memo names, when its lock is the guard the memo's
// terms make: the fields every decoded contract payment carries.
export function heldUnder(
  tx: Transaction,
  vout: number,
  note: Uint8Array,
  guard: Guard,
): { txid: string; vout: number; asset: Uint8Array; amount: bigint; guard: Guard; memo: Uint8Array } | undefined {
  const out = tx.outputs[vout];
  if (!out || !lockEquals(out.lock, guardLock(guard))) return undefined;
  return { txid: toHex(computeTxid(tx)), vout, asset: out.asset, amount: out.amount, guard, memo: note };
}

// The seller of a payment held for a buyer: the party lock of its native
// marker output, another output than the held one.
export function markerParty(tx: Transaction, m: { vout: number; markerVout: number }): Lock | undefined {
  if (m.vout === m.markerVout) return undefined;
  const held = tx.outputs[m.vout];
  const marker = tx.outputs[m.markerVout];
  if (!held || !marker || !isNativeAsset(marker.asset) || !isPartyLock(marker.lock)) return undefined;
  return marker.lock;
}

export function orNothing<T>(f: () => T | undefined): T | undefined {
  try {
    return f();
  } catch (e) {
    if (e instanceof DecodeError || e instanceof RangeError || e instanceof ProtectError) return undefined;
    throw e;
  }
}

// ---- coins under a guard

export interface GuardCoin {
  outpoint: OutPoint;
  output: TxOutput;
  guard: Guard;
  // The height of the block that confirmed the coin, when known.
  height?: number;
}

// A coin as the wallet holds it, before the contract's guard is attached.
export interface HeldCoin {
  outpoint: OutPoint;
  output: TxOutput;
  height?: number;
}

export interface ContractRecord {
  txid: string;
  vout: number;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  height?: number;
}

export function recordCoin(rec: ContractRecord): GuardCoin {
  return {
    outpoint: { txid: fromHex(rec.txid), vout: rec.vout },
    output: { asset: rec.asset, amount: rec.amount, lock: guardLock(rec.guard) },
    guard: rec.guard,
    ...(rec.height !== undefined ? { height: rec.height } : {}),
  };
}

export function isNativeAsset(asset: Uint8Array): boolean {
  return bytesEqual(asset, NATIVE_ASSET);
}

// The native coins at a contract's lock, under its guard.
export function coinsAt(coins: readonly HeldCoin[], lock: Lock, guard: Guard): GuardCoin[] {
  return coins
    .filter((c) => isNativeAsset(c.output.asset) && lockEquals(c.output.lock, lock))
    .map((c) => ({
      outpoint: c.outpoint,
      output: c.output,
      guard,
      ...(c.height !== undefined ? { height: c.height } : {}),
    }));
}

export function nativeOnly(asset: Uint8Array, action: string): void {
  if (!isNativeAsset(asset)) {
    throw new ProtectError(
      'issued-asset',
      `${action}: the SDK builds CRVN spends; an issued coin needs a separate CRVN coin for the fee`,
    );
  }
}

export function sumOf(coins: readonly { output: TxOutput }[]): bigint {
  let s = 0n;
  for (const c of coins) s = addAmounts(s, c.output.amount);
  return s;
}

export function nativeOutput(amount: bigint, lock: Lock): TxOutput {
  return { asset: NATIVE_ASSET.slice(), amount, lock };
}

// A pending contract coin moved while its window is open: paid whole to `to`,
// expiring at the window's last block, with the window marker it needs.
export function spendInWindow(
  rec: ContractRecord & { blocks: number },
  to: Lock,
  last: number,
  feeRate: bigint | number,
): GuardSpend {
  return buildGuardSpend({
    coins: [recordCoin(rec)],
    outputs: [nativeOutput(rec.amount, to)],
    feeFromOutput: 0,
    feeRate,
    validUntil: last,
    preimages: windowPreimages(rec.blocks),
    signers: 1,
  });
}

// A pending contract coin taken once its window has passed: paid whole to
// `to` under a relative lock of the window's length.
export function spendAfterWindow(
  rec: ContractRecord & { blocks: number },
  to: Lock,
  feeRate: bigint | number,
): GuardSpend {
  return buildGuardSpend({
    coins: [recordCoin(rec)],
    outputs: [nativeOutput(rec.amount, to)],
    feeFromOutput: 0,
    feeRate,
    sequence: rec.blocks,
    version: 2,
    signers: 1,
  });
}

export function positiveAmount(amount: bigint | number, message = 'amount must be positive'): bigint {
  const a = typeof amount === 'bigint' ? amount : Number.isSafeInteger(amount) ? BigInt(amount) : -1n;
  if (a <= 0n || a >= 1n << 64n) throw new RangeError(message);
  return a;
}

// ---- prepared spends

export interface GuardSpend {
  tx: Transaction;
  spent: TxOutput[];
  guards: Guard[];
  fee: bigint;
  preimages?: PreimageMap;
  delayRecipients?: Guard[];
  // The parties whose keys are needed, for the spends the owner alone signs.
  signers?: Lock[];
}

export interface GuardSpendRequest {
  coins: readonly GuardCoin[];
  outputs: readonly TxOutput[];
  rest?: Lock;
  feeFromOutput?: number;
  feeRate: bigint | number;
  memo?: Uint8Array;
  preimages?: PreimageMap;
  delayRecipients?: readonly Guard[];
  // How many keys sign each input (for the size).
  signers?: number;
  version?: number;
  validUntil?: number;
  sequence?: number;
  lockTime?: number;
}

function nativeSum(list: readonly TxOutput[]): bigint {
  let s = 0n;
  for (const o of list) if (isNativeAsset(o.asset)) s = addAmounts(s, o.amount);
  return s;
}

export function buildGuardSpend(req: GuardSpendRequest): GuardSpend {
  if (req.coins.length === 0) throw new ProtectError('nothing-to-spend', 'no coins');
  const encodings = req.coins.map((c) => {
    if (!lockEquals(c.output.lock, guardLock(c.guard)))
      throw new ProtectError('foreign-input', 'a coin does not match its guard');
    return encodeGuard(c.guard);
  });
  const feeRate = checkFeeRate(req.feeRate);
  const preimageCount = req.preimages ? Object.keys(req.preimages).length : 0;
  const longest = Math.max(...encodings.map((e) => e.length));
  const items = Math.max(...req.coins.map((c) => guardWitnessTemplate(c.guard).length));
  const perInput =
    guardInputBytes(longest, items, req.signers ?? 1) + 34 * preimageCount + (req.delayRecipients ? 300 : 0);
  const size =
    estimateTxBytes(0, req.outputs.length + (req.rest ? 1 : 0), { memo: req.memo?.length ?? 0 }) +
    req.coins.length * perInput +
    8;
  const fee = feeForBytes(size, feeRate);

  const outputs: TxOutput[] = req.outputs.map((o) => ({ asset: o.asset.slice(), amount: o.amount, lock: o.lock }));
  for (const o of outputs) {
    if (typeof o.amount !== 'bigint' || o.amount <= 0n) throw new RangeError('output amounts must be positive');
  }
  const coinsNative = nativeSum(req.coins.map((c) => c.output));
  if (req.feeFromOutput !== undefined) {
    const k = req.feeFromOutput;
    const out = outputs[k];
    if (!Number.isInteger(k) || !out) throw new RangeError(`feeFromOutput ${k} names no output`);
    if (!isNativeAsset(out.asset) || out.amount <= fee) {
      throw new ProtectError('insufficient-funds', `the fee ${fee} needs a larger CRVN output`);
    }
    // The outputs as given spend the native coins exactly; the fee then
    // comes out of output k.
    if (nativeSum(outputs) !== coinsNative) {
      throw new ProtectError('unbalanced', 'with feeFromOutput the outputs must spend the native inputs exactly');
    }
    out.amount -= fee;
  } else {
    const need = addAmounts(nativeSum(outputs), fee);
    const rest = coinsNative - need;
    if (rest < 0n) {
      throw new ProtectError(
        'insufficient-funds',
        `the coins hold ${coinsNative} CRVN; the outputs and fee need ${need}`,
      );
    }
    if (rest > 0n) {
      if (!req.rest) throw new ProtectError('unbalanced', 'leftover CRVN needs a destination');
      outputs.push(nativeOutput(rest, req.rest));
    }
  }

  const v2 = (req.version ?? 0) >= 2 || req.validUntil !== undefined || req.sequence !== undefined;
  const sequence = req.sequence ?? SEQUENCE_FINAL;
  const tx = makeTransaction({
    version: v2 ? 2 : 1,
    inputs: req.coins.map((c) => ({ prevout: { txid: c.outpoint.txid.slice(), vout: c.outpoint.vout }, sequence })),
    outputs,
    lockTime: req.lockTime ?? 0,
    validUntil: v2 ? (req.validUntil ?? 0) : 0,
    ...(req.memo ? { memo: req.memo.slice() } : {}),
  });
  const guards: Guard[] = [];
  for (const c of req.coins) if (!guards.some((g) => lockEquals(guardLock(g), c.output.lock))) guards.push(c.guard);
  return {
    tx,
    spent: req.coins.map((c) => c.output),
    guards,
    fee,
    ...(req.preimages ? { preimages: { ...req.preimages } } : {}),
    ...(req.delayRecipients ? { delayRecipients: [...req.delayRecipients] } : {}),
  };
}

export function signGuardSpend(
  spend: GuardSpend,
  keys: SigningKey | readonly SigningKey[],
  network: NetworkLike,
): Transaction {
  const keyList: readonly SigningKey[] = Array.isArray(keys) ? keys : [keys as SigningKey];
  const { tx, spent } = spend;
  if (spent.length !== tx.inputs.length) throw new RangeError('spent outputs must match inputs');
  const witnesses: WitnessStack[] = tx.inputs.map((_input, n) => {
    const ctx: GuardContext = signingContext(tx, n, spent, network);
    const { lock, sighash } = ctx;
    if (lock.kind === 16) {
      const guard = spend.guards.find((g) => lockEquals(guardLock(g), lock));
      if (!guard) throw new ProtectError('foreign-input', `no guard for input ${n}`);
      const witness = satisfyGuard(guard, keyList, ctx, {
        ...(spend.preimages ? { preimages: spend.preimages } : {}),
        ...(spend.delayRecipients ? { delayRecipients: spend.delayRecipients } : {}),
      });
      checkGuardWitness(lock, witness, ctx);
      return witness;
    }
    const key = keyList.find((k) => lockEquals(pubkeyHashLock(k), lock));
    if (!key) throw new ProtectError('foreign-input', `no key for input ${n}`);
    return [key.publicKeyBytes.slice(), key.sign(sighash, TX_CONTEXT)];
  });
  return makeTransaction({ ...tx, witnesses });
}

export function contractPst(spend: GuardSpend, network: PstNetwork): Pst {
  return pstAttachRedeem(
    createPst(spend.tx, spend.spent, network),
    spend.guards.map((guard) => ({ guard })),
  );
}

// The recipient guards that a contract transaction's memo implies: the new
// address of a recovery move, the payee of a held payment or cooling spend.
export function memoDelayRecipients(memo: Uint8Array): Guard[] | undefined {
  const rcv = readMemoRecord(memo, 'RCV1', (r) => {
    r.u8();
    r.u16();
    readMemoLock(r);
    return readMemoLock(r);
  });
  if (rcv) return [Guard.addr(rcv)];
  const hld = readMemoRecord(memo, 'HLD1', (r) => {
    r.u8();
    r.u16();
    readMemoLock(r);
    r.read(32);
    return readMemoLock(r);
  });
  if (hld) return [Guard.addr(hld)];
  const clv = readMemoRecord(memo, 'CLV1', (r) => {
    r.u8();
    r.u16();
    readMemoLock(r);
    readOptionalMemoLock(r);
    r.read(32);
    return readMemoLock(r);
  });
  if (clv) return [Guard.addr(clv)];
  return undefined;
}

export function pstFinalizeContract(pst: Pst, options: { preimages?: PreimageMap } = {}): Transaction {
  const delayRecipients = memoDelayRecipients(pst.tx.memo);
  return pstFinalize(pst, {
    ...(options.preimages ? { preimages: options.preimages } : {}),
    ...(delayRecipients ? { delayRecipients } : {}),
  });
}
