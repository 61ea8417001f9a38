// Builds the witness that opens a guard lock for one transaction, from signing
// keys, signatures gathered elsewhere, preimages and the recipient or child
// guards the spender names; and the empty template used for sizes and unused
// branches. It stays apart from policy.ts's satisfier for the reasons
// guard-eval.ts gives: other nodes, markers on preimages, signers found through
// the keys of nested locks.
import { toHex } from './bytes.js';
import { ValidationError } from './errors.js';
import { decodePublicKey, encodePublicKey, TX_CONTEXT, type PublicKey } from './keys.js';
import { lockEquals, pubkeyHashLock, type Lock } from './lock.js';
import type { SigningKey } from './sign.js';
import { encodeByteList, encodeGuard, type Guard, guardChildren } from './guard-nodes.js';
import {
  afterHolds,
  delegatedLockOf,
  isChildPocket,
  limitHolds,
  markerVerdict,
  olderHolds,
  onlyToHolds,
  outgoingOutputs,
  pendingLockOf,
  type GuardContext,
} from './guard-eval.js';

type Lookup = ReadonlyMap<string, Uint8Array> | Readonly<Record<string, Uint8Array>>;

export interface GuardInputs {
  // Lower-case hex of an encoded public key to its signature.
  sigs?: Lookup;
  // Lower-case hex of a digest to its preimage.
  preimages?: Lookup;
  // One recipient guard per outgoing output, in order.
  delayRecipients?: readonly Guard[];
  // One child guard per outgoing output, in order.
  delegateChildren?: readonly Guard[];
}

function lookup(table: Lookup | undefined, key: string): Uint8Array | undefined {
  if (!table) return undefined;
  if (table instanceof Map) return table.get(key);
  return Object.prototype.hasOwnProperty.call(table, key) ? (table as Record<string, Uint8Array>)[key] : undefined;
}

function entries(table: Lookup | undefined): [string, Uint8Array][] {
  if (!table) return [];
  return table instanceof Map ? [...table.entries()] : Object.entries(table);
}

export function guardWitnessTemplate(g: Guard): Uint8Array[] {
  switch (g.type) {
    case 'key':
    case 'sha3':
    case 'sha256':
    case 'addr':
    case 'delay':
    case 'delegate':
      return [new Uint8Array()];
    case 'multi':
      return g.keys.map(() => new Uint8Array());
    case 'after':
    case 'older':
    case 'limit':
    case 'onlyto':
      return [];
    case 'and':
    case 'or':
    case 'thresh':
      return guardChildren(g).flatMap(guardWitnessTemplate);
  }
}

interface Signer {
  wire: string;
  lock: Lock;
  key?: SigningKey;
  sig?: Uint8Array;
}

// Signing is slow (SLH-DSA takes a good part of a second), so each key signs
// once and only when a node needs it.
function signers(keys: readonly SigningKey[], sigs: Lookup | undefined, sighash: Uint8Array) {
  const list: Signer[] = keys.map((key) => ({ wire: toHex(key.publicKeyBytes), lock: pubkeyHashLock(key), key }));
  for (const [wire, sig] of entries(sigs)) {
    if (sig.length === 0) continue;
    let pk: PublicKey;
    try {
      pk = decodePublicKey(wire);
    } catch {
      continue;
    }
    list.push({ wire: toHex(encodePublicKey(pk)), lock: pubkeyHashLock(pk), sig });
  }
  const sign = (s: Signer): Uint8Array => {
    if (!s.sig) s.sig = s.key!.sign(sighash, TX_CONTEXT);
    return s.sig;
  };
  return {
    sigFor(key: PublicKey): Uint8Array | undefined {
      const wire = toHex(encodePublicKey(key));
      const given = lookup(sigs, wire);
      if (given && given.length > 0) return given;
      const s = list.find((x) => x.key && x.wire === wire);
      return s ? sign(s) : undefined;
    },
    innerWitnessFor(lock: Lock): Uint8Array[] | undefined {
      const s = list.find((x) => lockEquals(x.lock, lock));
      if (!s) return undefined;
      return [s.key ? s.key.publicKeyBytes.slice() : encodePublicKey(decodePublicKey(s.wire)), sign(s)];
    },
  };
}

export function satisfyGuard(
  guard: Guard,
  keys: readonly SigningKey[] | SigningKey,
  ctx: GuardContext,
  inputs: GuardInputs = {},
): Uint8Array[] {
  const encoding = encodeGuard(guard);
  const keyList = Array.isArray(keys) ? keys : [keys as SigningKey];
  const who = signers(keyList, inputs.sigs, ctx.sighash);
  // A window is judged here only against a known coin height; without one the
  // witness check (and the network) decide.
  const markers = ctx.coinHeight === undefined ? { ...ctx, windows: false } : ctx;
  const go = (n: Guard): Uint8Array[] | undefined => {
    switch (n.type) {
      case 'key': {
        const s = who.sigFor(n.key);
        return s ? [s] : undefined;
      }
      case 'multi': {
        let taken = 0;
        const out = n.keys.map((k) => {
          const s = taken < n.m ? who.sigFor(k) : undefined;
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
        const pre = lookup(inputs.preimages, toHex(n.digest));
        if (!pre || pre.length === 0) return undefined;
        if (n.type === 'sha256' && !markerVerdict(markers, pre).ok) return undefined;
        return [pre];
      }
      case 'after':
        return afterHolds(ctx, n.height) ? [] : undefined;
      case 'older':
        return olderHolds(ctx, n.blocks) ? [] : undefined;
      case 'limit':
        return limitHolds(ctx, n) ? [] : undefined;
      case 'onlyto':
        return onlyToHolds(ctx, n) ? [] : undefined;
      case 'and': {
        const l = go(n.left);
        if (!l) return undefined;
        const r = go(n.right);
        return r ? [...l, ...r] : undefined;
      }
      case 'or': {
        const l = go(n.left);
        if (l) return [...l, ...guardWitnessTemplate(n.right)];
        const r = go(n.right);
        return r ? [...guardWitnessTemplate(n.left), ...r] : undefined;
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
            out.push(...guardWitnessTemplate(s));
          }
        }
        return ok >= n.k ? out : undefined;
      }
      case 'delay': {
        const recipients = inputs.delayRecipients ?? [];
        const outgoing = outgoingOutputs(ctx);
        if (recipients.length !== outgoing.length) return undefined;
        for (let i = 0; i < outgoing.length; i++) {
          const pending = pendingLockOf(n, recipients[i]!);
          if (!pending || !lockEquals(outgoing[i]!.lock, pending)) return undefined;
        }
        return [encodeByteList(recipients.map((r) => encodeGuard(r)))];
      }
      case 'delegate': {
        const children = inputs.delegateChildren ?? [];
        const outgoing = outgoingOutputs(ctx);
        if (children.length !== outgoing.length) return undefined;
        for (let i = 0; i < outgoing.length; i++) {
          const pocket = delegatedLockOf(children[i]!);
          if (!pocket || !lockEquals(outgoing[i]!.lock, pocket) || !isChildPocket(children[i]!, n)) return undefined;
        }
        return [encodeByteList(children.map((c) => encodeGuard(c)))];
      }
      case 'addr': {
        const inner = who.innerWitnessFor(n.lock);
        return inner ? [encodeByteList(inner)] : undefined;
      }
    }
  };
  const items = go(guard);
  if (!items)
    throw new ValidationError('guard-unsatisfied', 'these keys cannot satisfy the guard for this transaction');
  return [encoding, ...items];
}
