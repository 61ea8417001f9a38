import { describe, expect, it } from 'vitest';

import { payOrigin, setServiceEndpoints } from '../src/base/endpoints.js';
import {
  displayText,
  formatAmount,
  formatSignedAmount,
  shortenAddress,
  shortenMiddle,
  tickerLabel,
  unitsToDecimal,
} from '../src/base/format.js';
import { checkForUpdate, compareVersions, evaluateUpdate, platformOf } from '../src/base/update.js';

const SITE = 'https://downloads.example';
const site = { current: '1.2.9', platform: 'linux' as const, downloadsUrl: SITE };
const at = { ...site, now: 5 };

describe('update check', () => {
  it.each([
    ['1.2.10', '1.2.9', 1],
    ['1.2.9', '1.2.10', -1],
    ['2.0.0', '2.0.0', 0],
    ['10.0.0', '9.99.99', 1],
  ])('compares %s with %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  it.each(['1.2', '1.2.3.4', 'v1.2.3', '1.2.1234567', ''])('%j is not a version', (v) => {
    expect(() => compareVersions(v, '1.0.0')).toThrow(`not a version: ${v}`);
  });

  it.each([
    ['another platform only', { platforms: { windows: '9.0.0' } }, { status: 'current', latest: '1.2.9' }],
    ['a newer release', { platforms: { linux: '1.3.0' } }, { status: 'available', latest: '1.3.0' }],
    ['an older entry', { platforms: { linux: '1.0.0' } }, { status: 'current', latest: '1.2.9' }],
    [
      'below the minimum',
      { platforms: { linux: '1.3.0' }, minimum: '1.3.0' },
      { status: 'required', minimum: '1.3.0' },
    ],
    ['a minimum without a release', { platforms: {}, minimum: '1.3.0' }, { status: 'current', minimum: '1.3.0' }],
    ['a page on another origin', { platforms: {}, page: 'https://evil.example/x' }, { page: `${SITE}/` }],
    ['a relative page', { platforms: {}, page: '/releases/1.3' }, { page: `${SITE}/releases/1.3` }],
    [
      'long notes',
      { platforms: {}, notes: 'n'.repeat(900), released: '2026-01-01' },
      { notes: 'n'.repeat(500), released: '2026-01-01' },
    ],
  ])('%s', (_name, record, expected) => {
    expect(evaluateUpdate(record, at)).toMatchObject({ current: '1.2.9', checkedAt: 5, ...expected });
  });

  it('refuses a running version that is not one', () => {
    expect(() => evaluateUpdate({}, { ...at, current: 'dev' })).toThrow('not a version: dev');
  });

  it('fetches latest.json uncached and reports HTTP failures and oversized answers', async () => {
    const seen: Array<[string, RequestCache]> = [];
    const answer =
      (status: number, body: string | ReadableStream<Uint8Array>) =>
      async (url: string, init: { cache: RequestCache }) => {
        seen.push([url, init.cache]);
        return new Response(body, { status });
      };
    const info = await checkForUpdate({
      ...site,
      downloadsUrl: `${SITE}//`,
      fetch: answer(200, '{"platforms":{"linux":"1.4.0"}}'),
    });
    expect(info).toMatchObject({ status: 'available', latest: '1.4.0' });
    expect(seen[0]).toEqual([`${SITE}/latest.json`, 'no-store']);
    await expect(checkForUpdate({ ...site, fetch: answer(503, '') })).rejects.toThrow('update check: HTTP 503');
    await expect(checkForUpdate({ ...site, fetch: answer(200, ' '.repeat(64_001)) })).rejects.toThrow(
      'update check: answer too large',
    );
    await expect(checkForUpdate({ ...site, fetch: answer(200, '{') })).rejects.toBeInstanceOf(SyntaxError);
  });

  it('stops reading an endless answer at the cap', async () => {
    let pulled = 0;
    const endless = new ReadableStream<Uint8Array>({
      pull(c) {
        pulled += 16_384;
        c.enqueue(new Uint8Array(16_384).fill(0x20));
      },
    });
    const fetch = async () => new Response(endless, { status: 200 });
    await expect(checkForUpdate({ ...site, fetch })).rejects.toThrow('update check: answer too large');
    expect(pulled).toBeLessThan(1_000_000);
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['something mac os x', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'linux'],
  ])('%s runs on %s', (ua, platform) => {
    expect(platformOf(ua)).toBe(platform);
  });
});

