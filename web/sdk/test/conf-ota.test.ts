import { beforeAll, describe, expect, it } from 'vitest';

import { FakeFetch, json, networkError, problem, type CannedAnswer } from '../../../testing/web/fake-fetch.js';
import { lockToAddress } from '../src/address.js';
import { toHex } from '../src/bytes.js';
import {
  attachConfWitnesses,
  assembleConfidentialTx,
  confidentialKeyPair,
  confCommit,
  encodeConfSectionWithProofs,
  isOtaLock,
  otaGuard,
  otaLock,
  otaPreimage,
  otaReceiveLink,
  privateReceiveLink,
  scanOneTimeCoins,
  sealEnvelope,
  ticketLock,
  type ConfidentialPlan,
  type FoundCoin,
} from '../src/conf/index.js';
import { createNodeClient } from '../src/node-client.js';
import { multisigLock, pubkeyHashLock, type Lock } from '../src/lock.js';
import { computeTxid, encodeTransaction, NATIVE_ASSET, type Transaction } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

beforeAll(() => useBuiltConfEngine());

const NET = 'regtest';
const seed = (b: number) => new Uint8Array(32).fill(b);
const me = key(50);
const stranger = key(51);
const spend = pubkeyHashLock(me);
const view = confidentialKeyPair(me.seed);

describe('one-time locks', () => {
  it('gives every coin a lock of its own', () => {
    expect(otaLock(spend, seed(1))).not.toEqual(otaLock(spend, seed(2)));
    expect(isOtaLock(otaLock(spend, seed(1)), spend, seed(1))).toBe(true);
    expect(isOtaLock(otaLock(spend, seed(1)), spend, seed(2))).toBe(false);
    expect(isOtaLock(otaLock(spend, seed(1)), spend, new Uint8Array(3))).toBe(false);
    expect(otaLock(multisigLock(1, [me, stranger]), seed(1)).kind).toBe(16);
    expect(() => otaPreimage(new Uint8Array(31))).toThrow('a coin seed is 32 bytes');
    expect(() => otaGuard(otaLock(spend, seed(1)), seed(1))).toThrow(
      'the spend address is a plain or multisig address',
    );
    const address = lockToAddress(spend, NET);
    expect(otaReceiveLink(address, view.ek)).toBe(`${privateReceiveLink(address, view.ek)}&ota=1`);
  });
});

// A transaction whose section pays the given coins, carried without proofs:
// the scanner reads sections and envelopes, it does not verify.
async function payingTx(
  coins: { lock: Lock; amount: bigint; seed: Uint8Array; to?: typeof view }[],
  tag: number,
): Promise<Transaction> {
  const hiddenOutputs = [];
  for (const c of coins) {
    const commitment = await confCommit(NET, c.amount, c.seed);
    hiddenOutputs.push({
      asset: NATIVE_ASSET,
      lock: c.lock,
      amount: c.amount,
      seed: c.seed,
      envelopes: [sealEnvelope((c.to ?? view).ek, 1, NET, commitment, c.amount, c.seed)],
    });
  }
  const plan: ConfidentialPlan = {
    publicInputs: [
      {
        outpoint: { txid: new Uint8Array(32).fill(tag), vout: 0 },
        out: { asset: NATIVE_ASSET, amount: 1000n, lock: ticketLock(stranger) },
      },
    ],
    publicOutputs: [],
    hiddenInputs: [],
    hiddenOutputs,
    groups: [],
  };
  const { tx, section } = await assembleConfidentialTx(NET, plan);
  return attachConfWitnesses(
    tx,
    [plan.publicInputs[0]!.out],
    [[new Uint8Array(1953), new Uint8Array(3309)]],
    encodeConfSectionWithProofs(section),
  );
}

function blockEntry(tx: Transaction): unknown {
  return {
    txid: toHex(computeTxid(tx)),
    outputs: tx.outputs.map((o) =>
      o.lock.kind === 0 ? { lock: 'burn', burn_data: toHex(o.lock.payload) } : { lock: 'pubkey_hash', address: 'x' },
    ),
  };
}

