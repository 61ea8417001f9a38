// Spending policies: trees of conditions committed by a policy lock (kind 3)
// to their exact encoding, the witness check and the witness builder. The
// guard language (guard-nodes.ts) shares its time conditions from here; its
// own check and builder stay apart (guard-eval.ts says why).
import { asBytes, toHex } from './bytes.js';
import { Reader, Writer } from './codec.js';
import { DecodeError, ValidationError } from './errors.js';
import { HashTag, sha256Hash, sha3Hash, taggedHash } from './hash.js';
import { decodePublicKey, encodePublicKey, TX_CONTEXT, type PublicKey } from './keys.js';
import { LockKind, makeLock, maskOfKeys, toPublicKey, type KeyLike, type Lock } from './lock.js';
import { verifySignature } from './sign.js';

export type PolicyNode =
  | { type: 'key'; key: PublicKey }
  | { type: 'multi'; m: number; keys: PublicKey[] }
  | { type: 'after'; height: number }
  | { type: 'older'; blocks: number }
  | { type: 'sha3'; digest: Uint8Array }
  | { type: 'sha256'; digest: Uint8Array }
  | { type: 'and'; left: PolicyNode; right: PolicyNode }
  | { type: 'or'; left: PolicyNode; right: PolicyNode }
  | { type: 'thresh'; k: number; subs: PolicyNode[] };

export const PolicyOp = {
  KEY: 1,
  MULTI: 2,
  AFTER: 3,
  OLDER: 4,
  SHA3: 5,
  AND: 6,
  OR: 7,
  THRESH: 8,
  SHA256: 9,
} as const;

export const MAX_POLICY_DEPTH = 8;
export const MAX_POLICY_KEYS = 20;
export const MAX_POLICY_WITNESS_ITEMS = 48;
export const MAX_POLICY_BYTES = 65_536;

type PolicyKey = KeyLike | Uint8Array | string;

function keyOf(k: PolicyKey): PublicKey {
  if (typeof k === 'string' || k instanceof Uint8Array) return decodePublicKey(k);
  return toPublicKey(k);
}

export const Policy = {
  key: (key: PolicyKey): PolicyNode => ({ type: 'key', key: keyOf(key) }),
  multi: (m: number, keys: readonly PolicyKey[]): PolicyNode => ({ type: 'multi', m, keys: keys.map(keyOf) }),
  after: (height: number): PolicyNode => ({ type: 'after', height }),
  older: (blocks: number): PolicyNode => ({ type: 'older', blocks }),
  sha3: (digest: Uint8Array | string): PolicyNode => ({ type: 'sha3', digest: asBytes(digest) }),
  sha256: (digest: Uint8Array | string): PolicyNode => ({ type: 'sha256', digest: asBytes(digest) }),
  and: (left: PolicyNode, right: PolicyNode): PolicyNode => ({ type: 'and', left, right }),
  or: (left: PolicyNode, right: PolicyNode): PolicyNode => ({ type: 'or', left, right }),
  thresh: (k: number, subs: readonly PolicyNode[]): PolicyNode => ({ type: 'thresh', k, subs: [...subs] }),
} as const;

export function htlcPolicy(o: {
  receiver: PolicyKey;
  digest: Uint8Array | string;
  refund: PolicyKey;
  timeoutHeight: number;
}): PolicyNode {
  return Policy.or(
    Policy.and(Policy.key(o.receiver), Policy.sha256(o.digest)),
    Policy.and(Policy.key(o.refund), Policy.after(o.timeoutHeight)),
  );
}

function children(p: PolicyNode): PolicyNode[] {
  if (p.type === 'and' || p.type === 'or') return [p.left, p.right];
  if (p.type === 'thresh') return p.subs;
  return [];
}

export function policyKeys(p: PolicyNode): PublicKey[] {
  if (p.type === 'key') return [p.key];
  if (p.type === 'multi') return [...p.keys];
  return children(p).flatMap(policyKeys);
}

