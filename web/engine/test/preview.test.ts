import { describe, expect, it } from 'vitest';

import { lockToAddress } from '../../sdk/src/address.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { encodePublicKey } from '../../sdk/src/keys.js';
import { makeMultisig, multisigLock, pubkeyHashLock, encodeMultisig, type Lock } from '../../sdk/src/lock.js';
import { Policy } from '../../sdk/src/policy.js';
import type { Pst } from '../../sdk/src/pst.js';
import { keyFromSeed } from '../../sdk/src/sign.js';
import { makeTransaction, NATIVE_ASSET, SEQUENCE_FINAL, type TxOutput } from '../../sdk/src/transaction.js';
import { lockKey } from '../src/chain/addresses.js';
import { recallablePayment } from '../../sdk/src/recall.js';
import { createEscrow } from '../../sdk/src/contracts/index.js';
import { parseAmount } from '../src/base/helpers.js';
import { buildPreview, describePolicy, estimateTxSize, type PreviewContext } from '../src/send/preview.js';

const key = (n: number) => keyFromSeed(new Uint8Array(32).fill(n));
const me = key(1);
const mine = pubkeyHashLock(me);
const mine2 = pubkeyHashLock(key(2));
const them = pubkeyHashLock(key(3));
const other = pubkeyHashLock(key(4));
const TOK = new Uint8Array(32).fill(0xaa);
const TOK_HEX = toHex(TOK);
const NATIVE_HEX = '00'.repeat(32);
const own = new Set([lockKey(mine), lockKey(mine2)]);
const addressOf = (l: Lock) => lockToAddress(l, 'regtest');

interface Shape {
  spent: TxOutput[];
  outputs: TxOutput[];
  version?: number;
  validUntil?: number;
  memo?: Uint8Array;
}

function preview(shape: Shape, context: Partial<PreviewContext> = {}) {
  const tx = makeTransaction({
    version: shape.version ?? 1,
    inputs: shape.spent.map((_, i) => ({
      prevout: { txid: new Uint8Array(32).fill(i + 1), vout: 0 },
      sequence: SEQUENCE_FINAL,
    })),
    outputs: shape.outputs,
    validUntil: shape.validUntil ?? 0,
    memo: shape.memo ?? new Uint8Array(),
  });
  return buildPreview(tx, shape.spent, own, {
    network: 'regtest',
    knownRecipients: new Set([lockKey(them)]),
    assetInfo: { [TOK_HEX]: { ticker: 'TOK', decimals: 2 } },
    size: 1000,
    ...context,
  });
}

const nat = (amount: bigint, lock: Lock): TxOutput => ({ asset: NATIVE_ASSET, amount, lock });
const tok = (amount: bigint, lock: Lock): TxOutput => ({ asset: TOK, amount, lock });
// Pays 1,000,000 to a known recipient for the given fee.
const payment = (fee: bigint): Shape => ({
  spent: [nat(2_000_000n + fee, mine)],
  outputs: [nat(1_000_000n, them), nat(1_000_000n, mine2)],
});

const ms = makeMultisig(2, [me, key(5), key(6)]);
const msPst = (index: number): Pst =>
  ({
    inputs: [],
    outputs: Object.assign([], {
      [index]: { redeem: encodeMultisig(ms), origins: [{ pubkey: encodePublicKey(me.publicKey), path: [0] }] },
    }),
  }) as unknown as Pst;
const isMe = (k: Uint8Array) => toHex(k) === toHex(encodePublicKey(me.publicKey));

