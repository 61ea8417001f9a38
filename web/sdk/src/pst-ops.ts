// What the parties do with a partially signed transaction: create it, extend
// an open one, attach redeem data, sign, combine, inspect and finalise. Every
// operation returns a new record and leaves its argument as it was.
import { asBytes, bytesEqual, compareBytes, concatBytes, toHex } from './bytes.js';
import { PstError, ValidationError } from './errors.js';
import { encodeGuard, guardChildren, guardLock, type Guard } from './guard-nodes.js';
import { checkGuardWitness, type GuardContext } from './guard-eval.js';
import { deadlinePreimage, windowPreimage } from './guard-markers.js';
import { satisfyGuard } from './guard-satisfy.js';
import { sha256Hash, sha3Hash } from './hash.js';
import { decodePublicKey, encodePublicKey, TX_CONTEXT, type PublicKey } from './keys.js';
import {
  encodeMultisig,
  LockKind,
  lockEquals,
  multisigLock,
  pubkeyHashLock,
  type Lock,
  type Multisig,
} from './lock.js';
import { getNetwork, type NetworkParams } from './networks.js';
import { encodePolicy, policyLock, satisfyPolicy, type PolicyNode } from './policy.js';
import { signatureHash, signingContext } from './sighash.js';
import { verifySignature, type SigningKey } from './sign.js';
import {
  clonePst,
  encodePst,
  isPoolLock,
  isTicketLock,
  lockName,
  PST_MODIFIABLE,
  PstFlags,
  redeemKeys,
  sortOrigins,
  sortSignatures,
  validatePst,
  type KeyOrigin,
  type Pst,
  type PstSignature,
} from './pst.js';
import { checkLockWitness } from './witness.js';
import { confSignatureHash, decodeConfCoinItem } from './conf/section.js';
import {
  computeTxid,
  encodeOutput,
  encodeTransaction,
  makeTransaction,
  SEQUENCE_FINAL,
  type OutPoint,
  type Transaction,
  type TxOutput,
  type WitnessStack,
} from './transaction.js';

export interface InputStatus {
  input: number;
  lock: string;
  required?: number;
  present: number;
  signers: string[];
  complete: boolean;
  confidentialInput?: number;
}

// A network by name, by its parameters, or as its 4-byte magic.
export type PstNetwork = string | NetworkParams | { magic: Uint8Array } | Uint8Array;

function networkMagicOf(network: PstNetwork): Uint8Array {
  if (network instanceof Uint8Array) return network.slice();
  if (typeof network === 'string') return getNetwork(network).magic.slice();
  return network.magic.slice();
}

function isConfidential(pst: Pst): boolean {
  return (pst.flags & PstFlags.CONFIDENTIAL) !== 0;
}

function isClawed(pst: Pst, n: number): boolean {
  return pst.tx.clawbacks.includes(n);
}

// ---- creation

export function createPst(
  tx: Transaction,
  spent: readonly TxOutput[],
  network: PstNetwork,
  options: { flags?: number; confSection?: Uint8Array; confItems?: readonly Uint8Array[] } = {},
): Pst {
  if (spent.length !== tx.inputs.length) throw new PstError('pst-spent-count', 'one spent output per input');
  const networkMagic = networkMagicOf(network);
  const pst: Pst = {
    networkMagic,
    flags: options.flags ?? 0,
    tx: { ...tx, witnesses: tx.inputs.map(() => []) },
    inputs: spent.map((s) => ({ spent: s, redeem: new Uint8Array(), origins: [], sigs: [] })),
    outputs: tx.outputs.map(() => ({ redeem: new Uint8Array(), origins: [] })),
    confSection: options.confSection?.slice() ?? new Uint8Array(),
    confInputs: (options.confItems ?? []).map((item) => ({
      item: item.slice(),
      redeem: new Uint8Array(),
      origins: [],
      sigs: [],
    })),
  };
  validatePst(pst);
  return clonePst(pst);
}

