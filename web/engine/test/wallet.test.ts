import { describe, expect, it } from 'vitest';

import { FakeFetch, json, networkError } from '../../../testing/web/fake-fetch.js';
import { lockToAddress } from '../../sdk/src/address.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { decodeLock } from '../../sdk/src/lock.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { fallbackInputBytes } from '../../sdk/src/tx-size.js';
import {
  ensureCache,
  fallbackGuards,
  freshChange,
  inputBytesOpt,
  lockKey,
  plainLockOf,
  refKey,
} from '../src/chain/addresses.js';
import { checkedClient } from '../src/base/network.js';
import { Wallet } from '../src/wallet.js';
import { MemoryStore, PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';

function fakeNode(network = 'regtest') {
  const net = new FakeFetch();
  net.on('GET', '/v1/chain', json({ network, height: 10, tip: '00'.repeat(32) }));
  return net;
}

async function regtestWallet(extra = {}) {
  const net = fakeNode();
  const options = walletOptions({ fetch: net.fetch as never, ...extra });
  const wallet = await Wallet.open(options);
  const events: string[] = [];
  for (const e of ['lock', 'unlock', 'change', 'error'] as const) {
    wallet.on(e, (p) => events.push(e === 'change' ? `change:${(p as { reason: string }).reason}` : e));
  }
  return { wallet, options, net, events };
}

async function created(extra = {}) {
  const w = await regtestWallet(extra);
  await w.wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  w.events.length = 0;
  return w;
}

const plainAddress = (account: number, index: number, chain = 0, network = 'regtest') =>
  createKeychain(mnemonicToSeed(PHRASE), { network, account }).address(index, chain);

describe('wallet lifecycle', () => {
  it('opens locked without a vault, creates one unlocked with every account derived', async () => {
    const { wallet, events } = await regtestWallet();
    expect(wallet.isLocked).toBe(true);
    expect(await wallet.hasVault()).toBe(false);
    expect(() => wallet.receiveAddress()).toThrow('locked: unlock the wallet to derive more addresses');
    const { mnemonic } = await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
    expect(mnemonic).toBe(PHRASE);
    expect(events).toEqual(['unlock']);
    expect(wallet.network.name).toBe('regtest');
    expect(wallet.chain).toBe('corvane:regtest');
    expect(wallet.addressKind).toBe('key');
    expect(wallet.state.cache['0']?.receive).toHaveLength(2);
    expect(wallet.state.cache['0']?.change).toHaveLength(2);
    expect(wallet.receiveAddress()).toBe(plainAddress(0, 0));
    expect(wallet.identity()).toEqual({
      address: plainAddress(0, 0),
      publicKey: wallet.state.cache['0']!.identityPublicKey,
    });
  });

  it('locks, refuses a wrong password and unlocks again', async () => {
    const { wallet, events } = await created();
    wallet.lock();
    expect(wallet.isLocked).toBe(true);
    expect(wallet.ctx.keychains.size).toBe(0);
    await expect(wallet.unlock('wrong password')).rejects.toMatchObject({ code: 'wrong-password' });
    await wallet.unlock(PASSWORD);
    expect(events).toEqual(['lock', 'unlock']);
    wallet.lock();
    wallet.lock();
    expect(events).toEqual(['lock', 'unlock', 'lock']);
  });

  it('survives a restart with its accounts and addresses', async () => {
    const { wallet, options } = await created();
    await wallet.addAccount('Savings');
    const first = wallet.receiveAddress(1);
    const next = await wallet.newReceiveAddress(0);
    await wallet.ctx.store.settled();

    const again = await Wallet.open({ ...options, scheduler: options.scheduler });
    expect(again.isLocked).toBe(true);
    expect(await again.hasVault()).toBe(true);
    expect(again.accounts()).toEqual([
      { index: 0, name: 'Account 1' },
      { index: 1, name: 'Savings' },
    ]);
    expect(again.receiveAddress(1)).toBe(first);
    expect(again.receiveAddress(0)).toBe(next);
    expect(again.isOwnLock(decodeLock(again.state.cache['1']!.change[1]!))).toBe(true);
    await again.unlock(PASSWORD);
    expect(again.receiveAddress(1)).toBe(plainAddress(1, 0));
  });

  // An overwrite stopped after the new vault is stored but before its state
  // is (the process killed in between) leaves the old wallet's cached locks
  // beside the new vault: once unlocked they must not be handed out, as the
  // new phrase cannot spend from them.
  it.each(['regtest', 'mainnet'] as const)(
    'unlocking never hands out %s addresses cached for another phrase',
    async (network) => {
      const { wallet, options } = await created({ gapLimit: 1 });
      if (network !== 'regtest') await wallet.setNetwork(network);
      await wallet.addAccount('Savings');
      await wallet.ctx.store.settled();
      const oldState = options.storage.data.get('corvane.state');
      const oldLocks = Object.values(wallet.state.cache).flatMap((c) => [...c.receive, ...c.change]);
      await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE_24, overwrite: true, network });
      await wallet.ctx.store.settled();
      options.storage.data.set('corvane.state', oldState);

      const again = await Wallet.open({ ...options, scheduler: options.scheduler });
      await again.unlock(PASSWORD);
      for (const k of oldLocks) expect(again.ctx.lockIndex.has(k)).toBe(false);
      const kc = (account: number) => createKeychain(mnemonicToSeed(PHRASE_24), { network, account });
      const mine = (account: number) =>
        [0, 1, 2].map((i) => (network === 'mainnet' ? kc(account).fallbackAddress(i) : kc(account).address(i)));
      expect(mine(0)).toContain(again.receiveAddress(0));
      expect(mine(1)).toContain(again.receiveAddress(1));
      expect(again.identity(1).address).toBe(kc(1).address(0));
    },
    30_000,
  );

  it('never leaves a new vault on the default network when the state cannot be written', async () => {
    const options = walletOptions();
    const wallet = await Wallet.open(options);
    options.storage.failSet = (key) => key === 'corvane.state';
    await expect(wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' })).rejects.toThrow(
      'write of corvane.state failed',
    );
    options.storage.failSet = undefined;
    const again = await Wallet.open({ ...options, scheduler: options.scheduler });
    // Nothing half-made: no vault, so onboarding starts again.
    expect(await again.hasVault()).toBe(false);
    await again.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
    expect(again.state.network).toBe('regtest');
  });

  it('auto-locks after the minutes set and tells the screens once', async () => {
    const { wallet, options, events } = await created();
    await wallet.setAutoLockMinutes(1);
    wallet.touch();
    options.scheduler.advance(60_000);
    expect(wallet.isLocked).toBe(true);
    expect(events).toEqual(['change:settings', 'lock']);
  });

  it.each([
    [0, true],
    [1440, true],
    [1441, false],
    [-1, false],
    [2.5, false],
  ])('auto-lock of %s minutes accepted: %s', async (m, ok) => {
    const { wallet } = await regtestWallet();
    const r = wallet.setAutoLockMinutes(m);
    if (ok) {
      await r;
      expect(wallet.autoLockMinutes).toBe(m);
    } else {
      await expect(r).rejects.toThrow(new RangeError('auto-lock must be 0..1440 minutes'));
    }
  });

  it('an overwrite that fails its checks leaves the old wallet whole', async () => {
    const { wallet, options } = await created();
    await wallet.addAccount('Savings');
    await wallet.setDuressPassword(PASSWORD, 'duress password');
    await wallet.ctx.store.settled();
    const vaultBefore = options.secureStorage.snapshot();
    const stateBefore = options.storage.snapshot();
    for (const bad of [
      { password: 'short', overwrite: true },
      { password: PASSWORD, mnemonic: 'abandon abandon', overwrite: true },
      { password: PASSWORD, network: 'moonnet', overwrite: true },
    ]) {
      await expect(wallet.createVault(bad)).rejects.toThrow();
      await wallet.ctx.store.settled();
      expect(options.secureStorage.snapshot()).toEqual(vaultBefore);
      expect(options.storage.snapshot()).toEqual(stateBefore);
      expect(wallet.accounts()).toHaveLength(2);
    }
  });

  it('an overwrite replaces the state, the duress record and the index', async () => {
    const { wallet, options } = await created();
    await wallet.addAccount('Savings');
    await wallet.setDuressPassword(PASSWORD, 'duress password');
    const oldLock = wallet.state.cache['1']!.receive[0]!;
    await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE_24, overwrite: true, network: 'regtest' });
    expect(wallet.accounts()).toEqual([{ index: 0, name: 'Account 1' }]);
    expect(await wallet.hasDuressPassword()).toBe(false);
    expect(wallet.ctx.lockIndex.has(oldLock)).toBe(false);
    expect(wallet.receiveAddress()).toBe(createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest' }).address(0));
    expect(options.secureStorage.data.has('corvane.vault.duress')).toBe(false);
  });

  it('reset removes the vault, the state and its snapshots', async () => {
    const { wallet, options } = await created();
    options.storage.data.set('corvane.sync.v1:regtest|0', '{}');
    await wallet.reset();
    expect(wallet.isLocked).toBe(true);
    expect(await wallet.hasVault()).toBe(false);
    expect(wallet.state.network).toBe('mainnet');
    expect([...options.storage.data.keys()]).toEqual([]);
    expect([...options.secureStorage.data.keys()]).toEqual([]);
    expect(wallet.ctx.lockIndex.size).toBe(0);
  });

  // The address caches can always be derived again: one this wallet cannot
  // read must not keep the wallet from opening, and is made anew at unlock.
  it.each([
    ['a list that is text', { receive: 'junk', change: [], identityPublicKey: '' }],
    ['lists of other things', { receive: [1, 2], change: {}, identityPublicKey: 3 }],
    ['no object', 5],
  ])('opens over an address cache with %s and derives it again at unlock', async (_, entry) => {
    const { wallet, options } = await created();
    await wallet.ctx.store.settled();
    const record = JSON.parse(options.storage.data.get('corvane.state') as string);
    const own = record.cache['0'];
    record.cache['0'] = entry;
    options.storage.data.set('corvane.state', JSON.stringify(record));

    const again = await Wallet.open({ ...options, scheduler: options.scheduler });
    expect(() => again.receiveAddress()).toThrow('unlock the wallet to derive more addresses');
    await again.unlock(PASSWORD);
    expect(again.state.cache['0']).toEqual(own);
  });

  it('opens over an unreadable state, keeps it aside and says so', async () => {
    const storage = new MemoryStore();
    storage.data.set('corvane.state', '{"version":1,"accounts":[{"ind');
    const options = walletOptions({ storage });
    const wallet = await Wallet.open(options);
    const errors: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    options.scheduler.advance(0);
    expect(errors).toHaveLength(1);
    expect(String(errors[0])).toContain('"corvane.state.backup"');
    expect(wallet.stateBackup?.reason).toBe('unreadable');
    expect(storage.data.get('corvane.state.backup')).toBe('{"version":1,"accounts":[{"ind');
  });

  it('a handler that throws does not stop the next one', async () => {
    const { wallet } = await regtestWallet();
    const got: unknown[] = [];
    wallet.on('sync', () => {
      throw new Error('screen fault');
    });
    wallet.on('sync', (r) => got.push(r));
    wallet.ctx.events.emit('sync', { tip: 5 });
    expect(got).toEqual([{ tip: 5 }]);
  });
});

