// The byte codec, twin of the native one: the same bytes, the same refusals
// with the same texts (wrapped here as DecodeError "decode-error: …").
import { utf8Decode, utf8Encode } from './bytes.js';
import { DecodeError } from './errors.js';

const U64_MAX = (1n << 64n) - 1n;
export const DEFAULT_BYTES_LIMIT = 33_554_432;

export class Writer {
  buf: Uint8Array;
  len = 0;

  constructor(capacity = 256) {
    this.buf = new Uint8Array(capacity);
  }

  private ensure(n: number): void {
    if (this.len + n <= this.buf.length) return;
    let cap = Math.max(this.buf.length, 1);
    while (cap < this.len + n) cap *= 2;
    const next = new Uint8Array(cap);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
  }

  private uint(v: number, bits: 8 | 16 | 32): this {
    if (!Number.isInteger(v) || v < 0 || v > 2 ** bits - 1) {
      throw new RangeError(`value ${v} does not fit in u${bits}`);
    }
    const n = bits / 8;
    this.ensure(n);
    for (let i = 0; i < n; i++) this.buf[this.len++] = Math.floor(v / 2 ** (8 * i)) & 0xff;
    return this;
  }

  u8(v: number): this {
    return this.uint(v, 8);
  }
  u16(v: number): this {
    return this.uint(v, 16);
  }
  u32(v: number): this {
    return this.uint(v, 32);
  }

  u64(v: number | bigint): this {
    const b = toBig(v);
    if (b === null || b < 0n || b > U64_MAX) throw new RangeError(`value ${v} does not fit in u64`);
    return this.putU64(b);
  }

  private putU64(b: bigint): this {
    this.ensure(8);
    for (let i = 0; i < 8; i++) this.buf[this.len++] = Number((b >> BigInt(8 * i)) & 0xffn);
    return this;
  }

  varint(v: number | bigint): this {
    const b = toBig(v);
    if (b === null || b < 0n || b > U64_MAX) throw new RangeError(`varint out of range: ${v}`);
    if (b <= 252n) return this.u8(Number(b));
    if (b <= 0xffffn) return this.u8(0xfd).u16(Number(b));
    if (b <= 0xffffffffn) return this.u8(0xfe).u32(Number(b));
    return this.u8(0xff).putU64(b);
  }

  fixed(bytes: Uint8Array, n: number): this {
    if (bytes.length !== n) throw new RangeError(`expected ${n} bytes, got ${bytes.length}`);
    return this.raw(bytes);
  }

  raw(bytes: Uint8Array): this {
    this.ensure(bytes.length);
    this.buf.set(bytes, this.len);
    this.len += bytes.length;
    return this;
  }

  varBytes(bytes: Uint8Array): this {
    return this.varint(bytes.length).raw(bytes);
  }

  varStr(text: string): this {
    return this.varBytes(utf8Encode(text));
  }

  finish(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

function toBig(v: number | bigint): bigint | null {
  if (typeof v === 'bigint') return v;
  return Number.isInteger(v) ? BigInt(v) : null;
}

export class Reader {
  readonly data: Uint8Array;
  readonly view: DataView;
  pos = 0;

  constructor(data: Uint8Array) {
    this.data = data;
    this.view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  }

  remaining(): number {
    return this.data.length - this.pos;
  }

  need(n: number): void {
    if (!(n >= 0) || this.remaining() < n) {
      throw new DecodeError(`truncated: need ${n} bytes at offset ${this.pos}`);
    }
  }

  read(n: number): Uint8Array {
    this.need(n);
    const out = this.data.slice(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  sliceSince(start: number): Uint8Array {
    return this.data.slice(start, this.pos);
  }

  u8(): number {
    this.need(1);
    return this.data[this.pos++]!;
  }

  u16(): number {
    this.need(2);
    const v = this.view.getUint16(this.pos, true);
    this.pos += 2;
    return v;
  }

  u32(): number {
    this.need(4);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }

  u64(): bigint {
    this.need(8);
    const v = this.view.getBigUint64(this.pos, true);
    this.pos += 8;
    return v;
  }

  varintBig(limit: bigint = U64_MAX): bigint {
    const first = this.u8();
    let v: bigint;
    if (first <= 252) {
      v = BigInt(first);
    } else if (first === 0xfd) {
      const x = this.u16();
      if (x < 253) throw new DecodeError('non-minimal varint');
      v = BigInt(x);
    } else if (first === 0xfe) {
      const x = this.u32();
      if (x < 0x10000) throw new DecodeError('non-minimal varint');
      v = BigInt(x);
    } else {
      v = this.u64();
      if (v < 0x100000000n) throw new DecodeError('non-minimal varint');
    }
    if (v > limit) throw new DecodeError(`varint ${v} exceeds limit ${limit}`);
    return v;
  }

  varint(limit: number = Number.MAX_SAFE_INTEGER): number {
    return Number(this.varintBig(BigInt(limit)));
  }

  count(limit: number = Number.MAX_SAFE_INTEGER): number {
    return this.varint(limit);
  }

  varBytes(limit: number = DEFAULT_BYTES_LIMIT): Uint8Array {
    return this.read(this.varint(limit));
  }

  varStr(limit: number = DEFAULT_BYTES_LIMIT): string {
    return utf8Decode(this.varBytes(limit));
  }

  finish(): void {
    const left = this.remaining();
    if (left !== 0) throw new DecodeError(`${left} trailing bytes`);
  }
}

export interface Codec<T> {
  encode(value: T): Uint8Array;
  decode(bytes: Uint8Array): T;
}

export function makeCodec<T>(
  write: (w: Writer, value: T) => void,
  read: (r: Reader) => T,
  capacity?: number,
): Codec<T> {
  return {
    encode(value) {
      const w = new Writer(capacity);
      write(w, value);
      return w.finish();
    },
    decode(bytes) {
      const r = new Reader(bytes);
      const v = read(r);
      r.finish();
      return v;
    },
  };
}
