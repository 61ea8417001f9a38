import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startPayService, type MerchantInvoice, type PayService } from '../../../testing/payments/pay-service.js';
import { verifyMessageSignature } from '../../sdk/src/signed-message.js';
import { parsePaymentRequest, verifyCheckout, type OnchainRequest } from '../src/send/payment-request.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const PASSWORD = 'correct horse battery';
const COIN = 'cd'.repeat(32);

let wallet: Wallet;
let address: string;
let pay: PayService;

beforeAll(async () => {
  const o = walletOptions();
  wallet = await Wallet.open(o);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  address = wallet.receiveAddress();
  pay = await startPayService({ network: 'regtest' });
});
afterAll(() => pay.close());

describe('payment requests', () => {
  it.each([
    ['a bare address', () => address, {}],
    ['the scheme in capitals', () => `CORVANE:${address}?amount=0.5`, { amount: '0.5' }],
    [
      'a ticker and a network',
      () => `corvane:${address}?asset=USDX&network=regtest`,
      { asset: 'USDX', network: 'regtest' },
    ],
    ['an asset id in capitals', () => `corvane:${address}?asset=${COIN.toUpperCase()}`, { asset: COIN }],
    [
      'a checkout link',
      () => `corvane:${address}?amount=1&checkout=${encodeURIComponent('https://p.example/i/x1')}`,
      { checkout: 'https://p.example/i/x1' },
    ],
  ])('reads %s', (_n, text, expected) => {
    expect(parsePaymentRequest(text(), 'regtest')).toMatchObject({ type: 'onchain', address, ...expected });
  });

  it('takes an instant invoice as it is', () => {
    expect(parsePaymentRequest('  DUVUVEVOVO:abc ', 'regtest')).toEqual({ type: 'instant', raw: 'DUVUVEVOVO:abc' });
  });

  it.each([
    ['an address of another network', () => `corvane:${address}`, 'testnet', 'payment address is not valid on testnet'],
    [
      'a repeated amount, even the same',
      () => `corvane:${address}?amount=1&amount=1`,
      'regtest',
      'duplicate payment parameter: amount',
    ],
    ['a repeated ck', () => `corvane:${address}?ck=a&ck=a`, 'regtest', 'duplicate payment parameter: ck'],
    [
      'another network named',
      () => `corvane:${address}?network=mainnet`,
      'regtest',
      'payment request is for mainnet, wallet is on regtest',
    ],
    ['0.0', () => `corvane:${address}?amount=0.0`, 'regtest', 'payment amount must be a positive decimal'],
    ['00.5', () => `corvane:${address}?amount=00.5`, 'regtest', 'payment amount must be a positive decimal'],
    ['1e5', () => `corvane:${address}?amount=1e5`, 'regtest', 'payment amount must be a positive decimal'],
    [
      'a one-letter ticker',
      () => `corvane:${address}?asset=U`,
      'regtest',
      'payment asset must be a ticker or 32-byte asset id',
    ],
    [
      'a bad receive key',
      () => `corvane:${address}?ck=${'A'.repeat(1578)}`,
      'regtest',
      'payment request has an invalid receive key',
    ],
  ])('refuses %s', (_n, text, network, message) => {
    expect(() => parsePaymentRequest(text(), network as 'regtest')).toThrow(message);
  });

  it('reads 4,096 characters and refuses 4,097', () => {
    const pad = (n: number) => `corvane:${address}?x=${'a'.repeat(n - address.length - 11)}`;
    expect(pad(4096)).toHaveLength(4096);
    expect(parsePaymentRequest(pad(4096), 'regtest')).toMatchObject({ address });
    expect(() => parsePaymentRequest(pad(4097), 'regtest')).toThrow('payment request is too long');
  });
});

