// Signing every input the wallet can complete alone, and the two follow-ups
// of a stuck payment: a replacement with a higher fee and a child that pays
// for its parent.
import { asBytes, bytesEqual, compareBytes, toHex } from './bytes.js';
import { InsufficientFundsError, ValidationError } from './errors.js';
import { delegatedLock, guardLock, type Guard } from './guard-nodes.js';
import { checkGuardWitness } from './guard-eval.js';
import { satisfyGuard } from './guard-satisfy.js';
import { sha256Hash, sha3Hash } from './hash.js';
import {
  DEFAULT_SCHEME,
  encodePublicKey,
  isKnownScheme,
  publicKeyLength,
  signatureLength,
  TX_CONTEXT,
  type SchemeId,
} from './keys.js';
import { encodeMultisig, LockKind, lockEquals, multisigLock, type Lock, type Multisig } from './lock.js';
import type { NetworkParams } from './networks.js';
import { encodePolicy, policyKeys, policyLock, satisfyPolicy, type PolicyNode } from './policy.js';
import { signingContext, type NetworkLike } from './sighash.js';
import type { SigningKey } from './sign.js';
import {
  computeTxid,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
  type Transaction,
  type TxOutput,
  type WitnessStack,
} from './transaction.js';
import { addAmounts, checkFeeRate, resolveLock, type BuiltTransaction, type Coin } from './tx-builder.js';
import { estimateTxBytes, feeForBytes } from './tx-size.js';
import { checkLockWitness } from './witness.js';

export interface SignOptions {
  redeem?: readonly (Multisig | PolicyNode)[];
  preimages?: readonly Uint8Array[];
  guards?: readonly Guard[];
  delayRecipients?: readonly Guard[];
  delegateChildren?: readonly Guard[];
  skipVerify?: boolean;
}

function isMultisigRecord(r: Multisig | PolicyNode): r is Multisig {
  return typeof r === 'object' && r !== null && 'm' in r && 'keys' in r && !('type' in r);
}

export function signTransaction(
  tx: Transaction,
  spent: readonly TxOutput[],
  keys: readonly SigningKey[] | ReadonlyMap<string, SigningKey> | Readonly<Record<string, SigningKey>>,
  network: NetworkLike,
  options: SignOptions = {},
): Transaction {
  if (spent.length !== tx.inputs.length) throw new RangeError('spent outputs must match inputs');
  const keyList: SigningKey[] = Array.isArray(keys)
    ? [...(keys as readonly SigningKey[])]
    : keys instanceof Map
      ? [...(keys as ReadonlyMap<string, SigningKey>).values()]
      : Object.values(keys as Readonly<Record<string, SigningKey>>);
  const byPayload = new Map<string, SigningKey>();
  const byWire = new Map<string, SigningKey>();
  for (const k of keyList) {
    byPayload.set(toHex(new Uint8Array([k.scheme, ...k.keyHash])), k);
    byWire.set(toHex(k.publicKeyBytes), k);
  }
  const redeem = (options.redeem ?? []).map((r) =>
    isMultisigRecord(r)
      ? { lock: multisigLock(r), multisig: r as Multisig }
      : { lock: policyLock(r as PolicyNode), policy: r as PolicyNode },
  );
  const preimages = new Map<string, Uint8Array>();
  for (const p of options.preimages ?? []) {
    const b = asBytes(p);
    preimages.set(toHex(sha3Hash(b)), b);
    preimages.set(toHex(sha256Hash(b)), b);
  }
  const clawed = new Set(tx.clawbacks);
  const witnesses: WitnessStack[] = tx.inputs.map((_input, i) => {
    if (clawed.has(i)) return [];
    // One context for the input's key, policy or guard.
    const policyCtx = signingContext(tx, i, spent, network);
    const { lock, sighash: h } = policyCtx;
    let witness: WitnessStack;
    switch (lock.kind) {
      case LockKind.PUBKEY_HASH: {
        const key = byPayload.get(toHex(lock.payload));
        if (!key) throw new RangeError(`no key for input ${i}`);
        witness = [key.publicKeyBytes.slice(), key.sign(h, TX_CONTEXT)];
        break;
      }
      case LockKind.MULTISIG_HASH:
      case LockKind.POLICY: {
        const entry = redeem.find((r) => lockEquals(r.lock, lock));
        if (!entry) throw new RangeError(`no policy for input ${i} (pass it in options.redeem)`);
        if (entry.multisig) {
          const ms = entry.multisig;
          let placed = 0;
          const items = ms.keys.map((pk) => {
            const key = placed < ms.m ? byWire.get(toHex(encodePublicKey(pk))) : undefined;
            if (!key) return new Uint8Array();
            placed++;
            return key.sign(h, TX_CONTEXT);
          });
          if (placed < ms.m)
            throw new RangeError(`input ${i}: need ${ms.m} signing keys from the policy, have ${placed}`);
          witness = [encodeMultisig(ms), ...items];
        } else {
          const policy = entry.policy!;
          const sigs = new Map<string, Uint8Array>();
          for (const pk of policyKeys(policy)) {
            const hex = toHex(encodePublicKey(pk));
            const key = byWire.get(hex);
            if (key && !sigs.has(hex)) sigs.set(hex, key.sign(h, TX_CONTEXT));
          }
          const items = satisfyPolicy(policy, sigs, preimages, policyCtx);
          if (!items)
            throw new ValidationError(
              'policy-unsatisfied',
              `input ${i}: no branch of the spending policy is satisfiable`,
            );
          witness = [encodePolicy(policy), ...items];
        }
        break;
      }
      case 16:
      case 18: {
        const guard = (options.guards ?? []).find((g) =>
          lockEquals(lock.kind === 16 ? guardLock(g) : delegatedLock(g), lock),
        );
        if (!guard) throw new RangeError(`no guard for input ${i} (pass it in options.guards)`);
        const ctx = { ...policyCtx, deadlines: true };
        try {
          witness = satisfyGuard(guard, keyList, ctx, {
            preimages,
            ...(options.delayRecipients ? { delayRecipients: options.delayRecipients } : {}),
            ...(options.delegateChildren ? { delegateChildren: options.delegateChildren } : {}),
          });
        } catch (e) {
          if (e instanceof ValidationError) {
            throw new ValidationError('guard-unsatisfied', 'these keys cannot satisfy the guard for this transaction');
          }
          throw e;
        }
        if (!options.skipVerify) checkGuardWitness(lock, witness, ctx);
        return witness;
      }
      default:
        throw new RangeError(`input ${i}: cannot spend lock kind ${lock.kind}`);
    }
    if (!options.skipVerify) checkLockWitness(lock, witness, h, policyCtx);
    return witness;
  });
  return makeTransaction({ ...tx, witnesses });
}

