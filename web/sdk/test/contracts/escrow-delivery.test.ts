// Escrow and delivery spends, built, signed and judged at the heights where
// each path opens or closes; recognition of their funding transactions.
import { describe, expect, it } from 'vitest';

import { fromHex, toHex, utf8Encode } from '../../src/bytes.js';
import { deadlinePreimages } from '../../src/guard-markers.js';
import { guardLock } from '../../src/guard-nodes.js';
import { sha256Hash } from '../../src/hash.js';
import { pstSign } from '../../src/pst-ops.js';
import { NATIVE_ASSET, type Transaction } from '../../src/transaction.js';
import {
  buildGuardSpend,
  contractPst,
  createEscrow,
  decodeDelivery,
  decodeEscrow,
  deliveryGuard,
  encodeDeliveryMemo,
  escrowRefund,
  escrowRelease,
  escrowRuling,
  pstFinalizeContract,
  recordCoin,
  signGuardSpend,
  type EscrowRecord,
} from '../../src/contracts/index.js';
import { around, FEE_RATE, funding, key, NET, party, verdictAt } from './fixture.js';

const H = 1000;
const COIN_HEIGHT = 500;
const AMOUNT = 1_000_000n;

function escrowOf(withArbiter = true, asset?: Uint8Array): { record: EscrowRecord; tx: Transaction } {
  const offer = createEscrow({
    buyer: party('buyer'),
    seller: party('seller'),
    ...(withArbiter ? { arbiter: party('arbiter') } : {}),
    deadline: H,
    amount: AMOUNT,
    ...(asset ? { asset } : {}),
    memo: 'order 17',
    network: NET,
  });
  const tx = funding(
    offer.payments.map((p) => ({ asset: p.asset, amount: p.amount, lock: p.lock })),
    offer.memo,
  );
  const record = decodeEscrow(tx)!;
  return { record, tx };
}