describe('preview warnings', () => {
  const cases: Array<[string, Shape, Partial<PreviewContext>, Array<[string, string, string]>]> = [
    [
      'fee of 2,001 against an expected 1,000',
      payment(2_001n),
      { feeRateEstimate: 1000n },
      [['high-fee', 'danger', 'The fee is more than 2× the network estimate (2001 vs about 1000 base units).']],
    ],
    ['fee of exactly 2,000', payment(2_000n), { feeRateEstimate: 1000n }, []],
    [
      'fee of 11% of the amount sent',
      { spent: [nat(111n, mine)], outputs: [nat(100n, them)] },
      {},
      [['fee-share', 'danger', 'The fee is more than 10% of the amount sent (11 vs 100 base units).']],
    ],
    ['fee of exactly 10% of the amount sent', { spent: [nat(110n, mine)], outputs: [nat(100n, them)] }, {}, []],
    [
      'sending 51 of 100',
      { spent: [tok(100n, mine), nat(10_000n, mine)], outputs: [tok(51n, them), tok(49n, mine2), nat(9_000n, mine2)] },
      { balances: { [TOK_HEX]: 100n } },
      [['large-send', 'caution', 'This sends more than half of your TOK balance.']],
    ],
    [
      'sending 50 of 100',
      { spent: [tok(100n, mine), nat(10_000n, mine)], outputs: [tok(50n, them), tok(50n, mine2), nat(9_000n, mine2)] },
      { balances: { [TOK_HEX]: 100n } },
      [],
    ],
    [
      'two outputs to one new address, one to a known protection address',
      {
        spent: [nat(6_000_100n, mine)],
        outputs: [nat(1_000_000n, other), nat(2_000_000n, other), nat(3_000_000n, pubkeyHashLock(key(7)))],
      },
      { knownLocks: { [lockKey(pubkeyHashLock(key(7)))]: 'your savings' } },
      [['first-time-recipient', 'caution', `You have never sent to ${addressOf(other)} before. Check the address.`]],
    ],
    [
      'valid until the tip',
      { ...payment(100n), version: 2, validUntil: 500 },
      { tipHeight: 500 },
      [['expiring-soon', 'danger', 'This transaction expired at height 500 and cannot be confirmed.']],
    ],
    ['7 blocks ahead', { ...payment(100n), version: 2, validUntil: 507 }, { tipHeight: 500 }, []],
    [
      '1 block ahead',
      { ...payment(100n), version: 2, validUntil: 501 },
      { tipHeight: 500 },
      [['expiring-soon', 'caution', 'This transaction expires in 1 block (height 501).']],
    ],
    [
      '6 blocks ahead',
      { ...payment(100n), version: 2, validUntil: 506 },
      { tipHeight: 500 },
      [['expiring-soon', 'caution', 'This transaction expires in 6 blocks (height 506).']],
    ],
    [
      'a 2-of-3 multisignature output whose origin names our key',
      { spent: [nat(2_000_100n, mine)], outputs: [nat(1_000_000n, multisigLock(ms)), nat(1_000_000n, them)] },
      { pst: msPst(0), isOwnKey: isMe, knownRecipients: new Set([lockKey(them), lockKey(multisigLock(ms))]) },
      [
        [
          'foreign-change',
          'danger',
          `Output 0 is presented as your change but pays a lock you do not solely control (${addressOf(multisigLock(ms))}).`,
        ],
      ],
    ],
    [
      'a multisignature output without redeem data and a guard lock',
      {
        spent: [nat(3_000_100n, mine)],
        outputs: [
          nat(1_000_000n, multisigLock(ms)),
          nat(1_000_000n, { kind: 16, payload: new Uint8Array(33).fill(1) }),
          nat(1_000_000n, them),
        ],
      },
      { knownRecipients: undefined },
      [
        [
          'unknown-policy-lock',
          'danger',
          'Output 0 pays a multisig_hash lock whose spending conditions are unknown; you cannot verify who can spend it.',
        ],
        [
          'unknown-policy-lock',
          'danger',
          'Output 1 pays a guard lock whose spending conditions are unknown; you cannot verify who can spend it.',
        ],
      ],
    ],
    [
      'an issued coin frozen for the recipient and for one of ours',
      { spent: [tok(10n, mine), nat(10_000n, mine)], outputs: [tok(1n, them), tok(9n, mine2), nat(9_000n, mine2)] },
      { frozenRecipients: new Set([`${TOK_HEX}:${lockKey(them)}`]), frozenAssets: new Set([TOK_HEX]) },
      [
        ['frozen-asset', 'danger', `The issuer has frozen TOK for recipient ${addressOf(them)}; they cannot spend it.`],
        [
          'frozen-asset',
          'danger',
          'TOK is frozen by its issuer for one of your addresses; spending it will be rejected.',
        ],
      ],
    ],
    [
      'everything at once, in order',
      {
        spent: [tok(100n, mine), nat(100_000n, mine)],
        outputs: [
          nat(10_000n, { kind: 16, payload: new Uint8Array(33).fill(2) }),
          tok(60n, other),
          tok(40n, mine2),
          nat(80_000n, mine2),
        ],
        version: 2,
        validUntil: 503,
      },
      { feeRateEstimate: 1n, balances: { [TOK_HEX]: 100n }, tipHeight: 500 },
      [
        [
          'unknown-policy-lock',
          'danger',
          'Output 0 pays a guard lock whose spending conditions are unknown; you cannot verify who can spend it.',
        ],
        ['high-fee', 'danger', 'The fee is more than 2× the network estimate (10000 vs about 1 base units).'],
        ['fee-share', 'danger', 'The fee is more than 10% of the amount sent (10000 vs 10000 base units).'],
        ['large-send', 'caution', 'This sends more than half of your TOK balance.'],
        [
          'first-time-recipient',
          'caution',
          `You have never sent to ${addressOf({ kind: 16, payload: new Uint8Array(33).fill(2) })} before. Check the address.`,
        ],
        ['first-time-recipient', 'caution', `You have never sent to ${addressOf(other)} before. Check the address.`],
        ['expiring-soon', 'caution', 'This transaction expires in 3 blocks (height 503).'],
      ],
    ],
  ];
  it.each(cases)('%s', (_name, shape, context, expected) => {
    const p = preview(shape, context);
    expect(p.warnings.map((w) => [w.code, w.severity, w.message])).toEqual(expected);
  });

  it('describes amounts, fee, change and recipients', () => {
    const p = preview(
      { spent: [nat(1_500n, mine), tok(10n, mine)], outputs: [tok(4n, them), nat(1_000n, them), tok(6n, mine2)] },
      { feeRateEstimate: 100n },
    );
    expect(p.fee).toBe(500n);
    expect(p.feeRate).toBe(500n);
    expect(p.feeEstimate).toBe(100n);
    expect(p.netChanges).toEqual({ [NATIVE_HEX]: -1_500n, [TOK_HEX]: -4n });
    expect(p.assets.map((a) => [a.asset, a.ticker, a.net, a.sent])).toEqual([
      [NATIVE_HEX, 'CRVN', -1_500n, 1_000n],
      [TOK_HEX, 'TOK', -4n, 4n],
    ]);
    expect(p.recipients.map((r) => [r.index, r.amount, r.address, r.firstTime])).toEqual([
      [0, 4n, addressOf(them), false],
      [1, 1_000n, addressOf(them), false],
    ]);
    expect(p.change.map((c) => [c.index, c.amount])).toEqual([[2, 6n]]);
    expect(p.inputs.map((i) => [i.own, i.lockKind])).toEqual([
      [true, 'pubkey_hash'],
      [true, 'pubkey_hash'],
    ]);
    expect(p.expiry).toBeNull();
    expect(p.intent?.short).toBe(p.intent?.hash.slice(0, 8));
    expect(p.intent?.hash).toMatch(/^[0-9a-f]{64}$/);
    expect(p.intent?.lines.length).toBeGreaterThan(0);
  });

  it.each([
    [new Uint8Array([0xff, 0x00]), '0xff00'],
    [new TextEncoder().encode('rent, March'), 'rent, March'],
    [new Uint8Array(), undefined],
  ])('shows the memo %s as %s', (memo, shown) => {
    expect(preview({ ...payment(100n), memo }).memo).toBe(shown);
  });

  it('names the spending conditions of known contract outputs and reads a recallable payment', () => {
    const recall = recallablePayment({
      sender: mine2,
      recipient: them,
      amount: 5_000n,
      blocks: 144,
      memo: new TextEncoder().encode('for the bike'),
    });
    const escrow = createEscrow({ buyer: mine, seller: them, arbiter: other, deadline: 900, amount: 7_000n });
    const outputsOf = (ps: Array<{ lock: Lock; amount: bigint; asset: Uint8Array }>) =>
      ps.map((x) => ({ asset: x.asset, amount: x.amount, lock: x.lock }));
    const r = preview({
      spent: [nat(9_100n, mine)],
      outputs: [...outputsOf(recall.payments), nat(4_000n, mine2)],
      memo: recall.memo,
    });
    expect(r.recipients.map((x) => [x.index, x.policy, x.firstTime])).toEqual([
      [0, "recallable for 144 blocks, then the recipient's", undefined],
      [1, undefined, false],
    ]);
    expect(r.recall).toEqual({
      output: 0,
      marker: 1,
      blocks: 144,
      sender: addressOf(mine2),
      recipient: addressOf(them),
      ownSender: true,
      ownRecipient: false,
    });
    expect(r.memo).toBe('for the bike');
    expect(r.warnings).toEqual([]);
    const e = preview({ spent: [nat(10_000n, mine)], outputs: outputsOf(escrow.payments), memo: escrow.memo });
    expect(e.recipients[0]!.policy).toBe(
      "buyer protection: the seller's from block 901; refundable until then, or by the arbiter",
    );
  });

  it('refuses spent outputs that do not match the inputs', () => {
    const tx = makeTransaction({ inputs: [], outputs: [nat(1n, them)] });
    expect(() => buildPreview(tx, [nat(1n, mine)], own, { network: 'regtest' })).toThrow(
      'spent outputs must match the inputs',
    );
  });

  it('estimates an unsigned transaction close to its signed size', () => {
    const tx = makeTransaction({
      inputs: [{ prevout: { txid: new Uint8Array(32), vout: 0 }, sequence: SEQUENCE_FINAL }],
      outputs: [nat(1n, them)],
    });
    const est = estimateTxSize(tx, [nat(2n, mine)]);
    expect(est).toBeGreaterThan(4000);
    expect(est).toBeLessThan(6000);
  });
});