describe('accounts', () => {
  it('numbers a new account after the highest index and names it by default', async () => {
    const { wallet, events } = await created();
    await wallet.ctx.store.update((s) => s.accounts.push({ index: 5, name: 'Five' }));
    const entry = await wallet.addAccount('\u0001\u0002');
    expect(entry).toEqual({ index: 6, name: 'Account 7' });
    expect(wallet.state.cache['6']?.receive).toHaveLength(2);
    expect(events).toEqual(['change:accounts']);
    entry.name = 'changed';
    expect(wallet.accounts()[2]?.name).toBe('Account 7');
  });

  it('cleans names: control characters out, cut at 40 code points', async () => {
    const { wallet } = await created();
    const long = 'a\tb' + 'c'.repeat(48);
    await wallet.renameAccount(0, long);
    expect(wallet.accounts()[0]?.name).toBe(('ab' + 'c'.repeat(48)).slice(0, 40));
    await wallet.renameAccount(0, `  ${'😀'.repeat(45)} `);
    expect(wallet.accounts()[0]?.name).toBe('😀'.repeat(40));
    await expect(wallet.renameAccount(0, '\u0007\u007f ')).rejects.toThrow(new RangeError('name must not be empty'));
    await expect(wallet.renameAccount(4, 'x')).rejects.toThrow('unknown-account: no account 4');
  });

  it('refuses the 101st account and any account while locked', async () => {
    const { wallet } = await created();
    await wallet.ctx.store.update((s) => {
      for (let i = 1; i < 100; i++) s.accounts.push({ index: i, name: `n${i}` });
    });
    await expect(wallet.addAccount()).rejects.toThrow(new RangeError('too many accounts'));
    wallet.lock();
    await expect(wallet.addAccount()).rejects.toThrow('locked: unlock the wallet first');
  });

  it('selects an existing account only', async () => {
    const { wallet, events } = await created();
    await wallet.addAccount();
    await wallet.selectAccount(1);
    expect(wallet.selectedAccount).toBe(1);
    expect(wallet.receiveAddress()).toBe(plainAddress(1, 0));
    await expect(wallet.selectAccount(9)).rejects.toMatchObject({ code: 'unknown-account' });
    expect(events).toEqual(['change:accounts', 'change:account']);
  });
});

