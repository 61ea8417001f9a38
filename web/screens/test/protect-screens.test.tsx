// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX, type ProtectionKind } from '../../engine/src/index';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { Private } from '../src/private/private';
import { coinLabel, offeredCoins, reviewPoints } from '../src/private/private-rules';
import { AddProtection, Protect } from '../src/protect/protect';
import {
  durationText,
  estateText,
  initialForm,
  protectOptions,
  quarantineText,
  roleText,
  ruleText,
  shareCode,
  spendInfo,
  type ProtectionView,
} from '../src/protect/protect-rules';
import type { PageState } from '../src/app/sections';
import { linkRequest, periodDuration, periodTitle } from '../src/protect/subscription-rules';
import { Subscriptions } from '../src/protect/subscriptions';
import type { PreparedTx, SyncResult, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, settle, text, type, until } from './dom';
import { recorder, renderInWallet, walletBase, type Calls, asWallet, type FakeWallet } from './fake-wallet';
import { previewOf } from './fixtures';

const addr = (n: number) => lockToAddress(makeLock(1, new Uint8Array(33).fill(n).fill(1, 0, 1)), 'regtest');
const MINE = addr(1);
const A = addr(2);
const B = addr(3);
const C = addr(4);
const short = (a: string) => `${a.slice(0, 8)}…${a.slice(-8)}`;
const TX = 'ab'.repeat(32);

const view = (kind: ProtectionKind, extra: Partial<ProtectionView> = {}): ProtectionView => ({
  id: `id-${kind}`,
  kind,
  label: `My ${kind}`,
  address: addr(9),
  owner: MINE,
  ...extra,
});

