// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { Receive } from '../src/money/receive';
import type { SendMode } from '../src/app/sections';
import { Send } from '../src/money/send';
import type { PreparedTx, SyncResult, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, settle, text, type, until } from './dom';
import { renderInWallet, walletBase, type Calls, asWallet, type FakeWallet } from './fake-wallet';
import { balance, previewOf } from './fixtures';

const GOLD = 'aa'.repeat(32);
const SHOP = lockToAddress(makeLock(1, new Uint8Array(33).fill(4).fill(1, 0, 1)), 'regtest');
const ARBITER = lockToAddress(makeLock(1, new Uint8Array(33).fill(5).fill(1, 0, 1)), 'regtest');

const preview = (fee = 2000n) =>
  previewOf({
    fee,
    assets: [{ asset: NATIVE_ASSET_HEX, net: -252000n }],
    inputs: [{ index: 0 }],
    recipients: [{ index: 0, asset: NATIVE_ASSET_HEX, amount: 250000n, lockKind: 'key', address: SHOP }],
  });

// The merchant's payment service behind the HTTP plugin: one invoice,
// answered as each test sets it.
const origin = 'http://127.0.0.1:28090';
let invoice: Record<string, unknown> = {};
let asked = 0;

function paymentService(b: BridgeDouble) {
  const urls = new Map<number, string>();
  const bodies = new Map<number, number[][]>();
  let next = 1;
  b.on('plugin:http|fetch', (a) => {
    const rid = next++;
    urls.set(rid, (a.clientConfig as { url: string }).url);
    return rid;
  })
    .on('plugin:http|fetch_send', (a) => {
      const rid = Number(a.rid);
      const url = urls.get(rid)!;
      const found = url === `${origin}/public/v1/invoices/inv1`;
      if (found) asked++;
      bodies.set(rid, found ? [[...new TextEncoder().encode(JSON.stringify(invoice)), 0], [1]] : [[1]]);
      return {
        status: found ? 200 : 404,
        statusText: found ? 'OK' : 'Not Found',
        url,
        headers: [['content-type', 'application/json']],
        rid,
      };
    })
    .on('plugin:http|fetch_read_body', (a) => bodies.get(Number(a.rid))?.shift() ?? [1])
    .on('plugin:http|fetch_cancel', () => null)
    .on('plugin:http|fetch_cancel_body', () => null);
}

function openInvoice(extra: Record<string, unknown> = {}) {
  return {
    status: 'open',
    expires_at: new Date(Date.now() + 3_600_000).toISOString(),
    network: 'regtest',
    address: SHOP,
    amount_remaining: '0.0025',
    asset: { id: NATIVE_ASSET_HEX, ticker: 'RCRVN' },
    store: { name: 'Corner Shop', verified_domain: 'corner.example' },
    ...extra,
  };
}

const checkoutLink = (amount = '0.0025', asset?: string) =>
  `corvane:${SHOP}?amount=${amount}${asset ? `&asset=${asset}` : ''}&checkout=${encodeURIComponent(`${origin}/i/inv1`)}`;

interface Fake {
  wallet: WalletApi;
  calls: Calls;
}

function fake(sync: Partial<SyncResult> = {}, extra: FakeWallet = {}): Fake {
  const calls: Fake['calls'] = [];
  let n = 0;
  const prepared = (kind: string, fee?: bigint): PreparedTx => ({ id: `p${++n}`, kind, preview: preview(fee) });
  const result: SyncResult = {
    tipHeight: 100,
    syncedAt: 1,
    balances: [balance(NATIVE_ASSET_HEX, { total: 500000n, spendable: 500000n })],
    activity: [],
    ...sync,
  };
  const wallet = asWallet({
    ...walletBase(),
    receiveAddress: () => SHOP,
    lastSyncResult: () => result,
    sync: async () => result,
    prepareSend: async (o: unknown) => {
      calls.push(['prepareSend', o]);
      return prepared('send');
    },
    confirmSend: async (id: unknown) => {
      calls.push(['confirmSend', id]);
      return {
        txid: 'ef'.repeat(32),
        fee: calls.some((c) => c[0] === 'prepareSponsoredPayment' && c[2] === 'ok') ? 0n : 2000n,
      };
    },
    cancelPrepared: (id: unknown) => void calls.push(['cancelPrepared', id]),
    ...extra,
  });
  return { wallet, calls };
}

async function send(f: Fake, mode?: SendMode) {
  await renderInWallet(f.wallet, <Send mode={mode} go={() => undefined} />);
  await settle();
}

