// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX, Wallet } from '../../engine/src/index';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { Activity, ACTIVITY_PAGE } from '../src/money/activity';
import { Coins } from '../src/money/coins';
import { Overview } from '../src/money/overview';
import { Receive } from '../src/money/receive';
import type { PageState, SendMode } from '../src/app/sections';
import { Send } from '../src/money/send';
import { TransactionPreview } from '../src/app/preview';
import { previewRecord } from '../src/app/spend';
import type { ActivityEntry, PreparedTx, SyncResult, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, render, settle, text, type, until } from './dom';
import { renderInWallet, walletBase, type Calls, asWallet, type FakeWallet } from './fake-wallet';
import { balance, previewOf } from './fixtures';

const GOLD = 'aa'.repeat(32);
const addr = (n: number, network = 'regtest') =>
  lockToAddress(makeLock(1, new Uint8Array(33).fill(n).fill(1, 0, 1)), network);
const MINE = addr(1);
const THEIRS = addr(2);

const entry = (e: Partial<ActivityEntry>): ActivityEntry => ({
  txid: '11'.repeat(32),
  status: 'confirmed',
  category: 'received',
  counterparties: [],
  changes: [],
  confirmations: 1200,
  height: 5,
  ...e,
});

function preview(extra: Record<string, unknown> = {}) {
  return previewOf({
    assets: [{ asset: NATIVE_ASSET_HEX, net: -102000n, sent: 100000n }],
    inputs: [{ index: 0, cosign: false }],
    recipients: [
      { index: 0, asset: NATIVE_ASSET_HEX, amount: 100000n, lockKind: 'key', address: THEIRS, firstTime: true },
    ],
    expiry: null,
    lockTime: 0,
    ...extra,
  });
}

interface Fake {
  wallet: WalletApi;
  calls: Calls;
  sync: SyncResult;
  handlers: Map<string, Array<(payload: unknown) => void>>;
}

// Delivers an engine event as the wallet would.
async function emit(f: Fake, event: string, payload: unknown) {
  await act(async () => {
    for (const h of f.handlers.get(event) ?? []) h(payload);
  });
  await settle();
}

function fake(sync: Partial<SyncResult> = {}, extra: FakeWallet = {}): Fake {
  const calls: Fake['calls'] = [];
  let n = 0;
  const prepared = (kind: string, p = preview()): PreparedTx => ({ id: `p${++n}`, kind, preview: p });
  const result: SyncResult = {
    tipHeight: 100,
    syncedAt: 1,
    balances: [balance(NATIVE_ASSET_HEX, { total: 500000n, spendable: 500000n })],
    activity: [],
    ...sync,
  };
  const f: Fake = { calls, sync: result, handlers: new Map(), wallet: undefined as unknown as WalletApi };
  f.wallet = asWallet({
    ...walletBase(),
    on: (event: string, h: (payload: unknown) => void) => {
      f.handlers.set(event, [...(f.handlers.get(event) ?? []), h]);
      return () =>
        f.handlers.set(
          event,
          (f.handlers.get(event) ?? []).filter((x) => x !== h),
        );
    },
    receiveAddress: () => MINE,
    // No issuer service and nothing protected unless a test says otherwise.
    coinList: async () => Promise.reject(new Error('no issuer service here')),
    recoveryAlarms: async () => [],
    paymentsToCheck: async () => [],
    coolingAlarms: async () => [],
    lookupProtected: async () => undefined,
    lastSyncResult: () => f.sync,
    sync: async () => {
      calls.push(['sync']);
      return f.sync;
    },
    prepareSend: async (o: unknown) => {
      calls.push(['prepareSend', o]);
      return prepared('send');
    },
    confirmSend: async (id: unknown) => {
      calls.push(['confirmSend', id]);
      return { txid: 'ef'.repeat(32), fee: 2000n };
    },
    cancelPrepared: (id: unknown) => void calls.push(['cancelPrepared', id]),
    bumpFee: async (txid: string, o: unknown) => {
      calls.push(['bumpFee', txid, o]);
      return prepared('bump');
    },
    recalls: async () => [{ txid: '22'.repeat(32), open: true, canRecall: true, role: 'outgoing' }],
    recallStatusText: () => ({
      badge: 'you can recall',
      tone: 'caution',
      note: 'You can take it back for 10 more blocks.',
    }),
    prepareRecall: async (txid: string) => {
      calls.push(['prepareRecall', txid]);
      return prepared('recall');
    },
    ...extra,
  });
  return f;
}