export function policyWitnessItems(p: PolicyNode): number {
  switch (p.type) {
    case 'key':
    case 'sha3':
    case 'sha256':
      return 1;
    case 'multi':
      return p.keys.length;
    case 'after':
    case 'older':
      return 0;
    default:
      return children(p).reduce((n, c) => n + policyWitnessItems(c), 0);
  }
}

export function policySchemeMask(p: PolicyNode): number {
  return maskOfKeys(policyKeys(p));
}

function isInt(v: number, lo: number, hi: number): boolean {
  return Number.isInteger(v) && v >= lo && v <= hi;
}

export function validatePolicy(p: PolicyNode, depth = 1): void {
  if (depth > MAX_POLICY_DEPTH) throw new DecodeError('policy too deep');
  switch (p.type) {
    case 'multi':
      if (!isInt(p.m, 1, p.keys.length) || p.keys.length > 15) throw new DecodeError('multi needs 1 <= m <= n <= 15');
      break;
    case 'after':
      if (!isInt(p.height, 1, 0xffffffff)) throw new DecodeError('after needs a height > 0');
      break;
    case 'older':
      if (!isInt(p.blocks, 1, 65535)) throw new DecodeError('older needs 1..65535 blocks');
      break;
    case 'thresh':
      if (!isInt(p.k, 1, p.subs.length) || p.subs.length > 16) throw new DecodeError('thresh needs 1 <= k <= n <= 16');
      break;
    case 'sha3':
    case 'sha256':
      if (p.digest.length !== 32) throw new DecodeError(`${p.type} digest must be 32 bytes`);
      break;
    default:
      break;
  }
  for (const c of children(p)) validatePolicy(c, depth + 1);
  if (depth === 1) {
    const wires = new Set(policyKeys(p).map((k) => toHex(encodePublicKey(k))));
    const count = policyKeys(p).length;
    if (count > MAX_POLICY_KEYS || wires.size < count) {
      throw new DecodeError(`policy needs at most ${MAX_POLICY_KEYS} distinct keys`);
    }
    if (policyWitnessItems(p) > MAX_POLICY_WITNESS_ITEMS) {
      throw new DecodeError(`policy needs at most ${MAX_POLICY_WITNESS_ITEMS} witness items`);
    }
  }
}

function writeNode(w: Writer, p: PolicyNode): void {
  switch (p.type) {
    case 'key':
      w.u8(PolicyOp.KEY).varBytes(encodePublicKey(p.key));
      return;
    case 'multi':
      w.u8(PolicyOp.MULTI).u8(p.m).varint(p.keys.length);
      for (const k of p.keys) w.varBytes(encodePublicKey(k));
      return;
    case 'after':
      w.u8(PolicyOp.AFTER).u32(p.height);
      return;
    case 'older':
      w.u8(PolicyOp.OLDER).u32(p.blocks);
      return;
    case 'sha3':
      w.u8(PolicyOp.SHA3).fixed(p.digest, 32);
      return;
    case 'sha256':
      w.u8(PolicyOp.SHA256).fixed(p.digest, 32);
      return;
    case 'and':
    case 'or':
      w.u8(p.type === 'and' ? PolicyOp.AND : PolicyOp.OR);
      writeNode(w, p.left);
      writeNode(w, p.right);
      return;
    case 'thresh':
      w.u8(PolicyOp.THRESH).u8(p.k).varint(p.subs.length);
      for (const s of p.subs) writeNode(w, s);
      return;
  }
}

export function encodePolicy(p: PolicyNode): Uint8Array {
  validatePolicy(p);
  const w = new Writer(256);
  writeNode(w, p);
  return w.finish();
}

