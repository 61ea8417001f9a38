import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { DecodeError, ValidationError } from '../src/errors.js';
import { checkGuardWitness, type GuardContext } from '../src/guard-eval.js';
import { decodeLock } from '../src/lock.js';
import {
  deadlineRecallGuard,
  delegatingAgentGuard,
  pendingGuard,
  recallGuard,
  windowedParty,
} from '../src/guard-builders.js';
import { deadlinePreimages, windowCondition, windowPreimage, windowPreimages } from '../src/guard-markers.js';
import { decodeGuard, delegatedLock, encodeGuard, Guard, guardLock, lockHash } from '../src/guard-nodes.js';
import { guardWitnessTemplate, satisfyGuard, type GuardInputs } from '../src/guard-satisfy.js';
import { multisigLock, pubkeyHashLock, type Lock } from '../src/lock.js';
import { keyFromSeed, type SigningKey } from '../src/sign.js';
import { NATIVE_ASSET, type TxOutput } from '../src/transaction.js';

const keys: SigningKey[] = Array.from({ length: 4 }, (_, i) => keyFromSeed(new Uint8Array(32).fill(0x61 + i)));
const [owner, other, third, fourth] = keys as [SigningKey, SigningKey, SigningKey, SigningKey];
const lockOf = (k: SigningKey) => pubkeyHashLock(k);
const SIGHASH = new Uint8Array(32).fill(0x5c);
const out = (lock: Lock, amount: number, asset = NATIVE_ASSET): TxOutput => ({ asset, amount: BigInt(amount), lock });

function ctxFor(g: Guard, o: Partial<GuardContext> = {}, kind: 'guard' | 'delegated' = 'guard'): GuardContext {
  const lock = kind === 'guard' ? guardLock(g) : delegatedLock(g);
  return {
    sighash: SIGHASH,
    lockTime: 0,
    txVersion: 1,
    sequence: 0xffffffff,
    lock,
    outputs: [],
    spent: [out(lock, 1000)],
    validUntil: 0,
    ...o,
  };
}

function caught(f: () => unknown): ValidationError {
  try {
    f();
  } catch (e) {
    expect(e).toBeInstanceOf(ValidationError);
    return e as ValidationError;
  }
  throw new Error('expected a refusal');
}

const UNSAT = 'guard-unsatisfied: these keys cannot satisfy the guard for this transaction';

// Satisfies, then checks the witness the way the network will.
function spend(g: Guard, signers: SigningKey[], ctx: GuardContext, inputs: GuardInputs = {}): Uint8Array[] {
  const w = satisfyGuard(g, signers, ctx, inputs);
  checkGuardWitness(ctx.lock, w, ctx);
  // Every unused branch is filled, so the witness has the template's shape.
  expect(w.length - 1).toBe(guardWitnessTemplate(g).length);
  return w;
}