function nativeTotal(outputs: readonly TxOutput[]): bigint {
  let sum = 0n;
  for (const o of outputs) if (compareBytes(o.asset, NATIVE_ASSET) === 0) sum = addAmounts(sum, o.amount);
  return sum;
}

export function feeOf(tx: Transaction, spent: readonly TxOutput[]): bigint {
  return nativeTotal(spent) - nativeTotal(tx.outputs);
}

function varintLength(n: number): number {
  return n < 0xfd ? 1 : n <= 0xffff ? 3 : n <= 0xffffffff ? 5 : 9;
}

function witnessLength(stack: readonly Uint8Array[]): number {
  let n = varintLength(stack.length);
  for (const item of stack) n += varintLength(item.length) + item.length;
  return n;
}

// The signed size of a transaction whose witnesses are not there yet: each
// input weighs what the reference transaction's witness for the same coin
// weighed, or a single-key spend of its lock's scheme.
function bumpSize(tx: Transaction, spent: readonly TxOutput[], reference: Transaction): number {
  const unsigned = makeTransaction({ ...tx, witnesses: tx.inputs.map(() => []) });
  let size = encodeTransaction(unsigned).length - tx.inputs.length;
  tx.inputs.forEach((input, i) => {
    const j = reference.inputs.findIndex(
      (r) => r.prevout.vout === input.prevout.vout && bytesEqual(r.prevout.txid, input.prevout.txid),
    );
    const held = j >= 0 ? reference.witnesses[j] : undefined;
    if (held && held.length > 0) {
      size += witnessLength(held);
      return;
    }
    const lock = spent[i]!.lock;
    const scheme = lock.payload[0];
    if (lock.kind === LockKind.PUBKEY_HASH && scheme !== undefined && isKnownScheme(scheme)) {
      size += 5 + publicKeyLength(scheme) + 3 + signatureLength(scheme);
    } else {
      size += 1;
    }
  });
  return size;
}

export interface FeeBumpRequest {
  tx: Transaction;
  spent: readonly TxOutput[];
  feeRate: bigint | number;
  change: Lock | string;
  coins: readonly Coin[];
  minRelayFeePerKb?: bigint | number;
  network?: NetworkParams | string;
}

