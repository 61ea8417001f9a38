// Checks a guard-lock witness as the network does: the revealed guard must be
// the one the lock commits to, and its conditions must hold for the spending
// transaction. Every refusal is a ValidationError naming the rule.
//
// Why this is not policy.ts's check: the two languages are separate wire forms
// with their own limits and refusal codes, and a guard's shared nodes behave
// differently (a sha256 preimage may be a deadline or window marker the
// network enforces), besides the nodes only guards have. What is the same,
// the time conditions, is policy.ts's.
import { bytesEqual, toHex } from './bytes.js';
import { DecodeError, ValidationError } from './errors.js';
import { sha256Hash, sha3Hash } from './hash.js';
import { TX_CONTEXT } from './keys.js';
import { lockEquals, type Lock } from './lock.js';
import { afterHolds, olderHolds } from './policy.js';
import { verifySignature } from './sign.js';
import type { TxOutput } from './transaction.js';
import { checkLockWitness } from './witness.js';
import {
  decodeByteList,
  decodeGuard,
  delegatedLock,
  DELEGATED_LOCK_KIND,
  encodeGuard,
  GUARD_LOCK_KIND,
  guardHash,
  guardLock,
  guardSchemeMask,
  lockHash,
  type Guard,
  type GuardNodeOf,
} from './guard-nodes.js';
import { delegatingAgentGuard, pendingGuard } from './guard-builders.js';
import { deadlineOfPreimage, windowOfPreimage } from './guard-markers.js';

export interface GuardContext {
  sighash: Uint8Array;
  lockTime: number;
  txVersion: number;
  sequence: number;
  // The guarded lock: the lock of the output being spent.
  lock: Lock;
  outputs: readonly TxOutput[];
  // The outputs spent by all of the transaction's inputs.
  spent: readonly TxOutput[];
  // The transaction's expiry height; 0 when unset.
  validUntil: number;
  coinHeight?: number;
  deadlines?: boolean;
  windows?: boolean;
}

// Decoder messages without the "decode-error: " prefix, to be carried as the
// detail of a witness refusal.
export function decodeDetail(e: unknown): string {
  return e instanceof Error ? e.message.replace(/^decode-error: /, '') : String(e);
}

function decodedOr<T>(code: string, prefix: string, f: () => T): T {
  try {
    return f();
  } catch (e) {
    if (e instanceof DecodeError) throw new ValidationError(code, prefix + decodeDetail(e));
    throw e;
  }
}

// A lock that cannot exist (a combination over the guard limits) is carried by
// no output.
function lockOrUndefined(f: () => Lock): Lock | undefined {
  try {
    return f();
  } catch (e) {
    if (e instanceof DecodeError || e instanceof RangeError) return undefined;
    throw e;
  }
}

export function outgoingOutputs(ctx: Pick<GuardContext, 'lock' | 'outputs'>): TxOutput[] {
  return ctx.outputs.filter((o) => !lockEquals(o.lock, ctx.lock));
}

export function netOutflow(ctx: Pick<GuardContext, 'lock' | 'outputs' | 'spent'>, asset: Uint8Array): bigint {
  let n = 0n;
  for (const o of ctx.spent) if (lockEquals(o.lock, ctx.lock) && bytesEqual(o.asset, asset)) n += o.amount;
  for (const o of ctx.outputs) if (lockEquals(o.lock, ctx.lock) && bytesEqual(o.asset, asset)) n -= o.amount;
  return n > 0n ? n : 0n;
}

export function limitHolds(ctx: GuardContext, node: GuardNodeOf<'limit'>): boolean {
  return netOutflow(ctx, node.asset) <= node.amount;
}

export function onlyToHolds(ctx: GuardContext, node: GuardNodeOf<'onlyto'>): boolean {
  const ids = new Set(node.ids.map(toHex));
  return outgoingOutputs(ctx).every((o) => ids.has(toHex(lockHash(o.lock))));
}

export { afterHolds, olderHolds } from './policy.js';

