// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ChannelDaemon } from '../../../testing/payments/channeld.js';
import { NATIVE_ASSET_HEX } from '../../engine/src/index';
import {
  approvalAmountText,
  channelFigures,
  POLL_MS,
  backupWarning,
  signerBadge,
  StoreNode,
  STOP_LIMIT_MS,
  type Timers,
} from '../src/hosted/hosted';
import { WalletProvider } from '../src/app/providers';
import { routeLinks } from '../src/app/sections';
import type { PairedNode, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, render, settle, text, type, until } from './dom';
import { walletBase, asWallet, type FakeWallet } from './fake-wallet';

const NODE = 'ab'.repeat(32);
const OTHER = 'cd'.repeat(32);
const SEED = '11'.repeat(64);
const PAY = 'https://pay.corvane.example';
const pairingLink = (pay = PAY) =>
  `corvane://hosted-node?pay=${encodeURIComponent(pay)}&id=pr_12345678&secret=${'s'.repeat(20)}&store=Corner%20shop`;
const approvalLink = (node = NODE, extra = '') =>
  `corvane://hosted-approve?kind=spend&pay=${encodeURIComponent(PAY)}&node=${node}&asset=${NATIVE_ASSET_HEX}&amount=250000000&ticker=CRVN&ttl=900&purpose=top-up&store=Corner%20shop${extra}`;

// A clock the test moves: timers run when their time comes, not before.
class TestTimers implements Timers {
  t = 1_900_000_000_000;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; fn: () => void }>();
  setTimeout(fn: () => void, ms: number): unknown {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  }
  clearTimeout(h: unknown): void {
    this.timers.delete(h as number);
  }
  now(): number {
    return this.t;
  }
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, v]) => v.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      await act(async () => due[1].fn());
    }
    this.t = end;
    await settle();
  }
}

interface World {
  wallet: WalletApi;
  bridge: BridgeDouble;
  nodes: PairedNode[];
  calls: Array<[string, ...unknown[]]>;
  channels: () => Promise<unknown[]>;
  status: (nodeId: string) => unknown;
  emitChange: () => Promise<void>;
}

function world(extra: FakeWallet = {}): World {
  const handlers = new Map<string, Array<(p: unknown) => void>>();
  const w: World = {
    wallet: undefined as unknown as WalletApi,
    bridge: new BridgeDouble(),
    nodes: [],
    calls: [],
    channels: async () => [],
    status: () => ({ state: 'connected', error: null, retry_in_secs: null }),
    emitChange: async () => {
      await act(async () => {
        for (const h of handlers.get('change') ?? []) h({ reason: 'settings' });
      });
      await settle();
    },
  };
  const node = (id: string, storeName = 'Corner shop'): PairedNode => ({
    nodeId: id,
    signerUrl: `wss://node.example/${id.slice(0, 4)}`,
    storeName,
  });
  w.bridge.on('hosted_signer_status', (a) => w.status(String(a.nodeId)));
  w.bridge.on('hosted_signer_start', (a) => {
    w.calls.push(['start', a]);
    return { state: 'connecting', error: null, retry_in_secs: null };
  });
  w.bridge.on('hosted_signer_stop', (a) => {
    w.calls.push(['stop', a.nodeId]);
    return null;
  });
  w.wallet = asWallet({
    ...walletBase(),
    on: (event: string, h: (p: unknown) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), h]);
      return () =>
        handlers.set(
          event,
          (handlers.get(event) ?? []).filter((x) => x !== h),
        );
    },
    hostedNodes: () => w.nodes.map((n) => ({ ...n })),
    signerSeedHex: () => SEED,
    pairingWarning: () => undefined,
    acceptHostedPairing: async (p: unknown, o: unknown) => {
      w.calls.push(['accept', p, o]);
      const n = node(NODE);
      w.nodes = [n];
      return n;
    },
    approveHostedSpend: async (id: string, o: unknown) => void w.calls.push(['approveSpend', id, o]),
    approveHostedPayment: async (id: string, o: unknown) => void w.calls.push(['approvePayment', id, o]),
    removeHostedNode: async (id: string) => {
      w.calls.push(['remove', id]);
      w.nodes = w.nodes.filter((n) => n.nodeId !== id);
    },
    hostedNodeClient: () => ({ channels: () => w.channels() }),
    ...extra,
  });
  return w;
}

const paired = (w: World, ...ids: string[]) => {
  w.nodes = ids.map((id) => ({
    nodeId: id,
    signerUrl: `wss://node.example/${id.slice(0, 4)}`,
    storeName: 'Corner shop',
  }));
};
const names = (w: World) => w.calls.map((c) => c[0]);

