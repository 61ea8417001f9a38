// Trading with people in chromium, two wallets side by side: a market trade
// through the local board, and a sale of CRVN for BTC through the
// cross-chain board and the local Bitcoin chain, both on the regtest node.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addressToLock } from '../../sdk/src/address';
import { createKeychain } from '../../sdk/src/keychain';
import { mnemonicToSeed } from '../../sdk/src/mnemonic';
import { btcScriptAddress } from '../../sdk/src/crosschain/bitcoin';
import { issueOnRegtest, nodeCaller, servicesOnNode } from '../../../testing/market/regtest-demo';
import { startServices, type LocalServices } from '../../../testing/market/services';
import { startXswapBoard, type XswapBoard } from '../../../testing/market/xswap-board';
import { startBitcoinChain, type BitcoinChain } from '../../../testing/chains/bitcoin';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';
import { bridge, finish, openPage, PHRASE_12, restoreWallet, shot, useBrowser } from '../../test-support/browser-page';

const h = useBrowser();
const PHRASE_B = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const NODE_PORT = '28332';
const SERVICES_PORT = '3000';
const address = (phrase: string) =>
  createKeychain(mnemonicToSeed(phrase), { network: 'regtest', account: 0 }).address(0);

// The navigation's button reads "Swap" and its shortcut.
const openSwap = (page: Page) => page.getByRole('navigation').getByRole('button', { name: /^Swap/ }).click();

async function openTab(page: Page, name: string) {
  await page.getByRole('tab', { name, exact: true }).click();
}

// Signs through the section's swap review, acknowledging its warnings if any.
async function sign(page: Page, button: string) {
  const ack = page.getByLabel('I understand the warnings above and want to sign');
  await page.getByRole('button', { name: button }).waitFor({ timeout: 30_000 });
  if (await ack.count()) await ack.check();
  await page.getByRole('button', { name: button }).click();
}

// A tab is read again when it is opened: switch away and back until `text` shows.
async function untilShown(
  page: Page,
  tab: string,
  other: string,
  text: string | RegExp,
  onEachRound?: () => Promise<void>,
  rounds = 40,
) {
  for (let i = 0; i < rounds; i++) {
    if (
      await page
        .getByText(text)
        .first()
        .isVisible()
        .catch(() => false)
    )
      return;
    await onEachRound?.();
    await openTab(page, other);
    await openTab(page, tab);
    await page.waitForTimeout(500);
  }
  throw new Error(`${String(text)} did not show under ${tab}`);
}

