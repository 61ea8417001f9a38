// Two wallets swap CRVN against ETH and USDC through the local board, on the
// regtest node and the local Ethereum chain with the swap contract: a
// purchase (the maker buys CRVN) that completes, a refund when the seller
// never reveals, and sending out of the swap account after a preview.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startEthereumChain, type EthereumChain } from '../../../testing/chains/ethereum.js';
import { startXswapBoard, type XswapBoard } from '../../../testing/market/xswap-board.js';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { isWalletError } from '../src/base/errors.js';
import { setIssuerServiceUrl } from '../src/base/issuers.js';
import { Wallet } from '../src/wallet.js';
import { checkedEthAddress } from '../src/trade/xswap.js';
import { ManualClock, PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse';
const COIN = 100_000_000n;
const ETHER = 10n ** 18n;

describe.skipIf(!devnodeBinary())('two wallets swap CRVN against Ethereum coins', () => {
  let node: Devnode;
  let eth: EthereumChain;
  let board: XswapBoard;
  const clock = new ManualClock();

  const party = async (mnemonic: string) => {
    const w = await Wallet.open(walletOptions({ scheduler: clock }));
    await w.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    await setIssuerServiceUrl(w.ctx, 'regtest', board.url);
    await w.setEthereumConfig({ rpc: eth.rpc, htlc: eth.htlc, usdc: eth.usdc });
    return w;
  };
  const chainTime = async () =>
    Number(BigInt((await eth.request<{ timestamp: string }>('eth_getBlockByNumber', ['latest', false])).timestamp));

  beforeAll(async () => {
    node = await startDevnode();
    eth = await startEthereumChain();
    board = await startXswapBoard();
    // The wallets' clock and the chain's agree.
    clock.jump((await chainTime()) * 1000 - clock.now());
  });
  afterAll(async () => {
    await board?.stop();
    await eth?.stop();
    await node?.stop();
  });

  async function deal(
    counter: 'ETH' | 'USDC',
    amount: bigint,
    sellerReveals = true,
    balance?: (w: Wallet) => Promise<bigint>,
  ) {
    const alice = await party(PHRASE);
    const bob = await party(PHRASE_24);
    const start = balance ? await balance(alice) : 0n;
    await node.fund(bob.receiveAddress(), '5');
    const aliceEth = (await alice.xswapEthAccount()).address;
    await eth.fund(aliceEth, 2n * ETHER);
    await eth.fund((await bob.xswapEthAccount()).address, ETHER);
    if (counter === 'USDC') await eth.mintUsdc(aliceEth, amount);
    const offer = await alice.xswapOffer({ side: 'buy', counter, crvn: COIN, amount });
    const taken = await bob.xswapTake({ offerId: offer.offerId });
    expect(taken).toMatchObject({ role: 'seller', maker: false });
    const rec = (w: Wallet, id: string) => w.xswaps().find((r) => r.id === id)!;
    for (let i = 0; i < 12; i++) {
      if (sellerReveals || rec(alice, offer.id).stage !== 'counter_locked') await bob.syncXswaps();
      await alice.syncXswaps();
      await node.mine(1);
      clock.jump(20_000);
      if (rec(alice, offer.id).stage === 'done' && rec(bob, taken.id).stage === 'done') break;
    }
    return {
      start,
      alice,
      bob,
      buyer: rec(alice, offer.id),
      seller: rec(bob, taken.id),
      rec,
      offerId: offer.id,
      dealId: taken.id,
    };
  }

  it.each([
    ['ETH', ETHER / 2n],
    ['USDC', 25_000_000n],
  ] as const)('a purchase against %s completes on both chains', async (counter, amount) => {
    const native = async (w: Wallet) =>
      (await w.sync({ force: true })).balances.find((x) => x.asset === '0'.repeat(64))?.spendable ?? 0n;
    const { alice, bob, buyer, seller, start } = await deal(counter, amount, true, native);
    expect(buyer).toMatchObject({ role: 'buyer', maker: true, stage: 'done', note: 'CRVN claimed' });
    expect(seller).toMatchObject({ stage: 'done', note: `the buyer claimed the CRVN; the ${counter} is yours` });
    const b = await bob.xswapEthAccount();
    if (counter === 'USDC') expect(b.usdc).toBe(amount);
    else expect(b.eth).toBeGreaterThan(ETHER + amount - ETHER / 100n);
    expect((await native(alice)) - start).toBe(COIN - 2_000_000n);
  });

  it('the seller never reveals: the buyer takes the ETH back after its locktime, the seller the CRVN', async () => {
    const { alice, bob, buyer, rec, offerId, dealId } = await deal('ETH', ETHER / 4n, false);
    expect(buyer.stage).toBe('counter_locked');
    const before = (await alice.xswapEthAccount()).eth;
    await eth.increaseTime(buyer.counterLocktime! - (await chainTime()) + 60);
    clock.jump(80_000_000);
    await node.mine(601);
    for (const w of [alice, bob]) if (w.isLocked) await w.unlock(PASSWORD);
    for (let i = 0; i < 3; i++) {
      await alice.syncXswaps();
      await bob.syncXswaps();
      await node.mine(1);
    }
    expect(rec(alice, offerId)).toMatchObject({ stage: 'refunded', note: 'the ETH came back after its locktime' });
    expect(rec(bob, dealId).stage).toBe('refunded');
    expect((await alice.xswapEthAccount()).eth).toBeGreaterThan(before + ETHER / 4n - ETHER / 100n);
  });

  it('sends out of the swap account only after a preview, to a checksummed address', async () => {
    const w = await party(PHRASE);
    const from = (await w.xswapEthAccount()).address;
    await eth.fund(from, ETHER);
    const to = eth.accounts[2]!;
    const sum = checkedEthAddress(to);
    const at = [...sum].findIndex((c, i) => i > 1 && /[a-fA-F]/.test(c));
    const flipped = sum[at] === sum[at]!.toLowerCase() ? sum[at]!.toUpperCase() : sum[at]!.toLowerCase();
    const wrong = sum.slice(0, at) + flipped + sum.slice(at + 1);
    await expect(w.xswapEthWithdraw({ asset: 'ETH', to: wrong, amount: 1n })).rejects.toSatisfy((e) =>
      isWalletError(e, 'invalid-address'),
    );
    const before = BigInt(await eth.request<string>('eth_getBalance', [to, 'latest']));
    const preview = await w.xswapEthWithdraw({ asset: 'ETH', to: to.toLowerCase(), amount: ETHER / 10n });
    expect(preview).toMatchObject({ asset: 'ETH', from, to: checkedEthAddress(to), amount: ETHER / 10n });
    // Nothing moved yet.
    expect(BigInt(await eth.request<string>('eth_getBalance', [to, 'latest']))).toBe(before);
    const hash = await w.xswapEthConfirmWithdraw(preview.id);
    expect(hash).toMatch(/^0x[0-9a-f]{64}$/);
    expect(BigInt(await eth.request<string>('eth_getBalance', [to, 'latest']))).toBe(before + ETHER / 10n);
    await expect(w.xswapEthConfirmWithdraw(preview.id)).rejects.toSatisfy((e) =>
      isWalletError(e, 'prepared-not-found'),
    );
  });
});
