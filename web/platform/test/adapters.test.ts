import { getEventListeners } from 'node:events';

import { describe, expect, it } from 'vitest';

import { makeAdapters, type Invoke } from '../src/adapters.js';

// A test double of the bridge: records calls and answers from a script.
function fakeBridge(answer: (cmd: string, args: unknown) => unknown) {
  const calls: { cmd: string; args: unknown; options?: unknown }[] = [];
  const invoke: Invoke = async (cmd, args, options) => {
    calls.push({ cmd, args, options });
    const a = answer(cmd, args);
    if (a instanceof Error) throw a;
    return a;
  };
  return { invoke, calls, cmds: () => calls.map((c) => c.cmd) };
}

describe('createStoreAdapter', () => {
  it('loads once, and saves after every change', async () => {
    const data = new Map<string, unknown>([['k', 1]]);
    const b = fakeBridge((cmd, args) => {
      const a = args as { key?: string; value?: unknown };
      if (cmd === 'plugin:store|load') return 7;
      if (cmd === 'plugin:store|get') return [data.get(a.key!) ?? null, data.has(a.key!)];
      if (cmd === 'plugin:store|set') data.set(a.key!, a.value);
      if (cmd === 'plugin:store|delete') data.delete(a.key!);
      return null;
    });
    const store = makeAdapters(b.invoke).createStoreAdapter('state.json');
    expect(await store.get('k')).toBe(1);
    expect(await store.get('missing')).toBeUndefined();
    await store.set('x', { a: 1 });
    await store.remove('k');
    expect(b.cmds()).toEqual([
      'plugin:store|load',
      'plugin:store|get',
      'plugin:store|get',
      'plugin:store|set',
      'plugin:store|save',
      'plugin:store|delete',
      'plugin:store|save',
    ]);
    expect(b.calls[0]!.args).toEqual({ path: 'state.json', options: { autoSave: false, defaults: {} } });
    expect(b.calls.slice(1).every((c) => (c.args as { rid: number }).rid === 7)).toBe(true);
  });

  it('retries the load after a failure', async () => {
    let n = 0;
    const b = fakeBridge((cmd) => (cmd === 'plugin:store|load' ? (n++ === 0 ? new Error('busy') : 3) : [5, true]));
    const store = makeAdapters(b.invoke).createStoreAdapter('vault.json');
    await expect(store.get('a')).rejects.toThrow('busy');
    expect(await store.get('a')).toBe(5);
  });
});

