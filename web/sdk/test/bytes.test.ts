import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  anySignal,
  asBytes,
  bytesEqual,
  compareBytes,
  concatBytes,
  fromBase64,
  fromHex,
  randomBytes,
  toBase64,
  toHex,
  u32BE,
  u32LE,
  utf8Decode,
  withTimeout,
} from '../src/bytes.js';
import { DecodeError } from '../src/errors.js';

const b = (...xs: number[]) => new Uint8Array(xs);

describe('hex', () => {
  it.each([
    ['', ''],
    ['0x', ''],
    ['0xABcd', 'abcd'],
    ['00ff10', '00ff10'],
  ])('reads %j', (text, hex) => {
    expect(toHex(fromHex(text))).toBe(hex);
  });

  it.each(['0XAB', 'abc', 'zz', '0x0x00', ' ab', 'ab\n', '+1'])('refuses %j', (text) => {
    expect(() => fromHex(text)).toThrow(new DecodeError('invalid hex string'));
  });

  it('passes bytes through uncopied', () => {
    const x = b(1, 2);
    expect(asBytes(x)).toBe(x);
    expect(asBytes('0102')).toEqual(x);
  });

  it('refuses malformed utf-8', () => {
    expect(() => utf8Decode(b(0xc3))).toThrow('decode-error: invalid utf-8');
  });
});

describe('byte helpers', () => {
  it('concatenates into a new array', () => {
    const x = b(1);
    const out = concatBytes(x, b(), b(2, 3));
    expect(out).toEqual(b(1, 2, 3));
    expect(concatBytes(x)).not.toBe(x);
  });

  it.each([
    [b(), b(), true],
    [b(1, 2), b(1, 2), true],
    [b(1, 2), b(1, 3), false],
    [b(1), b(1, 0), false],
  ])('bytesEqual %j %j', (x, y, want) => {
    expect(bytesEqual(x, y)).toBe(want);
  });

  it.each([
    [b(1, 2), b(1, 2, 0), -1],
    [b(2), b(1, 255), 1],
    [b(0x80), b(0x7f), 1],
    [b(5, 5), b(5, 5), 0],
    [b(), b(0), -1],
  ])('compareBytes %j %j', (x, y, sign) => {
    expect(Math.sign(compareBytes(x, y))).toBe(sign);
  });

  it.each([
    [0x01020304, '01020304', '04030201'],
    [2 ** 32 + 5, '00000005', '05000000'],
    [-1, 'ffffffff', 'ffffffff'],
  ])('u32 of %d', (n, be, le) => {
    expect(toHex(u32BE(n))).toBe(be);
    expect(toHex(u32LE(n))).toBe(le);
  });

  it('draws random bytes past the platform per-call limit', () => {
    const r = randomBytes(70_000);
    expect(r).toHaveLength(70_000);
    // A tail left unfilled would be all zero.
    expect(r.subarray(65_536).some((x) => x !== 0)).toBe(true);
  });
});

describe('base64', () => {
  it('round-trips across the conversion chunk size', () => {
    const data = randomBytes(100_000);
    expect(fromBase64(toBase64(data))).toEqual(data);
  });

  it.each([
    ['', ''],
    ['  AQID\n', '010203'],
    ['AQ==', '01'],
    ['AQI=', '0102'],
    ['+/8=', 'fbff'],
  ])('reads %j', (text, hex) => {
    expect(toHex(fromBase64(text))).toBe(hex);
  });

  it.each(['AQI', 'AQ=', 'A===', '-_8=', '_w==', 'AQ==AQ==', 'AQ I=', 'AQID====', '===='])('refuses %j', (text) => {
    expect(() => fromBase64(text)).toThrow(new DecodeError('invalid base64'));
  });

  it('writes the standard alphabet with padding', () => {
    expect(toBase64(b(0xfb, 0xff))).toBe('+/8=');
    expect(toBase64(b())).toBe('');
  });
});

describe('signals', () => {
  const any = AbortSignal.any;
  afterEach(() => {
    AbortSignal.any = any;
    vi.useRealTimers();
  });

  function dropBuiltins() {
    (AbortSignal as { any?: unknown }).any = undefined;
  }

  it('aborts the work with a TimeoutError once the time is up', async () => {
    vi.useFakeTimers();
    let seen: AbortSignal | undefined;
    const done = withTimeout(50, (signal) => {
      seen = signal;
      return new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason)));
    });
    const failure = done.catch((e: unknown) => e);
    vi.advanceTimersByTime(49);
    expect(seen!.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    const reason = (await failure) as DOMException;
    expect(reason.name).toBe('TimeoutError');
    expect(reason.message).toBe('The operation timed out.');
    expect(vi.getTimerCount()).toBe(0);
  });

  // A timer left behind would keep the signal, and what the transport hung
  // on it, until the time-out.
  it.each([
    ['answers', () => Promise.resolve('answer')],
    ['fails', () => Promise.reject(new Error('refused'))],
  ])('keeps no timer once the work %s', async (_, work) => {
    vi.useFakeTimers();
    let seen: AbortSignal | undefined;
    await withTimeout(50, (signal) => {
      seen = signal;
      return work();
    }).catch(() => undefined);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(100);
    expect(seen!.aborted).toBe(false);
  });

  describe.each([
    ['built-in', () => {}],
    ['fallback', dropBuiltins],
  ])('anySignal (%s)', (_, setup) => {
    it('takes the reason of an already aborted signal', () => {
      setup();
      const a = new AbortController();
      const c = new AbortController();
      c.abort('early');
      const s = anySignal([a.signal, c.signal]);
      expect(s.aborted).toBe(true);
      expect(s.reason).toBe('early');
    });

    it('fires once, with the first reason', () => {
      setup();
      const a = new AbortController();
      const c = new AbortController();
      const s = anySignal([a.signal, c.signal]);
      let fired = 0;
      s.addEventListener('abort', () => fired++);
      expect(s.aborted).toBe(false);
      c.abort('second');
      a.abort('first');
      expect(s.reason).toBe('second');
      expect(fired).toBe(1);
    });

    it('never fires for no signals', () => {
      setup();
      expect(anySignal([]).aborted).toBe(false);
    });
  });

  it('removes every listener once one signal fires (fallback)', () => {
    dropBuiltins();
    const a = new AbortController();
    const c = new AbortController();
    const removeA = vi.spyOn(a.signal, 'removeEventListener');
    anySignal([a.signal, c.signal]);
    c.abort('x');
    expect(removeA).toHaveBeenCalledWith('abort', expect.any(Function));
  });
});
