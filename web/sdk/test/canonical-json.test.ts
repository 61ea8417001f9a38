import { describe, expect, it } from 'vitest';

import { canonicalJsonOf, canonicalJsonText } from '../src/canonical-json.js';

describe('canonicalJsonText', () => {
  it.each([
    ['members sorted, no blanks', { b: 1, a: [true, null, 'x'] }, '{"a":[true,null,"x"],"b":1}'],
    ['nested objects sorted too', { z: { y: 1, x: 2 }, a: {} }, '{"a":{},"z":{"x":2,"y":1}}'],
    ['a prefix sorts first', { ab: 1, a: 2, '': 3 }, '{"":3,"a":2,"ab":1}'],
    // U+FF61 is one UTF-16 unit above a surrogate pair's units, but below its code point.
    ['code-point order, not UTF-16 order', { '\u{1F600}': 1, '\uff61': 2 }, '{"\uff61":2,"\u{1F600}":1}'],
    ['undefined members are absent', { a: undefined, b: 1 }, '{"b":1}'],
    ['plain decimal for large integers', [1e21, -0, -5, 2 ** 53], '[1000000000000000000000,0,-5,9007199254740992]'],
    ['empty containers', [[], {}], '[[],{}]'],
    ['null-prototype object', Object.assign(Object.create(null), { k: 'v' }), '{"k":"v"}'],
  ])('%s', (_, value, text) => {
    expect(canonicalJsonText(value)).toBe(text);
  });

  it.each([
    ['quote and backslash', 'a"b\\c', '"a\\"b\\\\c"'],
    ['short escapes', '\b\t\n\f\r', '"\\b\\t\\n\\f\\r"'],
    ['other controls in lower-case hex', '\u0000\u001f\u000b', '"\\u0000\\u001f\\u000b"'],
    ['DEL, slash, line separator and non-ASCII unchanged', '\u007f/\u2028é\u{1F600}', '"\u007f/\u2028é\u{1F600}"'],
    ['lone high surrogate', 'a\ud83d', '"a\\ud83d"'],
    ['lone low surrogate', '\ude00b', '"\\ude00b"'],
    ['reversed pair', '\ude00\ud83d', '"\\ude00\\ud83d"'],
  ])('string: %s', (_, s, text) => {
    expect(canonicalJsonText(s)).toBe(text);
    // Whatever is escaped, a JSON reader gets the same string back.
    expect(JSON.parse(text)).toBe(s);
  });

  it.each([
    [1.5, 'canonical JSON: use integers or strings (float formatting differs between languages)'],
    [{ a: [0.1] }, 'canonical JSON: use integers or strings (float formatting differs between languages)'],
    [NaN, 'NaN and Infinity are not allowed'],
    [-Infinity, 'NaN and Infinity are not allowed'],
  ])('refuses the number in %j', (value, message) => {
    expect(() => canonicalJsonText(value)).toThrow(message);
  });

  it.each([
    ['a bigint', 1n],
    ['undefined', undefined],
    ['undefined in an array', [1, undefined]],
    ['a hole in an array', [1, , 2]], // eslint-disable-line no-sparse-arrays
    ['a function', () => 1],
    ['a Map', new Map([['a', 1]])],
    ['a date', new Date(0)],
    ['bytes', new Uint8Array(2)],
  ])('refuses %s', (_, value) => {
    expect(() => canonicalJsonText(value)).toThrow(TypeError);
  });

  it('is one function under both names', () => {
    expect(canonicalJsonOf).toBe(canonicalJsonText);
  });
});
