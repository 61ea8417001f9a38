import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { encodeLock, makeLock, type Lock } from '../src/lock.js';
import { checkSponsoredTx, type SponsoredPaymentRequest } from '../src/sponsored.js';
import { makeTransaction, type TxOutput } from '../src/transaction.js';

const lockOf = (b: number): Lock => makeLock(1, new Uint8Array([1, ...new Uint8Array(32).fill(b)]));
const assetOf = (b: number) => new Uint8Array(32).fill(b);

const USER = lockOf(1);
const USER2 = lockOf(2);
const SHOP = lockOf(3);
const SPONSOR = lockOf(4);
const NATIVE = new Uint8Array(32);
const USD = assetOf(0xaa);
const EUR = assetOf(0xbb);

const out = (asset: Uint8Array, amount: bigint, lock: Lock): TxOutput => ({ asset, amount, lock });

function check(
  spent: TxOutput[],
  outputs: TxOutput[],
  request: Partial<SponsoredPaymentRequest> = {},
  inputs = spent.length,
) {
  const tx = makeTransaction({
    inputs: Array.from({ length: inputs }, (_, i) => ({
      prevout: { txid: assetOf(i), vout: i },
      sequence: 0xffffffff,
    })),
    outputs,
  });
  checkSponsoredTx(tx, spent, {
    payerLocks: new Set([USER, USER2].map((l) => toHex(encodeLock(l)))),
    payment: { asset: toHex(USD), amount: 100n, lock: SHOP },
    ...request,
  });
}

const sponsorFee = out(NATIVE, 5000n, SPONSOR);

describe('checkSponsoredTx', () => {
  it.each<[string, TxOutput[], TxOutput[]]>([
    ['exact payment', [out(USD, 100n, USER), sponsorFee], [out(USD, 100n, SHOP)]],
    ['change of the paid asset', [out(USD, 150n, USER), sponsorFee], [out(USD, 100n, SHOP), out(USD, 50n, USER2)]],
    [
      'a second asset spent and returned in full',
      [out(USD, 100n, USER), out(EUR, 7n, USER2), sponsorFee],
      [out(USD, 100n, SHOP), out(EUR, 7n, USER)],
    ],
    [
      'payment split over two outputs to the shop',
      [out(USD, 100n, USER), sponsorFee],
      [out(USD, 60n, SHOP), out(USD, 40n, SHOP)],
    ],
    [
      'sponsor change in native coins',
      [out(USD, 100n, USER), sponsorFee],
      [out(USD, 100n, SHOP), out(NATIVE, 4000n, SPONSOR)],
    ],
  ])('passes: %s', (_, spent, outputs) => {
    expect(() => check(spent, outputs)).not.toThrow();
  });

  it.each<[string, TxOutput[], TxOutput[], string]>([
    [
      'user native coins spent',
      [out(USD, 100n, USER), out(NATIVE, 1n, USER2)],
      [out(USD, 100n, SHOP)],
      'the sponsor must not spend your CRVN',
    ],
    [
      'more taken than asked',
      [out(USD, 150n, USER), sponsorFee],
      [out(USD, 150n, SHOP)],
      'you would send 150, not the 100 asked for',
    ],
    [
      'change short',
      [out(USD, 150n, USER), sponsorFee],
      [out(USD, 100n, SHOP), out(USD, 40n, USER)],
      'you would send 110, not the 100 asked for',
    ],
    [
      'part of a second asset kept',
      [out(USD, 100n, USER), out(EUR, 7n, USER2), sponsorFee],
      [out(USD, 100n, SHOP), out(EUR, 6n, USER)],
      'the transaction moves other coins of yours',
    ],
    [
      'none of the user coins',
      [sponsorFee, out(USD, 100n, SPONSOR)],
      [out(USD, 100n, SHOP)],
      'the transaction does not pay from your coins',
    ],
    [
      'payment to another lock',
      [out(USD, 100n, USER), sponsorFee],
      [out(USD, 100n, SPONSOR)],
      'the payment does not reach the shop in full',
    ],
    [
      'sponsor coins of the asset make up a short payment',
      [out(USD, 100n, USER), out(USD, 10n, SPONSOR)],
      [out(USD, 90n, SHOP), out(USD, 20n, SPONSOR)],
      'the payment does not reach the shop in full',
    ],
  ])('refuses: %s', (_, spent, outputs, message) => {
    expect(() => check(spent, outputs)).toThrow(new Error(message));
  });

  it('refuses a spent list that does not match the inputs', () => {
    expect(() => check([out(USD, 100n, USER)], [out(USD, 100n, SHOP)], {}, 2)).toThrow(
      'spent outputs do not match the inputs',
    );
  });

  it('takes the user locks as a predicate and the asset as bytes or upper-case hex', () => {
    const payerLocks = (l: Lock) => l === USER;
    const spent = [out(USD, 100n, USER), sponsorFee];
    expect(() =>
      check(spent, [out(USD, 100n, SHOP)], { payerLocks, payment: { asset: USD, amount: 100, lock: SHOP } }),
    ).not.toThrow();
    expect(() =>
      check(spent, [out(USD, 100n, SHOP)], { payment: { asset: toHex(USD).toUpperCase(), amount: 100n, lock: SHOP } }),
    ).not.toThrow();
  });
});