describe.skipIf(!devnodeBinary())('a market trade between two wallets', () => {
  let node: Devnode;
  let services: LocalServices;
  let http: ReturnType<typeof httpForwarder>;
  let GOLD = '';

  const nodeJson = nodeCaller(() => node.url);
  const mempool = async () => Number((await nodeJson('/v1/chain')).mempool_size);

  beforeAll(async () => {
    node = await startDevnode();
    services = await startServices(servicesOnNode(nodeJson));
    // 150 GOLD issued on the node to the maker, 5 CRVN to the taker.
    GOLD = await issueOnRegtest(
      nodeJson,
      { ticker: 'GOLD', name: 'GOLD coin', decimals: 2, amount: 15_000n },
      addressToLock(address(PHRASE_12), 'regtest'),
    );
    services.listCoin({ asset: GOLD, ticker: 'GOLD', decimals: 2, issuer: 'Gold Co' });
    await node.fund(address(PHRASE_B), '5');
    // The node's default address goes to the node, the services' to the local market.
    http = httpForwarder(services.url, {
      route: (from) =>
        from.port === SERVICES_PORT
          ? new URL(from.pathname + from.search, services.url)
          : new URL(from.pathname + from.search, node.url),
    });
  });
  afterAll(async () => {
    http?.close();
    await services?.close();
    await node?.stop();
  });

  it('lists an offer in one wallet, takes it in the other, and both see it completed', async () => {
    const bm = bridge(http.forward);
    const maker = await openPage(h, bm);
    await restoreWallet(maker, PHRASE_12);
    const bt = bridge(http.forward);
    const taker = await openPage(h, bt);
    await restoreWallet(taker, PHRASE_B);

    await openSwap(maker);
    await openTab(maker, 'New offer');
    await maker.getByRole('heading', { name: 'Offer a swap' }).waitFor();
    const coins = maker.getByLabel('Coin', { exact: true });
    await expect
      .poll(() => coins.first().locator('option').allTextContents(), { timeout: 30_000 })
      .toContain('GOLD · 150 available');
    await coins.first().selectOption(GOLD);
    await maker.getByLabel('Amount', { exact: true }).first().fill('100');
    await coins.nth(1).selectOption({ label: 'CRVN' });
    await maker.getByLabel('Amount', { exact: true }).nth(1).fill('1');
    await maker.getByLabel('Note for the other person (optional)').fill('gold for coin');
    await maker.getByRole('button', { name: 'Create and list offer' }).click();
    await maker.getByRole('heading', { name: 'Offer ready' }).waitFor({ timeout: 30_000 });
    await maker.getByText('You give 100 GOLD and want 1 CRVN.').waitFor();
    await maker
      .getByText('When someone takes it, this wallet completes the swap automatically while it is open.')
      .waitFor();
    await shot(maker, 'market-offer-ready');

    await openSwap(taker);
    await openTab(taker, 'Market');
    await taker.getByRole('cell', { name: 'GOLD/CRVN' }).waitFor({ timeout: 30_000 });
    await taker.getByRole('button', { name: 'Open', exact: true }).click();
    await taker.getByRole('heading', { name: 'Selling GOLD' }).waitFor();
    await shot(taker, 'market-book');
    await taker.getByRole('button', { name: 'Buy GOLD' }).click();
    await taker.getByText('Note from the maker: “gold for coin”').waitFor({ timeout: 30_000 });
    expect(await mempool()).toBe(0);
    await sign(taker, 'Sign and send to the maker');
    await taker.getByRole('heading', { name: 'Sent to the maker' }).waitFor({ timeout: 30_000 });
    await shot(taker, 'market-acceptance-sent');

    // The maker's open Swap section follows the board and completes it on its own.
    await expect.poll(mempool, { timeout: 60_000, interval: 500 }).toBe(1);
    await node.mine(1);

    await openTab(maker, 'My swaps');
    await untilShown(maker, 'My swaps', 'Market', 'Completed');
    await shot(maker, 'market-maker-completed');
    await openTab(taker, 'My swaps');
    await untilShown(taker, 'My swaps', 'Market', 'Completed');
    await taker.getByText('You accepted on the market board').waitFor();
    await shot(taker, 'market-taker-completed');

    await finish(h, bm, maker);
    await finish(h, bt, taker);
  }, 240_000);
});

