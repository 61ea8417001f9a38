// The builder of confidential transactions: from a plan of public and hidden
// inputs and outputs it assembles the unsigned transaction with its section,
// sizes it for the fee, and finishes it with balance proofs, guard-limit
// proofs and signatures.
import { bytesEqual, concatBytes, randomBytes, toHex, utf8Encode } from '../bytes.js';
import { satisfyGuard } from '../guard-satisfy.js';
import { GUARD_LOCK_KIND, type Guard } from '../guard-nodes.js';
import type { GuardContext } from '../guard-eval.js';
import { sha256Hash, sha3Hash } from '../hash.js';
import { DEFAULT_SCHEME, publicKeyLength, signatureLength, TX_CONTEXT, type SchemeId } from '../keys.js';
import { encodeLock, type Lock } from '../lock.js';
import { signatureHash } from '../sighash.js';
import type { SigningKey } from '../sign.js';
import {
  computeTxid,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
  type OutPoint,
  type Transaction,
  type TxOutput,
  type WitnessStack,
} from '../transaction.js';
import { confCommit, confProofSize, confProve, type Opening } from './engine.js';
import {
  CONF_COIN_BYTES,
  CONF_LOCK_KIND,
  confCoinItem,
  confCommitmentLock,
  confSectionHash,
  confSignatureHash,
  confStatementHash,
  encodeConfSectionWithProofs,
  encodeGuardLimitProof,
  encodeItemList,
  guardLimitStatement,
  isPoolLock,
  networkMagic,
  splitSectionChunks,
  type ConfNetwork,
  type ConfSection,
  type HiddenCoin,
} from './section.js';

export interface PlanGuard {
  node: Guard;
  keys: readonly SigningKey[];
}

export interface PublicInputPlan {
  outpoint: OutPoint;
  out: TxOutput;
  key?: SigningKey;
  guard?: PlanGuard;
}

export interface GuardLimit {
  asset: Uint8Array;
  bound: bigint;
}

export interface HiddenInputPlan {
  txid: Uint8Array;
  index: number;
  coin: HiddenCoin;
  amount: bigint;
  seed: Uint8Array;
  key?: SigningKey;
  guard?: PlanGuard & { preimages?: readonly Uint8Array[]; limits?: readonly GuardLimit[] };
}

export interface HiddenOutputPlan {
  asset: Uint8Array;
  lock: Lock;
  amount: bigint;
  seed: Uint8Array;
  envelopes?: readonly Uint8Array[];
}

export interface GroupPlan {
  asset: Uint8Array;
  inputs: readonly number[];
  outputs: readonly number[];
}

export interface ConfidentialPlan {
  publicInputs: readonly PublicInputPlan[];
  publicOutputs: readonly TxOutput[];
  hiddenInputs: readonly HiddenInputPlan[];
  hiddenOutputs: readonly HiddenOutputPlan[];
  groups: readonly GroupPlan[];
  version?: number;
  lockTime?: number;
  validUntil?: number;
  memo?: Uint8Array;
  rng?: Uint8Array;
}

export interface BuildOptions {
  // Told after each proof: how many are made and how many there are.
  onProgress?: (done: number, total: number) => void;
}

const U64_LIMIT = 1n << 64n;
const PROVER_RNG = utf8Encode('CRVN-CONF-1/prover-rng');
const LEFTOVER_LABEL = utf8Encode('CRVN-CONF/guard-limit-leftover');
const LIMIT_LABEL = utf8Encode('limit');

// ---- assembling

export async function assembleConfidentialTx(
  network: ConfNetwork,
  plan: ConfidentialPlan,
): Promise<{ tx: Transaction; section: ConfSection }> {
  const outputs = [];
  for (const o of plan.hiddenOutputs) {
    outputs.push({
      asset: o.asset,
      lock: o.lock,
      coin: await confCommit(network, o.amount, o.seed),
      envelopes: [...(o.envelopes ?? [])],
    });
  }
  return assembleWith(plan, outputs);
}