describe('network and node', () => {
  it('switches network, dropping keys, prepared transactions and the client', async () => {
    const { wallet, events } = await created();
    await checkedClient(wallet.ctx);
    wallet.ctx.prepared.set('p1', {});
    await wallet.setNetwork('testnet');
    expect(wallet.network).toEqual({ name: 'testnet', nodeUrl: 'http://127.0.0.1:18332' });
    expect(wallet.ctx.prepared.size).toBe(0);
    expect(wallet.ctx.node).toBeUndefined();
    expect(wallet.receiveAddress()).toBe(plainAddress(0, 0, 0, 'testnet'));
    expect(events).toEqual(['change:network']);
    await expect(wallet.setNetwork('moonnet')).rejects.toThrow(new RangeError('unknown network moonnet'));
  });

  it('the same network with a new node URL drops prepared transactions', async () => {
    const { wallet } = await created();
    wallet.ctx.prepared.set('p1', {});
    await wallet.setNetwork('regtest', { nodeUrl: 'http://localhost:9999/' });
    expect(wallet.network.nodeUrl).toBe('http://localhost:9999');
    expect(wallet.ctx.prepared.size).toBe(0);
  });

  it('verifies a node before it is used, once per client', async () => {
    const { wallet, net } = await created();
    await checkedClient(wallet.ctx);
    await checkedClient(wallet.ctx);
    expect(net.to('/v1/chain')).toHaveLength(1);
    expect(net.last.url).toBe('http://127.0.0.1:28332/v1/chain');
  });

  it('refuses a node of another network and leaves the setting', async () => {
    const { wallet, net } = await created();
    net.on('GET', '/v1/chain', json({ network: 'mainnet', height: 1, tip: '00' }));
    await expect(wallet.setNodeUrl('regtest', 'http://localhost:1234', { verify: true })).rejects.toThrow(
      'network-mismatch: http://localhost:1234 is a mainnet node, not regtest',
    );
    await expect(wallet.setNetwork('testnet', { verify: true })).rejects.toMatchObject({ code: 'network-mismatch' });
    expect(wallet.network).toEqual({ name: 'regtest', nodeUrl: 'http://127.0.0.1:28332' });
    await expect(checkedClient(wallet.ctx)).rejects.toMatchObject({ code: 'network-mismatch' });
  });

  it('reports an unreachable node with its cause', async () => {
    const { wallet, net } = await created();
    net.on('GET', '/v1/chain', networkError('connection refused'));
    const err = await wallet.verifyNode('regtest', 'http://localhost:1').catch((e: unknown) => e);
    expect(err).toMatchObject({
      code: 'node-unreachable',
      message: 'node-unreachable: cannot reach http://localhost:1',
    });
    expect(((err as Error).cause as Error).message).toBe('connection refused');
  });

  it('adopts build defaults only over built-in defaults', async () => {
    const { wallet } = await created();
    await wallet.setNodeUrl('testnet', 'https://mine.example');
    const changed = await wallet.adoptNodeDefaults({
      mainnet: 'https://node.example/',
      testnet: 'https://build.example',
      regtest: 'http://127.0.0.1:28332/',
    });
    expect(changed).toEqual(['mainnet']);
    expect(wallet.state.nodeUrls).toMatchObject({ mainnet: 'https://node.example', testnet: 'https://mine.example' });
    expect(await wallet.adoptServiceDefaults({ regtest: ' http://localhost:3001 ', testnet: '' })).toEqual(['regtest']);
    expect(wallet.state.issuerServiceUrls.regtest).toBe('http://localhost:3001');
    await expect(wallet.setNodeUrl('regtest', 'http://node.example')).rejects.toBeInstanceOf(RangeError);
  });
});

