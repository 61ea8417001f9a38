// Escrow: buyer protection. The payment waits under a guard that lets buyer
// and seller agree, the seller refund or (after the deadline) take it, and an
// optional arbiter rule for either side; a marker output tells the seller.
import { lockToAddress } from '../address.js';
import { asBytes } from '../bytes.js';
import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { deadlineCondition, deadlinePreimages } from '../guard-markers.js';
import { Guard, guardLock, lockHash } from '../guard-nodes.js';
import type { Lock } from '../lock.js';
import type { NetworkParams } from '../networks.js';
import { NATIVE_ASSET, type Transaction } from '../transaction.js';
import {
  buildGuardSpend,
  distinctLocks,
  heightAt,
  isPartyLock,
  memoBytes,
  MemoWriter,
  nativeOnly,
  nativeOutput,
  optionalHeight,
  orNothing,
  Parties,
  positiveAmount,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  readOptionalMemoLock,
  recordCoin,
  type GuardSpend,
  type Party,
  heldUnder,
  markerParty,
} from './shared.js';

export const MAX_CONTRACT_DEADLINE = 4_294_967_293;

export interface EscrowTerms {
  buyer: Lock;
  seller: Lock;
  arbiter?: Lock;
  deadline: number;
}

export function checkDeadline(deadline: number, error: () => Error): number {
  if (!Number.isInteger(deadline) || deadline <= 0 || deadline > MAX_CONTRACT_DEADLINE) throw error();
  return deadline;
}

export function escrowGuard(t: EscrowTerms): Guard {
  const parties = t.arbiter ? [t.buyer, t.seller, t.arbiter] : [t.buyer, t.seller];
  if (!parties.every(isPartyLock))
    throw new ProtectError('bad-party', 'escrow parties must be plain or multisig addresses');
  if (!distinctLocks(parties))
    throw new ProtectError('bad-party', 'buyer, seller and arbiter must be different addresses');
  const h = checkDeadline(t.deadline, () => new RangeError('deadline out of range'));
  const B = Guard.addr(t.buyer);
  const S = Guard.addr(t.seller);
  let x = Guard.and(Guard.addr(t.seller), Guard.after(h + 1));
  if (t.arbiter) {
    const both = [lockHash(t.buyer), lockHash(t.seller)];
    x = Guard.or(
      x,
      Guard.or(
        Guard.and(
          Guard.and(Guard.addr(t.arbiter), Guard.addr(t.buyer)),
          Guard.and(Guard.onlyTo(both), deadlineCondition(h)),
        ),
        Guard.and(Guard.and(Guard.addr(t.arbiter), Guard.addr(t.seller)), Guard.onlyTo(both)),
      ),
    );
  }
  return Guard.or(Guard.and(B, S), Guard.or(Guard.and(S, Guard.onlyTo([lockHash(t.buyer)])), x));
}

export interface EscrowMemo {
  vout: number;
  markerVout: number;
  deadline: number;
  buyer: Lock;
  arbiter?: Lock;
  note: Uint8Array;
}

export function encodeEscrowMemo(m: EscrowMemo): Uint8Array {
  return new MemoWriter('ESC1').u8(m.vout).u8(m.markerVout).u32(m.deadline).lock(m.buyer).lock(m.arbiter).memo(m.note);
}

export function escrowMemoBody(r: Reader): EscrowMemo {
  const vout = r.u8();
  const markerVout = r.u8();
  const deadline = r.u32();
  const buyer = readMemoLock(r);
  const arbiter = readOptionalMemoLock(r);
  return { vout, markerVout, deadline, buyer, ...(arbiter ? { arbiter } : {}), note: readMemoRest(r) };
}

export function readEscrowMemo(memo: Uint8Array): EscrowMemo | undefined {
  return readMemoRecord(memo, 'ESC1', escrowMemoBody);
}

export interface ContractPayment {
  lock: Lock;
  amount: bigint;
  asset: Uint8Array;
}

export interface EscrowOffer {
  payments: [ContractPayment, ContractPayment];
  memo: Uint8Array;
  guard: Guard;
  lock: Lock;
  address?: string;
}

