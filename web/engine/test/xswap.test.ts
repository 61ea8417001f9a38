// Swap records in the wallet without chains: secrets that no restore or other
// network repeats, random offer nonces, offers and takes on the local board,
// cancelling, Ethereum address checks and the shared run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startXswapBoard, type XswapBoard } from '../../../testing/market/xswap-board.js';
import { toHex } from '../../sdk/src/bytes.js';
import { ethChecksumAddress } from '../../sdk/src/crosschain/ethereum.js';
import { HdKey } from '../../sdk/src/hd.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { setIssuerServiceUrl } from '../src/base/issuers.js';
import { Wallet } from '../src/wallet.js';
import { checkedEthAddress, type XswapRecord } from '../src/trade/xswap.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;

let board: XswapBoard;
beforeAll(async () => {
  board = await startXswapBoard();
});
afterAll(async () => {
  await board?.stop();
});

async function wallet(mnemonic = PHRASE, network = 'regtest') {
  const w = await Wallet.open(walletOptions());
  await w.createVault({ password: PASSWORD, mnemonic, network });
  await setIssuerServiceUrl(w.ctx, w.network.name, board.url);
  await w.setBitcoinApi('http://127.0.0.1:9/api');
  return w;
}

const record = (keyIndex: number, salt: string) => ({ keyIndex, salt }) as XswapRecord;

describe('swap secrets', () => {
  it('depend on the index, the salt and the network, and are never the bare seed key', async () => {
    const a = (await wallet()).xswapEngine();
    const again = (await wallet()).xswapEngine();
    const test = (await wallet(PHRASE, 'testnet')).xswapEngine();
    const s = (e: typeof a, i: number, salt: string) => toHex(e.secret(record(i, salt)));
    // The same phrase restored gives the same secret only with the same salt.
    expect(s(again, 0, 'aa')).toBe(s(a, 0, 'aa'));
    const all = [s(a, 0, 'aa'), s(a, 0, 'bb'), s(a, 1, 'aa'), s(test, 0, 'aa')];
    expect(new Set(all).size).toBe(4);
    const bare = HdKey.master(await mnemonicToSeed(PHRASE)).derive([9000, 4, 0]).seed;
    expect(all).not.toContain(toHex(bare));
  });
});

describe('offers and takes on the board', () => {
  it('posts an offer with a random nonce that says nothing of the secret', async () => {
    const w = await wallet();
    const one = await w.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: COIN,
      amount: 100_000n,
      btcAddress: 'bcrt1qexample',
    });
    const two = await w.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: COIN,
      amount: 100_000n,
      btcAddress: 'bcrt1qexample',
    });
    expect(one).toMatchObject({ role: 'seller', maker: true, stage: 'listed', keyIndex: 0 });
    expect(two.keyIndex).toBe(1);
    const nonces = [one, two].map((r) => String(board.offers.get(r.offerId)!.body.nonce));
    expect(nonces[0]).toMatch(/^[0-9a-f]{8}$/);
    expect(nonces[0]).not.toBe(nonces[1]);
    const engine = w.xswapEngine();
    for (const r of [one, two]) {
      const secret = engine.secret(r);
      expect(String(board.offers.get(r.offerId)!.body.nonce)).not.toBe(toHex(secret).slice(0, 8));
    }
    const book = (await w.xswapBook('BTC')) as { id: string; mine: boolean }[];
    expect(
      book
        .filter((o) => o.mine)
        .map((o) => o.id)
        .sort(),
    ).toEqual([one.offerId, two.offerId].sort());
  });

  it.each([
    [{ side: 'sell', counter: 'BTC', crvn: COIN, amount: 100_000n }, 'a Bitcoin address is needed'],
    [
      { side: 'sell', counter: 'BTC', crvn: COIN, amount: 2_000n, btcAddress: 'x' },
      'the BTC amount is too small to claim or refund',
    ],
    [
      { side: 'buy', counter: 'BTC', crvn: 2_500_000n, amount: 100_000n, btcAddress: 'x' },
      'the CRVN amount is too small to claim or refund',
    ],
    [{ side: 'sell', counter: 'ETH', crvn: COIN, amount: 1n }, /set the Ethereum connection/],
    [{ side: 'sell', counter: 'DOGE', crvn: COIN, amount: 1n }, 'unknown counter coin DOGE'],
  ] as const)('refuses %o', async (o, message) => {
    const w = await wallet();
    await expect(w.xswapOffer(o as never)).rejects.toThrow(message);
  });

  it('cancels only a listed offer, and a cancelled offer cannot be taken', async () => {
    const w = await wallet();
    const other = await wallet(PHRASE_24);
    const r = await w.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: COIN,
      amount: 100_000n,
      btcAddress: 'bcrt1qexample',
    });
    await w.xswapCancel(r.id);
    expect(w.xswaps().find((x) => x.id === r.id)?.stage).toBe('cancelled');
    expect(board.offers.get(r.offerId)!.state).toBe('cancelled');
    await expect(w.xswapCancel(r.id)).rejects.toThrow('only a listed offer without a taker can be withdrawn');
    await expect(other.xswapTake({ offerId: r.offerId, btcAddress: 'bcrt1qexample' })).rejects.toThrow(
      'this offer is cancelled',
    );
  });

  it("a take of a sell offer makes the taker the buyer of the offer's amounts", async () => {
    const w = await wallet();
    const other = await wallet(PHRASE_24);
    const r = await w.xswapOffer({
      side: 'sell',
      counter: 'BTC',
      crvn: 3n * COIN,
      amount: 250_000n,
      btcAddress: 'bcrt1qexample',
    });
    const t = await other.xswapTake({ offerId: r.offerId, btcAddress: 'bcrt1qrefund' });
    expect(t).toMatchObject({
      role: 'buyer',
      maker: false,
      crvn: (3n * COIN).toString(),
      amount: '250000',
      stage: 'taken',
      dealId: t.id,
    });
    expect(board.deals.get(t.id)!.take.body.taker_counter_address).toMatch(/^btcpub:0[23][0-9a-f]{64}$/);
  });
});

describe('the run', () => {
  it('is shared by concurrent calls and absent while locked', async () => {
    const w = await wallet();
    const a = w.syncXswaps();
    expect(w.syncXswaps()).toBe(a);
    await a;
    w.lock();
    expect(await w.syncXswaps()).toBeUndefined();
  });
});

describe('Ethereum addresses typed for sending out', () => {
  const sum = ethChecksumAddress('0x52908400098527886e0f7030069857d2e4169ee7');
  it.each([
    [sum, sum],
    [sum.toLowerCase(), sum],
    [`0x${sum.slice(2).toUpperCase()}`, sum],
    [sum.replace('E', 'e'), 'wrong checksum'],
    ['0x1234', 'an Ethereum address is 0x and 40 hex digits'],
    [sum.slice(2), 'an Ethereum address is 0x and 40 hex digits'],
  ])('%s', (typed, expected) => {
    if (expected.startsWith('0x')) expect(checkedEthAddress(typed)).toBe(expected);
    else expect(() => checkedEthAddress(typed)).toThrow(expected);
  });
});