function assembleWith(
  plan: ConfidentialPlan,
  outputs: ConfSection['outputs'],
): { tx: Transaction; section: ConfSection } {
  const section: ConfSection = {
    inputs: plan.hiddenInputs.map((h) => ({ txid: h.txid, index: h.index })),
    outputs,
    groups: plan.groups.map((g) => ({ asset: g.asset, inputs: [...g.inputs], outputs: [...g.outputs] })),
  };
  const validUntil = plan.validUntil ?? 0;
  const tx = makeTransaction({
    version: plan.version ?? (validUntil !== 0 ? 2 : 1),
    inputs: plan.publicInputs.map((p) => ({ prevout: p.outpoint, sequence: SEQUENCE_FINAL })),
    outputs: [
      ...plan.publicOutputs,
      { asset: NATIVE_ASSET, amount: 0n, lock: confCommitmentLock(confSectionHash(section)) },
    ],
    lockTime: plan.lockTime ?? 0,
    validUntil,
    ...(plan.memo ? { memo: plan.memo } : {}),
  });
  return { tx, section };
}

export function groupDeltas(plan: ConfidentialPlan): bigint[] {
  const totals = new Map<string, bigint>();
  const add = (asset: Uint8Array, v: bigint) => totals.set(toHex(asset), (totals.get(toHex(asset)) ?? 0n) + v);
  for (const p of plan.publicInputs) if (isPoolLock(p.out.lock)) add(p.out.asset, p.out.amount);
  for (const o of plan.publicOutputs) if (isPoolLock(o.lock)) add(o.asset, -o.amount);
  return plan.groups.map((g) => {
    const k = toHex(g.asset);
    const d = totals.get(k) ?? 0n;
    totals.set(k, 0n);
    return d;
  });
}

export function preimageLookup(preimages: readonly Uint8Array[] = []): Map<string, Uint8Array> {
  const out = new Map<string, Uint8Array>();
  for (const p of preimages) {
    out.set(toHex(sha3Hash(p)), p);
    out.set(toHex(sha256Hash(p)), p);
  }
  return out;
}

// ---- guard limits

interface LimitJob {
  input: number;
  limit: number;
  asset: Uint8Array;
  bound: bigint;
  back: Opening[];
  from: Opening[];
}

// One proof per (coin lock, asset) pair, made for the first hidden input of
// that lock that names the limit.
function limitJobs(plan: ConfidentialPlan): LimitJob[][] {
  const seen = new Set<string>();
  return plan.hiddenInputs.map((h, i) => {
    const jobs: LimitJob[] = [];
    const lockHex = toHex(encodeLock(h.coin.lock));
    (h.guard?.limits ?? []).forEach((l, r) => {
      const key = `${lockHex}/${toHex(l.asset)}`;
      if (seen.has(key)) return;
      seen.add(key);
      const back = plan.hiddenOutputs
        .filter((o) => bytesEqual(o.asset, l.asset) && toHex(encodeLock(o.lock)) === lockHex)
        .map((o) => ({ amount: o.amount, seed: o.seed }));
      const from = plan.hiddenInputs
        .filter((x) => bytesEqual(x.coin.asset, l.asset) && toHex(encodeLock(x.coin.lock)) === lockHex)
        .map((x) => ({ amount: x.amount, seed: x.seed }));
      jobs.push({ input: i, limit: r, asset: l.asset, bound: l.bound, back, from });
    });
    return jobs;
  });
}

export async function proveGuardLimit(
  network: ConfNetwork,
  txid: Uint8Array,
  lock: Lock,
  asset: Uint8Array,
  bound: bigint,
  back: readonly Opening[],
  from: readonly Opening[],
  seed: Uint8Array,
): Promise<Uint8Array> {
  const sum = (l: readonly Opening[]) => l.reduce((n, c) => n + c.amount, 0n);
  const leftover = bound - (sum(from) - sum(back));
  if (bound < 0n || bound >= U64_LIMIT || leftover < 0n) throw new RangeError('hidden outflow exceeds the bound');
  const leftoverSeed = sha3Hash(concatBytes(LEFTOVER_LABEL, seed));
  const leftoverCoin = await confCommit(network, leftover, leftoverSeed);
  const proof = await confProve(
    network,
    guardLimitStatement(network, txid, lock, asset, bound),
    back,
    [...from, { amount: leftover, seed: leftoverSeed }],
    -bound,
    seed,
  );
  return encodeGuardLimitProof({ asset, bound, leftover: leftoverCoin, proof });
}

