// The Ethereum leg of a swap: the swap contract's and the token's calls and
// answers, EIP-55 addresses, and EIP-1559 transactions signed with a key of
// the wallet's seed.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';

import { concatBytes, fromHex, toHex, utf8Encode } from '../bytes.js';
import { DecodeError } from '../errors.js';

const UINT256_MAX = (1n << 256n) - 1n;

export function keccakHex(data: Uint8Array): string {
  return toHex(keccak_256(data));
}

export function selector(signature: string): Uint8Array {
  return keccak_256(utf8Encode(signature)).slice(0, 4);
}

// ---- addresses

export function ethChecksumAddress(text: string): string {
  const body = text.startsWith('0x') || text.startsWith('0X') ? text.slice(2) : text;
  if (!/^[0-9a-fA-F]{40}$/.test(body)) throw new DecodeError(`bad Ethereum address ${text}`);
  const lower = body.toLowerCase();
  const hash = keccakHex(utf8Encode(lower));
  let out = '0x';
  for (let i = 0; i < 40; i++) {
    const c = lower[i]!;
    out += c >= 'a' && parseInt(hash[i]!, 16) >= 8 ? c.toUpperCase() : c;
  }
  return out;
}

export function ethAddressOfPublicKey(uncompressed: Uint8Array): string {
  const raw = uncompressed.length === 65 ? uncompressed.subarray(1) : uncompressed;
  if (raw.length !== 64) throw new DecodeError('an Ethereum account key is 64 bytes uncompressed');
  return ethChecksumAddress(toHex(keccak_256(raw).slice(12)));
}

function addressBytes(address: string): Uint8Array {
  return fromHex(ethChecksumAddress(address).slice(2));
}

// ---- ABI words

function word(value: bigint | number): Uint8Array {
  const v = typeof value === 'bigint' ? value : Number.isSafeInteger(value) ? BigInt(value) : -1n;
  if (v < 0n || v > UINT256_MAX) throw new DecodeError('value out of uint256 range');
  const out = new Uint8Array(32);
  let x = v;
  for (let i = 31; i >= 0 && x > 0n; i--, x >>= 8n) out[i] = Number(x & 0xffn);
  return out;
}

function addressWord(address: string): Uint8Array {
  const out = new Uint8Array(32);
  out.set(addressBytes(address), 12);
  return out;
}

function bytes32(value: Uint8Array | string, what: string): Uint8Array {
  const b = typeof value === 'string' ? fromHex(value) : value;
  if (b.length !== 32) throw new DecodeError(`${what} must be 32 bytes`);
  return b;
}

const U64_MAX = (1n << 64n) - 1n;

function uint64Word(value: bigint | number, what: string): Uint8Array {
  const v = typeof value === 'bigint' ? value : Number.isSafeInteger(value) ? BigInt(value) : -1n;
  if (v < 0n || v > U64_MAX) throw new DecodeError(`${what} must fit a uint64`);
  return word(v);
}

export const ETH_ZERO_ADDRESS = '0x0000000000000000000000000000000000000000';

function call(signature: string, ...words: Uint8Array[]): string {
  return `0x${toHex(concatBytes(selector(signature), ...words))}`;
}

export function ethLockCall(o: {
  recipient: string;
  token?: string;
  amount: bigint;
  hash: Uint8Array | string;
  deadline: bigint | number;
}): string {
  return call(
    'lock(address,address,uint256,bytes32,uint64)',
    addressWord(o.recipient),
    addressWord(o.token ?? ETH_ZERO_ADDRESS),
    word(o.amount),
    bytes32(o.hash, 'hash'),
    uint64Word(o.deadline, 'deadline'),
  );
}

export function ethClaimCall(swapId: Uint8Array | string, preimage: Uint8Array | string): string {
  return call('claim(bytes32,bytes32)', bytes32(swapId, 'swap id'), bytes32(preimage, 'preimage'));
}

export function ethRefundCall(swapId: Uint8Array | string): string {
  return call('refund(bytes32)', bytes32(swapId, 'swap id'));
}

export function ethSwapsCall(swapId: Uint8Array | string): string {
  return call('swaps(bytes32)', bytes32(swapId, 'swap id'));
}

export function erc20ApproveCall(spender: string, amount: bigint): string {
  return call('approve(address,uint256)', addressWord(spender), word(amount));
}

export function erc20TransferCall(recipient: string, amount: bigint): string {
  return call('transfer(address,uint256)', addressWord(recipient), word(amount));
}

export function erc20BalanceOfCall(owner: string): string {
  return call('balanceOf(address)', addressWord(owner));
}

