// An in-process stand-in for the network services, for unit tests: a `fetch`
// that serves canned answers by method and path, records every request, and
// can split a body at any byte, keep a stream open until the request aborts,
// fail the transport or break a stream half way.
//
//   const net = new FakeFetch();
//   net.on('GET', '/v1/chain', json({ network: 'regtest', height: 5, tip: '00' }));
//   net.on('GET', '/v1/events', [status(429), events('data: x\n\n', { split: 'bytes' })]);
//   const client = createNodeClient({ url: 'http://node', fetch: net.fetch });
//
// A list of answers is served in order, the last one again and again. A
// request that matches no route gets a 404 problem answer {code: "no-route"}.

export interface FakeRequest {
  url: string;
  method: string;
  // The URL's path and its query, as the server sees them.
  path: string;
  query: URLSearchParams;
  // Header names in lower case.
  headers: Record<string, string>;
  body: string | undefined;
  signal: AbortSignal | undefined;
  json(): unknown;
}

export interface CannedAnswer {
  status?: number;
  headers?: Record<string, string>;
  body?: string | Uint8Array;
  // Where the body is cut into chunks: byte offsets, a chunk size, or every byte.
  split?: readonly number[] | number | 'bytes';
  // After the body the stream stays open until the request's signal aborts
  // (or, with `ignoreAbort`, until the reader cancels it, as a transport that
  // does not watch the signal would).
  hang?: boolean;
  ignoreAbort?: boolean;
  // After the body the stream fails with this error.
  breakWith?: unknown;
  // The response offers only text(), no stream.
  textOnly?: boolean;
  // The transport itself fails: fetch rejects with this error.
  fail?: unknown;
}

export type Handler = CannedAnswer | ((req: FakeRequest) => CannedAnswer | Promise<CannedAnswer>);

export interface FakeResponse {
  ok: boolean;
  status: number;
  headers: Headers;
  body: ReadableStream<Uint8Array> | null;
  text(): Promise<string>;
  // Set once the library has cancelled the body.
  readonly cancelled: boolean;
}

// ---- answers

export const json = (value: unknown, status = 200, headers: Record<string, string> = {}): CannedAnswer => ({
  status,
  headers: { 'content-type': 'application/json', ...headers },
  body: JSON.stringify(value),
});

export const text = (body: string, status = 200, headers: Record<string, string> = {}): CannedAnswer => ({
  status,
  headers: { 'content-type': 'text/plain', ...headers },
  body,
});

export const status = (code: number, headers: Record<string, string> = {}): CannedAnswer => ({ status: code, headers });

// Problem JSON as the services send it.
export const problem = (code: number, fields: Record<string, unknown>): CannedAnswer => ({
  status: code,
  headers: { 'content-type': 'application/problem+json' },
  body: JSON.stringify(fields),
});

export const notModified = (): CannedAnswer => ({ status: 304 });

export const events = (body: string, options: Omit<CannedAnswer, 'body'> = {}): CannedAnswer => ({
  status: 200,
  ...options,
  headers: { 'content-type': 'text/event-stream', ...options.headers },
  body,
});

export const networkError = (message = 'connection refused'): CannedAnswer => ({ fail: new TypeError(message) });

// ---- the fake

const encoder = new TextEncoder();

function cutPoints(length: number, split: CannedAnswer['split']): number[] {
  if (split === undefined) return [];
  if (split === 'bytes') return Array.from({ length: Math.max(0, length - 1) }, (_, i) => i + 1);
  if (typeof split === 'number') {
    const out: number[] = [];
    for (let i = split; i < length; i += split) out.push(i);
    return out;
  }
  return [...split].filter((p) => p > 0 && p < length).sort((a, b) => a - b);
}

function makeResponse(answer: CannedAnswer, signal: AbortSignal | undefined): FakeResponse {
  const code = answer.status ?? 200;
  const bytes = typeof answer.body === 'string' ? encoder.encode(answer.body) : (answer.body ?? new Uint8Array());
  const cuts = [0, ...cutPoints(bytes.length, answer.split), bytes.length];
  const chunks: Uint8Array[] = [];
  for (let i = 0; i + 1 < cuts.length; i++) if (cuts[i + 1]! > cuts[i]!) chunks.push(bytes.slice(cuts[i], cuts[i + 1]));
  let cancelled = false;
  let next = 0;
  let release: (() => void) | undefined;

  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next < chunks.length) {
        controller.enqueue(chunks[next++]!);
        return;
      }
      if (answer.breakWith !== undefined) {
        controller.error(answer.breakWith);
        return;
      }
      if (!answer.hang) {
        controller.close();
        return;
      }
      return new Promise<void>((resolve) => {
        const end = () => {
          if (!cancelled) controller.error(signal?.reason ?? new DOMException('aborted', 'AbortError'));
          resolve();
        };
        release = resolve;
        if (answer.ignoreAbort) return;
        if (signal?.aborted) end();
        else signal?.addEventListener('abort', end, { once: true });
      });
    },
    cancel() {
      cancelled = true;
      release?.();
    },
  });

  const headers = new Headers(answer.headers ?? {});
  const res: FakeResponse = {
    ok: code >= 200 && code <= 299,
    status: code,
    headers,
    body: answer.textOnly ? null : stream,
    async text() {
      return new TextDecoder().decode(bytes);
    },
    get cancelled() {
      return cancelled;
    },
  };
  return res;
}

export class FakeFetch {
  readonly requests: FakeRequest[] = [];
  readonly responses: FakeResponse[] = [];
  private readonly routes = new Map<string, { handlers: Handler[]; served: number }>();

  // Answers for one method and path (the path without its query).
  on(method: string, path: string, handlers: Handler | Handler[]): this {
    this.routes.set(`${method.toUpperCase()} ${path}`, {
      handlers: Array.isArray(handlers) ? handlers : [handlers],
      served: 0,
    });
    return this;
  }

  // Requests for one path (all methods when none is named).
  to(path: string, method?: string): FakeRequest[] {
    return this.requests.filter((r) => new URL(r.url).pathname === path && (!method || r.method === method));
  }

  get last(): FakeRequest {
    const r = this.requests[this.requests.length - 1];
    if (!r) throw new Error('no request was made');
    return r;
  }

  readonly fetch = async (input: string | URL, init: RequestInit = {}): Promise<FakeResponse> => {
    const url = String(input);
    const u = new URL(url);
    const headers: Record<string, string> = {};
    new Headers(init.headers ?? {}).forEach((v, k) => {
      headers[k] = v;
    });
    const body = typeof init.body === 'string' ? init.body : init.body == null ? undefined : String(init.body);
    const signal = init.signal ?? undefined;
    const req: FakeRequest = {
      url,
      method: (init.method ?? 'GET').toUpperCase(),
      path: u.pathname + u.search,
      query: u.searchParams,
      headers,
      body,
      signal,
      json: () => (body === undefined ? undefined : JSON.parse(body)),
    };
    this.requests.push(req);
    if (signal?.aborted) throw signal.reason;
    const route = this.routes.get(`${req.method} ${u.pathname}`);
    let answer: CannedAnswer;
    if (!route) {
      answer = { status: 404, headers: { 'content-type': 'application/json' }, body: '{"code":"no-route"}' };
    } else {
      const h = route.handlers[Math.min(route.served, route.handlers.length - 1)]!;
      route.served++;
      answer = typeof h === 'function' ? await h(req) : h;
    }
    if (answer.fail !== undefined) throw answer.fail;
    const res = makeResponse(answer, signal);
    this.responses.push(res);
    return res;
  };
}
