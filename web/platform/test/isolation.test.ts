import { describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { webcrypto } from 'node:crypto';
import { announceReady, startFrame, sealedBody } from '../src/isolation-frame';

type Hook = (p: unknown) => unknown;

function loadHook(): { hook: Hook; warn: ReturnType<typeof vi.fn> } {
  const source = readFileSync(new URL('../../../shell/isolation/index.js', import.meta.url), 'utf8');
  const warn = vi.fn();
  const window: Record<string, unknown> = {};
  runInNewContext(source, { window, console: { warn } });
  return { hook: window['__corvaneIsolationHook'] as Hook, warn };
}

describe('isolation hook', () => {
  const { hook, warn } = loadHook();
  const passes = (cmd: unknown) => {
    const payload = { cmd, callback: 1, error: 2, payload: {}, options: undefined };
    const out = hook(payload);
    if (out !== null) expect(out).toBe(payload);
    return out !== null;
  };

  it('lets through exactly the listed commands and prefixes', () => {
    const allowed = [
      'hosted_signer_start',
      'hosted_signer_status',
      'hosted_signer_stop',
      'hosted_signer_key',
      'plugin:store|load',
      'plugin:store|anything',
      'plugin:dialog|open',
      'plugin:dialog|save',
      'plugin:dialog|message',
      'plugin:fs|read_text_file',
      'plugin:fs|write_text_file',
      'plugin:http|fetch',
      'plugin:event|listen',
      'plugin:resources|close',
      'plugin:window|set_title',
      'plugin:app|version',
      'plugin:opener|open_url',
      'plugin:deep-link|get_current',
    ];
    for (const cmd of allowed) expect(passes(cmd), cmd).toBe(true);
  });

  it('drops everything else with a warning', () => {
    const blocked = [
      'plugin:fs|remove',
      'plugin:fs|read_file',
      'plugin:dialog|ask',
      'plugin:shell|execute',
      'plugin:opener|open_path',
      'plugin:deep-link|register',
      'hosted_signer_keys',
      'Hosted_signer_key',
      'plugin:resource|close',
      '',
    ];
    for (const cmd of blocked) expect(passes(cmd), cmd).toBe(false);
    expect(warn).toHaveBeenCalledWith('blocked IPC command', 'plugin:fs|remove');
  });

  it('drops payloads without a string command', () => {
    expect(hook(null)).toBeNull();
    expect(hook(undefined)).toBeNull();
    expect(hook({})).toBeNull();
    expect(hook({ cmd: 5 })).toBeNull();
    expect(hook({ cmd: ['hosted_signer_key'] })).toBeNull();
  });
});

describe('isolation frame', () => {
  const keyBytes = webcrypto.getRandomValues(new Uint8Array(32));
  const keyText = Buffer.from(keyBytes).toString('base64');

  async function frame(hook: Hook | undefined) {
    const posted: unknown[] = [];
    const handle = await startFrame({
      keyText,
      hook: () => hook as never,
      post: (m) => posted.push(m),
      subtle: webcrypto.subtle as unknown as SubtleCrypto,
      random: (b) => webcrypto.getRandomValues(b),
    });
    return { handle, posted };
  }

  async function open(
    cmd: string,
    nonce: Uint8Array,
    sealed: Uint8Array,
    type = 'application/json',
  ): Promise<Uint8Array> {
    const key = await webcrypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['decrypt']);
    const plain = await webcrypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: new TextEncoder().encode(type + '\0' + cmd) },
      key,
      sealed,
    );
    return new Uint8Array(plain);
  }

  it('seals an allowed call under the command name', async () => {
    const { handle, posted } = await frame((p) => p);
    await handle({ cmd: 'plugin:app|version', callback: 3, error: 3, payload: { a: 1 }, options: undefined });
    const m = posted[0] as {
      type: string;
      cmd: string;
      callback: number;
      payload: { nonce: Uint8Array; payload: Uint8Array; contentType: string };
    };
    expect(m.type).toBe('call');
    expect(m.callback).toBe(3);
    expect(m.payload.contentType).toBe('application/json');
    expect(m.payload.nonce.length).toBe(12);
    const plain = await open('plugin:app|version', m.payload.nonce, m.payload.payload);
    expect(new TextDecoder().decode(plain)).toBe('{"a":1}');
    // Under another name, or as the other kind of body, the seal does not open.
    await expect(open('plugin:fs|remove', m.payload.nonce, m.payload.payload)).rejects.toThrow();
    await expect(
      open('plugin:app|version', m.payload.nonce, m.payload.payload, 'application/octet-stream'),
    ).rejects.toThrow();
  });

  it('seals raw bodies as bytes and uses a fresh nonce each time', async () => {
    const { handle, posted } = await frame((p) => p);
    const body = new Uint8Array([1, 2, 3]);
    await handle({
      cmd: 'plugin:fs|write_text_file',
      callback: 1,
      error: 1,
      payload: body,
      options: { headers: { path: 'x' } },
    });
    await handle({ cmd: 'plugin:fs|write_text_file', callback: 2, error: 2, payload: body, options: undefined });
    const [a, b] = posted as {
      options: unknown;
      payload: { nonce: Uint8Array; payload: Uint8Array; contentType: string };
    }[];
    expect(a!.payload.contentType).toBe('application/octet-stream');
    expect(a!.options).toEqual({ headers: { path: 'x' } });
    expect(Buffer.from(a!.payload.nonce).equals(Buffer.from(b!.payload.nonce))).toBe(false);
    expect(
      Array.from(
        await open('plugin:fs|write_text_file', a!.payload.nonce, a!.payload.payload, 'application/octet-stream'),
      ),
    ).toEqual([1, 2, 3]);
  });

  it('reports a dropped call at once and answers pings once the hook is in', async () => {
    const { handle, posted } = await frame(() => null);
    await handle({ cmd: 'plugin:fs|remove', callback: 9, error: 9, payload: {}, options: undefined });
    expect(posted).toEqual([{ type: 'blocked', cmd: 'plugin:fs|remove', callback: 9 }]);
    await handle({ type: 'ping' });
    expect(posted[1]).toEqual({ type: 'ready' });

    const none = await frame(undefined);
    await none.handle({ type: 'ping' });
    expect(none.posted).toEqual([]);
  });

  // The key's import can settle before the frame's hook script has run; the
  // frame must still say it is ready without waiting for the next ping.
  it.each([
    { when: 'the hook is in already', readyState: 'loading', hookAt: 'start', posts: [1, 1] },
    { when: 'the hook comes with a later script', readyState: 'loading', hookAt: 'parsed', posts: [0, 1] },
    { when: 'no hook ever comes', readyState: 'loading', hookAt: 'never', posts: [0, 0] },
    { when: 'the document is parsed without a hook', readyState: 'interactive', hookAt: 'never', posts: [0, 0] },
  ])('says it is ready once key and hook are in: $when', ({ readyState, hookAt, posts }) => {
    let hooked = hookAt === 'start';
    const listeners: (() => void)[] = [];
    const doc = {
      readyState: readyState as DocumentReadyState,
      addEventListener: (type: string, fn: () => void) => {
        if (type === 'DOMContentLoaded') listeners.push(fn);
      },
    };
    const post = vi.fn();
    announceReady(doc, () => hooked, post);
    const early = post.mock.calls.length;
    if (hookAt === 'parsed') hooked = true;
    for (const fn of listeners) fn();
    expect([early, post.mock.calls.length]).toEqual(posts);
  });

  it('a payload that cannot be written out is answered with a failure', async () => {
    const { handle, posted } = await frame((p) => p);
    const cyclic: Record<string, unknown> = {};
    cyclic['self'] = cyclic;
    await handle({ cmd: 'plugin:event|emit', callback: 4, error: 4, payload: cyclic, options: undefined });
    expect(posted).toHaveLength(1);
    const m = posted[0] as { type: string; callback: number; error: string };
    expect(m.type).toBe('failed');
    expect(m.callback).toBe(4);
    expect(m.error).toMatch(/^the call could not be sealed: /);
  });

  it('chooses the body form by payload type', () => {
    expect(sealedBody(undefined).contentType).toBe('application/json');
    expect(new TextDecoder().decode(sealedBody(undefined).bytes)).toBe('{}');
    expect(sealedBody(new ArrayBuffer(2)).contentType).toBe('application/octet-stream');
  });
});
