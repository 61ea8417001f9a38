import { describe, expect, it } from 'vitest';

import { concatBytes, fromHex, toHex, utf8Encode } from '../src/bytes.js';
import { checkGuardWitness, type GuardContext } from '../src/guard-eval.js';
import { deadlineRecallGuard, recallGuard } from '../src/guard-builders.js';
import { deadlinePreimages } from '../src/guard-markers.js';
import { guardLock } from '../src/guard-nodes.js';
import { satisfyGuard } from '../src/guard-satisfy.js';
import { decodeRecallable, decodeRecallMemo, recallablePayment } from '../src/recall.js';
import { encodeLock, makeLock, multisigLock, pubkeyHashLock } from '../src/lock.js';
import { keyFromSeed } from '../src/sign.js';
import { makeTransaction, NATIVE_ASSET, type Transaction, type TxOutput } from '../src/transaction.js';

const sender = keyFromSeed(new Uint8Array(32).fill(7));
const recipient = keyFromSeed(new Uint8Array(32).fill(8));
const S = pubkeyHashLock(sender);
const R = pubkeyHashLock(recipient);
const ASSET = new Uint8Array(32).fill(0xee);

function txOf(p: ReturnType<typeof recallablePayment>, extra: TxOutput[] = []): Transaction {
  const outputs = [...p.payments.map((x) => ({ asset: x.asset, amount: x.amount, lock: x.lock })), ...extra];
  return makeTransaction({
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(1), vout: 0 }, sequence: 0xffffffff }],
    outputs,
    memo: p.memo,
  });
}

