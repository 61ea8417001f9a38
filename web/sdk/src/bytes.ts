import { DecodeError } from './errors.js';

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

export function toHex(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]!];
  return s;
}

export function fromHex(text: string): Uint8Array {
  const t = text.startsWith('0x') ? text.slice(2) : text;
  if (t.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(t)) throw new DecodeError('invalid hex string');
  const out = new Uint8Array(t.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(t.slice(2 * i, 2 * i + 2), 16);
  return out;
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

export function utf8Encode(text: string): Uint8Array {
  return utf8Encoder.encode(text);
}

export function utf8Decode(bytes: Uint8Array): string {
  try {
    return utf8Decoder.decode(bytes);
  } catch (e) {
    throw new DecodeError('invalid utf-8', e);
  }
}

// Bytes pass through uncopied; text is read as hex.
export function asBytes(value: Uint8Array | string): Uint8Array {
  return typeof value === 'string' ? fromHex(value) : value;
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let off = 0;
  for (const p of parts) {
    out.set(p, off);
    off += p.length;
  }
  return out;
}

// No early exit: the time taken does not tell where two equal-length values differ.
export function bytesEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i]! ^ b[i]!;
  return diff === 0;
}

// Unsigned lexicographic order; a prefix sorts before the longer value.
export function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const d = a[i]! - b[i]!;
    if (d !== 0) return d;
  }
  return a.length - b.length;
}

export function u32BE(n: number): Uint8Array {
  const v = n >>> 0;
  return new Uint8Array([v >>> 24, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]);
}

export function u32LE(n: number): Uint8Array {
  const v = n >>> 0;
  return new Uint8Array([v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24]);
}

// getRandomValues refuses more than 65,536 bytes per call.
const RANDOM_CHUNK = 65_536;

export function randomBytes(n: number): Uint8Array {
  const out = new Uint8Array(n);
  for (let off = 0; off < n; off += RANDOM_CHUNK) {
    crypto.getRandomValues(out.subarray(off, Math.min(n, off + RANDOM_CHUNK)));
  }
  return out;
}

// Chunked so that the argument list of fromCharCode stays small.
const BASE64_CHUNK = 32_768;

export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let off = 0; off < bytes.length; off += BASE64_CHUNK) {
    bin += String.fromCharCode(...bytes.subarray(off, off + BASE64_CHUNK));
  }
  return btoa(bin);
}

const BASE64_RE = /^[A-Za-z0-9+/]*={0,2}$/;

export function fromBase64(text: string): Uint8Array {
  const t = text.trim();
  if (t.length % 4 !== 0 || !BASE64_RE.test(t)) throw new DecodeError('invalid base64');
  let bin: string;
  try {
    bin = atob(t);
  } catch (e) {
    throw new DecodeError('invalid base64', e);
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

type AnyFn = (signals: AbortSignal[]) => AbortSignal;

const timedOut = () => new DOMException('The operation timed out.', 'TimeoutError');

// Runs `work` with a signal that aborts with a TimeoutError after `ms`. The
// timer goes as soon as the work settles: a time-out signal that only
// cleared itself by firing would keep itself, its timer and whatever the
// transport hung on it (the request's abort and body handlers) alive for
// the whole time-out after every answer.
export async function withTimeout<T>(ms: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(timedOut()), ms);
  try {
    return await work(controller.signal);
  } finally {
    clearTimeout(timer);
  }
}

export function anySignal(signals: Iterable<AbortSignal>): AbortSignal {
  const list = [...signals];
  const builtin = (AbortSignal as unknown as { any?: AnyFn }).any;
  if (typeof builtin === 'function') return builtin.call(AbortSignal, list);
  const controller = new AbortController();
  const fired = list.find((s) => s.aborted);
  if (fired) {
    controller.abort(fired.reason);
    return controller.signal;
  }
  const listeners: Array<[AbortSignal, () => void]> = [];
  const release = () => {
    for (const [s, fn] of listeners) s.removeEventListener('abort', fn);
  };
  for (const s of list) {
    const fn = () => {
      release();
      controller.abort(s.reason);
    };
    listeners.push([s, fn]);
    s.addEventListener('abort', fn, { once: true });
  }
  return controller.signal;
}
