import { describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX, WalletError } from '../../engine/src/index';
import { HttpError, InsufficientFundsError, PstError } from '../../sdk/src/errors';
import { addressTicker, recipientCheck } from '../src/app/address';
import { errorText } from '../src/app/errors';
import { avatarHue, avatarLetters } from '../src/app/money';
import { codePoints, quizPositions } from '../src/vault/onboarding';
import { drawQr, makeScanReporter, qrCacheSize } from '../src/app/qr';
import { accountInitials, routeLinks, shortcutSection, syncAgeText } from '../src/app/sections';
import { updateStatusText } from '../src/app/update';
import { withTimeout } from '../src/hosted/signers';

const CONNECTION = 'Cannot reach the service. Check your connection, and the node and services addresses in Settings.';

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['locked engine error', new WalletError('locked', 'unlock the wallet first'), 'unlock the wallet first'],
    ['wrong password', new WalletError('wrong-password'), 'Wrong password.'],
    [
      'node unreachable',
      new WalletError('node-unreachable', 'x'),
      'Cannot reach the node. Check the node URL in Settings.',
    ],
    [
      'bad phrase',
      new WalletError('invalid-mnemonic'),
      'That recovery phrase is not valid. Check each word and their order.',
    ],
    [
      'corrupt vault',
      new WalletError('vault-corrupt', 'bad json'),
      'The wallet stored on this computer could not be read. Restore it with your recovery phrase.',
    ],
    [
      'node answer refused',
      new WalletError('node-fault', "the node says the chain is at block 3; the node's answer was refused"),
      'The node gave a wrong answer, so the wallet refused it. Check the node URL in Settings.',
    ],
    ['request not sent', new TypeError('Load failed'), CONNECTION],
    ['fetch text', new Error('Failed to fetch'), CONNECTION],
    ['plugin send failure', new Error('error sending request for url'), CONNECTION],
    ['network error, any case', 'NetworkError when attempting to fetch resource.', CONNECTION],
    ['plain string', 'the node said no', 'the node said no'],
    ['detail wins', { code: 'x', detail: 'the detail', message: 'x: other' }, 'the detail'],
    ['code prefix dropped', { code: 'swap-invalid', message: 'swap-invalid: link is broken' }, 'link is broken'],
    ['upper case is no code', new Error('Boom: it broke'), 'Boom: it broke'],
    ['number', 42, '42'],
    [
      'a service without the route',
      new HttpError({ status: 404, code: 'no-route', detail: 'no such route' }),
      'This service does not offer that. Check the services address in Settings.',
    ],
    [
      'a 404 by detail alone',
      new HttpError({ status: 404, code: 'not-found', detail: 'no such route' }),
      'This service does not offer that. Check the services address in Settings.',
    ],
    [
      'a missing route passed on by the engine',
      new WalletError('market-unavailable', 'no such route'),
      'This service does not offer that. Check the services address in Settings.',
    ],
    [
      'a missing thing is not a missing route',
      new HttpError({ status: 404, code: 'x', detail: 'no such coin' }),
      'no such coin',
    ],
    [
      'pasted text that is no PST',
      new PstError('pst-base64', 'invalid base64'),
      'This is not a shared transaction: the text is not valid base64. Copy the whole text or file again.',
    ],
    [
      'a CRVN shortfall in coins',
      new InsufficientFundsError('CRVN: have 1000000000, need 1100005482', NATIVE_ASSET_HEX),
      'CRVN: have 10, need 11.00005482',
    ],
    [
      'a coin shortfall whose decimals the screen knows',
      new InsufficientFundsError('GOLD: have 150, need 2000', 'aa'.repeat(32)),
      'GOLD: have 1.5, need 20',
    ],
    [
      'a coin shortfall of unknown decimals stays as counted',
      new InsufficientFundsError('SILVER: have 150, need 2000', 'bb'.repeat(32)),
      'SILVER: have 150, need 2000',
    ],
  ])('%s', (_, error, want) => {
    expect(errorText(error, (a) => (a === 'aa'.repeat(32) ? 2 : undefined))).toBe(want);
  });
});