export function pstAddInput(
  pst: Pst,
  input: { prevout: OutPoint; sequence?: number; spent: TxOutput; redeem?: Uint8Array; origins?: KeyOrigin[] },
): Pst {
  if ((pst.flags & PstFlags.INPUTS_MODIFIABLE) === 0) throw new PstError('pst-locked', 'inputs are not modifiable');
  const next = clonePst(pst);
  next.tx.inputs.push({
    prevout: { txid: input.prevout.txid.slice(), vout: input.prevout.vout },
    sequence: input.sequence ?? SEQUENCE_FINAL,
  });
  next.tx.witnesses.push([]);
  next.inputs.push({
    spent: input.spent,
    redeem: input.redeem?.slice() ?? new Uint8Array(),
    origins: sortOrigins(input.origins ?? []),
    sigs: [],
  });
  validatePst(next);
  return next;
}

export function pstAddOutput(
  pst: Pst,
  output: TxOutput,
  extra: { redeem?: Uint8Array; origins?: KeyOrigin[] } = {},
): Pst {
  if ((pst.flags & PstFlags.OUTPUTS_MODIFIABLE) === 0) throw new PstError('pst-locked', 'outputs are not modifiable');
  const next = clonePst(pst);
  next.tx.outputs.push(output);
  next.outputs.push({ redeem: extra.redeem?.slice() ?? new Uint8Array(), origins: sortOrigins(extra.origins ?? []) });
  validatePst(next);
  return next;
}

// A thing the caller knows: a public key, a multisig, a policy tree or a guard.
export type KnownThing = PublicKey | { publicKey: PublicKey } | Multisig | PolicyNode | { guard: Guard };

function isPolicyNode(v: unknown): v is PolicyNode {
  return typeof v === 'object' && v !== null && typeof (v as { type?: unknown }).type === 'string';
}

function redeemOf(thing: KnownThing): { lock: Lock; redeem: Uint8Array } {
  if ('guard' in thing) return { lock: guardLock(thing.guard), redeem: encodeGuard(thing.guard) };
  if (isPolicyNode(thing)) return { lock: policyLock(thing), redeem: encodePolicy(thing) };
  if ('m' in thing && 'keys' in thing) return { lock: multisigLock(thing), redeem: encodeMultisig(thing) };
  const key = 'publicKey' in thing ? thing.publicKey : (thing as PublicKey);
  return { lock: pubkeyHashLock(key), redeem: encodePublicKey(key) };
}

export function pstAttachRedeem(pst: Pst, known: readonly KnownThing[]): Pst {
  const table = known.map(redeemOf);
  const find = (lock: Lock) => table.find((t) => lockEquals(t.lock, lock))?.redeem;
  const next = clonePst(pst);
  next.inputs.forEach((input, n) => {
    if (isClawed(next, n) || input.redeem.length > 0) return;
    const r = find(input.spent.lock);
    if (r) input.redeem = r.slice();
  });
  next.outputs.forEach((output, n) => {
    const lock = next.tx.outputs[n]!.lock;
    if (lock.kind === LockKind.BURN || output.redeem.length > 0) return;
    const r = find(lock);
    if (r) output.redeem = r.slice();
  });
  next.confInputs.forEach((rec) => {
    if (rec.redeem.length > 0) return;
    const lock = confCoinLock(rec.item);
    const r = lock && find(lock);
    if (r) rec.redeem = r.slice();
  });
  validatePst(next);
  return next;
}

function confCoinLock(item: Uint8Array): Lock | undefined {
  try {
    return decodeConfCoinItem(item).coin.lock;
  } catch {
    return undefined;
  }
}

// The hash a confidential record's signatures sign: tagged "conf/sighash"
// over the network magic, the txid, the record's index and its coin item.
export function pstConfSignatureHash(pst: Pst, index: number): Uint8Array {
  const rec = pst.confInputs[index];
  if (!rec) throw new RangeError(`no confidential input ${index}`);
  return confSignatureHash(pst.networkMagic, pstTxid(pst), index, rec.item);
}

export function requiredConfSignatures(pst: Pst, n: number): number | undefined {
  const rec = pst.confInputs[n]!;
  const lock = confCoinLock(rec.item);
  if (!lock) return undefined;
  if (lock.kind === LockKind.PUBKEY_HASH) return 1;
  if (lock.kind === LockKind.MULTISIG_HASH && rec.redeem.length > 0) {
    return redeemKeys(lock, rec.redeem, `confidential input ${n}`, false)?.multisig?.m;
  }
  return undefined;
}

