import { describe, expect, it } from 'vitest';

import { formatUnits, parseCoinAmount, parseUnits } from '../src/amounts.js';

describe('parseUnits', () => {
  it.each([
    ['1', 8, 100_000_000n],
    ['1.', 8, 100_000_000n],
    ['.5', 8, 50_000_000n],
    ['  2.50 \n', 8, 250_000_000n],
    ['1.1000000000', 8, 110_000_000n],
    ['0.00000001', 8, 1n],
    ['-1.5', 8, -150_000_000n],
    ['-0', 8, 0n],
    ['007', 0, 7n],
    ['5.000', 0, 5n],
    ['123456789012345678901234567890', 18, 123456789012345678901234567890n * 10n ** 18n],
  ])('accepts %j with %d decimals', (text, decimals, want) => {
    expect(parseUnits(text, decimals)).toBe(want);
  });

  it.each(['', '   ', '.', '-', '-.', '1e5', '+1', '1.2.3', '1,5', '0x10', '١', '1 000', '--1', 'Infinity'])(
    'refuses %j',
    (text) => {
      expect(() => parseUnits(text, 8)).toThrow(new SyntaxError(`invalid amount "${text}"`));
    },
  );

  it.each([
    ['1.000000001', 8],
    [' 0.5', 0],
  ])('refuses %j for too many decimals', (text, decimals) => {
    expect(() => parseUnits(text, decimals)).toThrow(new RangeError(`"${text}" has more than ${decimals} decimals`));
  });

  it.each([-1, 78, 1.5, NaN])('refuses %d decimals', (decimals) => {
    expect(() => parseUnits('1', decimals)).toThrow(new RangeError('bad decimals'));
    expect(() => formatUnits(1n, decimals)).toThrow(new RangeError('bad decimals'));
  });

  it('reads coin amounts with 8 decimals', () => {
    expect(parseCoinAmount('0.1')).toBe(10_000_000n);
  });
});

describe('formatUnits', () => {
  it.each([
    [150_000_000n, 8, '1.5'],
    [5n, 8, '0.00000005'],
    [-100_000_000n, 8, '-1'],
    [-5n, 8, '-0.00000005'],
    [0n, 8, '0'],
    [1234n, 0, '1234'],
    [-1234, 0, '-1234'],
    [10n ** 77n, 77, '1'],
  ])('%d with %d decimals', (value, decimals, text) => {
    expect(formatUnits(value, decimals)).toBe(text);
    expect(parseUnits(text, decimals)).toBe(BigInt(value));
  });
});