export function buildFeeBump(req: FeeBumpRequest): BuiltTransaction {
  if (req.spent.length !== req.tx.inputs.length) throw new RangeError('spent outputs must match inputs');
  const change = resolveLock(req.change, req.network);
  const feeRate = checkFeeRate(req.feeRate);
  const relay = checkFeeRate(req.minRelayFeePerKb ?? 1000);
  const kept = req.tx.outputs.filter((o) => !(compareBytes(o.asset, NATIVE_ASSET) === 0 && lockEquals(o.lock, change)));
  const oldFee = feeOf(req.tx, req.spent);
  const oldSize = bumpSize(req.tx, req.spent, req.tx);
  const spending = new Set(req.tx.inputs.map((i) => `${toHex(i.prevout.txid)}:${i.prevout.vout}`));
  const extra = req.coins.filter(
    (c) =>
      compareBytes(c.output.asset, NATIVE_ASSET) === 0 && !spending.has(`${toHex(c.outpoint.txid)}:${c.outpoint.vout}`),
  );
  const sequence = req.tx.inputs[0]?.sequence ?? SEQUENCE_FINAL;
  const inputs = req.tx.inputs.map((i) => ({ prevout: i.prevout, sequence: i.sequence }));
  const spent = [...req.spent];
  const keptNative = nativeTotal(kept);
  let next = 0;
  for (;;) {
    const changeOut: TxOutput = { asset: NATIVE_ASSET, amount: 0n, lock: change };
    const draft = makeTransaction({
      ...req.tx,
      inputs,
      outputs: [...kept, changeOut],
      witnesses: inputs.map(() => []),
    });
    const size = bumpSize(draft, spent, req.tx);
    let fee = feeForBytes(size, feeRate);
    const relayFloor = oldFee + feeForBytes(size, relay);
    if (relayFloor > fee) fee = relayFloor;
    const scaled = oldSize > 0 ? (oldFee * BigInt(size)) / BigInt(oldSize) + 1n : 0n;
    if (scaled > fee) fee = scaled;
    const have = nativeTotal(spent);
    const due = addAmounts(keptNative, fee);
    if (have >= due) {
      const rest = have - due;
      const outputs = rest > 0n ? [...kept, { asset: NATIVE_ASSET, amount: rest, lock: change }] : [...kept];
      return {
        tx: makeTransaction({ ...req.tx, inputs: [...inputs], outputs, witnesses: inputs.map(() => []) }),
        spent,
      };
    }
    const c = extra[next++];
    if (!c) throw new InsufficientFundsError(`bump needs ${due - have} more CRVN`, toHex(NATIVE_ASSET));
    inputs.push({ prevout: c.outpoint, sequence });
    spent.push(c.output);
  }
}

export interface CpfpRequest {
  parent: Transaction;
  vout: number;
  parentFee: bigint;
  feeRate: bigint | number;
  change: Lock | string;
  parentSize?: number;
  network?: NetworkParams | string;
}

export function buildCpfp(req: CpfpRequest): BuiltTransaction {
  const out = req.parent.outputs[req.vout];
  if (!out) throw new RangeError('parent output does not exist');
  if (compareBytes(out.asset, NATIVE_ASSET) !== 0) throw new RangeError('cpfp spends a native CRVN output');
  const change = resolveLock(req.change, req.network);
  const feeRate = checkFeeRate(req.feeRate);
  const scheme =
    out.lock.kind === LockKind.PUBKEY_HASH && isKnownScheme(out.lock.payload[0] ?? 0)
      ? (out.lock.payload[0] as SchemeId)
      : DEFAULT_SCHEME;
  const childSize = estimateTxBytes(1, 1, { scheme });
  const parentSize = req.parentSize ?? encodeTransaction(req.parent).length;
  let fee = feeForBytes(parentSize + childSize, feeRate) - req.parentFee;
  const own = feeForBytes(childSize, feeRate);
  if (fee < own) fee = own;
  if (out.amount <= fee)
    throw new InsufficientFundsError(`output ${out.amount} cannot pay child fee ${fee}`, toHex(NATIVE_ASSET));
  const tx = makeTransaction({
    version: 1,
    inputs: [{ prevout: { txid: computeTxid(req.parent), vout: req.vout }, sequence: SEQUENCE_FINAL }],
    outputs: [{ asset: NATIVE_ASSET, amount: out.amount - fee, lock: change }],
  });
  return { tx, spent: [out] };
}