const plain = (i: number): unknown => ({
  txid: toHex(new Uint8Array(32).fill(i)),
  outputs: [{ lock: 'burn', burn_data: '00' }],
});

interface World {
  net: FakeFetch;
  txs: Map<string, Transaction>;
  failNext: Map<string, number>;
  spent: Set<string>;
}

// The fake node: blocks made of entries, raw transactions by id, coin
// lookups, and failures armed per path.
function world(blocks: Record<number, unknown[]>, txs: Transaction[]): World {
  const w: World = {
    net: new FakeFetch(),
    txs: new Map(txs.map((t) => [toHex(computeTxid(t)), t])),
    failNext: new Map(),
    spent: new Set(),
  };
  const failing = (path: string): CannedAnswer | undefined => {
    const n = w.failNext.get(path) ?? 0;
    if (n === 0) return undefined;
    w.failNext.set(path, n - 1);
    return networkError();
  };
  for (const [h, list] of Object.entries(blocks)) {
    const path = `/v1/blocks/${h}`;
    w.net.on('GET', path, (req) => {
      const bad = failing(path);
      if (bad) return bad;
      const start = Number(req.query.get('start'));
      const limit = Number(req.query.get('limit'));
      expect(req.query.get('txs')).toBe('full');
      const page = list.slice(start, start + limit);
      return json({ txs: page, ...(start + limit < list.length ? { txs_next: start + limit } : {}) });
    });
  }
  for (const [id, tx] of w.txs) {
    const path = `/v1/txs/${id}/raw`;
    w.net.on('GET', path, () => failing(path) ?? json({ hex: toHex(encodeTransaction(tx)) }));
    for (let i = 0; i < 4; i++) {
      const coinPath = `/v1/confidential/coins/${id}/${i}`;
      w.net.on('GET', coinPath, () => {
        const bad = failing(coinPath);
        if (bad) return bad;
        if (w.spent.has(`${id}:${i}`)) return problem(404, { code: 'not-found', title: 'no such coin', status: 404 });
        return json({ coin: '00', envelopes: [], asset: toHex(NATIVE_ASSET), address: 'x', height: 1 });
      });
    }
  }
  return w;
}

const amounts = (coins: FoundCoin[]) => coins.map((c) => c.amount);

