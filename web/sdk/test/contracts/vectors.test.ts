// Holds the contract templates to vectors/contracts.json: the guards, hashes,
// locks and addresses of every template and option set, the memo records, an
// estate letter and subscription links, all written independently of this code.
import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../../test-support/vectors.js';
import { lockToAddress } from '../../src/address.js';
import { fromHex, toHex } from '../../src/bytes.js';
import { encodeGuard, guardHash, guardLock, type Guard } from '../../src/guard-nodes.js';
import { decodeLock, encodeLock, type Lock } from '../../src/lock.js';
import {
  agentPaymentGuard,
  coolingSpendGuard,
  createCoolingVault,
  createEscrow,
  createEstatePlan,
  createHoldVault,
  createRecovery,
  createSubscription,
  decodeSubscriptionRequest,
  deliveryGuard,
  encodeAgentMemo,
  encodeCoolingMemo,
  encodeDeliveryMemo,
  encodeEscrowMemo,
  encodeHoldMemo,
  encodeRecoveryMemo,
  encodeSubscriptionMemo,
  estateLetter,
  heldPaymentGuard,
  readAgentMemo,
  readCoolingMemo,
  readDeliveryMemo,
  readEscrowMemo,
  readEstateLetter,
  readHoldMemo,
  readRecoveryMemo,
  readSubscriptionMemo,
  recoveryMoveGuard,
  subscriptionRequestUri,
} from '../../src/contracts/index.js';

type Case = Record<string, any> & { name: string; op: string };
const { cases } = loadVectors<Case>('contracts.json');
const ofOp = (op: string) => {
  const list = cases.filter((c) => c.op === op);
  expect(list.length).toBeGreaterThan(0);
  return list.map((c) => [c.name, c] as const);
};
const L = (h: string): Lock => decodeLock(h);
const opt = <T>(v: T | undefined, f: (x: T) => Record<string, unknown>) => (v === undefined ? {} : f(v));

// The guard and the address the library gives for a case on one network.
function build(c: Case, network: 'regtest' | 'mainnet'): { guard: Guard; address: string } {
  const a = c.args;
  const plain = (guard: Guard) => ({ guard, address: lockToAddress(guardLock(guard), network) });
  switch (c.template) {
    case 'escrow': {
      const e = createEscrow({
        buyer: L(a.buyer),
        seller: L(a.seller),
        ...opt(a.arbiter, (x: string) => ({ arbiter: L(x) })),
        deadline: a.deadline,
        amount: 1n,
        network,
      });
      return { guard: e.guard, address: e.address! };
    }
    case 'delivery':
      return plain(
        deliveryGuard({ buyer: L(a.buyer), seller: L(a.seller), digest: fromHex(a.digest), deadline: a.deadline }),
      );
    case 'hold': {
      const v = createHoldVault({
        network,
        owner: L(a.owner),
        guardian: L(a.guardian),
        ...opt(a.blocks, (blocks) => ({ blocks })),
        ...opt(a.quarantine_blocks, (quarantineBlocks) => ({ quarantineBlocks })),
        ...opt(a.instant, (i: any) => ({ instant: { amount: BigInt(i.amount) } })),
      });
      if (c.role === 'vault') return { guard: v.vault, address: v.vaultAddress };
      if (c.role === 'quarantine') return { guard: v.quarantine, address: v.quarantineAddress };
      return plain(
        heldPaymentGuard({ guardian: v.guardian, quarantineId: v.quarantineId, payee: L(a.payee), blocks: v.blocks }),
      );
    }
    case 'recovery': {
      const r = createRecovery({
        network,
        owner: L(a.owner),
        helpers: a.helpers.map(L),
        ...opt(a.k, (k) => ({ k })),
        ...opt(a.blocks, (blocks) => ({ blocks })),
      });
      if (c.role === 'recovery') return { guard: r.guard, address: r.address };
      return plain(recoveryMoveGuard({ owner: r.owner, next: L(a.next), blocks: r.blocks }));
    }
    case 'subscription': {
      const s = createSubscription({
        customer: L(a.customer),
        merchant: L(a.merchant),
        start: a.start,
        period: a.period,
        ...opt(a.window, (window) => ({ window })),
        periods: a.periods,
        amount: 1n,
        network,
      });
      return plain(s.periods[a.index]!.guard);
    }
    case 'cooling': {
      const v = createCoolingVault({
        network,
        owner: L(a.owner),
        ...opt(a.canceller, (x: string) => ({ canceller: L(x) })),
        ...opt(a.only, (x: string[]) => ({ only: x.map(L) })),
        ...opt(a.blocks, (blocks) => ({ blocks })),
        ...opt(a.quarantine_blocks, (quarantineBlocks) => ({ quarantineBlocks })),
      });
      if (c.role === 'vault') return { guard: v.vault, address: v.vaultAddress };
      if (c.role === 'quarantine') return { guard: v.quarantine, address: v.quarantineAddress };
      return plain(
        coolingSpendGuard({
          owner: v.owner,
          ...opt(v.canceller, (canceller) => ({ canceller })),
          quarantineId: v.quarantineId,
          payee: L(a.payee),
          blocks: v.blocks,
        }),
      );
    }
    case 'estate': {
      const p = estateOf(a, network);
      if (c.role === 'plan') return { guard: p.guard, address: p.address };
      if (c.role === 'quarantine') return { guard: p.quarantine!.guard, address: p.quarantine!.address };
      return plain(recoveryMoveGuard({ owner: p.owner, next: L(a.next), blocks: p.vetoBlocks }));
    }
    case 'agent':
      return plain(
        agentPaymentGuard({ canceller: L(a.canceller), payee: L(a.payee), blocks: a.blocks, windowed: a.windowed }),
      );
  }
  throw new Error(`no template ${c.template}`);
}

