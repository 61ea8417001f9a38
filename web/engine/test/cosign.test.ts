// Co-signing foreign PSTs, fee bumps, child-pays-for-parent and sponsored
// payments against the in-process node model.
import { describe, expect, it } from 'vitest';

import { FakeFetch, json, problem } from '../../../testing/web/fake-fetch.js';
import { FakeNode } from '../../../testing/web/fake-node.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { encodeMultisig, makeMultisig, multisigLock, type Lock } from '../../sdk/src/lock.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { pstFromBase64, pstToBase64, type Pst } from '../../sdk/src/pst.js';
import { createPst, pstSign } from '../../sdk/src/pst-ops.js';
import {
  computeTxid,
  decodeTransaction,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type Transaction,
  type TxOutput,
} from '../../sdk/src/transaction.js';
import { bumpRates } from '../src/send/bump.js';
import { spentToJson } from '../src/base/helpers.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;
const TOKEN = 'ab'.repeat(32);
const mineKc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 0 });
const theirKc = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 0 });
const addr = (i: number, chain = 0) => mineKc.address(i, chain);
const stranger = theirKc.address(0);

async function setup(network = 'regtest') {
  const node = new FakeNode();
  node.network = network;
  const options = walletOptions({ fetch: node.fetch as never });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network });
  const funding = node.pay(addr(0), 10n * COIN, { height: 90 });
  const changes: string[] = [];
  wallet.on('change', (c) => changes.push(c.reason));
  return { node, wallet, clock: options.scheduler, storage: options.storage, funding, changes };
}

async function failure(p: Promise<unknown> | (() => unknown)): Promise<Error> {
  try {
    await (typeof p === 'function' ? p() : p);
  } catch (e) {
    return e as Error;
  }
  throw new Error('expected a failure');
}

const out = (lock: Lock, amount: bigint, asset: Uint8Array = NATIVE_ASSET): TxOutput => ({ asset, amount, lock });
const tx1 = (inputs: Array<[string, number]>, outputs: TxOutput[]): Transaction =>
  makeTransaction({
    inputs: inputs.map(([txid, vout]) => ({ prevout: { txid: fromHex(txid), vout }, sequence: 0xffffffff })),
    outputs,
  });

describe('bump arithmetic', () => {
  it.each([
    // fee, size, fee_per_kb, relay, requested -> old rate, suggested, rate
    ['the suggestion of a quarter more plus relay', 300n, 300, 1000n, 1000n, undefined, 1000n, 2250n, 2250n],
    ['the node estimate when higher', 300n, 300, 5000n, 1000n, undefined, 1000n, 2250n, 5000n],
    ['a requested rate just above the old one', 300n, 300, 1000n, 1000n, 1001n, 1000n, 2250n, 1001n],
    ['a size of 0 counted as 1 byte', 3n, 0, 1000n, 1000n, undefined, 3000n, 4750n, 4750n],
  ])('%s', (_n, fee, size, perKb, relay, requested, oldRate, suggested, rate) => {
    const r = bumpRates(fee, size, { fee_per_kb: perKb, min_relay_fee_per_kb: relay }, requested);
    expect([r.oldRate, r.suggested, r.feeRate]).toEqual([oldRate, suggested, rate]);
  });

  it('refuses a requested rate that does not exceed the old one', () => {
    expect(() => bumpRates(300n, 300, { fee_per_kb: 1000n, min_relay_fee_per_kb: 1000n }, 1000n)).toThrow(
      new RangeError('new fee rate must exceed 1000'),
    );
  });
});

