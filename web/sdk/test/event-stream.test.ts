import { beforeEach, describe, expect, it } from 'vitest';

import { FakeFetch, events, networkError, problem, status, text } from '../../../testing/web/fake-fetch.js';
import { DecodeError, HttpError } from '../src/errors.js';
import {
  MAX_EVENT_CHARS,
  createEventParser,
  eventStream,
  reconnectDelay,
  toStreamEvent,
  type EventStreamOptions,
  type RawEvent,
  type StreamEvent,
} from '../src/event-stream.js';
import { createClient } from '../src/http.js';
import { createNodeClient } from '../src/node-client.js';

function parse(chunks: string[]): RawEvent[] {
  const out: RawEvent[] = [];
  const feed = createEventParser((e) => out.push(e));
  for (const c of chunks) feed(c);
  return out;
}

const ev = (data: string, extra: Partial<RawEvent> = {}): RawEvent => ({ event: 'message', data, ...extra });

describe('event-stream parser', () => {
  it.each<[string, string[], RawEvent[]]>([
    ['two data lines join with a line feed', ['data: a\ndata: b\n\n'], [ev('a\nb')]],
    ['a block with an event name and no data delivers nothing', ['event: x\n\n'], []],
    ['the blank after the colon is optional', ['data:a\n\ndata: a\n\n'], [ev('a'), ev('a')]],
    ['only one blank is removed', ['data:  a\n\n'], [ev(' a')]],
    ['a field without a colon has an empty value', ['data\n\n'], [ev('')]],
    ['comments are ignored', [': keep-alive\ndata: x\n: more\n\n'], [ev('x')]],
    ['unknown fields are ignored', ['foo: bar\ndata: x\n\n'], [ev('x')]],
    ['CR LF line ends', ['event: e\r\ndata: x\r\n\r\n'], [ev('x', { event: 'e' })]],
    ['lone CR line ends', ['data: x\rdata: y\r\r'], []],
    ['lone CR line ends, ended by the next chunk', ['data: x\rdata: y\r\r', ''], []],
    ['lone CR line ends, then more text', ['data: x\rdata: y\r\r', ':'], [ev('x\ny')]],
    ['a CR LF pair split across chunks ends one line', ['data: a\r', '\ndata: b\r', '\n\r', '\n'], [ev('a\nb')]],
    ['a missing final newline delivers nothing yet', ['data: x\n\ndata: y'], [ev('x')]],
    ['a missing final blank line delivers nothing yet', ['data: y\n'], []],
    [
      'the identifier stays for later events',
      ['id: 7\ndata: a\n\ndata: b\n\n'],
      [ev('a', { id: '7' }), ev('b', { id: '7' })],
    ],
    [
      'an id with NUL leaves the previous one',
      ['id: 7\ndata: a\n\nid: 8\0x\ndata: b\n\n'],
      [ev('a', { id: '7' }), ev('b', { id: '7' })],
    ],
    [
      'an empty id line clears it to the empty text',
      ['id: 7\ndata: a\n\nid\ndata: b\n\n'],
      [ev('a', { id: '7' }), ev('b', { id: '' })],
    ],
    ['retry with digits only', ['retry: 5000\ndata: a\n\nretry: 5x\ndata: b\n\n'], [ev('a', { retry: 5000 }), ev('b')]],
    ['retry only counts with a dispatched event', ['retry: 5000\n\ndata: a\n\n'], [ev('a')]],
    [
      'the event name is cleared after each event',
      ['event: e\ndata: a\n\ndata: b\n\n'],
      [ev('a', { event: 'e' }), ev('b')],
    ],
  ])('%s', (_name, chunks, want) => {
    expect(parse(chunks)).toEqual(want);
  });

  it('gives the same events for any split of the text', () => {
    const body = 'id: 1\r\nevent: tx\r\ndata: {"a":"é"}\r\n\r\n: c\rdata: 2\r\rretry: 10\ndata: 3\n\n';
    const whole = parse([body]);
    expect(whole).toHaveLength(3);
    for (let i = 0; i <= body.length; i++) {
      for (let j = i; j <= body.length; j += 7) {
        expect(parse([body.slice(0, i), body.slice(i, j), body.slice(j)])).toEqual(whole);
      }
    }
  });

  it('refuses a line that never ends, and event data that grows without end', () => {
    const feed = createEventParser(() => undefined, 16);
    expect(() => feed('data: ' + 'x'.repeat(20))).toThrow(DecodeError);
    const feed2 = createEventParser(() => undefined, 16);
    expect(() => feed2('data: 1234567\ndata: 1234567\ndata: 1\n')).toThrow(/event data longer than 16/);
    expect(MAX_EVENT_CHARS).toBe(1 << 20);
  });
});

