// The error of the UR codec, and the small part of CBOR that URs carry:
// unsigned integers, byte strings and arrays, nothing else.

export class UrError extends Error {
  constructor(message: string) {
    super(message);
    // Set by hand: callers test the name, and it must survive minified class names.
    this.name = 'UrError';
  }
}

export type CborValue = number | Uint8Array | CborValue[];

const MAJOR_UINT = 0;
const MAJOR_BYTES = 2;
const MAJOR_ARRAY = 4;
// Parts nest one array deep; anything far deeper is a hostile text aiming at the stack.
const MAX_DEPTH = 16;

function head(major: number, value: number): Uint8Array {
  if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) throw new RangeError('cbor: value out of range');
  const m = major << 5;
  if (value < 24) return Uint8Array.of(m | value);
  if (value < 0x100) return Uint8Array.of(m | 24, value);
  if (value < 0x10000) return Uint8Array.of(m | 25, value >>> 8, value & 0xff);
  return Uint8Array.of(m | 26, value >>> 24, (value >>> 16) & 0xff, (value >>> 8) & 0xff, value & 0xff);
}

export function encodeCbor(value: CborValue): Uint8Array {
  const chunks: Uint8Array[] = [];
  const walk = (v: CborValue): void => {
    if (typeof v === 'number') {
      chunks.push(head(MAJOR_UINT, v));
    } else if (v instanceof Uint8Array) {
      chunks.push(head(MAJOR_BYTES, v.length), v);
    } else {
      chunks.push(head(MAJOR_ARRAY, v.length));
      for (const item of v) walk(item);
    }
  };
  walk(value);
  let n = 0;
  for (const c of chunks) n += c.length;
  const out = new Uint8Array(n);
  let off = 0;
  for (const c of chunks) {
    out.set(c, off);
    off += c.length;
  }
  return out;
}

// Byte strings in the result are views into `bytes`.
export function decodeCbor(bytes: Uint8Array): CborValue {
  let pos = 0;
  const need = (n: number): void => {
    if (bytes.length - pos < n) throw new UrError('cbor: truncated');
  };
  const item = (depth: number): CborValue => {
    need(1);
    const first = bytes[pos++]!;
    const major = first >> 5;
    const info = first & 0x1f;
    if (major !== MAJOR_UINT && major !== MAJOR_BYTES && major !== MAJOR_ARRAY) {
      throw new UrError(`cbor: unsupported major type ${major}`);
    }
    let value: number;
    if (info < 24) {
      value = info;
    } else if (info <= 26) {
      const len = 1 << (info - 24);
      need(len);
      value = 0;
      for (let i = 0; i < len; i++) value = value * 256 + bytes[pos++]!;
    } else {
      throw new UrError('cbor: unsupported length');
    }
    if (major === MAJOR_UINT) return value;
    if (major === MAJOR_BYTES) {
      need(value);
      const out = bytes.subarray(pos, pos + value);
      pos += value;
      return out;
    }
    if (depth >= MAX_DEPTH) throw new UrError('cbor: nested too deeply');
    // Each item takes at least one byte: a claimed length beyond what is left
    // is refused before anything is allocated for it.
    need(value);
    const out: CborValue[] = [];
    for (let i = 0; i < value; i++) out.push(item(depth + 1));
    return out;
  };
  const v = item(0);
  if (pos !== bytes.length) throw new UrError('cbor: trailing bytes');
  return v;
}
