import { getEventListeners } from 'node:events';

import { describe, expect, it, vi } from 'vitest';

import { events, problem } from '../../../testing/web/fake-fetch.js';
import { FakeNode, NATIVE } from '../../../testing/web/fake-node.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import type { ActivityEntry } from '../src/chain/activity.js';
import { summariseMempool, txDetail, type TxDetailJson } from '../src/chain/coins.js';
import { checkedClient } from '../src/base/network.js';
import { snapshotKey } from '../src/base/defaults.js';
import { extensions } from '../src/base/extensions.js';
import { sync as runSync, type SyncResult } from '../src/chain/sync.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;

const keychains = new Map<string, ReturnType<typeof createKeychain>>();
function own(index: number, chain = 0, phrase = PHRASE, kind: 'key' | 'fallback' = 'key'): string {
  const k = `${phrase}|${chain}`;
  let kc = keychains.get(k);
  if (!kc) {
    kc = createKeychain(mnemonicToSeed(phrase), { network: 'regtest', account: 0 });
    keychains.set(k, kc);
  }
  return kind === 'fallback' ? kc.fallbackAddress(index, chain) : kc.address(index, chain);
}
const addr = (index: number, chain = 0, phrase = PHRASE) => own(index, chain, phrase);
const stranger = () => addr(0, 0, PHRASE_24);

async function walletOn(node: FakeNode, extra: Record<string, unknown> = {}) {
  const options = walletOptions({ fetch: node.fetch as never, ...extra });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  return { wallet, options, clock: options.scheduler };
}

const native = (r: SyncResult) => r.balances.find((b) => b.asset === NATIVE)!;