// Window markers are enforced by the network once its "windows" upgrade is
// active, whatever a caller's flags say. A caller that enforces deadlines gets
// windows enforced as well wherever the coin's height is known; without the
// height only the `windows` flag decides (and then reads the height as 0).
export function windowsEnforced(ctx: GuardContext): boolean {
  return ctx.windows === true || (ctx.deadlines === true && ctx.coinHeight !== undefined);
}

export type MarkerVerdict = { ok: true } | { ok: false; code: string; detail: string };

export function markerVerdict(ctx: GuardContext, preimage: Uint8Array): MarkerVerdict {
  if (ctx.deadlines) {
    const h = deadlineOfPreimage(preimage);
    if (h !== undefined && (ctx.validUntil === 0 || ctx.validUntil > h)) {
      return {
        ok: false,
        code: 'deadline-passed',
        detail: `this branch ends at height ${h}: validUntil must be set and at most ${h}`,
      };
    }
  }
  if (windowsEnforced(ctx)) {
    const n = windowOfPreimage(preimage);
    if (n !== undefined) {
      const end = (ctx.coinHeight ?? 0) + n;
      if (ctx.validUntil === 0 || ctx.validUntil >= end) {
        return {
          ok: false,
          code: 'window-ended',
          detail: `this branch ends when the coin is ${n} blocks old: validUntil must be set and below ${end}`,
        };
      }
    }
  }
  return { ok: true };
}

export function pendingLockOf(delay: GuardNodeOf<'delay'>, recipient: Guard): Lock | undefined {
  return lockOrUndefined(() => guardLock(pendingGuard(delay.cancel, recipient, delay.blocks)));
}

export function delegatedLockOf(child: Guard): Lock | undefined {
  return lockOrUndefined(() => delegatedLock(child));
}

// ---- child pockets

function within(ids: readonly Uint8Array[], allowed: readonly Uint8Array[]): boolean {
  const set = new Set(allowed.map(toHex));
  return ids.every((id) => set.has(toHex(id)));
}

// Whether `child` is a pocket that a delegate node may hand out: the owner's
// fallback over an agent's budget no larger than the delegate's, payees no
// wider, and a sub-budget no larger still; and nothing but the canonical shape.
export function isChildPocket(child: Guard, d: GuardNodeOf<'delegate'>): boolean {
  if (child.type !== 'or' || child.left.type !== 'addr' || !lockEquals(child.left.lock, d.owner)) return false;
  let r = child.right;
  let sub: GuardNodeOf<'delegate'> | undefined;
  let payees: Uint8Array[] | undefined;
  if (r.type === 'and' && r.right.type === 'delegate') {
    sub = r.right;
    r = r.left;
  }
  if (r.type === 'and' && r.right.type === 'onlyto') {
    payees = r.right.ids;
    r = r.left;
  }
  if (r.type !== 'and' || r.left.type !== 'addr' || r.right.type !== 'limit') return false;
  const agent = r.left.lock;
  const amount = r.right.amount;
  if (!bytesEqual(r.right.asset, d.asset) || amount <= 0n || amount > d.maxLimit) return false;
  if (d.payees.length > 0 && (!payees || !within(payees, d.payees))) return false;
  if (sub) {
    if (!lockEquals(sub.owner, d.owner) || !bytesEqual(sub.asset, d.asset) || sub.maxLimit > amount) return false;
    const allowed = payees ?? d.payees;
    if (allowed.length > 0 && (sub.payees.length === 0 || !within(sub.payees, allowed))) return false;
  }
  try {
    const canonical = delegatingAgentGuard({
      owner: d.owner,
      agent,
      asset: d.asset,
      limit: amount,
      payees: payees ?? [],
      ...(sub ? { sub } : {}),
    });
    return bytesEqual(encodeGuard(child), encodeGuard(canonical));
  } catch (e) {
    if (e instanceof DecodeError || e instanceof RangeError) return false;
    throw e;
  }
}

// ---- evaluation