describe.skipIf(!devnodeBinary())('a cross-chain sale of CRVN for BTC', () => {
  const SELLER_BTC = 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080';
  const BUYER_BTC = btcScriptAddress(new Uint8Array([0x51]), 'regtest');
  let node: Devnode;
  let btc: BitcoinChain;
  let board: XswapBoard;
  let http: ReturnType<typeof httpForwarder>;
  const nowS = () => Math.floor(Date.now() / 1000);

  beforeAll(async () => {
    node = await startDevnode();
    btc = await startBitcoinChain({ startTime: nowS() });
    board = await startXswapBoard();
    // The wallet's default node and services addresses go to the devnode and
    // the board; the Bitcoin API typed in the tab is reached as it is.
    http = httpForwarder(node.url, {
      route: (from) =>
        from.port === NODE_PORT
          ? new URL(from.pathname + from.search, node.url)
          : from.port === SERVICES_PORT
            ? new URL(from.pathname + from.search, board.url)
            : from,
    });
  });
  afterAll(async () => {
    http?.close();
    await board?.stop();
    await btc?.stop();
    await node?.stop();
  });

  async function connect(page: Page) {
    await openSwap(page);
    await openTab(page, 'Cross-chain');
    await page.getByRole('heading', { name: 'CRVN ↔ BTC' }).waitFor({ timeout: 30_000 });
    await page.getByLabel('Bitcoin API').fill(btc.esplora);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText(btc.esplora).first().waitFor({ timeout: 30_000 });
  }

  // The tab refreshes, and steps the deals, whenever its counter changes.
  async function step(page: Page) {
    await page.getByRole('radio', { name: 'USDC' }).click();
    await page.getByRole('radio', { name: 'BTC' }).click();
    await page.getByRole('heading', { name: 'CRVN ↔ BTC' }).waitFor();
    await page.waitForTimeout(1_000);
  }

  it('lists, takes, pays the shown Bitcoin address and completes on both sides', async () => {
    await node.fund(address(PHRASE_12), '10');
    await node.mine(1);
    const bs = bridge(http.forward);
    const seller = await openPage(h, bs);
    await restoreWallet(seller, PHRASE_12);
    const bb = bridge(http.forward);
    const buyer = await openPage(h, bb);
    await restoreWallet(buyer, PHRASE_B);

    await connect(seller);
    await seller.getByLabel('CRVN', { exact: true }).fill('1');
    await seller.getByLabel('BTC', { exact: true }).fill('0.001');
    await seller.getByLabel('Your Bitcoin address (receives the BTC)').fill(SELLER_BTC);
    await seller.getByRole('button', { name: 'List offer' }).click();
    await seller.getByText('Listed: waiting for a taker').waitFor({ timeout: 30_000 });

    await connect(buyer);
    await buyer.getByRole('cell', { name: 'Selling CRVN' }).waitFor({ timeout: 30_000 });
    await buyer.getByRole('button', { name: 'Buy', exact: true }).click();
    await buyer.getByLabel('Your Bitcoin refund address (if the seller never claims)').fill(BUYER_BTC);
    await buyer.getByRole('button', { name: 'Buy CRVN' }).click();
    await buyer.getByText('Buying 1 CRVN for 0.001 BTC').waitFor({ timeout: 30_000 });

    let paid = false;
    const deal = (page: Page) => page.locator('.deal .deal-stage').first().textContent();
    for (let i = 0; i < 40; i++) {
      await step(seller);
      await step(buyer);
      const htlc = buyer.getByTestId('btc-htlc-address');
      if (!paid && (await htlc.count())) {
        await buyer
          .getByText('Send exactly 0.001 BTC to this address from any Bitcoin wallet.', { exact: false })
          .waitFor();
        await shot(buyer, 'xswap-awaiting-payment');
        btc.fund((await htlc.textContent())!.trim(), 100_000n);
        paid = true;
      }
      await node.mine(1);
      btc.mine(1, nowS());
      if ((await deal(seller))?.startsWith('Done') && (await deal(buyer))?.startsWith('Done')) break;
    }
    expect(paid).toBe(true);
    expect(await deal(seller)).toBe('Done · the buyer claimed the CRVN; the BTC is yours');
    expect(await deal(buyer)).toBe('Done · CRVN claimed');
    await seller.getByText(/^BTC claim: /).waitFor();
    await buyer.getByText(/^CRVN claim: /).waitFor();
    await shot(seller, 'xswap-seller-done');
    await shot(buyer, 'xswap-buyer-done');
    const utxos = (await (await fetch(`${btc.esplora}/address/${SELLER_BTC}/utxo`)).json()) as { value: number }[];
    expect(utxos.map((u) => u.value)).toContain(100_000 - 1_500);

    await finish(h, bs, seller);
    await finish(h, bb, buyer);
  }, 300_000);
});
