import { describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import {
  amountChars,
  digitsOnly,
  feeShortfall,
  filterActivity,
  incomingRecallNote,
  isPositiveAmount,
  lookAlikeText,
  matchesSearch,
  overviewFigures,
  privateSign,
  rowLine,
  rowTitle,
  spendableCoins,
} from '../src/app/money-rules';
import { parsePaymentRequest } from '../../engine/src/index';
import { writePaymentRequest } from '../src/money/receive';
import { protectedText } from '../src/money/activity';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import type { ActivityEntry, BalanceEntry, SyncResult } from '../src/wallet-api';
import { balance } from './fixtures';

const GOLD = 'aa'.repeat(32);
const TOKEN = 'bb'.repeat(32);

const entry = (e: Partial<ActivityEntry> = {}): ActivityEntry => ({
  txid: 'ab12cd34'.repeat(8),
  status: 'confirmed',
  category: 'received',
  counterparties: [],
  changes: [],
  ...e,
});

const syncOf = (balances: BalanceEntry[], extra: Partial<SyncResult> = {}): SyncResult => ({
  tipHeight: 10,
  syncedAt: 1,
  balances,
  activity: [],
  ...extra,
});

describe('typed amounts', () => {
  it.each([
    ['12a.5b', '12.5', '125'],
    ['abc', '', ''],
    ['1 000,5', '10005', '10005'],
    ['0.000.1', '0.000.1', '00001'],
  ])('%j keeps %j as an amount and %j as a fee rate', (typed, amount, rate) => {
    expect(amountChars(typed)).toBe(amount);
    expect(digitsOnly(typed)).toBe(rate);
  });

  it.each([
    ['25', true],
    ['0.5', true],
    ['.5', true],
    ['5.', true],
    ['0', false],
    ['0.000', false],
    ['', false],
    ['.', false],
    ['1.2.3', false],
    ['0.123456789', false],
    ['0.12345678', true],
  ])('%j is a positive amount: %s', (text, ok) => {
    expect(isPositiveAmount(text)).toBe(ok);
  });
});

describe('overview figures', () => {
  it.each([
    ['pending swap larger than pending in', { pendingIn: 100n, pendingSwap: 300n }, 0n],
    ['plain incoming', { pendingIn: 500n, pendingSwap: 200n }, 300n],
    ['recall arriving on top', { pendingIn: 100n, pendingSwap: 300n, recallIn: 250n }, 50n],
  ])('incoming with %s', (_name, native, incoming) => {
    expect(overviewFigures(syncOf([balance(NATIVE_ASSET_HEX, native)]), undefined).incoming).toBe(incoming);
  });

  it('adds the private balance to the total but not to what is available', () => {
    const f = overviewFigures(
      syncOf([balance(NATIVE_ASSET_HEX, { total: 700n, spendable: 600n })], { private: { balance: 50n } }),
      undefined,
    );
    expect([f.total, f.available, f.privateBalance]).toEqual([750n, 600n, 50n]);
  });

  it('shows other coins only from the main list, unless they are issuer tokens, and never empty ones', () => {
    const balances = [
      balance(NATIVE_ASSET_HEX, { total: 1n }),
      balance(GOLD, { total: 5n }),
      balance(TOKEN, { total: 1n, authorityFor: GOLD }),
      balance('cc'.repeat(32), { total: 9n }),
      balance('dd'.repeat(32), { frozen: 2n }),
      balance('ee'.repeat(32)),
    ];
    const known = { main: [{ asset: GOLD }, { asset: 'dd'.repeat(32) }, { asset: 'ee'.repeat(32) }] } as never;
    expect(overviewFigures(syncOf(balances), known).others.map((b) => b.asset)).toEqual([GOLD, TOKEN, 'dd'.repeat(32)]);
    // Before the list is known, every coin with an amount shows.
    expect(overviewFigures(syncOf(balances), undefined).others).toHaveLength(4);
  });
});

describe('activity search and filters', () => {
  const native = entry({
    txid: '11'.repeat(32),
    changes: [{ asset: NATIVE_ASSET_HEX, amount: 5n, decimals: 8, ticker: null }],
  });
  const gold = entry({
    txid: '22'.repeat(32),
    category: 'sent',
    status: 'pending',
    counterparties: ['tok1QxYzAbCdEf0000'],
    changes: [{ asset: GOLD, amount: -5n, decimals: 2, ticker: 'GOLD' }],
  });
  const priv = entry({ txid: '33'.repeat(32), private: { mode: 'receive' } });
  const all = [native, gold, priv];

  it.each([
    ['crvn', ['11'], 'a change without a ticker is the native coin'],
    ['  CRVN ', ['11'], 'trimmed and lower-cased'],
    ['gold', ['22'], 'a ticker matches in any case'],
    ['gol', [], 'a ticker matches only whole'],
    ['xyzabc', ['22'], 'part of a counterparty, case-insensitive'],
    ['2222', ['22'], 'part of the txid'],
    ['', ['11', '22', '33'], 'an empty search keeps everything'],
  ])('search %j finds %j (%s)', (q, found) => {
    expect(all.filter((e) => matchesSearch(e, q)).map((e) => e.txid.slice(0, 2))).toEqual(found);
  });

  it.each([
    ['pending', ['22']],
    ['sent', ['22']],
    ['received', ['11', '33']],
    ['private', ['33']],
    ['all', ['11', '22', '33']],
  ] as const)('chip %s shows %j', (chip, found) => {
    expect(filterActivity(all, chip, '').map((e) => e.txid.slice(0, 2))).toEqual(found);
  });
});

describe('activity rows', () => {
  const addr = 'rcrvn1qqqqwwwweeeerrrrttttyyyy';
  it.each([
    [entry({ category: 'received', counterparties: [addr] }), 'Received', 'From rcrvn1qq…ttttyyyy'],
    [entry({ category: 'sent', counterparties: [addr] }), 'Sent', 'To rcrvn1qq…ttttyyyy'],
    [entry({ category: 'self' }), 'To yourself', 'Between your addresses'],
    [
      entry({ category: 'received', settles: { kind: 'claim' }, counterparties: [addr] }),
      'Claimed',
      'From rcrvn1qq…ttttyyyy',
    ],
    [
      entry({ category: 'received', settles: { kind: 'recall' }, counterparties: [addr] }),
      'Recalled',
      'Taken back from rcrvn1qq…ttttyyyy',
    ],
    [entry({ category: 'issuer-action', txid: 'f'.repeat(64) }), 'Issuer action', 'Transaction ffffff…ffffff'],
  ])('%#: title %j, line %j', (e, title, line) => {
    expect(rowTitle(e)).toBe(title);
    expect(rowLine(e)).toBe(line);
  });

  it.each([
    ['receive', 'received', '+'],
    ['send', 'sent', '-'],
    ['unshield', 'received', '-'],
    ['unshield', 'self', ''],
    ['shield', 'self', ''],
    ['setup', 'self', ''],
  ])('a private %s (%s) carries the sign %j', (mode, category, sign) => {
    expect(privateSign(entry({ category, private: { mode } }))).toBe(sign);
  });

  it.each([
    [{ open: true, blocksLeft: 1 }, 'arriving · yours in 1 block'],
    [{ open: true, blocksLeft: 12 }, 'arriving · yours in 12 blocks'],
    [{ open: false, outcome: 'recalled' }, 'taken back by the sender'],
    [{ open: false, outcome: 'claimed' }, 'claimed · see "Claimed"'],
    [{ open: true, blocksLeft: 0 }, 'arrived · being claimed'],
  ])('incoming recall %j reads %j', (r, text) => {
    expect(incomingRecallNote({ role: 'incoming', amount: 1n, decimals: 8, asset: NATIVE_ASSET_HEX, ...r })).toBe(text);
  });
});

describe('coins and protected payments', () => {
  it.each([
    ['verified', [{ ticker: 'G0LD', verified: false }], false, 'Watch out: G0LD imitates this ticker.'],
    [
      'native',
      [
        { ticker: 'CRVM', verified: false },
        { ticker: 'CRV N', verified: false },
      ],
      false,
      'Watch out: CRVM, CRV N imitate this ticker.',
    ],
    [
      'unverified',
      [
        { ticker: 'GOLD', verified: true },
        { ticker: 'GOLDX', verified: false },
      ],
      true,
      'Looks like GOLD (verified), GOLDX but is a different coin. Check the asset id.',
    ],
  ])('a %s coin with look-alikes', (trust, looks, alert, text) => {
    expect(lookAlikeText(trust, looks)).toEqual({ alert, text });
  });

  it.each([
    [
      { kind: 'escrow', role: 'buyer', open: true, blocksLeft: 1, arbiter: 'x' },
      /seller receives it in 1 block, unless.*dispute code/,
      undefined,
    ],
    [{ kind: 'escrow', role: 'buyer', open: true, blocksLeft: 0 }, /has ended/, undefined],
    [
      { kind: 'escrow', role: 'seller', open: true, blocksLeft: 5, canRefund: true },
      /yours in 5 blocks. You can refund the buyer until then\.$/,
      'Refund the buyer',
    ],
    [
      { kind: 'hold', role: 'guardian', open: true, blocksLeft: 2, canStop: true },
      /stop it for 2 blocks/,
      'Stop this payment',
    ],
    [{ kind: 'hold', role: 'guardian', open: true, needsCode: true }, /accept its guardian code/, undefined],
    [
      { kind: 'recovery', role: 'owner', open: true, blocksLeft: 3, canCancel: true },
      /Cancel it: 3 blocks left/,
      undefined,
    ],
    [
      { kind: 'recovery', role: 'owner', open: true, blocksLeft: 3, canCancel: true, height: 90 },
      /Cancel it/,
      'It was not me: cancel',
    ],
    [{ kind: 'recovery', role: 'next', open: false }, /collected/, undefined],
    [{ kind: 'recovery', role: 'next', open: true, blocksLeft: 1 }, /arriving: yours in 1 block, unless/, undefined],
    [
      { kind: 'escrow', role: 'seller', open: true, canCollect: true, canRefund: false },
      /^Protected payment: yours now/,
      undefined,
    ],
  ])('%j', (p, text, action) => {
    const r = protectedText(p as never, 'ab'.repeat(32));
    expect(r.text).toMatch(text);
    expect(r.action?.label).toBe(action);
  });
});

describe('send rules', () => {
  const shortfall = Object.assign(new Error('insufficient-funds: CRVN: have 1, need 2'), {
    code: 'insufficient-funds',
    asset: NATIVE_ASSET_HEX,
  });
  it.each([
    [shortfall, GOLD, true],
    [shortfall, NATIVE_ASSET_HEX, false],
    [
      Object.assign(new Error('insufficient-funds: CRVN: have 1'), { code: 'insufficient-funds', asset: GOLD }),
      GOLD,
      false,
    ],
    // The words alone do not open the offer.
    [new Error('insufficient-funds: CRVN: have 1, need 2'), GOLD, false],
    ['CRVN: have 1', GOLD, false],
  ])('fee offer for %s paying %s: %s', (error, asset, offered) => {
    expect(feeShortfall(error, asset)).toBe(offered);
  });

  it('offers the native coin always and other coins only when spendable', () => {
    const coins = spendableCoins(
      syncOf([balance(GOLD, { spendable: 3n, ticker: 'GOLD' }), balance(TOKEN, { total: 4n })]),
    );
    expect(coins.map((c) => c.asset)).toEqual([NATIVE_ASSET_HEX, GOLD]);
  });
});

describe('payment requests', () => {
  const lock = makeLock(2, new Uint8Array(33).fill(7).fill(1, 0, 1));
  const address = lockToAddress(lock, 'regtest');
  it('reads back what Receive writes, and refuses other networks and bad amounts', () => {
    const written = writePaymentRequest(address, '2.5', 'GOLD');
    expect(parsePaymentRequest(written, 'regtest')).toEqual({
      type: 'onchain',
      raw: written,
      network: 'regtest',
      address,
      amount: '2.5',
      asset: 'GOLD',
    });
    expect(parsePaymentRequest(`corvane:${address}`, 'regtest')).toMatchObject({ type: 'onchain', address });
    expect(() => parsePaymentRequest(`corvane:${lockToAddress(lock, 'mainnet')}`, 'regtest')).toThrow(
      'not valid on regtest',
    );
    for (const bad of ['0', '-1', 'abc', '1e5', '2.']) {
      expect(() => parsePaymentRequest(`corvane:${address}?amount=${bad}`, 'regtest')).toThrow('positive');
    }
    expect(() => parsePaymentRequest(`corvane:${address}?asset=go-ld`, 'regtest')).toThrow('asset');
  });
  it('tells instant invoices apart and refuses other links', () => {
    expect(parsePaymentRequest('duvuvevovo:abc', 'regtest').type).toBe('instant');
    expect(() => parsePaymentRequest('https://example.com', 'regtest')).toThrow('not valid on regtest');
  });
});