async function show(f: Fake, ui: (go: (p: PageState) => void) => React.ReactNode) {
  const pages: PageState[] = [];
  const go = (p: PageState) => void pages.push(p);
  const m = await renderInWallet(f.wallet, ui(go));
  await settle();
  return { pages, ...m };
}

const names = (calls: Fake['calls']) => calls.map((c) => c[0]).filter((c) => c !== 'sync');

beforeEach(() => {
  localStorage.clear();
  new BridgeDouble();
});
afterEach(() => cleanup());

describe('overview', () => {
  it('shows incoming as 0 while a swap outweighs it, and only main-list coins', async () => {
    const f = fake(
      {
        balances: [
          balance(NATIVE_ASSET_HEX, {
            total: 700000000n,
            spendable: 500000000n,
            pendingIn: 100000000n,
            pendingSwap: 300000000n,
          }),
          balance(GOLD, { ticker: 'GOLD', decimals: 2, total: 500n, spendable: 500n }),
          balance('cc'.repeat(32), { ticker: 'SCAM', decimals: 0, total: 9n, spendable: 9n }),
        ],
        activity: Array.from({ length: 9 }, (_, i) => entry({ txid: String(i).repeat(64), counterparties: [THEIRS] })),
      },
      {
        coinList: async () =>
          ({ main: [{ asset: GOLD }], unverified: [{ asset: 'cc'.repeat(32) }], hidden: [] }) as never,
      },
    );
    const { pages } = await show(f, (go) => <Overview go={go} />);
    await until(() => text().includes('unverified coin'), 'the coin list');
    expect(text()).toContain('7 CRVN');
    expect(text()).toContain('Includes 3 CRVN from your swap, spendable after the next block.');
    const incoming = [...document.querySelectorAll('.figure')].find((x) => x.textContent?.startsWith('Incoming'));
    expect(incoming?.textContent).toBe('Incoming0 CRVN');
    expect(text()).toContain(
      '1 unverified coin arrived without anyone vouching for it, so it is kept out of this list.',
    );
    expect(text()).toContain('GOLD');
    expect(text()).not.toContain('SCAM');
    expect(document.querySelectorAll('.activity-row')).toHaveLength(7);
    await click(document.querySelector('.activity-row')!);
    await click(button('Send'));
    expect(pages).toEqual([{ name: 'activity' }, { name: 'send' }]);
  });

  it('shows money moved into a protection as a move, and points to Protect for the amount', async () => {
    const f = fake(
      {
        activity: [
          entry({
            category: 'protect',
            counterparties: [THEIRS],
            changes: [{ asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8, amount: -100005482n }],
            protection: { id: 'p1', label: 'Cooling-off vault' },
          }),
        ],
      },
      {
        protections: () => [{ id: 'p1', kind: 'cooling', label: 'Cooling-off vault', address: THEIRS }],
        protectionBalance: async () => 100000000n,
      },
    );
    const { pages } = await show(f, (go) => <Overview go={go} />);
    await until(() => text().includes('Protected'), 'the protected figure');
    const row = document.querySelector('.activity-row')!;
    expect(row.textContent).toContain('Moved into protection');
    expect(row.textContent).toContain('Into Cooling-off vault');
    expect(row.textContent).not.toContain('Sent');
    const figure = [...document.querySelectorAll('.figure')].find((x) => x.textContent?.startsWith('Protected'));
    expect(figure?.textContent).toBe('Protected1 CRVN');
    await click(figure as HTMLElement);
    expect(pages).toEqual([{ name: 'protect' }]);
  });

  it('says so before the first sync and with nothing yet', async () => {
    const f = fake();
    (f as { sync: SyncResult | undefined }).sync = undefined;
    await show(f, (go) => <Overview go={go} />);
    expect(text()).toContain('Syncing with the network…');
    expect(document.querySelector('[data-testid="total-balance"]')?.textContent).toBe('—');
  });
});