describe('escrow', () => {
  it('is recognised from its funding transaction', () => {
    const { record } = escrowOf();
    expect(record.deadline).toBe(H);
    expect(record.amount).toBe(AMOUNT);
    expect(record.seller).toEqual(party('seller'));
    expect(record.arbiter).toEqual(party('arbiter'));
    expect(new TextDecoder().decode(record.memo)).toBe('order 17');
  });

  it('is not recognised when its marker pays an issued coin, points at itself, or the guard differs', () => {
    const { tx } = escrowOf();
    const issued = structuredClone(tx);
    issued.outputs[1]!.asset = new Uint8Array(32).fill(7);
    const otherGuard = structuredClone(tx);
    otherGuard.outputs[0]!.lock = guardLock(
      createEscrow({ buyer: party('buyer'), seller: party('seller'), deadline: H + 1, amount: 1n }).guard,
    );
    const selfMarker = structuredClone(tx);
    selfMarker.memo[5] = 0;
    for (const t of [issued, otherGuard, selfMarker]) expect(decodeEscrow(t)).toBeUndefined();
  });

  it('refuses deadlines outside 1..4294967293 and parties that repeat or are not plain', () => {
    const base = { buyer: party('buyer'), seller: party('seller'), amount: 1n };
    expect(() => createEscrow({ ...base, deadline: 4_294_967_294 })).toThrow('deadline out of range');
    expect(() => createEscrow({ ...base, deadline: 0 })).toThrow('deadline out of range');
    expect(createEscrow({ ...base, deadline: 4_294_967_293 }).payments).toHaveLength(2);
    expect(() => createEscrow({ ...base, arbiter: party('buyer'), deadline: 5 })).toThrow(
      'bad-party: buyer, seller and arbiter must be different addresses',
    );
    const g = guardLock(createEscrow({ ...base, deadline: 5 }).guard);
    expect(() => createEscrow({ ...base, seller: g, deadline: 5 })).toThrow(
      'bad-party: the seller must be a plain or multisig address',
    );
  });

  it('release opens at deadline + 1, for the seller only', () => {
    const { record } = escrowOf();
    const spend = escrowRelease(record, { feeRate: FEE_RATE });
    expect(spend.tx.lockTime).toBe(H + 1);
    expect(spend.tx.outputs[0]!.amount).toBe(AMOUNT - spend.fee);
    const tx = signGuardSpend(spend, key('seller'), NET);
    expect(around(tx, spend.spent, [COIN_HEIGHT], H + 1)).toEqual(['lock-time', 'ok']);
    expect(() => signGuardSpend(spend, key('buyer'), NET)).toThrow('guard-unsatisfied');
  });

  it('a release with the lock time one block early is refused by the guard', () => {
    const { record } = escrowOf(false);
    const spend = buildGuardSpend({
      coins: [recordCoin(record)],
      outputs: [{ asset: NATIVE_ASSET, amount: AMOUNT, lock: party('elsewhere') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      lockTime: H,
    });
    expect(() => signGuardSpend(spend, key('seller'), NET)).toThrow('guard-unsatisfied');
  });

  it('refund goes to the buyer at any height, signed by the seller', () => {
    const { record } = escrowOf();
    const spend = escrowRefund(record, { feeRate: FEE_RATE });
    const tx = signGuardSpend(spend, key('seller'), NET);
    expect(tx.outputs.map((o) => o.lock)).toEqual([party('buyer')]);
    expect(verdictAt(tx, spend.spent, [COIN_HEIGHT], COIN_HEIGHT + 1)).toBe('ok');
  });

  it('a ruling for the buyer closes after the deadline; one for the seller stays open', () => {
    const { record } = escrowOf();
    const forBuyer = escrowRuling(record, { favour: 'buyer', toBuyer: 600_000n, nextHeight: H, feeRate: FEE_RATE });
    expect(forBuyer.tx.validUntil).toBe(H);
    expect(forBuyer.tx.outputs.map((o) => o.amount)).toEqual([600_000n - forBuyer.fee, 400_000n]);
    const tx = signGuardSpend(forBuyer, [key('arbiter'), key('buyer')], NET);
    expect(around(tx, forBuyer.spent, [COIN_HEIGHT], H + 1)).toEqual(['ok', 'expired']);

    const forSeller = escrowRuling(record, {
      favour: 'seller',
      toBuyer: 600_000n,
      nextHeight: H + 5,
      feeRate: FEE_RATE,
    });
    expect(forSeller.tx.outputs.map((o) => o.amount)).toEqual([600_000n, 400_000n - forSeller.fee]);
    const sellerTx = signGuardSpend(forSeller, [key('arbiter'), key('seller')], NET);
    expect(verdictAt(sellerTx, forSeller.spent, [COIN_HEIGHT], H + 5)).toBe('ok');
  });

  it('refuses rulings it cannot make', () => {
    const { record } = escrowOf();
    const { record: plain } = escrowOf(false);
    const { record: issued } = escrowOf(true, new Uint8Array(32).fill(9));
    const cases: [() => unknown, string][] = [
      [
        () => escrowRuling(plain, { favour: 'seller', toBuyer: 0n, feeRate: FEE_RATE }),
        'no-arbiter: this escrow has no arbiter',
      ],
      [
        () => escrowRuling(record, { favour: 'buyer', toBuyer: 1n, nextHeight: H + 1, feeRate: FEE_RATE }),
        'dispute-window: the dispute window has ended: only a ruling for the seller is possible now',
      ],
      [
        () => escrowRuling(record, { favour: 'seller', toBuyer: AMOUNT + 1n, feeRate: FEE_RATE }),
        'toBuyer out of range',
      ],
      [() => escrowRuling(record, { favour: 'seller', toBuyer: -1n, feeRate: FEE_RATE }), 'toBuyer out of range'],
      [
        () => escrowRuling(issued, { favour: 'seller', toBuyer: 0n, feeRate: FEE_RATE }),
        'issued-asset: ruling: the SDK builds CRVN spends; an issued coin needs a separate CRVN coin for the fee',
      ],
      [() => escrowRelease(issued, { feeRate: FEE_RATE }), 'issued-asset: release:'],
      [() => escrowRefund(issued, { feeRate: FEE_RATE }), 'issued-asset: refund:'],
    ];
    for (const [f, message] of cases) expect(f).toThrow(message);
  });

  it('a ruling for the buyer hands over through a PST and finishes with its deadline marker', () => {
    const { record } = escrowOf();
    const spend = escrowRuling(record, { favour: 'buyer', toBuyer: AMOUNT, feeRate: FEE_RATE });
    const signed = pstSign(pstSign(contractPst(spend, NET), [key('arbiter')]), [key('buyer')]);
    const tx = pstFinalizeContract(signed, { preimages: spend.preimages! });
    expect(around(tx, spend.spent, [COIN_HEIGHT], H + 1)).toEqual(['ok', 'expired']);
  });
});

describe('delivery', () => {
  const deliveryKey = new Uint8Array(32).fill(0x77);
  const digest = sha256Hash(deliveryKey);

  function deliveryOf() {
    const guard = deliveryGuard({ buyer: party('buyer'), seller: party('seller'), digest, deadline: H });
    const memo = encodeDeliveryMemo({
      vout: 0,
      markerVout: 1,
      deadline: H,
      buyer: party('buyer'),
      digest,
      note: utf8Encode('parcel'),
    });
    const tx = funding(
      [
        { asset: NATIVE_ASSET, amount: AMOUNT, lock: guardLock(guard) },
        { asset: NATIVE_ASSET, amount: 1n, lock: party('seller') },
      ],
      memo,
    );
    return decodeDelivery(tx)!;
  }

  it('is recognised with its digest and seller', () => {
    const d = deliveryOf();
    expect(toHex(d.digest)).toBe(toHex(digest));
    expect(d.seller).toEqual(party('seller'));
    expect(d.deadline).toBe(H);
  });

  it('refuses terms out of range', () => {
    const base = { buyer: party('buyer'), seller: party('seller'), digest, deadline: H };
    for (const bad of [
      { deadline: 0 },
      { deadline: 4_294_967_294 },
      { seller: party('buyer') },
      { digest: fromHex('00') },
    ]) {
      expect(() => deliveryGuard({ ...base, ...bad })).toThrow('bad-terms: bad delivery terms');
    }
  });

  it('the seller takes it with the delivery key until the deadline; the buyer from the next block', () => {
    const d = deliveryOf();
    const sellerSpend = buildGuardSpend({
      coins: [recordCoin(d)],
      outputs: [{ asset: NATIVE_ASSET, amount: AMOUNT, lock: party('seller') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      validUntil: H,
      preimages: { ...deadlinePreimages(H), [toHex(digest)]: deliveryKey },
    });
    const sellerTx = signGuardSpend(sellerSpend, key('seller'), NET);
    expect(around(sellerTx, sellerSpend.spent, [COIN_HEIGHT], H + 1)).toEqual(['ok', 'expired']);

    const buyerSpend = buildGuardSpend({
      coins: [recordCoin(d)],
      outputs: [{ asset: NATIVE_ASSET, amount: AMOUNT, lock: party('buyer') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      lockTime: H + 1,
    });
    const buyerTx = signGuardSpend(buyerSpend, key('buyer'), NET);
    expect(around(buyerTx, buyerSpend.spent, [COIN_HEIGHT], H + 1)).toEqual(['lock-time', 'ok']);
  });

  it('a seller spend that expires after the deadline fails the deadline rule', () => {
    const d = deliveryOf();
    const spend = buildGuardSpend({
      coins: [recordCoin(d)],
      outputs: [{ asset: NATIVE_ASSET, amount: AMOUNT, lock: party('seller') }],
      feeFromOutput: 0,
      feeRate: FEE_RATE,
      validUntil: H + 1,
      preimages: { ...deadlinePreimages(H), [toHex(digest)]: deliveryKey },
    });
    const tx = signGuardSpend(spend, key('seller'), NET);
    expect(verdictAt(tx, spend.spent, [COIN_HEIGHT], H)).toBe('deadline-passed');
  });
});