describe('synchronisation', () => {
  it.each(['key', 'fallback'] as const)(
    'sums coins by state, lists the activity newest first and stores a snapshot (%s addresses)',
    async (kind) => {
      const node = new FakeNode();
      const { wallet, options } = await walletOn(node);
      if (kind === 'fallback') await wallet.setAddressKind('fallback');
      const addr = (index: number, chain = 0) => own(index, chain, PHRASE, kind);
      const seen: unknown[] = [];
      wallet.on('sync', (r) => seen.push(r));
      node.pay(addr(0), 5n * COIN, { height: 90 });
      node.pay(addr(1), 7n * COIN, { height: 99, coinbase: true });
      const spent = node.pay(addr(0, 1), 2n * COIN, { height: 95 });
      // Spending 2 from the change address, 1.5 to a stranger and 0.4 back as change.
      node.addTx(
        [spent],
        [
          { address: stranger(), amount: 150_000_000n },
          { address: addr(1, 1), amount: 40_000_000n },
        ],
        { height: null, fee: 10_000_000n },
      );
      node.pay(addr(0), 3n * COIN, { height: null });

      const r = await wallet.sync();
      const b = native(r);
      expect(b).toMatchObject({
        ticker: 'CRVN',
        decimals: 8,
        spendable: 540_000_000n,
        immature: 7n * COIN,
        frozen: 0n,
        pendingIn: 3n * COIN,
        pendingSwap: 0n,
      });
      // The coin being spent is pending out, less the change that comes back (spendable at once).
      expect(b.pendingOut).toBe(160_000_000n);
      expect(b.total).toBe(b.spendable + b.pendingIn);
      expect(
        r.activity
          .slice(0, 2)
          .map((a) => `${a.category}:${a.status}`)
          .sort(),
      ).toEqual(['received:pending', 'sent:pending']);
      const confirmed = r.activity.slice(2);
      expect(confirmed.every((a) => a.status === 'confirmed')).toBe(true);
      expect(confirmed.map((a) => a.height)).toEqual([99, 95, 90]);
      const sent = r.activity.find((a) => a.category === 'sent')!;
      expect(sent.fee).toBe(10_000_000n);
      expect(sent.counterparties).toEqual([stranger()]);
      expect(sent.changes).toEqual([{ asset: NATIVE, ticker: 'CRVN', decimals: 8, amount: -160_000_000n }]);
      expect(r.activity.find((a) => a.status === 'confirmed')).toMatchObject({
        confirmations: expect.any(Number),
        height: expect.any(Number),
      });
      expect(r.tipHeight).toBe(100);
      expect(r.receiveAddress).toBe(addr(2));
      expect(wallet.state.usage.regtest?.['0']).toMatchObject({
        lastUsedReceive: 1,
        receiveNext: 2,
        lastUsedChange: 1,
        changeNext: 2,
      });
      // Found in the mempool of an own address, the unconfirmed transactions are followed from now on.
      expect((wallet.state.pending.regtest ?? []).map((p) => (p as { kind: string }).kind)).toEqual([
        'incoming',
        'incoming',
      ]);
      // Each address's mempool is asked once, whether during the scan or after it.
      const asked = node.requests
        .map((q) => new URL(q.url).pathname)
        .filter((p) => p.endsWith('/mempool'))
        .sort();
      expect(asked).toEqual([...new Set(asked)]);
      expect(asked).toHaveLength(new Set([addr(0), addr(1), addr(2), addr(0, 1), addr(1, 1)]).size);
      expect(wallet.state.knownRecipients.regtest).toHaveLength(1);
      expect(seen).toEqual([r]);
      await wallet.ctx.store.settled();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(typeof options.storage.data.get(snapshotKey('regtest', 0))).toBe('string');
    },
  );

  it('counts own unconfirmed change as spendable and reduces what is pending out', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node);
    const coin = node.pay(addr(0), 10n * COIN, { height: 90 });
    const first = node.addTx(
      [coin],
      [
        { address: stranger(), amount: 3n * COIN },
        { address: addr(0, 1), amount: 6n * COIN },
      ],
      { height: null },
    );
    const second = node.addTx(
      [{ txid: first, vout: 1 }],
      [
        { address: stranger(), amount: 1n * COIN },
        { address: addr(1, 1), amount: 4n * COIN },
      ],
      { height: null },
    );
    const r = await wallet.sync();
    const b = native(r);
    // Only the second's change is an own coin; the first's is spent by the second.
    expect(b.spendable).toBe(4n * COIN);
    expect(b.pendingOut).toBe(6n * COIN);
    expect(b.pendingIn).toBe(0n);
    expect(
      r.activity
        .filter((a) => a.status === 'pending')
        .map((a) => a.txid)
        .sort(),
    ).toEqual([first, second].sort());
  });

  it('follows pending transactions: 404 drops one, 500 keeps it, confirmed ones leave', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node);
    const mined = node.pay(addr(0), COIN, { height: 99 }).txid;
    const gone = 'a'.repeat(64);
    const flaky = 'b'.repeat(64);
    node.on('GET', `/v1/txs/${gone}`, problem(404, { code: 'not-found' }));
    node.on('GET', `/v1/txs/${flaky}`, problem(500, { code: 'internal' }));
    await wallet.ctx.store.update((s) => {
      s.pending.regtest = [gone, flaky, mined, 'NOT-A-TXID'].map((txid) => ({
        txid,
        hex: '',
        spent: [],
        kind: 'send',
        account: 0,
        createdAt: 0,
      }));
    });
    await wallet.sync();
    expect((wallet.state.pending.regtest ?? []).map((p) => (p as { txid: string }).txid)).toEqual([flaky]);
    expect(node.requests.some((r) => r.path.includes('NOT-A-TXID'))).toBe(false);
  });

  it('drops a pending payment that left the mempool moments after it was last seen', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node);
    const coin = node.pay(addr(0), 10n * COIN, { height: 90 });
    const out = node.addTx(
      [coin],
      [
        { address: stranger(), amount: 3n * COIN },
        { address: addr(0, 1), amount: 6n * COIN },
      ],
      { height: null },
    );
    expect(native(await wallet.sync()).spendable).toBe(6n * COIN);
    node.evict(out);
    const r = await wallet.sync({ force: true });
    expect(native(r)).toMatchObject({ spendable: 10n * COIN, pendingOut: 0n });
    expect(wallet.state.pending.regtest).toEqual([]);
  });

  it('reuses a transaction detail for 15 s, and for good once it is 7 blocks deep', async () => {
    const node = new FakeNode();
    const { wallet, clock } = await walletOn(node);
    const client = await checkedClient(wallet.ctx);
    const shallow = node.pay(addr(0), COIN, { height: 99 }).txid;
    const deep = node.pay(addr(0), COIN, { height: 94 }).txid;
    const fetches = (id: string) => node.count(new RegExp(`^/v1/txs/${id}$`));
    await txDetail(wallet.ctx, client, shallow);
    await txDetail(wallet.ctx, client, deep);
    const steps: Array<[number, number, number]> = [
      [14_999, 1, 1],
      [1, 2, 1],
      [3_600_000, 3, 1],
    ];
    for (const [ms, s, d] of steps) {
      clock.jump(ms);
      await txDetail(wallet.ctx, client, shallow);
      await txDetail(wallet.ctx, client, deep);
      expect([fetches(shallow), fetches(deep)]).toEqual([s, d]);
    }
    await expect(txDetail(wallet.ctx, client, '../chain')).rejects.toThrow(RangeError);
  });

  it('keeps a result for 59 s on the same tip, scans again at 60 s, when dirty, on a new tip or when forced', async () => {
    const node = new FakeNode();
    const { wallet, clock } = await walletOn(node);
    node.pay(addr(0), COIN);
    const first = await wallet.sync();
    const scans = () => node.count(/\/txs$/);
    const chains = () => node.count(/^\/v1\/chain$/);
    let s = scans();
    const c = chains();
    clock.jump(59_000);
    expect(await wallet.sync()).toBe(first);
    expect([scans() - s, chains() - c]).toEqual([0, 1]);

    const cases: Array<[string, () => void, boolean]> = [
      ['60 s', () => clock.jump(1_000), false],
      ['forced', () => undefined, true],
      ['dirty', () => wallet.ctx && markDirtyOf(wallet), false],
      ['new tip', () => node.mine(), false],
    ];
    for (const [name, step, force] of cases) {
      step();
      s = scans();
      const r = await wallet.sync({ force });
      expect(scans(), name).toBeGreaterThan(s);
      expect(r, name).not.toBe(first);
    }
  });

  it('runs one sync at a time per account with one follow-up for every later caller', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let held = true;
    node.on('GET', '/v1/chain', async () => {
      if (held) {
        held = false;
        await gate;
      }
      return {
        status: 200,
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ network: 'regtest', height: 100, tip: node.tip }),
      };
    });
    const a = wallet.sync({ force: true });
    const b = wallet.sync({ force: true });
    const c = wallet.sync({ force: true });
    expect(c).toBe(b);
    expect(b).not.toBe(a);
    release();
    await Promise.all([a, b, c]);
    expect(node.count(/^\/v1\/chain$/)).toBe(3); // the node check, the run and its follow-up
  });

  it('scans past used addresses by the gap limit and no further', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node, { gapLimit: 20 });
    node.pay(addr(25), COIN);
    let r = await wallet.sync({ force: true });
    expect(native(r).spendable).toBe(0n);
    node.pay(addr(10), 2n * COIN);
    r = await wallet.sync({ force: true });
    expect(native(r).spendable).toBe(3n * COIN);
    expect(wallet.state.usage.regtest?.['0']?.lastUsedReceive).toBe(25);
    // The last window ends 20 past index 25.
    const asked = new Set(node.requests.filter((q) => q.path.includes('/txs?')).map((q) => q.path.split('/')[3]));
    expect(asked.has(addr(45))).toBe(true);
    expect(asked.has(addr(46))).toBe(false);
  });

  it('keeps a snapshot of the public side only, loaded only for the same recovery phrase', async () => {
    const node = new FakeNode();
    const { wallet, options } = await walletOn(node);
    node.pay(addr(0), COIN);
    const priv = (mode: string, txid: string): ActivityEntry => ({
      txid,
      category: 'private-send',
      status: 'confirmed',
      changes: [],
      counterparties: [],
      issuerActions: [],
      private: { mode, secret: 'x' },
    });
    extensions(wallet.ctx).mergePrivate = async (_c, _a, activity) => [
      ...activity,
      priv('send', 'c'.repeat(64)),
      priv('shield', 'd'.repeat(64)),
    ];
    const r = await wallet.sync();
    expect(r.activity).toHaveLength(3);
    await wallet.ctx.store.settled();
    await new Promise((resolve) => setTimeout(resolve, 0));

    const again = await Wallet.open({ ...options });
    const cached = again.lastSyncResult()!;
    expect(cached.cached).toBe(true);
    expect(cached.activity.map((a) => a.txid)).toEqual([r.activity[0]!.txid, 'd'.repeat(64)]);
    expect(cached.activity[1]!.private).toBeUndefined();
    expect(native(cached).spendable).toBe(COIN);

    // The same snapshot under another phrase's wallet is not taken.
    const other = walletOptions({ fetch: node.fetch as never });
    const w2 = await Wallet.open(other);
    await w2.createVault({ password: PASSWORD, mnemonic: PHRASE_24, network: 'regtest' });
    await other.storage.set(snapshotKey('regtest', 0), options.storage.data.get(snapshotKey('regtest', 0)));
    const w3 = await Wallet.open({ ...other });
    expect(w3.lastSyncResult()).toBeUndefined();
  });

  it('fails the run on a node of another network and emits nothing', async () => {
    const node = new FakeNode();
    node.network = 'testnet';
    const { wallet } = await walletOn(node);
    const seen: unknown[] = [];
    wallet.on('sync', (r) => seen.push(r));
    await expect(wallet.sync()).rejects.toMatchObject({ code: 'network-mismatch' });
    expect(seen).toEqual([]);
  });

  it('runs at most eight node requests at a time', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node, { gapLimit: 20 });
    for (let i = 0; i < 20; i++) node.pay(addr(i), COIN);
    let open = 0;
    let most = 0;
    const inner = node.fetch;
    const counting = async (input: string | URL, init?: RequestInit) => {
      open++;
      most = Math.max(most, open);
      try {
        await new Promise((resolve) => setTimeout(resolve, 0));
        return await inner(input, init);
      } finally {
        open--;
      }
    };
    (wallet.ctx as { fetch: unknown }).fetch = counting;
    wallet.ctx.node = undefined;
    await Promise.all([
      wallet.sync({ force: true }),
      runSync(wallet.ctx, { account: 0, force: true }),
      wallet.assets(),
    ]);
    expect(most).toBeLessThanOrEqual(8);
    expect(most).toBeGreaterThan(1);
  });
});