// ---- hashes

export function pstTxid(pst: Pst): Uint8Array {
  return computeTxid(pst.tx);
}

export function pstSpentOutputs(pst: Pst): TxOutput[] {
  return pst.inputs.map((i) => i.spent);
}

export function pstSignatureHash(pst: Pst, index: number): Uint8Array {
  return signatureHash(pst.tx, index, pstSpentOutputs(pst), pst.networkMagic);
}

// ---- signing

export function requiredSignatures(pst: Pst, n: number): number | undefined {
  if (isClawed(pst, n)) return 0;
  const input = pst.inputs[n]!;
  const lock = input.spent.lock;
  if (isConfidential(pst)) {
    if (isTicketLock(lock)) return 1;
    if (isPoolLock(lock)) return 0;
  }
  if (lock.kind === LockKind.PUBKEY_HASH) return 1;
  if (lock.kind === LockKind.MULTISIG_HASH && input.redeem.length > 0) {
    return redeemKeys(lock, input.redeem, `input ${n}`, false)?.multisig?.m;
  }
  return undefined;
}

function payloadOfKey(key: SigningKey): Uint8Array {
  return concatBytes(new Uint8Array([key.scheme]), key.keyHash);
}

export function pstSign(pst: Pst, keys: readonly SigningKey[]): Pst {
  const next = clonePst(pst);
  next.flags &= ~PST_MODIFIABLE;
  const confidential = isConfidential(next);
  next.inputs.forEach((input, n) => {
    const lock = input.spent.lock;
    if (isClawed(next, n) || (confidential && isPoolLock(lock))) return;
    const held = new Map<string, PstSignature>(input.sigs.map((s) => [toHex(s.pubkey), s]));
    const info = redeemKeys(lock, input.redeem, `input ${n}`, confidential);
    let hash: Uint8Array | undefined;
    for (const key of keys) {
      let applies: boolean;
      if (lock.kind === LockKind.PUBKEY_HASH) {
        applies = bytesEqual(payloadOfKey(key), lock.payload);
      } else if (confidential && isTicketLock(lock)) {
        applies = bytesEqual(payloadOfKey(key), lock.payload.subarray(1));
      } else {
        applies = info?.keys.has(toHex(key.publicKeyBytes)) ?? false;
      }
      if (!applies) continue;
      if ((lock.kind === LockKind.PUBKEY_HASH || isTicketLock(lock)) && input.redeem.length === 0) {
        input.redeem = key.publicKeyBytes.slice();
      }
      const hex = toHex(key.publicKeyBytes);
      if (held.has(hex)) continue;
      hash ??= pstSignatureHash(next, n);
      held.set(hex, { pubkey: key.publicKeyBytes.slice(), signature: key.sign(hash, TX_CONTEXT) });
    }
    input.sigs = sortSignatures([...held.values()]);
  });
  next.confInputs.forEach((rec, n) => {
    const lock = confCoinLock(rec.item);
    if (!lock) return;
    const held = new Map<string, PstSignature>(rec.sigs.map((s) => [toHex(s.pubkey), s]));
    const info = redeemKeys(lock, rec.redeem, `confidential input ${n}`, false);
    let hash: Uint8Array | undefined;
    for (const key of keys) {
      const applies =
        lock.kind === LockKind.PUBKEY_HASH
          ? bytesEqual(payloadOfKey(key), lock.payload)
          : (info?.keys.has(toHex(key.publicKeyBytes)) ?? false);
      if (!applies) continue;
      if (lock.kind === LockKind.PUBKEY_HASH && rec.redeem.length === 0) rec.redeem = key.publicKeyBytes.slice();
      const hex = toHex(key.publicKeyBytes);
      if (held.has(hex)) continue;
      hash ??= pstConfSignatureHash(next, n);
      held.set(hex, { pubkey: key.publicKeyBytes.slice(), signature: key.sign(hash, TX_CONTEXT) });
    }
    rec.sigs = sortSignatures([...held.values()]);
  });
  validatePst(next);
  return next;
}

// ---- combining

function keyPrefix(wire: Uint8Array): string {
  return toHex(wire.subarray(0, 8));
}