describe('bumpFee', () => {
  async function sent() {
    const s = await setup();
    const prepared = await s.wallet.prepareSend({ to: stranger, amount: '1' });
    const r = await s.wallet.confirmSend(prepared.id);
    const tx = decodeTransaction(s.node.broadcasts[0]!);
    s.node.addTx(
      [{ txid: s.funding.txid, vout: 0 }],
      tx.outputs.map((o) => ({
        address: o.lock.kind === 1 && toHex(o.lock.payload) === toHex(theirKc.lock(0).payload) ? stranger : addr(0, 1),
        amount: o.amount,
      })),
      { txid: r.txid, height: null, fee: prepared.preview.fee },
    );
    return { ...s, txid: r.txid, tx, fee: prepared.preview.fee };
  }

  it('replaces an unconfirmed payment at a higher fee, change back to its change address', async () => {
    const { wallet, node, txid, fee } = await sent();
    const bump = await wallet.bumpFee(txid);
    expect(bump.kind).toBe('bump');
    expect(bump.replaces).toBe(txid);
    expect(bump.preview.fee).toBeGreaterThan(fee);
    expect(bump.preview.recipients.map((r) => [r.address, r.amount])).toEqual([[stranger, COIN]]);
    expect(bump.preview.change.map((c) => c.address)).toEqual([addr(0, 1)]);
    expect(bump.tx.inputs.map((i) => toHex(i.prevout.txid))).toContain(
      toHex(decodeTransaction(node.broadcasts[0]!).inputs[0]!.prevout.txid),
    );
    // The coins it spends again count as spendable: no large-send warning for them.
    expect(bump.preview.warnings.map((w) => w.code)).not.toContain('large-send');

    const r = await wallet.confirmSend(bump.id);
    expect(r.txid).toBe(bump.preview.txid);
    const pending = wallet.state.pending.regtest as Array<{ txid: string; replaces?: string }>;
    expect(pending.map((p) => [p.txid, p.replaces])).toEqual([[r.txid, txid]]);
  });

  it('refuses a rate that does not exceed the old one', async () => {
    const { wallet, txid, fee } = await sent();
    const old = (fee * 1000n) / 300n;
    expect(await failure(wallet.bumpFee(txid, { feeRate: old }))).toEqual(
      new RangeError(`new fee rate must exceed ${old}`),
    );
  });

  it('uses a fresh change address when the transaction pays nothing back to the wallet', async () => {
    const { wallet, node, funding } = await setup();
    node.pay(addr(1), COIN, { height: 91 });
    const tx = tx1([[funding.txid, 0]], [out(theirKc.lock(0), 10n * COIN - 1000n)]);
    const txid = toHex(computeTxid(tx));
    node.addTx([{ txid: funding.txid, vout: 0 }], [{ address: stranger, amount: 10n * COIN - 1000n }], {
      txid,
      height: null,
      fee: 1000n,
    });
    await wallet.ctx.store.update((s) => {
      s.pending.regtest = [
        {
          txid,
          hex: toHex(encodeTransaction(tx)),
          spent: [spentToJson(out(mineKc.lock(0), 10n * COIN))],
          kind: 'send',
          account: 0,
          createdAt: 0,
        },
      ];
    });
    const bump = await wallet.bumpFee(txid);
    expect(bump.tx.inputs).toHaveLength(2);
    expect(bump.preview.change.map((c) => c.address)).toEqual([addr(0, 1)]);
  });

  it('refuses transactions it cannot replace', async () => {
    const { wallet, node, funding } = await setup();
    const foreign = node.pay(stranger, COIN, { height: null });
    const replaced = node.pay(addr(0), COIN, { height: null });
    const confirmed = node.addTx([{ txid: funding.txid, vout: 0 }], [{ address: stranger, amount: COIN }], {
      height: 95,
    });
    node.evict(replaced.txid, 'ee'.repeat(32));
    const cases: Array<[string, string, string]> = [
      ['confirmed', confirmed, 'only unconfirmed transactions can be replaced'],
      ['unknown', 'cd'.repeat(32), `transaction ${'cd'.repeat(32)} is not known to the node`],
      ['replaced', replaced.txid, `the transaction was already replaced by ${'ee'.repeat(32)}`],
      ['spending coins of others', foreign.txid, 'an input of this transaction cannot be resolved'],
    ];
    for (const txid of [confirmed, foreign.txid]) {
      const t = node.txs.get(txid)!;
      node.on(
        'GET',
        `/v1/txs/${txid}/raw`,
        json({
          hex: toHex(
            encodeTransaction(
              tx1(
                t.inputs.map((i) => [i.txid.padEnd(64, '0'), i.vout]),
                [],
              ),
            ),
          ),
        }),
      );
    }
    for (const [name, txid, message] of cases) {
      const e = await failure(wallet.bumpFee(txid));
      expect(e.message, name).toBe(`not-replaceable: ${message}`);
    }
  });
});