function readNode(r: Reader, depth: number): PolicyNode {
  if (depth > MAX_POLICY_DEPTH) throw new DecodeError('policy too deep');
  const op = r.u8();
  switch (op) {
    case PolicyOp.KEY:
      return { type: 'key', key: decodePublicKey(r.varBytes(8192)) };
    case PolicyOp.MULTI: {
      const m = r.u8();
      const n = r.count(15);
      const keys: PublicKey[] = [];
      for (let i = 0; i < n; i++) keys.push(decodePublicKey(r.varBytes(8192)));
      return { type: 'multi', m, keys };
    }
    case PolicyOp.AFTER:
      return { type: 'after', height: r.u32() };
    case PolicyOp.OLDER:
      return { type: 'older', blocks: r.u32() };
    case PolicyOp.SHA3:
      return { type: 'sha3', digest: r.read(32) };
    case PolicyOp.SHA256:
      return { type: 'sha256', digest: r.read(32) };
    case PolicyOp.AND:
    case PolicyOp.OR: {
      const left = readNode(r, depth + 1);
      const right = readNode(r, depth + 1);
      return { type: op === PolicyOp.AND ? 'and' : 'or', left, right };
    }
    case PolicyOp.THRESH: {
      const k = r.u8();
      const n = r.count(16);
      const subs: PolicyNode[] = [];
      for (let i = 0; i < n; i++) subs.push(readNode(r, depth + 1));
      return { type: 'thresh', k, subs };
    }
    default:
      throw new DecodeError(`unknown policy op ${op}`);
  }
}

export function decodePolicy(input: Uint8Array | string): PolicyNode {
  const bytes = asBytes(input);
  if (bytes.length > MAX_POLICY_BYTES) throw new DecodeError('policy too large');
  const r = new Reader(bytes);
  const p = readNode(r, 1);
  r.finish();
  validatePolicy(p);
  return p;
}

export function policyHash(encoding: Uint8Array): Uint8Array {
  return taggedHash(HashTag.policy, encoding);
}

export function policyLock(p: PolicyNode): Lock {
  const enc = encodePolicy(p);
  const payload = new Uint8Array(33);
  payload[0] = policySchemeMask(p);
  payload.set(policyHash(enc), 1);
  return makeLock(LockKind.POLICY, payload);
}

// ---- time locks

export function relativeLockBlocks(txVersion: number, sequence: number): number | undefined {
  if (txVersion < 2 || (sequence & 0x80000000) !== 0) return undefined;
  return sequence & 0xffff;
}

export interface PolicyContext {
  lockTime: number;
  txVersion: number;
  sequence: number;
}

export interface PolicyCheckContext extends PolicyContext {
  sighash: Uint8Array;
}

// The time conditions both languages share: the guard language's witness
// check and satisfier use these too (a guard context is a policy context).
export function afterHolds(ctx: PolicyContext, height: number): boolean {
  return ctx.lockTime >= height;
}

export function olderHolds(ctx: PolicyContext, blocks: number): boolean {
  const rel = relativeLockBlocks(ctx.txVersion, ctx.sequence);
  return rel !== undefined && rel >= blocks;
}

function bytesEq(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i]! ^ b[i]!;
  return d === 0;
}

// ---- witness check