async function show(w: World, props: { link?: string; ask?: (q: string) => Promise<boolean>; timers?: Timers } = {}) {
  const consumed: number[] = [];
  const m = await render(
    <WalletProvider open={async () => w.wallet}>
      <StoreNode {...props} onLinkConsumed={() => consumed.push(1)} />
    </WalletProvider>,
  );
  await settle();
  return { consumed, ...m };
}

beforeEach(() => localStorage.clear());
afterEach(() => cleanup());

describe('store node: pairing', () => {
  it('introduces itself, reads a pasted pairing link, pairs and starts the signer', async () => {
    const w = world();
    await show(w);
    expect(text()).toContain('Instant payments for your store');
    expect(text()).toContain('In Corvane Pay, open Channels and choose Create my node.');
    expect(text()).toContain('Have a pairing link?');
    const f = field('Pairing link from Corvane Pay');
    expect(f.getAttribute('placeholder')).toBe('corvane://hosted-node?pay=…');
    expect(button('Continue').disabled).toBe(true);

    await type(f, 'hello');
    await click(button('Continue'));
    expect(text()).toContain('not a pairing link');
    expect(field('Pairing link from Corvane Pay').value).toBe('');

    await type(field('Pairing link from Corvane Pay'), pairingLink());
    await click(button('Continue'));
    expect(text()).toContain('Create the instant-payments node for Corner shop?');
    expect(text()).toContain('Asked bypay.corvane.example');
    expect(text()).toContain('Networkregtest');
    expect(text()).not.toContain('not a pairing link');
    await click(button('Create node and start signing'));
    await until(() => text().includes('Have a link from Corvane Pay?'), 'the node list');
    expect(names(w)).toEqual(['accept', 'start']);
    expect(w.calls[0]![2]).toBeUndefined();
    expect(w.calls[1]![1]).toEqual({ nodeId: NODE, signerUrl: 'wss://node.example/abab', seedHex: SEED });
    expect(field('Pairing or approval link').getAttribute('placeholder')).toBe(
      'corvane://hosted-approve?… or corvane://hosted-node?…',
    );
    expect(text()).toContain('Corner shopSigning');
  });

  it("warns with the asking host when it is not the build's payment service, and pairs only once trusted", async () => {
    const w = world({
      pairingWarning: (p: { payUrl: string }) =>
        `This pairing link comes from ${new URL(p.payUrl).host}, which is not the Corvane Pay this wallet was built for. Pair only if you trust ${new URL(p.payUrl).host}.`,
    });
    await show(w, { link: pairingLink('https://pay.evil.example') });
    expect(text()).toContain('Asked bypay.evil.example');
    expect(text()).toContain(
      'This pairing link comes from pay.evil.example, which is not the Corvane Pay this wallet was built for.',
    );
    expect(button('Create node and start signing').disabled).toBe(true);
    await click(document.querySelector('.notice input[type=checkbox]')!);
    await click(button('Create node and start signing'));
    await until(() => names(w).includes('start'), 'the start');
    expect(w.calls[0]![2]).toEqual({ trustHost: 'pay.evil.example' });
  });

  it('keeps the view with the reason when the signer does not start, and a retry only starts it', async () => {
    const w = world();
    let starts = 0;
    w.bridge.on('hosted_signer_start', () => {
      starts++;
      if (starts === 1) throw 'the signer connects over wss:// only';
      return { state: 'connecting' };
    });
    await show(w, { link: pairingLink() });
    await click(button('Create node and start signing'));
    await until(() => text().includes('the signer connects over wss:// only'), 'the failure');
    expect(text()).toContain('Create the instant-payments node for Corner shop?');
    await click(button('Create node and start signing'));
    await until(() => text().includes('Have a link from Corvane Pay?'), 'the node list');
    expect(names(w)).toEqual(['accept']);
    expect(starts).toBe(2);
  });

  it('shows a refused pairing and Cancel closes the view', async () => {
    const w = world({
      acceptHostedPairing: async () => {
        throw Object.assign(new Error('hosted: this pairing link was used already'), { code: 'hosted' });
      },
    });
    await show(w, { link: pairingLink() });
    await click(button('Create node and start signing'));
    await until(() => text().includes('this pairing link was used already'), 'the refusal');
    await click(button('Cancel'));
    expect(text()).toContain('Instant payments for your store');
  });
});

