// The isolation frame's own script. It imports the per-start key (for
// encryption only), hands every call of the page to the hook and seals the
// calls that the hook lets through. The payload type and the command name
// are the additional data of the seal, so a sealed payload can be replayed
// neither under another name nor as the other kind of body.
// A dropped call is reported back at once, so its caller does not wait.

interface Call {
  cmd: unknown;
  callback: unknown;
  error: unknown;
  payload: unknown;
  options: unknown;
}

type Hook = (payload: Call) => Call | null | Promise<Call | null>;

export interface FrameEnv {
  keyText: string;
  hook: () => Hook | undefined;
  post: (message: unknown) => void;
  subtle: SubtleCrypto;
  random: (bytes: Uint8Array) => void;
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The additional data: the payload type, a NUL, the command name.
export function sealAad(cmd: string, contentType: string): Uint8Array {
  return new TextEncoder().encode(contentType + '\0' + cmd);
}

export function sealedBody(payload: unknown): { bytes: Uint8Array; contentType: string } {
  if (payload instanceof Uint8Array) return { bytes: payload, contentType: 'application/octet-stream' };
  if (payload instanceof ArrayBuffer)
    return { bytes: new Uint8Array(payload), contentType: 'application/octet-stream' };
  const text = JSON.stringify(payload === undefined ? {} : payload);
  return { bytes: new TextEncoder().encode(text), contentType: 'application/json' };
}

// Returns the handler of the frame's incoming messages once the key is in.
export async function startFrame(env: FrameEnv): Promise<(data: unknown) => Promise<void>> {
  const raw = fromBase64(env.keyText);
  const key = await env.subtle.importKey('raw', raw as BufferSource, { name: 'AES-GCM' }, false, ['encrypt']);
  raw.fill(0);
  return async (data: unknown) => {
    if (!data || typeof data !== 'object') return;
    const msg = data as Record<string, unknown>;
    if (msg['type'] === 'ping') {
      if (typeof env.hook() === 'function') env.post({ type: 'ready' });
      return;
    }
    const call = msg as unknown as Call;
    let sealed: { nonce: Uint8Array; payload: Uint8Array; contentType: string };
    let passed: Call | null | undefined;
    try {
      const hook = env.hook();
      passed = hook ? await hook(call) : null;
      if (passed === null || passed === undefined || typeof passed.cmd !== 'string') {
        env.post({ type: 'blocked', cmd: String(call.cmd), callback: call.callback });
        return;
      }
      const { bytes, contentType } = sealedBody(passed.payload);
      const nonce = new Uint8Array(12);
      env.random(nonce);
      const out = await env.subtle.encrypt(
        { name: 'AES-GCM', iv: nonce, additionalData: sealAad(passed.cmd, contentType) as BufferSource },
        key,
        bytes as BufferSource,
      );
      sealed = { nonce, payload: new Uint8Array(out), contentType };
    } catch (e) {
      // A payload that cannot be written out (too deep, a cycle) still gets
      // its answer, so the caller does not wait for ever.
      env.post({ type: 'failed', callback: call.callback, error: `the call could not be sealed: ${String(e)}` });
      return;
    }
    env.post({
      type: 'call',
      cmd: passed.cmd,
      callback: passed.callback,
      error: passed.error,
      options: passed.options,
      payload: sealed,
    });
  };
}

declare global {
  interface Window {
    __corvaneIsolationHook?: Hook;
  }
}

interface FrameDocument {
  readyState: DocumentReadyState;
  addEventListener(type: 'DOMContentLoaded', listener: () => void, options: { once: true }): void;
}

// Says the frame is ready as soon as both the key and the hook are in,
// rather than at the parent's next ping, which comes only every 50 ms. The
// key can be in before the hook: the import's promise may settle as soon as
// this script has run, before the page's next script installs the hook; that
// script has run by the time the document is parsed.
export function announceReady(doc: FrameDocument, hooked: () => boolean, post: () => void): void {
  if (hooked()) post();
  else if (doc.readyState === 'loading')
    doc.addEventListener('DOMContentLoaded', () => hooked() && post(), { once: true });
}

// In the frame: read the key from the page (the native side writes it there
// when it serves the page), then listen to the parent only.
export function installFrame(): void {
  const meta = document.querySelector('meta[name="corvane-isolation-key"]');
  const keyText = meta?.getAttribute('content') ?? '';
  meta?.remove();
  const backlog: unknown[] = [];
  let handle: ((data: unknown) => Promise<void>) | null = null;
  window.addEventListener('message', (e: MessageEvent) => {
    if (e.source !== window.parent) return;
    if (handle) void handle(e.data);
    else backlog.push(e.data);
  });
  void startFrame({
    keyText,
    hook: () => window.__corvaneIsolationHook,
    post: (m) => window.parent.postMessage(m, '*'),
    subtle: crypto.subtle,
    random: (b) => crypto.getRandomValues(b),
  }).then((h) => {
    handle = h;
    announceReady(
      document,
      () => typeof window.__corvaneIsolationHook === 'function',
      () => window.parent.postMessage({ type: 'ready' }, '*'),
    );
    for (const d of backlog.splice(0)) {
      // Pings queued before the key was in are answered by later pings.
      if ((d as { type?: unknown })?.type !== 'ping') void h(d);
    }
  });
}