function verifyPstSignatures(pst: Pst): void {
  pst.inputs.forEach((input, n) => {
    if (input.sigs.length === 0) return;
    const hash = pstSignatureHash(pst, n);
    for (const s of input.sigs) {
      let ok = false;
      try {
        ok = verifySignature(decodePublicKey(s.pubkey), s.signature, hash, TX_CONTEXT);
      } catch {
        ok = false;
      }
      if (!ok)
        throw new PstError(
          'pst-bad-signature',
          `input ${n}: signature by ${keyPrefix(s.pubkey)}\u2026 does not verify`,
        );
    }
  });
  pst.confInputs.forEach((rec, n) => {
    if (rec.sigs.length === 0) return;
    const hash = pstConfSignatureHash(pst, n);
    for (const s of rec.sigs) {
      let ok = false;
      try {
        ok = verifySignature(decodePublicKey(s.pubkey), s.signature, hash, TX_CONTEXT);
      } catch {
        ok = false;
      }
      if (!ok) {
        throw new PstError(
          'pst-bad-signature',
          `confidential input ${n}: signature by ${keyPrefix(s.pubkey)}\u2026 does not verify`,
        );
      }
    }
  });
}

function spentBytes(pst: Pst): Uint8Array {
  return concatBytes(...pst.inputs.map((i) => encodeOutput(i.spent)));
}

function unite<T extends { pubkey: Uint8Array }>(base: readonly T[], other: readonly T[]): T[] {
  const byKey = new Map<string, T>(base.map((e) => [toHex(e.pubkey), e]));
  for (const e of other) if (!byKey.has(toHex(e.pubkey))) byKey.set(toHex(e.pubkey), e);
  return [...byKey.values()];
}

function mergeRedeem(a: Uint8Array, b: Uint8Array, where: string): Uint8Array {
  if (a.length > 0 && b.length > 0 && !bytesEqual(a, b)) throw new PstError('pst-redeem-conflict', where);
  return a.length > 0 ? a : b;
}

export function pstCombine(base: Pst, ...others: Pst[]): Pst {
  const next = clonePst(base);
  const baseTx = encodeTransaction(base.tx);
  const baseSpent = spentBytes(base);
  for (const other of others) {
    if (!bytesEqual(next.networkMagic, other.networkMagic)) throw new PstError('pst-network-mismatch');
    if (
      !bytesEqual(baseTx, encodeTransaction(other.tx)) ||
      !bytesEqual(baseSpent, spentBytes(other)) ||
      !bytesEqual(next.confSection, other.confSection) ||
      next.confInputs.length !== other.confInputs.length ||
      !bytesEqual(
        concatBytes(...next.confInputs.map((c) => c.item)),
        concatBytes(...other.confInputs.map((c) => c.item)),
      )
    ) {
      throw new PstError('pst-tx-mismatch', 'PSTs describe different transactions');
    }
    verifyPstSignatures(other);
    const modifiable = next.flags & other.flags & PST_MODIFIABLE;
    next.flags = (next.flags & ~PST_MODIFIABLE) | modifiable;
    next.inputs.forEach((input, n) => {
      const o = other.inputs[n]!;
      input.redeem = mergeRedeem(input.redeem, o.redeem, `input ${n}`).slice();
      input.sigs = sortSignatures(unite(input.sigs, o.sigs));
      input.origins = sortOrigins(unite(input.origins, o.origins));
    });
    next.outputs.forEach((output, n) => {
      const o = other.outputs[n]!;
      output.redeem = mergeRedeem(output.redeem, o.redeem, `output ${n}`).slice();
      output.origins = sortOrigins(unite(output.origins, o.origins));
    });
    next.confInputs.forEach((rec, n) => {
      const o = other.confInputs[n]!;
      rec.redeem = mergeRedeem(rec.redeem, o.redeem, `confidential input ${n}`).slice();
      rec.sigs = sortSignatures(unite(rec.sigs, o.sigs));
      rec.origins = sortOrigins(unite(rec.origins, o.origins));
    });
  }
  if (next.inputs.some((i) => i.sigs.length > 0) || next.confInputs.some((c) => c.sigs.length > 0)) {
    next.flags &= ~PST_MODIFIABLE;
  }
  validatePst(next);
  return next;
}