describe('speedUp', () => {
  async function incoming(amounts: bigint[], o: { height?: number | null } = {}) {
    const s = await setup();
    const parent = tx1(
      [['77'.repeat(32), 0]],
      amounts.map((a, i) => out(mineKc.lock(i), a)),
    );
    const txid = toHex(computeTxid(parent));
    s.node.addTx(
      [{ txid: '77'.repeat(32), vout: 0, address: stranger, amount: 20n * COIN }],
      amounts.map((a, i) => ({ address: addr(i), amount: a })),
      { txid, height: o.height === undefined ? null : o.height, fee: 300n },
    );
    s.node.on('GET', `/v1/txs/${txid}/raw`, json({ hex: toHex(encodeTransaction(parent)) }));
    return { ...s, txid, parent };
  }

  it('spends the largest own output of a stuck transaction in a child', async () => {
    const { wallet, node, txid } = await incoming([5n * COIN, 7n * COIN]);
    const child = await wallet.speedUp(txid);
    expect(child.kind).toBe('cpfp');
    expect(child.parent).toBe(txid);
    expect(child.tx.inputs.map((i) => [toHex(i.prevout.txid), i.prevout.vout])).toEqual([[txid, 1]]);
    expect(child.preview.change.map((c) => c.address)).toEqual([addr(0, 1)]);
    expect(child.preview.fee).toBeGreaterThan(0n);
    // The parent is in the mempool: the child goes alone.
    const r = await wallet.confirmSend(child.id);
    expect(node.broadcasts).toHaveLength(1);
    expect(r.txid).toBe(child.preview.txid);
  });

  it('sends the child together with a parent the node no longer holds', async () => {
    const { wallet, node, txid, parent } = await incoming([3n * COIN]);
    node.evict(txid);
    const child = await wallet.speedUp(txid, { feeRate: 5000 });
    const packages: string[][] = [];
    node.on('POST', '/v1/txs/package', (req) => {
      const hex = (req.json() as { hex: string[] }).hex;
      packages.push(hex);
      return json({ txids: hex.map((h) => toHex(computeTxid(decodeTransaction(h)))), package_fee: '777' });
    });
    const r = await wallet.confirmSend(child.id);
    expect(packages).toHaveLength(1);
    expect(packages[0]![0]).toBe(toHex(encodeTransaction(parent, { witness: true })));
    expect(r).toEqual({ txid: child.preview.txid, fee: 777n, txids: [txid, child.preview.txid] });
    expect(node.broadcasts).toHaveLength(0);
  });

  it('refuses a confirmed parent and one with nothing of the wallet', async () => {
    const confirmed = await incoming([COIN], { height: 95 });
    expect((await failure(confirmed.wallet.speedUp(confirmed.txid))).message).toBe(
      'not-replaceable: the transaction is already confirmed',
    );
    const { wallet, node } = await setup();
    const parent = tx1([['78'.repeat(32), 0]], [out(theirKc.lock(0), COIN)]);
    const txid = toHex(computeTxid(parent));
    node.addTx([{ txid: '78'.repeat(32), vout: 0 }], [{ address: stranger, amount: COIN }], { txid, height: null });
    node.on('GET', `/v1/txs/${txid}/raw`, json({ hex: toHex(encodeTransaction(parent)) }));
    expect((await failure(wallet.speedUp(txid))).message).toBe(
      'not-replaceable: no CRVN output of this transaction belongs to the wallet',
    );
  });
});

