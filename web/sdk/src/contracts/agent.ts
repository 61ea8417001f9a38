// Payments made by a spending agent: a memo names the canceller and the payee
// so that the wallet can show (and, while the delay runs, recall) them.
import { toHex } from '../bytes.js';
import type { Reader } from '../codec.js';
import { pendingGuard, windowedParty } from '../guard-builders.js';
import { Guard, guardLock } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import { computeTxid, type Transaction } from '../transaction.js';
import { isPartyLock, MemoWriter, orNothing, readMemoLock, readMemoRecord, readMemoRest } from './shared.js';

export interface AgentMemo {
  vout: number;
  blocks: number;
  canceller: Lock;
  payee: Lock;
  note: Uint8Array;
}

export function encodeAgentMemo(m: AgentMemo): Uint8Array {
  return new MemoWriter('AGT1').u8(m.vout).u16(m.blocks).lock(m.canceller).lock(m.payee).memo(m.note);
}

export function agentMemoBody(r: Reader): AgentMemo {
  const vout = r.u8();
  const blocks = r.u16();
  const canceller = readMemoLock(r);
  const payee = readMemoLock(r);
  return { vout, blocks, canceller, payee, note: readMemoRest(r) };
}

export function readAgentMemo(memo: Uint8Array): AgentMemo | undefined {
  return readMemoRecord(memo, 'AGT1', agentMemoBody);
}

// The two shapes of a delayed agent payment: the canceller's path bounded by
// the delay's window, or open for as long as the payee has not claimed.
export function agentPaymentGuard(o: { canceller: Lock; payee: Lock; blocks: number; windowed: boolean }): Guard {
  const cancel = o.windowed ? windowedParty(o.canceller, o.blocks) : Guard.addr(o.canceller);
  return pendingGuard(cancel, Guard.addr(o.payee), o.blocks);
}

export interface AgentPaymentRecord {
  txid: string;
  vout: number;
  asset: Uint8Array;
  amount: bigint;
  payee: Lock;
  canceller: Lock;
  blocks: number;
  memo: Uint8Array;
  guard?: Guard;
  windowed?: boolean;
  height?: number;
}

export function decodeAgentPayment(tx: Transaction): AgentPaymentRecord | undefined {
  return orNothing(() => {
    const m = readAgentMemo(tx.memo);
    const out = m ? tx.outputs[m.vout] : undefined;
    if (!m || !out) return undefined;
    const base = {
      txid: toHex(computeTxid(tx)),
      vout: m.vout,
      asset: out.asset,
      amount: out.amount,
      payee: m.payee,
      canceller: m.canceller,
      blocks: m.blocks,
      memo: m.note,
    };
    if (m.blocks === 0) return lockEquals(out.lock, m.payee) ? base : undefined;
    if (!isPartyLock(m.canceller) || !isPartyLock(m.payee) || out.lock.kind !== 16) return undefined;
    for (const windowed of [true, false]) {
      const guard = agentPaymentGuard({ ...m, windowed });
      if (lockEquals(out.lock, guardLock(guard))) return { ...base, guard, windowed };
    }
    return undefined;
  });
}