// ---- status and finalising

function sigMap(sigs: readonly PstSignature[]): Map<string, Uint8Array> {
  return new Map(sigs.map((s) => [toHex(s.pubkey), s.signature]));
}

// The markers a guard's own time conditions need: the deadline of the
// transaction's expiry and the window of every older and delay node.
function automaticPreimages(guard: Guard, validUntil: number): Map<string, Uint8Array> {
  const out = new Map<string, Uint8Array>();
  const add = (marker: Uint8Array) => out.set(toHex(sha256Hash(marker)), marker);
  if (validUntil !== 0) add(deadlinePreimage(validUntil));
  const walk = (g: Guard): void => {
    if (g.type === 'older' || g.type === 'delay') add(windowPreimage(g.blocks));
    if (g.type === 'and' || g.type === 'or' || g.type === 'thresh' || g.type === 'delay') {
      for (const c of guardChildren(g)) walk(c);
    }
  };
  walk(guard);
  return out;
}

export type Preimages = readonly Uint8Array[] | ReadonlyMap<string, Uint8Array> | Readonly<Record<string, Uint8Array>>;

function preimageMap(preimages: Preimages | undefined): Map<string, Uint8Array> {
  if (!preimages) return new Map();
  if (Array.isArray(preimages)) {
    const out = new Map<string, Uint8Array>();
    for (const p of preimages as readonly Uint8Array[]) {
      const b = asBytes(p);
      out.set(toHex(sha3Hash(b)), b);
      out.set(toHex(sha256Hash(b)), b);
    }
    return out;
  }
  if (preimages instanceof Map) return new Map(preimages);
  return new Map(Object.entries(preimages as Record<string, Uint8Array>));
}

function guardContextFor(pst: Pst, n: number, flags: { deadlines?: boolean } = {}): GuardContext {
  return { ...signingContext(pst.tx, n, pstSpentOutputs(pst), pst.networkMagic), ...flags };
}

function guardItems(
  pst: Pst,
  n: number,
  guard: Guard,
  extra: Map<string, Uint8Array>,
  delayRecipients?: readonly Guard[],
): Uint8Array[] | undefined {
  const preimages = automaticPreimages(guard, pst.tx.validUntil);
  for (const [k, v] of extra) preimages.set(k, v);
  const ctx = guardContextFor(pst, n);
  try {
    const witness = satisfyGuard(guard, [], ctx, {
      sigs: sigMap(pst.inputs[n]!.sigs),
      preimages,
      ...(delayRecipients ? { delayRecipients } : {}),
    });
    return witness;
  } catch (e) {
    if (e instanceof ValidationError) return undefined;
    throw e;
  }
}

export function pstInputStatus(pst: Pst): InputStatus[] {
  return [...publicInputStatus(pst), ...confInputStatus(pst)];
}

function confInputStatus(pst: Pst): InputStatus[] {
  if (!isConfidential(pst)) return [];
  return pst.confInputs.map((rec, n) => {
    const item = decodeConfCoinItem(rec.item);
    const lock = item.coin.lock;
    const required = requiredConfSignatures(pst, n);
    const status: InputStatus = {
      input: n,
      confidentialInput: n,
      lock: lockName(lock),
      present: rec.sigs.length,
      signers: rec.sigs.map((s) => toHex(s.pubkey)),
      complete: false,
    };
    if (required !== undefined) status.required = required;
    const info = redeemKeys(lock, rec.redeem, `confidential input ${n}`, false);
    if (info?.guard) {
      // Confidential coins carry no outputs or spent outputs of their own.
      const ctx: GuardContext = {
        sighash: pstConfSignatureHash(pst, n),
        lockTime: pst.tx.lockTime,
        txVersion: pst.tx.version,
        sequence: SEQUENCE_FINAL,
        lock,
        outputs: [],
        spent: [],
        validUntil: pst.tx.validUntil,
        deadlines: true,
      };
      try {
        satisfyGuard(info.guard, [], ctx, { sigs: sigMap(rec.sigs) });
        status.complete = true;
      } catch (e) {
        if (!(e instanceof ValidationError)) throw e;
      }
    } else {
      status.complete = required !== undefined && rec.sigs.length >= required;
    }
    return status;
  });
}

