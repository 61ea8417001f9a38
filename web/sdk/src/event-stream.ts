// The node's server-sent event stream: a parser of the text format and a
// reader that reconnects with the last event identifier and backs off while
// connections keep failing.
import { DecodeError, HttpError } from './errors.js';
import { isRecord, parseJsonOrText, readAnswerText, type Client, type FetchResponse } from './http.js';

export interface RawEvent {
  id?: string;
  event: string;
  data: string;
  retry?: number;
}

export interface StreamEvent {
  id?: string | undefined;
  type: string;
  time?: unknown;
  data: unknown;
}

// A line, or the data of one event, longer than this ends the connection: a
// server that never ends its line cannot fill the page's memory.
export const MAX_EVENT_CHARS = 1024 * 1024;

export type EventFeeder = (text: string) => void;

export function createEventParser(deliver: (event: RawEvent) => void, maxChars = MAX_EVENT_CHARS): EventFeeder {
  let buf = '';
  let data: string[] = [];
  let dataChars = 0;
  let name = '';
  let id: string | undefined;
  let retry: number | undefined;

  function line(text: string): void {
    if (text === '') {
      if (data.length > 0) {
        const ev: RawEvent = { event: name || 'message', data: data.join('\n') };
        if (id !== undefined) ev.id = id;
        if (retry !== undefined) ev.retry = retry;
        deliver(ev);
      }
      data = [];
      dataChars = 0;
      name = '';
      retry = undefined;
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    switch (field) {
      case 'data':
        dataChars += value.length + 1;
        if (dataChars > maxChars) throw new DecodeError(`event data longer than ${maxChars} characters`);
        data.push(value);
        break;
      case 'event':
        name = value;
        break;
      case 'id':
        if (!value.includes('\0')) id = value;
        break;
      case 'retry':
        if (/^\d+$/.test(value)) retry = Number(value);
        break;
    }
  }

  return (text: string) => {
    buf += text;
    let start = 0;
    for (;;) {
      let end = start;
      while (end < buf.length && buf[end] !== '\n' && buf[end] !== '\r') end++;
      if (end >= buf.length) break;
      let next = end + 1;
      if (buf[end] === '\r') {
        // A CR at the very end may be the first half of a CR LF pair.
        if (next === buf.length) break;
        if (buf[next] === '\n') next++;
      }
      const current = buf.slice(start, end);
      start = next;
      line(current);
    }
    buf = buf.slice(start);
    if (buf.length > maxChars) {
      buf = '';
      throw new DecodeError(`event stream line longer than ${maxChars} characters`);
    }
  };
}

// The node wraps each event's data in {id, type, time, data}.
export function toStreamEvent(raw: RawEvent): StreamEvent {
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw.data);
  } catch {
    return { id: raw.id, type: raw.event, data: raw.data };
  }
  if (isRecord(parsed) && typeof parsed.type === 'string' && 'data' in parsed) {
    const envelopeId = parsed.id === undefined || parsed.id === null ? undefined : String(parsed.id);
    const ev: StreamEvent = { id: raw.id || envelopeId, type: parsed.type, data: parsed.data };
    if (parsed.time !== undefined) ev.time = parsed.time;
    return ev;
  }
  return { id: raw.id, type: raw.event, data: parsed === null ? {} : parsed };
}

export type Sleep = (ms: number, signal?: AbortSignal) => Promise<void>;

export interface SleepTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// A wait on the given timers that ends early, without failing, when the
// signal aborts. The signal keeps no listener once the wait is over: a
// stream that reconnects for hours under one signal would otherwise gather
// one for every wait.
export function sleepOn(timers: SleepTimers): Sleep {
  return (ms, signal) =>
    new Promise<void>((resolve) => {
      if (signal?.aborted) return resolve();
      const done = () => {
        timers.clearTimeout(timer);
        signal?.removeEventListener('abort', done);
        resolve();
      };
      const timer = timers.setTimeout(done, ms);
      signal?.addEventListener('abort', done, { once: true });
    });
}