describe('satisfying guards', () => {
  const recall = recallGuard({ sender: lockOf(owner), recipient: lockOf(other), blocks: 10 });

  it('takes the sender path at once and the recipient path only after the delay', () => {
    spend(recall, [owner], ctxFor(recall));
    expect(() => satisfyGuard(recall, [other], ctxFor(recall))).toThrow(UNSAT);
    expect(() => satisfyGuard(recall, [other], ctxFor(recall, { txVersion: 2, sequence: 9 }))).toThrow(UNSAT);
    spend(recall, [other], ctxFor(recall, { txVersion: 2, sequence: 10 }));
  });

  it('separates the deadline recall paths at the exact height', () => {
    const g = deadlineRecallGuard({ sender: lockOf(owner), recipient: lockOf(other), deadline: 1000 });
    const preimages = deadlinePreimages(1000);
    const at = (o: Partial<GuardContext>) => ctxFor(g, { deadlines: true, txVersion: 2, ...o });
    spend(g, [owner], at({ validUntil: 1000 }), { preimages });
    expect(() => satisfyGuard(g, [owner], at({ validUntil: 1001 }), { preimages })).toThrow(UNSAT);
    expect(() => satisfyGuard(g, [owner], at({ validUntil: 0 }), { preimages })).toThrow(UNSAT);
    expect(() => satisfyGuard(g, [other], at({ lockTime: 1000 }))).toThrow(UNSAT);
    spend(g, [other], at({ lockTime: 1001 }));
  });

  it('refuses a deadline branch the transaction outlives even when the witness is built elsewhere', () => {
    const g = deadlineRecallGuard({ sender: lockOf(owner), recipient: lockOf(other), deadline: 1000 });
    const loose = ctxFor(g, { txVersion: 2, validUntil: 1001 });
    const w = satisfyGuard(g, [owner], loose, { preimages: deadlinePreimages(1000) });
    const e = caught(() => checkGuardWitness(loose.lock, w, { ...loose, deadlines: true }));
    expect(e.message).toBe('deadline-passed: this branch ends at height 1000: validUntil must be set and at most 1000');
  });

  it('passes over a window branch whose window has ended when the coin height is known', () => {
    const g = Guard.or(windowedParty(lockOf(owner), 10), Guard.addr(lockOf(other)));
    const preimages = windowPreimages(10);
    const open = ctxFor(g, { deadlines: true, coinHeight: 100, validUntil: 109 });
    const w = spend(g, [owner, other], open, { preimages });
    expect(w[2]).toEqual(windowPreimage(10));
    const ended = ctxFor(g, { deadlines: true, coinHeight: 100, validUntil: 110 });
    const late = spend(g, [owner, other], ended, { preimages });
    expect(late.slice(1, 3)).toEqual([new Uint8Array(), new Uint8Array()]);
    // Without the coin's height the satisfier cannot judge the window; the check
    // under the windows flag then counts from height 0.
    const unknown = ctxFor(g, { windows: true, validUntil: 110 });
    const w2 = satisfyGuard(g, [owner, other], unknown, { preimages });
    expect(w2[2]).toEqual(windowPreimage(10));
    expect(caught(() => checkGuardWitness(unknown.lock, w2, unknown)).code).toBe('window-ended');
  });

  it('sends a delayed spend only to the pending locks of the named recipients', () => {
    const stop = Guard.and(Guard.addr(lockOf(third)), windowCondition(720));
    const vault = Guard.and(Guard.addr(lockOf(owner)), Guard.delay(720, stop));
    const payee = Guard.addr(lockOf(fourth));
    const held = guardLock(pendingGuard(stop, payee, 720));
    const ctx = ctxFor(vault, {});
    const c = { ...ctx, outputs: [out(held, 600), out(ctx.lock, 390)] };
    spend(vault, [owner], c, { delayRecipients: [payee] });
    expect(() => satisfyGuard(vault, [owner], c, { delayRecipients: [] })).toThrow(UNSAT);
    expect(() => satisfyGuard(vault, [owner], c, { delayRecipients: [Guard.addr(lockOf(other))] })).toThrow(UNSAT);
    const direct = { ...ctx, outputs: [out(lockOf(fourth), 600)] };
    expect(() => satisfyGuard(vault, [owner], direct, { delayRecipients: [payee] })).toThrow(UNSAT);
  });

  it('hands out child pockets of a delegate budget', () => {
    const budget = Guard.or(
      Guard.addr(lockOf(owner)),
      Guard.and(
        Guard.addr(lockOf(other)),
        Guard.delegate(lockOf(owner), NATIVE_ASSET, 1000, [lockHash(lockOf(fourth))]),
      ),
    );
    const child = delegatingAgentGuard({
      owner: lockOf(owner),
      agent: lockOf(third),
      asset: NATIVE_ASSET,
      limit: 400,
      payees: [lockHash(lockOf(fourth))],
    });
    const base = ctxFor(budget, {}, 'delegated');
    const c = { ...base, outputs: [out(delegatedLock(child), 990)] };
    spend(budget, [other], c, { delegateChildren: [child] });
    const greedy = delegatingAgentGuard({
      owner: lockOf(owner),
      agent: lockOf(third),
      asset: NATIVE_ASSET,
      limit: 1001,
      payees: [lockHash(lockOf(fourth))],
    });
    const g = { ...base, outputs: [out(delegatedLock(greedy), 990)] };
    expect(() => satisfyGuard(budget, [other], g, { delegateChildren: [greedy] })).toThrow(UNSAT);
  });

  it('uses signatures gathered elsewhere for key and addr nodes, without keys', () => {
    const g = Guard.and(Guard.key(owner), Guard.addr(lockOf(other)));
    const ctx = ctxFor(g);
    const sigs = {
      [toHex(owner.publicKeyBytes)]: owner.sign(SIGHASH),
      [toHex(other.publicKeyBytes)]: other.sign(SIGHASH),
    };
    spend(g, [], ctx, { sigs });
    expect(() =>
      satisfyGuard(g, [], ctx, { sigs: { [toHex(owner.publicKeyBytes)]: sigs[toHex(owner.publicKeyBytes)]! } }),
    ).toThrow(UNSAT);
  });

  it('never satisfies a multisig addr node and takes the next branch', () => {
    const ms = multisigLock(1, [owner, other]);
    const g = Guard.or(Guard.addr(ms), Guard.addr(lockOf(owner)));
    const w = spend(g, [owner, other], ctxFor(g));
    expect(w[1]).toEqual(new Uint8Array());
  });

  it('signs once per key however many nodes it serves', () => {
    let calls = 0;
    const counted: SigningKey = { ...owner, sign: (m, c) => (calls++, owner.sign(m, c)) };
    const g = Guard.thresh(2, [Guard.addr(lockOf(owner)), Guard.key(owner), Guard.after(5)]);
    spend(g, [counted], ctxFor(g));
    expect(calls).toBe(1);
  });

  it('refuses a witness whose signatures are for another transaction', () => {
    const ctx = ctxFor(recall);
    const w = satisfyGuard(recall, [owner], ctx);
    const e = caught(() => checkGuardWitness(ctx.lock, w, { ...ctx, sighash: new Uint8Array(32).fill(1) }));
    expect(e.code).toBe('bad-signature');
  });
});