describe('store node: approval links', () => {
  it('an approval for a node never paired here offers only Dismiss', async () => {
    const w = world();
    paired(w, NODE);
    await show(w, { link: approvalLink(OTHER) });
    expect(text()).toContain('This approval is for another node');
    expect(text()).toContain('The link names a store node this wallet does not sign for.');
    expect([...document.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Dismiss']);
    await click(button('Dismiss'));
    expect(text()).toContain('Have a link from Corvane Pay?');
  });

  it("reads the amount with the wallet's own decimals and ticker, not the link's", async () => {
    const w = world();
    paired(w, NODE);
    await show(w, {
      link: approvalLink(NODE, '&decimals=15&ticker=GOLD').replace('amount=250000000', 'amount=100000000000'),
    });
    expect(document.querySelector('[data-testid="approval-amount"]')?.textContent).toBe('1,000 CRVN');
  });

  it.each([
    [
      'an issued coin the wallet holds',
      'ee',
      [{ asset: 'ee'.repeat(32), ticker: 'GOLD', decimals: 2 }],
      '1,234.56 GOLD',
    ],
    [
      'a coin calling itself CRVN',
      'ee',
      [{ asset: 'ee'.repeat(32), ticker: 'CRVN', decimals: 2 }],
      '1,234.56 CRVN (eeeeeeee…, unverified)',
    ],
    ['a coin the wallet holds no label for', 'ee', [], '123,456 base units of coin eeeeee…eeeeee'],
  ])('labels %s from the wallet', (_, id, balances, shown) => {
    expect(approvalAmountText({ asset: id.repeat(32), amount: 123_456n }, { balances })).toBe(shown);
  });

  it('shows what the spend moves and approves it for the named node', async () => {
    const w = world();
    paired(w, NODE);
    const { consumed } = await show(w, { link: approvalLink(NODE, '').replace('corvane://', 'corvane:') });
    expect(consumed).toEqual([1]);
    expect(text()).toContain('Add funds to a channel?');
    expect(document.querySelector('[data-testid="approval-amount"]')?.textContent).toBe('2.5 CRVN');
    expect(text()).toContain('StoreCorner shop');
    expect(text()).toContain('FromThis wallet’s first address');
    expect(text()).toContain('Valid for15 minutes');
    expect(text()).toContain(
      'This lets your store node move up to 2.5 CRVN (plus a small network fee) out of this wallet’s first address once, to add funds to a channel.',
    );
    await click(button('Approve 2.5 CRVN'));
    await until(
      () => text().includes('Approved. Go back to Corvane Pay and finish there within 15 minutes.'),
      'the approval',
    );
    expect(w.calls).toEqual([['approveSpend', NODE, { asset: NATIVE_ASSET_HEX, amount: 250000000n, ttlSecs: 900 }]]);
    await click(button('Done'));
    expect(text()).toContain('Have a link from Corvane Pay?');
  });

  it('a launch link is read once: a later render does not show it again', async () => {
    const w = world();
    paired(w, NODE);
    const { consumed } = await show(w, { link: 'corvane://hosted-approve?kind=receive' });
    expect(text()).toContain('this wallet only approves spends from these links');
    expect(consumed).toEqual([1]);
    await w.emitChange();
    expect(consumed).toEqual([1]);
  });

  it('routes both spellings of the launch link to this page', () => {
    expect(routeLinks(['corvane:hosted-approve?kind=spend'])).toEqual({
      name: 'hosted',
      link: 'corvane:hosted-approve?kind=spend',
    });
    expect(routeLinks(['corvane://hosted-node?pay=x'])).toEqual({
      name: 'hosted',
      link: 'corvane://hosted-node?pay=x',
    });
  });
});

describe('store node: the node card', () => {
  it.each([
    [{ state: 'connected', error: null, retry_in_secs: null }, 'Signing'],
    [{ state: 'connecting', error: null, retry_in_secs: null }, 'Connecting…'],
    [{ state: 'retrying', error: 'connection refused', retry_in_secs: 4 }, 'Reconnecting'],
    [{ state: 'stopped', error: null, retry_in_secs: null }, 'Not signing'],
    [undefined, 'Not signing'],
  ])('badge of %j is %s', (status, label) => {
    expect(signerBadge(status).label).toBe(label);
  });

  it.each([
    [{ state: 'connected', error: null, retry_in_secs: null }, undefined],
    [{ state: 'connected', error: null, retry_in_secs: null, backup_error: '' }, undefined],
    [{ state: 'connected', error: null, retry_in_secs: null, backup_error: 7 }, undefined],
    [
      { state: 'retrying', error: 'x', retry_in_secs: 2, backup_error: 'records of 9 bytes are saved' },
      "The node holds no backup of this signer's records: records of 9 bytes are saved",
    ],
    [undefined, undefined],
  ])('backup warning of %j is %s', (status, warning) => {
    expect(backupWarning(status)).toBe(warning);
  });

  it('reports a backup failure from the status until a backup is made', async () => {
    const w = world();
    paired(w, NODE);
    const timers = new TestTimers();
    let backupError: string | undefined = 'records of 17000000 bytes are saved but not backed up';
    w.status = () => ({
      state: 'connected',
      error: null,
      retry_in_secs: null,
      ...(backupError ? { backup_error: backupError } : {}),
    });
    const m = await show(w, { timers });
    await until(() => text().includes('Signing'), 'the first poll');
    expect(text()).toContain(
      "The node holds no backup of this signer's records: records of 17000000 bytes are saved but not backed up",
    );
    backupError = undefined;
    await timers.advance(POLL_MS);
    await until(() => !text().includes('no backup'), 'the next poll');
    expect(text()).toContain('Signing');
    m.unmount();
  });

  it('counts only active channels of the native coin', () => {
    expect(
      channelFigures([
        { status: 'active', asset: NATIVE_ASSET_HEX, local_balance: 100n, remote_balance: 900n },
        { status: 'active', asset: NATIVE_ASSET_HEX, local_balance: '50', remote_balance: '50' },
        { status: 'shutting_down', asset: NATIVE_ASSET_HEX, local_balance: 7n, remote_balance: 7n },
        { status: 'active', asset: 'ee'.repeat(32), local_balance: 7n, remote_balance: 7n },
      ]),
    ).toEqual({ balance: 150n, receivable: 950n, count: 2 });
  });

  it('polls status and channels every 5 s, keeps the last list on a failure and stops when left', async () => {
    const w = world();
    paired(w, NODE);
    const timers = new TestTimers();
    let state = 'retrying';
    w.status = () => ({ state, error: state === 'retrying' ? 'connection refused' : null, retry_in_secs: 3 });
    let lists = 0;
    w.channels = async () => {
      lists++;
      if (lists === 1) return [];
      if (lists === 2)
        return [{ status: 'active', asset: NATIVE_ASSET_HEX, local_balance: 120000000n, remote_balance: 80000000n }];
      throw new Error('channels: Cannot reach the node');
    };
    const m = await show(w, { timers });
    await until(() => text().includes('Reconnecting'), 'the first poll');
    expect(text()).toContain('connection refused');
    expect(text()).toContain('Can still receiveOpens with the first payment');
    expect(text()).toContain('Channels0');
    expect(text()).toContain(`Node${NODE.slice(0, 10)}…${NODE.slice(-10)}`);
    expect(text()).toContain('Keep this app open (or run Corvane Signer) to receive instant payments');

    state = 'connected';
    await timers.advance(POLL_MS - 1);
    expect(text()).toContain('Reconnecting');
    await timers.advance(1);
    await until(() => text().includes('Signing'), 'the second poll');
    expect(text()).toContain('Balance in channels1.2 CRVN');
    expect(text()).toContain('Can still receive0.8 CRVN');
    expect(text()).not.toContain('connection refused');

    await timers.advance(POLL_MS);
    await until(() => text().includes('Cannot reach the node'), 'the failed list');
    expect(text()).toContain('Balance in channels1.2 CRVN');

    m.unmount();
    const polls = w.bridge.commands().filter((c) => c === 'hosted_signer_status').length;
    await timers.advance(3 * POLL_MS);
    expect(w.bridge.commands().filter((c) => c === 'hosted_signer_status').length).toBe(polls);
  });

  it('shows figures as "—" until the first list, and a status that fails as not signing', async () => {
    const w = world();
    paired(w, NODE);
    w.status = () => {
      throw 'no such command';
    };
    w.channels = () => new Promise(() => undefined);
    await show(w, { timers: new TestTimers() });
    expect(text()).toContain('Not signing');
    expect(text()).toContain('Balance in channels—');
    expect(text()).toContain('Can still receive—');
  });

  it('restarts the signer, shows why a restart failed and polls at once', async () => {
    const w = world();
    paired(w, NODE);
    w.bridge.on('hosted_signer_start', () => {
      throw 'signer setup stopped: disk full';
    });
    await show(w, { timers: new TestTimers() });
    const before = w.bridge.commands().filter((c) => c === 'hosted_signer_status').length;
    await click(button('Restart signer'));
    await until(() => text().includes('signer setup stopped: disk full'), 'the failure');
    await settle();
    expect(w.bridge.commands().filter((c) => c === 'hosted_signer_status').length).toBe(before + 1);
    expect(text()).toContain('signer setup stopped: disk full');
  });

  it('removes a node only on yes, after its signer stopped', async () => {
    const w = world();
    paired(w, NODE);
    const questions: string[] = [];
    let yes = false;
    await show(w, { timers: new TestTimers(), ask: async (q) => (questions.push(q), yes) });
    await click(button('Remove from this computer'));
    expect(questions).toEqual([
      'Stop signing for this node on this computer? Its money stays safe in its channels; pair again from Pay, or run Corvane Signer, to keep receiving.',
    ]);
    expect(names(w)).toEqual([]);
    expect(text()).toContain('Corner shop');

    yes = true;
    await click(button('Remove from this computer'));
    await until(() => text().includes('Instant payments for your store'), 'the introduction');
    expect(w.calls).toEqual([
      ['stop', NODE],
      ['remove', NODE],
    ]);
  });

  it('keeps the node and says so when the signer does not answer the stop in time', async () => {
    const w = world();
    paired(w, NODE);
    w.bridge.on('hosted_signer_stop', () => new Promise(() => undefined));
    const timers = new TestTimers();
    await show(w, { timers, ask: async () => true });
    await click(button('Remove from this computer'));
    await timers.advance(STOP_LIMIT_MS - 1);
    expect(text()).not.toContain('did not answer');
    await timers.advance(1);
    await until(
      () => text().includes('The signer did not answer within 5 s, so this node stays on this computer'),
      'the time-out',
    );
    expect(names(w)).toEqual([]);
    expect(text()).toContain('Restart signer');
  });
});

describe('store node: approving a payment out of the node', () => {
  const daemon = new ChannelDaemon({ now: () => 1_900_000_000 });

  it("shows an invoice's amount, payee and expiry before it approves it", async () => {
    const w = world();
    paired(w, NODE);
    const inv = daemon.createInvoice({ amount: 1_500_000n, description: 'Two coffees', expirySecs: 3600 });
    await show(w, { timers: new TestTimers() });
    expect(text()).toContain('The node can only pay an invoice you approve here.');
    expect(button('Approve').disabled).toBe(true);
    await type(field('Invoice'), `  ${inv.invoice}\n`);
    await click(button('Approve'));
    expect(w.calls).toEqual([]);
    expect(text()).toContain('Amount0.015 CRVN');
    expect(text()).toContain(`Payee${daemon.nodeId.slice(0, 10)}…`);
    expect(text()).toContain('DescriptionTwo coffees');
    expect(text()).toContain('Expires');
    await click(button('Approve 0.015 CRVN'));
    await until(
      () => text().includes('Approved: the node may pay 0.015 CRVN for this invoice in the next 10 minutes.'),
      'the approval',
    );
    expect(w.calls).toEqual([
      ['approvePayment', NODE, { paymentHash: inv.paymentHash, maxAmount: 1_500_000n, ttlSecs: 600 }],
    ]);
    expect(field('Invoice').value).toBe('');
  });

  it.each([
    ['an invoice without an amount', () => daemon.createInvoice({}).invoice, 'approve invoices with an amount only'],
    [
      'an expired invoice',
      () => new ChannelDaemon({ now: () => 1_800_000_000 }).createInvoice({ amount: 5n, expirySecs: 60 }).invoice,
      'this invoice has expired',
    ],
    ['text that is no invoice', () => 'duvuvevovo:!!', 'invoice is not base64url'],
  ])('refuses %s before anything is approved', async (_n, make, message) => {
    const w = world();
    paired(w, NODE);
    await show(w, { timers: new TestTimers() });
    await type(field('Invoice'), make());
    await click(button('Approve'));
    expect(text()).toContain(message);
    expect(w.calls).toEqual([]);
    expect(() => button(/^Approve .*CRVN$/)).toThrow();
  });

  it("shows the signer's refusal in the same notice", async () => {
    const w = world({
      approveHostedPayment: async () => {
        throw Object.assign(new Error('hosted: the approval has expired'), { code: 'hosted' });
      },
    });
    paired(w, NODE);
    await show(w, { timers: new TestTimers() });
    await type(field('Invoice'), daemon.createInvoice({ amount: 10n }).invoice);
    await click(button('Approve'));
    await click(button(/^Approve 0\.0000001 CRVN$/));
    await until(() => text().includes('the approval has expired'), 'the refusal');
  });
});
