// The services the engine and the screens use outside the page: key-value
// files, HTTP, text files, the browser and confirmations. Each one is a thin
// translation onto the native plugins' commands.

export interface InvokeOptions {
  headers?: Record<string, string>;
}
export type Invoke = (
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: InvokeOptions,
) => Promise<unknown>;

export interface StoreAdapter {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
}

function storeAdapter(invoke: Invoke, file: string): StoreAdapter {
  let rid: Promise<number> | undefined;
  const open = () => {
    rid ??= (
      invoke('plugin:store|load', { path: file, options: { autoSave: false, defaults: {} } }) as Promise<number>
    ).catch((e: unknown) => {
      rid = undefined; // a failed open is retried by the next call
      throw e;
    });
    return rid;
  };
  return {
    async get(key) {
      const [value, exists] = (await invoke('plugin:store|get', { rid: await open(), key })) as [unknown, boolean];
      return exists ? value : undefined;
    },
    async set(key, value) {
      const r = await open();
      await invoke('plugin:store|set', { rid: r, key, value });
      await invoke('plugin:store|save', { rid: r });
    },
    async remove(key) {
      const r = await open();
      await invoke('plugin:store|delete', { rid: r, key });
      await invoke('plugin:store|save', { rid: r });
    },
  };
}

export interface PluginRequestInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
  proxy?: unknown;
  danger?: unknown;
}

interface FetchHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const NO_BODY = new Set([204, 205, 304]);

function toBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new TypeError('unexpected body chunk');
}

// What the Response constructor takes as a reason phrase.
const REASON = /^[\t\x20-\x7e\x80-\xff]*$/;

// The response head as headers the page can hold: lines the Headers object
// refuses are left out rather than failing the whole response.
function responseHeaders(pairs: unknown): Headers {
  const headers = new Headers();
  if (!Array.isArray(pairs)) return headers;
  for (const pair of pairs) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string' || typeof pair[1] !== 'string') continue;
    try {
      headers.append(pair[0], pair[1]);
    } catch {
      // an invalid name or value
    }
  }
  return headers;
}

function fetchVia(invoke: Invoke) {
  return async function pluginFetch(input: RequestInfo | URL, init: PluginRequestInit = {}): Promise<Response> {
    const signal = init.signal ?? undefined;
    if (signal?.aborted) throw new Error('Request cancelled');
    // The abort is watched from the start: one that comes while the first
    // command is on its way is remembered and cancels the request as soon
    // as its handle is known.
    let aborted = false;
    let rid: number | undefined;
    let rejectAborted: (e: Error) => void = () => undefined;
    const abortedPromise = new Promise<never>((_, reject) => {
      rejectAborted = reject;
    });
    abortedPromise.catch(() => undefined);
    const cancelRequest = (id: number) => void invoke('plugin:http|fetch_cancel', { rid: id }).catch(() => undefined);
    const onAbort = () => {
      aborted = true;
      if (rid !== undefined) cancelRequest(rid);
      rejectAborted(new Error('Request cancelled'));
    };
    signal?.addEventListener('abort', onAbort, { once: true });

    let head: FetchHead;
    try {
      // Read for its method, address, headers and body only: the abort is
      // this function's own, and a Request given the signal would follow it
      // for as long as the signal lives.
      const req = new Request(input, { ...init, signal: null });
      const buf = new Uint8Array(await req.arrayBuffer());
      const headers: [string, string][] = [];
      req.headers.forEach((value, name) => headers.push([name, value]));
      if (aborted) throw new Error('Request cancelled');
      rid = (await invoke('plugin:http|fetch', {
        clientConfig: {
          method: req.method,
          url: req.url,
          headers,
          data: buf.length ? Array.from(buf) : null,
          maxRedirections: init.maxRedirections,
          connectTimeout: init.connectTimeout,
          proxy: init.proxy,
          danger: init.danger,
        },
      })) as number;
      if (aborted) {
        cancelRequest(rid);
        throw new Error('Request cancelled');
      }
      head = (await Promise.race([invoke('plugin:http|fetch_send', { rid }), abortedPromise])) as FetchHead;
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }

    let cancelled = false;
    const cancelBody = () => {
      if (cancelled) return;
      cancelled = true;
      void invoke('plugin:http|fetch_cancel_body', { rid: head.rid }).catch(() => undefined);
    };
    // An abort can land after the head has settled the wait for it and
    // before the body's own listener is on: it is seen here, where nothing
    // else runs in between.
    if (aborted) {
      cancelBody();
      throw new Error('Request cancelled');
    }
    // A head the page cannot turn into a Response still holds a transfer
    // on the native side: it is cancelled before the failure is raised.
    if (!Number.isInteger(head.status) || head.status < 200 || head.status > 599) {
      cancelBody();
      throw new TypeError(`invalid response status ${String(head.status)}`);
    }
    let controller: ReadableStreamDefaultController<Uint8Array> | undefined;
    // An abort while the body is read ends it: the stream may be locked by a
    // reader; the native body goes either way. Once the body has ended the
    // signal lets go, or a signal that outlives many requests (an event
    // stream's, through every reconnection) would keep each one's stream.
    const onBodyAbort = () => {
      cancelBody();
      try {
        controller?.error(new Error('Request cancelled'));
      } catch {
        // already closed
      }
    };
    const letGo = () => signal?.removeEventListener('abort', onBodyAbort);
    const body = NO_BODY.has(head.status)
      ? null
      : new ReadableStream<Uint8Array>({
          start(c) {
            controller = c;
            signal?.addEventListener('abort', onBodyAbort, { once: true });
          },
          async pull(c) {
            try {
              const chunk = toBytes(await invoke('plugin:http|fetch_read_body', { rid: head.rid }));
              const end = chunk[chunk.length - 1] === 1;
              if (chunk.length > 1) c.enqueue(chunk.slice(0, chunk.length - 1));
              if (end) {
                letGo();
                c.close();
              }
            } catch (e) {
              letGo();
              cancelBody();
              c.error(e);
            }
          },
          cancel() {
            letGo();
            cancelBody();
          },
        });
    let res: Response;
    try {
      const statusText = typeof head.statusText === 'string' && REASON.test(head.statusText) ? head.statusText : '';
      res = new Response(body, { status: head.status, statusText, headers: responseHeaders(head.headers) });
      Object.defineProperty(res, 'url', { value: head.url });
    } catch (e) {
      letGo();
      cancelBody();
      throw e;
    }
    if (!body) cancelBody(); // nothing to read: the handle is of no more use
    return res;
  };
}