describe('building guards', () => {
  it('refuses a guard lock over a delegate node, which no witness could open', () => {
    const g = Guard.or(Guard.addr(lockOf(owner)), Guard.delegate(owner, NATIVE_ASSET, 10));
    expect(() => guardLock(g)).toThrow(DecodeError);
    expect(() => guardLock(g)).toThrow('needs a delegated lock');
    expect(delegatedLock(g).kind).toBe(18);
  });

  it('takes parties as keys or locks and amounts in any integer form', () => {
    expect(Guard.addr(owner)).toEqual(Guard.addr(lockOf(owner)));
    expect(Guard.addr(owner.publicKey)).toEqual(Guard.addr(lockOf(owner)));
    expect(Guard.fallback(owner, other)).toEqual(Guard.or(Guard.addr(lockOf(owner)), Guard.addr(lockOf(other))));
    for (const amount of [5, 5n, '5']) expect(Guard.limit(NATIVE_ASSET, amount)).toEqual(Guard.limit(NATIVE_ASSET, 5n));
    expect(() => Guard.limit(NATIVE_ASSET, '1.5')).toThrow('limit amount out of range');
    expect(Guard.key(owner)).toEqual(Guard.key(toHex(owner.publicKeyBytes)));
  });

  it.each([
    ['an onlyto id of 31 bytes', Guard.onlyTo([new Uint8Array(31)]), 'expected 32 bytes, got 31'],
    ['a delegate asset of 33 bytes', Guard.delegate(owner, new Uint8Array(33), 1), 'expected 32 bytes, got 33'],
    [
      'a delegate limit beyond 64 bits',
      Guard.delegate(owner, NATIVE_ASSET, 1n << 64n),
      'value 18446744073709551616 does not fit in u64',
    ],
  ])('leaves %s to the byte codec', (_, g, message) => {
    expect(() => encodeGuard(g)).toThrow(RangeError);
    expect(() => encodeGuard(g)).toThrow(message);
  });
});

