// Decimal amount text <-> integer base units.
import { COIN_DECIMALS } from './networks.js';

const AMOUNT_RE = /^-?\d*(?:\.\d*)?$/;
const MAX_DECIMALS = 77;

function checkDecimals(decimals: number): void {
  if (!Number.isInteger(decimals) || decimals < 0 || decimals > MAX_DECIMALS) throw new RangeError('bad decimals');
}

export function parseUnits(text: string, decimals: number): bigint {
  checkDecimals(decimals);
  const t = text.trim();
  if (!AMOUNT_RE.test(t) || !/\d/.test(t)) throw new SyntaxError(`invalid amount "${text}"`);
  const negative = t.startsWith('-');
  const [whole = '', fraction = ''] = (negative ? t.slice(1) : t).split('.');
  if (/[^0]/.test(fraction.slice(decimals))) throw new RangeError(`"${text}" has more than ${decimals} decimals`);
  const digits = (whole || '0') + fraction.slice(0, decimals).padEnd(decimals, '0');
  const value = BigInt(digits);
  return negative ? -value : value;
}

export function formatUnits(value: bigint | number, decimals: number): string {
  checkDecimals(decimals);
  const v = BigInt(value);
  const digits = (v < 0n ? -v : v).toString().padStart(decimals + 1, '0');
  const whole = digits.slice(0, digits.length - decimals);
  const fraction = digits.slice(digits.length - decimals).replace(/0+$/, '');
  return (v < 0n ? '-' : '') + whole + (fraction ? '.' + fraction : '');
}

export function parseCoinAmount(text: string): bigint {
  return parseUnits(text, COIN_DECIMALS);
}
