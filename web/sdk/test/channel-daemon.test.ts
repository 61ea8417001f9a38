import { beforeEach, describe, expect, it } from 'vitest';

import { FakeFetch, json, problem, status, text } from '../../../testing/web/fake-fetch.js';
import { channelNodeClient, signedAmountText, type ChannelNodeClient } from '../src/channel-daemon.js';
import { DecodeError, HttpError } from '../src/errors.js';

let net: FakeFetch;
let daemon: ChannelNodeClient;

beforeEach(() => {
  net = new FakeFetch();
  daemon = channelNodeClient({ url: 'http://daemon.test//', token: 'tok', fetch: net.fetch });
});

interface Case {
  name: string;
  call: (d: ChannelNodeClient) => Promise<unknown>;
  method: string;
  path: string;
  body?: unknown;
  answer: unknown;
  want: unknown;
}

const CASES: Case[] = [
  {
    name: 'info',
    call: (d) => d.info(),
    method: 'GET',
    path: '/v1/info',
    answer: { network: 'regtest', node_id: 'ab' },
    want: { node_id: 'ab' },
  },
  { name: 'wallet', call: (d) => d.wallet(), method: 'GET', path: '/v1/wallet', answer: { x: 1 }, want: { x: 1 } },
  {
    name: 'peers',
    call: (d) => d.peers(),
    method: 'GET',
    path: '/v1/peers',
    answer: { peers: [{ id: 1 }] },
    want: [{ id: 1 }],
  },
  {
    name: 'connect',
    call: (d) => d.connect('1.2.3.4:9735', 'cd'),
    method: 'POST',
    path: '/v1/peers',
    body: { address: '1.2.3.4:9735', node_id: 'cd' },
    answer: { node_id: 'cd' },
    want: { node_id: 'cd' },
  },
  {
    name: 'channels with their balances as bigints',
    call: (d) => d.channels(),
    method: 'GET',
    path: '/v1/channels',
    answer: {
      channels: [
        { status: 'active', asset: '00', local_balance: '9007199254740993', spendable: 5, remote_balance: '0' },
      ],
    },
    want: [{ status: 'active', local_balance: 9007199254740993n, spendable: 5n, remote_balance: 0n }],
  },
  {
    name: 'channel',
    call: (d) => d.channel('c1'),
    method: 'GET',
    path: '/v1/channels/c1',
    answer: { id: 'c1' },
    want: { id: 'c1' },
  },
  {
    name: 'openChannel with defaults',
    call: (d) => d.openChannel({ nodeId: 'cd', capacity: 100000n }),
    method: 'POST',
    path: '/v1/channels',
    body: { node_id: 'cd', capacity: '100000', public: true },
    answer: {},
    want: {},
  },
  {
    name: 'openChannel with every field',
    call: (d) => d.openChannel({ nodeId: 'cd', capacity: 5, asset: 'aa', public: false, requestFunding: '7' }),
    method: 'POST',
    path: '/v1/channels',
    body: { node_id: 'cd', capacity: '5', asset: 'aa', public: false, request_funding: '7' },
    answer: {},
    want: {},
  },
  ...(
    [
      [5000n, '+5000'],
      [-5000, '-5000'],
      [0, '0'],
    ] as const
  ).map(([amount, sent]) => ({
    name: `spliceChannel ${String(amount)}`,
    call: (d: ChannelNodeClient) => d.spliceChannel('c1', amount, 'rcrvn1x'),
    method: 'POST',
    path: '/v1/channels/c1/splice',
    body: { amount: sent, address: 'rcrvn1x' },
    answer: {},
    want: {},
  })),
  {
    name: 'closeChannel',
    call: (d) => d.closeChannel('c1'),
    method: 'POST',
    path: '/v1/channels/c1/close',
    body: { force: false },
    answer: {},
    want: {},
  },
  {
    name: 'closeChannel by force',
    call: (d) => d.closeChannel('c1', { force: true }),
    method: 'POST',
    path: '/v1/channels/c1/close',
    body: { force: true },
    answer: {},
    want: {},
  },
  {
    name: 'createInvoice without an amount',
    call: (d) => d.createInvoice({ asset: '00', expirySecs: 600 }),
    method: 'POST',
    path: '/v1/invoices',
    body: { asset: '00', description: '', expiry_secs: 600 },
    answer: { invoice: 'duvuvevovo:x' },
    want: { invoice: 'duvuvevovo:x' },
  },
  {
    name: 'createInvoice',
    call: (d) => d.createInvoice({ amount: 12, description: 'tea' }),
    method: 'POST',
    path: '/v1/invoices',
    body: { amount: '12', description: 'tea' },
    answer: {},
    want: {},
  },
  {
    name: 'invoices',
    call: (d) => d.invoices(),
    method: 'GET',
    path: '/v1/invoices',
    answer: { invoices: [] },
    want: [],
  },
  {
    name: 'invoices with a query',
    call: (d) => d.invoices({ status: 'settled', limit: 20 }),
    method: 'GET',
    path: '/v1/invoices?status=settled&limit=20',
    answer: { invoices: [{ status: 'settled' }] },
    want: [{ status: 'settled' }],
  },
  {
    name: 'invoice',
    call: (d) => d.invoice('i1'),
    method: 'GET',
    path: '/v1/invoices/i1',
    answer: { status: 'open' },
    want: { status: 'open' },
  },
  {
    name: 'pay',
    call: (d) => d.pay({ invoice: 'duvuvevovo:x', maxFee: 10n, timeoutSecs: 60 }),
    method: 'POST',
    path: '/v1/payments',
    body: { invoice: 'duvuvevovo:x', max_fee: '10', timeout_secs: 60 },
    answer: { status: 'succeeded', preimage: 'ff' },
    want: { status: 'succeeded' },
  },
  {
    name: 'payments',
    call: (d) => d.payments({ limit: 3 }),
    method: 'GET',
    path: '/v1/payments?limit=3',
    answer: { payments: [] },
    want: [],
  },
  { name: 'payment', call: (d) => d.payment('p1'), method: 'GET', path: '/v1/payments/p1', answer: {}, want: {} },
  {
    name: 'route reads its fee',
    call: (d) => d.route({ invoice: 'i', amount: 3 }),
    method: 'POST',
    path: '/v1/routes',
    body: { invoice: 'i', amount: '3' },
    answer: { fee: '2' },
    want: { fee: 2n },
  },
  { name: 'graph', call: (d) => d.graph(), method: 'GET', path: '/v1/graph', answer: {}, want: {} },
  { name: 'tower', call: (d) => d.tower(), method: 'GET', path: '/v1/tower', answer: {}, want: {} },
  {
    name: 'tokenInfo',
    call: (d) => d.tokenInfo(),
    method: 'GET',
    path: '/v1/token',
    answer: { scope: 'all' },
    want: { scope: 'all' },
  },
  {
    name: 'tokens',
    call: (d) => d.tokens(),
    method: 'GET',
    path: '/v1/tokens',
    answer: { tokens: [{ id: 't', name: 'n' }] },
    want: [{ id: 't' }],
  },
  {
    name: 'createToken',
    call: (d) => d.createToken({ name: 'pos', scope: 'invoices', expiresInDays: 30 }),
    method: 'POST',
    path: '/v1/tokens',
    body: { name: 'pos', scope: 'invoices', expires_in_days: 30 },
    answer: { token: 'x', id: 't' },
    want: { id: 't' },
  },
  {
    name: 'revokeToken encodes a slash',
    call: (d) => d.revokeToken('a/b'),
    method: 'DELETE',
    path: '/v1/tokens/a%2Fb',
    answer: {},
    want: {},
  },
  {
    name: 'rotateToken',
    call: (d) => d.rotateToken('t'),
    method: 'POST',
    path: '/v1/tokens/t/rotate',
    answer: {},
    want: {},
  },
  {
    name: 'signer',
    call: (d) => d.signer(),
    method: 'GET',
    path: '/v1/signer',
    answer: { state: 'connected' },
    want: { state: 'connected' },
  },
  {
    name: 'relayApproval',
    call: (d) => d.relayApproval({ approval: '01', signature: 'ff' }),
    method: 'POST',
    path: '/v1/signer/approvals',
    body: { approval: '01', signature: 'ff' },
    answer: { accepted: false, code: 'approval-expired', detail: 'the approval has expired' },
    want: { accepted: false, code: 'approval-expired' },
  },
];

