import { sha3_256 } from '@noble/hashes/sha3.js';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { concatBytes, fromHex, toHex } from '../src/bytes.js';
import {
  base64Url,
  confCoinItem,
  confidentialKeyPair,
  confSectionHash,
  confSignatureHash,
  confStatementHash,
  decodeConfCoinItem,
  decodeConfSection,
  decodeConfSectionWithProofs,
  encodeConfSection,
  encodeConfSectionWithProofs,
  envelopeAad,
  guardLimitStatement,
  openEnvelope,
  sealEnvelope,
  splitSectionChunks,
  type ConfSection,
} from '../src/conf/index.js';
import { makeLock, type Lock } from '../src/lock.js';
import { loadVectors } from '../../test-support/vectors.js';
import { useBuiltConfEngine } from './conf-engine-node.js';

interface Part {
  hex?: string;
  fill?: number;
  fill_count?: number;
}
interface JsonLock {
  kind: number;
  payload: string;
}
interface JsonSection {
  inputs: { txid: string; index: number }[];
  outputs: { asset: string; lock: JsonLock; coin_fill: number; envelope_fills: number[] }[];
  groups: { asset: string; inputs: number[]; outputs: number[] }[];
  witnesses: Part[][];
  proofs: Part[];
}
type Case = Record<string, unknown> & { name: string; op: string };

const file = loadVectors<Case>('conf-sections.json');
const byOp = (op: string) => file.cases.filter((c) => c.op === op);
const fill = (n: number, b: number) => new Uint8Array(n).fill(b);
const part = (p: Part) => (p.hex !== undefined ? fromHex(p.hex) : fill(p.fill_count!, p.fill!));
const parts = (ps: Part[]) => concatBytes(...ps.map(part));
const lockOf = (l: JsonLock): Lock => makeLock(l.kind, l.payload);
const sha3hex = (b: Uint8Array) => toHex(sha3_256(b));

function sectionOf(j: JsonSection): ConfSection & { witnesses: Uint8Array[][]; proofs: Uint8Array[] } {
  return {
    inputs: j.inputs.map((i) => ({ txid: fromHex(i.txid), index: i.index })),
    outputs: j.outputs.map((o) => ({
      asset: fromHex(o.asset),
      lock: lockOf(o.lock),
      coin: fill(7168, o.coin_fill),
      envelopes: o.envelope_fills.map((e) => fill(1146, e)),
    })),
    groups: j.groups.map((g) => ({ asset: fromHex(g.asset), inputs: g.inputs, outputs: g.outputs })),
    witnesses: j.witnesses.map((s) => s.map(part)),
    proofs: j.proofs.map(part),
  };
}

beforeAll(() => useBuiltConfEngine());
afterEach(() => vi.restoreAllMocks());

describe('conf-sections.json', () => {
  it.each(byOp('section'))('$name', (c) => {
    const s = sectionOf(c.section as JsonSection);
    const enc = encodeConfSection(s);
    expect(enc.length).toBe(c.length);
    expect(sha3hex(enc)).toBe(c.sha3);
    expect(toHex(confSectionHash(s))).toBe(c.hash);
    const full = encodeConfSectionWithProofs(s);
    expect(full.length).toBe(c.with_proofs_length);
    expect(sha3hex(full)).toBe(c.with_proofs_sha3);
    expect(splitSectionChunks(full).map((x) => x.length)).toEqual(c.chunks);
    expect(decodeConfSection(enc)).toEqual({ inputs: s.inputs, outputs: s.outputs, groups: s.groups });
    expect(decodeConfSectionWithProofs(full)).toEqual(s);
  });

  it.each(byOp('section_decode'))('refuses $name', (c) => {
    expect(() => decodeConfSection(parts(c.parts as Part[]))).toThrow(c.error as string);
  });

  it('coin items', () => {
    const [c] = byOp('coin_item');
    const coin = {
      asset: fromHex(c!.asset as string),
      lock: lockOf(c!.lock as JsonLock),
      coin: fill(7168, c!.coin_fill as number),
      height: c!.height as number,
    };
    const item = confCoinItem(fromHex(c!.txid as string), c!.index as number, coin);
    expect(item.length).toBe(c!.length);
    expect(sha3hex(item)).toBe(c!.sha3);
    expect(decodeConfCoinItem(item)).toEqual({ txid: fromHex(c!.txid as string), index: c!.index, coin });
    for (const bad of byOp('coin_item_decode')) {
      expect(() => decodeConfCoinItem(parts(bad.parts as Part[])), bad.name).toThrow(bad.error as string);
    }
  });

  it('statement, signature and guard-limit hashes', () => {
    for (const c of byOp('statement'))
      expect(toHex(confStatementHash(c.network as string, fromHex(c.txid as string))), c.name).toBe(c.hash);
    for (const c of byOp('sighash')) {
      expect(
        toHex(
          confSignatureHash(
            c.network as string,
            fromHex(c.txid as string),
            c.index as number,
            parts(c.item_parts as Part[]),
          ),
        ),
      ).toBe(c.hash);
    }
    for (const c of byOp('guard_limit')) {
      const h = guardLimitStatement(
        c.network as string,
        fromHex(c.txid as string),
        lockOf(c.lock as JsonLock),
        fromHex(c.asset as string),
        BigInt(c.bound as string),
      );
      expect(toHex(h)).toBe(c.hash);
    }
  });

  it.each(byOp('receive_key'))('$name', (c) => {
    const { ek, dk } = confidentialKeyPair(fromHex(c.secret as string), c.index as number);
    expect(sha3hex(ek)).toBe(c.ek_sha3);
    expect(sha3hex(dk)).toBe(c.dk_sha3);
    expect(sha3hex(new TextEncoder().encode(base64Url(ek)))).toBe(c.text_sha3);
  });

  it.each(byOp('envelope'))('$name', async (c) => {
    const { ek, dk } = confidentialKeyPair(fromHex(c.secret as string));
    const coin = fill(7168, c.coin_fill as number);
    const network = c.network as string;
    expect(toHex(envelopeAad(network, c.role as number, coin))).toBe(c.aad);
    // The KEM message is the only randomness sealing takes, from the platform source.
    const message = fromHex(c.kem_message as string);
    vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView | null>(a: T): T => {
      new Uint8Array(a!.buffer, a!.byteOffset, a!.byteLength).set(message.subarray(0, a!.byteLength));
      return a;
    });
    const sealed = sealEnvelope(
      ek,
      c.role as number,
      network,
      coin,
      BigInt(c.amount as string),
      fromHex(c.seed as string),
    );
    vi.restoreAllMocks();
    expect(toHex(sealed)).toBe(c.envelope);
    // A filler coin is not what the amount and seed commit to: "false", with what the envelope holds.
    const opened = await openEnvelope(dk, network, coin, fromHex(c.envelope as string));
    expect(opened).toEqual({
      status: 'false',
      amount: BigInt(c.amount as string),
      coinSeed: fromHex(c.seed as string),
    });
  });
});
