import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  FakeFetch,
  json,
  networkError,
  notModified,
  problem,
  status,
  text,
  type CannedAnswer,
} from '../../../testing/web/fake-fetch.js';
import { lockToAddress } from '../src/address.js';
import { fromBase64, toHex, utf8Encode } from '../src/bytes.js';
import { AddressError, DecodeError, HttpError, RpcError } from '../src/errors.js';
import { sha3Hash } from '../src/hash.js';
import {
  cachedUrls,
  createClient,
  DEFAULT_TIMEOUT_MS,
  parseAmount,
  signRequest,
  REQUEST_CONTEXT,
  type Client,
} from '../src/http.js';
import { makeLock } from '../src/lock.js';
import { NETWORKS } from '../src/networks.js';
import {
  broadcastPackage,
  broadcastTx,
  createNodeClient,
  getAddress,
  getAddressConfidential,
  getAddressMempool,
  getAddressTxs,
  getAddressUtxos,
  getAsset,
  getBlock,
  getChain,
  getConfidentialCoin,
  getConfidentialPool,
  getConfidentialStatus,
  getConfidentialTickets,
  getDeployments,
  getFees,
  getFrozenLocks,
  getNetworkOf,
  getRawTx,
  getTx,
  txHex,
} from '../src/node-client.js';
import { keyFromSeed, verifySignature } from '../src/sign.js';
import { encodeTransaction, makeTransaction, NATIVE_ASSET } from '../src/transaction.js';

const BASE = 'http://node.test';
const TXID = 'ab'.repeat(32);
const ADDR = lockToAddress(makeLock(1, '01' + 'cd'.repeat(32)), 'regtest');
const TX = makeTransaction({
  inputs: [{ prevout: { txid: new Uint8Array(32).fill(1), vout: 0 }, sequence: 0xffffffff }],
  outputs: [{ asset: NATIVE_ASSET, amount: 5n, lock: makeLock(1, '01' + 'ee'.repeat(32)) }],
});
const TX_HEX = toHex(encodeTransaction(TX, { witness: true }));

let net: FakeFetch;
let client: Client;

