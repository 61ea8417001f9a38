import { secp256k1 } from '@noble/curves/secp256k1.js';
import { describe, expect, it } from 'vitest';

import { fromHex, toHex } from '../src/bytes.js';
import { bip143Sighash, btcSignDigest, segwitOutputScript, type BtcTx } from '../src/crosschain/bitcoin.js';
import {
  ethChecksumAddress,
  ethSignTransaction,
  rlpEncode,
  selector,
  type RlpItem,
} from '../src/crosschain/ethereum.js';
import { loadVectors } from '../../test-support/vectors.js';

type Case = Record<string, unknown> & { name: string; op: string };
const { cases } = loadVectors<Case>('crosschain.json');
const byOp = (op: string) => cases.filter((c) => c.op === op).map((c) => [c.name, c] as const);

// Reads a transaction without witnesses (the published unsigned forms).
function parseLegacy(hex: string): BtcTx {
  const b = fromHex(hex);
  const v = new DataView(b.buffer);
  let p = 0;
  const u32 = () => ((p += 4), v.getUint32(p - 4, true));
  const count = () => b[p++]!;
  const version = u32();
  const inputs = [];
  for (let i = 0, n = count(); i < n; i++) {
    const txid = b.slice(p, p + 32);
    p += 32;
    const vout = u32();
    p += 1 + b[p]!;
    inputs.push({ txid, vout, sequence: u32() });
  }
  const outputs = [];
  for (let i = 0, n = count(); i < n; i++) {
    const amount = v.getBigUint64(p, true);
    p += 8;
    const len = b[p++]!;
    outputs.push({ amount, script: b.slice(p, p + len) });
    p += len;
  }
  return { version, inputs, outputs, locktime: u32() };
}

const rlpItem = (x: unknown): RlpItem => (Array.isArray(x) ? x.map(rlpItem) : fromHex(x as string));

describe('vectors/crosschain.json', () => {
  it.each(byOp('bip143'))('signature hash: %s', (_n, c) => {
    const tx = parseLegacy(c.unsigned_tx as string);
    const h = bip143Sighash(tx, c.input as number, fromHex(c.script_code as string), BigInt(c.amount as string));
    expect(toHex(h)).toBe(c.sighash);
    const key = fromHex(c.private_key as string);
    expect(toHex(secp256k1.getPublicKey(key, true))).toBe(c.public_key);
    const sig = btcSignDigest(h, key);
    // RFC 6979 nonces: the published signature is the one this key makes.
    expect(toHex(sig)).toBe(c.signature);
    expect(secp256k1.verify(sig, h, fromHex(c.public_key as string), { prehash: false, format: 'der' })).toBe(true);
    expect(
      secp256k1.verify(fromHex(c.signature as string), h, fromHex(c.public_key as string), {
        prehash: false,
        format: 'der',
      }),
    ).toBe(true);
  });

  it.each(byOp('segwit_address'))('segwit address: %s', (_n, c) => {
    if (c.invalid) expect(() => segwitOutputScript(c.address as string)).toThrow();
    else expect(toHex(segwitOutputScript(c.address as string))).toBe(c.script);
  });

  it.each(byOp('eip55'))('EIP-55: %s', (_n, c) => {
    const a = c.address as string;
    expect(ethChecksumAddress(a)).toBe(a);
    expect(ethChecksumAddress(a.toLowerCase())).toBe(a);
    expect(ethChecksumAddress(a.slice(2).toUpperCase())).toBe(a);
  });

  it.each(byOp('rlp'))('RLP: %s', (_n, c) => {
    expect(toHex(rlpEncode(rlpItem(c.item)))).toBe(c.rlp);
  });

  it.each(byOp('eip1559'))('EIP-1559: %s', (_n, c) => {
    const signed = ethSignTransaction(
      {
        chainId: BigInt(c.chain_id as string),
        nonce: BigInt(c.nonce as string),
        maxPriorityFeePerGas: BigInt(c.max_priority_fee_per_gas as string),
        maxFeePerGas: BigInt(c.max_fee_per_gas as string),
        gas: BigInt(c.gas as string),
        to: c.to as string,
        value: BigInt(c.value as string),
        data: c.data as string,
      },
      fromHex(c.private_key as string),
    );
    expect(signed.raw).toBe(`0x${c.raw as string}`);
  });

  it.each(byOp('selector'))('selector: %s', (_n, c) => {
    expect(toHex(selector(c.signature as string))).toBe(c.selector);
  });
});
