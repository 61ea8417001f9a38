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

// Controls, bidi overrides and isolates, invisible joiners and line or
// paragraph separators: any of them can make a service's text rearrange or
// hide the wallet's own text around it.
const UNSAFE_TEXT =
  // eslint-disable-next-line no-control-regex -- matching control characters is this pattern's purpose
  /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\ufff9-\ufffb]/gu;
export const DISPLAY_TEXT_MAX = 64;

// Text a node, service or link chose (names, merchants, domains, tickers) as
// the person is shown it: plain characters only, on one line, cut to a
// length no layout has to make room for.
export function displayText(text: unknown, max = DISPLAY_TEXT_MAX): string {
  if (typeof text !== 'string') return '';
  const clean = text
    .replace(/[\t-\r\u0085\u2028\u2029]/gu, ' ')
    .replace(UNSAFE_TEXT, '')
    .replace(/\s+/gu, ' ')
    .trim();
  const chars = [...clean];
  return chars.length <= max ? clean : `${chars.slice(0, Math.max(1, max - 1)).join('')}${ELLIPSIS}`;
}

const TICKER_FORM = /^[A-Za-z][A-Za-z0-9]{1,9}$/;
const NATIVE_TICKER_NAMES = new Set(['CRVN', 'TCRVN', 'RCRVN']);

// Only the native coin is shown as CRVN. An issued coin under a native
// ticker keeps its ticker but carries its id, so it never reads as CRVN;
// a ticker outside the ticker rule is no name at all, and the id stands in.
export function tickerLabel(assetHex: string, ticker?: string | null): string {
  if (assetHex === NATIVE_ASSET_HEX) return 'CRVN';
  const id = `${assetHex.slice(0, 8)}${ELLIPSIS}`;
  if (typeof ticker !== 'string' || !TICKER_FORM.test(ticker)) return id;
  if (NATIVE_TICKER_NAMES.has(ticker.toUpperCase())) return `${ticker} (${id}, unverified)`;
  return ticker;
}