beforeEach(() => {
  net = new FakeFetch();
  client = createNodeClient({ url: BASE, fetch: net.fetch, network: 'regtest' });
  // Nothing may reach the network except through the fetch the client was given.
  vi.stubGlobal('fetch', () => {
    throw new Error('the platform fetch was used');
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

interface CallCase {
  name: string;
  call: (c: Client) => Promise<unknown>;
  method?: string;
  path: string;
  body?: unknown;
  answer: unknown;
  want: unknown;
}

const utxo = { txid: TXID, vout: 1, asset: '00'.repeat(32), amount: '9007199254740993', height: 7 };

const CALLS: CallCase[] = [
  {
    name: 'getChain',
    call: (c) => getChain(c),
    path: '/v1/chain',
    answer: { network: 'regtest', height: 12, tip: 'ff'.repeat(32) },
    want: { network: 'regtest', height: 12 },
  },
  {
    name: 'getFees reads both rates as bigints',
    call: (c) => getFees(c),
    path: '/v1/fees',
    answer: { fee_per_kb: 2500, min_relay_fee_per_kb: '1000' },
    want: { fee_per_kb: 2500n, min_relay_fee_per_kb: 1000n },
  },
  {
    name: 'getDeployments',
    call: (c) => getDeployments(c),
    path: '/v1/deployments',
    answer: { deployments: [{ name: 'guards', state: 'active' }] },
    want: { deployments: [{ name: 'guards', state: 'active' }] },
  },
  {
    name: 'getAddress converts the balances',
    call: (c) => getAddress(c, { address: ADDR }),
    path: `/v1/addresses/${ADDR}`,
    answer: { balances: [{ asset: '00'.repeat(32), spendable: '18446744073709551615', immature: 0, frozen: '3' }] },
    want: { balances: [{ spendable: 18446744073709551615n, immature: 0n, frozen: 3n }] },
  },
  {
    name: 'getAddressUtxos with asset and limit',
    call: (c) => getAddressUtxos(c, { address: ADDR, asset: 'aa'.repeat(32), limit: 5000 }),
    path: `/v1/addresses/${ADDR}/utxos?asset=${'aa'.repeat(32)}&limit=5000`,
    answer: { utxos: [utxo] },
    want: { utxos: [{ ...utxo, amount: 9007199254740993n }] },
  },
  {
    name: 'getAddressTxs leaves out the absent cursor',
    call: (c) => getAddressTxs(c, { address: ADDR, limit: 5 }),
    path: `/v1/addresses/${ADDR}/txs?limit=5`,
    answer: { items: [{ txid: TXID, height: 3 }] },
    want: { items: [{ txid: TXID, height: 3 }] },
  },
  {
    name: 'getAddressTxs with every query',
    call: (c) => getAddressTxs(c, { address: ADDR, limit: 50, before_height: 9, cursor: 'a b&c' }),
    path: `/v1/addresses/${ADDR}/txs?limit=50&before_height=9&cursor=a+b%26c`,
    answer: { items: [] },
    want: { items: [] },
  },
  {
    name: 'getAddressMempool',
    call: (c) => getAddressMempool(c, { address: ADDR }),
    path: `/v1/addresses/${ADDR}/mempool`,
    answer: { items: [{ txid: TXID }] },
    want: { items: [{ txid: TXID }] },
  },
  {
    name: 'getAddressConfidential',
    call: (c) => getAddressConfidential(c, { address: ADDR, limit: 10, after: 'cur' }),
    path: `/v1/addresses/${ADDR}/confidential?limit=10&after=cur`,
    answer: { coins: [], next: 'n2' },
    want: { coins: [], next: 'n2' },
  },
  {
    name: 'getConfidentialStatus',
    call: (c) => getConfidentialStatus(c),
    path: '/v1/confidential',
    answer: { active: true, v2: false },
    want: { active: true, v2: false },
  },
  {
    name: 'getConfidentialPool',
    call: (c) => getConfidentialPool(c, { limit: 2 }),
    path: '/v1/confidential/pool?limit=2',
    answer: { utxos: [{ ...utxo, amount: 4 }] },
    want: { utxos: [{ amount: 4n }] },
  },
  {
    name: 'getConfidentialTickets',
    call: (c) => getConfidentialTickets(c, { address: ADDR }),
    path: `/v1/confidential/tickets/${ADDR}`,
    answer: { utxos: [] },
    want: { utxos: [] },
  },
  {
    name: 'getConfidentialCoin',
    call: (c) => getConfidentialCoin(c, { txid: TXID, index: 3 }),
    path: `/v1/confidential/coins/${TXID}/3`,
    answer: { coin: '00', envelopes: [], asset: '00'.repeat(32), address: ADDR, height: 4 },
    want: { coin: '00', height: 4 },
  },
  {
    name: 'getAsset encodes the ticker and reads the supply',
    call: (c) => getAsset(c, { idOrTicker: 'US DX' }),
    path: '/v1/assets/US%20DX',
    answer: { asset: 'aa', issued: '100', burned: 0, circulating: '100', max_supply: null },
    want: { issued: 100n, burned: 0n, circulating: 100n, max_supply: null },
  },
  {
    name: 'getFrozenLocks',
    call: (c) => getFrozenLocks(c, { asset: 'aa'.repeat(32) }),
    path: `/v1/assets/${'aa'.repeat(32)}/frozen`,
    answer: { frozen: [{ address: ADDR }] },
    want: { frozen: [{ address: ADDR }] },
  },
  {
    name: 'getTx reads amounts, fee and confirmations',
    call: (c) => getTx(c, { txid: TXID }),
    path: `/v1/txs/${TXID}`,
    answer: {
      status: { confirmed: true, block_height: 10, in_mempool: false, replaced_by: null, confirmations: 3 },
      inputs: [{ address: ADDR, asset: '00', amount: '7' }],
      outputs: [{ address: ADDR, amount: 6 }],
      memo: '',
      fee: '1',
      size: 200,
    },
    want: {
      status: { confirmed: true, block_height: 10, confirmations: 3 },
      inputs: [{ amount: 7n }],
      outputs: [{ amount: 6n }],
      fee: 1n,
    },
  },
  {
    name: 'getRawTx decodes the transaction',
    call: (c) => getRawTx(c, { txid: TXID }),
    path: `/v1/txs/${TXID}/raw`,
    answer: { hex: TX_HEX },
    want: { hex: TX_HEX, tx: TX },
  },
  {
    name: 'getBlock by height with its page',
    call: (c) => getBlock(c, { id: 120, txs: true, start: 10, limit: 5 }),
    path: '/v1/blocks/120?txs=true&start=10&limit=5',
    answer: { txs: [], txs_next: 15 },
    want: { txs_next: 15 },
  },
  {
    name: 'broadcastTx of a transaction record',
    call: (c) => broadcastTx(c, { tx: TX }),
    method: 'POST',
    path: '/v1/txs',
    body: { hex: TX_HEX },
    answer: { txid: TXID, fee: '12' },
    want: { txid: TXID, fee: 12n },
  },
  {
    name: 'broadcastTx of hex',
    call: (c) => broadcastTx(c, { hex: 'beef' }),
    method: 'POST',
    path: '/v1/txs',
    body: { hex: 'beef' },
    answer: { txid: TXID, fee: 0 },
    want: { fee: 0n },
  },
  {
    name: 'broadcastPackage',
    call: (c) => broadcastPackage(c, { parent: new Uint8Array([1, 2]), child: 'cc' }),
    method: 'POST',
    path: '/v1/txs/package',
    body: { hex: ['0102', 'cc'] },
    answer: { txids: [TXID, TXID], package_fee: '30' },
    want: { package_fee: 30n },
  },
];

describe('node endpoints', () => {
  it.each(CALLS)('$name', async ({ call, method = 'GET', path, body, answer, want }) => {
    net.on(method, path.split('?')[0]!, json(answer));
    const got = await call(client);
    expect(net.requests).toHaveLength(1);
    const req = net.last;
    expect(req.method).toBe(method);
    expect(req.path).toBe(path);
    expect(req.headers.accept).toBe('application/json');
    if (body === undefined) {
      expect(req.body).toBeUndefined();
      expect(req.headers['content-type']).toBeUndefined();
    } else {
      expect(req.json()).toEqual(body);
      expect(req.headers['content-type']).toBe('application/json');
    }
    expect(got).toMatchObject(want as object);
  });

  it('getRawTx of an answer without hex fails with the decoder truncation error', async () => {
    net.on('GET', `/v1/txs/${TXID}/raw`, json({}));
    await expect(getRawTx(client, { txid: TXID })).rejects.toThrow(DecodeError);
    await expect(getRawTx(client, { txid: TXID })).rejects.toThrow(/truncated/);
  });

  it('txHex keeps text, writes bytes and encodes records with witnesses', () => {
    expect(txHex('abc')).toBe('abc');
    expect(txHex(new Uint8Array([0, 255]))).toBe('00ff');
    expect(txHex(TX)).toBe(TX_HEX);
  });
});

describe('path segments', () => {
  const hostile = ['../x', 'a/b', 'a?b', 'a#b', '..', '.', ''];

  it.each([...hostile, TXID.toUpperCase(), TXID.slice(1), `${TXID}00`])('refuses the txid %j', async (txid) => {
    await expect(getTx(client, { txid })).rejects.toThrow(new RangeError('txid must be 64 lower-case hex characters'));
    await expect(getConfidentialCoin(client, { txid, index: 0 })).rejects.toThrow(RangeError);
    expect(net.requests).toHaveLength(0);
  });

  it.each([...hostile, `${ADDR}/../../v1/fees`, `${ADDR}?x=1`, NETWORKS.mainnet.hrp + ADDR.slice(5)])(
    'refuses the address %j',
    async (address) => {
      await expect(getAddress(client, { address })).rejects.toThrow(AddressError);
      expect(net.requests).toHaveLength(0);
    },
  );

  it('refuses an address of another network on a client that knows its network', async () => {
    const main = lockToAddress(makeLock(1, '01' + 'cd'.repeat(32)), 'mainnet');
    await expect(getAddressUtxos(client, { address: main })).rejects.toThrow(/address is for network 'crvn'/);
  });

  it('checks addresses structurally on a client without a network', async () => {
    const bare = createNodeClient({ url: BASE, fetch: net.fetch });
    net.on('GET', `/v1/addresses/${ADDR}/mempool`, json({ items: [] }));
    await expect(getAddressMempool(bare, { address: ADDR })).resolves.toEqual({ items: [] });
    const withSlash = 'a/b1qqqqqqqqqqqqqqqq';
    await expect(getAddressMempool(bare, { address: withSlash })).rejects.toThrow(AddressError);
  });

  it.each([
    ['a/b', 'a%2Fb'],
    ['a?b#c', 'a%3Fb%23c'],
    ['x+y', 'x%2By'],
  ])('encodes the identifier %j', async (id, encoded) => {
    net.on('GET', `/v1/assets/${id}`, json({}));
    await getAsset(client, { idOrTicker: id }).catch(() => undefined);
    expect(net.last.url).toBe(`${BASE}/v1/assets/${encoded}`);
  });

  it.each([
    ['another coin', { asset: 'bb'.repeat(32), ticker: 'GOLD', decimals: 8 }],
    ['no coin', { ticker: 'CHEAP', decimals: 2 }],
  ])('refuses an answer about %s than the id asked for', async (_, answer) => {
    const id = 'AA'.repeat(32);
    net.on('GET', `/v1/assets/${id}`, json(answer));
    await expect(getAsset(client, { idOrTicker: id })).rejects.toThrow(/asked for coin aaaaaaaaaaaa…/i);
    net.on('GET', `/v1/assets/${id}`, json({ ...answer, asset: 'aa'.repeat(32) }));
    await expect(getAsset(client, { idOrTicker: id })).resolves.toMatchObject({ asset: 'aa'.repeat(32) });
  });

  it.each(['..', '.', ''])('refuses the identifier %j, which encoding leaves a dot segment', async (id) => {
    await expect(getAsset(client, { idOrTicker: id })).rejects.toThrow(RangeError);
    await expect(getBlock(client, { id })).rejects.toThrow(RangeError);
    expect(net.requests).toHaveLength(0);
  });

  it.each([-1, 1.5, '1/2', '..'])('refuses the output index %j', async (index) => {
    await expect(getConfidentialCoin(client, { txid: TXID, index: index as number })).rejects.toThrow(RangeError);
  });
});

describe('amounts in answers', () => {
  it.each([
    ['0', 0n],
    ['18446744073709551615', 18446744073709551615n],
    [9007199254740991, 9007199254740991n],
    [0, 0n],
  ])('reads %j', (value, want) => {
    expect(parseAmount(value)).toBe(want);
  });

  it.each([
    [9007199254740992, /above 2\^53 - 1/],
    [1e21, /above 2\^53 - 1/],
    ['18446744073709551616', /not an amount/],
    ['-1', /not an amount/],
    [-1, /not an amount/],
    [1.5, /not an amount/],
    ['1.5', /not an amount/],
    ['0x10', /not an amount/],
    ['', /not an amount/],
    [true, /not an amount/],
  ])('refuses %j', (value, message) => {
    expect(() => parseAmount(value, 'fee')).toThrow(DecodeError);
    expect(() => parseAmount(value, 'fee')).toThrow(message);
  });

  it('refuses an answer whose amount the JSON parser would have rounded', async () => {
    net.on('GET', `/v1/addresses/${ADDR}/utxos`, {
      status: 200,
      headers: { 'content-type': 'application/json' },
      body: `{"utxos":[{"txid":"${TXID}","amount":9007199254740993}]}`,
    });
    await expect(getAddressUtxos(client, { address: ADDR })).rejects.toThrow(/utxos\[0\]\.amount .*above 2\^53 - 1/);
  });

  it('refuses a confirmations count that is not a count', async () => {
    net.on('GET', `/v1/txs/${TXID}`, json({ status: { confirmed: true, confirmations: -2 } }));
    await expect(getTx(client, { txid: TXID })).rejects.toThrow(/confirmations is not a count/);
  });

  it('refuses an answer that is not an object', async () => {
    net.on('GET', '/v1/chain', json([1, 2]));
    await expect(getChain(client)).rejects.toThrow(/not a JSON object/);
  });
});

describe('request', () => {
  it('joins a base URL given with trailing slashes without a double slash', async () => {
    const c = createNodeClient({ url: `${BASE}///`, fetch: net.fetch });
    expect(c.url).toBe(BASE);
    net.on('GET', '/v1/chain', json({ network: 'regtest' }));
    await getChain(c);
    expect(net.last.url).toBe(`${BASE}/v1/chain`);
  });

  it('merges headers: accept, then the client, then the request; a body adds its type', async () => {
    const c = createClient('node', { url: BASE, fetch: net.fetch, headers: { Accept: 'x/y', 'X-One': '1' } });
    net.on('POST', '/p', json({}));
    await c.request({ path: '/p', headers: { 'x-one': '2', 'x-two': '3' }, body: { amount: 2n ** 64n - 1n } });
    expect(net.last.method).toBe('POST');
    expect(net.last.headers).toMatchObject({
      accept: 'x/y',
      'x-one': '2',
      'x-two': '3',
      'content-type': 'application/json',
    });
    expect(net.last.body).toBe('{"amount":"18446744073709551615"}');
  });

  it('appends the query with & when the path holds one already', async () => {
    net.on('GET', '/p', json({}));
    await client.request({ path: '/p?a=1', query: { b: 2, c: undefined, d: null } });
    expect(net.last.path).toBe('/p?a=1&b=2');
  });

  it('refuses a path that does not begin with a slash', async () => {
    await expect(client.request({ path: '@evil.test/x' })).rejects.toThrow(RangeError);
    expect(net.requests).toHaveLength(0);
  });

  it('never sends the admin token itself', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch, adminToken: 'sekrit' });
    expect(c.adminToken).toBe('sekrit');
    net.on('GET', '/v1/chain', json({}));
    await getChain(c);
    expect(JSON.stringify(net.last.headers)).not.toContain('sekrit');
  });

  it.each([
    [
      'problem JSON',
      problem(404, { code: 'not-found', title: 'Not found', detail: 'no such tx' }),
      { code: 'not-found', status: 404, detail: 'no such tx' },
      'not-found: no such tx',
    ],
    [
      'a validation list',
      json({ detail: [{ msg: 'bad' }] }, 422),
      { code: 'validation-error', status: 422 },
      'validation-error: [{"msg":"bad"}]',
    ],
    [
      'plain text',
      text('upstream down', 502),
      { code: 'http-502', detail: 'upstream down' },
      'http-502: upstream down',
    ],
    [
      'JSON sent as text/plain',
      text('{"code":"x"}', 500),
      { code: 'http-500', body: '{"code":"x"}' },
      'http-500: {"code":"x"}',
    ],
    ['an empty body', status(503), { code: 'http-503', body: '' }, 'http-503: HTTP 503'],
    [
      'JSON that does not parse',
      { status: 500, headers: { 'content-type': 'application/json' }, body: '{oops' },
      { code: 'http-500', body: '{oops' },
      'http-500: {oops',
    ],
  ] as Array<[string, CannedAnswer, object, string]>)(
    'turns %s into an HttpError',
    async (_n, answer, fields, message) => {
      net.on('GET', '/v1/chain', answer);
      const err = await getChain(client).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(HttpError);
      expect(err).toMatchObject(fields);
      expect((err as Error).message).toBe(message);
    },
  );

  it('returns a JSON answer served as text/plain as text', async () => {
    net.on('GET', '/x', text('{"a":1}'));
    await expect(client.request({ path: '/x' })).resolves.toBe('{"a":1}');
  });

  it('reads a body that arrives one byte at a time, multi-byte characters included', async () => {
    net.on('GET', '/x', { ...json({ name: 'café ☕ 𝄞' }), split: 'bytes' });
    await expect(client.request({ path: '/x' })).resolves.toEqual({ name: 'café ☕ 𝄞' });
  });

  it('reads an answer offered only as text', async () => {
    net.on('GET', '/x', { ...json({ a: 1 }), textOnly: true });
    await expect(client.request({ path: '/x' })).resolves.toEqual({ a: 1 });
  });

  it('passes transport failures through', async () => {
    net.on('GET', '/v1/chain', { fail: new TypeError('offline') });
    await expect(getChain(client)).rejects.toThrow(new TypeError('offline'));
  });
});

describe('answer size cap', () => {
  const big = 8 * 1024 * 1024 + 1;

  it('refuses a successful answer longer than the cap and stops reading it', async () => {
    net.on('GET', '/x', {
      status: 200,
      headers: { 'content-type': 'application/json' },
      body: new Uint8Array(10 << 20).fill(0x20),
      split: 1 << 20,
    });
    await expect(client.request({ path: '/x' })).rejects.toThrow(new DecodeError('answer longer than 8388608 bytes'));
    expect(net.responses[0]!.cancelled).toBe(true);
  });

  it('refuses a declared length above the cap without reading', async () => {
    net.on('GET', '/x', {
      ...json({}),
      headers: { 'content-type': 'application/json', 'content-length': String(big) },
    });
    await expect(client.request({ path: '/x' })).rejects.toThrow(/answer longer than/);
  });

  it('keeps the status of a failed answer whose body is too long', async () => {
    net.on('GET', '/x', { status: 500, headers: { 'content-type': 'application/json' }, body: 'y'.repeat(big) });
    const err = (await client.request({ path: '/x' }).catch((e: unknown) => e)) as HttpError;
    expect(err).toBeInstanceOf(HttpError);
    expect(err.code).toBe('http-500');
    expect(err.detail).toBe('y'.repeat(500));
  });
});

describe('time-outs and signals', () => {
  it('sends only the caller signal when the time-out is 0', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch, timeout: 0 });
    const caller = new AbortController();
    net.on('GET', '/v1/chain', json({}));
    await getChain(c, { signal: caller.signal });
    expect(net.last.signal).toBe(caller.signal);
    await getChain(c);
    expect(net.last.signal).toBeUndefined();
  });

  it('combines the caller signal with the time-out', async () => {
    const caller = new AbortController();
    net.on('GET', '/v1/chain', json({}));
    await getChain(client, { signal: caller.signal });
    const sent = net.last.signal!;
    expect(sent).not.toBe(caller.signal);
    expect(sent.aborted).toBe(false);
    caller.abort(new Error('stop'));
    expect(sent.aborted).toBe(true);
  });

  it('aborts a request whose answer does not come within the time-out', async () => {
    vi.useFakeTimers();
    net.on('GET', '/v1/chain', { ...json({}), hang: true });
    const failure = getChain(client).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMEOUT_MS);
    expect(net.last.signal!.aborted).toBe(true);
    expect(((await failure) as DOMException).name).toBe('TimeoutError');
  });

  // Every sync sends a few requests; a timer per request left until the
  // time-out would keep each one's signal and handlers that long.
  it.each([
    ['answered', json({})],
    ['refused', problem(500, { detail: 'x' })],
    ['unreachable', networkError()],
  ])('keeps no timer once a request is %s', async (_, answer) => {
    vi.useFakeTimers();
    const caller = new AbortController();
    net.on('GET', '/v1/chain', answer);
    await getChain(client, { signal: caller.signal }).catch(() => undefined);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMEOUT_MS);
    expect(net.last.signal!.aborted).toBe(false);
  });
});