const PST_FILTER = [{ name: 'Partially signed transaction', extensions: ['pst', 'txt'] }];

async function pickTextFile(invoke: Invoke, title: string): Promise<{ path: string; text: string } | undefined> {
  const path = (await invoke('plugin:dialog|open', {
    options: { title, multiple: false, directory: false, filters: PST_FILTER },
  })) as string | null;
  if (!path) return undefined;
  const bytes = toBytes(await invoke('plugin:fs|read_text_file', { path, options: {} }));
  return { path, text: new TextDecoder().decode(bytes) };
}

async function saveTextFile(
  invoke: Invoke,
  title: string,
  defaultPath: string,
  text: string,
): Promise<string | undefined> {
  const path = (await invoke('plugin:dialog|save', { options: { title, defaultPath, filters: PST_FILTER } })) as
    string | null;
  if (!path) return undefined;
  await invoke('plugin:fs|write_text_file', new TextEncoder().encode(text), {
    headers: { path: encodeURIComponent(path), options: JSON.stringify({}) },
  });
  return path;
}

async function openExternal(invoke: Invoke, url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}

// The page's confirm becomes asynchronous: only an "Ok" answer is a yes.
async function confirmDialog(invoke: Invoke, message: string): Promise<boolean> {
  return (await invoke('plugin:dialog|message', { message, buttons: 'OkCancel' })) === 'Ok';
}

export interface PlatformAdapters {
  createStoreAdapter(file: string): StoreAdapter;
  pluginFetch(input: RequestInfo | URL, init?: PluginRequestInit): Promise<Response>;
  pickTextFile(title: string): Promise<{ path: string; text: string } | undefined>;
  saveTextFile(title: string, defaultPath: string, text: string): Promise<string | undefined>;
  openExternal(url: string): Promise<void>;
  confirm(message: string): Promise<boolean>;
}

export function makeAdapters(invoke: Invoke): PlatformAdapters {
  return {
    createStoreAdapter: (file) => storeAdapter(invoke, file),
    pluginFetch: fetchVia(invoke),
    pickTextFile: (title) => pickTextFile(invoke, title),
    saveTextFile: (title, defaultPath, text) => saveTextFile(invoke, title, defaultPath, text),
    openExternal: (url) => openExternal(invoke, url),
    confirm: (message) => confirmDialog(invoke, message),
  };
}