function publicInputStatus(pst: Pst): InputStatus[] {
  return pst.inputs.map((input, n) => {
    const lock = input.spent.lock;
    const required = requiredSignatures(pst, n);
    const status: InputStatus = {
      input: n,
      lock: lockName(lock),
      present: input.sigs.length,
      signers: input.sigs.map((s) => toHex(s.pubkey)),
      complete: false,
    };
    if (required !== undefined) status.required = required;
    const info = isClawed(pst, n) ? undefined : redeemKeys(lock, input.redeem, `input ${n}`, isConfidential(pst));
    if (info?.policy) {
      const tx = pst.tx;
      status.complete =
        satisfyPolicy(info.policy, sigMap(input.sigs), new Map(), {
          lockTime: tx.lockTime,
          txVersion: tx.version,
          sequence: tx.inputs[n]!.sequence,
        }) !== undefined;
    } else if (info?.guard) {
      status.complete = guardItems(pst, n, info.guard, new Map()) !== undefined;
    } else {
      status.complete = required !== undefined && input.sigs.length >= required;
    }
    return status;
  });
}

export function pstIsComplete(pst: Pst): boolean {
  return pstInputStatus(pst).every((s) => s.complete);
}

function asBadSignature(n: number, f: () => void): void {
  try {
    f();
  } catch (e) {
    if (e instanceof ValidationError) throw new PstError('pst-bad-signature', `input ${n}: ${e.message}`);
    throw e;
  }
}

export function pstFinalize(
  pst: Pst,
  options: { preimages?: Preimages; delayRecipients?: readonly Guard[] } = {},
): Transaction {
  if (isConfidential(pst)) {
    throw new PstError('pst-conf-proofs', 'a confidential PST is finalized with its proofs (finalizeConfidentialPst)');
  }
  const callerPreimages = preimageMap(options.preimages);
  const tx = pst.tx;
  const witnesses: WitnessStack[] = pst.inputs.map((input, n) => {
    if (isClawed(pst, n)) return [];
    const lock = input.spent.lock;
    const info = redeemKeys(lock, input.redeem, `input ${n}`, false);
    const hash = pstSignatureHash(pst, n);
    const policyCtx = { lockTime: tx.lockTime, txVersion: tx.version, sequence: tx.inputs[n]!.sequence };
    if (info?.guard) {
      const items = guardItems(pst, n, info.guard, callerPreimages, options.delayRecipients);
      if (!items) throw new PstError('pst-incomplete', `input ${n}: no branch of the spend guard is satisfiable yet`);
      const witness = items;
      asBadSignature(n, () => checkGuardWitness(lock, witness, guardContextFor(pst, n)));
      return witness;
    }
    let witness: WitnessStack;
    if (info?.policy) {
      const items = satisfyPolicy(info.policy, sigMap(input.sigs), callerPreimages, policyCtx);
      if (!items)
        throw new PstError('pst-incomplete', `input ${n}: no branch of the spending policy is satisfiable yet`);
      witness = [input.redeem.slice(), ...items];
    } else {
      const required = requiredSignatures(pst, n);
      if (required === undefined || input.sigs.length < required) {
        throw new PstError('pst-incomplete', `input ${n}: ${input.sigs.length} of ${required ?? '?'} signatures`);
      }
      if (info?.multisig) {
        const sigs = sigMap(input.sigs);
        let placed = 0;
        const items = info.multisig.keys.map((k) => {
          const s = placed < info.multisig!.m ? sigs.get(toHex(encodePublicKey(k))) : undefined;
          if (s) {
            placed++;
            return s.slice();
          }
          return new Uint8Array();
        });
        witness = [input.redeem.slice(), ...items];
      } else {
        witness = [input.redeem.slice(), input.sigs[0]!.signature.slice()];
      }
    }
    asBadSignature(n, () => checkLockWitness(lock, witness, hash, policyCtx));
    return witness;
  });
  return makeTransaction({ ...tx, witnesses });
}

// Byte-equal records: the binary forms match.
export function pstEquals(a: Pst, b: Pst): boolean {
  return compareBytes(encodePst(a), encodePst(b)) === 0;
}
