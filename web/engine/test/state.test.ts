import { describe, expect, it } from 'vitest';

import { checkNodeUrl, selectableNetworks, snapshotKey } from '../src/base/defaults.js';
import { StateStore, defaultState } from '../src/vault/state.js';
import { MemoryStore } from './support.js';

const KEY = 'corvane.state';

describe('state store', () => {
  it('starts from the default record when nothing is stored', async () => {
    const s = new StateStore(new MemoryStore());
    const st = await s.load();
    expect(st).toEqual(defaultState());
    expect(st.network).toBe('mainnet');
    expect(st.accounts).toEqual([{ index: 0, name: 'Account 1' }]);
    expect(st.nodeUrls).toEqual({
      mainnet: 'http://127.0.0.1:8332',
      testnet: 'http://127.0.0.1:18332',
      regtest: 'http://127.0.0.1:28332',
    });
    expect(s.backup).toBeUndefined();
  });

  it('overlays a stored record and keeps defaults for networks its maps lack', async () => {
    const store = new MemoryStore();
    store.data.set(
      KEY,
      JSON.stringify({
        version: 1,
        network: 'testnet',
        nodeUrls: { mainnet: 'https://node.example', testnet: 'https://t.example' },
        extra: 5,
      }),
    );
    const st = await new StateStore(store).load();
    expect(st.network).toBe('testnet');
    expect(st.nodeUrls).toEqual({
      mainnet: 'https://node.example',
      testnet: 'https://t.example',
      regtest: 'http://127.0.0.1:28332',
    });
    expect(st.issuerServiceUrls.regtest).toBe('http://127.0.0.1:3000');
    expect(st.autoLockMinutes).toBe(15);
    expect(st.extra).toBe(5);
  });

  it('writes in call order and ends with the last state, each write the state of its own call', async () => {
    const store = new MemoryStore();
    const s = new StateStore(store);
    await s.load();
    // The first writes are held longest: a store that raced them would land them last.
    let delay = 10;
    store.gate = () => new Promise((r) => setTimeout(r, Math.max(0, delay--)));
    const writes = [];
    for (let i = 1; i <= 10; i++) writes.push(s.update((st) => (st.counter = i)));
    await Promise.all(writes);
    const counters = store.log.map(([, , v]) => JSON.parse(v as string).counter);
    expect(counters).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(JSON.parse(store.data.get(KEY) as string).counter).toBe(10);
  });

  it('a failed write fails its own update and the next write carries its change', async () => {
    const store = new MemoryStore();
    const s = new StateStore(store);
    await s.load();
    store.failSet = () => true;
    await expect(s.update((st) => (st.autoLockMinutes = 5))).rejects.toThrow('write of corvane.state failed');
    expect(s.get().autoLockMinutes).toBe(5);
    store.failSet = undefined;
    await s.update((st) => (st.selectedAccount = 0));
    expect(JSON.parse(store.data.get(KEY) as string).autoLockMinutes).toBe(5);
  });

  it('a mutator that throws writes nothing', async () => {
    const store = new MemoryStore();
    const s = new StateStore(store);
    await s.load();
    await expect(
      s.update(() => {
        throw new Error('no');
      }),
    ).rejects.toThrow('no');
    expect(store.log).toEqual([]);
  });

  it.each([
    ['text that is not JSON', '{"version": 1, "accounts": [', 'unreadable'],
    ['a JSON list', '[1,2]', 'unreadable'],
    ['a newer version', JSON.stringify({ version: 2, network: 'testnet' }), 'version'],
    ['no version', JSON.stringify({ network: 'testnet' }), 'version'],
  ])('keeps %s under a backup key before anything overwrites it', async (_name, text, reason) => {
    const store = new MemoryStore();
    store.data.set(KEY, text);
    const s = new StateStore(store);
    const st = await s.load();
    expect(st).toEqual(defaultState());
    expect(s.backup).toMatchObject({ key: `${KEY}.backup`, reason });
    expect(store.data.get(`${KEY}.backup`)).toBe(text);
    expect(store.data.get(KEY)).toBe(text);
    await s.update((x) => (x.autoLockMinutes = 1));
    expect(store.data.get(`${KEY}.backup`)).toBe(text);
  });

  it('never replaces an older backup, and a repeated load finds its own copy', async () => {
    const store = new MemoryStore();
    store.data.set(`${KEY}.backup`, 'an older copy');
    store.data.set(KEY, 'not json');
    const s = new StateStore(store);
    await s.load();
    expect(s.backup?.key).toBe(`${KEY}.backup.1`);
    await s.load();
    expect(s.backup?.key).toBe(`${KEY}.backup.1`);
    expect(store.data.get(`${KEY}.backup`)).toBe('an older copy');
    expect(store.data.get(`${KEY}.backup.1`)).toBe('not json');
  });

  it('fails to load, leaving the original, when the backup cannot be written', async () => {
    const store = new MemoryStore();
    store.data.set(KEY, 'not json');
    store.failSet = (k) => k.startsWith(`${KEY}.backup`);
    await expect(new StateStore(store).load()).rejects.toThrow('failed');
    expect(store.data.get(KEY)).toBe('not json');
  });

  it('passes a failed read through', async () => {
    const store = new MemoryStore();
    store.failGet = () => true;
    await expect(new StateStore(store).load()).rejects.toThrow('read of corvane.state failed');
  });

  it('reset removes the record and every snapshot of its accounts, after the writes before it', async () => {
    const store = new MemoryStore();
    const s = new StateStore(store);
    await s.load();
    await s.update((st) => st.accounts.push({ index: 3, name: 'x' }));
    for (const n of ['mainnet', 'testnet', 'regtest']) for (const a of [0, 3]) store.data.set(snapshotKey(n, a), '{}');
    store.data.set('corvane.state.backup', 'kept');
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    store.gate = () => held;
    const late = s.update((st) => (st.autoLockMinutes = 3));
    const done = s.reset();
    release();
    await Promise.all([late, done]);
    expect(s.get()).toEqual(defaultState());
    expect([...store.data.keys()]).toEqual(['corvane.state.backup']);
  });
});