describe('addresses', () => {
  it('hands out receive addresses up to the gap limit past the last used one', async () => {
    const { wallet } = await created({ gapLimit: 3 });
    expect(wallet.receiveAddress()).toBe(plainAddress(0, 0));
    expect(await wallet.newReceiveAddress()).toBe(plainAddress(0, 1));
    expect(await wallet.newReceiveAddress()).toBe(plainAddress(0, 2));
    await expect(wallet.newReceiveAddress()).rejects.toThrow('gap-limit: 3 unused addresses already; use one first');
    // A payment to index 1 is seen.
    await wallet.ctx.store.update((s) => (s.usage.regtest!['0']!.lastUsedReceive = 1));
    expect(wallet.receiveAddress()).toBe(plainAddress(0, 2));
    expect(await wallet.newReceiveAddress()).toBe(plainAddress(0, 3));
    expect(await wallet.newReceiveAddress()).toBe(plainAddress(0, 4));
    await expect(wallet.newReceiveAddress()).rejects.toMatchObject({ code: 'gap-limit' });
  });

  it('answers from the cache while locked until the cache runs out', async () => {
    const { wallet } = await created({ gapLimit: 2 });
    await wallet.newReceiveAddress();
    wallet.lock();
    expect(wallet.receiveAddress()).toBe(plainAddress(0, 1));
    await wallet.ctx.store.update((s) => (s.usage.regtest!['0']!.lastUsedReceive = 3));
    expect(() => wallet.receiveAddress()).toThrow('locked: unlock the wallet to derive more addresses');
  });

  it('writes a coin address with the coin prefix', async () => {
    const { wallet } = await created();
    const addr = wallet.coinReceiveAddress('ABC');
    expect(addr.startsWith('abc-r1')).toBe(true);
  });

  it('refuses another address kind once addresses are used', async () => {
    const { wallet } = await created({ gapLimit: 1 });
    await wallet.ctx.store.update(
      (s) => (s.usage.regtest = { '0': { lastUsedReceive: 0, lastUsedChange: -1, receiveNext: 0, changeNext: 0 } }),
    );
    await expect(wallet.setAddressKind('fallback')).rejects.toThrow(
      'address-kind-locked: this network already has used addresses of the other kind',
    );
  });

  it('on mainnet uses fallback addresses, yet keeps the plain identity and knows both', async () => {
    const { wallet } = await regtestWallet({ gapLimit: 1 });
    await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE });
    expect(wallet.addressKind).toBe('fallback');
    const kc = createKeychain(mnemonicToSeed(PHRASE), { network: 'mainnet' });
    expect(wallet.receiveAddress()).toBe(kc.fallbackAddress(0));
    expect(wallet.identity().address).toBe(kc.address(0));
    const plain = lockKey(kc.lock(0, 1));
    const fallback = lockKey(kc.fallbackLock(0, 1));
    expect(wallet.ctx.lockIndex.get(plain)).toEqual({ account: 0, change: 1, index: 0 });
    expect(wallet.ctx.lockIndex.get(fallback)).toEqual({ account: 0, change: 1, index: 0, fallback: true });
    expect(lockToAddress(decodeLock(wallet.state.cache['fb:0']!.receive[0]!), 'mainnet')).toBe(kc.fallbackAddress(0));

    // The keys behind the locks: the plain twin, the guards to spend, the size hint.
    expect(plainLockOf(wallet.ctx, kc.fallbackLock(0, 1))).toEqual(kc.lock(0, 1));
    const foreign = createKeychain(new Uint8Array(32).fill(9), { network: 'mainnet' }).lock(0);
    expect(plainLockOf(wallet.ctx, foreign)).toBe(foreign);
    const guards = fallbackGuards(wallet.ctx, [
      { lock: foreign },
      { lock: kc.fallbackLock(0, 0) },
      { lock: kc.lock(0, 0) },
    ]);
    expect(guards).toEqual([kc.fallbackGuard(0, 0)]);
    expect(inputBytesOpt(wallet.ctx)).toBe(fallbackInputBytes());
    const change = await freshChange(wallet.ctx);
    expect(change).toEqual({ lock: kc.fallbackLock(0, 1), index: 0 });
    expect(refKey(wallet.ctx, { account: 0, change: 1, index: 0, fallback: true }).publicKey).toEqual(
      kc.publicKey(0, 1),
    );
  }, 30_000);

  it('a lock during a long derivation keeps only true addresses', async () => {
    const { wallet } = await created({ gapLimit: 2 });
    const running = ensureCache(wallet.ctx, 0, 300, 2);
    await new Promise((r) => setTimeout(r, 40));
    wallet.lock();
    const cache = await running;
    const kc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest' });
    const stored = wallet.state.cache['0']!.receive;
    expect(cache?.receive).toEqual(stored);
    stored.forEach((k, i) => expect(k).toBe(lockKey(kc.lock(i))));
  }, 30_000);

  // A derivation still running when the wallet is replaced or removed must
  // leave nothing of the old seed behind: neither in the new wallet's cache
  // (addresses the new phrase cannot spend) nor in the emptied state.
  it.each([
    ['restored over from another phrase', 'overwrite'],
    ['removed', 'reset'],
  ] as const)(
    'a derivation running while the wallet is %s keeps none of the old keys',
    async (_, how) => {
      const { wallet, options } = await created({ gapLimit: 2 });
      const running = ensureCache(wallet.ctx, 0, 300, 2);
      // A turn of the page: the derivation has made its first slice and is paused.
      await new Promise((r) => setTimeout(r, 0));
      if (how === 'overwrite') {
        await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE_24, overwrite: true, network: 'regtest' });
      } else {
        await wallet.reset();
      }
      await running;
      await wallet.ctx.store.settled();
      const oldKc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest' });
      const old = new Set([0, 1].flatMap((c) => [0, 1, 2, 3].map((i) => lockKey(oldKc.lock(i, c)))));
      const stored = JSON.stringify(options.storage.data.get('corvane.state') ?? '');
      for (const k of old) {
        expect(stored.includes(k)).toBe(false);
        expect(wallet.ctx.lockIndex.has(k)).toBe(false);
      }
      if (how === 'overwrite') {
        const kc = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest' });
        wallet.state.cache['0']!.receive.forEach((k, i) => expect(k).toBe(lockKey(kc.lock(i))));
        expect(wallet.receiveAddress()).toBe(kc.address(0));
      } else {
        expect(wallet.state.cache).toEqual({});
      }
    },
    30_000,
  );

  it('gives no size hint for plain addresses and derives change past the last used one', async () => {
    const { wallet } = await created({ gapLimit: 2 });
    expect(inputBytesOpt(wallet.ctx)).toBeUndefined();
    await wallet.ctx.store.update(
      (s) => (s.usage.regtest = { '0': { lastUsedReceive: -1, lastUsedChange: 2, receiveNext: 0, changeNext: 1 } }),
    );
    const change = await freshChange(wallet.ctx);
    expect(change.index).toBe(3);
    expect(lockKey(change.lock)).toBe(wallet.state.cache['0']!.change[3]);
    expect(wallet.state.cache['0']!.change).toHaveLength(5);
    wallet.lock();
    await wallet.ctx.store.update((s) => (s.usage.regtest!['0']!.lastUsedChange = 9));
    await expect(freshChange(wallet.ctx)).rejects.toThrow('locked: unlock the wallet to derive a change address');
  });

  it('lists the tickers to receive: the native coin, then shown and held coins', async () => {
    const { wallet } = await created();
    wallet.ctx.lastResults.set('regtest|0', {
      balances: [
        { asset: '0'.repeat(64), ticker: 'CRVN' },
        { asset: 'aa'.repeat(32), ticker: 'ABC' },
        { asset: 'bb'.repeat(32), ticker: 'abc' },
        { asset: 'cc'.repeat(32), ticker: 'XYZ' },
      ],
    });
    await wallet.ctx.store.update(
      (s) =>
        (s.coinPrefs.regtest = {
          hidden: ['cc'.repeat(32)],
          shown: ['dd'.repeat(32)],
          tickers: { ['dd'.repeat(32)]: 'DEF' },
        }),
    );
    expect(wallet.receiveTickers()).toEqual(['CRVN', 'ABC', 'DEF']);
  });
});
