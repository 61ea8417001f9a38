// Account exports and the watch-only account against a canned node: what
// the online half reads, what it prepares for the signer, and what it
// refuses to broadcast.
import { describe, expect, it } from 'vitest';

import { FakeFetch, json } from '../../../testing/web/fake-fetch.js';
import { addressToLock } from '../../sdk/src/address.js';
import { toHex, utf8Encode } from '../../sdk/src/bytes.js';
import { decodePst, encodePst } from '../../sdk/src/pst.js';
import { createPst, pstSign, pstTxid } from '../../sdk/src/pst-ops.js';
import { computeTxid, decodeTransaction, NATIVE_ASSET } from '../../sdk/src/transaction.js';
import { buildTransaction } from '../../sdk/src/tx-builder.js';
import { isWalletError } from '../src/base/errors.js';
import { exportCount, exportWatchOnly, readAccountExport, type AccountExport } from '../src/cosign/export.js';
import { UrEncoder } from '../src/cosign/ur.js';
import { WatchOnlyAccount } from '../src/cosign/watch-only.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const PASSWORD = 'correct horse battery staple';
const NODE = 'http://node.test';
const NATIVE = '0'.repeat(64);
const TOKEN = 'ab'.repeat(32);

async function signer(network = 'regtest') {
  const net = new FakeFetch();
  net.on('GET', '/v1/chain', json({ network, height: 10, tip: '00'.repeat(32) }));
  const wallet = await Wallet.open(walletOptions({ fetch: net.fetch as never }));
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network });
  return wallet;
}

async function rejects(p: Promise<unknown> | (() => unknown), code: string, message?: string | RegExp): Promise<Error> {
  let err: unknown;
  try {
    await (typeof p === 'function' ? p() : p);
  } catch (e) {
    err = e;
  }
  expect(isWalletError(err, code as never), String(err)).toBe(true);
  if (message !== undefined) expect((err as Error).message).toMatch(message);
  return err as Error;
}

// A node that knows the coins and histories it is given, per address.
function node(
  exp: AccountExport,
  opts: {
    network?: string;
    coins?: Record<string, Array<Record<string, unknown>>>;
    used?: Set<string>;
    frozen?: Record<string, string[]>;
  } = {},
) {
  const net = new FakeFetch();
  net.on('GET', '/v1/chain', json({ network: opts.network ?? exp.network, height: 100, tip: '00'.repeat(32) }));
  net.on('GET', '/v1/fees', json({ fee_per_kb: '1000', min_relay_fee_per_kb: '1000' }));
  for (const address of [...exp.receive, ...exp.change]) {
    const coins = opts.coins?.[address] ?? [];
    const per = new Map<string, { spendable: bigint; frozen: bigint }>();
    for (const c of coins) {
      const b = per.get(c['asset'] as string) ?? { spendable: 0n, frozen: 0n };
      b.spendable += BigInt(c['amount'] as string);
      per.set(c['asset'] as string, b);
    }
    for (const a of opts.frozen?.[address] ?? []) per.set(a, { ...(per.get(a) ?? { spendable: 0n }), frozen: 1n });
    net.on(
      'GET',
      `/v1/addresses/${address}`,
      json({
        balances: [...per].map(([asset, b]) => ({
          asset,
          ticker: asset === NATIVE ? 'RCRVN' : null,
          decimals: 8,
          spendable: String(b.spendable),
          immature: '0',
          frozen: String(b.frozen),
        })),
      }),
    );
    net.on(
      'GET',
      `/v1/addresses/${address}/utxos`,
      json({
        utxos: coins.map((c) => ({
          ticker: null,
          decimals: 8,
          coinbase: false,
          mature: true,
          spent_in_mempool: false,
          height: 5,
          ...c,
        })),
      }),
    );
    net.on(
      'GET',
      `/v1/addresses/${address}/txs`,
      json({ items: opts.used?.has(address) ? [{ txid: 'cd'.repeat(32), height: 3 }] : [] }),
    );
  }
  return net;
}

const coin = (txidByte: string, amount: bigint | number, extra: Record<string, unknown> = {}) => ({
  txid: txidByte.repeat(32),
  vout: 0,
  asset: NATIVE,
  amount: String(amount),
  ...extra,
});

