import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { fromHex, toHex } from '../../sdk/src/bytes.js';
import type { Keychain } from '../../sdk/src/keychain.js';
import { decodeSwapOffer, encodeSwapOffer } from '../../sdk/src/market/links.js';
import { clonePst, type Pst } from '../../sdk/src/pst.js';
import { pstAddInput, pstAddOutput, pstSign } from '../../sdk/src/pst-ops.js';
import { SEQUENCE_FINAL } from '../../sdk/src/transaction.js';
import type { Wallet } from '../src/wallet.js';
import { COIN, hex, NATIVE, Scene } from './market-support.js';

const GOLD = hex(0xc1);
const SILVER = hex(0xc2);

describe('market swap offers', () => {
  let scene: Scene;
  let maker: Wallet;
  let taker: Wallet;
  let mk: Keychain;
  let tk: Keychain;
  let goldCoin: { txid: string; vout: number };
  let silverCoin: { txid: string; vout: number };
  let spareNative: { txid: string; vout: number };
  let takerCoin: { txid: string; vout: number };

  beforeEach(async () => {
    scene = await new Scene().start();
    scene.addAsset({ asset: GOLD, ticker: 'GOLD' });
    scene.addAsset({ asset: SILVER, ticker: 'SILV' });
    scene.services.listCoin({ asset: GOLD, ticker: 'GOLD', decimals: 2, issuer: 'Gold Co' });
    ({ wallet: maker, kc: mk } = await scene.wallet('A'));
    ({ wallet: taker, kc: tk } = await scene.wallet('B'));
    goldCoin = scene.node.pay(mk.address(0), 15_000n, { asset: GOLD, ticker: 'GOLD', decimals: 2, height: 90 });
    silverCoin = scene.node.pay(mk.address(0), 700n, { asset: SILVER, ticker: 'SILV', decimals: 2, height: 90 });
    spareNative = scene.node.pay(mk.address(0), 3n * COIN, { height: 90 });
    takerCoin = scene.node.pay(tk.address(0), 5n * COIN, { height: 90 });
  });
  afterEach(() => scene.stop());

  // 100.00 GOLD for 1 CRVN.
  const makeOffer = (extra: Record<string, unknown> = {}) =>
    maker.createSwapOffer({
      give: { asset: 'GOLD', amount: '100' },
      want: { amount: '1' },
      memo: '  gold for coin  ',
      ...extra,
    });

  it('makes an offer that spends only the given coin, keeps it from other spends, and lasts 10 minutes to 30 days', async () => {
    const r = await makeOffer();
    expect(r).toMatchObject({ role: 'maker', status: 'open', memo: 'gold for coin', reserved: [`${goldCoin.txid}:0`] });
    expect(r.give).toEqual({ asset: GOLD, amount: '10000', ticker: 'GOLD', decimals: 2 });
    expect(r.want).toEqual({ asset: NATIVE, amount: String(COIN), ticker: 'CRVN', decimals: 8 });
    const env = decodeSwapOffer(r.offer);
    expect(env.pst.tx.outputs.map((o) => [toHex(o.asset), o.amount])).toEqual([
      [NATIVE, COIN],
      [GOLD, 5_000n],
    ]);
    expect(env.pst.inputs.every((i) => i.sigs.length === 0)).toBe(true);
    expect(env.pst.tx.validUntil).toBe(scene.node.height + Math.ceil(1440 * 1.1) + 1);
    expect(maker.reservedOutpoints()).toEqual(new Set([`${goldCoin.txid}:0`]));
    // Another offer of the same coin cannot take the reserved one.
    await expect(makeOffer()).rejects.toThrow('GOLD: have 0, need 10000');

    const now = Math.floor(scene.clock.now() / 1000);
    for (const [asked, minutes] of [
      [5, 10],
      [60 * 24 * 60, 43_200],
      [90.7, 90],
    ] as const) {
      const o = await maker.createSwapOffer({
        give: { asset: 'SILV', amount: '1' },
        want: { amount: '1' },
        expiresInMinutes: asked,
      });
      expect(o.expires - now).toBe(minutes * 60);
      await maker.cancelSwap(o.id);
    }
    // Exactly the amount: no change output.
    const exact = await maker.createSwapOffer({ give: { asset: 'SILV', amount: '7' }, want: { amount: '1' } });
    expect(decodeSwapOffer(exact.offer).pst.tx.outputs).toHaveLength(1);

    await expect(
      maker.createSwapOffer({ give: { amount: '1' }, want: { asset: 'RCRVN', amount: '1' } }),
    ).rejects.toThrow('invalid-amount: choose two different coins');
    await expect(
      maker.createSwapOffer({ give: { asset: 'NOPE', amount: '1' }, want: { amount: '1' } }),
    ).rejects.toThrow('unknown-asset: unknown asset NOPE');
  });

  it('sends never spend a reserved coin; cancelling releases it', async () => {
    const r = await maker.createSwapOffer({ give: { amount: '2.5' }, want: { asset: 'GOLD', amount: '1' } });
    expect(r.reserved).toEqual([`${spareNative.txid}:0`]);
    await expect(maker.prepareSend({ to: tk.address(0), amount: '1' })).rejects.toThrow();
    await maker.cancelSwap(r.id);
    const p = await maker.prepareSend({ to: tk.address(0), amount: '1' });
    expect(p.spent.map((s) => s.amount)).toEqual([3n * COIN]);
    await expect(maker.cancelSwap('nope')).rejects.toThrow('swap-invalid: no such swap');
  });

  it('trades between two wallets through the board and completes with both balances right', async () => {
    const offer = await makeOffer({ post: true, autoComplete: true });
    expect(offer.board).toMatchObject({ posted: true, autoComplete: true, acceptances: 0 });
    const book = await taker.marketBook({ base: GOLD, quote: NATIVE });
    expect(book.map((o) => [o.id, o.mine])).toEqual([[offer.board!.id, false]]);
    expect((await maker.marketBook({ base: GOLD, quote: NATIVE }))[0]!.mine).toBe(true);

    const info = await taker.inspectSwap(offer.offer);
    expect(info).toMatchObject({ kind: 'offer', role: 'taker', problems: [], memo: 'gold for coin' });
    expect((await maker.inspectSwap(offer.offer)).role).toBe('maker');
    await expect(maker.prepareSwapTake(offer.offer)).rejects.toThrow('swap-invalid: this is your own offer');

    const take = await taker.prepareMarketTake(offer.board!.id);
    const fee = take.preview.fee;
    expect(fee).toBeGreaterThan(0n);
    expect(take.preview.netChanges).toEqual({ [GOLD]: 10_000n, [NATIVE]: -COIN - fee });
    const accepted = await taker.confirmSwapTake(take.id);
    expect(accepted).toMatchObject({
      role: 'taker',
      status: 'accepted',
      board: { id: offer.board!.id, posted: true },
      reserved: [`${takerCoin.txid}:0`],
    });
    await expect(taker.confirmSwapTake(take.id)).rejects.toThrow('prepared-not-found: prepare the swap again');
    await expect(taker.prepareSwapComplete(accepted.acceptance!)).rejects.toThrow(
      'swap-invalid: no open offer of this wallet matches',
    );

    const done = await maker.syncBoard();
    expect(done.waiting).toBe(1);
    expect(done.completed).toEqual([accepted.txid]);
    expect(scene.node.broadcasts).toHaveLength(1);
    expect((maker.state.pending.regtest as Array<{ txid: string }>).map((p) => p.txid)).toEqual([accepted.txid]);
    scene.settleBroadcasts();
    expect((await taker.syncBoard()).completed).toEqual([accepted.txid]);

    const a = await maker.sync({ force: true } as never);
    const b = await taker.sync({ force: true } as never);
    const bal = (r: typeof a, asset: string) => r.balances.find((x) => x.asset === asset)?.spendable ?? 0n;
    expect([bal(a, GOLD), bal(a, NATIVE)]).toEqual([5_000n, 4n * COIN]);
    expect([bal(b, GOLD), bal(b, NATIVE)]).toEqual([10_000n, 4n * COIN - fee]);
    expect((await maker.swaps()).find((s) => s.id === offer.id)).toMatchObject({
      status: 'completed',
      txid: accepted.txid,
      reserved: [],
    });
    expect((await taker.swaps())[0]).toMatchObject({ status: 'completed', reserved: [] });
  });

  it('takes an offer of native coin by paying the fee out of it, and refuses one the fee eats', async () => {
    scene.node.pay(tk.address(1), 20_000n, { asset: GOLD, ticker: 'GOLD', decimals: 2, height: 90 });
    const small = await maker.createSwapOffer({ give: { amount: '0.00000100' }, want: { asset: 'GOLD', amount: '1' } });
    await expect(taker.prepareSwapTake(small.offer)).rejects.toThrow(
      'invalid-amount: the CRVN this offer gives does not cover the network fee',
    );
    await maker.cancelSwap(small.id);
    const big = await maker.createSwapOffer({ give: { amount: '1' }, want: { asset: 'GOLD', amount: '1' } });
    const take = await taker.prepareSwapTake(big.offer);
    expect(take.preview.netChanges).toEqual({ [NATIVE]: COIN - take.preview.fee, [GOLD]: -100n });
  });

  describe('completing refuses an acceptance that does not pay exactly what the offer says', () => {
    const NOT_EXACT = 'swap-invalid: this acceptance would not pay you exactly what the offer says';
    const CHANGED = 'swap-invalid: no open offer of this wallet matches this acceptance (or it changed the offer)';

    // The taker's honest side: its coin in, the gold to itself, its change back.
    function honest(pst: Pst): Pst {
      let p = pstAddInput(pst, {
        prevout: { txid: fromHex(takerCoin.txid), vout: 0 },
        sequence: SEQUENCE_FINAL,
        spent: { asset: fromHex(NATIVE), amount: 5n * COIN, lock: tk.lock(0) },
      });
      p = pstAddOutput(p, { asset: fromHex(GOLD), amount: 10_000n, lock: tk.lock(0) });
      return pstAddOutput(p, { asset: fromHex(NATIVE), amount: 4n * COIN - 10_000n, lock: tk.lock(1) });
    }
    const makerInput = (coin: { txid: string; vout: number }, asset: string, amount: bigint) => (p: Pst) =>
      pstAddInput(p, {
        prevout: { txid: fromHex(coin.txid), vout: coin.vout },
        sequence: SEQUENCE_FINAL,
        spent: { asset: fromHex(asset), amount, lock: mk.lock(0) },
      });

    function forge(offerText: string, mutate: (p: Pst) => Pst, terms?: { give?: bigint }): string {
      const env = decodeSwapOffer(offerText);
      const pst = mutate(honest(clonePst(env.pst)));
      return encodeSwapOffer({
        ...env,
        kind: 'accept',
        give: { ...env.give, amount: terms?.give ?? env.give.amount },
        pst: pstSign(pst, [tk.key(0)]),
      });
    }

    const cases: Array<[string, (p: Pst) => Pst, string, { give?: bigint }?]> = [
      [
        'an extra output paying a third party from the maker coins',
        (p) =>
          pstAddOutput(makerInput(spareNative, NATIVE, 3n * COIN)(p), {
            asset: fromHex(NATIVE),
            amount: 3n * COIN,
            lock: tk.lock(5),
          }),
        NOT_EXACT,
      ],
      [
        'another asset of the maker taken along',
        (p) =>
          pstAddOutput(makerInput(silverCoin, SILVER, 700n)(p), {
            asset: fromHex(SILVER),
            amount: 700n,
            lock: tk.lock(5),
          }),
        NOT_EXACT,
      ],
      ['a maker coin spent on a higher fee', (p) => makerInput(spareNative, NATIVE, 3n * COIN)(p), NOT_EXACT],
      [
        'a maker coin that claims a smaller amount than it holds',
        (p) =>
          pstAddOutput(makerInput(spareNative, NATIVE, 1n)(p), {
            asset: fromHex(NATIVE),
            amount: 1n,
            lock: mk.lock(0),
          }),
        NOT_EXACT,
      ],
      [
        'the payout moved to another lock',
        (p) => {
          p.tx.outputs[0] = { ...p.tx.outputs[0]!, lock: tk.lock(3) };
          return p;
        },
        CHANGED,
      ],
      [
        'the payout changed to another asset',
        (p) => {
          p.tx.outputs[0] = { ...p.tx.outputs[0]!, asset: fromHex(SILVER) };
          return p;
        },
        CHANGED,
      ],
      [
        'a changed last block',
        (p) => {
          p.tx.validUntil += 1000;
          return p;
        },
        CHANGED,
      ],
      [
        'a changed lock time',
        (p) => {
          p.tx.lockTime = 1;
          return p;
        },
        CHANGED,
      ],
      [
        'different stated terms',
        (p) => p,
        'swap-invalid: the acceptance states different terms from the offer',
        { give: 9_999n },
      ],
    ];

    it.each(cases)('%s', async (_name, mutate, message, terms) => {
      const offer = await makeOffer({ post: true, autoComplete: true });
      const bad = forge(offer.offer, mutate, terms);
      await expect(maker.prepareSwapComplete(bad)).rejects.toThrow(message);
      // Nor does autoComplete sign it when a hostile board serves it.
      scene.services.offers.get(offer.board!.id)!.acceptances.push({ acceptance: bad, at: 0 });
      expect(await maker.syncBoard()).toEqual({ completed: [], waiting: 1 });
      expect(scene.node.broadcasts).toEqual([]);
      expect((await maker.swaps()).find((s) => s.id === offer.id)!.status).toBe('open');
    });

    it('takes the first acceptance that completes and tries no later one', async () => {
      const offer = await makeOffer({ post: true, autoComplete: true });
      const bad = forge(offer.offer, makerInput(spareNative, NATIVE, 3n * COIN));
      const good = forge(offer.offer, (p) => p);
      const again = forge(offer.offer, (p) =>
        pstAddOutput(p, { asset: fromHex(NATIVE), amount: 1n, lock: tk.lock(4) }),
      );
      const list = scene.services.offers.get(offer.board!.id)!.acceptances;
      for (const a of [bad, good, again]) list.push({ acceptance: a, at: 0 });
      const r = await maker.syncBoard();
      expect(r.waiting).toBe(3);
      expect(r.completed).toHaveLength(1);
      expect(scene.node.broadcasts).toHaveLength(1);
      const sent = scene.settleBroadcasts();
      expect(sent).toEqual(r.completed);
      expect(toHex(decodeSwapOffer(good).pst.tx.outputs[3]!.asset)).toBe(NATIVE);
    });

    it('withdraws a posted offer from the board with the maker key', async () => {
      const offer = await makeOffer({ post: true });
      const cancelled = await maker.cancelSwap(offer.id);
      expect(cancelled).toMatchObject({ status: 'cancelled', reserved: [] });
      expect(scene.services.offers.get(offer.board!.id)!.state).toBe('cancelled');
      await expect(maker.postSwapOffer(offer.id)).rejects.toThrow(
        'swap-invalid: only an open offer of this wallet can be listed',
      );
    });
  });

  it('marks offers past their time expired and frees their coins', async () => {
    const r = await makeOffer({ expiresInMinutes: 10 });
    scene.clock.jump(601_000);
    expect(maker.reservedOutpoints().size).toBe(0);
    expect((await maker.swaps())[0]).toMatchObject({ id: r.id, status: 'expired', reserved: [] });
    await expect(taker.prepareSwapTake(r.offer)).rejects.toThrow('swap-invalid: This offer has expired.');
  });

  it('names what keeps an offer from completing', async () => {
    const r = await makeOffer();
    await expect(taker.prepareSwapComplete(r.offer)).rejects.toThrow(
      'swap-invalid: this is an offer, not an acceptance',
    );
    scene.node.addTx([{ txid: goldCoin.txid, vout: 0 }], [{ address: mk.address(3), asset: GOLD, amount: 15_000n }]);
    expect((await taker.inspectSwap(r.offer)).problems).toEqual([
      "The maker's coins for this offer are already spent: it cannot complete.",
    ]);
    scene.node.height = decodeSwapOffer(r.offer).pst.tx.validUntil;
    scene.clock.jump(86_401_000);
    expect((await taker.inspectSwap(r.offer)).problems).toEqual([
      'This offer has expired.',
      'This offer can no longer be mined (past its last block).',
      "The maker's coins for this offer are already spent: it cannot complete.",
    ]);
    await expect(taker.inspectSwap('zurododivav:AAAA')).rejects.toThrow('swap-invalid');
  });

  it('needs a services address for the board', async () => {
    await maker.setIssuerServiceUrl('regtest', '');
    await expect(maker.marketPairs()).rejects.toThrow(
      'market-unavailable: no Corvane services URL (gateway) is set for this network',
    );
  });
});