describe('sponsored payments', () => {
  const shopKey = theirKc.key(5);
  type Answer = (
    offer: { coins: Array<{ address: string; txid: string; vout: number }>; change: string },
    built: { tx: Transaction; spent: TxOutput[] },
  ) => unknown;

  async function withToken(coins: bigint[], network = 'regtest') {
    const s = await setup(network);
    s.node.assets.set(TOKEN, { asset: TOKEN, ticker: 'USDX', decimals: 2, freezable: false, clawback: false });
    for (const c of coins) s.node.pay(addr(0), c, { asset: TOKEN, ticker: 'USDX', decimals: 2, height: 92 });
    return s;
  }

  // A shop that pays the fee from its own coin and sends the change back.
  function shop(
    node: FakeNode,
    amount: bigint,
    answer?: Answer,
    extra: { inputs?: Array<[string, number, TxOutput]>; outputs?: TxOutput[] } = {},
  ) {
    const net = new FakeFetch();
    const submitted: Array<{ sponsorship: string; pst: Pst }> = [];
    net.on('POST', '/offer', (req) => {
      const offer = req.json() as Parameters<Answer>[0];
      const mine = offer.coins.map((c) => {
        const o = node.txs.get(c.txid)!.outputs[c.vout]!;
        return [c.txid, c.vout, out(mineKc.lock(0), o.amount, fromHex(o.asset ?? TOKEN))] as [string, number, TxOutput];
      });
      const have = mine.reduce((s, [, , o]) => s + o.amount, 0n);
      const inputs = [
        ...mine,
        ['99'.repeat(32), 0, out(theirKc.lock(5), 50_000n)] as [string, number, TxOutput],
        ...(extra.inputs ?? []),
      ];
      const outputs = [
        out(theirKc.lock(6), amount, fromHex(TOKEN)),
        ...(have > amount ? [out(mineKc.lock(0, 1), have - amount, fromHex(TOKEN))] : []),
        out(theirKc.lock(5), 40_000n),
        ...(extra.outputs ?? []),
      ];
      const tx = tx1(
        inputs.map(([t, v]) => [t, v]),
        outputs,
      );
      const spent = inputs.map(([, , o]) => o);
      const built = { tx, spent };
      if (answer) return answer(offer, built) as never;
      const pst = pstSign(createPst(tx, spent, 'regtest'), [shopKey]);
      return json({ pst: pstToBase64(pst), sponsorship: 'opaque-123', fee: '10000' });
    });
    net.on('POST', '/offer/submit', (req) => {
      const body = req.json() as { sponsorship: string; pst: string };
      submitted.push({ sponsorship: body.sponsorship, pst: pstFromBase64(body.pst) });
      return json({ txid: 'ff'.repeat(32) });
    });
    return { net, submitted };
  }

  const pay = (wallet: Wallet, fetch: unknown, amount: bigint, url = 'http://127.0.0.1:9000/offer') =>
    wallet.prepareSponsoredPayment({
      offerUrl: url,
      address: theirKc.address(6),
      amount,
      asset: TOKEN,
      fetch: fetch as never,
    });

  it('checks the shop transaction, shows it, signs the own inputs and hands it to the shop', async () => {
    const { wallet, node, changes } = await withToken([300n, 500n]);
    const { net, submitted } = shop(node, 600n);
    const prepared = await pay(wallet, net.fetch, 600n);
    expect(prepared.kind).toBe('sponsored');
    const offer = net.requests[0]!;
    expect(offer.json()).toEqual({
      coins: [
        expect.objectContaining({ address: addr(0), vout: 0 }),
        expect.objectContaining({ address: addr(0), vout: 0 }),
      ],
      change: addr(0, 1),
    });
    expect(offer.headers['content-type']).toBe('application/json');
    expect(prepared.preview.recipients.map((r) => [r.address, r.amount])).toEqual([
      [theirKc.address(6), 600n],
      [theirKc.address(5), 40_000n],
    ]);

    const r = await wallet.confirmSend(prepared.id);
    expect(r).toEqual({ txid: prepared.preview.txid, fee: 0n });
    expect(node.broadcasts).toHaveLength(0);
    expect(submitted).toHaveLength(1);
    expect(submitted[0]!.sponsorship).toBe('opaque-123');
    expect(submitted[0]!.pst.inputs.map((i) => i.sigs.length)).toEqual([1, 1, 1]);
    const pending = wallet.state.pending.regtest as Array<{ txid: string; kind: string }>;
    expect(pending.map((p) => [p.txid, p.kind])).toEqual([[r.txid, 'sponsored']]);
    expect(changes).toEqual(['tx']);
    expect((await failure(wallet.confirmSend(prepared.id))).message).toMatch(/^prepared-not-found/);
  });

  it('offers at most 20 coins', async () => {
    const { wallet, node } = await withToken(Array.from({ length: 25 }, () => 1n));
    const { net } = shop(node, 25n);
    expect((await failure(pay(wallet, net.fetch, 25n))).message).toBe(
      'invalid-amount: not enough USDX: have 20, need 25',
    );
    expect(net.requests).toHaveLength(0);
  });

  it.each([
    ['testnet', 'http://127.0.0.1:9000/offer', 'sponsor-untrusted: the fee offer must come over https'],
    ['regtest', 'http://shop.example/offer', 'sponsor-untrusted: the fee offer must come over https'],
    ['regtest', 'not a url', 'sponsor-untrusted: the fee offer must come over https'],
  ])('on %s refuses the offer URL %s', async (network, url, message) => {
    const { wallet, node } = await withToken([100n], network);
    const { net } = shop(node, 50n);
    expect((await failure(pay(wallet, net.fetch, 50n, url))).message).toBe(message);
    expect(net.requests).toHaveLength(0);
  });

  it('refuses the native coin', async () => {
    const { wallet, node } = await withToken([100n]);
    const { net } = shop(node, 50n);
    const e = await failure(
      wallet.prepareSponsoredPayment({
        offerUrl: 'https://shop.example/offer',
        address: stranger,
        amount: 1n,
        asset: 'CRVN',
        fetch: net.fetch as never,
      }),
    );
    expect(e.message).toBe('sponsor-native: CRVN payments pay their own fee');
  });

  it.each([
    ['busy', problem(503, { code: 'sponsor-busy', detail: 'try again soon' }), 'sponsor-unavailable: try again soon'],
    [
      'unavailable without detail',
      problem(503, { code: 'sponsor-unavailable' }),
      'sponsor-unavailable: the shop could not offer to pay the fee (503)',
    ],
    ['any other code', problem(503, { code: 'nope', detail: 'no' }), 'sponsor-refused: no'],
    ['not JSON', { status: 500, body: '<html>' }, 'sponsor-refused: the shop could not offer to pay the fee (500)'],
    ['no sponsorship', json({ pst: 'AAAA' }), 'sponsor-refused: the shop could not offer to pay the fee (200)'],
  ])('maps a shop answer that is %s', async (_n, answer, message) => {
    const { wallet, node } = await withToken([100n]);
    const { net } = shop(node, 50n, () => answer);
    expect((await failure(pay(wallet, net.fetch, 50n))).message).toBe(message);
  });

  it('refuses a shop transaction that takes more than the payment', async () => {
    const s = await withToken([100n]);
    const otherCoin = s.node.pay(addr(0), 70n, { asset: TOKEN, ticker: 'USDX', decimals: 2, height: 93 });
    const cases: Array<[string, bigint, Parameters<typeof shop>[3], string]> = [
      [
        'the wallet CRVN spent',
        50n,
        {
          inputs: [[s.funding.txid, 0, out(mineKc.lock(0), 10n * COIN)]],
          outputs: [out(mineKc.lock(0, 1), 10n * COIN)],
        },
        'the sponsor must not spend your CRVN',
      ],
      [
        'a coin of the person not offered, returned as change',
        50n,
        {
          inputs: [[otherCoin.txid, 0, out(mineKc.lock(0), 70n, fromHex(TOKEN))]],
          outputs: [out(mineKc.lock(0, 1), 70n, fromHex(TOKEN))],
        },
        'it spends coins of yours that were not offered',
      ],
      ['less than the payment reaching the shop', 40n, {}, 'you would send 40, not the 50 asked for'],
    ];
    for (const [name, toShop, extra, reason] of cases) {
      const { net } = shop(s.node, toShop, undefined, extra);
      // The coin of 100 comes first and covers 50 alone.
      const e = await failure(pay(s.wallet, net.fetch, 50n));
      expect(e.message, name).toBe(`sponsor-refused: the shop's transaction was refused: ${reason}`);
    }
  });
});

