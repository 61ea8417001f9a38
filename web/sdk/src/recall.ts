// Recallable payments: the amount waits under a guard that the sender can
// still take back from, a marker output reaches the recipient at once, and the
// memo names both so that any wallet recognises the payment from the
// transaction alone.
import { asBytes, bytesEqual, toHex, utf8Encode } from './bytes.js';
import { Reader, Writer } from './codec.js';
import { DecodeError } from './errors.js';
import { deadlineRecallGuard, recallGuard } from './guard-builders.js';
import { guardLock, type Guard } from './guard-nodes.js';
import { decodeLock, encodeLock, lockEquals, type Lock } from './lock.js';
import { computeTxid, NATIVE_ASSET, type Transaction } from './transaction.js';

const MAGIC_PLAIN = utf8Encode('RCL1');
const MAGIC_DEADLINE = utf8Encode('RCL2');
const MAX_SENDER_BYTES = 128;
const MAX_DEADLINE = 4_294_967_294;

export interface RecallMemo {
  recallVout: number;
  markerVout: number;
  blocks: number;
  deadline?: number;
  // The sender's encoded lock.
  sender: Uint8Array;
  note: Uint8Array;
}

export function encodeRecallMemo(m: RecallMemo): Uint8Array {
  const w = new Writer(64);
  w.raw(m.deadline === undefined ? MAGIC_PLAIN : MAGIC_DEADLINE)
    .u8(m.recallVout)
    .u8(m.markerVout)
    .u16(m.blocks);
  if (m.deadline !== undefined) w.u32(m.deadline);
  return w.varBytes(m.sender).raw(m.note).finish();
}

export function decodeRecallMemo(memo: Uint8Array): RecallMemo | undefined {
  if (memo.length < 4) return undefined;
  const magic = memo.subarray(0, 4);
  const withDeadline = bytesEqual(magic, MAGIC_DEADLINE);
  if (!withDeadline && !bytesEqual(magic, MAGIC_PLAIN)) return undefined;
  try {
    const r = new Reader(memo);
    r.pos = 4;
    const recallVout = r.u8();
    const markerVout = r.u8();
    const blocks = r.u16();
    const deadline = withDeadline ? r.u32() : undefined;
    const sender = r.varBytes(MAX_SENDER_BYTES);
    const note = r.read(r.remaining());
    return { recallVout, markerVout, blocks, ...(deadline !== undefined ? { deadline } : {}), sender, note };
  } catch (e) {
    if (e instanceof DecodeError) return undefined;
    throw e;
  }
}

export interface RecallablePaymentOptions {
  sender: Lock;
  recipient: Lock;
  amount: bigint | number;
  asset?: Uint8Array | string;
  blocks: number;
  deadline?: number;
  marker?: bigint | number;
  memo?: Uint8Array | string;
}

export interface RecallPayment {
  lock: Lock;
  amount: bigint;
  asset: Uint8Array;
}

export interface RecallablePayment {
  payments: [RecallPayment, RecallPayment];
  memo: Uint8Array;
  guard: Guard;
}

function isParty(lock: Lock): boolean {
  return lock.kind === 1 || lock.kind === 2;
}

export function recallablePayment(o: RecallablePaymentOptions): RecallablePayment {
  if (!isParty(o.recipient)) throw new RangeError('a recallable payment needs a plain or multisig recipient address');
  const marker = BigInt(o.marker ?? 1);
  if (marker < 1n) throw new RangeError('the marker is at least 1 base unit');
  // A recipient's wallet recognises only periods of 1..65535 blocks and
  // deadlines of 1..4294967294, so nothing outside them is ever sent.
  if (o.blocks === 0) throw new RangeError('the recall period is 1..65535 blocks');
  if (o.deadline !== undefined && (o.deadline === 0 || o.deadline === 0xffffffff)) {
    throw new RangeError('the recall deadline is a height from 1 to 4294967294');
  }
  // The memo first: periods and deadlines out of range fail in the byte codec.
  const memo = encodeRecallMemo({
    recallVout: 0,
    markerVout: 1,
    blocks: o.blocks,
    ...(o.deadline !== undefined ? { deadline: o.deadline } : {}),
    sender: encodeLock(o.sender),
    note: o.memo === undefined ? new Uint8Array() : asBytes(o.memo),
  });
  const guard =
    o.deadline === undefined
      ? recallGuard({ sender: o.sender, recipient: o.recipient, blocks: o.blocks })
      : deadlineRecallGuard({ sender: o.sender, recipient: o.recipient, deadline: o.deadline });
  return {
    payments: [
      {
        lock: guardLock(guard),
        amount: BigInt(o.amount),
        asset: o.asset === undefined ? NATIVE_ASSET.slice() : asBytes(o.asset),
      },
      { lock: o.recipient, amount: marker, asset: NATIVE_ASSET.slice() },
    ],
    memo,
    guard,
  };
}

export interface RecallableRecord {
  // Lower-case hex.
  txid: string;
  vout: number;
  markerVout: number;
  blocks: number;
  deadline?: number;
  sender: Lock;
  recipient: Lock;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
}

export function decodeRecallable(tx: Transaction): RecallableRecord | undefined {
  const m = decodeRecallMemo(tx.memo);
  if (!m || m.blocks < 1) return undefined;
  if (m.deadline !== undefined && (m.deadline < 1 || m.deadline > MAX_DEADLINE)) return undefined;
  const guarded = tx.outputs[m.recallVout];
  const marker = tx.outputs[m.markerVout];
  if (!guarded || !marker || m.recallVout === m.markerVout) return undefined;
  if (!isParty(marker.lock) || !bytesEqual(marker.asset, NATIVE_ASSET)) return undefined;
  let sender: Lock;
  let guard: Guard;
  let lock: Lock;
  try {
    sender = decodeLock(m.sender);
    guard =
      m.deadline === undefined
        ? recallGuard({ sender, recipient: marker.lock, blocks: m.blocks })
        : deadlineRecallGuard({ sender, recipient: marker.lock, deadline: m.deadline });
    lock = guardLock(guard);
  } catch (e) {
    if (e instanceof DecodeError || e instanceof RangeError) return undefined;
    throw e;
  }
  if (guarded.lock.kind !== 16 || !lockEquals(guarded.lock, lock)) return undefined;
  return {
    txid: toHex(computeTxid(tx)),
    vout: m.recallVout,
    markerVout: m.markerVout,
    blocks: m.blocks,
    ...(m.deadline !== undefined ? { deadline: m.deadline } : {}),
    sender,
    recipient: marker.lock,
    asset: guarded.asset,
    amount: guarded.amount,
    guard,
    memo: m.note,
  };
}