// A small deterministic generator keeps failures reproducible.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

describe('decoding untrusted bytes', () => {
  const valid = loadVectors<any>('guards.json')
    .cases.filter((c) => c.op === 'guard' && c.encoding && c.encoding.length < 20_000)
    .map((c) => fromHex(c.encoding as string));

  function attempt(bytes: Uint8Array, allowDelegate: boolean): boolean {
    let g: Guard;
    try {
      g = decodeGuard(bytes, allowDelegate);
    } catch (e) {
      if (!(e instanceof DecodeError)) throw e;
      return false;
    }
    expect(toHex(encodeGuard(g))).toBe(toHex(bytes));
    return true;
  }

  it('answers random bytes with a decode error or a guard that re-encodes to them', () => {
    const next = rng(0x9e3779b9);
    for (let i = 0; i < 20_000; i++) {
      const n = Math.floor(next() * 48);
      const bytes = Uint8Array.from({ length: n }, () => Math.floor(next() * 256));
      // Tags cluster at the front so that more of the tree is reached.
      if (n > 0) bytes[0] = 1 + Math.floor(next() * 15);
      attempt(bytes, next() < 0.5);
    }
  });

  it('answers mutated encodings the same way', () => {
    const next = rng(12345);
    let decoded = 0;
    for (let i = 0; i < 20_000; i++) {
      const base = valid[Math.floor(next() * valid.length)]!;
      const bytes = base.slice();
      const kind = next();
      let mutated: Uint8Array;
      if (kind < 0.5) {
        bytes[Math.floor(next() * bytes.length)] = Math.floor(next() * 256);
        mutated = bytes;
      } else if (kind < 0.8) {
        mutated = bytes.slice(0, Math.floor(next() * bytes.length));
      } else {
        const at = Math.floor(next() * (bytes.length + 1));
        mutated = Uint8Array.from([...bytes.slice(0, at), Math.floor(next() * 256), ...bytes.slice(at)]);
      }
      if (attempt(mutated, true)) decoded++;
    }
    // Some mutations land on other valid guards (a changed digest or height).
    expect(decoded).toBeGreaterThan(1000);
  });

  it('checks mutated witnesses with ValidationErrors only', () => {
    const next = rng(777);
    const witnessCases = loadVectors<any>('guards.json').cases.filter(
      (c) => c.op === 'witness' && c.witness.length > 0,
    );
    const toOut = (o: any): TxOutput => ({
      asset: fromHex(o.asset),
      amount: BigInt(o.amount),
      lock: decodeLock(o.lock),
    });
    for (let i = 0; i < 3000; i++) {
      const c = witnessCases[Math.floor(next() * witnessCases.length)]!;
      const items: Uint8Array[] = c.witness.map((h: string) => fromHex(h));
      const at = Math.floor(next() * items.length);
      const item = items[at]!.slice();
      if (item.length > 0 && next() < 0.7) {
        const j = Math.floor(next() * item.length);
        item[j] = item[j]! ^ (1 + Math.floor(next() * 255));
        items[at] = item;
      } else {
        items.splice(at, 1);
      }
      const x = c.context;
      const ctx: GuardContext = {
        sighash: fromHex(x.sighash),
        lockTime: x.lock_time,
        txVersion: x.tx_version,
        sequence: x.sequence,
        lock: decodeLock(x.lock),
        outputs: x.outputs.map(toOut),
        spent: x.spent.map(toOut),
        validUntil: x.valid_until,
        deadlines: true,
        windows: true,
      };
      try {
        checkGuardWitness(decodeLock(c.lock), items, ctx);
      } catch (e) {
        expect(e).toBeInstanceOf(ValidationError);
      }
    }
  });
});
