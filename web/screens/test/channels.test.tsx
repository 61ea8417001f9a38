// @vitest-environment happy-dom
import { act, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ChannelDaemon } from '../../../testing/payments/channeld';
import { invoiceUr, NATIVE_ASSET_HEX } from '../../engine/src/index';
import { InstantPayments, type Every } from '../src/hosted/channels';
import { amountShown, historyLine, parseCrvn, statusText, tokenRow } from '../src/hosted/channels-rules';
import { WalletProvider } from '../src/app/providers';
import type { ChannelBalance, ChannelsApi, InstantActivity, InstantQuote } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, render, settle, text, type } from './dom';
import { walletBase, asWallet } from './fake-wallet';

const PAYEE = 'ab'.repeat(32);
const HASH = 'cd'.repeat(32);
const CHANNEL = '12'.repeat(32);
const OTHER_CHANNEL = '34'.repeat(32);

type Call = [string, ...unknown[]];

function quoteOf(
  over: Partial<InstantQuote['preview']> & { fee?: bigint | undefined; routeError?: string } = {},
): InstantQuote {
  const { fee, routeError, ...preview } = { fee: 10n as bigint | undefined, ...over };
  return {
    preview: {
      invoice: { amount: 2_500_000n, asset: NATIVE_ASSET_HEX, description: 'coffee', payee: PAYEE, paymentHash: HASH },
      amount: 2_500_000n,
      errors: [],
      warnings: [],
      expired: false,
      secondsLeft: 61,
      ...preview,
    },
    ...(fee !== undefined ? { fee } : {}),
    ...(routeError !== undefined ? { routeError } : {}),
  };
}

// The engine's connection object as the screen sees it, with every call logged.
class FakeChannels implements ChannelsApi {
  calls: Call[] = [];
  stored = true;
  connected = false;
  url: string | undefined = 'http://127.0.0.1:9737';
  rows: ChannelBalance[] = [{ asset: NATIVE_ASSET_HEX, spendable: 97_500_000n, inbound: 2_500_000n, channels: 1 }];
  alias = 'mine';
  list: Record<string, unknown>[] = [];
  tokens: unknown[] = [];
  history: InstantActivity[] = [];
  fail: Record<string, Error> = {};
  quotes: (invoice: string, amount?: bigint) => InstantQuote = () => quoteOf();
  payAnswer: unknown = { status: 'succeeded', amount: '2500000', fee: '10', preimage: 'ee'.repeat(32) };
  status = 'open';
  made: { invoice: string; ur: ReturnType<typeof invoiceUr> } | undefined;

  private log(name: string, ...args: unknown[]) {
    this.calls.push([name, ...args]);
    const f = this.fail[name];
    if (f) throw f;
  }
  names = () => this.calls.map((c) => c[0]);
  async load() {
    this.log('load');
    this.connected = this.stored;
    return this.stored;
  }
  async connect(url: string, token: string) {
    this.log('connect', url, token);
    this.connected = true;
    this.url = url;
    return { nodeId: '', alias: this.alias };
  }
  async disconnect() {
    this.log('disconnect');
    this.connected = false;
  }
  async balances() {
    this.log('balances');
    return this.rows;
  }
  async info() {
    this.log('info');
    return { alias: this.alias };
  }
  async quote(invoice: string, amount?: bigint) {
    this.log('quote', invoice, amount);
    return this.quotes(invoice, amount);
  }
  async pay(invoice: string, options?: { amount?: bigint }) {
    this.log('pay', invoice, options);
    return this.payAnswer;
  }
  async receive(options: { amount?: bigint; description?: string }) {
    this.log('receive', options);
    const d = new ChannelDaemon();
    const { invoice } = d.createInvoice({
      ...(options.amount !== undefined ? { amount: options.amount } : {}),
      description: options.description ?? '',
    });
    this.made = { invoice, ur: invoiceUr(invoice) };
    return this.made;
  }
  async invoiceStatus(hash: string) {
    this.log('invoiceStatus', hash);
    return { status: this.status };
  }
  async channels() {
    this.log('channels');
    return this.list;
  }
  async closeChannel(id: string, force?: boolean) {
    this.log('closeChannel', id, force);
    return {};
  }
  async openChannel(peer: string | undefined, address: string, capacity: bigint) {
    this.log('openChannel', peer, address, capacity);
    return {};
  }
  async activity() {
    this.log('activity');
    return this.history;
  }
  async appTokens() {
    this.log('appTokens');
    return this.tokens;
  }
  async pairWithPay(options?: { name?: string }) {
    this.log('pairWithPay', options);
    return { link: 'http://127.0.0.1:3010/dashboard?view=channels#connect=abc' };
  }
  async revokeAppToken(id: string) {
    this.log('revokeAppToken', id);
    this.tokens = this.tokens.filter((t) => (t as { id: string }).id !== id);
    return {};
  }
}

