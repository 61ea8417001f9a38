// The signature hash every input signature signs: network magic, txid, input
// index and the hash of all spent outputs.
import { Writer } from './codec.js';
import { HashTag, taggedHash } from './hash.js';
import { getNetwork } from './networks.js';
import { computeTxid, writeOutput, type Transaction, type TxOutput } from './transaction.js';

export type NetworkLike = string | { magic: Uint8Array } | Uint8Array;

function magicOf(network: NetworkLike): Uint8Array {
  let magic: Uint8Array | undefined;
  if (typeof network === 'string') {
    magic = getNetwork(network).magic;
  } else {
    magic = network instanceof Uint8Array ? network : network.magic;
  }
  if (!(magic instanceof Uint8Array) || magic.length !== 4) throw new RangeError('network magic must be 4 bytes');
  return magic;
}

export function spentOutputsHash(spent: readonly TxOutput[]): Uint8Array {
  const w = new Writer(80 * Math.max(1, spent.length));
  for (const o of spent) writeOutput(w, o);
  return taggedHash(HashTag.spentOutputs, w.finish());
}

export function signatureHash(
  tx: Transaction,
  inputIndex: number,
  spent: readonly TxOutput[],
  network: NetworkLike,
): Uint8Array {
  if (
    spent.length !== tx.inputs.length ||
    !Number.isInteger(inputIndex) ||
    inputIndex < 0 ||
    inputIndex >= tx.inputs.length
  ) {
    throw new RangeError('spent outputs must match inputs');
  }
  const magic = magicOf(network);
  const pre = new Writer(72).raw(magic).raw(computeTxid(tx)).u32(inputIndex).raw(spentOutputsHash(spent)).finish();
  return taggedHash(HashTag.sighash, pre);
}

// What input `inputIndex` is signed and checked against: its signature hash
// and the transaction fields a policy or a guard of that input reads. Every
// signer (plain, contract and guarded spends) builds it here, so all of them
// check a witness against the same context the network does.
export interface SigningContext {
  sighash: Uint8Array;
  lockTime: number;
  txVersion: number;
  sequence: number;
  // The lock of the output being spent.
  lock: TxOutput['lock'];
  outputs: readonly TxOutput[];
  // The outputs spent by all of the transaction's inputs.
  spent: readonly TxOutput[];
  // The transaction's expiry height; 0 when unset.
  validUntil: number;
}

export function signingContext(
  tx: Transaction,
  inputIndex: number,
  spent: readonly TxOutput[],
  network: NetworkLike,
): SigningContext {
  return {
    sighash: signatureHash(tx, inputIndex, spent, network),
    lockTime: tx.lockTime,
    txVersion: tx.version,
    sequence: tx.inputs[inputIndex]!.sequence,
    lock: spent[inputIndex]!.lock,
    outputs: tx.outputs,
    spent,
    validUntil: tx.validUntil,
  };
}
