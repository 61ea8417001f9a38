// The UR codec against the published tests of the UR standard and its
// Bytewords list (shared/standards/: bc-ur.json, the reference library's
// tests extracted to JSON, and bytewords-list.txt), bit for bit.
import { describe, expect, it } from 'vitest';

import { fromHex, toHex, utf8Encode } from '../../sdk/src/bytes.js';
import { standardsFile } from '../../test-support/standards.js';
import { BYTEWORDS, crc32, decodeBytewords, encodeBytewords } from '../src/cosign/ur-bytewords.js';
import {
  AliasSampler,
  chooseDegree,
  fragmentIndexes,
  nominalFragmentLength,
  partitionMessage,
  shuffled,
  xorInto,
  Xoshiro256,
} from '../src/cosign/ur-fountain.js';
import { encodePart, UrDecoder, UrEncoder, UrError } from '../src/cosign/ur.js';

interface Published {
  rng_1: number[];
  rng_2: number[];
  rng_3: number[];
  sampler: number[];
  degrees: number[];
  shuffle: number[][];
  fragments: number[][];
  partition: string[];
  fountain_parts: string[];
  fountain_cbor: string[];
  ur_parts: string[];
  single: string;
  bw2_input: number[];
  bw2_minimal: string;
  bw2_standard: string;
}
const pub = JSON.parse(standardsFile('bc-ur.json')) as Published;

// The published tests' message of n bytes: n draws of nextInt(0, 255) from
// the generator seeded with "Wolf".
const message = (n: number): Uint8Array => Xoshiro256.fromBytes(utf8Encode('Wolf')).nextBytes(n);
const wolf = (): Xoshiro256 => Xoshiro256.fromBytes(utf8Encode('Wolf'));
const crcBytes = (b: Uint8Array): Uint8Array => {
  const c = crc32(b);
  return Uint8Array.of(c >>> 24, (c >>> 16) & 0xff, (c >>> 8) & 0xff, c & 0xff);
};

describe('the Bytewords list', () => {
  it('is the standard list, in order', () => {
    const words = standardsFile('bytewords-list.txt')
      .split('\n')
      .filter((l) => l.trim() !== '')
      .flatMap((l) =>
        l
          .replace(/^0x[0-9a-f]{2}:/, '')
          .trim()
          .split(/\s+/),
      );
    expect(words).toHaveLength(256);
    expect(BYTEWORDS).toEqual(words);
  });

  it('writes the published 100-byte text, its checksum included, and reads it back', () => {
    const input = Uint8Array.from(pub.bw2_input);
    expect(encodeBytewords(input)).toBe(pub.bw2_minimal);
    expect(Array.from(decodeBytewords(pub.bw2_minimal))).toEqual(pub.bw2_input);
    // The standard form names the same bytes, checksum last.
    const all = [...pub.bw2_input, ...crcBytes(input)];
    expect(pub.bw2_standard.split(' ').map((w) => BYTEWORDS.indexOf(w))).toEqual(all);
  });

  it('refuses the published text with its checksum altered, as a UrError', () => {
    const t = pub.bw2_minimal;
    // The last word of the checksum replaced by another word.
    const other = t.slice(-2) === 'ae' ? 'ad' : 'ae';
    let err: unknown;
    try {
      decodeBytewords(t.slice(0, -2) + other);
    } catch (e) {
      err = e;
    }
    expect(err).toBeInstanceOf(UrError);
    expect((err as Error).message).toBe('bytewords: checksum mismatch');
  });
});

describe('the fountain code', () => {
  it('draws the published xoshiro256** values', () => {
    const r1 = wolf();
    expect(pub.rng_1.map(() => Number(r1.next() % 100n))).toEqual(pub.rng_1);
    // Seeded with the CRC-32 of "Wolf" as four big-endian bytes.
    const r2 = Xoshiro256.fromBytes(crcBytes(utf8Encode('Wolf')));
    expect(pub.rng_2.map(() => Number(r2.next() % 100n))).toEqual(pub.rng_2);
    const r3 = wolf();
    expect(pub.rng_3.map(() => r3.nextInt(1, 10))).toEqual(pub.rng_3);
  });

  it('samples, shuffles and chooses degrees as published', () => {
    const sampler = new AliasSampler([1, 2, 4, 8]);
    const rng = wolf();
    expect(pub.sampler.map(() => sampler.next(rng))).toEqual(pub.sampler);
    const r = wolf();
    const items = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];
    expect(pub.shuffle.map(() => shuffled(items, r))).toEqual(pub.shuffle);
    const m = message(1024);
    const total = Math.ceil(m.length / nominalFragmentLength(m.length, 10, 100));
    expect(pub.degrees.map((_, i) => chooseDegree(total, Xoshiro256.fromBytes(utf8Encode(`Wolf-${i + 1}`))))).toEqual(
      pub.degrees,
    );
  });

  it('partitions a message of 1,024 bytes and chooses the fragments of parts 1 to 30 as published', () => {
    const m = message(1024);
    const len = nominalFragmentLength(m.length, 10, 100);
    const fragments = partitionMessage(m, len);
    expect(fragments.map(toHex)).toEqual(pub.partition);
    // Joined, the fragments are the message, padded with zeros.
    const joined = fromHex(fragments.map(toHex).join(''));
    expect(toHex(joined.subarray(0, m.length))).toBe(toHex(m));
    expect(joined.subarray(m.length).every((b) => b === 0)).toBe(true);
    const sum = crc32(m);
    expect(pub.fragments.map((_, i) => fragmentIndexes(i + 1, fragments.length, sum).sort((a, b) => a - b))).toEqual(
      pub.fragments,
    );
  });

  it('makes the published parts 1 to 20 of a message of 256 bytes at 30 bytes a fragment', () => {
    const m = message(256);
    const len = nominalFragmentLength(m.length, 10, 30);
    const fragments = partitionMessage(m, len);
    const sum = crc32(m);
    const parts = pub.fountain_cbor.map((_, i) => {
      const data = new Uint8Array(len);
      for (const f of fragmentIndexes(i + 1, fragments.length, sum)) xorInto(data, fragments[f]!);
      return { seq: i + 1, data };
    });
    expect(parts.map((p) => toHex(encodePart(p.seq, fragments.length, m.length, sum, p.data)))).toEqual(
      pub.fountain_cbor,
    );
    expect(
      parts.map(
        (p) =>
          `seqNum:${p.seq}, seqLen:${fragments.length}, messageLen:${m.length}, checksum:${sum}, data:${toHex(p.data)}`,
      ),
    ).toEqual(pub.fountain_parts);
  });
});

describe('UR texts', () => {
  it('writes the published single-part UR of 50 bytes and reads it back', () => {
    const payload = message(50);
    const enc = new UrEncoder('bytes', payload);
    expect(enc.parts(1)).toEqual([pub.single]);
    const dec = new UrDecoder();
    dec.receive(pub.single);
    expect(dec.isComplete).toBe(true);
    expect(toHex(dec.payload)).toBe(toHex(payload));
  });

  it('writes the published parts of a multi-part UR of 256 bytes and completes from them', () => {
    const payload = message(256);
    const enc = new UrEncoder('bytes', payload, { maxFragment: 30 });
    expect(enc.parts(pub.ur_parts.length)).toEqual(pub.ur_parts);
    const dec = new UrDecoder();
    for (const t of pub.ur_parts) {
      if (dec.isComplete) break;
      dec.receive(t);
    }
    expect(dec.isComplete).toBe(true);
    expect(dec.type).toBe('bytes');
    expect(toHex(dec.payload)).toBe(toHex(payload));
  });
});