describe('toStreamEvent', () => {
  it.each<[string, RawEvent, StreamEvent]>([
    [
      'an envelope gives its type, time and data',
      ev('{"id":42,"type":"block_connected","time":5,"data":{"height":3}}'),
      { id: '42', type: 'block_connected', time: 5, data: { height: 3 } },
    ],
    [
      'the raw identifier wins over the envelope',
      ev('{"id":42,"type":"tx_accepted","data":{"txid":"ab"}}', { id: '9' }),
      { id: '9', type: 'tx_accepted', data: { txid: 'ab' } },
    ],
    ['JSON without an envelope', ev('[1,2]', { event: 'x', id: '1' }), { id: '1', type: 'x', data: [1, 2] }],
    [
      'an envelope without data is no envelope',
      ev('{"type":"t"}'),
      { id: undefined, type: 'message', data: { type: 't' } },
    ],
    ['null becomes an empty object', ev('null'), { id: undefined, type: 'message', data: {} }],
    ['text that does not parse stays text', ev('hello'), { id: undefined, type: 'message', data: 'hello' }],
  ])('%s', (_name, raw, want) => {
    expect(toStreamEvent(raw)).toEqual(want);
  });
});

describe('reconnection delay', () => {
  it.each([
    [1000, 0, 1000],
    [1000, 1, 1000],
    [1000, 2, 2000],
    [1000, 3, 4000],
    [1000, 7, 60_000],
    [1000, 500, 60_000],
    [0, 0, 1000],
    [0, 2, 2000],
    [5000, 2, 10_000],
    [90_000, 3, 90_000],
  ])('retry %i after %i failures waits %i ms', (retry, failures, want) => {
    expect(reconnectDelay(retry, failures)).toBe(want);
  });
});

const envelope = (id: number, type: string, data: unknown = {}) =>
  `id: ${id}\ndata: ${JSON.stringify({ id, type, data })}\n\n`;