const names = (f: Fake) => f.calls.map((c) => c[0]);

beforeEach(() => {
  localStorage.clear();
  asked = 0;
  invoice = openInvoice();
  paymentService(new BridgeDouble());
});
afterEach(() => cleanup());

describe('checkout requests', () => {
  it('shows the verified merchant invoice and asks the service again before sending', async () => {
    const reviewed = openInvoice({ asset: { id: NATIVE_ASSET_HEX, ticker: 'RCRVN', freezable: true } });
    invoice = reviewed;
    const f = fake();
    await send(f, { request: checkoutLink() });
    expect((field('To') as HTMLInputElement).value).toBe(SHOP);
    expect((field(/^Amount/) as HTMLInputElement).value).toBe('0.0025');
    // No buyer protection on a request.
    expect(text()).not.toContain('Buyer protection');
    await click(button('Review'));
    await until(() => text().includes('Merchant invoice'), 'the invoice');
    expect(text()).toContain('Pay Corner Shop');
    expect(text()).toContain('0.0025 RCRVN · regtest');
    expect(text()).toContain(`Asset: ${NATIVE_ASSET_HEX}`);
    expect(text()).toContain('Verified domain: corner.example');
    expect(text()).toContain('The issuer can freeze holdings.');
    expect(text()).not.toContain('reclaim');
    expect(f.calls.find((c) => c[0] === 'prepareSend')?.[1]).toMatchObject({
      to: SHOP,
      amount: '0.0025',
      recall: false,
    });
    expect(asked).toBe(1);

    // The merchant closed the invoice meanwhile: nothing is sent.
    invoice = openInvoice({ status: 'paid' });
    await click(button('Confirm and send'));
    await until(() => text().includes('This invoice has expired or no longer accepts payment'), 'the refusal');
    expect(names(f)).not.toContain('confirmSend');
    invoice = reviewed;
    await click(button('Confirm and send'));
    await until(() => text().includes('Payment sent'), 'the sent step');
    expect(asked).toBe(3);
  });

  it.each([
    ['renames itself', { store: { name: 'Other Shop', verified_domain: 'corner.example' } }],
    ['relabels its coin', { asset: { id: NATIVE_ASSET_HEX, ticker: 'TCRVN' } }],
  ])('sends nothing when the merchant %s between review and confirm', async (_n, change) => {
    const f = fake();
    await send(f, { request: checkoutLink() });
    await click(button('Review'));
    await until(() => text().includes('Pay Corner Shop'), 'the invoice');
    invoice = openInvoice(change);
    await click(button('Confirm and send'));
    await until(() => text().includes('Invoice terms changed; reopen checkout before paying'), 'the refusal');
    expect(names(f)).not.toContain('confirmSend');
    expect(asked).toBe(2);
  });

  it.each([
    ['a right-to-left override', '\u202elapyaP', 'shop\u202e.example', 'Pay lapyaP', 'Verified domain: shop.example'],
    [
      '5,000 characters',
      'S'.repeat(5000),
      'd'.repeat(5000),
      `Pay ${'S'.repeat(63)}…`,
      `Verified domain: ${'d'.repeat(63)}…`,
    ],
  ])('shows a merchant name and domain with %s as plain, bounded text', async (_n, name, domain, pay, shown) => {
    invoice = openInvoice({ store: { name, verified_domain: domain } });
    await send(fake(), { request: checkoutLink() });
    await click(button('Review'));
    await until(() => text().includes('Merchant invoice'), 'the invoice');
    expect(text()).toContain(pay);
    expect(text()).toContain(shown);
    expect(text()).not.toMatch(/[\u202e]|S{64}|d{64}/);
  });

  it('stops the review when the amount no longer matches the invoice', async () => {
    const f = fake();
    await send(f, { request: checkoutLink() });
    await type(field(/^Amount/), '0.003');
    await click(button('Review'));
    expect(text()).toContain('Invoice terms changed; reopen checkout before paying');
    expect(names(f)).not.toContain('prepareSend');
    expect(asked).toBe(0);
  });

  it('sends instant invoices to Instant payments', async () => {
    await send(fake(), { request: 'duvuvevovo:lnbc1' });
    expect(text()).toContain('Open instant invoices under Instant payments');
  });

  it.each([
    ['the sponsor pays', 'ok', 'Paid by Corner Shop'],
    ['the sponsor is busy', 'sponsor-unavailable', '0.00002 CRVN'],
  ])('pays a coin invoice the merchant sponsors: %s', async (_name, sponsor, feeText) => {
    invoice = openInvoice({
      amount_remaining: '3',
      asset: { id: GOLD, ticker: 'GOLD', clawback: true },
      fee_sponsor: { offer_url: `${origin}/public/v1/invoices/inv1/sponsor` },
    });
    const f = fake(
      {
        balances: [
          balance(NATIVE_ASSET_HEX, { spendable: 0n }),
          balance(GOLD, { ticker: 'GOLD', decimals: 0, total: 9n, spendable: 9n }),
        ],
      },
      {
        prepareSponsoredPayment: async (o: unknown) => {
          f.calls.push(['prepareSponsoredPayment', o, sponsor]);
          if (sponsor !== 'ok') throw Object.assign(new Error('sponsor-unavailable: busy'), { code: sponsor });
          return { id: 's1', kind: 'sponsored', preview: preview(1500n) };
        },
      },
    );
    await send(f, { request: checkoutLink('3', 'GOLD') });
    await until(() => (field(/^Amount/) as HTMLInputElement).value === '3', 'the request');
    await click(button('Review'));
    await until(() => text().includes('Merchant invoice'), 'the invoice');
    expect(text()).toContain('The issuer can reclaim coins after payment.');
    const call = f.calls.find((c) => c[0] === 'prepareSponsoredPayment')!;
    expect(call[1]).toMatchObject({
      offerUrl: `${origin}/public/v1/invoices/inv1/sponsor`,
      address: SHOP,
      amount: '3',
      asset: GOLD,
    });
    if (sponsor === 'ok') {
      expect(text()).toContain('Paid by Corner Shop · 0.000015 CRVN · not from your wallet');
      expect(names(f)).not.toContain('prepareSend');
    } else {
      expect(f.calls.find((c) => c[0] === 'prepareSend')?.[1]).toMatchObject({ asset: GOLD });
      expect(text()).not.toContain('not from your wallet');
    }
    await click(button('Confirm and send'));
    await until(() => text().includes('Payment sent'), 'the sent step');
    expect(text()).toContain(feeText);
  });
});