describe('alert block', () => {
  it('waits for a recovery move to confirm before it can be cancelled, then previews the cancel', async () => {
    const alarm = { txid: '33'.repeat(32), amount: 100000000n, next: THEIRS, blocksLeft: 4 };
    const f = fake(
      {},
      {
        recoveryAlarms: async () => [{ ...alarm, height: null }],
        coolingAlarms: async () => {
          throw new Error('down');
        },
      },
    );
    await show(f, (go) => <Overview go={go} />);
    await until(() => text().includes('protected savings'), 'the alarm');
    expect(text()).toContain('If it was not you, cancel it now: you can cancel as soon as it confirms.');
    expect(button('It was not me: cancel').disabled).toBe(true);
    cleanup();

    const g = fake(
      {},
      {
        recoveryAlarms: async () => [{ ...alarm, height: 90 }],
        prepareRecoveryCancel: async (txid: string) => {
          g.calls.push(['prepareRecoveryCancel', txid]);
          return { id: 'p9', kind: 'recovery-cancel', preview: preview() };
        },
      },
    );
    await show(g, (go) => <Overview go={go} />);
    await until(() => text().includes('4 blocks left'), 'the alarm with a height');
    await click(button('It was not me: cancel'));
    await until(() => text().includes('Confirm: cancel the move'), 'the preview');
    expect(names(g.calls)).toEqual(['prepareRecoveryCancel']);
    await click(button('Confirm: cancel the move'));
    expect(names(g.calls)).toEqual(['prepareRecoveryCancel', 'confirmSend']);
    expect(g.calls.find((c) => c[0] === 'confirmSend')![1]).toBe('p9');
  });
});

describe('activity', () => {
  const list = [
    entry({
      txid: '22'.repeat(32),
      category: 'sent',
      status: 'pending',
      counterparties: [THEIRS],
      recall: { role: 'outgoing', amount: 5n, decimals: 8, asset: NATIVE_ASSET_HEX, open: true, blocksLeft: 10 },
      changes: [{ asset: NATIVE_ASSET_HEX, amount: -100000n, decimals: 8 }],
    }),
    entry({
      txid: '44'.repeat(32),
      counterparties: [MINE],
      changes: [{ asset: GOLD, amount: 5n, decimals: 0, ticker: 'GOLD' }],
    }),
    entry({ txid: '55'.repeat(32), private: { mode: 'receive' } }),
  ];

  it('filters, searches and tells an empty search from an empty history', async () => {
    const f = fake({ activity: list });
    await show(f, (go) => <Activity go={go} />);
    expect(button('All 3').getAttribute('aria-checked')).toBe('true');
    expect(text()).toContain('Pending 1');
    expect(button(/^Private/)).toBeTruthy();
    expect(document.querySelector('.activity-row')?.getAttribute('aria-label')).toBe(
      'Sent, pending, transaction 222222…222222',
    );
    expect(text()).toContain('recallable · 10 blocks left');
    expect(text()).toContain('1,200 confirmations');
    expect(text()).toContain('Amount hidden');
    await type(field('Search'), 'GOLD');
    expect(document.querySelectorAll('.activity-row')).toHaveLength(1);
    await type(field('Search'), 'nothing like it');
    expect(text()).toContain('Nothing matches');
  });

  it('draws a long history a page at a time, and searches all of it', async () => {
    const long = Array.from({ length: 150 }, (_, i) =>
      entry({ txid: i.toString(16).padStart(64, '0'), counterparties: [i === 140 ? MINE : THEIRS] }),
    );
    await show(fake({ activity: long }), (go) => <Activity go={go} />);
    expect(document.querySelectorAll('.activity-row')).toHaveLength(ACTIVITY_PAGE);
    await click(button('Show more'));
    expect(document.querySelectorAll('.activity-row')).toHaveLength(2 * ACTIVITY_PAGE);
    await click(button('Show more'));
    expect(document.querySelectorAll('.activity-row')).toHaveLength(150);
    expect(document.body.textContent).not.toContain('Show more');
    // A search runs over every entry, not only the rows drawn.
    await type(field('Search'), (140).toString(16).padStart(64, '0'));
    expect(document.querySelectorAll('.activity-row')).toHaveLength(1);
  });

  it.each([
    [{ mode: 'setup' }, 'self', 'Private payments set up', 'One-time setup'],
    [{ mode: 'shield', amount: '5' }, 'self', 'Made private', 'Public → private balance'],
    [{ mode: 'unshield', amount: '5' }, 'self', 'Made public', 'Private → public balance'],
    [{ mode: 'send' }, 'sent', 'Paid privately', 'Sent from another device'],
    [{ mode: 'receive' }, 'received', 'Received privately', 'Amount hidden'],
  ])('a private row %j (%s) says what it was: %s', async (annotation, category, title, note) => {
    // The engine's own wording, through the member the screens call.
    const f = fake(
      { activity: [entry({ category, private: annotation })] },
      { privateActivityText: Wallet.prototype.privateActivityText },
    );
    await show(f, (go) => <Activity go={go} />);
    const row = document.querySelector('.activity-row')!;
    expect(row.textContent).toContain(title);
    expect(row.textContent).toContain(note);
  });

  it('previews a recall before sending it and offers the fee actions of a pending payment', async () => {
    const f = fake({ activity: list });
    const { pages } = await show(f, (go) => <Activity go={go} />);
    await click(document.querySelector('.activity-row')!);
    await until(() => text().includes('Undo window'), 'the undo window');
    expect(text()).toContain('You can take it back for 10 more blocks.');
    await click(button('Recall'));
    await until(() => text().includes('Your balance changes'), 'the preview of the recall');
    // Nothing was sent yet: the person sees the spend first.
    expect(names(f.calls)).toEqual(['prepareRecall']);
    await click(button('Confirm'));
    expect(names(f.calls)).toEqual(['prepareRecall', 'confirmSend']);
    await click(button('Bump fee'));
    await click(button('Speed up'));
    expect(pages).toEqual([
      { name: 'send', mode: { bump: '22'.repeat(32) } },
      { name: 'send', mode: { cpfp: '22'.repeat(32) } },
    ]);
  });
});