describe('eventStream', () => {
  let net: FakeFetch;
  let waits: number[];
  let controller: AbortController;

  beforeEach(() => {
    net = new FakeFetch();
    waits = [];
    controller = new AbortController();
  });

  const node = () => createNodeClient({ url: 'http://node', fetch: net.fetch, headers: { 'x-key': 'k' } });
  const options = (over: EventStreamOptions = {}): EventStreamOptions => ({
    signal: controller.signal,
    sleep: async (ms) => {
      waits.push(ms);
      if (waits.length > 50) throw new Error('the reader keeps reconnecting');
    },
    ...over,
  });

  async function take(stream: AsyncGenerator<StreamEvent>, n: number): Promise<StreamEvent[]> {
    const out: StreamEvent[] = [];
    for await (const e of stream) {
      out.push(e);
      if (out.length === n) controller.abort();
    }
    return out;
  }

  it('opens with the control event, then yields the node events of a stream split at every byte', async () => {
    net.on(
      'GET',
      '/v1/events',
      events(envelope(1, 'block_connected', { height: 5 }) + envelope(2, 'tx_accepted', { txid: 'é' }), {
        split: 'bytes',
        hang: true,
      }),
    );
    const got = await take(eventStream(node(), options()), 3);
    expect(got).toEqual([
      { id: undefined, type: 'stream.open', data: { cursor: null } },
      { id: '1', type: 'block_connected', data: { height: 5 } },
      { id: '2', type: 'tx_accepted', data: { txid: 'é' } },
    ]);
    expect(net.last.headers).toMatchObject({ accept: 'text/event-stream', 'x-key': 'k' });
    expect(net.last.headers['last-event-id']).toBeUndefined();
    expect(net.responses[0]!.cancelled).toBe(true);
  });

  it('reconnects with the last identifier after the stream ends', async () => {
    net.on('GET', '/v1/events', [
      events(envelope(1, 'a') + envelope(2, 'b')),
      events(envelope(3, 'c'), { hang: true }),
    ]);
    const got = await take(eventStream(node(), options({ lastEventId: '0', includeControl: false })), 3);
    expect(got.map((e) => e.id)).toEqual(['1', '2', '3']);
    expect(net.requests.map((r) => r.headers['last-event-id'])).toEqual(['0', '2']);
    expect(waits).toEqual([1000]);
  });

  it('sends the resume point in the control event of each connection', async () => {
    net.on('GET', '/v1/events', [events(envelope(4, 'a')), events('', { hang: true })]);
    const got = await take(eventStream(node(), options()), 3);
    expect(got.filter((e) => e.type === 'stream.open').map((e) => e.data)).toEqual([{ cursor: null }, { cursor: '4' }]);
  });

  it('reads events of other types, advancing the resume point, without yielding them', async () => {
    net.on('GET', '/v1/events', [
      events(envelope(1, 'tx_accepted') + envelope(2, 'block_connected') + envelope(3, 'tx_accepted')),
      events(envelope(4, 'block_disconnected'), { hang: true }),
    ]);
    const got = await take(
      eventStream(node(), options({ types: ['block_connected', 'block_disconnected'], includeControl: false })),
      2,
    );
    expect(got.map((e) => e.type)).toEqual(['block_connected', 'block_disconnected']);
    expect(net.requests[1]!.headers['last-event-id']).toBe('3');
  });

  it('yields the control event whatever the types, and stream.* events by their type', async () => {
    const body = 'event: stream.ping\ndata: {}\n\n' + envelope(1, 'block_connected');
    net.on('GET', '/v1/events', events(body, { hang: true }));
    expect((await take(eventStream(node(), options({ types: ['block_connected'] })), 2)).map((e) => e.type)).toEqual([
      'stream.open',
      'block_connected',
    ]);
    controller = new AbortController();
    expect((await take(eventStream(node(), options()), 3)).map((e) => e.type)).toEqual([
      'stream.open',
      'stream.ping',
      'block_connected',
    ]);
  });

  it('skips stream.* events and the control event when control is off', async () => {
    net.on('GET', '/v1/events', events('event: stream.ping\ndata: {}\n\n' + envelope(1, 'x'), { hang: true }));
    expect((await take(eventStream(node(), options({ includeControl: false })), 1)).map((e) => e.type)).toEqual(['x']);
  });

  it('sends no control event on a client that is not a node client', async () => {
    const c = createClient('svc', { url: 'http://svc', fetch: net.fetch }, '/events');
    net.on('GET', '/events', events('data: 1\n\n', { hang: true }));
    expect(await take(eventStream(c, options()), 1)).toEqual([{ id: undefined, type: 'message', data: 1 }]);
  });

  it('retries 429, server errors and network failures, backing off while they last', async () => {
    net.on('GET', '/v1/events', [
      status(429),
      problem(503, { code: 'unavailable' }),
      networkError(),
      text('bad gateway', 502),
      events(envelope(1, 'a')),
      status(500),
      events(envelope(2, 'b'), { hang: true }),
    ]);
    const got = await take(eventStream(node(), options({ includeControl: false })), 2);
    expect(got.map((e) => e.id)).toEqual(['1', '2']);
    // Four failures in a row double the wait; a good connection starts again at 1 s.
    expect(waits).toEqual([1000, 2000, 4000, 8000, 1000, 1000]);
  });

  it.each([401, 403, 404])('ends with an HttpError on %i', async (code) => {
    net.on('GET', '/v1/events', problem(code, { code: 'unauthorized', detail: 'bad token' }));
    const err = await take(eventStream(node(), options()), 1).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HttpError);
    expect(err).toMatchObject({ status: code, code: 'unauthorized', message: 'unauthorized: bad token' });
    expect(net.requests).toHaveLength(1);
  });

  it('does not spin on retry: 0, nor on a server that accepts and closes at once', async () => {
    net.on('GET', '/v1/events', [
      events('retry: 0\n' + envelope(1, 'a')),
      events(''),
      events(''),
      events(''),
      events(envelope(2, 'b'), { hang: true }),
    ]);
    await take(eventStream(node(), options({ includeControl: false })), 2);
    expect(waits).toEqual([1000, 1000, 2000, 4000]);
  });

  it('uses the retry value of the server for later reconnections', async () => {
    net.on('GET', '/v1/events', [events('retry: 5000\n' + envelope(1, 'a')), events(envelope(2, 'b'), { hang: true })]);
    await take(eventStream(node(), options({ includeControl: false })), 2);
    expect(waits).toEqual([5000]);
  });

  it('treats a broken stream as the end of the connection', async () => {
    net.on('GET', '/v1/events', [
      events(envelope(1, 'a'), { breakWith: new TypeError('reset') }),
      events(envelope(2, 'b'), { hang: true }),
    ]);
    const got = await take(eventStream(node(), options({ includeControl: false })), 2);
    expect(got.map((e) => e.id)).toEqual(['1', '2']);
    expect(net.requests[1]!.headers['last-event-id']).toBe('1');
  });

  it('reconnects after a line longer than the cap', async () => {
    net.on('GET', '/v1/events', [
      events('data: ' + 'x'.repeat(MAX_EVENT_CHARS + (1 << 18)), { split: 1 << 16 }),
      events(envelope(2, 'b'), { hang: true }),
    ]);
    const got = await take(eventStream(node(), options({ includeControl: false })), 1);
    expect(got.map((e) => e.id)).toEqual(['2']);
    expect(net.responses[0]!.cancelled).toBe(true);
  });

  describe('without reconnection', () => {
    it.each([
      ['a network failure', networkError('offline'), new TypeError('offline')],
      ['a server error', problem(503, { code: 'unavailable' }), HttpError],
      ['a 200 without a body', { status: 200, textOnly: true }, HttpError],
      ['a broken stream', events('', { breakWith: new TypeError('reset') }), new TypeError('reset')],
    ])('raises %s', async (_name, answer, want) => {
      net.on('GET', '/v1/events', answer);
      await expect(take(eventStream(node(), options({ reconnect: false, includeControl: false })), 5)).rejects.toThrow(
        want,
      );
      expect(net.requests).toHaveLength(1);
    });

    it('ends with the stream', async () => {
      net.on('GET', '/v1/events', events(envelope(1, 'a')));
      const got = await take(eventStream(node(), options({ reconnect: false, includeControl: false })), 5);
      expect(got.map((e) => e.id)).toEqual(['1']);
      expect(waits).toEqual([]);
    });
  });

  it('ends at once on abort while reading, cancelling the body', async () => {
    net.on('GET', '/v1/events', events('', { hang: true, ignoreAbort: true }));
    const stream = eventStream(node(), options());
    const first = await stream.next();
    expect(first.value).toMatchObject({ type: 'stream.open' });
    const pending = stream.next();
    controller.abort();
    await expect(pending).resolves.toEqual({ done: true, value: undefined });
    expect(net.responses[0]!.cancelled).toBe(true);
  });

  it('ends at once on abort while waiting to reconnect', async () => {
    net.on('GET', '/v1/events', status(503));
    const stream = eventStream(
      node(),
      options({
        sleep: (ms, signal) =>
          new Promise<void>((resolve) => {
            waits.push(ms);
            signal?.addEventListener('abort', () => resolve(), { once: true });
          }),
      }),
    );
    const pending = stream.next();
    await new Promise((r) => setTimeout(r, 0));
    expect(waits).toEqual([1000]);
    controller.abort();
    await expect(pending).resolves.toEqual({ done: true, value: undefined });
    expect(net.requests).toHaveLength(1);
  });

  it('ends quietly when the signal aborts during the request', async () => {
    net.on('GET', '/v1/events', () => {
      controller.abort();
      return networkError('aborted');
    });
    await expect(take(eventStream(node(), options()), 5)).resolves.toEqual([]);
  });

  it('cancels the body when the caller stops reading', async () => {
    net.on('GET', '/v1/events', events(envelope(1, 'a'), { hang: true }));
    for await (const e of eventStream(node(), options({ includeControl: false }))) {
      expect(e.id).toBe('1');
      break;
    }
    expect(net.responses[0]!.cancelled).toBe(true);
  });
});