describe('exportWatchOnly', () => {
  it.each([
    [undefined, 50],
    [0, 1],
    [2.7, 2],
    [-3, 1],
    [5000, 1000],
    [Number.NaN, 50],
  ])('count %s exports %s addresses per chain', (count, n) => {
    expect(exportCount(count)).toBe(n);
  });

  it('exports the active addresses, the name and the identity id, and reads back from its UR parts or JSON', async () => {
    const wallet = await signer();
    const { export: exp, encoder } = await exportWatchOnly(wallet.ctx, { count: 3 });
    expect(exp.receive).toHaveLength(3);
    expect(exp.change).toHaveLength(3);
    expect(exp.receive[0]).toBe(wallet.receiveAddress());
    expect(exp).toMatchObject({ v: 1, network: 'regtest', account: 0, name: 'Account 1' });
    expect(exp.id).toMatch(/^[0-9a-f]{16}$/);
    expect(new Set([...exp.receive, ...exp.change]).size).toBe(6);
    expect(encoder.type).toBe('corvane-account');
    expect(readAccountExport(encoder.parts())).toEqual(exp);
    expect(readAccountExport(utf8Encode(JSON.stringify(exp)))).toEqual(exp);

    const one = await exportWatchOnly(wallet.ctx, { count: 0 });
    expect([one.export.receive.length, one.export.change.length]).toEqual([1, 1]);
    wallet.lock();
    await rejects(exportWatchOnly(wallet.ctx), 'locked');
    await rejects(exportWatchOnly(wallet.ctx, { account: 7 }), 'unknown-account');
  });
});

describe('readAccountExport', () => {
  const good = {
    v: 1,
    network: 'regtest',
    account: 0,
    name: 'A',
    id: '00'.repeat(8),
    receive: [] as string[],
    change: [] as string[],
  };

  it('refuses exports that are incomplete, of another type, not JSON or not of this format', async () => {
    const wallet = await signer();
    const { export: exp, encoder } = await exportWatchOnly(wallet.ctx, { count: 2 });
    const base = { ...good, receive: exp.receive, change: exp.change };
    const bytes = (v: unknown) => utf8Encode(JSON.stringify(v));
    const cases: Array<[string, Parameters<typeof readAccountExport>[0], string]> = [
      ['an empty change list', bytes({ ...base, change: [] }), 'unsupported account export'],
      ['version 2', bytes({ ...base, v: 2 }), 'unsupported account export'],
      ['no receive list', bytes({ ...base, receive: undefined }), 'unsupported account export'],
      ['an unknown network', bytes({ ...base, network: 'moonnet' }), 'unsupported account export'],
      ['a JSON array', bytes([1, 2]), 'unsupported account export'],
      ['text that is not JSON', utf8Encode('{"v":1,'), 'account export is not valid JSON'],
      ['bytes that are not UTF-8', Uint8Array.of(0xff, 0xfe), 'account export is not valid JSON'],
      ['a PST code', new UrEncoder('corvane-pst', bytes(base)).parts(), 'not a complete Corvane account export'],
    ];
    for (const [name, input, message] of cases) {
      const e = await rejects(() => readAccountExport(input), 'invalid-export');
      expect(e.message, name).toBe(`invalid-export: ${message}`);
    }
    if (!encoder.isSinglePart) {
      await rejects(() => readAccountExport(encoder.parts(1)), 'invalid-export', /not a complete/);
    }
  });

  it('refuses an address of another network with the address error', async () => {
    const wallet = await signer('testnet');
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count: 1 });
    expect(() => readAccountExport(utf8Encode(JSON.stringify({ ...exp, network: 'regtest' })))).toThrow(
      /address is for network/,
    );
  });
});

