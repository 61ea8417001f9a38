// The UR codec against the published tests of the UR standard, bit for bit.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

import { fromHex, toHex, utf8Encode } from '../../sdk/src/bytes.js';
import { crc32, decodeBytewords, encodeBytewords } from '../src/cosign/ur-bytewords.js';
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

interface Case {
  name: string;
  op: string;
  [k: string]: unknown;
}
const file = JSON.parse(readFileSync(new URL('../../../vectors/ur.json', import.meta.url), 'utf8')) as {
  cases: Case[];
};

function rngOf(c: Case): Xoshiro256 {
  return Xoshiro256.fromBytes(c['seed_hex'] ? fromHex(c['seed_hex'] as string) : utf8Encode(c['seed_text'] as string));
}

function message(length: number, seed: string): Uint8Array {
  return Xoshiro256.fromBytes(utf8Encode(seed)).nextBytes(length);
}

const ops: Record<string, (c: Case) => void> = {
  crc32: (c) => {
    expect(
      crc32(utf8Encode(c['text'] as string))
        .toString(16)
        .padStart(8, '0'),
    ).toBe(c['hex']);
  },
  bytewords: (c) => {
    const bytes = fromHex(c['bytes'] as string);
    expect(encodeBytewords(bytes)).toBe(c['minimal']);
    expect(toHex(decodeBytewords(c['minimal'] as string))).toBe(c['bytes']);
    if (c['bad']) expect(() => decodeBytewords(c['bad'] as string)).toThrow('bytewords: checksum mismatch');
  },
  rng: (c) => {
    const rng = rngOf(c);
    const values = c['values'] as number[];
    const got = values.map(() => (c['draw'] === 'mod100' ? Number(rng.next() % 100n) : rng.nextInt(1, 10)));
    expect(got).toEqual(values);
  },
  rng_bytes: (c) => {
    const rng = rngOf(c);
    const want = c['hex'] as string[];
    const got = want.map((h) => rng.nextBytes(h.length / 2));
    expect(got.map(toHex)).toEqual(want);
    const x = got[0]!.slice();
    xorInto(x, got[1]!);
    xorInto(x, got[0]!);
    expect(toHex(x)).toBe(want[1]);
  },
  fragment_length: (c) => {
    expect(nominalFragmentLength(c['length'] as number, c['min'] as number, c['max'] as number)).toBe(c['value']);
  },
  sampler: (c) => {
    const sampler = new AliasSampler(c['weights'] as number[]);
    const rng = rngOf(c);
    const values = c['values'] as number[];
    expect(values.map(() => sampler.next(rng))).toEqual(values);
  },
  shuffle: (c) => {
    const rng = rngOf(c);
    const items = c['items'] as number[];
    const values = c['values'] as number[][];
    expect(values.map(() => shuffled(items, rng))).toEqual(values);
  },
  partition: (c) => {
    const m = message(c['message_length'] as number, c['message_seed'] as string);
    const len = nominalFragmentLength(m.length, c['min'] as number, c['max'] as number);
    expect(partitionMessage(m, len).map(toHex)).toEqual(c['fragments']);
  },
  degrees: (c) => {
    const values = c['values'] as number[];
    const got = values.map((_, i) =>
      chooseDegree(c['total'] as number, Xoshiro256.fromBytes(utf8Encode(`${c['seed_prefix'] as string}${i + 1}`))),
    );
    expect(got).toEqual(values);
  },
  fragment_indexes: (c) => {
    const m = message(c['message_length'] as number, c['message_seed'] as string);
    const total = Math.ceil(m.length / nominalFragmentLength(m.length, c['min'] as number, c['max'] as number));
    const want = c['sorted'] as number[][];
    const got = want.map((_, i) => fragmentIndexes(i + 1, total, crc32(m)).sort((a, b) => a - b));
    expect(got).toEqual(want);
  },
  fountain_parts: (c) => {
    const m = message(c['message_length'] as number, c['message_seed'] as string);
    const len = nominalFragmentLength(m.length, c['min'] as number, c['max'] as number);
    const fragments = partitionMessage(m, len);
    const sum = crc32(m);
    const want = c['cbor'] as string[];
    const got = want.map((_, i) => {
      const data = new Uint8Array(len);
      for (const f of fragmentIndexes(i + 1, fragments.length, sum)) xorInto(data, fragments[f]!);
      return toHex(encodePart(i + 1, fragments.length, m.length, sum, data));
    });
    expect(got).toEqual(want);
  },
  ur: (c) => {
    const payload = message(c['payload_length'] as number, c['payload_seed'] as string);
    const enc = new UrEncoder(c['type'] as string, payload, { maxFragment: c['max'] as number });
    const want = c['parts'] as string[];
    expect(enc.parts(want.length)).toEqual(want);
    // Any run of the published texts decodes back to the payload.
    const dec = new UrDecoder();
    for (const t of want) {
      if (dec.isComplete) break;
      dec.receive(t);
    }
    expect(dec.isComplete).toBe(true);
    expect(dec.type).toBe(c['type']);
    expect(toHex(dec.payload)).toBe(toHex(payload));
  },
};

describe('published UR vectors', () => {
  it.each(file.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const run = ops[c.op];
    if (!run) throw new Error(`unknown op ${c.op}`);
    run(c);
  });

  it('refuses a bytewords text with a tampered checksum as a UrError', () => {
    const e = (() => {
      try {
        decodeBytewords('aeadaolazojendeowf');
      } catch (err) {
        return err;
      }
    })();
    expect(e).toBeInstanceOf(UrError);
    expect((e as Error).name).toBe('UrError');
  });
});
