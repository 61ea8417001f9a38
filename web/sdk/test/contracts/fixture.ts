// Keys, coins and a small model of the chain's time rules for the contract
// spend tests: a finished transaction is judged at a block height the way a
// node judges it (lock time, expiry, relative locks, then every guard witness
// with deadlines and windows enforced against the coin's height).
import { ValidationError } from '../../src/errors.js';
import { checkGuardWitness } from '../../src/guard-eval.js';
import { pubkeyHashLock, type Lock } from '../../src/lock.js';
import { relativeLockBlocks } from '../../src/policy.js';
import { signatureHash } from '../../src/sighash.js';
import { keyFromSeed, type SigningKey } from '../../src/sign.js';
import { computeTxid, makeTransaction, NATIVE_ASSET, type Transaction, type TxOutput } from '../../src/transaction.js';
import { checkLockWitness } from '../../src/witness.js';
import type { HeldCoin } from '../../src/contracts/index.js';

export const NET = 'regtest';
export const FEE_RATE = 1000n;

const keys = new Map<string, SigningKey>();
export function key(name: string): SigningKey {
  let k = keys.get(name);
  if (!k) {
    const seed = new Uint8Array(32);
    const b = new TextEncoder().encode(name);
    seed.set(b.subarray(0, 32));
    seed[31] = seed[31]! ^ b.length;
    k = keyFromSeed(seed);
    keys.set(name, k);
  }
  return k;
}

export const party = (name: string): Lock => pubkeyHashLock(key(name));

let txByte = 0;
export function coinAt(lock: Lock, amount: bigint, height?: number, asset: Uint8Array = NATIVE_ASSET): HeldCoin {
  txByte = (txByte + 1) & 0xff;
  return {
    outpoint: { txid: new Uint8Array(32).fill(txByte), vout: 0 },
    output: { asset, amount, lock },
    ...(height !== undefined ? { height } : {}),
  };
}

// A transaction that pays the given outputs with the given memo, for the
// recognisers (its one input is never spent here).
export function funding(outputs: TxOutput[], memo: Uint8Array): Transaction {
  txByte = (txByte + 1) & 0xff;
  return makeTransaction({
    version: 1,
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(txByte), vout: 7 }, sequence: 0xffffffff }],
    outputs,
    memo,
  });
}

export const txidHex = (tx: Transaction) => Buffer.from(computeTxid(tx)).toString('hex');

// 'ok', or why a node refuses the transaction in the block at `height`.
export function verdictAt(
  tx: Transaction,
  spent: readonly TxOutput[],
  coinHeights: readonly number[],
  height: number,
): string {
  if (tx.lockTime > height) return 'lock-time';
  if (tx.version >= 2 && tx.validUntil !== 0 && height > tx.validUntil) return 'expired';
  for (let i = 0; i < tx.inputs.length; i++) {
    const rel = relativeLockBlocks(tx.version, tx.inputs[i]!.sequence);
    if (rel !== undefined && height - coinHeights[i]! < rel) return 'relative-lock';
  }
  try {
    tx.inputs.forEach((input, i) => {
      const lock = spent[i]!.lock;
      const sighash = signatureHash(tx, i, spent, NET);
      if (lock.kind === 16) {
        checkGuardWitness(lock, tx.witnesses[i]!, {
          sighash,
          lockTime: tx.lockTime,
          txVersion: tx.version,
          sequence: input.sequence,
          lock,
          outputs: tx.outputs,
          spent,
          validUntil: tx.validUntil,
          coinHeight: coinHeights[i]!,
          deadlines: true,
          windows: true,
        });
      } else {
        checkLockWitness(lock, tx.witnesses[i]!, sighash, {
          lockTime: tx.lockTime,
          txVersion: tx.version,
          sequence: input.sequence,
        });
      }
    });
  } catch (e) {
    if (e instanceof ValidationError) return e.code;
    throw e;
  }
  return 'ok';
}

// The verdicts one block before and at a height: a path that opens there
// gives [reason, 'ok'].
export function around(
  tx: Transaction,
  spent: readonly TxOutput[],
  coinHeights: readonly number[],
  height: number,
): [string, string] {
  return [verdictAt(tx, spent, coinHeights, height - 1), verdictAt(tx, spent, coinHeights, height)];
}