describe('protect texts', () => {
  it('reads block counts at 120 s spacing', () => {
    expect([720, 20, 5, 1440, 2160].map((b) => durationText(b))).toEqual(['1 day', '1 h', '1 h', '2 days', '3 days']);
    expect([720, 1008, 1800, 20].map((b) => periodDuration(b))).toEqual(['1 day', '1.4 days', '2.5 days', '1 h']);
    // Another spacing: 60 s blocks make 1,440 blocks a day.
    expect(durationText(1440, 60)).toBe('1 day');
  });

  it('writes the rule line of each kind', () => {
    const rows: Array<[ProtectionView, string | undefined]> = [
      [view('savings', { perTx: '150000000' }), 'Up to 1.5 CRVN per payment; more needs the recovery phrase'],
      [view('inheritance', { heir: A, idleBlocks: 64800 }), `Heir ${short(A)} after 64800 idle blocks`],
      [
        view('agent', { agent: A, perTx: '100000000', allowed: [B] }),
        `Agent ${short(A)}: 1 CRVN per payment to 1 payee`,
      ],
      [
        view('agent', { agent: A, perTx: '100000000', allowed: [B, C] }),
        `Agent ${short(A)}: 1 CRVN per payment to 2 payees`,
      ],
      [view('hold', { guardian: A, holdBlocks: 1440 }), `Every payment waits 2 days; ${short(A)} can stop it`],
      [
        view('recovery', { helpers: [A, B, C], k: 2, waitBlocks: 2160 }),
        '2 of 3 helpers can move it to a new wallet; you can cancel for 3 days',
      ],
      [
        view('estate', { heirs: [A], k: 1, idleBlocks: 64800, vetoBlocks: 5040 }),
        '1 of 1 heir can claim after 90 days without a move; you can veto for 7 days',
      ],
      [
        view('estate', {
          heirs: [A, B],
          k: 1,
          idleBlocks: 64800,
          vetoBlocks: 5040,
          coolBlocks: 720,
          quarantineAddress: C,
          canceller: B,
        }),
        `1 of 2 heirs can claim after 90 days without a move; you can veto for 7 days. Every spend waits 1 day and ${short(B)} can stop it`,
      ],
      [view('cooling', { coolBlocks: 720 }), 'Nothing moves at once: every spend waits 1 day, and you can stop it'],
      [
        view('cooling', { coolBlocks: 720, canceller: A, only: [B] }),
        `Nothing moves at once: every spend waits 1 day, and you or ${short(A)} can stop it; only to 1 of your own address`,
      ],
      [
        view('cooling', { coolBlocks: 720, only: [B, C] }),
        'Nothing moves at once: every spend waits 1 day, and you can stop it; only to 2 of your own addresses',
      ],
      [view('delegating'), undefined],
    ];
    for (const [p, want] of rows) expect(ruleText(p)).toBe(want);
  });

  it('tells what stopped coins, estate plans and spends wait for', () => {
    const hold = view('hold', { holdBlocks: 720 });
    expect(quarantineText(hold, { balance: 0n, releasable: false })).toBeUndefined();
    expect(quarantineText(hold, { balance: 200000000n, releasable: false, releasableAt: 900 })).toEqual([
      'Stopped by your guardian: 2 CRVN.',
      'You can move it back from block 900, or sooner together with your guardian.',
    ]);
    expect(quarantineText(view('cooling'), { balance: 100000000n, releasable: false, releasableAt: 900 })).toEqual([
      'Stopped spends: 1 CRVN.',
      'You can move it back from block 900.',
    ]);
    expect(quarantineText(view('cooling'), { balance: 100000000n, releasable: true })![1]).toBe(
      'You can move it back into the vault.',
    );

    expect(estateText({ heirsCanClaim: false, refreshDue: false })).toEqual({
      text: 'Send coins here to put them under the plan.',
      warn: false,
    });
    expect(estateText({ heirsCanClaim: true, refreshDue: true, nextOpensIn: 0 }).text).toBe(
      'Your heirs can start a claim now. Refresh to restart the clock.',
    );
    expect(estateText({ heirsCanClaim: false, refreshDue: true, nextOpensIn: 1440 }).text).toBe(
      "Your heirs can start a claim in 2 days if the coins don't move. Refresh soon.",
    );

    expect(spendInfo(view('cooling', { coolBlocks: 720 }))).toBe(
      'The payee gets it after 1 day. Until then you can stop it. Nothing leaves this vault at once.',
    );
    expect(spendInfo(view('estate', { coolBlocks: 1440, canceller: A }))).toBe(
      'The payee gets it after 2 days. Until then you or your canceller can stop it. Nothing leaves this vault at once.',
    );
    expect(spendInfo(view('estate'))).toMatch(/^You spend from your estate plan as usual/);
    expect(roleText({ id: 'r', kind: 'guardian', label: 'x', owner: A, blocks: 20 })).toBe(
      `You can stop spends from ${short(A)}'s vault during their 1 h wait`,
    );
    expect(roleText({ id: 'r', kind: 'helper', label: 'x', owner: A, blocks: 20, k: 2, helpers: [MINE, B, C] })).toBe(
      `2 of 3 helpers can move ${A}'s savings to a new wallet`,
    );
  });

  it('shares a code unless a phrase was shown or a cooling vault has no canceller', () => {
    const long = `crvn-estate:${'x'.repeat(200)}`;
    expect(shareCode('estate', long, false)).toBe(`${long.slice(0, 96)}…`);
    expect(shareCode('savings', 'crvn-guard:00', true)).toBeUndefined();
    expect(shareCode('cooling', 'crvn-guard:00', false)).toBeUndefined();
    expect(shareCode('cooling', 'crvn-canceller:v1:a:b:1:2', false)).toBe('crvn-canceller:v1:a:b:1:2');
    expect(shareCode('hold', '', false)).toBeUndefined();
  });

  it('turns the form into the options of each kind', () => {
    const f = {
      ...initialForm(),
      guardian: ` ${A} `,
      helpers: `${A}, ${B}\n${C},,`,
      perTx: '2.5',
      heirs: `${A} ${B}`,
      heirsK: '',
      allowed: `${B},${C}`,
    };
    const rows: Array<[ProtectionKind, Record<string, unknown>]> = [
      ['hold', { kind: 'hold', guardian: A, holdDays: 1 }],
      ['estate', { kind: 'estate', heirs: [A, B], k: 1, idleDays: 90, vetoDays: 7, cooling: { coolDays: 1 } }],
      ['cooling', { kind: 'cooling', coolDays: 1, only: [] }],
      ['recovery', { kind: 'recovery', helpers: [A, B, C], k: 2, waitDays: 3 }],
      ['savings', { kind: 'savings', perTx: '2.5' }],
      ['inheritance', { kind: 'inheritance', heir: '', idleDays: 90 }],
      ['agent', { kind: 'agent', agent: '', perTx: '2.5', allowed: [B, C] }],
      ['delegating', { kind: 'delegating', agent: '', perTx: '2.5', childMax: '', allowed: [B, C] }],
    ];
    for (const [kind, want] of rows) expect(protectOptions(kind, f)).toEqual(want);
    const off = { ...f, estate: { ...f.estate, cooling: false, canceller: A } };
    expect(protectOptions('estate', off)).not.toHaveProperty('cooling');
    expect(protectOptions('estate', { ...f, estate: { ...f.estate, canceller: ` ${A}` } })).toMatchObject({
      cooling: { coolDays: 1, canceller: A },
    });
  });
});