describe('service endpoints', () => {
  it('merges non-empty values without trailing slashes', () => {
    setServiceEndpoints('regtest', { pay: 'http://127.0.0.1:4000//', explorer: '' });
    setServiceEndpoints('regtest', { explorer: 'http://127.0.0.1:5000/' });
    expect(payOrigin('regtest')).toBe('http://127.0.0.1:4000');
    expect(payOrigin('mainnet')).toBeUndefined();
    expect(payOrigin('toString')).toBeUndefined();
  });
});

describe('amount formatting', () => {
  it.each([
    [-123_456_789n, 8, 'CRVN', '\u22121.23456789 CRVN'],
    [123_456_789_012n, 8, undefined, '1,234.56789012'],
    [100_000_000n, 8, undefined, '1'],
    [0n, 8, undefined, '0'],
    [1_234_567, 0, 'ABC', '1,234,567 ABC'],
    [5n, 2, undefined, '0.05'],
  ])('formatAmount(%s, %s, %s) is %s', (units, decimals, ticker, text) => {
    expect(formatAmount(units, decimals, ticker)).toBe(text);
  });

  it('writes signs and plain decimals', () => {
    expect(formatSignedAmount(150_000_000n, 8, 'CRVN')).toBe('+1.5 CRVN');
    expect(formatSignedAmount(0n, 8)).toBe('0');
    expect(formatSignedAmount(-1n, 8)).toBe('\u22120.00000001');
    expect(unitsToDecimal(-1_500_000n, 6)).toBe('-1.5');
    expect(unitsToDecimal(1234n, 0)).toBe('1234');
  });

  it('shortens texts and addresses around an ellipsis', () => {
    const address = 'crvn1' + 'q'.repeat(30) + 'tail567890';
    expect(shortenAddress(address)).toBe('crvn1qqqqq…tail567890');
    expect(shortenAddress('abc-r1' + 'x'.repeat(40), 4)).toBe('abc-r1…xxxx');
    expect(shortenAddress('a'.repeat(21))).toBe('a'.repeat(21));
    expect(shortenAddress('a'.repeat(22))).toBe('aaaaaaaaaa…aaaaaaaaaa');
    expect(shortenMiddle('x'.repeat(21))).toBe('x'.repeat(21));
    expect(shortenMiddle('😀'.repeat(30), 2)).toBe('😀😀…😀😀');
  });

  it('labels coins', () => {
    expect(tickerLabel('0'.repeat(64), 'X')).toBe('CRVN');
    expect(tickerLabel('ab'.repeat(32), 'ABC')).toBe('ABC');
    expect(tickerLabel('ab'.repeat(32), null)).toBe('abababab…');
  });

  it.each([
    ['CRVN', 'CRVN (abababab…, unverified)'],
    ['rcrvn', 'rcrvn (abababab…, unverified)'],
    ['TCRVN', 'TCRVN (abababab…, unverified)'],
    ['G'.repeat(5000), 'abababab…'],
    ['GO\u202eLD', 'abababab…'],
    ['', 'abababab…'],
  ])('never lets an issued coin called %j read as the native coin or as text of its own', (ticker, label) => {
    expect(tickerLabel('ab'.repeat(32), ticker)).toBe(label);
  });

  it.each([
    ['\u202elapyaP', 'lapyaP'],
    ['Gold \u2067Issuer\u2069 Ltd', 'Gold Issuer Ltd'],
    ['shop.example\u200b\u0000\n\tpay', 'shop.example pay'],
    ['a\u061cb\u2066c\ufeffd\u200fe', 'abcde'],
    ['x'.repeat(5000), `${'x'.repeat(63)}…`],
    ['😀'.repeat(70), `${'😀'.repeat(63)}…`],
    [42, ''],
  ])('shows service text %j as %j', (text, shown) => {
    expect(displayText(text)).toBe(shown);
  });
});