export const abortableSleep: Sleep = sleepOn({
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

export interface EventStreamOptions {
  lastEventId?: string;
  retryMs?: number;
  reconnect?: boolean;
  types?: readonly string[];
  includeControl?: boolean;
  signal?: AbortSignal;
  // The wait between connections; tests hand in one that does not sleep.
  sleep?: Sleep;
}

export const DEFAULT_RETRY_MS = 1000;
// However small the server's retry value, reconnections are at least this far
// apart; while connections keep failing the wait doubles up to MAX_BACKOFF_MS.
export const MIN_RETRY_MS = 1000;
export const MAX_BACKOFF_MS = 60_000;

export function reconnectDelay(retryMs: number, failures: number): number {
  const base = Math.max(MIN_RETRY_MS, Number.isFinite(retryMs) ? retryMs : DEFAULT_RETRY_MS);
  if (failures <= 1) return base;
  const doubled = base * 2 ** Math.min(failures - 1, 16);
  return Math.max(base, Math.min(MAX_BACKOFF_MS, doubled));
}

function isClientError(status: number): boolean {
  return status >= 400 && status <= 499 && status !== 429;
}

async function failureOf(res: FetchResponse): Promise<HttpError> {
  let text = '';
  try {
    ({ text } = await readAnswerText(res));
  } catch {
    // An unreadable body counts as empty.
  }
  return HttpError.fromBody(res.status, parseJsonOrText(text));
}

export async function* eventStream(client: Client, options: EventStreamOptions = {}): AsyncGenerator<StreamEvent> {
  const { signal, types } = options;
  const reconnect = options.reconnect ?? true;
  const includeControl = options.includeControl ?? true;
  const sleep = options.sleep ?? abortableSleep;
  const wanted = types ? new Set(types) : undefined;
  let retryMs = options.retryMs ?? DEFAULT_RETRY_MS;
  let lastId = options.lastEventId;
  let failures = 0;

  const pause = () => sleep(reconnectDelay(retryMs, failures), signal);

  while (!signal?.aborted) {
    const headers: Record<string, string> = { accept: 'text/event-stream', ...client.headers };
    if (lastId) headers['last-event-id'] = lastId;
    let res: FetchResponse;
    try {
      res = await client.fetch(client.url + client.eventsPath, {
        method: 'GET',
        headers,
        ...(signal ? { signal } : {}),
      });
    } catch (e) {
      if (signal?.aborted) return;
      if (!reconnect) throw e;
      failures++;
      await pause();
      continue;
    }
    if (!res.ok || !res.body) {
      const err = await failureOf(res);
      if (!reconnect || isClientError(res.status)) throw err;
      failures++;
      await pause();
      continue;
    }

    const reader = res.body.getReader();
    const onAbort = () => void reader.cancel().catch(() => undefined);
    signal?.addEventListener('abort', onAbort, { once: true });
    let delivered = 0;
    try {
      if (client.kind === 'node' && includeControl) {
        yield { id: undefined, type: 'stream.open', data: { cursor: lastId ?? null } };
        if (signal?.aborted) return;
      }
      const queue: RawEvent[] = [];
      const feed = createEventParser((ev) => queue.push(ev));
      const decoder = new TextDecoder();
      for (;;) {
        let chunk: ReadableStreamReadResult<Uint8Array>;
        try {
          chunk = await reader.read();
          feed(chunk.done ? decoder.decode() : decoder.decode(chunk.value, { stream: true }));
        } catch (e) {
          if (signal?.aborted) return;
          if (!reconnect) throw e;
          break;
        }
        while (queue.length > 0) {
          const raw = queue.shift()!;
          delivered++;
          if (raw.retry !== undefined) retryMs = raw.retry;
          if (raw.id !== undefined) lastId = raw.id;
          if (!includeControl && raw.event.startsWith('stream.')) continue;
          const ev = toStreamEvent(raw);
          if (wanted && !wanted.has(ev.type)) continue;
          yield ev;
          if (signal?.aborted) return;
        }
        if (chunk.done) break;
      }
    } finally {
      signal?.removeEventListener('abort', onAbort);
      reader.cancel().catch(() => undefined);
    }
    if (!reconnect || signal?.aborted) return;
    // A connection that gave no event counts as failing, so a server that
    // accepts and closes at once is not asked again every second.
    failures = delivered > 0 ? 0 : failures + 1;
    await pause();
  }
}