describe('subscription and private texts', () => {
  it('titles periods and reads the link form', () => {
    expect(periodTitle({ index: 0, state: 'upcoming', blocksUntil: 1008 })).toBe(
      'Period 1: Not started: you can cancel it (starts in 1.4 days)',
    );
    expect(periodTitle({ index: 2, state: 'paid', blocksUntil: 0 })).toBe('Period 3: Paid');
    expect(linkRequest({ plan: ' pro ', price: '5', days: '30', periods: '' })).toEqual({
      plan: 'pro',
      amount: '5',
      everyDays: 30,
      periods: 3,
    });
    expect(linkRequest({ plan: 'pro', price: '5', days: '0.5', periods: '0' })?.periods).toBe(3);
    expect(linkRequest({ plan: 'pro', price: '5', days: '0', periods: '2' })).toBeUndefined();
    expect(linkRequest({ plan: ' ', price: '5', days: '3', periods: '2' })).toBeUndefined();
  });

  it('offers the native coin when the list lacks it, and labels the others', () => {
    const sync = {
      tipHeight: 1,
      syncedAt: 1,
      balances: [{ asset: NATIVE_ASSET_HEX, spendable: 7n }],
      private: { balance: 3n, pending: 1n },
    } as unknown as SyncResult;
    const gold = {
      asset: 'aa'.repeat(32),
      ticker: 'GOLD',
      decimals: 2,
      eligible: false,
      why: '',
      public: 0n,
      private: 0n,
      pending: 0n,
    };
    const list = offeredCoins([gold], sync);
    expect(list[0]).toMatchObject({ asset: NATIVE_ASSET_HEX, public: 7n, private: 3n, pending: 1n, eligible: true });
    expect(coinLabel(gold)).toBe('GOLD (not available)');
    expect(coinLabel({ ...gold, eligible: true, disclosed: true })).toBe('GOLD · disclosure key');
    expect(
      reviewPoints({
        mode: 'shield',
        amount: 1n,
        decimals: 8,
        ticker: 'CRVN',
        hiddenChange: 0n,
        auditor: false,
        fee: 12000n,
        size: 30_000,
      }),
    ).toEqual([
      'Leaves your public balance; arrives in your private balance.',
      'Network fee 0.00012 CRVN (29 kB: private payments carry a proof)',
    ]);
  });
});

// ---- the screens against a wallet double

function preview() {
  return previewOf({
    assets: [{ asset: NATIVE_ASSET_HEX, net: -2000n }],
    inputs: [{ index: 0, cosign: false }],
    recipients: [{ index: 0, asset: NATIVE_ASSET_HEX, amount: 250000000n, lockKind: 'key', address: MINE }],
  });
}

function fake(extra: Record<string, unknown> = {}, sync: Partial<SyncResult> = {}) {
  const calls: Calls = [];
  let n = 0;
  const prepared = (kind: string, more: Record<string, unknown> = {}): PreparedTx => ({
    id: `p${++n}`,
    kind,
    preview: preview(),
    ...more,
  });
  const result: SyncResult = { tipHeight: 100, syncedAt: 1, balances: [], activity: [], ...sync };
  const record = recorder(calls);
  const wallet = {
    ...walletBase(),
    networkInfo: { hrp: 'rcrvn', targetSpacing: 120 },
    receiveAddress: () => MINE,
    lastSyncResult: () => result,
    sync: async () => result,
    confirmSend: record('confirmSend', () => ({ txid: 'ef'.repeat(32), fee: 2000n })),
    cancelPrepared: (id: unknown) => void calls.push(['cancelPrepared', id]),
    protections: () => [],
    protectionRoles: () => [],
    paymentsToCheck: async () => [],
    coolingAlarms: async () => [],
    protectionBalance: async () => 0n,
    prepareHoldStop: record('prepareHoldStop', () => prepared('protected')),
    prepareCoolingStop: record('prepareCoolingStop', () => prepared('protected')),
    protect: record('protect', (o) => ({
      protection: { ...view((o as { kind: ProtectionKind }).kind), address: addr(12) },
      code:
        (o as { kind: string }).kind === 'cooling' ? 'crvn-guard:00ff' : 'crvn-guardian:v1:owner:guardian:720:21600',
    })),
    guardianInvitationText: (url: string) => `Would you be my guardian? Open ${url}.`,
    ...extra,
  } satisfies FakeWallet;
  return { wallet: asWallet(wallet), calls, prepared };
}