describe('WatchOnlyAccount', () => {
  async function setup(count = 2, nodeOpts: Parameters<typeof node>[1] = {}) {
    const wallet = await signer();
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count });
    const net = node(exp, nodeOpts);
    const watch = new WatchOnlyAccount({ account: exp, nodeUrl: NODE, fetch: net.fetch as never });
    return { wallet, exp, net, watch };
  }

  it('fails at the first balance request when the node is on another network', async () => {
    const { watch } = await setup(1, { network: 'mainnet' });
    expect(watch.network).toBe('regtest');
    await rejects(watch.balances(), 'network-mismatch', 'the node is on mainnet, the account on regtest');
  });

  it('sums balances over every exported address, the native coin first', async () => {
    const wallet = await signer();
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count: 2 });
    const net = node(exp, {
      coins: {
        [exp.receive[1]!]: [coin('11', 500), coin('12', 7, { asset: TOKEN })],
        [exp.change[0]!]: [coin('13', 250)],
      },
    });
    const watch = new WatchOnlyAccount({ account: exp, nodeUrl: NODE, fetch: net.fetch as never });
    const b = await watch.balances();
    expect(b.map((x) => [x.asset, x.ticker, x.spendable])).toEqual([
      [NATIVE, 'RCRVN', 750n],
      [TOKEN, '', 7n],
    ]);
  });

  it('gives the first unused receive address, and gap-limit when all are used', async () => {
    const wallet = await signer();
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count: 3 });
    const some = new WatchOnlyAccount({
      account: exp,
      nodeUrl: NODE,
      fetch: node(exp, { used: new Set(exp.receive.slice(0, 2)) }).fetch as never,
    });
    expect(await some.receiveAddress()).toBe(exp.receive[2]);
    const all = new WatchOnlyAccount({
      account: exp,
      nodeUrl: NODE,
      fetch: node(exp, { used: new Set(exp.receive) }).fetch as never,
    });
    await rejects(
      all.receiveAddress(),
      'gap-limit',
      'every exported receive address is used; export more from the signer',
    );
  });

  it('keeps only mature coins not spent in the mempool and not frozen, in height, txid, vout order', async () => {
    const wallet = await signer();
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count: 1 });
    const r = exp.receive[0]!;
    const c = exp.change[0]!;
    const net = node(exp, {
      coins: {
        [r]: [
          coin('22', 1, { height: 9 }),
          coin('21', 2, { height: 9 }),
          coin('23', 3, { mature: false }),
          coin('24', 4, { spent_in_mempool: true }),
        ],
        [c]: [coin('25', 5, { height: 2 }), coin('26', 6, { asset: TOKEN })],
      },
      frozen: { [c]: [TOKEN] },
    });
    const watch = new WatchOnlyAccount({ account: exp, nodeUrl: NODE, fetch: net.fetch as never });
    const coins = await watch.coins();
    expect(coins.map((x) => [toHex(x.outpoint.txid).slice(0, 2), x.output.amount])).toEqual([
      ['25', 5n],
      ['21', 2n],
      ['22', 1n],
    ]);
    expect(coins[0]!.address).toBe(c);
  });

  it('prepares a request the signer signs, and broadcasts only that transaction', async () => {
    const wallet = await signer();
    const { export: exp } = await exportWatchOnly(wallet.ctx, { count: 2 });
    const funded = node(exp, {
      coins: { [exp.receive[0]!]: [coin('31', 5_000_000)] },
      used: new Set([exp.receive[0]!, exp.change[0]!]),
    });
    const posted: string[] = [];
    funded.on('POST', '/v1/txs', (req) => {
      const hex = (req.json() as { hex: string }).hex;
      posted.push(hex);
      return json({ txid: toHex(computeTxid(decodeTransaction(hex))), fee: '1' });
    });
    const w = new WatchOnlyAccount({ account: exp, nodeUrl: NODE, fetch: funded.fetch as never });
    const to = wallet.ctx.keychains.get(0)!.address(10, 0);

    await rejects(w.createRequest({ payments: [] }), 'invalid-amount', 'nothing to send');
    await rejects(
      w.createRequest({ payments: [{ to: 'nonsense', amount: 5 }] }),
      'invalid-address',
      'not a regtest address: nonsense',
    );
    await rejects(w.createRequest({ payments: [{ to, amount: 0 }] }), 'invalid-amount', 'amounts must be positive');

    const req = await w.createRequest({ payments: [{ to: ` ${to} `, amount: 1_000_000 }], memo: 'rent' });
    expect(req.txid).toBe(toHex(pstTxid(req.pst)));
    expect(req.encoder.type).toBe('corvane-pst');
    expect(req.preview.txid).toBe(req.txid);
    expect(req.preview.recipients.map((r) => [r.address, r.amount])).toEqual([[to, 1_000_000n]]);
    expect(req.preview.memo).toBe('rent');
    expect(req.preview.fee).toBeGreaterThan(0n);
    expect(req.preview.inputs.every((i) => i.own)).toBe(true);
    // Change goes to the first change address without history.
    const changeLock = addressToLock(exp.change[1]!, 'regtest');
    expect(req.pst.tx.outputs.some((o) => toHex(o.lock.payload) === toHex(changeLock.payload))).toBe(true);

    // Unsigned: refused as incomplete.
    await rejects(() => w.finalize(req, encodePst(req.pst)), 'pst-incomplete', 'the signer did not sign every input');

    // Signed by the signer's key, handed back as UR parts.
    const key = wallet.ctx.keychains.get(0)!.key(0, 0);
    const signed = pstSign(decodePst(encodePst(req.pst)), [key]);
    const texts = new UrEncoder('corvane-pst', encodePst(signed)).parts();
    const tx = w.finalize(req, texts);
    expect(toHex(computeTxid(tx))).toBe(req.txid);
    expect(await w.broadcast(tx)).toBe(req.txid);
    expect(posted).toHaveLength(1);

    // The same inputs at another fee: another transaction.
    const coins = await w.coins();
    const other = buildTransaction({
      coins,
      payments: [{ lock: addressToLock(to, 'regtest'), amount: 1_000_000n, asset: NATIVE_ASSET }],
      change: changeLock,
      feeRate: 5000,
      network: 'regtest',
    });
    const otherPst = pstSign(createPst(other.tx, other.spent, 'regtest'), [key]);
    await rejects(
      () => w.finalize(req.txid, encodePst(otherPst)),
      'pst-invalid',
      'the signed PST is for a different transaction than the one requested',
    );
    await rejects(
      () => w.finalize(req, new UrEncoder('corvane-account', encodePst(signed)).parts()),
      'pst-invalid',
      'not a complete signed PST',
    );
    await rejects(() => w.finalize(req, Uint8Array.of(1, 2, 3)), 'pst-invalid');
  });
});