// Timers the test runs by hand.
class Timers {
  all: Array<{ run: () => void; ms: number; stopped: boolean }> = [];
  every: Every = (run, ms) => {
    const t = { run, ms, stopped: false };
    this.all.push(t);
    return () => {
      t.stopped = true;
    };
  };
  live = (ms: number) => this.all.filter((t) => t.ms === ms && !t.stopped);
  async fire(ms: number) {
    await act(async () => {
      for (const t of this.live(ms)) t.run();
    });
    await settle();
  }
}

interface Setup {
  channels: FakeChannels;
  timers: Timers;
  asked: string[];
  opened: string[];
  answer: boolean;
  scan: ((text: string) => void) | undefined;
}

async function show(configure: (c: FakeChannels) => void = () => undefined, answer = true): Promise<Setup> {
  const channels = new FakeChannels();
  configure(channels);
  const s: Setup = { channels, timers: new Timers(), asked: [], opened: [], answer, scan: undefined };
  const wallet = asWallet({
    ...walletBase(),
    channels: () => channels,
  });
  const scanner = ({ onScan }: { onScan: (t: string) => void }): ReactNode => {
    s.scan = onScan;
    return <p>camera on</p>;
  };
  await render(
    <WalletProvider open={async () => wallet}>
      <InstantPayments
        ask={async (q) => {
          s.asked.push(q);
          return s.answer;
        }}
        open={async (url) => void s.opened.push(url)}
        every={s.timers.every}
        scanner={scanner}
        store={{ get: async () => undefined, set: async () => undefined, remove: async () => undefined }}
      />
    </WalletProvider>,
  );
  await settle();
  return s;
}

const tab = (name: string) =>
  click([...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === name)!);

beforeEach(() => {
  localStorage.clear();
  new BridgeDouble();
});
afterEach(() => cleanup());

describe('instant payments: connecting', () => {
  it('asks for an address and a token of at least 8 characters, and shows a refused connection', async () => {
    const s = await show((c) => {
      c.stored = false;
      c.fail.connect = new Error('channels: the channel node is on testnet, the wallet on regtest');
    });
    expect(text()).toContain('Connect your channel node');
    expect(text()).toContain('(CORVANE_CHANNELD_API_TOKEN)');
    expect(field('Node REST address').value).toBe('http://127.0.0.1:9737');
    expect((field('API token') as HTMLInputElement).type).toBe('password');
    await type(field('API token'), '1234567');
    expect(button('Connect').disabled).toBe(true);
    expect(text()).toContain('Too short for an API token: it has at least 8 characters.');
    await type(field('API token'), ' 12345678 ');
    expect(text()).not.toContain('Too short for an API token');
    await type(field('Node REST address'), '');
    expect(button('Connect').disabled).toBe(true);
    await type(field('Node REST address'), ' http://127.0.0.1:4000 ');
    await click(button('Connect'));
    expect(s.channels.calls).toContainEqual(['connect', 'http://127.0.0.1:4000', '12345678']);
    expect(text()).toContain('the channel node is on testnet, the wallet on regtest');
    delete s.channels.fail.connect;
    await click(button('Connect'));
    expect(text()).toContain('Channel node “mine”');
    expect(text()).toContain('http://127.0.0.1:4000');
  });

  it('shows what the channels can send and receive, refreshes every 10 s through failures, and disconnects', async () => {
    const s = await show();
    expect(text()).toContain('Channel node “mine”');
    expect(text()).toContain('Can send0.975 CRVN');
    expect(text()).toContain('Can receive0.025 CRVN');
    expect(text()).toContain('1 channel');
    expect(s.timers.live(10_000)).toHaveLength(1);
    s.channels.fail.balances = new Error('http-503: the node is starting');
    await s.timers.fire(10_000);
    expect(text()).toContain('the node is starting');
    delete s.channels.fail.balances;
    s.channels.rows = [];
    await s.timers.fire(10_000);
    expect(text()).not.toContain('the node is starting');
    expect(text()).toContain('No open channels yet. Open one under “Channels”.');
    await click(button('Disconnect'));
    expect(s.channels.names()).toContain('disconnect');
    expect(text()).toContain('Connect your channel node');
    expect(s.timers.live(10_000)).toHaveLength(0);
  });
});