async function show(wallet: WalletApi, ui: (go: (p: PageState) => void) => React.ReactNode) {
  const pages: PageState[] = [];
  await renderInWallet(
    wallet,
    ui((p) => void pages.push(p)),
  );
  await settle();
  return pages;
}

const names = (calls: Calls) => calls.map((c) => c[0]);
const radio = (name: string) =>
  [...document.querySelectorAll('[role="radio"]')].find((x) => x.textContent?.includes(name)) as HTMLElement;

beforeEach(() => {
  localStorage.clear();
  new BridgeDouble();
});
afterEach(() => cleanup());

describe('adding a protection', () => {
  it('keeps a typed limit across kinds that share it, and sends each kind its options', async () => {
    const f = fake();
    await show(f.wallet, () => <AddProtection wallet={f.wallet} onHome={() => undefined} />);
    expect(radio('Family protection').getAttribute('aria-checked')).toBe('true');
    expect((field("Guardian's address") as HTMLInputElement).placeholder).toBe('rcrvn1…');
    expect(
      [...document.querySelectorAll('[aria-label="Payments wait"] [role="radio"]')].map((x) => x.textContent),
    ).toEqual(['1 day', '2 days', '3 days']);
    await click(radio('Agent budget'));
    await type(field('Limit per payment (CRVN)'), '2.5x');
    await click(radio('Savings vault'));
    expect(field('Limit per payment (CRVN)').value).toBe('2.5');
    await click(radio('Family protection'));
    await type(field("Guardian's address"), A);
    await click(radio('2 days'));
    await click(button('Create family protection'));
    expect(f.calls.find((c) => c[0] === 'protect')?.[1]).toEqual({ kind: 'hold', guardian: A, holdDays: 2 });
    expect(text()).toContain('Family protection is ready');
    expect(text()).toContain(
      'Share this code with your guardian. They add it in Corvane Guardian, or accept it in their wallet under Protect',
    );
    expect(text()).toContain('Consider a duress password');
    await click(button('Add another'));
    // The estate plan keeps its own cooling values; the cooling vault its own.
    await click(radio('Estate plan'));
    expect(text()).toContain('Cooling-off for my own spends');
    await click(radio('Cooling-off vault'));
    await click(button('Create cooling-off vault'));
    expect(text()).toContain('Cooling-off vault is ready');
    expect(text()).not.toContain('Share this code');
  });

  it('shows the engine error without its code', async () => {
    const f = fake({
      protect: async () => {
        throw Object.assign(new Error('invalid-address: the guardian must be someone else'), {
          code: 'invalid-address',
        });
      },
    });
    await show(f.wallet, () => <AddProtection wallet={f.wallet} onHome={() => undefined} />);
    await click(button('Create family protection'));
    expect(document.querySelector('.notice-danger')?.textContent).toBe('the guardian must be someone else');
  });
});