describe('checkout verification against the local payment service', () => {
  const request = (checkout: string, extra: Partial<OnchainRequest> = {}): OnchainRequest => ({
    type: 'onchain',
    raw: '',
    address,
    amount: '10.5',
    network: 'regtest',
    checkout,
    ...extra,
  });
  const invoice = (fields: Partial<MerchantInvoice> = {}) =>
    pay.addInvoice({ address, amount_remaining: '10.500', ...fields }).checkout;
  const usdx = (id = COIN) => ({ id, ticker: 'USDX', currency: 'USD' });
  const resolveTicker = (t: string) => (t === 'USDX' ? COIN : undefined);

  it('answers nothing without a checkout link', async () => {
    expect(await verifyCheckout(request('', { checkout: undefined }) as OnchainRequest)).toBeUndefined();
  });

  it.each([
    ['the native coin with no asset named', {}, {}],
    ['the native coin by ticker', {}, { asset: 'CRVN' }],
    ['an issued coin by ticker', { asset: usdx() }, { asset: 'USDX' }],
    ['an issued coin by id', { asset: usdx() }, { asset: COIN }],
    ['a trailing point', { amount_remaining: '10.50' }, { amount: '10.5' }],
    ['a partly paid invoice', { status: 'partial' }, {}],
  ])('accepts %s', async (_n, inv, req) => {
    await expect(verifyCheckout(request(invoice(inv), req), { resolveTicker })).resolves.toMatchObject({
      source: pay.url,
    });
  });

  it.each([
    ['another amount', {}, { amount: '10.51' }, 'Invoice terms changed; reopen checkout before paying'],
    ['no amount in the request', {}, { amount: undefined }, 'Invoice terms changed; reopen checkout before paying'],
    ['another address', { address: 'x' }, {}, 'Invoice terms changed; reopen checkout before paying'],
    ['another network', { network: 'testnet' }, {}, 'Invoice terms changed; reopen checkout before paying'],
    ['another coin than the native one', { asset: usdx() }, {}, 'Invoice terms changed; reopen checkout before paying'],
    [
      'a ticker of another coin',
      { asset: usdx('ef'.repeat(32)) },
      { asset: 'USDX' },
      'Invoice terms changed; reopen checkout before paying',
    ],
    [
      'a ticker the wallet does not know',
      { asset: usdx() },
      { asset: 'ZZZ' },
      'Invoice terms changed; reopen checkout before paying',
    ],
    [
      'an expired invoice',
      { expires_at: new Date(Date.now() - 1000).toISOString() },
      {},
      'This invoice has expired or no longer accepts payment',
    ],
    ['a paid invoice', { status: 'paid' }, {}, 'This invoice has expired or no longer accepts payment'],
    ['no store name', { store: {} as MerchantInvoice['store'] }, {}, 'Invalid merchant invoice'],
  ])('refuses %s', async (_n, inv, req, message) => {
    await expect(verifyCheckout(request(invoice(inv), req), { resolveTicker })).rejects.toThrow(message);
  });

  it("keeps the sponsor offer only on the checkout's own path", async () => {
    const ok = invoice();
    const id = ok.split('/i/')[1]!;
    pay.invoices.get(id)!.fee_sponsor = { offer_url: `${pay.url}/public/v1/invoices/${id}/sponsor` };
    const info = await verifyCheckout(request(ok));
    expect(info).toMatchObject({
      feeSponsorUrl: `${pay.url}/public/v1/invoices/${id}/sponsor`,
      merchant: 'Test store',
      freezable: false,
    });
    for (const offer of [
      `https://evil.example/public/v1/invoices/${id}/sponsor`,
      `${pay.url}/public/v1/invoices/other/sponsor`,
      `${pay.url}/public/v1/invoices/${id}/sponsor?x=1`,
    ]) {
      pay.invoices.get(id)!.fee_sponsor = { offer_url: offer };
      expect(await verifyCheckout(request(ok))).not.toHaveProperty('feeSponsorUrl');
    }
  });

  it.each([
    ['a query', (u: string) => `${u}?x=1`],
    ['a fragment', (u: string) => `${u}#x`],
    ['credentials', (u: string) => u.replace('http://', 'http://me:pw@')],
    ['another path', (u: string) => u.replace('/i/', '/x/')],
    ['plain http to another host', () => 'http://pay.example/i/abc'],
  ])('refuses a checkout link with %s', async (_n, change) => {
    await expect(verifyCheckout(request(change(invoice())))).rejects.toThrow(
      'This checkout origin is not trusted by the wallet',
    );
  });

  it('allows plain http to this computer on regtest only, and https only from trusted origins', async () => {
    await expect(verifyCheckout(request(invoice(), { network: 'testnet' }))).rejects.toThrow(
      'This checkout origin is not trusted by the wallet',
    );
    const seen: string[] = [];
    const fetch = async (url: string) => {
      seen.push(url);
      return new Response(JSON.stringify({}), { status: 200 });
    };
    await expect(verifyCheckout(request('https://pay.example/i/a1'), { fetch })).rejects.toThrow('not trusted');
    await expect(
      verifyCheckout(request('https://pay.example/i/a1'), { fetch, trustedOrigins: ['https://pay.example/'] }),
    ).rejects.toThrow('This invoice has expired');
    expect(seen).toEqual(['https://pay.example/public/v1/invoices/a1']);
  });

  it('does not follow a redirect and refuses oversized answers', async () => {
    const moved = invoice();
    pay.redirects.set(moved.split('/i/')[1]!, `${pay.url}/public/v1/invoices/${invoice().split('/i/')[1]}`);
    await expect(verifyCheckout(request(moved))).rejects.toThrow('Could not verify the merchant invoice');
    const big = invoice({ padding: 'x'.repeat(128_001) });
    await expect(verifyCheckout(request(big))).rejects.toThrow('Invoice response is too large');
    await expect(verifyCheckout(request(`${pay.url}/i/unknown`))).rejects.toThrow(
      'Could not verify the merchant invoice',
    );
  });
});