describe('instant payments: paying', () => {
  it('shows what is paid, asks before it sends, and reports the proof of payment', async () => {
    const s = await show(undefined, false);
    expect(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('Pay');
    expect(button('Check invoice').disabled).toBe(true);
    await type(field('Invoice (duvuvevovo:…)'), ' duvuvevovo:abc ');
    await click(button('Check invoice'));
    expect(s.channels.calls).toContainEqual(['quote', 'duvuvevovo:abc', undefined]);
    const shown = text();
    for (const part of [
      'Pay0.025 CRVN',
      'Forcoffee',
      `To node${'ab'.repeat(6)}…${'ab'.repeat(6)}`,
      'Network fee0.0000001 CRVN',
      'Expiresin 2 min',
    ]) {
      expect(shown).toContain(part);
    }
    // Declined: nothing leaves.
    await click(button('Pay now'));
    expect(s.asked).toEqual([
      `Pay 0.025 CRVN to node ${'ab'.repeat(6)}…${'ab'.repeat(6)}? The network fee is 0.0000001 CRVN.`,
    ]);
    expect(s.channels.names()).not.toContain('pay');
    s.answer = true;
    const before = s.channels.names().filter((n) => n === 'balances').length;
    await click(button('Pay now'));
    // The quoted fee goes along as the most the node may pay.
    expect(s.channels.calls).toContainEqual(['pay', 'duvuvevovo:abc', { maxFee: 10n }]);
    expect(text()).toContain(`Paid 0.025 CRVN (fee 0.0000001 CRVN). Proof of payment: ${'ee'.repeat(32)}`);
    expect(s.channels.names().filter((n) => n === 'balances').length).toBe(before + 1);
  });

  it('lets the payer choose the amount and pays only the amount checked', async () => {
    const s = await show((c) => {
      c.quotes = (_i, amount) =>
        quoteOf({
          invoice: { asset: NATIVE_ASSET_HEX, description: '', payee: PAYEE, paymentHash: HASH },
          amount,
          errors: amount === undefined ? ['invoice has no amount: choose one'] : [],
          warnings: ['invoice has no description'],
        });
    });
    await type(field(/^Invoice/), 'duvuvevovo:open');
    await click(button('Check invoice'));
    expect(text()).toContain('For(no description)');
    expect(text()).toContain('invoice has no amount: choose one');
    expect(text()).toContain('invoice has no description');
    expect(button('Pay now').disabled).toBe(true);
    const amount = field('Amount (CRVN): the invoice lets you choose');
    await type(amount, '1.5');
    // Not checked yet: the shown terms are still the old ones.
    expect(button('Pay now').disabled).toBe(true);
    await act(async () => {
      amount.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    });
    await settle();
    expect(s.channels.calls).toContainEqual(['quote', 'duvuvevovo:open', 150_000_000n]);
    expect(text()).toContain('Pay1.5 CRVN');
    await click(button('Pay now'));
    expect(s.channels.calls).toContainEqual(['pay', 'duvuvevovo:open', { amount: 150_000_000n, maxFee: 10n }]);
  });

  it.each([
    [
      'a route error',
      { quote: quoteOf({ fee: undefined, routeError: 'no channel to the payee can carry this payment' }) },
      'Network feeno channel to the payee can carry this payment',
      true,
    ],
    [
      'an expired invoice',
      { quote: quoteOf({ expired: true, secondsLeft: 0, errors: ['invoice has expired'] }) },
      'Expiresexpired',
      true,
    ],
    ['a pending payment', { answer: { status: 'pending' } }, 'Still in flight: check Activity shortly.', false],
    [
      'a failed payment',
      { answer: { status: 'failed', error: 'peer offline' } },
      'Payment failed: peer offline',
      false,
    ],
    ['a failure without a reason', { answer: { status: 'failed' } }, 'Payment failed: no route', false],
  ])('%s', async (_n, given: { quote?: InstantQuote; answer?: unknown }, shows, payDisabled) => {
    await show((c) => {
      if (given.quote) c.quotes = () => given.quote!;
      if (given.answer) c.payAnswer = given.answer;
    });
    await type(field(/^Invoice/), 'duvuvevovo:x');
    await click(button('Check invoice'));
    expect(button('Pay now').disabled).toBe(payDisabled);
    if (!payDisabled) await click(button('Pay now'));
    expect(text()).toContain(shows);
  });

  it('forgets the checked terms once the invoice text changes, and shows a failed check', async () => {
    const s = await show();
    await type(field(/^Invoice/), 'duvuvevovo:first');
    await click(button('Check invoice'));
    expect(text()).toContain('Pay now');
    await type(field(/^Invoice/), 'duvuvevovo:second');
    expect(text()).not.toContain('Pay now');
    s.channels.fail.quote = new Error('decode-error: invoice is not base64url');
    await click(button('Check invoice'));
    expect(text()).toContain('invoice is not base64url');
    expect(text()).not.toContain('Pay now');
  });

  it('reads a scanned multi-part invoice only once all its parts have arrived', async () => {
    const s = await show();
    await click(button('Scan QR'));
    expect(text()).toContain('camera on');
    expect(button('Stop camera')).toBeTruthy();
    const { invoice } = new ChannelDaemon().createInvoice({ amount: 5n, description: 'tea' });
    const ur = invoiceUr(invoice);
    expect(ur.total).toBeGreaterThan(1);
    await act(async () => s.scan!('not a code at all'));
    for (let i = 1; i < ur.total; i++) await act(async () => s.scan!(ur.part(i)));
    expect(s.channels.names()).not.toContain('quote');
    expect(text()).toContain('camera on');
    for (let i = ur.total; !s.channels.names().includes('quote') && i < 4 * ur.total; i++)
      await act(async () => s.scan!(ur.part(i)));
    await settle();
    expect(s.channels.calls).toContainEqual(['quote', invoice, undefined]);
    expect(field(/^Invoice/).value).toBe(invoice);
    expect(text()).not.toContain('camera on');
    // A plain invoice text is taken as it is.
    await click(button('Scan QR'));
    await act(async () => s.scan!('duvuvevovo:plain'));
    await settle();
    expect(s.channels.calls).toContainEqual(['quote', 'duvuvevovo:plain', undefined]);
  });
});

describe('instant payments: receiving', () => {
  it('refuses nine decimals, shows the invoice as an animated code and tells when it is paid', async () => {
    const s = await show();
    await tab('Receive');
    const amount = field('Amount (CRVN, empty = payer chooses)');
    await type(amount, '0.123456789');
    expect(text()).toContain('Use up to 8 decimals');
    expect(button('Create invoice').disabled).toBe(true);
    await type(amount, '0.5');
    expect(text()).not.toContain('Use up to 8 decimals');
    await type(field('Description (shown to the payer)'), 'tea');
    await click(button('Create invoice'));
    expect(s.channels.calls).toContainEqual(['receive', { amount: 50_000_000n, description: 'tea' }]);
    expect(document.querySelector('svg[aria-label="Animated QR code of the invoice"]')).not.toBeNull();
    expect(text()).toContain('Scan with a Corvane wallet, or copy the invoice. Waiting for payment…');
    // Kept while another tab is looked at.
    await tab('Pay');
    await tab('Receive');
    expect(text()).toContain('Waiting for payment…');
    await s.timers.fire(2_000);
    expect(text()).toContain('Waiting for payment…');
    s.channels.status = 'settled';
    await s.timers.fire(2_000);
    expect(text()).toContain('Received 0.5 CRVN.');
    expect(s.timers.live(2_000)).toHaveLength(0);
    expect(button('Copy invoice')).toBeTruthy();
    await click(button('New invoice'));
    expect(text()).toContain('Create invoice');
  });

  it('says "the payment" for an invoice without an amount, and shows a refused invoice', async () => {
    const s = await show();
    await tab('Receive');
    s.channels.fail.receive = new Error('http-403: the token’s scope does not allow it');
    await click(button('Create invoice'));
    expect(text()).toContain('the token’s scope does not allow it');
    delete s.channels.fail.receive;
    await click(button('Create invoice'));
    expect(s.channels.calls).toContainEqual(['receive', { description: '' }]);
    s.channels.status = 'settled';
    await s.timers.fire(2_000);
    expect(text()).toContain('Received the payment.');
  });
});

describe('instant payments: channels', () => {
  const channelList = (status: string, id = CHANNEL, extra: Record<string, unknown> = {}) => ({
    channel_id: id,
    public: true,
    status,
    asset: NATIVE_ASSET_HEX,
    local_balance: 97_500_000n,
    remote_balance: 2_500_000n,
    to_self_delay: 144,
    ...extra,
  });
  const closeOf = (id: string) => button(`Close channel ${id.slice(0, 6)}…${id.slice(-6)}`);

  it('lists the channels and asks three ways before closing an active one', async () => {
    const s = await show((c) => {
      c.list = [channelList('active'), channelList('shutting_down', OTHER_CHANNEL, { public: false })];
    });
    await tab('Channels');
    const rows = [...document.querySelectorAll('tbody tr')].map((r) => r.textContent);
    expect(rows[0]).toBe(`${'12'.repeat(3)}…${'12'.repeat(3)} · public` + 'active0.975 CRVN0.025 CRVNClose');
    expect(rows[1]).toBe(`${'34'.repeat(3)}…${'34'.repeat(3)} · private` + 'shutting down0.975 CRVN0.025 CRVN');
    for (const [choice, force] of [
      ['Keep open', undefined],
      ['Force-close', true],
      ['Close cooperatively', false],
    ] as const) {
      s.channels.calls = [];
      await click(closeOf(CHANNEL));
      expect(text()).toContain('A force-close needs no peer, but your funds then wait 144 blocks.');
      await click(button(choice));
      expect(text()).not.toContain('A force-close needs no peer');
      expect(s.channels.calls.filter((c) => c[0] === 'closeChannel')).toEqual(
        force === undefined ? [] : [['closeChannel', CHANNEL, force]],
      );
      if (force !== undefined) expect(s.channels.names()).toContain('channels');
    }
    expect(s.asked).toEqual([]);
  });

  it('asks before force-closing a channel in funding, and keeps it on no', async () => {
    const s = await show((c) => {
      c.list = [channelList('funding', CHANNEL, { to_self_delay: 1 })];
    }, false);
    await tab('Channels');
    await click(closeOf(CHANNEL));
    expect(s.asked).toHaveLength(1);
    expect(s.asked[0]).toContain(
      'It is still being funded and cannot be closed cooperatively; your funds then wait 1 block.',
    );
    expect(s.asked[0]).toContain('Cancel keeps it open.');
    expect(s.channels.names()).not.toContain('closeChannel');
    s.answer = true;
    s.channels.fail.closeChannel = new Error('channels: the peer is gone');
    await click(closeOf(CHANNEL));
    expect(s.channels.calls).toContainEqual(['closeChannel', CHANNEL, true]);
    expect(text()).toContain('the peer is gone');
  });

  it('opens a channel only with a peer address and a valid capacity', async () => {
    const s = await show();
    await tab('Channels');
    expect(text()).toContain(
      'The channel is funded from the node’s own on-chain wallet and is usable after a few confirmations.',
    );
    const open = () => button('Open channel');
    expect(open().disabled).toBe(true);
    await type(field('Peer address (host:port)'), ' 10.0.0.2:9735 ');
    await type(field('Capacity (CRVN)'), '0');
    expect(open().disabled).toBe(true);
    await type(field('Capacity (CRVN)'), '0.123456789');
    expect(open().disabled).toBe(true);
    await type(field('Capacity (CRVN)'), '2.5');
    await click(open());
    expect(s.channels.calls).toContainEqual(['openChannel', undefined, '10.0.0.2:9735', 250_000_000n]);
    await type(field('Peer address (host:port)'), 'peer:1');
    await type(field('Peer node id (optional, verified)'), ` ${PAYEE} `);
    await type(field('Capacity (CRVN)'), '1');
    await click(open());
    expect(s.channels.calls).toContainEqual(['openChannel', PAYEE, 'peer:1', 100_000_000n]);
  });
});

describe('instant payments: apps and history', () => {
  it('connects the payment service with a receive-only token and revokes only on yes', async () => {
    const s = await show((c) => {
      c.tokens = [];
    }, false);
    expect(text()).toContain('No app has access yet.');
    expect(text()).toContain('can never send your money, open or close channels.');
    await type(field('Store name (optional)'), ' Corner Shop ');
    s.channels.tokens = [
      {
        id: 'tok-1',
        name: 'Corvane Pay — Corner Shop',
        scope: ['receive'],
        created_at: 1_700_000_000,
        last_used_at: null,
      },
    ];
    await click(button('Connect to Corvane Pay'));
    expect(s.channels.calls).toContainEqual(['pairWithPay', { name: 'Corvane Pay — Corner Shop' }]);
    expect(s.opened).toEqual(['http://127.0.0.1:3010/dashboard?view=channels#connect=abc']);
    expect(text()).toContain(
      'Corvane Pay opened in your browser with a receive-only token. Sign in there and choose “Verify and connect”.',
    );
    expect(text()).toContain(
      `Corvane Pay — Corner Shop Receive only · added ${new Date(1_700_000_000_000).toLocaleDateString()} · not used yet`,
    );
    await click(button('Revoke Corvane Pay — Corner Shop'));
    expect(s.asked).toEqual(['Revoke “Corvane Pay — Corner Shop”? It stops working at once.']);
    expect(s.channels.names()).not.toContain('revokeAppToken');
    expect(text()).toContain('Corvane Pay — Corner Shop');
    s.answer = true;
    await click(button('Revoke Corvane Pay — Corner Shop'));
    expect(s.channels.calls).toContainEqual(['revokeAppToken', 'tok-1']);
    expect(text()).toContain('No app has access yet.');
  });

  it('shows a failed pairing where it happened', async () => {
    const s = await show((c) => {
      c.fail.pairWithPay = new Error('channels: Corvane Pay is not available on this network yet');
    });
    await click(button('Connect to Corvane Pay'));
    expect(text()).toContain('Corvane Pay is not available on this network yet');
    expect(s.opened).toEqual([]);
  });

  it('lists sent and received instant payments', async () => {
    const at = 1_700_000_000;
    await show((c) => {
      c.history = [
        { kind: 'received', at, invoice: { hash: 'h1', asset: NATIVE_ASSET_HEX, received: '700', description: 'tea' } },
        {
          kind: 'sent',
          at,
          payment: { hash: 'h2', asset: NATIVE_ASSET_HEX, amount: '2500000', fee: '10', status: 'succeeded' },
        },
        { kind: 'sent', at, payment: { hash: 'h3', amount: '5', status: 'pending' } },
      ];
    });
    await tab('Activity');
    const rows = [...document.querySelectorAll('.instant-history li')].map((r) => r.textContent);
    const when = new Date(at * 1000).toLocaleString();
    expect(rows).toEqual([
      `${when}+0.000007 CRVNtea`,
      `${when}\u22120.025 CRVNfee 0.0000001 CRVN`,
      `${when}\u22120.00000005 CRVN (pending)fee —`,
    ]);
  });

  it('says when there is no history yet', async () => {
    await show();
    await tab('Activity');
    expect(text()).toContain('No instant payments yet.');
  });
});

describe('instant payment texts', () => {
  it.each([
    ['1', 100_000_000n],
    ['0.00000001', 1n],
    ['12.5', 1_250_000_000n],
    ['1.', undefined],
    ['.5', undefined],
    ['1.123456789', undefined],
    ['1e3', undefined],
    ['-1', undefined],
    ['', undefined],
  ])('%j is %s units', (typed, units) => {
    expect(parseCrvn(typed)).toBe(units);
  });

  it('names amounts, statuses, tokens and history', () => {
    expect(amountShown(1_234_500_000_000n)).toBe('12,345 CRVN');
    expect(amountShown(42n, 'AB'.repeat(32))).toBe(`42 units of ${'ab'.repeat(3)}…${'ab'.repeat(3)}`);
    expect(statusText('shutting_down')).toBe('shutting down');
    expect(statusText('awaiting_close_sig')).toBe('awaiting close_sig');
    expect(tokenRow({ id: 'a', name: 'x', scope: 'read', last_used_at: 1_700_000_000 }).line).toBe(
      `Read only · last used ${new Date(1_700_000_000_000).toLocaleDateString()}`,
    );
    // A full-access token is not passed off as read-only.
    expect(tokenRow({ id: 'admin', name: 'admin', scope: ['admin'] }).line).toBe('admin · not used yet');
    expect(historyLine({ kind: 'sent', at: 0, payment: { amount: 'lots' } }, 0).amount).toBe('\u2212—');
  });
});