function estateOf(a: any, network: 'regtest' | 'mainnet') {
  return createEstatePlan({
    network,
    owner: L(a.owner),
    heirs: a.heirs.map(L),
    ...opt(a.k, (k) => ({ k })),
    ...opt(a.idle_blocks, (idleBlocks) => ({ idleBlocks })),
    ...opt(a.veto_blocks, (vetoBlocks) => ({ vetoBlocks })),
    ...opt(a.vault, (v: any) => ({
      vault: {
        ...opt(v.canceller, (x: string) => ({ canceller: L(x) })),
        ...opt(v.blocks, (blocks) => ({ blocks })),
        ...opt(v.quarantine_blocks, (quarantineBlocks) => ({ quarantineBlocks })),
      },
    })),
  });
}

describe('contract guards', () => {
  it.each(ofOp('guard'))('%s', (_name, c) => {
    for (const network of ['regtest', 'mainnet'] as const) {
      const { guard, address } = build(c, network);
      const enc = encodeGuard(guard);
      expect(toHex(enc)).toBe(c.encoding);
      expect(toHex(guardHash(enc))).toBe(c.hash);
      expect(toHex(encodeLock(guardLock(guard)))).toBe(c.lock);
      expect(address).toBe(c.addresses[network]);
    }
  });
});

const lockHex = (l: Lock | undefined) => (l ? toHex(encodeLock(l)) : undefined);
const memoCodecs: Record<
  string,
  { encode: (f: any) => Uint8Array; read: (m: Uint8Array) => any; fields: (f: any) => any }
> = {
  ESC1: {
    encode: encodeEscrowMemo,
    read: readEscrowMemo,
    fields: (f) => ({
      vout: f.vout,
      markerVout: f.marker_vout,
      deadline: f.deadline,
      buyer: f.buyer,
      arbiter: f.arbiter,
      note: f.note,
    }),
  },
  HLD1: {
    encode: encodeHoldMemo,
    read: readHoldMemo,
    fields: (f) => ({
      vout: f.vout,
      blocks: f.blocks,
      guardian: f.guardian,
      quarantineId: f.quarantine_id,
      payee: f.payee,
      note: f.note,
    }),
  },
  RCV1: {
    encode: encodeRecoveryMemo,
    read: readRecoveryMemo,
    fields: (f) => ({ vout: f.vout, blocks: f.blocks, owner: f.owner, next: f.next, note: f.note }),
  },
  DLV1: {
    encode: encodeDeliveryMemo,
    read: readDeliveryMemo,
    fields: (f) => ({
      vout: f.vout,
      markerVout: f.marker_vout,
      deadline: f.deadline,
      buyer: f.buyer,
      digest: f.digest,
      note: f.note,
    }),
  },
  SUB1: {
    encode: encodeSubscriptionMemo,
    read: readSubscriptionMemo,
    fields: (f) => ({
      first: f.first,
      count: f.count,
      start: f.start,
      period: f.period,
      window: f.window,
      customer: f.customer,
      merchant: f.merchant,
      plan: f.plan,
    }),
  },
  CLV1: {
    encode: encodeCoolingMemo,
    read: readCoolingMemo,
    fields: (f) => ({
      vout: f.vout,
      blocks: f.blocks,
      owner: f.owner,
      canceller: f.canceller,
      quarantineId: f.quarantine_id,
      payee: f.payee,
      note: f.note,
    }),
  },
  AGT1: {
    encode: encodeAgentMemo,
    read: readAgentMemo,
    fields: (f) => ({ vout: f.vout, blocks: f.blocks, canceller: f.canceller, payee: f.payee, note: f.note }),
  },
};
const LOCK_FIELDS = new Set([
  'buyer',
  'arbiter',
  'guardian',
  'payee',
  'owner',
  'next',
  'customer',
  'merchant',
  'canceller',
]);
const BYTE_FIELDS = new Set(['note', 'quarantineId', 'digest']);

// The vector's fields as the library's memo record (locks and bytes decoded).
function toRecord(fields: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined) continue;
    out[k] = LOCK_FIELDS.has(k) ? L(v as string) : BYTE_FIELDS.has(k) ? fromHex(v as string) : v;
  }
  return out;
}

function fromRecord(rec: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(rec)) {
    out[k] = LOCK_FIELDS.has(k) ? lockHex(v as Lock) : BYTE_FIELDS.has(k) ? toHex(v as Uint8Array) : v;
  }
  return out;
}

describe('memo records', () => {
  it.each(ofOp('memo'))('%s', (_name, c) => {
    const codec = memoCodecs[c.marker]!;
    const fields = codec.fields(c.fields);
    expect(toHex(codec.encode(toRecord(fields)))).toBe(c.hex);
    const read = codec.read(fromHex(c.hex));
    const want = Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined));
    expect(fromRecord(read)).toEqual(want);
  });
});

describe('estate letters', () => {
  it.each(ofOp('estate_letter'))('%s', (_name, c) => {
    const planCase = cases.find((x) => x.name === c.plan)!;
    const plan = estateOf(planCase.args, 'regtest');
    expect(estateLetter(plan, c.label)).toBe(c.letter);
    const back = readEstateLetter(c.letter, 'regtest');
    expect(back.label).toBe(c.label);
    expect(back.address).toBe(plan.address);
    expect(toHex(encodeGuard(back.guard))).toBe(planCase.encoding);
  });
});

describe('subscription links', () => {
  it.each(ofOp('subscription_uri'))('%s', (_name, c) => {
    const a = c.args;
    const args = { ...a, amount: BigInt(a.amount) };
    expect(subscriptionRequestUri(args)).toBe(c.uri);
    expect(decodeSubscriptionRequest(c.uri)).toEqual(args);
  });
});