describe('co-signing PSTs', () => {
  async function foreignPst(s: Awaited<ReturnType<typeof setup>>, network = 'regtest') {
    const tx = tx1([[s.funding.txid, 0]], [out(theirKc.lock(0), COIN), out(mineKc.lock(0, 1), 9n * COIN - 1000n)]);
    return createPst(tx, [out(mineKc.lock(0), 10n * COIN)], network);
  }

  it('signs only what it imported, once, and finalizes and broadcasts it', async () => {
    const s = await setup();
    const pst = await foreignPst(s);
    const imp = await s.wallet.importPst(pstToBase64(pst));
    expect(imp.id).toMatch(/^[0-9a-f]{32}$/);
    expect(imp.signable).toEqual([0]);
    expect(imp.complete).toBe(false);
    expect(imp.preview.recipients.map((r) => r.address)).toEqual([stranger]);

    // Without its import, no PST is signed.
    for (const raw of [pstToBase64(pst), 'ab'.repeat(16)]) {
      expect((await failure(s.wallet.signPst(raw))).message).toMatch(/^prepared-not-found/);
    }
    const tampered = {
      ...imp,
      pst: { ...imp.pst, tx: { ...imp.pst.tx, outputs: imp.pst.tx.outputs.map((o) => ({ ...o, amount: 1n })) } },
    };
    expect((await failure(s.wallet.signPst(tampered as never))).message).toMatch(/^prepared-mismatch/);

    const again = await s.wallet.importPst(pst);
    const signed = await s.wallet.signPst(again.id);
    expect(signed.complete).toBe(true);
    expect(signed.status[0]!.complete).toBe(true);
    expect((await failure(s.wallet.signPst(signed))).message).toBe('nothing-to-sign: already signed by this wallet');
    // The id was used up by the signing.
    expect((await failure(s.wallet.signPst(again.id))).message).toMatch(/^prepared-not-found/);

    const unsigned = await failure(s.wallet.finalizePst(pst));
    expect(unsigned.message).toMatch(/^pst-incomplete: /);
    const done = await s.wallet.finalizePst(signed);
    expect(s.node.broadcasts).toHaveLength(1);
    expect(done.txid).toBe(toHex(computeTxid(done.tx)));
    const pending = s.wallet.state.pending.regtest as Array<{ txid: string; kind: string }>;
    expect(pending.map((p) => [p.txid, p.kind])).toEqual([[done.txid, 'pst']]);
    expect(s.changes).toContain('tx');
  });

  it.each([
    ['a record that cannot be stored sends nothing', 'store', 'save-failed', 0, []],
    ['a lost answer keeps it pending as unclear', 'lost', 'may-have-been-sent', 1, [true]],
    ['a refusal keeps no record', 'refused', 'rejected', 1, []],
  ] as const)('records a finished PST before broadcasting it: %s', async (_name, fault, code, posts, unclear) => {
    const s = await setup();
    const imp = await s.wallet.importPst(await foreignPst(s));
    const signed = await s.wallet.signPst(imp.id);
    if (fault === 'store') s.storage.failSet = (key) => key === 'corvane.state';
    if (fault === 'lost')
      s.node.on('POST', '/v1/txs', () => {
        throw new TypeError('fetch failed');
      });
    if (fault === 'refused') s.node.on('POST', '/v1/txs', problem(400, { code: 'rejected', detail: 'bad-txns' }));
    await expect(s.wallet.finalizePst(signed)).rejects.toMatchObject({ code });
    s.storage.failSet = undefined;
    expect(s.node.count(/^\/v1\/txs$/, 'POST')).toBe(posts);
    const pending = (s.wallet.state.pending.regtest ?? []) as Array<{ txid: string; unclear?: boolean }>;
    expect(pending.map((p) => p.unclear === true)).toEqual(unclear);
  });

  it('co-signs a multisignature input through its redeem data, and combines the copies', async () => {
    const s = await setup();
    const ms = makeMultisig(2, [mineKc.publicKey(1), theirKc.publicKey(4)]);
    const lock = multisigLock(ms);
    const tx = tx1([['55'.repeat(32), 0]], [out(theirKc.lock(0), COIN - 5000n)]);
    const pst = createPst(tx, [out(lock, COIN)], 'regtest');
    pst.inputs[0]!.redeem = encodeMultisig(ms);
    const theirs = pstSign(pst, [theirKc.key(4)]);
    const imp = await s.wallet.importPst(pst);
    expect(imp.signable).toEqual([0]);
    expect(imp.preview.inputs[0]).toMatchObject({ own: false, cosign: true });
    const ours = await s.wallet.signPst(imp);
    expect(ours.complete).toBe(false);
    const both = await s.wallet.combinePst(ours, theirs);
    expect(both.complete).toBe(true);
    const { tx: final } = await s.wallet.finalizePst(both, { broadcast: false });
    expect(toHex(computeTxid(final))).toBe(toHex(computeTxid(tx)));
    expect(s.node.broadcasts).toHaveLength(0);
  });

  it('gives an input of its fallback address the guard that opens it, then signs it', async () => {
    const s = await setup('mainnet');
    const main = createKeychain(mnemonicToSeed(PHRASE), { network: 'mainnet', account: 0 });
    const lock = main.fallbackLock(0, 0);
    expect(s.wallet.isOwnLock(lock)).toBe(true);
    const tx = tx1([['57'.repeat(32), 0]], [out(theirKc.lock(0), COIN - 5000n)]);
    const imp = await s.wallet.importPst(createPst(tx, [out(lock, COIN)], 'mainnet'), { offline: true });
    const signed = await s.wallet.signPst(imp.id, { offline: true });
    expect(signed.pst.inputs[0]!.redeem.length).toBeGreaterThan(0);
    expect(signed.complete).toBe(true);
    const { tx: final } = await s.wallet.finalizePst(signed, { broadcast: false });
    expect(final.witnesses[0]!.length).toBeGreaterThan(0);
  });

  it('refuses PSTs of another network, of nobody here, and garbage', async () => {
    const s = await setup();
    const testnet = await foreignPst(s, 'testnet');
    expect((await failure(s.wallet.importPst(testnet))).message).toBe(
      'network-mismatch: the PST is for another network',
    );
    const tx = tx1([['56'.repeat(32), 0]], [out(theirKc.lock(1), COIN)]);
    const nobody = await s.wallet.importPst(createPst(tx, [out(theirKc.lock(0), 2n * COIN)], 'regtest'));
    expect(nobody.signable).toEqual([]);
    expect((await failure(s.wallet.signPst(nobody))).message).toBe(
      'nothing-to-sign: no input of this PST belongs to the wallet',
    );
    expect((await failure(s.wallet.importPst('not base64!'))).message).toMatch(/^pst-invalid/);
    expect((await failure(s.wallet.combinePst())).message).toBe('pst-invalid: nothing to combine');
    expect(s.wallet.exportPst(nobody).base64).toBe(nobody.base64);
    s.wallet.lock();
    expect((await failure(s.wallet.signPst(nobody))).message).toMatch(/^locked/);
  });
});