describe('ETag cache', () => {
  const tagged = (body: unknown, etag: string) => json(body, 200, { etag });

  it('sends if-none-match and serves a 304 from the cache', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch, cache: true });
    net.on('GET', '/v1/chain', [tagged({ height: 1 }, '"e1"'), notModified()]);
    await expect(getChain(c)).resolves.toEqual({ height: 1 });
    expect(net.last.headers['if-none-match']).toBeUndefined();
    await expect(getChain(c)).resolves.toEqual({ height: 1 });
    expect(net.last.headers['if-none-match']).toBe('"e1"');
  });

  it('raises http-304 when the cache holds nothing for the URL', async () => {
    net.on('GET', '/v1/chain', notModified());
    await expect(getChain(client)).rejects.toMatchObject({ code: 'http-304', status: 304 });
  });

  it('keeps the newest entries and moves a refreshed URL to the end', async () => {
    const c = createClient('node', { url: BASE, fetch: net.fetch, cache: { maxEntries: 2 } });
    for (const p of ['/a', '/b', '/c']) net.on('GET', p, tagged({}, `"${p}"`));
    await c.request({ path: '/a' });
    await c.request({ path: '/b' });
    await c.request({ path: '/a' });
    expect(cachedUrls(c)).toEqual([`${BASE}/b`, `${BASE}/a`]);
    await c.request({ path: '/c' });
    expect(cachedUrls(c)).toEqual([`${BASE}/a`, `${BASE}/c`]);
  });

  it('drops a URL whose fresh answer has no ETag, and leaves POSTs alone', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch, cache: true });
    net.on('GET', '/a', [tagged({ v: 1 }, '"1"'), json({ v: 2 })]);
    net.on('POST', '/a', tagged({}, '"p"'));
    await c.request({ path: '/a' });
    await c.request({ path: '/a', body: {} });
    expect(net.last.headers['if-none-match']).toBeUndefined();
    expect(cachedUrls(c)).toEqual([`${BASE}/a`]);
    await c.request({ path: '/a' });
    expect(cachedUrls(c)).toEqual([]);
  });

  it('serves a cached answer with its own content type', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch, cache: true });
    net.on('GET', '/a', [
      text('plain', 200, { etag: '"t"' }),
      { status: 304, headers: { 'content-type': 'application/json' } },
    ]);
    await c.request({ path: '/a' });
    await expect(c.request({ path: '/a' })).resolves.toBe('plain');
  });
});