describe('channel daemon calls', () => {
  it.each(CASES)('$name', async ({ call, method, path, body, answer, want }) => {
    net.on(method, new URL(`http://x${path}`).pathname, json(answer));
    const got = await call(daemon);
    const req = net.last;
    expect(req.method).toBe(method);
    expect(req.url).toBe(`http://daemon.test${path}`);
    expect(req.headers.accept).toBe('application/json');
    expect(req.headers.authorization).toBe('Bearer tok');
    if (body === undefined) {
      expect(req.body).toBeUndefined();
    } else {
      expect(req.headers['content-type']).toBe('application/json');
      expect(req.json()).toEqual(body);
    }
    expect(got).toMatchObject(want as object);
  });
});

describe('channel daemon answers', () => {
  it('gives nothing for an empty answer and the text of one that is not JSON', async () => {
    net.on('GET', '/v1/wallet', [status(200), text('plain words')]);
    await expect(daemon.wallet()).resolves.toBeUndefined();
    await expect(daemon.wallet()).resolves.toBe('plain words');
  });

  it('parses JSON whatever its content type', async () => {
    net.on('GET', '/v1/wallet', text('{"a":1}'));
    await expect(daemon.wallet()).resolves.toEqual({ a: 1 });
  });

  it.each([
    [problem(409, { code: 'channel-busy', detail: 'a splice is running' }), 'channel-busy: a splice is running', 409],
    [json({ detail: [{ loc: ['amount'] }] }, 422), 'validation-error: [{"loc":["amount"]}]', 422],
    [text('gateway down', 502), 'http-502: gateway down', 502],
    [status(500), 'http-500: HTTP 500', 500],
  ])('raises an HttpError for an error answer (%#)', async (answer, message, code) => {
    net.on('GET', '/v1/info', answer);
    const err = await daemon.info().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HttpError);
    expect(err).toMatchObject({ status: code, message });
  });

  it('refuses a relay answer without accepted', async () => {
    net.on('POST', '/v1/signer/approvals', json({ ok: true }));
    await expect(daemon.relayApproval({ approval: '01', signature: '02' })).rejects.toThrow(DecodeError);
  });

  it('refuses a list answer without its list', async () => {
    net.on('GET', '/v1/channels', json({}));
    await expect(daemon.channels()).rejects.toThrow("the answer has no list 'channels'");
  });

  it('sends a time-out signal only, and none with a time-out of 0', async () => {
    net.on('GET', '/v1/info', json({}));
    await daemon.info();
    expect(net.last.signal).toBeInstanceOf(AbortSignal);
    expect(net.last.signal!.aborted).toBe(false);
    await channelNodeClient({ url: 'http://d', token: 't', fetch: net.fetch, timeout: 0 }).info();
    expect(net.last.signal).toBeUndefined();
  });
});

