// Pay-on-delivery: the seller takes the payment by revealing the delivery key
// until the deadline, the buyer takes it back after. The wallet recognises
// such payments; it makes none.
import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { deadlineCondition } from '../guard-markers.js';
import { Guard } from '../guard-nodes.js';
import type { Lock } from '../lock.js';
import type { Transaction } from '../transaction.js';
import { checkDeadline } from './escrow.js';
import {
  distinctLocks,
  isPartyLock,
  MemoWriter,
  orNothing,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  heldUnder,
  markerParty,
} from './shared.js';

export interface DeliveryTerms {
  buyer: Lock;
  seller: Lock;
  digest: Uint8Array;
  deadline: number;
}

export function deliveryGuard(t: DeliveryTerms): Guard {
  const bad = () => new ProtectError('bad-terms', 'bad delivery terms');
  if (!isPartyLock(t.buyer) || !isPartyLock(t.seller) || !distinctLocks([t.buyer, t.seller])) throw bad();
  if (!(t.digest instanceof Uint8Array) || t.digest.length !== 32) throw bad();
  const h = checkDeadline(t.deadline, bad);
  return Guard.or(
    Guard.and(Guard.addr(t.seller), Guard.and(Guard.sha256(t.digest), deadlineCondition(h))),
    Guard.and(Guard.addr(t.buyer), Guard.after(h + 1)),
  );
}

export interface DeliveryMemo {
  vout: number;
  markerVout: number;
  deadline: number;
  buyer: Lock;
  digest: Uint8Array;
  note: Uint8Array;
}

export function encodeDeliveryMemo(m: DeliveryMemo): Uint8Array {
  return new MemoWriter('DLV1')
    .u8(m.vout)
    .u8(m.markerVout)
    .u32(m.deadline)
    .lock(m.buyer)
    .fixed(m.digest, 32)
    .memo(m.note);
}

export function deliveryMemoBody(r: Reader): DeliveryMemo {
  const vout = r.u8();
  const markerVout = r.u8();
  const deadline = r.u32();
  const buyer = readMemoLock(r);
  const digest = r.read(32);
  return { vout, markerVout, deadline, buyer, digest, note: readMemoRest(r) };
}

export function readDeliveryMemo(memo: Uint8Array): DeliveryMemo | undefined {
  return readMemoRecord(memo, 'DLV1', deliveryMemoBody);
}

export interface DeliveryRecord {
  txid: string;
  vout: number;
  markerVout: number;
  deadline: number;
  buyer: Lock;
  seller: Lock;
  digest: Uint8Array;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
}

export function decodeDelivery(tx: Transaction): DeliveryRecord | undefined {
  return orNothing(() => {
    const m = readDeliveryMemo(tx.memo);
    const seller = m && markerParty(tx, m);
    if (!m || !seller) return undefined;
    const guard = deliveryGuard({ buyer: m.buyer, seller, digest: m.digest, deadline: m.deadline });
    const held = heldUnder(tx, m.vout, m.note, guard);
    if (!held) return undefined;
    return { ...held, markerVout: m.markerVout, deadline: m.deadline, buyer: m.buyer, seller, digest: m.digest };
  });
}
