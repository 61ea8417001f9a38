import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { Reader, Writer, makeCodec } from '../src/codec.js';
import { DecodeError } from '../src/errors.js';

interface CodecCase {
  name: string;
  op: string;
  hex: string;
  limit?: string;
  skip?: number;
  value?: string;
  rest?: number;
  error?: string;
}

const U64_MAX = (1n << 64n) - 1n;

function readOne(c: CodecCase): { value: string; rest: number } {
  const r = new Reader(fromHex(c.hex));
  if (c.skip) r.read(c.skip);
  const limit = c.limit === undefined ? U64_MAX : BigInt(c.limit);
  const num = (l: bigint) => Number(l > BigInt(Number.MAX_SAFE_INTEGER) ? BigInt(Number.MAX_SAFE_INTEGER) : l);
  let value: string;
  switch (c.op) {
    case 'varint':
      value = r.varintBig(limit).toString();
      break;
    case 'var_bytes':
      value = toHex(r.varBytes(num(limit)));
      break;
    case 'string':
      value = r.varStr(num(limit));
      break;
    case 'u8':
      value = String(r.u8());
      break;
    case 'u16':
      value = String(r.u16());
      break;
    case 'u32':
      value = String(r.u32());
      break;
    case 'u64':
      value = r.u64().toString();
      break;
    case 'array32':
      value = toHex(r.read(32));
      break;
    default:
      throw new Error(`unknown op ${c.op}`);
  }
  return { value, rest: r.remaining() };
}

describe('codec shared vectors', () => {
  const { cases } = loadVectors<CodecCase>('codec.json');
  for (const c of cases) {
    it(c.name, () => {
      if (c.op === 'write_varint') {
        expect(toHex(new Writer().varint(BigInt(c.value!)).finish())).toBe(c.hex);
        return;
      }
      if (c.error !== undefined) {
        let err: unknown;
        try {
          readOne(c);
        } catch (e) {
          err = e;
        }
        expect(err).toBeInstanceOf(DecodeError);
        expect((err as DecodeError).message).toBe(`decode-error: ${c.error}`);
        expect((err as DecodeError).code).toBe('decode-error');
      } else {
        expect(readOne(c)).toEqual({ value: c.value, rest: c.rest ?? 0 });
      }
    });
  }
});

describe('Writer', () => {
  it('doubles its capacity and finishes with exactly the bytes written', () => {
    const w = new Writer();
    for (let i = 0; i < 256; i++) w.u8(i & 0xff);
    expect(w.buf.length).toBe(256);
    w.u8(1);
    expect(w.buf.length).toBe(512);
    expect(w.finish().length).toBe(257);
  });

  it.each([
    [() => new Writer().u8(256), 'value 256 does not fit in u8'],
    [() => new Writer().u16(-1), 'value -1 does not fit in u16'],
    [() => new Writer().u32(1.5), 'value 1.5 does not fit in u32'],
    [() => new Writer().u64(1n << 64n), 'value 18446744073709551616 does not fit in u64'],
    [() => new Writer().varint(-1), 'varint out of range: -1'],
    [() => new Writer().fixed(new Uint8Array(3), 32), 'expected 32 bytes, got 3'],
  ])('refuses out-of-range writes (%#)', (f, msg) => {
    expect(f).toThrow(RangeError);
    expect(f).toThrow(msg);
  });
});

describe('Reader', () => {
  it('refuses a negative read like a short input', () => {
    expect(() => new Reader(new Uint8Array(2)).read(-1)).toThrow('decode-error: truncated: need -1 bytes at offset 0');
  });

  it('varint defaults to the safe-integer limit', () => {
    const r = new Reader(fromHex('ff0000000000002000'));
    expect(() => r.varint()).toThrow('decode-error: varint 9007199254740992 exceeds limit 9007199254740991');
  });

  it('makeCodec refuses leftover bytes', () => {
    const c = makeCodec<number>(
      (w, v) => w.u8(v),
      (r) => r.u8(),
    );
    expect(c.decode(c.encode(7))).toBe(7);
    expect(() => c.decode(fromHex('0701'))).toThrow('decode-error: 1 trailing bytes');
  });
});