describe('addresses', () => {
  const known = 'tcrvn1qqqqabcdefghijklmnopqrstuvwxyz0234567890zzzz';
  const lookalike = 'tcrvn1qqqqZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZzzzz';
  it.each<[string, string, readonly string[], string | undefined]>([
    ['short text', 'tcrvn1abc', [known], undefined],
    ['known', known, [known], 'ok'],
    ['known even with a lookalike in history', known, [lookalike, known], 'ok'],
    ['lookalike', lookalike, [known], 'warn'],
    ['new', 'tcrvn1mmmmabcdefghijklmnopqrstuvwxyz0234567890nnnn', [known], 'new'],
    // The ticker holds a "1": the body starts after the last one, so this is a lookalike.
    ['ticker with digit', 'ab1c1qqqqZZZZZZZZZZZZZZZZZZZZZZZzzzz', ['ab1c1qqqqYYYYYYYYYYYYYYYYYYYYYYYzzzz'], 'warn'],
  ])('recipientCheck: %s', (_, address, history, tone) => {
    const r = recipientCheck(address, [{ counterparties: history }]);
    expect(r?.tone).toBe(tone);
  });

  it('names the lookalike in the warning', () => {
    expect(recipientCheck(lookalike, [{ counterparties: [known] }])?.text).toMatch(
      /^This looks like tcrvn1…90zzzz, an address in your history/,
    );
  });

  it.each<[string, string | undefined]>([
    ['crvn1qqqqqq', undefined],
    ['tcrvn1qqqq', undefined],
    ['rcrvn1qqqq', undefined],
    ['usdx-t1qqqq', 'USDX'],
    ['usdx-r1qqqq', 'USDX'],
    ['  GOLD1qqqq ', 'GOLD'],
    ['a2b1qqqq', 'A2B'],
    ['x1qqqq', undefined],
    ['1abc', undefined],
    ['9abc1qqqq', undefined],
    ['abcdefghijk1qqqq', undefined],
    ['noseparator', undefined],
  ])('addressTicker(%s)', (address, want) => {
    expect(addressTicker(address)).toBe(want);
  });
});

describe('launch links', () => {
  it.each<[string, string[] | null, object | undefined]>([
    ['none', null, undefined],
    ['empty', [], undefined],
    [
      'approve wins over other corvane links',
      ['corvane:tcrvn1abc?amount=1', 'CORVANE://hosted-approve?x=1'],
      { name: 'hosted', link: 'CORVANE://hosted-approve?x=1' },
    ],
    ['hosted node', ['corvane://hosted-node/abc'], { name: 'hosted', link: 'corvane://hosted-node/abc' }],
    ['not a word boundary', ['corvane://hosted-nodes'], { name: 'send', mode: { request: 'corvane://hosted-nodes' } }],
    [
      'subscription',
      ['corvane:tcrvn1abc?x=1&subscribe=abc'],
      { name: 'subscriptions', request: 'corvane:tcrvn1abc?x=1&subscribe=abc' },
    ],
    [
      'private with amount',
      ['corvane:tcrvn1abc?ck=zz&amount=1.5'],
      { name: 'private', to: 'corvane:tcrvn1abc?ck=zz&amount=1.5', amount: '1.5' },
    ],
    [
      'private, amount not digits',
      ['corvane:tcrvn1abc?ck=zz&amount=1e5'],
      { name: 'private', to: 'corvane:tcrvn1abc?ck=zz&amount=1e5' },
    ],
    [
      'payment request',
      ['Corvane:tcrvn1abc?amount=2'],
      { name: 'send', mode: { request: 'Corvane:tcrvn1abc?amount=2' } },
    ],
    [
      'private with two amounts, to the parser that refuses it',
      ['corvane:tcrvn1abc?ck=zz&amount=5&amount=6'],
      { name: 'send', mode: { request: 'corvane:tcrvn1abc?ck=zz&amount=5&amount=6' } },
    ],
    [
      'a subscription naming a field twice',
      ['corvane:tcrvn1abc?subscribe=abc&Subscribe=def'],
      { name: 'send', mode: { request: 'corvane:tcrvn1abc?subscribe=abc&Subscribe=def' } },
    ],
    ['instant invoice alone', ['duvuvevovo:lnxyz'], { name: 'channels' }],
    ['other scheme', ['https://example.org'], undefined],
  ])('%s', (_, links, want) => {
    expect(routeLinks(links)).toEqual(want);
  });
});

describe('shortcuts', () => {
  it.each<[string, Partial<KeyboardEvent>, boolean, string | undefined]>([
    ['ctrl+1', { key: '1', ctrlKey: true }, false, 'overview'],
    ['ctrl+9 opens private', { key: '9', ctrlKey: true }, false, 'private'],
    ['ctrl+0', { key: '0', ctrlKey: true }, false, undefined],
    ['ctrl+shift+1', { key: '1', ctrlKey: true, shiftKey: true }, false, undefined],
    ['ctrl+alt+2', { key: '2', ctrlKey: true, altKey: true }, false, undefined],
    ['plain 1', { key: '1' }, false, undefined],
    ['cmd+3 on mac', { key: '3', metaKey: true }, true, 'receive'],
    ['ctrl+3 on mac', { key: '3', ctrlKey: true }, true, undefined],
    ['ctrl+a', { key: 'a', ctrlKey: true }, false, undefined],
  ])('%s', (_, e, mac, want) => {
    const ev = { key: '', metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...e };
    expect(shortcutSection(ev, mac)).toBe(want);
  });
});