describe('network of a client', () => {
  it('asks the node once and remembers the answer per client', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch });
    net.on('GET', '/v1/chain', json({ network: 'testnet' }));
    expect(await getNetworkOf(c)).toBe(NETWORKS.testnet);
    expect(await getNetworkOf(c)).toBe(NETWORKS.testnet);
    expect(net.requests).toHaveLength(1);
  });

  it('uses the configured network without asking', async () => {
    expect(await getNetworkOf(client)).toBe(NETWORKS.regtest);
    expect(net.requests).toHaveLength(0);
  });

  it('refuses a node that names an unknown network', async () => {
    const c = createNodeClient({ url: BASE, fetch: net.fetch });
    net.on('GET', '/v1/chain', json({ network: 'signet' }));
    await expect(getNetworkOf(c)).rejects.toThrow(new RangeError('unknown network signet'));
  });
});

describe('JSON-RPC', () => {
  it('numbers its calls and raises the error member', async () => {
    net.on('POST', '/rpc', [json({ result: 7 }), json({ error: { code: -32601, message: 'Method not found' } })]);
    await expect(client.rpc('a')).resolves.toBe(7);
    expect(net.last.json()).toEqual({ jsonrpc: '2.0', id: 1, method: 'a', params: [] });
    const err = await client.rpc('b', [1]).catch((e: unknown) => e);
    expect(net.last.json()).toMatchObject({ id: 2, params: [1] });
    expect(err).toBeInstanceOf(RpcError);
    expect(err).toMatchObject({ rpcCode: -32601, message: 'rpc-error: -32601 Method not found' });
  });
});