// ---- witnesses

function hiddenGuardContext(tx: Transaction, coin: HiddenCoin, sighash: Uint8Array): GuardContext {
  return {
    sighash,
    lockTime: tx.lockTime,
    txVersion: tx.version,
    sequence: SEQUENCE_FINAL,
    lock: coin.lock,
    outputs: [],
    spent: [],
    coinHeight: coin.height,
    validUntil: tx.validUntil,
    deadlines: true,
  };
}

function publicGuardContext(tx: Transaction, plan: ConfidentialPlan, n: number, sighash: Uint8Array): GuardContext {
  return {
    sighash,
    lockTime: tx.lockTime,
    txVersion: tx.version,
    sequence: tx.inputs[n]!.sequence,
    lock: plan.publicInputs[n]!.out.lock,
    outputs: tx.outputs,
    spent: plan.publicInputs.map((p) => p.out),
    validUntil: tx.validUntil,
    deadlines: true,
  };
}

function checkGuardedCoin(h: HiddenInputPlan, i: number): void {
  if (h.coin.lock.kind !== GUARD_LOCK_KIND) throw new RangeError(`hidden input ${i}: not under a guard lock`);
}

export function attachConfWitnesses(
  tx: Transaction,
  spent: readonly TxOutput[],
  own: readonly WitnessStack[],
  sectionWithProofs: Uint8Array,
): Transaction {
  const carrier = spent.findIndex((o) => o.lock.kind === CONF_LOCK_KIND);
  if (carrier < 0) throw new Error('a confidential transaction needs a TICKET or POOL input');
  const chunks = splitSectionChunks(sectionWithProofs);
  const witnesses = spent.map((o, n) => {
    if (n === carrier) return [...own[n]!, ...chunks];
    if (isPoolLock(o.lock)) return [new Uint8Array([0])];
    return [...own[n]!];
  });
  return { ...tx, witnesses };
}

export async function buildConfidentialTx(
  network: ConfNetwork,
  plan: ConfidentialPlan,
  options: BuildOptions = {},
): Promise<Transaction> {
  const rng = plan.rng ?? randomBytes(32);
  if (rng.length !== 32) throw new RangeError('rng must be 32 bytes');
  const { tx, section } = await assembleConfidentialTx(network, plan);
  const txid = computeTxid(tx);
  const statement = confStatementHash(network, txid);
  const deltas = groupDeltas(plan);
  const jobs = limitJobs(plan);
  const total = plan.groups.length + jobs.reduce((n, j) => n + j.length, 0);
  let done = 0;
  const made = () => options.onProgress?.(++done, total);

  const proofs: Uint8Array[] = [];
  for (let g = 0; g < plan.groups.length; g++) {
    const group = plan.groups[g]!;
    const ins = group.inputs.map((i) => ({ amount: plan.hiddenInputs[i]!.amount, seed: plan.hiddenInputs[i]!.seed }));
    const outs = group.outputs.map((o) => ({
      amount: plan.hiddenOutputs[o]!.amount,
      seed: plan.hiddenOutputs[o]!.seed,
    }));
    const seed = sha3Hash(concatBytes(PROVER_RNG, rng, new Uint8Array([g])));
    proofs.push(await confProve(network, statement, ins, outs, deltas[g]!, seed));
    made();
  }

  const hiddenStacks: WitnessStack[] = [];
  for (let i = 0; i < plan.hiddenInputs.length; i++) {
    const h = plan.hiddenInputs[i]!;
    const hash = confSignatureHash(network, txid, i, confCoinItem(h.txid, h.index, h.coin));
    if (!h.guard) {
      if (!h.key) throw new RangeError(`hidden input ${i}: no key`);
      hiddenStacks.push([h.key.publicKeyBytes.slice(), h.key.sign(hash, TX_CONTEXT)]);
      continue;
    }
    checkGuardedCoin(h, i);
    const stack = satisfyGuard(h.guard.node, h.guard.keys, hiddenGuardContext(tx, h.coin, hash), {
      preimages: preimageLookup(h.guard.preimages),
    });
    const items: Uint8Array[] = [];
    for (const job of jobs[i]!) {
      const seed = sha3Hash(concatBytes(rng, LIMIT_LABEL, new Uint8Array([job.input, job.limit])));
      items.push(await proveGuardLimit(network, txid, h.coin.lock, job.asset, job.bound, job.back, job.from, seed));
      made();
    }
    if (items.length > 0) stack.push(...splitSectionChunks(encodeItemList(items)));
    hiddenStacks.push(stack);
  }

  const spent = plan.publicInputs.map((p) => p.out);
  const own = plan.publicInputs.map((p, n): WitnessStack => {
    if (!p.guard && !p.key) return [];
    const hash = signatureHash(tx, n, spent, networkMagic(network));
    if (p.guard) return satisfyGuard(p.guard.node, p.guard.keys, publicGuardContext(tx, plan, n, hash));
    return [p.key!.publicKeyBytes.slice(), p.key!.sign(hash, TX_CONTEXT)];
  });
  const body = encodeConfSectionWithProofs({ ...section, witnesses: hiddenStacks, proofs });
  return attachConfWitnesses(tx, spent, own, body);
}