describe('small texts', () => {
  it.each<[number, string]>([
    [0, 'just now'],
    [9, 'just now'],
    [10, '10 s ago'],
    [59, '59 s ago'],
    [60, '1 min ago'],
    [89, '1 min ago'],
    [90, '2 min ago'],
  ])('sync age %i s', (s, want) => expect(syncAgeText(s)).toBe(want));

  it.each<[string, string]>([
    ['Savings', 'SA'],
    ['my daily wallet', 'MD'],
    ['', '?'],
    ['   ', '?'],
    ['😀x', '😀X'],
  ])('initials of %j', (name, want) => expect(accountInitials(name)).toBe(want));

  it.each<[string, number]>([
    ['abcdefgh', 8],
    ['😀😀😀😀😀😀😀😀', 8],
    ['😀😀😀😀😀😀😀', 7],
  ])('password length of %s in characters', (pw, n) => expect(codePoints(pw)).toBe(n));

  it('avatar letters and colour', () => {
    expect(avatarLetters('0'.repeat(64))).toBe('C');
    expect(avatarLetters('ab'.repeat(32), 'u-sd.x')).toBe('US');
    expect(avatarLetters('ab'.repeat(32), '', 'QQ')).toBe('QQ');
    expect(avatarLetters('--', '')).toBe('?');
    expect(avatarHue('ab')).toBe((97 * 31 + 98) % 360);
  });

  const base = { enabled: true, status: undefined, error: undefined, checking: false };
  const info = (status: 'required' | 'current' | 'available') => ({
    status,
    current: '0.1.0',
    latest: '0.2.0',
    page: 'https://x/',
    checkedAt: 0,
  });
  it.each<[string, object, string]>([
    ['disabled', { enabled: false }, 'Updates are not checked in this build'],
    [
      'required',
      { status: info('required') },
      'Update required: version 0.2.0 is out, and 0.1.0 is no longer supported',
    ],
    ['available', { status: info('available') }, 'Version 0.2.0 is available'],
    ['current', { status: info('current') }, 'You have the latest version'],
    ['error', { error: 'x' }, 'Could not check for updates'],
    ['checking', { checking: true }, 'Checking for updates…'],
    ['nothing yet', {}, 'Not checked yet'],
  ])('update status: %s', (_, over, want) => expect(updateStatusText({ ...base, ...over })).toBe(want));
});

describe('quiz and QR', () => {
  it('picks three distinct ascending positions from the random bytes', () => {
    const bytes = new Uint8Array(32).fill(5);
    bytes[3] = 24 + 2;
    bytes[7] = 48 + 20;
    expect(quizPositions(24, () => bytes)).toEqual([2, 5, 20]);
    for (let i = 0; i < 50; i++) {
      const p = quizPositions(24);
      expect(new Set(p).size).toBe(3);
      expect([...p].sort((a, b) => a - b)).toEqual(p);
      expect(p.every((x) => x >= 0 && x < 24)).toBe(true);
    }
  });

  it('keeps at most 16 drawn codes and reuses them', () => {
    const first = drawQr('code-0');
    for (let i = 1; i < 16; i++) drawQr(`code-${i}`);
    expect(drawQr('code-0')).toBe(first);
    drawQr('code-16');
    expect(qrCacheSize()).toBe(16);
    expect(drawQr('code-0')).not.toBe(first);
    // Alphanumeric mode is a different code of the same text.
    expect(drawQr('UR:ABC', true)).not.toBe(drawQr('UR:ABC', false));
    expect(first.size).toBe(21 + 8);
  });

  it('reports a scanned text once, and a different one at once', () => {
    const seen: string[] = [];
    const report = makeScanReporter((t) => seen.push(t));
    for (const t of ['a', 'a', undefined, 'a', 'b', 'b', 'a']) report(t);
    expect(seen).toEqual(['a', 'b', 'a']);
  });

  it('times out a signer that does not answer, in its own words', async () => {
    await expect(withTimeout(new Promise(() => undefined), 5, 'The signer')).rejects.toThrow(
      /^The signer did not answer within 0.005 s\. Quit and reopen the wallet; if it happens again, send the file hosted-signer\.log from the wallet's data folder\.$/,
    );
    await expect(withTimeout(Promise.reject('plain'), 1000, 'x')).rejects.toThrow('plain');
  });
});