describe('policy descriptions', () => {
  const k = me.publicKey;
  const hk = toHex(k.raw).slice(0, 8);
  it.each([
    [Policy.key(k), `key(${hk}…)`],
    [Policy.multi(2, [k, key(5).publicKey, key(6).publicKey]), '2-of-3 multisig'],
    [Policy.after(900), 'after height 900'],
    [Policy.older(144), '144 blocks after funding'],
    [Policy.sha3(fromHex('ab'.repeat(32))), 'hashlock(abababab…)'],
    [Policy.sha256(fromHex('cd'.repeat(32))), 'sha256 hashlock(cdcdcdcd…)'],
    [
      Policy.or(Policy.key(k), Policy.and(Policy.older(10), Policy.after(5))),
      `(key(${hk}…) OR (10 blocks after funding AND after height 5))`,
    ],
    [Policy.thresh(1, [Policy.key(k), Policy.after(3)]), `1 of [key(${hk}…), after height 3]`],
  ])('%#', (policy, text) => {
    expect(describePolicy(policy)).toBe(text);
  });
});

describe('amounts', () => {
  it.each([
    ['1.5', 8, 150_000_000n],
    [7n, 0, 7n],
    ['0.01', 2, 1n],
  ])('parses %s with %i decimals', (v, d, out) => {
    expect(parseAmount(v, d)).toBe(out);
  });
  it.each([
    ['0', 'invalid-amount: amount must be positive'],
    ['-1', 'invalid-amount: amount must be positive'],
    ['abc', 'invalid-amount: cannot parse amount "abc"'],
    ['1.001', 'invalid-amount: "1.001": at most 2 decimals'],
  ])('refuses %s', (v, message) => {
    expect(() => parseAmount(v, 2)).toThrow(message);
  });
});