describe('pluginFetch', () => {
  function httpBridge(chunks: Uint8Array[], status = 200) {
    return fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      if (cmd === 'plugin:http|fetch_send')
        return {
          status,
          statusText: 'OK',
          url: 'https://n.example/x',
          headers: [['content-type', 'application/json']],
          rid: 2,
        };
      if (cmd === 'plugin:http|fetch_read_body') return chunks.shift() ?? new Error('read past end');
      return null;
    });
  }

  it('sends the request and streams the body until the end flag', async () => {
    const b = httpBridge([new Uint8Array([123, 34, 0]), new Uint8Array([97, 34, 58, 49, 125, 1])]);
    const res = await makeAdapters(b.invoke).pluginFetch('https://n.example/x', {
      method: 'POST',
      headers: { 'x-a': 'b' },
      body: 'hi',
      maxRedirections: 3,
    });
    expect(res.status).toBe(200);
    expect(res.url).toBe('https://n.example/x');
    expect(res.headers.get('content-type')).toBe('application/json');
    expect(await res.json()).toEqual({ a: 1 });
    const cfg = (b.calls[0]!.args as { clientConfig: Record<string, unknown> }).clientConfig;
    expect(cfg).toMatchObject({ method: 'POST', url: 'https://n.example/x', data: [104, 105], maxRedirections: 3 });
    expect(cfg.headers).toContainEqual(['x-a', 'b']);
  });

  it('sends no data for an empty body and reads no body for 204', async () => {
    const b = httpBridge([], 204);
    const res = await makeAdapters(b.invoke).pluginFetch('https://n.example/x');
    expect(res.body).toBeNull();
    expect((b.calls[0]!.args as { clientConfig: { data: unknown } }).clientConfig.data).toBeNull();
    expect(b.cmds()).not.toContain('plugin:http|fetch_read_body');
  });

  it('cancels the request on abort and fails with "Request cancelled"', async () => {
    const ctl = new AbortController();
    let release!: (v: unknown) => void;
    const b = fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      if (cmd === 'plugin:http|fetch_send') return new Promise((r) => (release = r));
      return null;
    });
    const p = makeAdapters(b.invoke).pluginFetch('https://n.example/x', { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(p).rejects.toThrow('Request cancelled');
    expect(b.cmds()).toContain('plugin:http|fetch_cancel');
    release(null);
  });

  it('an already aborted signal sends nothing', async () => {
    const b = httpBridge([]);
    await expect(
      makeAdapters(b.invoke).pluginFetch('https://n.example/', { signal: AbortSignal.abort() }),
    ).rejects.toThrow('Request cancelled');
    expect(b.calls).toEqual([]);
  });

  it('an abort while the first command is on its way cancels as soon as the handle is known', async () => {
    const ctl = new AbortController();
    let giveRid!: (v: unknown) => void;
    const b = fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return new Promise((r) => (giveRid = r));
      if (cmd === 'plugin:http|fetch_send') return { status: 200, statusText: 'OK', url: 'x', headers: [], rid: 2 };
      return null;
    });
    const p = makeAdapters(b.invoke).pluginFetch('https://n.example/x', { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    giveRid(41);
    await expect(p).rejects.toThrow('Request cancelled');
    expect(b.cmds()).not.toContain('plugin:http|fetch_send');
    expect(b.calls.find((c) => c.cmd === 'plugin:http|fetch_cancel')?.args).toEqual({ rid: 41 });
  });

  it('a head the page cannot build a Response from releases the body and fails cleanly', async () => {
    for (const status of [101, 103, 0, 99, 600, 999, 200.5]) {
      const b = fakeBridge((cmd) => {
        if (cmd === 'plugin:http|fetch') return 1;
        if (cmd === 'plugin:http|fetch_send') return { status, statusText: 'X', url: 'x', headers: [], rid: 2 };
        return null;
      });
      await expect(makeAdapters(b.invoke).pluginFetch('https://n.example/x'), String(status)).rejects.toThrow(
        TypeError,
      );
      expect(b.calls.filter((c) => c.cmd === 'plugin:http|fetch_cancel_body').map((c) => c.args)).toEqual([{ rid: 2 }]);
    }
  });

  it('a reason phrase or header lines the Response refuses are left out', async () => {
    const b = fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      if (cmd === 'plugin:http|fetch_send')
        return {
          status: 200,
          statusText: 'bad\u0100\n',
          url: 'x',
          headers: [
            ['x-ok', 'caf\u00e9'],
            ['bad name', '1'],
            ['x-bad', 'a\u0000b'],
            ['x-wide', '\u0100'],
          ],
          rid: 2,
        };
      if (cmd === 'plugin:http|fetch_read_body') return new Uint8Array([111, 107, 1]);
      return null;
    });
    const res = await makeAdapters(b.invoke).pluginFetch('https://n.example/x');
    expect(res.statusText).toBe('');
    expect(res.headers.get('x-ok')).toBe('caf\u00e9');
    expect([...res.headers.keys()]).toEqual(['x-ok']);
    expect(await res.text()).toBe('ok');
  });

  it('an abort after the head cancels a body that a reader holds', async () => {
    const ctl = new AbortController();
    let never!: Promise<unknown>;
    const b = fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      if (cmd === 'plugin:http|fetch_send') return { status: 200, statusText: 'OK', url: 'x', headers: [], rid: 2 };
      if (cmd === 'plugin:http|fetch_read_body') return (never = new Promise(() => undefined));
      return null;
    });
    const res = await makeAdapters(b.invoke).pluginFetch('https://n.example/x', { signal: ctl.signal });
    const text = res.text();
    await new Promise((r) => setTimeout(r, 0));
    expect(never).toBeDefined();
    ctl.abort();
    await expect(text).rejects.toThrow('Request cancelled');
    expect(b.cmds().filter((c) => c === 'plugin:http|fetch_cancel_body')).toHaveLength(1);
  });

  it('an abort that comes with the head is not missed: the body is cancelled, never read', async () => {
    const ctl = new AbortController();
    const b = fakeBridge((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      if (cmd === 'plugin:http|fetch_send') {
        // Lands after the head's answer has settled the wait for it, before
        // the body is built.
        queueMicrotask(() => ctl.abort());
        return { status: 200, statusText: 'OK', url: 'x', headers: [], rid: 2 };
      }
      if (cmd === 'plugin:http|fetch_read_body') return new Uint8Array([123, 125, 1]);
      return null;
    });
    const read = makeAdapters(b.invoke)
      .pluginFetch('https://n.example/x', { signal: ctl.signal })
      .then((res) => res.text());
    await expect(read).rejects.toThrow('Request cancelled');
    expect(b.cmds()).not.toContain('plugin:http|fetch_read_body');
    expect(b.cmds().filter((c) => c === 'plugin:http|fetch_cancel_body')).toHaveLength(1);
  });

  // A signal that outlives its requests, as an event stream's does through
  // every reconnection, holds nothing of a body that has ended.
  it.each([
    ['read to the end', [new Uint8Array([123, 125, 1])], (res: Response) => res.json()],
    ['failed while read', [], (res: Response) => res.text().catch(() => undefined)],
    ['cancelled by its reader', [new Uint8Array([1, 0])], (res: Response) => res.body!.cancel()],
  ])('a body %s leaves no listener on the request signal', async (_, chunks, finish) => {
    const ctl = new AbortController();
    const adapters = makeAdapters(httpBridge(chunks).invoke);
    const res = await adapters.pluginFetch('https://n.example/x', { signal: ctl.signal });
    expect(getEventListeners(ctl.signal, 'abort')).toHaveLength(1);
    await finish(res);
    expect(getEventListeners(ctl.signal, 'abort')).toHaveLength(0);
  });

  it('a failed body read cancels the body once', async () => {
    const b = httpBridge([new Uint8Array([1, 0])]);
    const res = await makeAdapters(b.invoke).pluginFetch('https://n.example/x');
    await expect(res.text()).rejects.toThrow('read past end');
    expect(b.cmds().filter((c) => c === 'plugin:http|fetch_cancel_body')).toHaveLength(1);
  });
});