describe('activity drawer', () => {
  it('shows a confirmed payment in full, and its protection with a previewed refund', async () => {
    const paid = entry({
      txid: '77'.repeat(32),
      category: 'received',
      counterparties: [THEIRS],
      fee: 1500n,
      height: 42,
      confirmations: 3,
    });
    const f = fake(
      { activity: [paid] },
      {
        lookupProtected: async () => ({
          txid: '77'.repeat(32),
          kind: 'escrow',
          role: 'seller',
          open: true,
          blocksLeft: 6,
          canRefund: true,
          arbiter: MINE,
        }),
        prepareEscrowRefund: async (txid: string) => {
          f.calls.push(['prepareEscrowRefund', txid]);
          return { id: 'e1', kind: 'protected', preview: preview() };
        },
      },
    );
    await show(f, (go) => <Activity go={go} />);
    await click(document.querySelector('.activity-row')!);
    await until(() => text().includes('Buyer protection'), 'the protection panel');
    const drawer = document.querySelector('.drawer')!;
    expect(drawer.textContent).toContain('3 confirmations, block 42');
    expect(drawer.textContent).toContain('0.000015 CRVN');
    expect(drawer.querySelector('.address')?.getAttribute('aria-label')).toBe(THEIRS);
    expect(drawer.textContent).toContain(
      'Protected payment: yours in 6 blocks. You can refund the buyer until then, and the arbiter may rule on a dispute.',
    );
    expect(() => button('Bump fee')).toThrow();
    await click(button('Refund the buyer'));
    await until(() => text().includes('Your balance changes'), 'the refund preview');
    expect(names(f.calls)).toEqual(['prepareEscrowRefund']);
    await click(button('Back'));
    expect(f.calls.at(-1)).toEqual(['cancelPrepared', 'e1']);
    await click(button('Refund the buyer'));
    await click(button('Confirm'));
    expect(f.calls.filter((c) => c[0] === 'confirmSend')).toEqual([['confirmSend', 'e1']]);
    // Sent, the shell is asked for a fresh sync.
    expect(f.calls.at(-1)).toEqual(['sync']);
  });
});

describe('undo window of an incoming payment', () => {
  const incoming = entry({
    txid: '66'.repeat(32),
    recall: { role: 'incoming', amount: 5n, decimals: 8, asset: NATIVE_ASSET_HEX, open: true, blocksLeft: 0 },
  });
  it.each([
    [{ canClaim: true, autoClaim: false }, 'Claim', false],
    [{ canClaim: true, autoClaim: false, claimError: 'not enough CRVN' }, 'Try again', true],
    [{ canClaim: true, autoClaim: true }, undefined, false],
    [{ canClaim: false, autoClaim: false }, undefined, false],
  ])('%j offers %s', async (record, label, errorStyle) => {
    const f = fake(
      { activity: [incoming] },
      {
        recalls: async () => [{ txid: '66'.repeat(32), role: 'incoming', open: true, ...record }],
        prepareClaim: async (txid: string) => {
          f.calls.push(['prepareClaim', txid]);
          throw new Error('recall-window: claimable in 2 more blocks');
        },
      },
    );
    await show(f, (go) => <Activity go={go} />);
    await click(document.querySelector('.activity-row')!);
    await until(() => text().includes('Undo window'), 'the undo window');
    expect(document.querySelector('.undo p')?.className).toBe(errorStyle ? 'field-error' : 'muted');
    const buttons = [...document.querySelectorAll('.undo button')].map((b) => b.textContent);
    expect(buttons).toEqual(label ? [label] : []);
    if (!label) return;
    await click(button(label));
    // A failed claim shows the engine's own words.
    await until(() => text().includes('recall-window: claimable in 2 more blocks'), 'the raw message');
    expect(names(f.calls)).toEqual(['prepareClaim']);
  });
});