export function createEscrow(o: {
  buyer: Party;
  seller: Party;
  arbiter?: Party;
  deadline: number;
  amount: bigint | number;
  asset?: Uint8Array | string;
  markerAmount?: bigint | number;
  memo?: Uint8Array | string;
  network?: NetworkParams | string;
}): EscrowOffer {
  const p = new Parties(o.network);
  const buyer = p.party(o.buyer, 'the buyer');
  const seller = p.party(o.seller, 'the seller');
  const arbiter = p.optional(o.arbiter, 'the arbiter');
  const guard = escrowGuard({ buyer, seller, deadline: o.deadline, ...(arbiter ? { arbiter } : {}) });
  const amount = positiveAmount(o.amount);
  const marker = positiveAmount(o.markerAmount ?? 1n, 'the marker amount must be positive');
  const memo = encodeEscrowMemo({
    vout: 0,
    markerVout: 1,
    deadline: o.deadline,
    buyer,
    ...(arbiter ? { arbiter } : {}),
    note: memoBytes(o.memo),
  });
  const lock = guardLock(guard);
  return {
    payments: [
      { lock, amount, asset: o.asset === undefined ? NATIVE_ASSET.slice() : asBytes(o.asset).slice() },
      { lock: seller, amount: marker, asset: NATIVE_ASSET.slice() },
    ],
    memo,
    guard,
    lock,
    ...(p.network ? { address: lockToAddress(lock, p.network) } : {}),
  };
}

export interface EscrowRecord {
  txid: string;
  vout: number;
  markerVout: number;
  deadline: number;
  buyer: Lock;
  seller: Lock;
  arbiter?: Lock;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
}

export function decodeEscrow(tx: Transaction): EscrowRecord | undefined {
  return orNothing(() => {
    const m = readEscrowMemo(tx.memo);
    const seller = m && markerParty(tx, m);
    if (!m || !seller) return undefined;
    const guard = escrowGuard({
      buyer: m.buyer,
      seller,
      deadline: m.deadline,
      ...(m.arbiter ? { arbiter: m.arbiter } : {}),
    });
    const held = heldUnder(tx, m.vout, m.note, guard);
    if (!held) return undefined;
    return {
      ...held,
      markerVout: m.markerVout,
      deadline: m.deadline,
      buyer: m.buyer,
      seller,
      ...(m.arbiter ? { arbiter: m.arbiter } : {}),
    };
  });
}

export function escrowRelease(
  escrow: EscrowRecord,
  o: { to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  nativeOnly(escrow.asset, 'release');
  const to = o.to === undefined ? escrow.seller : new Parties(o.network).lock(o.to);
  return buildGuardSpend({
    coins: [recordCoin(escrow)],
    outputs: [nativeOutput(escrow.amount, to)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    lockTime: heightAt(escrow.deadline, 1, 'the release height'),
    signers: 1,
  });
}

export function escrowRefund(escrow: EscrowRecord, o: { feeRate: bigint | number }): GuardSpend {
  nativeOnly(escrow.asset, 'refund');
  return buildGuardSpend({
    coins: [recordCoin(escrow)],
    outputs: [nativeOutput(escrow.amount, escrow.buyer)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    signers: 1,
  });
}

export function escrowRuling(
  escrow: EscrowRecord,
  o: { favour: 'buyer' | 'seller'; toBuyer: bigint | number; nextHeight?: number; feeRate: bigint | number },
): GuardSpend {
  if (!escrow.arbiter) throw new ProtectError('no-arbiter', 'this escrow has no arbiter');
  nativeOnly(escrow.asset, 'ruling');
  const next = optionalHeight(o.nextHeight, 'the next height');
  const forBuyer = o.favour === 'buyer';
  if (forBuyer && next !== undefined && next > escrow.deadline) {
    throw new ProtectError(
      'dispute-window',
      'the dispute window has ended: only a ruling for the seller is possible now',
    );
  }
  const toBuyer = typeof o.toBuyer === 'bigint' ? o.toBuyer : Number.isSafeInteger(o.toBuyer) ? BigInt(o.toBuyer) : -1n;
  if (toBuyer < 0n || toBuyer > escrow.amount) throw new RangeError('toBuyer out of range');
  const outputs = [];
  if (toBuyer > 0n) outputs.push(nativeOutput(toBuyer, escrow.buyer));
  if (escrow.amount - toBuyer > 0n) outputs.push(nativeOutput(escrow.amount - toBuyer, escrow.seller));
  return buildGuardSpend({
    coins: [recordCoin(escrow)],
    outputs,
    feeFromOutput: forBuyer ? 0 : outputs.length - 1,
    feeRate: o.feeRate,
    signers: 2,
    ...(forBuyer ? { validUntil: escrow.deadline, preimages: deadlinePreimages(escrow.deadline) } : {}),
  });
}
