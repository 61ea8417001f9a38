import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen, setInternals, getVersion, type Internals } from '../src/index';

function fakeInternals(answer: (cmd: string, args: unknown) => unknown) {
  const calls: { cmd: string; args: unknown }[] = [];
  const callbacks = new Map<number, (d: unknown) => void>();
  let next = 1;
  const internals: Internals = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const out = answer(cmd, args);
      if (out instanceof Error) throw out.message;
      return out;
    },
    transformCallback: (fn) => {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
  };
  return { internals, calls, callbacks };
}

afterEach(() => setInternals(null));

describe('guest functions', () => {
  it('fail clearly outside the app', async () => {
    await expect(invoke('plugin:app|version')).rejects.toThrow('the command bridge is not available');
  });

  it('invoke passes name and arguments and rejects with the native text', async () => {
    const f = fakeInternals((cmd) => (cmd === 'plugin:app|version' ? '0.1.32' : new Error('Command x not found')));
    setInternals(f.internals);
    expect(await getVersion()).toBe('0.1.32');
    await expect(invoke('x', { a: 1 })).rejects.toBe('Command x not found');
    expect(f.calls[1]).toEqual({ cmd: 'x', args: { a: 1 } });
  });

  it('listen registers a callback and unlisten removes it once', async () => {
    const f = fakeInternals((cmd) => (cmd === 'plugin:event|listen' ? 42 : null));
    setInternals(f.internals);
    const seen: unknown[] = [];
    const unlisten = await listen<string[]>('deep-link://new-url', (e) => seen.push(e.payload));
    const listenCall = f.calls[0]!;
    expect(listenCall.cmd).toBe('plugin:event|listen');
    const handler = (listenCall.args as { handler: number }).handler;
    f.callbacks.get(handler)!({ event: 'deep-link://new-url', id: 42, payload: ['corvane://x'] });
    expect(seen).toEqual([['corvane://x']]);
    await unlisten();
    await unlisten();
    expect(f.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'deep-link://new-url', eventId: 42 } },
    ]);
    expect(f.callbacks.has(handler)).toBe(false);
  });

  it('a failed listen leaves no callback behind', async () => {
    const f = fakeInternals(() => new Error('blocked'));
    setInternals(f.internals);
    await expect(listen('e', () => {})).rejects.toBe('blocked');
    expect(f.callbacks.size).toBe(0);
  });
});