function markDirtyOf(wallet: Wallet): void {
  // The wallet marks an account dirty after each of its own broadcasts.
  void import('../src/chain/sync.js').then((m) => m.markDirty(wallet.ctx, 0));
}

describe('the mempool summary', () => {
  const own = new Set(['own1', 'own2', 'own3']);
  const tx = (txid: string, inputs: TxDetailJson['inputs'], outputs: TxDetailJson['outputs']): TxDetailJson => ({
    txid,
    inputs,
    outputs,
    status: { confirmed: false },
  });

  it('trusts a chain of own transactions and lists only the last change', () => {
    const a = tx(
      'a',
      [{ txid: 'x', vout: 0, address: 'own1', amount: 10n }],
      [
        { address: 'far', amount: 3n },
        { address: 'own2', amount: 6n },
      ],
    );
    const b = tx(
      'b',
      [{ txid: 'a', vout: 1 }],
      [
        { address: 'far', amount: 1n },
        { address: 'own3', amount: 4n },
      ],
    );
    const s = summariseMempool([b, a], own);
    expect([...s.trusted].sort()).toEqual(['a', 'b']);
    expect(s.coins.map((c) => [c.txid, c.vout, c.amount])).toEqual([['b', 1, 4n]]);
    expect(s.arriving).toEqual([]);
  });

  it('marks arriving outputs of a transaction the wallet also funded as shared', () => {
    const swap = tx(
      's',
      [
        { txid: 'x', vout: 0, address: 'own1', amount: 5n },
        { txid: 'y', vout: 0, address: 'far', amount: 9n },
      ],
      [
        { address: 'own2', asset: 'aa', amount: 9n },
        { address: 'far', amount: 5n },
      ],
    );
    const gift = tx('g', [{ txid: 'z', vout: 0, address: 'far', amount: 2n }], [{ address: 'own3', amount: 2n }]);
    const s = summariseMempool([swap, gift], own);
    expect(s.trusted.size).toBe(0);
    expect(s.arriving.map((i) => [i.txid, i.shared])).toEqual([
      ['s', true],
      ['g', false],
    ]);
  });
});