describe('one-time scanner', () => {
  it('finds own one-time coins and nothing else', async () => {
    const notMine = otaLock(pubkeyHashLock(stranger), seed(3));
    const a = await payingTx(
      [
        { lock: otaLock(spend, seed(1)), amount: 100n, seed: seed(1) },
        { lock: notMine, amount: 300n, seed: seed(3) }, // opens, but is not one-time for this spend lock
        { lock: spend, amount: 400n, seed: seed(4) }, // not a guard lock
        { lock: otaLock(spend, seed(5)), amount: 500n, seed: seed(5), to: confidentialKeyPair(stranger.seed) },
      ],
      1,
    );
    const w = world({ 10: [plain(1), blockEntry(a)] }, [a]);
    const client = createNodeClient({ url: 'http://node', fetch: w.net.fetch, network: NET });
    const scan = await scanOneTimeCoins(client, { from: 10, to: 10, dk: view.dk, spend: lockToAddress(spend, NET) });
    expect(scan.next).toBeNull();
    expect(scan.error).toBeUndefined();
    expect(scan.coins).toHaveLength(1);
    const [found] = scan.coins;
    expect(found).toMatchObject({ index: 0, amount: 100n, seed: seed(1), pending: false });
    expect(found!.coin.height).toBe(10);
    expect(found!.txid).toEqual(computeTxid(a));
    // Only the transaction with a CRVC burn was fetched.
    expect(w.net.requests.filter((r) => r.path.includes('/raw'))).toHaveLength(1);
  });

  it('never loses a coin to a failed request: the next run finds it', async () => {
    const a = await payingTx([{ lock: otaLock(spend, seed(1)), amount: 100n, seed: seed(1) }], 1);
    const b = await payingTx([{ lock: otaLock(spend, seed(2)), amount: 200n, seed: seed(2) }], 2);
    const c = await payingTx([{ lock: otaLock(spend, seed(3)), amount: 300n, seed: seed(3) }], 3);
    const d = await payingTx([{ lock: otaLock(spend, seed(4)), amount: 400n, seed: seed(4) }], 4);
    // Block 12 spans two pages; its coin sits on the second.
    const big = Array.from({ length: 150 }, (_, i) => plain(i));
    big[120] = blockEntry(c);
    const w = world({ 10: [blockEntry(a)], 11: [plain(7), blockEntry(b)], 12: big, 13: [blockEntry(d)] }, [a, b, c, d]);
    const client = createNodeClient({ url: 'http://node', fetch: w.net.fetch, network: NET });
    const ids = [a, b, c, d].map((t) => toHex(computeTxid(t)));
    w.spent.add(`${ids[3]}:0`);
    const opts = { from: 10, to: 13, dk: view.dk, spend };

    const failures = [`/v1/confidential/coins/${ids[1]}/0`, `/v1/txs/${ids[2]}/raw`, '/v1/blocks/12'];
    const found: FoundCoin[] = [];
    let resume: { height: number; start: number } | undefined;
    const stops: unknown[] = [];
    for (const path of failures) {
      w.failNext.set(path, 1);
      const run = await scanOneTimeCoins(client, { ...opts, ...(resume ? { resume } : {}) });
      expect(run.error).toBeDefined();
      stops.push(run.next);
      found.push(...run.coins);
      resume = run.next!;
    }
    const last = await scanOneTimeCoins(client, { ...opts, resume: resume! });
    expect(last.error).toBeUndefined();
    expect(last.next).toBeNull();
    found.push(...last.coins);
    expect(stops).toEqual([
      { height: 11, start: 1 },
      { height: 12, start: 120 },
      // the page fetch failed: nothing of it was judged
      { height: 12, start: 120 },
    ]);
    // The spent coin (404) is left out; every other coin is found exactly once.
    expect(amounts(found)).toEqual([100n, 200n, 300n]);
  });

  it('bounds the pages of one run and resumes where it stopped', async () => {
    const c = await payingTx([{ lock: otaLock(spend, seed(3)), amount: 300n, seed: seed(3) }], 3);
    const big = Array.from({ length: 250 }, (_, i) => plain(i));
    big[230] = blockEntry(c);
    const w = world({ 12: big, 13: [] }, [c]);
    const client = createNodeClient({ url: 'http://node', fetch: w.net.fetch, network: NET });
    const first = await scanOneTimeCoins(client, { from: 12, to: 13, dk: view.dk, spend, maxPages: 2 });
    expect(first).toEqual({ coins: [], next: { height: 12, start: 200 } });
    const second = await scanOneTimeCoins(client, {
      from: 12,
      to: 13,
      dk: view.dk,
      spend,
      maxPages: 2,
      resume: first.next!,
    });
    expect(amounts(second.coins)).toEqual([300n]);
    expect(second.next).toBeNull();
    expect(w.net.to('/v1/blocks/12').map((r) => r.query.get('start'))).toEqual(['0', '100', '200']);
  });

  it('skips transactions whose section does not read', async () => {
    const a = await payingTx([{ lock: otaLock(spend, seed(1)), amount: 100n, seed: seed(1) }], 1);
    const broken = { ...a, witnesses: [[...a.witnesses[0]!.slice(0, 2), new Uint8Array(10)]] };
    const entry = blockEntry(broken);
    const w = world({ 10: [entry] }, [broken]);
    const client = createNodeClient({ url: 'http://node', fetch: w.net.fetch, network: NET });
    expect(await scanOneTimeCoins(client, { from: 10, to: 10, dk: view.dk, spend })).toEqual({ coins: [], next: null });
  });
});
