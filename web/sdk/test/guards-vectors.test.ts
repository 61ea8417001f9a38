// Holds the guard language to vectors/guards.json, which the native side reads
// too: the same encodings, hashes, locks, refusal texts and witness verdicts.
import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { DecodeError, ValidationError } from '../src/errors.js';
import { checkGuardWitness, type GuardContext } from '../src/guard-eval.js';
import {
  agentBudgetGuard,
  deadlineRecallGuard,
  delegatingAgentGuard,
  inheritanceGuard,
  pendingGuard,
  recallGuard,
  windowedParty,
} from '../src/guard-builders.js';
import {
  deadlineCondition,
  deadlineOfPreimage,
  deadlinePreimage,
  windowCondition,
  windowOfPreimage,
  windowPreimage,
} from '../src/guard-markers.js';
import {
  decodeByteList,
  decodeGuard,
  delegatedLock,
  encodeByteList,
  encodeGuard,
  Guard,
  guardAddrLocks,
  guardHash,
  guardLock,
  guardSchemeMask,
} from '../src/guard-nodes.js';
import { guardWitnessTemplate } from '../src/guard-satisfy.js';
import { decodeLock, encodeLock } from '../src/lock.js';
import { keyFromSeed } from '../src/sign.js';
import type { TxOutput } from '../src/transaction.js';

type Case = Record<string, any> & { name: string; op: string };
const { cases } = loadVectors<Case>('guards.json');
const byName = new Map(cases.map((c) => [c.name, c]));
const ofOp = (op: string) => {
  const list = cases.filter((c) => c.op === op);
  expect(list.length).toBeGreaterThan(0);
  return list.map((c) => [c.name, c] as const);
};

function tree(t: any): Guard {
  switch (t.type) {
    case 'key':
      return Guard.key(t.key);
    case 'multi':
      return Guard.multi(t.m, t.keys);
    case 'after':
      return Guard.after(t.height);
    case 'older':
      return Guard.older(t.blocks);
    case 'sha3':
      return Guard.sha3(t.digest);
    case 'sha256':
      return Guard.sha256(t.digest);
    case 'and':
      return Guard.and(tree(t.left), tree(t.right));
    case 'or':
      return Guard.or(tree(t.left), tree(t.right));
    case 'thresh':
      return Guard.thresh(t.k, t.subs.map(tree));
    case 'limit':
      return Guard.limit(t.asset, t.amount);
    case 'onlyto':
      return Guard.onlyTo(t.ids);
    case 'delay':
      return Guard.delay(t.blocks, tree(t.cancel));
    case 'addr':
      return Guard.addr(decodeLock(t.lock));
    case 'delegate':
      return Guard.delegate(decodeLock(t.owner), t.asset, t.max_limit, t.payees);
  }
  throw new Error(`unknown node ${t.type}`);
}

function decodeRefusal(f: () => unknown): string {
  try {
    f();
  } catch (e) {
    expect(e).toBeInstanceOf(DecodeError);
    return (e as Error).message.replace(/^decode-error: /, '');
  }
  throw new Error('expected a refusal');
}

const output = (o: any): TxOutput => ({ asset: fromHex(o.asset), amount: BigInt(o.amount), lock: decodeLock(o.lock) });

function context(c: any): GuardContext {
  return {
    sighash: fromHex(c.sighash),
    lockTime: c.lock_time,
    txVersion: c.tx_version,
    sequence: c.sequence,
    lock: decodeLock(c.lock),
    outputs: c.outputs.map(output),
    spent: c.spent.map(output),
    validUntil: c.valid_until,
    ...(c.coin_height !== undefined ? { coinHeight: c.coin_height } : {}),
    ...(c.deadlines ? { deadlines: true } : {}),
    ...(c.windows ? { windows: true } : {}),
  };
}

const lockOf = (h: string) => decodeLock(h);
const BUILDERS: Record<string, (a: any) => Guard> = {
  pendingGuard: (a) => pendingGuard(tree(a.cancel), tree(a.recipient), a.blocks),
  recallGuard: (a) => recallGuard({ sender: lockOf(a.sender), recipient: lockOf(a.recipient), blocks: a.blocks }),
  deadlineRecallGuard: (a) =>
    deadlineRecallGuard({ sender: lockOf(a.sender), recipient: lockOf(a.recipient), deadline: a.deadline }),
  windowedParty: (a) => windowedParty(lockOf(a.party), a.blocks),
  agentBudgetGuard: (a) =>
    agentBudgetGuard({
      owner: lockOf(a.owner),
      agent: lockOf(a.agent),
      asset: a.asset,
      perTx: a.perTx,
      allowed: a.allowed.map(lockOf),
    }),
  inheritanceGuard: (a) => inheritanceGuard({ owner: lockOf(a.owner), heir: lockOf(a.heir), idleBlocks: a.idleBlocks }),
  delegatingAgentGuard: (a) =>
    delegatingAgentGuard({
      owner: lockOf(a.owner),
      agent: lockOf(a.agent),
      asset: a.asset,
      limit: a.limit,
      payees: a.payees,
      ...(a.sub ? { sub: tree(a.sub) } : {}),
    }),
  fallback: (a) => Guard.fallback(lockOf(a.a), lockOf(a.b)),
  deadlineCondition: (a) => deadlineCondition(a.height),
  windowCondition: (a) => windowCondition(a.blocks),
};