describe('buyer protection', () => {
  it('is offered only for the native coin without a mode, and names the days and arbiter', async () => {
    const f = fake(
      {
        balances: [
          balance(NATIVE_ASSET_HEX, { total: 500000n, spendable: 500000n }),
          balance(GOLD, { ticker: 'GOLD', decimals: 0, total: 9n, spendable: 9n }),
        ],
      },
      {
        prepareProtectedPayment: async (o: unknown) => {
          f.calls.push(['prepareProtectedPayment', o]);
          return { id: 'e1', kind: 'protected', preview: preview() };
        },
      },
    );
    await send(f);
    await click(button('GOLD'));
    expect(text()).not.toContain('Buyer protection');
    await click(button(/^R?CRVN$/));
    await click(document.querySelector('.checkbox input')!);
    await click(button('7 days'));
    await type(field('To'), SHOP);
    await type(field(/^Amount/), '0.0025');
    await type(field('Arbiter (optional)'), ARBITER);
    expect(text()).toContain('7 days, with arbiter');
    await click(button('Review'));
    await until(() => text().includes('Review and confirm'), 'the review');
    expect(f.calls.find((c) => c[0] === 'prepareProtectedPayment')?.[1]).toEqual({
      to: SHOP,
      amount: '0.0025',
      days: 7,
      arbiter: ARBITER,
    });
    expect(text()).toContain(
      'Buyer protection. The seller gets this payment after 7 days. Until then they can refund you, and the arbiter you named can have it returned to you if you dispute it. You alone cannot take it back.',
    );
    await click(button('Confirm and send'));
    await until(() => text().includes('Payment sent'), 'the sent step');
    expect(text()).toContain(
      'Buyer protection is on. The seller receives the money in 7 days, unless they refund you first.',
    );
    expect(button('Copy dispute code')).toBeDefined();
  });
});

describe('private receive', () => {
  it('shows the private link and its QR code only when asked', async () => {
    const uri = `corvane:${SHOP}?ck=abc`;
    const f = fake({ private: { balance: 0n } }, { confidentialReceive: () => ({ uri, address: SHOP }) });
    await renderInWallet(f.wallet, <Receive />);
    await settle();
    await click(button('Private amount'));
    expect(text()).toContain('Get paid without showing how much');
    expect(text()).toContain('a plain address is not enough for a private payment');
    expect(document.querySelector('svg.qr')).toBeNull();
    await click(button('Show QR code'));
    expect(document.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('QR code of your private receive link');
    expect(text()).toContain('Your private receive link');
    await click(button('Public'));
    expect(text()).toContain('Your address');
  });
});