describe('signed messages and permissions', () => {
  it('signs for one origin only, with the first receive key', () => {
    const s = wallet.signMessage('https://shop.example', 'hello');
    expect(s.address).toBe(address);
    expect(verifyMessageSignature(s.publicKey, 'https://shop.example', 'hello', s.signature)).toBe(true);
    expect(verifyMessageSignature(s.publicKey, 'https://other.example', 'hello', s.signature)).toBe(false);
    expect(() => wallet.signMessage('x', 'a'.repeat(65_537))).toThrow('message too long');
    expect(() => wallet.signMessage('x', 'a', { account: 7 })).toThrow(
      expect.objectContaining({ code: 'unknown-account' }),
    );
  });

  it.each([
    ['corvane-xswap', false],
    ['corvane-market', false],
    ['Corvane-anything', false],
    ['corvane-', false],
    ['corvane', true],
    ['https://corvane-xswap.example', true],
    ['my-corvane-app', true],
  ])('origin %j may be signed for: %s', (origin, allowed) => {
    const run = () => wallet.signMessage(origin, 'offer');
    if (allowed) expect(run).not.toThrow();
    else expect(run).toThrow('is reserved');
  });

  it('keeps the first grant time, refuses unknown accounts and revokes', async () => {
    const clock = wallet.ctx.scheduler as unknown as { jump(ms: number): void };
    await wallet.setPermission('https://a.example', [0, 0]);
    const first = wallet.permissions()[0]!;
    expect(first.accounts).toEqual([0]);
    clock.jump(5000);
    await wallet.setPermission('https://a.example', [0]);
    const again = wallet.permissions()[0]!;
    expect(again.grantedAt).toBe(first.grantedAt);
    expect(again.lastUsed).toBe(first.lastUsed + 5000);
    await expect(wallet.setPermission('https://b.example', [3])).rejects.toMatchObject({ code: 'unknown-account' });
    clock.jump(1000);
    await wallet.touchPermission('https://a.example');
    await wallet.touchPermission('https://never.example');
    expect(wallet.permissions()).toEqual([{ ...again, lastUsed: again.lastUsed + 1000 }]);
    await wallet.revokePermission('https://a.example');
    expect(wallet.permissions()).toEqual([]);
  });
});