describe('the protect home page', () => {
  it('lists protections, stops a waiting payment after review, and copies only codes a kind has', async () => {
    const f = fake({
      protections: () => [view('hold', { guardian: A, holdBlocks: 720 }), view('cooling', { coolBlocks: 720 })],
      protectionBalance: async (id: string) => (id === 'id-hold' ? 300000000n : 100000000n),
      holdQuarantine: async (id: string) =>
        id === 'id-hold' ? { balance: 50000000n, releasable: true } : { balance: 0n, releasable: false },
      protectionRoleCode: (r: ProtectionView) => `code-of-${r.kind}`,
      paymentsToCheck: async () => [
        {
          txid: TX,
          kind: 'hold',
          amount: 100000000n,
          payee: B,
          vaultLabel: 'Mum',
          memo: 'rent',
          blocksLeft: 1,
          needsCode: false,
        },
        { txid: 'cc'.repeat(32), kind: 'cooling', amount: 5n, payee: C, blocksLeft: 3, needsCode: true },
      ],
    });
    await show(f.wallet, () => <Protect />);
    await until(() => text().includes('Payments waiting for you to check'), 'the payments to check');
    expect(text()).toContain(`to ${short(B)} from Mum · “rent”`);
    expect(text()).toContain('1 block left');
    expect(text()).toContain(`to ${short(C)} from a vault you guard`);
    expect(text()).toContain('Accept this vault’s canceller code to stop it');
    expect(text()).toContain('2 · 4 CRVN protected');
    expect(text()).toContain('Stopped by your guardian: 0.5 CRVN. You can move it back into the vault.');
    expect(button('Copy guardian code')).toBeTruthy();
    // A cooling vault without a canceller has no code to hand out.
    expect(() => button('Copy canceller code')).toThrow();
    expect(button('Move back')).toBeTruthy();

    await click(button('Stop'));
    expect(f.calls.find((c) => c[0] === 'prepareHoldStop')?.[1]).toBe(TX);
    expect(text()).toContain('Review');
    expect(names(f.calls)).not.toContain('confirmSend');
    await click(button('Confirm and send'));
    expect(names(f.calls)).toContain('confirmSend');
    expect(text()).toContain('Your protections');
  });

  it('starts a claim at the wallet address, shows where the estate goes and signs only after that', async () => {
    const pst = 'cHN0';
    const f = fake({
      protectionRoles: () => [
        {
          id: 'r1',
          kind: 'heir',
          label: 'Estate I may inherit',
          owner: A,
          blocks: 5040,
          k: 1,
          helpers: [MINE],
          idleBlocks: 64800,
        },
      ],
      startEstateClaim: async (id: string, to: string) => {
        f.calls.push(['startEstateClaim', id, to]);
        return { previewId: 'v1', preview: preview(), signs: [0], pst };
      },
      signProtectionPst: async (text: string, o: unknown) => {
        f.calls.push(['signProtectionPst', text, o]);
        return { txid: 'ee'.repeat(32), complete: true };
      },
    });
    await show(f.wallet, () => <Protect />);
    await until(() => text().includes('Estate I may inherit'), 'the role');
    expect(text()).toContain(
      `You are an heir of ${A}: 1 of 1 heirs can claim once the coins sit idle 90 days; the owner can veto for 7 days`,
    );
    await click(button('Start a claim'));
    expect(field('Your address for the estate').value).toBe(MINE);
    await click(button('Sign and continue'));
    expect(f.calls.find((c) => c[0] === 'startEstateClaim')).toEqual(['startEstateClaim', 'r1', MINE]);
    expect(text()).toContain('The estate moves to');
    expect(text()).toContain('2.5 CRVN');
    expect(text()).toContain('This wallet signs input 0.');
    expect(names(f.calls)).not.toContain('signProtectionPst');
    await click(button('Confirm and sign'));
    expect(f.calls.find((c) => c[0] === 'signProtectionPst')).toEqual(['signProtectionPst', pst, { confirm: 'v1' }]);
    expect(text()).toContain('Sent: the claim waits for the owner’s veto window; your wallet collects it afterwards.');
  });

  it('settles a dispute only as its arbiter, with an amount even of 0', async () => {
    let role = 'buyer';
    const f = fake({
      lookupProtected: async () => ({
        txid: TX,
        kind: 'escrow',
        role,
        amount: 100000000n,
        buyer: A,
        seller: B,
        open: true,
        blocksLeft: 0,
      }),
      ruleOnEscrow: async (txid: string, o: unknown) => {
        f.calls.push(['ruleOnEscrow', txid, o]);
        return { previewId: 'v2', preview: preview(), signs: [0], pst: 'cnVsZQ' };
      },
      signProtectionPst: async (t: string, o: unknown) => {
        f.calls.push(['signProtectionPst', t, o]);
        return { pst: 'c2lnbmVk', complete: false };
      },
    });
    await show(f.wallet, () => <Protect />);
    await type(field('Dispute code'), `crvn-escrow:${TX}`);
    await click(button('Look up'));
    expect(document.querySelector('.notice-danger')?.textContent).toBe(
      'this wallet is not the arbiter of that payment',
    );
    role = 'arbiter';
    await click(button('Look up'));
    expect(text()).toContain(`1 CRVN from ${short(A)} to ${short(B)}.`);
    expect(text()).toContain('The dispute window has ended: you can only rule for the seller.');
    expect(button('Rule for the seller').disabled).toBe(true);
    await type(field('Back to the buyer (CRVN)'), '0');
    expect(button('Rule for the seller').disabled).toBe(false);
    expect(button('Rule for the buyer').disabled).toBe(true);
    await click(button('Rule for the seller'));
    expect(f.calls.find((c) => c[0] === 'ruleOnEscrow')).toEqual([
      'ruleOnEscrow',
      TX,
      { favour: 'seller', toBuyer: '0' },
    ]);
    await click(button('Confirm and sign'));
    expect(f.calls.find((c) => c[0] === 'signProtectionPst')?.[2]).toEqual({ confirm: 'v2', broadcast: false });
    expect(text()).toContain(
      'Ruling for the seller, signed by you. Send it to the seller: their wallet signs and sends it.',
    );
    expect(button('Copy the request')).toBeTruthy();
  });
});