describe('watching', () => {
  it('looks up 30 accepted transactions a minute, then only marks the account dirty', async () => {
    const node = new FakeNode();
    const { wallet } = await walletOn(node);
    await wallet.sync();
    const ids = Array.from({ length: 31 }, (_, i) => (i + 1).toString(16).padStart(64, '0'));
    const body =
      ids.map((id) => `event: tx_accepted\ndata: ${JSON.stringify({ txid: id })}\n\n`).join('') +
      'event: tx_accepted\ndata: {"txid":"../chain"}\n\n';
    node.on('GET', '/v1/events', events(body, { hang: true }));
    for (const id of ids) node.on('GET', `/v1/txs/${id}`, problem(404, { code: 'not-found' }));
    const errors: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    const stop = wallet.watch();
    for (let i = 0; i < 50 && node.count(/^\/v1\/txs\//) < 30; i++)
      await new Promise((resolve) => setTimeout(resolve, 5));
    await new Promise((resolve) => setTimeout(resolve, 20));
    stop();
    expect(node.count(/^\/v1\/txs\//)).toBe(30);
    expect(node.requests.some((r) => r.path.includes('..'))).toBe(false);
    const { memory } = await import('../src/chain/sync.js');
    expect(memory(wallet.ctx).dirty.has('regtest|0')).toBe(true);
    expect(errors).toEqual([]);
  });

  it('reports a node that went away at once, as unreachable, and syncs once it is back', async () => {
    const node = new FakeNode();
    // The node stops answering right after it has opened the event stream.
    let down = false;
    let streams = 0;
    const fetch = async (input: string | URL, init?: RequestInit) => {
      if (down) throw new TypeError('Failed to fetch');
      const res = await node.fetch(input, init);
      if (new URL(String(input)).pathname === '/v1/events' && ++streams === 1) down = true;
      return res;
    };
    const { wallet, clock } = await walletOn(node, { fetch });
    await wallet.sync();
    node.on('GET', '/v1/events', [
      events('', { breakWith: new TypeError('network error') }),
      events('', { hang: true }),
    ]);
    const errors: unknown[] = [];
    const runs: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    wallet.on('sync', (r) => runs.push(r));
    const stop = wallet.watch({ debounceMs: 500, tipCheckMs: 30_000 });
    // No time passes on the wallet's clock: the lost stream alone tells.
    for (let i = 0; i < 40 && errors.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(errors.map((e) => (e as { code?: string }).code)).toEqual(['node-unreachable']);
    await expect(wallet.sync({ force: true })).rejects.toMatchObject({ code: 'node-unreachable' });
    // Back at the same height: a run is due all the same, so the status recovers.
    down = false;
    clock.advance(1000);
    for (let i = 0; i < 40 && node.count(/^\/v1\/events$/) < 2; i++)
      await new Promise((resolve) => setTimeout(resolve, 5));
    await new Promise((resolve) => setTimeout(resolve, 10));
    clock.advance(500);
    for (let i = 0; i < 40 && runs.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(runs).toHaveLength(1);
    stop();
  });

  it('lets go of every reconnection wait: the watch holds as many abort listeners after 20 lost streams as after 2', async () => {
    const node = new FakeNode();
    let lost = 0;
    const fetch = async (input: string | URL, init?: RequestInit) => {
      if (new URL(String(input)).pathname === '/v1/events') {
        lost++;
        throw new TypeError('Failed to fetch');
      }
      return node.fetch(input, init);
    };
    const { wallet, clock } = await walletOn(node, { fetch });
    await wallet.sync();
    // Every signal the watch listens on, to count what each still holds.
    const signals = new Set<AbortSignal>();
    const add = EventTarget.prototype.addEventListener;
    const spy = vi.spyOn(EventTarget.prototype, 'addEventListener').mockImplementation(function (
      this: EventTarget,
      ...args: Parameters<EventTarget['addEventListener']>
    ) {
      if (this instanceof AbortSignal && args[0] === 'abort') signals.add(this);
      return add.apply(this, args);
    });
    const held = () => Math.max(0, ...[...signals].map((s) => getEventListeners(s, 'abort').length));
    const stop = wallet.watch({ debounceMs: 500, tipCheckMs: 30_000 });
    const lose = async (n: number) => {
      while (lost < n) {
        await new Promise((resolve) => setTimeout(resolve, 1));
        clock.advance(60_000);
      }
      await new Promise((resolve) => setTimeout(resolve, 1));
    };
    try {
      await lose(2);
      const early = held();
      await lose(20);
      expect(held()).toBe(early);
    } finally {
      stop();
      spy.mockRestore();
    }
  });

  it('debounces block events into one run and checks the tip on its timer', async () => {
    const node = new FakeNode();
    const { wallet, clock } = await walletOn(node);
    await wallet.sync();
    node.on(
      'GET',
      '/v1/events',
      events(
        'event: block_connected\ndata: {}\n\nevent: block_connected\ndata: {}\n\nevent: tx_replaced\ndata: {}\n\n',
        { hang: true },
      ),
    );
    const runs: unknown[] = [];
    wallet.on('sync', (r) => runs.push(r));
    const before = clock.pending;
    const stop = wallet.watch({ debounceMs: 500, tipCheckMs: 30_000 });
    await new Promise((resolve) => setTimeout(resolve, 20));
    node.mine();
    clock.advance(499);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(runs).toHaveLength(0);
    clock.advance(1);
    for (let i = 0; i < 20 && runs.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(runs).toHaveLength(1);
    node.mine();
    clock.advance(30_000);
    await new Promise((resolve) => setTimeout(resolve, 10));
    clock.advance(500);
    for (let i = 0; i < 20 && runs.length === 1; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(runs).toHaveLength(2);
    stop();
    clock.advance(120_000);
    expect(clock.pending).toBe(before);
  });
});
