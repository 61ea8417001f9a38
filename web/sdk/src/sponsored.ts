// The check of a transaction offered by a fee sponsor: it may take from the
// user exactly the payment asked for, and nothing else. The sponsor pays the
// whole network fee from its own coins.
import { asBytes, toHex } from './bytes.js';
import { encodeLock, lockEquals, type Lock } from './lock.js';
import type { Transaction, TxOutput } from './transaction.js';

export interface SponsoredPaymentRequest {
  // Which locks are the user's: a predicate, or a set of lock keys (lower-case
  // hex of the encoded lock).
  payerLocks: ((lock: Lock) => boolean) | ReadonlySet<string>;
  payment: {
    asset: Uint8Array | string;
    amount: bigint | number;
    lock: Lock;
  };
}

const isNative = (asset: Uint8Array) => asset.every((b) => b === 0);

// Throws a plain error naming the first mismatch.
export function checkSponsoredTx(tx: Transaction, spent: readonly TxOutput[], request: SponsoredPaymentRequest): void {
  if (spent.length !== tx.inputs.length) throw new Error('spent outputs do not match the inputs');
  const { payerLocks, payment } = request;
  const isPayer =
    typeof payerLocks === 'function' ? payerLocks : (lock: Lock) => payerLocks.has(toHex(encodeLock(lock)));
  const payAsset = toHex(asBytes(payment.asset)).toLowerCase();
  const amount = BigInt(payment.amount);

  const tally = new Map<string, bigint>();
  for (const out of spent) {
    if (!isPayer(out.lock)) continue;
    if (isNative(out.asset)) throw new Error('the sponsor must not spend your CRVN');
    const asset = toHex(out.asset);
    tally.set(asset, (tally.get(asset) ?? 0n) + BigInt(out.amount));
  }
  // Change coming back to the user.
  for (const out of tx.outputs) {
    if (!isPayer(out.lock)) continue;
    const asset = toHex(out.asset);
    tally.set(asset, (tally.get(asset) ?? 0n) - BigInt(out.amount));
  }
  for (const [asset, net] of tally) {
    if (asset === payAsset) {
      if (net !== amount) throw new Error(`you would send ${net}, not the ${amount} asked for`);
    } else if (net !== 0n) {
      throw new Error('the transaction moves other coins of yours');
    }
  }
  if (tally.get(payAsset) !== amount) throw new Error('the transaction does not pay from your coins');

  let toShop = 0n;
  for (const out of tx.outputs) {
    if (toHex(out.asset) === payAsset && lockEquals(out.lock, payment.lock)) toShop += BigInt(out.amount);
  }
  if (toShop !== amount) throw new Error('the payment does not reach the shop in full');
}