describe('subscriptions', () => {
  const offer = (periods?: number) => ({
    plan: 'pro',
    amount: 100000000n,
    every: 1008,
    merchant: B,
    name: 'Shop',
    ...(periods ? { periods } : {}),
  });

  it('pre-funds the periods a link asks for, choosing a chip only when one matches', async () => {
    let asked: number | undefined;
    const f = fake({
      parseSubscriptionRequest: (t: string) => {
        if (t.includes('bad'))
          throw Object.assign(new Error('invalid-export: a subscription request needs subscribe, amount and every'), {
            code: 'invalid-export',
          });
        return offer(asked);
      },
      prepareSubscribe: async (o: unknown, opt: unknown) => {
        f.calls.push(['prepareSubscribe', o, opt]);
        return f.prepared('send');
      },
      subscriptions: async () => [],
    });
    await show(f.wallet, () => <Subscriptions request="corvane:x?subscribe=pro" />);
    await until(() => text().includes('every 1.4 days'), 'the offer');
    expect(radio('3 periods').getAttribute('aria-checked')).toBe('true');
    expect(text()).toContain('3 CRVN leaves your balance now, one coin per period.');
    expect(text()).toContain(`Shop ${B.slice(0, 10)}…${B.slice(-10)}`);
    asked = 5;
    await type(field('Subscription link from the merchant'), 'corvane:y?subscribe=pro&periods=5');
    await until(() => text().includes('5 CRVN leaves'), 'the second offer');
    expect(document.querySelector('.chip-on')).toBeNull();
    await click(button('Subscribe'));
    expect(f.calls.find((c) => c[0] === 'prepareSubscribe')?.[2]).toEqual({ periods: 5 });
    expect(text()).toContain('Subscribe to pro: 5 period(s) pre-funded.');
    await click(button('Back'));
    await type(field('Subscription link from the merchant'), 'corvane:bad');
    expect(document.querySelector('.notice-danger')?.textContent).toBe(
      'a subscription request needs subscribe, amount and every',
    );
    expect(text()).not.toContain('leaves your balance now');
  });

  it('lists what you pay with its period strip, and makes a link asking for 3 periods when emptied', async () => {
    const f = fake({
      subscriptions: async () => [
        {
          txid: TX,
          role: 'customer',
          plan: '',
          merchant: B,
          customer: MINE,
          amount: 100000000n,
          periodBlocks: 720,
          active: true,
          prepaidUntil: 820,
          canCancel: true,
          canCollect: false,
          periods: [
            { index: 0, state: 'paid', blocksUntil: 0 },
            { index: 1, state: 'upcoming', blocksUntil: 20 },
          ],
        },
      ],
      subscriptionRequest: async (o: unknown) => {
        f.calls.push(['subscriptionRequest', o]);
        return 'corvane:rcrvn1x?subscribe=pro';
      },
      prepareSubscriptionRenew: async (t: string, o: unknown) => {
        f.calls.push(['renew', t, o]);
        return f.prepared('send');
      },
    });
    await show(f.wallet, () => <Subscriptions />);
    await until(() => text().includes('You pay'), 'the list');
    await until(() => text().includes('pre-funded until block 820 (1 day)'), 'the subscription');
    expect(text()).toContain(`to ${short(B)}`);
    expect([...document.querySelectorAll('.period')].map((x) => x.getAttribute('title'))).toEqual([
      'Period 1: Paid',
      'Period 2: Not started: you can cancel it (starts in 1 h)',
    ]);
    await click(button('Renew'));
    expect(f.calls.find((c) => c[0] === 'renew')).toEqual(['renew', TX, { periods: 2 }]);
    await click(button('Back'));
    expect(button('Make a link').disabled).toBe(true);
    await type(field('Plan'), 'pro');
    await type(field('Price per period (CRVN)'), '5');
    await type(field('Periods to pre-fund'), '');
    await click(button('Make a link'));
    expect(f.calls.find((c) => c[0] === 'subscriptionRequest')?.[1]).toEqual({
      plan: 'pro',
      amount: '5',
      everyDays: 30,
      periods: 3,
    });
    expect(text()).toContain('corvane:rcrvn1x?subscribe=pro');
  });
});