describe('coins', () => {
  const list = {
    main: [
      {
        asset: NATIVE_ASSET_HEX,
        native: true,
        ticker: 'CRVN',
        decimals: 8,
        total: 1n,
        spendable: 1n,
        frozen: 0n,
        pendingSwap: 0n,
        pendingIn: 0n,
        trust: 'native',
        lookAlikes: [],
      },
      {
        asset: GOLD,
        native: false,
        ticker: 'GOLD',
        name: 'Gold',
        decimals: 2,
        total: 500n,
        spendable: 300n,
        frozen: 200n,
        pendingSwap: 10n,
        pendingIn: 30n,
        trust: 'verified',
        lookAlikes: [{ ticker: 'G0LD', verified: false }],
        flags: { freezable: true },
      },
    ],
    unverified: [],
    hidden: [],
    issuerService: 'http://issuer',
    issuerServiceOk: true,
    issuerServiceKeyChanged: true,
  };

  it('trusts the new issuer key only on yes', async () => {
    const f = fake(
      {},
      {
        coinList: async () => list as never,
        trustIssuerServiceKey: async () => void f.calls.push(['trust']),
        hideCoin: async (a: string) => void f.calls.push(['hide', a]),
      },
    );
    const answers = [false, true];
    await show(f, () => <Coins ask={async () => answers.shift()!} />);
    await until(() => text().includes('Verified issuer'), 'the table');
    expect(text()).toContain('3 available now');
    expect(text()).toContain('2 frozen');
    expect(text()).toContain('+0.1 from your swap');
    expect(text()).toContain('+0.2 incoming');
    expect(text()).toContain('Watch out: G0LD imitates this ticker.');
    await click(button('Trust the new key'));
    expect(names(f.calls)).toEqual([]);
    await click(button('Trust the new key'));
    expect(names(f.calls)).toEqual(['trust']);
    await click(button('Hide'));
    expect(f.calls.at(-1)).toEqual(['hide', GOLD]);
  });
});