describe('guard vectors', () => {
  it.each(ofOp('guard'))('%s', (_, c) => {
    const g = tree(c.tree);
    if (c.error) {
      expect(decodeRefusal(() => encodeGuard(g))).toBe(c.error);
      return;
    }
    const enc = encodeGuard(g);
    expect(toHex(enc)).toBe(c.encoding);
    expect(toHex(guardHash(enc))).toBe(c.hash);
    expect(guardSchemeMask(g)).toBe(c.mask);
    expect(guardWitnessTemplate(g)).toHaveLength(c.template_items);
    expect(toHex(encodeLock(delegatedLock(g)))).toBe(c.delegated_lock);
    if (c.lock_error) expect(decodeRefusal(() => guardLock(g))).toBe(c.lock_error);
    else expect(toHex(encodeLock(guardLock(g)))).toBe(c.lock);
    expect(guardAddrLocks(g).map((l) => toHex(encodeLock(l)))).toEqual(c.addr_locks);
    // Decoding gives the same tree back, delegate nodes where they are allowed.
    expect(toHex(encodeGuard(decodeGuard(enc, true)))).toBe(c.encoding);
  });

  it.each(ofOp('decode'))('%s', (_, c) => {
    const hex = c.extends ? byName.get(c.extends)!.hex + c.append : c.hex;
    if (c.error) {
      expect(decodeRefusal(() => decodeGuard(hex, c.allow_delegate))).toBe(c.error);
      return;
    }
    const g = decodeGuard(hex, c.allow_delegate);
    expect(toHex(guardHash(fromHex(hex)))).toBe(c.hash);
    expect(toHex(encodeGuard(g))).toBe(hex);
  });

  it.each(ofOp('builder'))('%s', (_, c) => {
    const g = BUILDERS[c.builder]!(c.args);
    expect(toHex(encodeGuard(g))).toBe(c.encoding);
    expect(toHex(encodeGuard(tree(c.tree)))).toBe(c.encoding);
    expect(toHex(guardHash(encodeGuard(g)))).toBe(c.hash);
    expect(guardSchemeMask(g)).toBe(c.mask);
    if (c.lock) expect(toHex(encodeLock(guardLock(g)))).toBe(c.lock);
    else expect(toHex(encodeLock(delegatedLock(g)))).toBe(c.delegated_lock);
  });

  it.each(ofOp('marker'))('%s', (_, c) => {
    const pre = c.marker === 'deadline' ? deadlinePreimage(c.value) : windowPreimage(c.value);
    expect(toHex(pre)).toBe(c.preimage);
    const cond = c.marker === 'deadline' ? deadlineCondition(c.value) : windowCondition(c.value);
    expect(toHex(encodeGuard(cond))).toBe(c.condition);
    expect(cond).toEqual(Guard.sha256(c.digest));
  });

  it.each(ofOp('marker_of'))('%s', (_, c) => {
    expect(deadlineOfPreimage(fromHex(c.value)) ?? null).toBe(c.deadline);
    expect(windowOfPreimage(fromHex(c.value)) ?? null).toBe(c.window);
  });

  it.each(ofOp('byte_list'))('%s', (_, c) => {
    if (c.error) {
      expect(decodeRefusal(() => decodeByteList(c.hex))).toBe(c.error);
      return;
    }
    expect(toHex(encodeByteList(c.items.map(fromHex)))).toBe(c.hex);
    expect(decodeByteList(c.hex).map(toHex)).toEqual(c.items);
  });

  it.each(ofOp('witness'))('%s', (_, c) => {
    const run = () => checkGuardWitness(decodeLock(c.lock), c.witness.map(fromHex), context(c.context));
    if (c.ok) {
      expect(run).not.toThrow();
      return;
    }
    let caught: unknown;
    try {
      run();
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(ValidationError);
    expect((caught as ValidationError).code).toBe(c.code);
    expect((caught as ValidationError).detail).toBe(c.detail);
  });

  it('signing keys of the witness cases come from their seeds', () => {
    const [c] = cases.filter((x) => x.op === 'keys');
    c!.seeds.forEach((seed: string, i: number) => expect(toHex(keyFromSeed(seed).publicKeyBytes)).toBe(c!.keys[i]));
  });
});
