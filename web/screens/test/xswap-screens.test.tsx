// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { WalletApi, XswapDeal } from '../src/wallet-api';
import { CrossChainTab } from '../src/trade/xswap';
import { ethereumToSave, parseAmountText, priceText, stageLine, xswapAdapter } from '../src/trade/xswap-rules';
import { BridgeDouble, button, cleanup, click, field, settle, text, type, until } from './dom';
import { recorder, renderInWallet, walletBase, type Calls, asWallet } from './fake-wallet';

const ETH_TO = '0x52908400098527886E0F7030069857D2E4169EE7';

describe('amounts typed on the cross-chain screen', () => {
  it.each([
    ['1', 8, 100_000_000n],
    [' 0.5 ', 6, 500_000n],
    ['.25', 6, 250_000n],
    ['7.', 6, 7_000_000n],
    ['1.000000000000000001', 18, 1_000_000_000_000_000_001n],
    ['1.1234567', 6, 'enter an amount with at most 6 decimals'],
    ['1.123456789', 8, 'enter an amount with at most 8 decimals'],
    ['1,5', 8, 'enter an amount'],
    ['-1', 8, 'enter an amount'],
    ['.', 8, 'enter an amount'],
    ['1e3', 8, 'enter an amount'],
  ] as const)('%j with %d decimals', (input, d, want) => {
    if (typeof want === 'bigint') expect(parseAmountText(input, d)).toBe(want);
    else expect(() => parseAmountText(input, d)).toThrow(want);
  });

  it('prices read with six significant digits; a deal awaiting payment never shows its note', () => {
    expect([priceText('0.00123456789'), priceText(undefined), priceText('1234567.8')]).toEqual([
      '0.00123457',
      '—',
      '1,234,570',
    ]);
    expect(stageLine({ stage: 'awaiting_payment', note: 'pay 0.001 BTC' })).toBe('Your payment');
    expect(stageLine({ stage: 'done', note: 'CRVN claimed' })).toBe('Done · CRVN claimed');
    expect(ethereumToSave(' http://rpc ', '', '0xusdc')).toBeUndefined();
    expect(ethereumToSave('http://rpc', ' 0xh ', '')).toEqual({ rpc: 'http://rpc', htlc: '0xh', usdc: '' });
  });
});

interface Fake {
  wallet: WalletApi;
  calls: Calls;
  deals: XswapDeal[];
}

function fake(extra: Record<string, unknown> = {}): Fake {
  const calls: Fake['calls'] = [];
  const f: Fake = { calls, deals: [], wallet: undefined as unknown as WalletApi };
  const log = recorder(calls);
  f.wallet = asWallet({
    ...walletBase(),
    marketUrl: 'http://127.0.0.1:3000',
    bitcoinApi: 'http://esplora',
    ethereumConfig: { rpc: 'http://rpc', htlc: '0xhtlc', usdc: '0xusdc' },
    xswaps: () => f.deals,
    syncXswaps: log('sync', () => undefined),
    xswapPairs: log('pairs', () => [{ counter: 'BTC', last_price: '0.001', trades_24h: 3 }]),
    xswapBook: log('book', (counter) => [
      {
        id: `o-${String(counter)}`,
        side: 'sell',
        crvn_amount: '100000000',
        body: { counter_amount: '100000' },
        price: '0.001',
        mine: false,
      },
    ]),
    xswapOffer: log('offer', () => ({})),
    xswapTake: log('take', () => ({})),
    setEthereumConfig: log('setEthereum', () => undefined),
    xswapEthAccount: log('ethAccount', () => ({
      address: '0x1111111111111111111111111111111111111111',
      eth: 2_000_000_000_000_000_000n,
      usdc: 5_000_000n,
    })),
    xswapEthWithdraw: log('ethWithdraw', (o) => ({
      id: 'w1',
      ...(o as object),
      to: ETH_TO,
      from: '0x11',
      expiresAt: 0,
    })),
    xswapEthConfirmWithdraw: log('ethConfirm', () => '0xhash'),
    ...extra,
  });
  return f;
}

async function show(f: Fake) {
  await renderInWallet(f.wallet, <CrossChainTab adapter={xswapAdapter(f.wallet)} />);
  await settle();
}

const names = (f: Fake) => f.calls.map((c) => c[0]);

beforeEach(() => {
  localStorage.clear();
  new BridgeDouble();
});
afterEach(() => cleanup());