describe('private payments', () => {
  const link = `corvane:${A}?ck=abcd`;
  const privateSync = {
    private: { ready: true, balance: 300000000n, pending: 0n, assets: [], falseEnvelopes: [] },
  } as Partial<SyncResult>;

  it('starts in Pay privately from a link, clears the recipient when the mode changes and pays the own address on unshield', async () => {
    const f = fake(
      {
        privateAssets: async () => [],
        confidentialReceive: () => ({ uri: `corvane:${MINE}?ck=ffff`, address: MINE }),
        prepareConfidential: async (o: unknown) => {
          f.calls.push(['prepareConfidential', o]);
          return f.prepared('confidential', {
            confidential: {
              mode: 'unshield',
              amount: 100000000n,
              decimals: 8,
              ticker: 'CRVN',
              to: MINE,
              hiddenChange: 200000000n,
              auditor: false,
              fee: 9000n,
              size: 20480,
            },
          });
        },
      },
      privateSync,
    );
    await show(f.wallet, (go) => <Private to={link} amount="1" go={go} />);
    expect(button('Pay privately').getAttribute('aria-pressed')).toBe('true');
    expect(field('Their private receive link').value).toBe(link);
    expect(field('Amount (CRVN)').value).toBe('1');
    await click(button('Make private'));
    await click(button('Pay privately'));
    expect(field('Their private receive link').value).toBe('');
    await click(button('Make public'));
    expect((field('To address') as HTMLInputElement).placeholder).toBe(MINE);
    await click(button('Review'));
    expect(f.calls.find((c) => c[0] === 'prepareConfidential')?.[1]).toEqual({
      mode: 'unshield',
      amount: '1',
      asset: NATIVE_ASSET_HEX,
      to: MINE,
    });
    expect(text()).toContain('Private change back to you: 2 CRVN');
    expect(text()).toContain('Network fee 0.00009 CRVN (20 kB: private payments carry a proof)');
    await click(button('Confirm'));
    expect(names(f.calls)).toContain('confirmSend');
    expect(text()).toContain('Sent. It shows in your private balance and activity once it is in a block.');
    expect(field('Amount (CRVN)').value).toBe('');
  });

  it('asks for the set-up first and counts payments with false amounts', async () => {
    const f = fake(
      { privateAssets: async () => [], prepareConfidentialTicket: async () => f.prepared('confidential-setup') },
      {
        private: { ready: false, balance: 0n, pending: 0n, assets: [], falseEnvelopes: [{ txid: TX, index: 0 }] },
      } as Partial<SyncResult>,
    );
    await show(f.wallet, (go) => <Private go={go} />);
    expect(text()).toContain(
      '1 payment to you came with a false amount and could not be counted. Ask the sender to pay again.',
    );
    expect(() => button('Pay privately')).toThrow();
    await click(button('Set up'));
    expect(document.querySelector('h2')?.textContent).toBe('Set up private payments');
    expect(text()).toContain('A small coin (0.004 CRVN) that pays the fee of your first private payment.');
  });
});