// ---- size

function signerPlaceholder(scheme: SchemeId): WitnessStack {
  return [new Uint8Array(1 + publicKeyLength(scheme)), new Uint8Array(signatureLength(scheme))];
}

export async function confidentialTxSize(
  network: ConfNetwork,
  plan: ConfidentialPlan,
  scheme: SchemeId = DEFAULT_SCHEME,
): Promise<number> {
  // Commitments have a fixed length, so zeros size the same as the real ones.
  const { tx, section } = assembleWith(
    plan,
    plan.hiddenOutputs.map((o) => ({
      asset: o.asset,
      lock: o.lock,
      coin: new Uint8Array(CONF_COIN_BYTES),
      envelopes: [...(o.envelopes ?? [])],
    })),
  );
  const zero = new Uint8Array(32);
  const deltas = groupDeltas(plan);
  const proofs: Uint8Array[] = [];
  for (let g = 0; g < plan.groups.length; g++) {
    const group = plan.groups[g]!;
    proofs.push(new Uint8Array(await confProofSize(group.inputs.length, group.outputs.length, deltas[g]!)));
  }
  const jobs = limitJobs(plan);
  const hiddenStacks: WitnessStack[] = [];
  for (let i = 0; i < plan.hiddenInputs.length; i++) {
    const h = plan.hiddenInputs[i]!;
    if (!h.guard) {
      hiddenStacks.push(signerPlaceholder(scheme));
      continue;
    }
    checkGuardedCoin(h, i);
    const stack = satisfyGuard(h.guard.node, h.guard.keys, hiddenGuardContext(tx, h.coin, zero), {
      preimages: preimageLookup(h.guard.preimages),
    });
    const items: Uint8Array[] = [];
    for (const job of jobs[i]!) {
      items.push(
        new Uint8Array(40 + CONF_COIN_BYTES + (await confProofSize(job.back.length, job.from.length + 1, -job.bound))),
      );
    }
    if (items.length > 0) stack.push(...splitSectionChunks(encodeItemList(items)));
    hiddenStacks.push(stack);
  }
  const spent = plan.publicInputs.map((p) => p.out);
  const own = plan.publicInputs.map((p, n): WitnessStack => {
    if (p.guard) return satisfyGuard(p.guard.node, p.guard.keys, publicGuardContext(tx, plan, n, zero));
    if (isPoolLock(p.out.lock)) return [];
    return signerPlaceholder(scheme);
  });
  const body = encodeConfSectionWithProofs({ ...section, witnesses: hiddenStacks, proofs });
  return encodeTransaction(attachConfWitnesses(tx, spent, own, body)).length;
}