describe('the cross-chain tab', () => {
  it('says why a withdrawal failed, next to the offer that stays listed', async () => {
    const f = fake({
      xswapCancel: () => Promise.reject(new Error('the board did not answer')),
    });
    f.deals = [{ id: 'd2', role: 'seller', counter: 'BTC', crvn: '200000000', amount: '1', stage: 'listed' }];
    await show(f);
    await until(() => text().includes('Your cross-chain swaps'), 'the deals');
    await click(button('Withdraw'));
    await until(() => text().includes('the board did not answer'), 'the failure');
    expect(document.querySelector('[data-deal="d2"]')!.textContent).toContain('the board did not answer');
    expect(text()).toContain('Listed: waiting for a taker');
  });

  it('without a market URL shows only that', async () => {
    const f = fake({ marketUrl: '' });
    await show(f);
    expect(text()).toBe('No Corvane services URL is set for this network, so there is no market board.');
    expect(f.calls).toEqual([]);
  });

  it('refreshes the book for the counter chosen, and shows the pair', async () => {
    const f = fake();
    await show(f);
    await until(() => text().includes('Selling CRVN'), 'the book');
    expect(text()).toContain('Trades 24 h3');
    expect(f.calls.filter((c) => c[0] === 'book')).toEqual([['book', 'BTC']]);
    expect(names(f).slice(0, 3)).toEqual(['sync', 'pairs', 'book']);
    await click(button('USDC'));
    await until(() => text().includes('CRVN ↔ USDC'), 'the USDC header');
    await until(() => f.calls.some((c) => c[0] === 'book' && c[1] === 'USDC'), 'the USDC book');
    expect(text()).toContain('Ethereum swaps use the CorvaneHTLC contract');
    expect(text()).toContain('Trades 24 h0');
  });

  it('saving the Ethereum connection with an empty contract clears it', async () => {
    const f = fake({ ethereumConfig: undefined });
    await show(f);
    await click(button('ETH'));
    await until(() => text().includes('Ethereum connection not set'), 'the connection card');
    await type(field('JSON-RPC endpoint'), 'http://127.0.0.1:8545');
    await click(button('Save'));
    await until(() => f.calls.some((c) => c[0] === 'setEthereum'), 'the save');
    expect(f.calls.find((c) => c[0] === 'setEthereum')).toEqual(['setEthereum', undefined]);
    // No connection: the offer buttons stay off.
    await until(() => text().includes('Selling CRVN'), 'the book');
    expect(button('Buy').disabled).toBe(true);
    expect(button('List offer').disabled).toBe(true);
  });

  it('a USDC amount with seven decimals fails before anything is sent', async () => {
    const f = fake();
    await show(f);
    await click(button('USDC'));
    await until(() => text().includes('Your Ethereum swap account'), 'the account');
    await type(field('CRVN'), '1');
    await type(field('USDC'), '1.1234567');
    await click(button('List offer'));
    await until(() => text().includes('enter an amount with at most 6 decimals'), 'the error');
    expect(names(f)).not.toContain('offer');
  });

  it('sends out of the Ethereum account only after showing the amount, the coin and the whole address', async () => {
    const f = fake();
    await show(f);
    await click(button('ETH'));
    await until(() => text().includes('2 ETH · 5 USDC. Fund it'), 'the account');
    await click(button('ETH'));
    const sendOut = () => button('Send out');
    await type(field('amount'), '0.25');
    expect(sendOut().disabled).toBe(true);
    await type(field('to 0x…'), ` ${ETH_TO.toLowerCase()} `);
    // The chips' second "ETH" chooses the coin to send out.
    const ethChip = [...document.querySelectorAll('[aria-label="Coin to send out"] button')].find(
      (b) => b.textContent === 'ETH',
    )!;
    await click(ethChip);
    await click(sendOut());
    await until(() => text().includes('Confirm and send'), 'the confirmation');
    expect(f.calls.find((c) => c[0] === 'ethWithdraw')).toEqual([
      'ethWithdraw',
      { asset: 'ETH', to: ETH_TO.toLowerCase(), amount: 250_000_000_000_000_000n },
    ]);
    expect(text()).toContain(`Send 0.25 ETH to ${ETH_TO}`);
    expect(names(f)).not.toContain('ethConfirm');
    await click(button('Confirm and send'));
    await until(() => text().includes('Sent: 0xhash'), 'the send');
    expect(f.calls.find((c) => c[0] === 'ethConfirm')).toEqual(['ethConfirm', 'w1']);
    expect(f.calls.filter((c) => c[0] === 'ethAccount').length).toBeGreaterThan(1);
  });

  it('shows a BTC buyer where to pay, and takes a sell offer with a refund address', async () => {
    const f = fake();
    f.deals = [
      {
        id: 'd1',
        role: 'buyer',
        counter: 'BTC',
        crvn: '100000000',
        amount: '100000',
        stage: 'awaiting_payment',
        note: 'pay 0.001 BTC to bcrt1qhtlc from any Bitcoin wallet',
        btcHtlcAddress: 'bcrt1qhtlc',
        btcAddress: 'bcrt1qrefund',
        counterLocktime: 2_000_000_000,
      },
      { id: 'd2', role: 'seller', counter: 'BTC', crvn: '200000000', amount: '1', stage: 'listed' },
    ];
    await show(f);
    await until(() => text().includes('Your cross-chain swaps'), 'the deals');
    expect(text()).toContain('Buying 1 CRVN for 0.001 BTC');
    expect(text()).toContain('Your payment');
    expect(text()).not.toContain('Your payment · ');
    expect(text()).toContain('Send exactly 0.001 BTC to this address from any Bitcoin wallet.');
    expect(text()).toContain('the BTC comes back to bcrt1qrefund after');
    expect(document.querySelector('svg[aria-label="QR code of the Bitcoin payment"]')).not.toBeNull();
    expect(text()).toContain('Listed: waiting for a taker');

    await click(button('Buy'));
    const takeBtn = () => document.querySelector('.take-form button') as HTMLButtonElement;
    expect([takeBtn().textContent, takeBtn().disabled]).toEqual(['Buy CRVN', true]);
    await type(field('Your Bitcoin refund address (if the seller never claims)'), ' bcrt1qmine ');
    await click(takeBtn());
    await until(() => f.calls.some((c) => c[0] === 'take'), 'the take');
    expect(f.calls.find((c) => c[0] === 'take')).toEqual(['take', { offerId: 'o-BTC', btcAddress: 'bcrt1qmine' }]);
    await settle();
    expect(takeBtn()).toBeNull();
  });
});