describe('node URLs', () => {
  it.each([
    ['HTTPS://LOCALHOST:443/api//', 'https://localhost/api'],
    ['http://127.0.0.1:8332/', 'http://127.0.0.1:8332'],
    ['https://node.example.org:8443/base/', 'https://node.example.org:8443/base'],
    ['http://localhost:28332', 'http://localhost:28332'],
  ])('%s normalises to %s', (text, url) => {
    expect(checkNodeUrl(text)).toBe(url);
  });

  it.each([
    ['node', 'node URL is not a valid URL'],
    ['/v1/chain', 'node URL is not a valid URL'],
    ['ftp://node.example', 'node URL must be http(s)'],
    ['https://user:pw@node.example', 'node URL must not contain credentials'],
    ['https://user@node.example', 'node URL must not contain credentials'],
    ['https://node.example/?a=1', 'node URL must not contain a query or fragment'],
    ['https://node.example/?', 'node URL must not contain a query or fragment'],
    ['https://node.example/#top', 'node URL must not contain a query or fragment'],
    ['http://node.example:8332', 'node URL must use https unless it is on this computer'],
    ['http://192.168.1.5:8332', 'node URL must use https unless it is on this computer'],
  ])('%s is refused: %s', (text, message) => {
    expect(() => checkNodeUrl(text)).toThrow(new RangeError(message));
  });

  it.each([
    ['mainnet', false, 'mainnet', ['mainnet']],
    ['mainnet', false, 'regtest', ['mainnet', 'regtest']],
    ['mainnet', true, 'mainnet', ['mainnet', 'testnet', 'regtest']],
    ['testnet', false, 'testnet', ['mainnet', 'testnet', 'regtest']],
  ])('build %s, test networks shown %s, current %s offers %j', (build, show, current, expected) => {
    expect(selectableNetworks(build, show, current)).toEqual(expected);
  });
});
