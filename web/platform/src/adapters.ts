// The services the engine and the screens use outside the page: key-value
// files, HTTP, text files, the browser and confirmations. Each one is a thin
// translation onto the native plugins' commands.

export interface InvokeOptions {
  headers?: Record<string, string>;
}
export type Invoke = (cmd: string, args?: Record<string, unknown> | Uint8Array, options?: InvokeOptions) => Promise<unknown>;

export interface StoreAdapter {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
}

function storeAdapter(invoke: Invoke, file: string): StoreAdapter {
  let rid: Promise<number> | undefined;
  const open = () => {
    rid ??= (invoke('plugin:store|load', { path: file, options: { autoSave: false, defaults: {} } }) as Promise<number>).catch(
      (e: unknown) => {
        rid = undefined; // a failed open is retried by the next call
        throw e;
      },
    );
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

const NO_BODY = new Set([101, 103, 204, 205, 304]);

function toBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new TypeError('unexpected body chunk');
}

function fetchVia(invoke: Invoke) {
  return async function pluginFetch(input: RequestInfo | URL, init: PluginRequestInit = {}): Promise<Response> {
    const signal = init.signal ?? undefined;
    if (signal?.aborted) throw new Error('Request cancelled');
    const req = new Request(input, init);
    const buf = new Uint8Array(await req.arrayBuffer());
    const headers: [string, string][] = [];
    req.headers.forEach((value, name) => headers.push([name, value]));
    const rid = (await invoke('plugin:http|fetch', {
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

    let onAbort: (() => void) | undefined;
    const aborted = new Promise<never>((_, reject) => {
      onAbort = () => {
        void invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
        reject(new Error('Request cancelled'));
      };
      signal?.addEventListener('abort', onAbort, { once: true });
    });
    aborted.catch(() => undefined);
    let head: FetchHead;
    try {
      head = (await Promise.race([invoke('plugin:http|fetch_send', { rid }), aborted])) as FetchHead;
    } finally {
      if (onAbort) signal?.removeEventListener('abort', onAbort);
    }

    let cancelled = false;
    const cancelBody = () => {
      if (cancelled) return;
      cancelled = true;
      void invoke('plugin:http|fetch_cancel_body', { rid: head.rid }).catch(() => undefined);
    };
    const body = NO_BODY.has(head.status)
      ? null
      : new ReadableStream<Uint8Array>({
          async pull(controller) {
            try {
              const chunk = toBytes(await invoke('plugin:http|fetch_read_body', { rid: head.rid }));
              const end = chunk[chunk.length - 1] === 1;
              if (chunk.length > 1) controller.enqueue(chunk.slice(0, chunk.length - 1));
              if (end) controller.close();
            } catch (e) {
              cancelBody();
              controller.error(e);
            }
          },
          cancel() {
            cancelBody();
          },
        });
    if (body && signal) {
      signal.addEventListener('abort', () => void body.cancel().catch(() => undefined), { once: true });
    }
    const res = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(res, 'url', { value: head.url });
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
    | string
    | null;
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