describe('request signatures', () => {
  const key = keyFromSeed(new Uint8Array(32).fill(7));

  it('signs the method, path, time, nonce, body hash and key prefix', () => {
    const h = signRequest({
      key,
      apiKey: 'ak_0123456789abcdef',
      method: 'post',
      pathAndQuery: '/v1/x?a=1',
      body: '{"a":1}',
      timestamp: 1_700_000_000,
      nonce: '00'.repeat(16),
    });
    expect(h['x-crvn-timestamp']).toBe('1700000000');
    expect(h['x-crvn-nonce']).toBe('00'.repeat(16));
    expect(h['x-crvn-signature'].startsWith('v1,sig=')).toBe(true);
    const signed = [
      'POST',
      '/v1/x?a=1',
      '1700000000',
      '00'.repeat(16),
      toHex(sha3Hash(utf8Encode('{"a":1}'))),
      'ak_0123456789',
    ].join('\n');
    const sig = fromBase64(h['x-crvn-signature'].slice(7));
    expect(verifySignature(key.publicKey, sig, utf8Encode(signed), REQUEST_CONTEXT)).toBe(true);
  });

  it('hashes no bytes without a body and makes a fresh nonce', () => {
    const a = signRequest({ key, apiKey: 'k', method: 'GET', pathAndQuery: '/', timestamp: 1 });
    const b = signRequest({ key, apiKey: 'k', method: 'GET', pathAndQuery: '/', timestamp: 1 });
    expect(a['x-crvn-nonce']).toMatch(/^[0-9a-f]{32}$/);
    expect(a['x-crvn-nonce']).not.toBe(b['x-crvn-nonce']);
    const signed = ['GET', '/', '1', a['x-crvn-nonce'], toHex(sha3Hash(new Uint8Array())), 'k'].join('\n');
    expect(
      verifySignature(key.publicKey, fromBase64(a['x-crvn-signature'].slice(7)), utf8Encode(signed), REQUEST_CONTEXT),
    ).toBe(true);
  });

  it('adds the headers to every request of a client with credentials', async () => {
    const c = createClient('svc', { url: `${BASE}/base`, fetch: net.fetch }, '', { key, apiKey: 'apikey' });
    net.on('POST', '/base/q', json({}));
    await c.request({ path: '/q', query: { z: 1 }, body: { a: 1 } });
    const h = net.last.headers;
    const signed = [
      'POST',
      '/base/q?z=1',
      h['x-crvn-timestamp'],
      h['x-crvn-nonce'],
      toHex(sha3Hash(utf8Encode('{"a":1}'))),
      'apikey',
    ].join('\n');
    expect(
      verifySignature(key.publicKey, fromBase64(h['x-crvn-signature']!.slice(7)), utf8Encode(signed!), REQUEST_CONTEXT),
    ).toBe(true);
  });
});