describe('receive', () => {
  it('shows the address, a request for an amount and a coin address, keeping the plain one for a bad ticker', async () => {
    const f = fake(
      {},
      {
        receiveTickers: () => ['CRVN', 'GOLD'],
        coinReceiveAddress: (t: string) => {
          if (t !== 'GOLD') throw new Error('bad');
          return lockToAddress(makeLock(1, new Uint8Array(33).fill(1)), 'gold-r');
        },
        newReceiveAddress: async () => addr(3),
      },
    );
    await show(f, () => <Receive />);
    expect(document.querySelector('[data-testid="receive-address"] .address')?.getAttribute('aria-label')).toBe(MINE);
    expect(text()).toContain('This is a regtest address. Do not send mainnet CRVN to it.');
    expect(document.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('QR code of the address');
    await type(field('Request an amount (optional)'), '2x.5');
    expect((field('Request an amount (optional)') as HTMLInputElement).value).toBe('2.5');
    expect(document.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('QR code of the payment request');
    expect(text()).toContain('Request for 2.5 CRVN');
    await type(field('Request an amount (optional)'), '0');
    expect(text()).toContain('Enter a positive amount, like 25 or 0.5.');
    // Send refuses more decimals than the coin has, so no request asks for them.
    await type(field('Request an amount (optional)'), '1.123456789');
    expect(text()).toContain('CRVN has at most 8 decimals.');
    expect(document.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('QR code of the address');
    await type(field('Request an amount (optional)'), '-1');
    expect(text()).toContain('Enter a positive amount, like 25 or 0.5.');
    expect(document.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('QR code of the address');
    await type(field('Request an amount (optional)'), '');
    await click(button('Other coin…'));
    expect(text()).not.toContain('Not a valid ticker');
    expect(document.querySelector('[data-testid="receive-address"] .address')?.getAttribute('aria-label')).toBe(MINE);
    await type(field('Ticker'), 'x1');
    expect((field('Ticker') as HTMLInputElement).value).toBe('X1');
    expect(text()).toContain('Not a valid ticker (2–10 capitals or digits, starting with a letter).');
    await click(button('GOLD'));
    expect(text()).toContain('Your GOLD address');
    await click(button('CRVN (plain address, takes any coin)'));
    await click(button('New address'));
    expect(document.querySelector('[data-testid="receive-address"] .address')?.getAttribute('aria-label')).toBe(
      addr(3),
    );
  });
});

describe('send', () => {
  const withGold = {
    balances: [
      balance(NATIVE_ASSET_HEX, { spendable: 500000n, total: 500000n }),
      balance(GOLD, { ticker: 'GOLD', decimals: 2, total: 700n, spendable: 700n }),
    ],
  };

  async function details(f: Fake, mode?: SendMode) {
    const page = await show(f, (go) => <Send mode={mode} go={go} />);
    return page;
  }

  it('prepares, shows the preview and sends only on confirm', async () => {
    const f = fake();
    await details(f);
    expect(button('Review').disabled).toBe(true);
    await type(field('To'), THEIRS);
    expect(text()).toContain('First payment to this address.');
    await type(field(/^Amount/), '0.001');
    await type(field('Fee rate (base units per kB, optional)'), '5x000');
    expect(text()).toContain('5000 per kB');
    await click(button('Review'));
    await until(() => text().includes('Review and confirm'), 'the review');
    expect(f.calls.find((c) => c[0] === 'prepareSend')![1]).toEqual({ to: THEIRS, amount: '0.001', feeRate: 5000n });
    expect(document.querySelector('.stepper')?.getAttribute('aria-label')).toBe('Step 2 of 3: Review');
    await click(button('Confirm and send'));
    await until(() => text().includes('Payment sent'), 'the sent step');
    expect(f.calls.find((c) => c[0] === 'confirmSend')![1]).toBe('p1');
    expect(text()).toContain('0.00002 CRVN');
    expect(text()).toContain('efefefefefefef…efefefefefefef');
  });

  it('asks for the acknowledgement of a danger warning, and Back or leaving cancels the prepared payment', async () => {
    const f = fake(
      {},
      {
        prepareSend: async (o: unknown) => {
          f.calls.push(['prepareSend', o]);
          return {
            id: 'd1',
            kind: 'send',
            preview: preview({ warnings: [{ code: 'high-fee', severity: 'danger', message: 'the fee is high' }] }),
          };
        },
      },
    );
    const m = await details(f);
    await type(field('To'), THEIRS);
    await type(field(/^Amount/), '1');
    await click(button('Review'));
    await until(() => text().includes('the fee is high'), 'the warning');
    expect(button('Confirm and send').disabled).toBe(true);
    await click(field('I understand the warnings above and want to sign'));
    expect(button('Confirm and send').disabled).toBe(false);
    await click(button('Back'));
    expect(f.calls.at(-1)).toEqual(['cancelPrepared', 'd1']);
    await click(button('Review'));
    await until(() => text().includes('Confirm and send'), 'the review again');
    m.unmount();
    expect(f.calls.at(-1)).toEqual(['cancelPrepared', 'd1']);
    expect(names(f.calls).filter((c) => c === 'confirmSend')).toEqual([]);
  });

  it('pays again without the recall window, dropping the first preparation', async () => {
    let n = 0;
    const f = fake(
      {},
      {
        prepareSend: async (o: unknown) => {
          f.calls.push(['prepareSend', o]);
          return {
            id: `r${++n}`,
            kind: 'send',
            preview: preview({ recall: { ownSender: true, blocks: 10, marker: 1, output: 0 } }),
          };
        },
      },
    );
    await details(f);
    await type(field('To'), THEIRS);
    await type(field(/^Amount/), '1');
    await click(button('Review'));
    await until(
      () => text().includes('First payment to this address, so you get a recall window.'),
      'the recall offer',
    );
    await click(button('Pay without it'));
    await settle();
    const prepares = f.calls.filter((c) => c[0] === 'prepareSend').map((c) => c[1]);
    expect(prepares).toEqual([
      { to: THEIRS, amount: '1' },
      { to: THEIRS, amount: '1', recall: false },
    ]);
    expect(f.calls).toContainEqual(['cancelPrepared', 'r1']);
  });

  it.each([
    [`corvane:${THEIRS}?amount=2.5&asset=GOLD`, 'GOLD', undefined],
    [`corvane:${THEIRS}?asset=${'bb'.repeat(32)}`, 'CRVN', `This wallet does not track asset ${'bb'.repeat(32)}`],
    ['duvuvevovo:abc', 'CRVN', 'Open instant invoices under Instant payments'],
  ])('a request %s selects %s', async (request, coin, error) => {
    const f = fake(withGold);
    await details(f, { request });
    expect(button(coin).getAttribute('aria-checked')).toBe('true');
    if (error) expect(text()).toContain(error);
    else {
      expect((field('To') as HTMLInputElement).value).toBe(THEIRS);
      expect((field(/^Amount/) as HTMLInputElement).value).toBe('2.5');
      await click(button('Review'));
      // A payment from a request never asks for a recall window.
      expect(f.calls.find((c) => c[0] === 'prepareSend')![1]).toEqual({
        to: THEIRS,
        amount: '2.5',
        asset: GOLD,
        recall: false,
      });
    }
  });

  it('chooses the requested coin once the first sync tells what the account holds', async () => {
    const f = fake();
    (f as { sync: SyncResult | undefined }).sync = undefined;
    await details(f, { request: `corvane:${THEIRS}?amount=2&asset=GOLD` });
    expect(text()).not.toContain('does not track');
    await emit(f, 'sync', { tipHeight: 1, syncedAt: 2, activity: [], ...withGold });
    expect(button('GOLD').getAttribute('aria-checked')).toBe('true');
    // A later result does not undo the person's own choice.
    await click(button('CRVN'));
    await emit(f, 'sync', { tipHeight: 2, syncedAt: 3, activity: [], ...withGold });
    expect(button('CRVN').getAttribute('aria-checked')).toBe('true');
  });

  it('offers to pay the fee with the coin only on the engine error naming the native asset', async () => {
    const shortfall = (asset: string) =>
      Object.assign(new Error('insufficient-funds: CRVN: have 0, need 2000'), { code: 'insufficient-funds', asset });
    let next = shortfall(NATIVE_ASSET_HEX);
    const f = fake(withGold, {
      prepareSend: async () => {
        throw next;
      },
      prepareFeeTopUp: async (asset: string) => {
        f.calls.push(['prepareFeeTopUp', asset]);
        return {
          id: 'o1',
          preview: preview(),
          quote: { expires: 1 },
          terms: {
            give: { asset: NATIVE_ASSET_HEX, amount: '40000' },
            want: { asset: GOLD, amount: '150', ticker: 'GOLD', decimals: 2 },
          },
        };
      },
      confirmPoolSwap: async (id: string) => void f.calls.push(['confirmPoolSwap', id]),
    });
    await details(f);
    await type(field('To'), THEIRS);
    await click(button('GOLD'));
    await type(field(/^Amount/), '1');
    await click(button('Review'));
    await click(button('Pay network fees with GOLD'));
    expect(text()).toContain('Swap 1.5 GOLD for 0.0004 CRVN to cover about 20 network fees?');
    // The swap is a spend too: its preview shows before the person agrees.
    expect(text()).toContain('Your balance changes');
    await click(button('Not now'));
    expect(f.calls.at(-1)).toEqual(['cancelPrepared', 'o1']);
    await click(button('Review'));
    await click(button('Pay network fees with GOLD'));
    await click(button('Swap'));
    expect(f.calls.filter((c) => c[0] !== 'sync')).toEqual([
      ['prepareFeeTopUp', GOLD],
      ['cancelPrepared', 'o1'],
      ['prepareFeeTopUp', GOLD],
      ['confirmPoolSwap', 'o1'],
    ]);
    next = shortfall(GOLD);
    await click(button('Review'));
    expect(text()).toContain('CRVN: have 0');
    expect(() => button('Pay network fees with GOLD')).toThrow();
  });

  // One character off: bech32m's checksum catches it while the person types.
  const TYPO = THEIRS.slice(0, 20) + (THEIRS[20] === 'q' ? 'p' : 'q') + THEIRS.slice(21);

  it('checks the address as typed and clears an error once the input changes', async () => {
    const f = fake(
      {},
      {
        prepareSend: async (o: unknown) => {
          f.calls.push(['prepareSend', o]);
          throw Object.assign(new Error('insufficient-funds: CRVN: have 1000000000, need 1100005482'), {
            code: 'insufficient-funds',
            asset: NATIVE_ASSET_HEX,
          });
        },
      },
    );
    await details(f);
    await type(field(/^Amount/), '1');
    await type(field('To'), THEIRS.slice(0, 30));
    expect(text()).toContain('This address is incomplete: check that you copied all of it.');
    expect(button('Review').disabled).toBe(true);
    await type(field('To'), TYPO);
    expect(text()).toContain('This address has a typo: its checksum does not match. Copy it again from the recipient.');
    expect(text()).not.toContain('First payment to this address.');
    expect(button('Review').disabled).toBe(true);
    await type(field('To'), addr(2, 'testnet'));
    expect(text()).toContain('This is not a regtest address: it starts with "tcrvn1".');
    await type(field('To'), THEIRS);
    expect(text()).not.toContain('This address has a typo');
    expect(text()).toContain('First payment to this address.');
    await click(button('Review'));
    // The shortfall in coins, as the person counts them.
    await until(() => text().includes('CRVN: have 10, need 11.00005482'), 'the shortfall');
    await type(field(/^Amount/), '0.5');
    expect(text()).not.toContain('CRVN: have');
  });

  it.each([
    ['0.123456789', 'CRVN has at most 8 decimals.'],
    ['-1', 'Enter a positive amount, like 25 or 0.5.'],
    ['0.000', 'Enter a positive amount, like 25 or 0.5.'],
  ])('refuses the amount %s before review', async (amount, why) => {
    const f = fake();
    await details(f);
    await type(field('To'), THEIRS);
    await type(field(/^Amount/), amount);
    expect((field(/^Amount/) as HTMLInputElement).value).toBe(amount);
    expect(text()).toContain(why);
    expect(button('Review').disabled).toBe(true);
  });

  it('takes the payment request the wallet itself copies, pasted into To', async () => {
    const f = fake();
    await details(f);
    await type(field('To'), `corvane:${THEIRS}?amount=2.5`);
    expect((field('To') as HTMLInputElement).value).toBe(THEIRS);
    expect((field(/^Amount/) as HTMLInputElement).value).toBe('2.5');
    await click(button('Review'));
    await until(() => text().includes('Review and confirm'), 'the review');
    expect(f.calls.find((c) => c[0] === 'prepareSend')![1]).toEqual({ to: THEIRS, amount: '2.5', recall: false });
  });

  it('names what is wrong with a pasted request', async () => {
    const f = fake();
    await details(f);
    await type(field('To'), `corvane:${TYPO}?amount=1`);
    expect(text()).toContain('payment address is not valid on regtest');
    expect(button('Review').disabled).toBe(true);
  });

  it('bumps the fee of a pending payment without the payment fields', async () => {
    const f = fake();
    await details(f, { bump: '22'.repeat(32) });
    expect(text()).toContain(
      'Replaces the pending transaction with the same payments and a higher fee (replace-by-fee).',
    );
    expect(() => field('To')).toThrow();
    await type(field('Fee rate (base units per kB, optional)'), '9000');
    await click(button('Preview'));
    await until(() => text().includes('Replace with a higher fee'), 'the review');
    expect(f.calls.find((c) => c[0] === 'bumpFee')).toEqual(['bumpFee', '22'.repeat(32), { feeRate: 9000n }]);
  });
});

describe('the preview of recipients', () => {
  it("names the wallet's other account that a payment moves money to", async () => {
    const p = previewRecord(
      preview({
        recipients: [
          {
            index: 0,
            asset: NATIVE_ASSET_HEX,
            amount: 250000000n,
            lockKind: 'pubkey_hash',
            address: MINE,
            account: 'Account 2',
          },
        ],
      }),
    );
    await render(<TransactionPreview p={p} />);
    expect(text()).not.toContain('None: every output returns to you.');
    expect(text()).toContain('Account 2 · ');
    expect(text()).toContain('2.5 CRVN');
  });

  // Plain payments carry no badge; any other lock names its kind or policy.
  it.each([
    ['pubkey_hash', undefined, []],
    ['multisig_hash', undefined, ['multisig_hash']],
    ['policy', 'after 10 blocks', ['after 10 blocks']],
  ])('a %s recipient shows badges %j', async (lockKind, policy, badges) => {
    const p = previewRecord(
      preview({
        recipients: [{ index: 0, asset: NATIVE_ASSET_HEX, amount: 100000n, lockKind, policy, address: THEIRS }],
      }),
    );
    const m = await render(<TransactionPreview p={p} />);
    expect([...m.container.querySelectorAll('.badge')].map((b) => b.textContent)).toEqual(badges);
  });
});
