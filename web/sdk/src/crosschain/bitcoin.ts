// The Bitcoin leg of a swap: the hashed-timelock script, its segwit v0
// address, and the claim or refund that spends it (BIP 143 signature hash,
// DER low-S signature).
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bech32, bech32m } from '@scure/base';

import { bytesEqual, concatBytes, fromHex, toHex } from '../bytes.js';
import { DecodeError } from '../errors.js';

export type BitcoinNetwork = 'mainnet' | 'testnet' | 'signet' | 'regtest';

const OP = {
  0: 0x00,
  IF: 0x63,
  ELSE: 0x67,
  ENDIF: 0x68,
  DROP: 0x75,
  EQUALVERIFY: 0x88,
  SIZE: 0x82,
  SHA256: 0xa8,
  CHECKSIG: 0xac,
  CHECKLOCKTIMEVERIFY: 0xb1,
} as const;

const U32_MAX = 0xffffffff;

function isU32(n: number): boolean {
  return Number.isInteger(n) && n >= 0 && n <= U32_MAX;
}

export function scriptPush(data: Uint8Array): Uint8Array {
  if (data.length > 75) throw new DecodeError('push too long for this script');
  return concatBytes(new Uint8Array([data.length]), data);
}

// Script numbers: OP_0, OP_1..OP_16, else minimal little-endian with a sign
// byte when the top bit is set.
export function scriptNumber(n: number): Uint8Array {
  if (!Number.isSafeInteger(n) || n < 0) throw new DecodeError('script numbers here are non-negative integers');
  if (n === 0) return new Uint8Array([OP[0]]);
  if (n <= 16) return new Uint8Array([0x50 + n]);
  const bytes: number[] = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.push(v % 256);
  if (bytes[bytes.length - 1]! & 0x80) bytes.push(0);
  return scriptPush(Uint8Array.from(bytes));
}

function compressedKey(key: Uint8Array, name: string): Uint8Array {
  if (key.length !== 33 || (key[0] !== 2 && key[0] !== 3)) {
    throw new DecodeError(`${name} must be a 33-byte compressed secp256k1 key`);
  }
  return key;
}

export function btcHtlcScript(o: {
  hash: Uint8Array;
  claimPubkey: Uint8Array;
  refundPubkey: Uint8Array;
  locktime: number;
}): Uint8Array {
  if (o.hash.length !== 32) throw new DecodeError('hash must be 32 bytes');
  const claim = compressedKey(o.claimPubkey, 'claimPubkey');
  const refund = compressedKey(o.refundPubkey, 'refundPubkey');
  if (!isU32(o.locktime)) throw new DecodeError('locktime must be a u32');
  return concatBytes(
    new Uint8Array([OP.IF, OP.SIZE]),
    scriptPush(new Uint8Array([32])),
    new Uint8Array([OP.EQUALVERIFY, OP.SHA256]),
    scriptPush(o.hash),
    new Uint8Array([OP.EQUALVERIFY]),
    scriptPush(claim),
    new Uint8Array([OP.ELSE]),
    scriptNumber(o.locktime),
    new Uint8Array([OP.CHECKLOCKTIMEVERIFY, OP.DROP]),
    scriptPush(refund),
    new Uint8Array([OP.ENDIF, OP.CHECKSIG]),
  );
}

const HRP: Record<BitcoinNetwork, string> = { mainnet: 'bc', testnet: 'tb', signet: 'tb', regtest: 'bcrt' };

export function btcScriptAddress(script: Uint8Array, network: BitcoinNetwork = 'mainnet'): string {
  const hrp = HRP[network];
  if (!hrp) throw new DecodeError(`unknown Bitcoin network ${String(network)}`);
  return bech32.encode(hrp, [0, ...bech32.toWords(sha256(script))]);
}

// A segwit address as its output script, version opcode then the program.
export function segwitOutputScript(address: string): Uint8Array {
  let version: number;
  let program: Uint8Array;
  const v0 = bech32.decodeUnsafe(address, 90);
  if (v0 && v0.words[0] === 0) {
    version = 0;
    program = bech32.fromWords(v0.words.slice(1));
  } else {
    const vN = bech32m.decodeUnsafe(address, 90);
    if (!vN) {
      throw new DecodeError(v0 ? 'segwit v1+ must be bech32m' : `bad segwit address ${address}`);
    }
    version = vN.words[0] ?? 0;
    if (version === 0) throw new DecodeError('segwit v0 must be bech32');
    program = bech32m.fromWords(vN.words.slice(1));
  }
  if (
    version > 16 ||
    program.length < 2 ||
    program.length > 40 ||
    (version === 0 && program.length !== 20 && program.length !== 32)
  ) {
    throw new DecodeError('bad segwit program');
  }
  return concatBytes(new Uint8Array([version === 0 ? 0 : 0x50 + version, program.length]), program);
}

export function findHashPreimage(items: readonly Uint8Array[], hash: Uint8Array): Uint8Array | undefined {
  return items.find((i) => i.length === 32 && bytesEqual(sha256(i), hash));
}

// ---- serialisation

function u32le(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, true);
  return b;
}

function u64le(n: bigint): Uint8Array {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, n, true);
  return b;
}

function compactSize(n: number): Uint8Array {
  if (n < 0xfd) return new Uint8Array([n]);
  if (n <= 0xffff) return new Uint8Array([0xfd, n & 0xff, n >> 8]);
  return concatBytes(new Uint8Array([0xfe]), u32le(n));
}