export function evaluateGuard(guard: Guard, items: readonly Uint8Array[], ctx: GuardContext): void {
  let cursor = 0;
  const take = (): Uint8Array => {
    const item = items[cursor];
    if (item === undefined) throw new ValidationError('guard-witness-short', 'not enough witness items');
    cursor++;
    return item;
  };
  const evaluate = (n: Guard): boolean => {
    switch (n.type) {
      case 'key': {
        const sig = take();
        if (sig.length === 0) return false;
        if (!verifySignature(n.key, sig, ctx.sighash, TX_CONTEXT)) {
          throw new ValidationError('bad-signature', 'guard signature verification failed');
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
            throw new ValidationError('bad-signature', 'guard multisig signature verification failed');
          }
        });
        return true;
      }
      case 'sha3':
      case 'sha256': {
        const pre = take();
        if (pre.length === 0) return false;
        const h = n.type === 'sha3' ? sha3Hash : sha256Hash;
        if (pre.length !== 32 || !bytesEqual(h(pre), n.digest))
          throw new ValidationError('bad-preimage', 'preimage does not match');
        if (n.type === 'sha256') {
          const v = markerVerdict(ctx, pre);
          if (!v.ok) throw new ValidationError(v.code, v.detail);
        }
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
      case 'limit':
        return limitHolds(ctx, n);
      case 'onlyto':
        return onlyToHolds(ctx, n);
      case 'delay': {
        const item = take();
        if (item.length === 0) return false;
        const list = decodedOr('guard-delay', 'bad recipient list: ', () => decodeByteList(item, 255, 65_536));
        const outgoing = outgoingOutputs(ctx);
        if (list.length !== outgoing.length) {
          throw new ValidationError('guard-delay', 'need one recipient policy per outgoing output');
        }
        outgoing.forEach((o, i) => {
          const recipient = decodedOr('guard-delay', 'bad recipient policy: ', () => decodeGuard(list[i]!));
          const pending = pendingLockOf(n, recipient);
          if (!pending || !lockEquals(o.lock, pending)) {
            throw new ValidationError('guard-delay', 'an outgoing output is not the delayed pending lock');
          }
        });
        return true;
      }
      case 'delegate': {
        const item = take();
        if (item.length === 0) return false;
        const list = decodedOr('guard-delegate', 'bad child list: ', () => decodeByteList(item, 255, 65_536));
        const outgoing = outgoingOutputs(ctx);
        if (list.length !== outgoing.length) {
          throw new ValidationError('guard-delegate', 'need one child pocket per outgoing output');
        }
        outgoing.forEach((o, i) => {
          const child = decodedOr('guard-delegate', 'bad child pocket: ', () => decodeGuard(list[i]!, true));
          const pocket = delegatedLockOf(child);
          if (!pocket || !lockEquals(o.lock, pocket) || !isChildPocket(child, n)) {
            throw new ValidationError('guard-delegate', 'an outgoing output is not a child pocket within this budget');
          }
        });
        return true;
      }
      case 'addr': {
        const item = take();
        if (item.length === 0) return false;
        const inner = decodedOr('guard-addr', 'bad inner witness: ', () => decodeByteList(item, 32, 65_536));
        checkLockWitness(n.lock, inner, ctx.sighash);
        return true;
      }
    }
  };
  if (!evaluate(guard)) throw new ValidationError('guard-unsatisfied', 'witness does not satisfy the spend guard');
  if (cursor !== items.length) throw new ValidationError('guard-witness-long', 'unused witness items');
}

export function checkGuardWitness(lock: Lock, witness: readonly Uint8Array[], ctx: GuardContext): void {
  const enc = witness[0];
  if (enc === undefined) throw new ValidationError('witness-shape', 'guard witness missing the guard');
  const guard = decodedOr('witness-guard', '', () => decodeGuard(enc, lock.kind === DELEGATED_LOCK_KIND));
  const committed =
    (lock.kind === GUARD_LOCK_KIND || lock.kind === DELEGATED_LOCK_KIND) &&
    lock.payload.length === 33 &&
    lock.payload[0] === guardSchemeMask(guard) &&
    bytesEqual(lock.payload.subarray(1), guardHash(enc));
  if (!committed) throw new ValidationError('witness-guard-mismatch', 'guard does not match lock');
  evaluateGuard(guard, witness.slice(1), ctx);
}
