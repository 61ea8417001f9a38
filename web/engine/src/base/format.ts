// Amounts, addresses and coin names written the same way on every screen.

export const NATIVE_ASSET_HEX = '0'.repeat(64);
const MINUS = '\u2212';
const ELLIPSIS = '…';

export function unitsToDecimal(units: bigint | number, decimals: number): string {
  if (!Number.isInteger(decimals) || decimals < 0) throw new RangeError('decimals must be a non-negative integer');
  const v = BigInt(units);
  const digits = (v < 0n ? -v : v).toString().padStart(decimals + 1, '0');
  const whole = digits.slice(0, digits.length - decimals);
  const fraction = decimals > 0 ? digits.slice(digits.length - decimals).replace(/0+$/, '') : '';
  return (v < 0n ? '-' : '') + whole + (fraction ? `.${fraction}` : '');
}

export function formatAmount(units: bigint | number, decimals: number, ticker?: string): string {
  const v = BigInt(units);
  const text = unitsToDecimal(v < 0n ? -v : v, decimals);
  const [whole = '', fraction] = text.split('.');
  const grouped = whole.replace(/\B(?=(\d{3})+$)/g, ',');
  const body = (v < 0n ? MINUS : '') + grouped + (fraction !== undefined ? `.${fraction}` : '');
  return ticker ? `${body} ${ticker}` : body;
}

export function formatSignedAmount(units: bigint | number, decimals: number, ticker?: string): string {
  const text = formatAmount(units, decimals, ticker);
  return BigInt(units) > 0n ? `+${text}` : text;
}

// Cut on code points, so no half of a surrogate pair is shown.
export function shortenMiddle(text: string, n = 10): string {
  const chars = [...text];
  if (chars.length <= 2 * n + 1) return text;
  return chars.slice(0, n).join('') + ELLIPSIS + chars.slice(chars.length - n).join('');
}

// Keeps the whole prefix and its separator "1" in view.
export function shortenAddress(address: string, n = 10): string {
  const sep = address.lastIndexOf('1');
  const head = sep >= 0 && sep < 20 ? Math.max(n, sep + 1) : n;
  if (address.length <= head + n + 1) return address;
  return address.slice(0, head) + ELLIPSIS + address.slice(address.length - n);
}

export function tickerLabel(assetHex: string, ticker?: string | null): string {
  if (assetHex === NATIVE_ASSET_HEX) return 'CRVN';
  if (ticker) return ticker;
  return `${assetHex.slice(0, 8)}${ELLIPSIS}`;
}