describe('recallable payments', () => {
  it('writes the memo byte by byte and pays the guard and the marker', () => {
    const p = recallablePayment({ sender: S, recipient: R, amount: 5000n, blocks: 300, memo: 'cafe' });
    const senderWire = encodeLock(S);
    expect(toHex(p.memo)).toBe(
      toHex(
        concatBytes(
          utf8Encode('RCL1'),
          fromHex('00012c01'),
          Uint8Array.of(senderWire.length),
          senderWire,
          fromHex('cafe'),
        ),
      ),
    );
    expect(p.guard).toEqual(recallGuard({ sender: S, recipient: R, blocks: 300 }));
    expect(p.payments).toEqual([
      { lock: guardLock(p.guard), amount: 5000n, asset: NATIVE_ASSET },
      { lock: R, amount: 1n, asset: NATIVE_ASSET },
    ]);
  });

  it('is recognised from the transaction alone', () => {
    const p = recallablePayment({
      sender: S,
      recipient: R,
      amount: 70,
      asset: ASSET,
      blocks: 12,
      marker: 3,
      memo: utf8Encode('rent'),
    });
    const rec = decodeRecallable(txOf(p))!;
    expect(rec).toMatchObject({
      vout: 0,
      markerVout: 1,
      blocks: 12,
      sender: S,
      recipient: R,
      amount: 70n,
      guard: p.guard,
    });
    expect(rec.asset).toEqual(ASSET);
    expect(rec.memo).toEqual(utf8Encode('rent'));
    expect(rec.deadline).toBeUndefined();
  });

  it('writes a deadline as RCL2 and lets the recipient claim only after it', () => {
    const p = recallablePayment({ sender: S, recipient: R, amount: 900, blocks: 50, deadline: 1000 });
    expect(p.memo.subarray(0, 12)).toEqual(concatBytes(utf8Encode('RCL2'), fromHex('00013200'), fromHex('e8030000')));
    expect(p.guard).toEqual(deadlineRecallGuard({ sender: S, recipient: R, deadline: 1000 }));
    expect(decodeRecallable(txOf(p))).toMatchObject({ deadline: 1000, blocks: 50 });
    const lock = guardLock(p.guard);
    const ctx = (o: Partial<GuardContext>): GuardContext => ({
      sighash: new Uint8Array(32).fill(3),
      lockTime: 0,
      txVersion: 2,
      sequence: 0xffffffff,
      lock,
      outputs: [],
      spent: [{ asset: NATIVE_ASSET, amount: 900n, lock }],
      validUntil: 0,
      deadlines: true,
      ...o,
    });
    expect(() => satisfyGuard(p.guard, recipient, ctx({ lockTime: 1000 }))).toThrow('guard-unsatisfied');
    const claim = ctx({ lockTime: 1001 });
    checkGuardWitness(lock, satisfyGuard(p.guard, recipient, claim), claim);
    const recall = ctx({ validUntil: 1000 });
    checkGuardWitness(lock, satisfyGuard(p.guard, sender, recall, { preimages: deadlinePreimages(1000) }), recall);
  });

  it('takes a multisig recipient', () => {
    const ms = multisigLock(1, [recipient, sender]);
    const p = recallablePayment({ sender: S, recipient: ms, amount: 1, blocks: 1 });
    expect(decodeRecallable(txOf(p))?.recipient).toEqual(ms);
  });

  it.each([
    [
      'a policy recipient',
      { recipient: makeLock(3, '00'.repeat(33)) },
      'a recallable payment needs a plain or multisig recipient address',
    ],
    ['a marker of 0', { marker: 0 }, 'the marker is at least 1 base unit'],
    ['65,536 blocks', { blocks: 65536 }, 'value 65536 does not fit in u16'],
    ['a deadline beyond 32 bits', { deadline: 2 ** 32 }, 'value 4294967296 does not fit in u32'],
    ['0 blocks', { blocks: 0 }, 'the recall period is 1..65535 blocks'],
    ['deadline 0', { deadline: 0 }, 'the recall deadline is a height from 1 to 4294967294'],
  ])('refuses %s', (_, o, message) => {
    const f = () => recallablePayment({ sender: S, recipient: R, amount: 1, blocks: 10, ...o });
    expect(f).toThrow(RangeError);
    expect(f).toThrow(message);
  });

  const good = recallablePayment({ sender: S, recipient: R, amount: 100, blocks: 10 });
  const base = txOf(good);
  const withOutputs = (outputs: TxOutput[]) => ({ ...base, outputs });
  const withMemo = (memo: Uint8Array) => ({ ...base, memo });
  const other = pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(9)));
  const memoBody = (b: Uint8Array) => concatBytes(good.memo.subarray(0, 4), b);

  it.each<[string, Transaction]>([
    ['a memo of three bytes', withMemo(utf8Encode('RCL'))],
    ['another memo', withMemo(utf8Encode('ESC1 and more'))],
    ['a memo cut inside the sender', withMemo(good.memo.subarray(0, 12))],
    [
      'a sender of 129 bytes',
      withMemo(concatBytes(memoBody(fromHex('00010a00')), Uint8Array.of(129), new Uint8Array(129))),
    ],
    ['blocks 0', withMemo(concatBytes(memoBody(fromHex('00010000')), good.memo.subarray(8)))],
    ['both indices the same', withMemo(concatBytes(memoBody(fromHex('00000a00')), good.memo.subarray(8)))],
    ['an index past the outputs', withMemo(concatBytes(memoBody(fromHex('00020a00')), good.memo.subarray(8)))],
    ['a sender that is no lock', withMemo(concatBytes(memoBody(fromHex('00010a00')), fromHex('0204ffffffff')))],
    [
      'the guarded output locked to another guard',
      withOutputs([
        { ...base.outputs[0]!, lock: guardLock(recallGuard({ sender: S, recipient: R, blocks: 11 })) },
        base.outputs[1]!,
      ]),
    ],
    ['a marker that carries an issued coin', withOutputs([base.outputs[0]!, { ...base.outputs[1]!, asset: ASSET }])],
    ['a marker to a guard lock', withOutputs([base.outputs[0]!, { ...base.outputs[1]!, lock: base.outputs[0]!.lock }])],
    ['a marker to someone else', withOutputs([base.outputs[0]!, { ...base.outputs[1]!, lock: other }])],
  ])('does not take %s for a recallable payment', (_, tx) => {
    expect(decodeRecallable(tx)).toBeUndefined();
  });

  it('reads a deadline of 4294967295 as not a recall memo of this kind', () => {
    const m = recallablePayment({ sender: S, recipient: R, amount: 1, blocks: 10, deadline: 5 }).memo;
    const bad = m.slice();
    bad.set([0xff, 0xff, 0xff, 0xff], 8);
    expect(decodeRecallMemo(bad)?.deadline).toBe(0xffffffff);
    expect(decodeRecallable({ ...base, memo: bad })).toBeUndefined();
  });
});