describe('files, opener and confirm', () => {
  it('picks and reads a text file; a cancelled dialog gives nothing', async () => {
    let path: string | null = '/home/u/a.pst';
    const b = fakeBridge((cmd) => (cmd === 'plugin:dialog|open' ? path : new TextEncoder().encode('cHN0')));
    const a = makeAdapters(b.invoke);
    expect(await a.pickTextFile('Open')).toEqual({ path: '/home/u/a.pst', text: 'cHN0' });
    path = null;
    expect(await a.pickTextFile('Open')).toBeUndefined();
    expect((b.calls[0]!.args as { options: unknown }).options).toEqual({
      title: 'Open',
      multiple: false,
      directory: false,
      filters: [{ name: 'Partially signed transaction', extensions: ['pst', 'txt'] }],
    });
  });

  it('saves text as a raw body with the path in a header', async () => {
    const b = fakeBridge((cmd) => (cmd === 'plugin:dialog|save' ? '/tmp/a b.pst' : null));
    expect(await makeAdapters(b.invoke).saveTextFile('Save', 'tx.pst', 'héllo')).toBe('/tmp/a b.pst');
    const w = b.calls[1]!;
    expect(w.cmd).toBe('plugin:fs|write_text_file');
    expect(new TextDecoder().decode(w.args as Uint8Array)).toBe('héllo');
    expect(w.options).toEqual({ headers: { path: '%2Ftmp%2Fa%20b.pst', options: '{}' } });
  });

  it('confirm is yes only for Ok', async () => {
    for (const [reply, yes] of [
      ['Ok', true],
      ['Cancel', false],
      [true, false],
    ] as const) {
      const b = fakeBridge(() => reply);
      expect(await makeAdapters(b.invoke).confirm('Sure?')).toBe(yes);
      expect(b.calls[0]!.args).toEqual({ message: 'Sure?', buttons: 'OkCancel' });
    }
  });
});