export function checkPolicyWitness(p: PolicyNode, items: readonly Uint8Array[], ctx: PolicyCheckContext): void {
  let cursor = 0;
  const take = (): Uint8Array => {
    const item = items[cursor];
    if (item === undefined) throw new ValidationError('policy-witness-short', 'not enough witness items');
    cursor++;
    return item;
  };
  const evaluate = (n: PolicyNode): boolean => {
    switch (n.type) {
      case 'key': {
        const sig = take();
        if (sig.length === 0) return false;
        if (!verifySignature(n.key, sig, ctx.sighash, TX_CONTEXT)) {
          throw new ValidationError('bad-signature', 'policy signature verification failed');
        }
        return true;
      }
      case 'multi': {
        const sigs = n.keys.map(() => take());
        const present = sigs.filter((s) => s.length > 0).length;
        if (present === 0) return false;
        if (present !== n.m) throw new ValidationError('multisig-count', `need exactly ${n.m} signatures or none`);
        sigs.forEach((s, i) => {
          if (s.length > 0 && !verifySignature(n.keys[i]!, s, ctx.sighash, TX_CONTEXT)) {
            throw new ValidationError('bad-signature', 'policy multisig signature verification failed');
          }
        });
        return true;
      }
      case 'sha3':
      case 'sha256': {
        const pre = take();
        if (pre.length === 0) return false;
        const h = n.type === 'sha3' ? sha3Hash : sha256Hash;
        if (pre.length !== 32 || !bytesEq(h(pre), n.digest))
          throw new ValidationError('bad-preimage', 'preimage does not match');
        return true;
      }
      case 'after':
        return afterHolds(ctx, n.height);
      case 'older':
        return olderHolds(ctx, n.blocks);
      case 'and': {
        const l = evaluate(n.left);
        const r = evaluate(n.right);
        return l && r;
      }
      case 'or': {
        const l = evaluate(n.left);
        const r = evaluate(n.right);
        return l || r;
      }
      case 'thresh': {
        let ok = 0;
        for (const s of n.subs) if (evaluate(s)) ok++;
        return ok >= n.k;
      }
    }
  };
  if (!evaluate(p)) throw new ValidationError('policy-unsatisfied', 'witness does not satisfy the spending policy');
  if (cursor !== items.length) throw new ValidationError('policy-witness-long', 'unused witness items');
}

// ---- witness building

export function policyWitnessTemplate(p: PolicyNode): Uint8Array[] {
  switch (p.type) {
    case 'key':
    case 'sha3':
    case 'sha256':
      return [new Uint8Array()];
    case 'multi':
      return p.keys.map(() => new Uint8Array());
    case 'after':
    case 'older':
      return [];
    default:
      return children(p).flatMap(policyWitnessTemplate);
  }
}

type Lookup = ReadonlyMap<string, Uint8Array> | Readonly<Record<string, Uint8Array>>;

function lookup(table: Lookup, key: string): Uint8Array | undefined {
  if (table instanceof Map) return table.get(key);
  return Object.prototype.hasOwnProperty.call(table, key) ? (table as Record<string, Uint8Array>)[key] : undefined;
}

export function satisfyPolicy(
  p: PolicyNode,
  signatures: Lookup,
  preimages: Lookup,
  ctx: PolicyContext,
): Uint8Array[] | undefined {
  const sigOf = (k: PublicKey): Uint8Array | undefined => {
    const s = lookup(signatures, toHex(encodePublicKey(k)));
    return s && s.length > 0 ? s : undefined;
  };
  const go = (n: PolicyNode): Uint8Array[] | undefined => {
    switch (n.type) {
      case 'key': {
        const s = sigOf(n.key);
        return s ? [s] : undefined;
      }
      case 'multi': {
        let taken = 0;
        const out = n.keys.map((k) => {
          const s = taken < n.m ? sigOf(k) : undefined;
          if (s) {
            taken++;
            return s;
          }
          return new Uint8Array();
        });
        return taken === n.m ? out : undefined;
      }
      case 'sha3':
      case 'sha256': {
        const pre = lookup(preimages, toHex(n.digest));
        return pre && pre.length > 0 ? [pre] : undefined;
      }
      case 'after':
        return afterHolds(ctx, n.height) ? [] : undefined;
      case 'older':
        return olderHolds(ctx, n.blocks) ? [] : undefined;
      case 'and': {
        const l = go(n.left);
        if (!l) return undefined;
        const r = go(n.right);
        return r ? [...l, ...r] : undefined;
      }
      case 'or': {
        const l = go(n.left);
        if (l) return [...l, ...policyWitnessTemplate(n.right)];
        const r = go(n.right);
        return r ? [...policyWitnessTemplate(n.left), ...r] : undefined;
      }
      case 'thresh': {
        let ok = 0;
        const out: Uint8Array[] = [];
        for (const s of n.subs) {
          const items = ok < n.k ? go(s) : undefined;
          if (items) {
            ok++;
            out.push(...items);
          } else {
            out.push(...policyWitnessTemplate(s));
          }
        }
        return ok >= n.k ? out : undefined;
      }
    }
  };
  return go(p);
}