function varSlice(b: Uint8Array): Uint8Array {
  return concatBytes(compactSize(b.length), b);
}

const sha256d = (b: Uint8Array) => sha256(sha256(b));

export interface BtcInput {
  txid: Uint8Array; // internal byte order
  vout: number;
  sequence: number;
}

export interface BtcOutput {
  amount: bigint;
  script: Uint8Array;
}

export interface BtcTx {
  version: number;
  inputs: BtcInput[];
  outputs: BtcOutput[];
  locktime: number;
  witnesses?: Uint8Array[][];
}

export function serializeBtcTx(tx: BtcTx, withWitness: boolean): Uint8Array {
  const parts: Uint8Array[] = [u32le(tx.version)];
  const segwit = withWitness && (tx.witnesses?.some((w) => w.length > 0) ?? false);
  if (segwit) parts.push(new Uint8Array([0, 1]));
  parts.push(compactSize(tx.inputs.length));
  for (const i of tx.inputs) parts.push(i.txid, u32le(i.vout), new Uint8Array([0]), u32le(i.sequence));
  parts.push(compactSize(tx.outputs.length));
  for (const o of tx.outputs) parts.push(u64le(o.amount), varSlice(o.script));
  if (segwit) {
    for (const w of tx.witnesses!) {
      parts.push(compactSize(w.length));
      for (const item of w) parts.push(varSlice(item));
    }
  }
  parts.push(u32le(tx.locktime));
  return concatBytes(...parts);
}

export function btcTxid(tx: BtcTx): string {
  return toHex(sha256d(serializeBtcTx(tx, false)).reverse());
}

// BIP 143 signature hash, SIGHASH_ALL.
export function bip143Sighash(
  tx: BtcTx,
  index: number,
  scriptCode: Uint8Array,
  amount: bigint,
  sighashType = 1,
): Uint8Array {
  const input = tx.inputs[index];
  if (!input) throw new DecodeError('input index out of range');
  const prevouts = sha256d(concatBytes(...tx.inputs.map((i) => concatBytes(i.txid, u32le(i.vout)))));
  const sequences = sha256d(concatBytes(...tx.inputs.map((i) => u32le(i.sequence))));
  const outputs = sha256d(concatBytes(...tx.outputs.map((o) => concatBytes(u64le(o.amount), varSlice(o.script)))));
  const preimage = concatBytes(
    u32le(tx.version),
    prevouts,
    sequences,
    input.txid,
    u32le(input.vout),
    varSlice(scriptCode),
    u64le(amount),
    u32le(input.sequence),
    outputs,
    u32le(tx.locktime),
    u32le(sighashType),
  );
  return sha256d(preimage);
}

export interface BtcSwapKey {
  secret: Uint8Array;
  publicKey: Uint8Array;
}

export function btcSignDigest(digest: Uint8Array, secret: Uint8Array): Uint8Array {
  return secp256k1.sign(digest, secret, { prehash: false, lowS: true, format: 'der' });
}

function parseSatoshis(amount: bigint | number): bigint {
  const a = typeof amount === 'bigint' ? amount : Number.isSafeInteger(amount) ? BigInt(amount) : -1n;
  if (a < 0n || a > 2_100_000_000_000_000n) throw new DecodeError('amount must be a satoshi count within the supply');
  return a;
}

export function btcSpendHtlc(o: {
  txid: string;
  vout: number;
  amount: bigint | number;
  script: Uint8Array;
  to: string;
  fee: bigint | number;
  key: BtcSwapKey;
  mode: 'claim' | 'refund';
  preimage?: Uint8Array;
  locktime?: number;
}): { hex: string; txid: string } {
  const amount = parseSatoshis(o.amount);
  const fee = parseSatoshis(o.fee);
  if (fee <= 0n || fee >= amount) throw new DecodeError('fee must be positive and below the amount');
  if (o.mode === 'refund' && o.locktime === undefined) throw new DecodeError('a refund needs the script locktime');
  if (o.mode !== 'claim' && o.mode !== 'refund') throw new DecodeError('mode must be claim or refund');
  if (o.locktime !== undefined && !isU32(o.locktime)) throw new DecodeError('locktime must be a u32');
  if (!isU32(o.vout)) throw new DecodeError('vout must be a u32');
  const outScript = /^[0-9a-fA-F]+$/.test(o.to) && o.to.length % 2 === 0 ? fromHex(o.to) : segwitOutputScript(o.to);
  const txidBytes = fromHex(o.txid);
  if (txidBytes.length !== 32) throw new DecodeError('txid must be 32 bytes');
  const claim = o.mode === 'claim';
  let preimage: Uint8Array | undefined;
  if (claim) {
    if (!o.preimage || o.preimage.length !== 32) throw new DecodeError('preimage must be 32 bytes');
    preimage = o.preimage;
  }
  const tx: BtcTx = {
    version: 2,
    inputs: [{ txid: txidBytes.reverse(), vout: o.vout, sequence: claim ? 0xffffffff : 0xfffffffe }],
    outputs: [{ amount: amount - fee, script: outScript }],
    locktime: claim ? 0 : o.locktime!,
  };
  const digest = bip143Sighash(tx, 0, o.script, amount);
  const signature = concatBytes(btcSignDigest(digest, o.key.secret), new Uint8Array([1]));
  tx.witnesses = [
    claim ? [signature, preimage!, new Uint8Array([1]), o.script] : [signature, new Uint8Array(), o.script],
  ];
  return { hex: toHex(serializeBtcTx(tx, true)), txid: btcTxid(tx) };
}
