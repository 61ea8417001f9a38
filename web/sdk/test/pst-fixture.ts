// Keys, coins and one transaction per lock kind, shared by the partially
// signed transaction tests and the generator of vectors/pst.json.
import { Guard, guardLock } from '../src/guard-nodes.js';
import { makeMultisig, multisigLock, pubkeyHashLock, type Lock } from '../src/lock.js';
import { NETWORKS } from '../src/networks.js';
import { Policy, policyLock } from '../src/policy.js';
import { keyFromSeed, type SigningKey } from '../src/sign.js';
import { makeTransaction, NATIVE_ASSET, type Transaction, type TxOutput } from '../src/transaction.js';

export const seedOf = (i: number): Uint8Array => Uint8Array.from({ length: 32 }, (_, j) => (i * 31 + j) & 0xff);

const keyCache = new Map<number, SigningKey>();
export function key(i: number): SigningKey {
  let k = keyCache.get(i);
  if (!k) {
    k = keyFromSeed(seedOf(i));
    keyCache.set(i, k);
  }
  return k;
}

export const regtest = NETWORKS.regtest;

export const txidOf = (b: number): Uint8Array => new Uint8Array(32).fill(b);

export function coin(lock: Lock, amount: bigint, asset: Uint8Array = NATIVE_ASSET): TxOutput {
  return { asset, amount, lock };
}

export const multisig = () => makeMultisig(2, [key(1), key(2), key(3)]);
export const policy = () =>
  Policy.or(Policy.key(key(4).publicKey), Policy.and(Policy.key(key(5).publicKey), Policy.older(10)));
export const guard = () => Guard.or(Guard.key(key(6).publicKey), Guard.addr(pubkeyHashLock(key(7))));

export interface Fixture {
  name: string;
  lock: Lock;
  tx: Transaction;
  spent: TxOutput[];
}

// One transaction spending one coin of the given lock to a pubkey-hash output.
export function spending(name: string, lock: Lock, txByte: number, extra: Partial<Transaction> = {}): Fixture {
  const tx = makeTransaction({
    version: 2,
    inputs: [{ prevout: { txid: txidOf(txByte), vout: 1 }, sequence: 5 }],
    outputs: [coin(pubkeyHashLock(key(9)), 90_000n)],
    ...extra,
  });
  return { name, lock, tx, spent: [coin(lock, 100_000n)] };
}

export function fixtures(): Fixture[] {
  return [
    spending('key', pubkeyHashLock(key(0)), 0x11),
    spending('multisig', multisigLock(multisig()), 0x12),
    spending('policy', policyLock(policy()), 0x13),
    spending('guard', guardLock(guard()), 0x14),
  ];
}