export function ethSwapId(o: {
  chainId: bigint | number;
  contract: string;
  sender: string;
  recipient: string;
  token?: string;
  amount: bigint;
  hash: Uint8Array | string;
  deadline: bigint | number;
}): string {
  const data = concatBytes(
    word(o.chainId),
    addressWord(o.contract),
    addressWord(o.sender),
    addressWord(o.recipient),
    addressWord(o.token ?? ETH_ZERO_ADDRESS),
    word(o.amount),
    bytes32(o.hash, 'hash'),
    uint64Word(o.deadline, 'deadline'),
  );
  return `0x${keccakHex(data)}`;
}

export type EthSwapState = 'none' | 'locked' | 'claimed' | 'refunded';

export interface EthSwap {
  sender: string;
  recipient: string;
  token: string;
  amount: bigint;
  hash: string;
  deadline: bigint;
  state: EthSwapState;
}

function readWord(data: Uint8Array, i: number): Uint8Array {
  return data.subarray(32 * i, 32 * i + 32);
}

function wordValue(w: Uint8Array): bigint {
  let v = 0n;
  for (const b of w) v = (v << 8n) | BigInt(b);
  return v;
}

export function decodeEthSwap(answer: string | Uint8Array): EthSwap | undefined {
  let data: Uint8Array;
  try {
    data = typeof answer === 'string' ? fromHex(answer) : answer;
  } catch {
    return undefined;
  }
  if (data.length < 224) return undefined;
  const addr = (i: number) => ethChecksumAddress(toHex(readWord(data, i).subarray(12)));
  const states: EthSwapState[] = ['none', 'locked', 'claimed', 'refunded'];
  const stateWord = wordValue(readWord(data, 6));
  return {
    sender: addr(0),
    recipient: addr(1),
    token: addr(2),
    amount: wordValue(readWord(data, 3)),
    hash: toHex(readWord(data, 4)),
    deadline: wordValue(readWord(data, 5)),
    state: stateWord < 4n ? states[Number(stateWord)]! : 'none',
  };
}

export const ETH_CLAIMED_TOPIC = `0x${keccakHex(utf8Encode('Claimed(bytes32,bytes32)'))}`;

// ---- RLP and EIP-1559

export function quantity(value: bigint | number): Uint8Array {
  const v = typeof value === 'bigint' ? value : Number.isSafeInteger(value) ? BigInt(value) : NaN;
  if (typeof v !== 'bigint') throw new DecodeError('quantities are whole numbers');
  if (v < 0n) throw new DecodeError('negative quantity');
  if (v > UINT256_MAX) throw new DecodeError('value out of uint256 range');
  const out: number[] = [];
  for (let x = v; x > 0n; x >>= 8n) out.unshift(Number(x & 0xffn));
  return Uint8Array.from(out);
}

export type RlpItem = Uint8Array | RlpItem[];

function lengthPrefix(len: number, short: number): Uint8Array {
  if (len < 56) return new Uint8Array([short + len]);
  const bytes = quantity(len);
  return concatBytes(new Uint8Array([short + 55 + bytes.length]), bytes);
}

export function rlpEncode(item: RlpItem): Uint8Array {
  if (item instanceof Uint8Array) {
    if (item.length === 1 && item[0]! < 0x80) return item;
    return concatBytes(lengthPrefix(item.length, 0x80), item);
  }
  const body = concatBytes(...item.map(rlpEncode));
  return concatBytes(lengthPrefix(body.length, 0xc0), body);
}

export interface Eip1559Fields {
  chainId: bigint | number;
  nonce: bigint | number;
  maxPriorityFeePerGas: bigint | number;
  maxFeePerGas: bigint | number;
  gas: bigint | number;
  to: string;
  value?: bigint | number;
  data?: string | Uint8Array;
}

function fieldList(tx: Eip1559Fields): RlpItem[] {
  const data = tx.data === undefined ? new Uint8Array() : typeof tx.data === 'string' ? fromHex(tx.data) : tx.data;
  return [
    quantity(tx.chainId),
    quantity(tx.nonce),
    quantity(tx.maxPriorityFeePerGas),
    quantity(tx.maxFeePerGas),
    quantity(tx.gas),
    addressBytes(tx.to),
    quantity(tx.value ?? 0n),
    data,
    [],
  ];
}

export function ethSigningHash(tx: Eip1559Fields): Uint8Array {
  return keccak_256(concatBytes(new Uint8Array([2]), rlpEncode(fieldList(tx))));
}

export function ethSignTransaction(tx: Eip1559Fields, secret: Uint8Array): { raw: string; hash: string } {
  const fields = fieldList(tx);
  const digest = keccak_256(concatBytes(new Uint8Array([2]), rlpEncode(fields)));
  const sig = secp256k1.Signature.fromBytes(
    secp256k1.sign(digest, secret, { prehash: false, lowS: true, format: 'recovered' }),
    'recovered',
  );
  const raw = concatBytes(
    new Uint8Array([2]),
    rlpEncode([...fields, quantity(sig.recovery ?? 0), quantity(sig.r), quantity(sig.s)]),
  );
  return { raw: `0x${toHex(raw)}`, hash: `0x${keccakHex(raw)}` };
}