describe('channel daemon identifiers and amounts', () => {
  it.each(['..', '.', ''])('refuses the identifier %j', async (id) => {
    await expect(daemon.channel(id)).rejects.toThrow(RangeError);
    await expect(daemon.revokeToken(id)).rejects.toThrow(RangeError);
    expect(net.requests).toHaveLength(0);
  });

  it.each([
    ['../../v1/wallet', '/v1/channels/..%2F..%2Fv1%2Fwallet'],
    ['x?y#z', '/v1/channels/x%3Fy%23z'],
  ])('encodes the channel id %j', async (id, path) => {
    await daemon.channel(id).catch(() => undefined);
    expect(net.last.url).toBe(`http://daemon.test${path}`);
  });

  it.each<bigint | number | string>([1.5, -1, '1e3', 2n ** 64n])(
    'refuses the amount %s before any request',
    async (amount) => {
      await expect(daemon.createInvoice({ amount })).rejects.toThrow(RangeError);
      expect(net.requests).toHaveLength(0);
    },
  );

  it.each([
    ['+7', '+7'],
    ['-7', '-7'],
    ['7', '+7'],
    [-0, '0'],
  ])('writes the splice amount %j as %j', (amount, want) => {
    expect(signedAmountText(amount)).toBe(want);
  });

  it.each([1.5, '++1', 2n ** 63n])('refuses the splice amount %s', (amount) => {
    expect(() => signedAmountText(amount)).toThrow(RangeError);
  });
});
