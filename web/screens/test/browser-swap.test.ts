// The Swap section in chromium against the local issuer service and market
// and the local regtest node, which checks the issued coins and the pool's
// swap as the network would: a swap against a liquidity pool, from the price
// to the pool's broadcast, as a person makes it.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { issueOnRegtest, nodeCaller, servicesOnNode } from '../../../testing/market/regtest-demo';
import { LocalServices, startServices, type Pool } from '../../../testing/market/services';
import { formatAmount } from '../../engine/src/index';
import { createKeychain } from '../../sdk/src/keychain';
import { mnemonicToSeed } from '../../sdk/src/mnemonic';
import { bridge, finish, openPage, PHRASE_12, restoreWallet, shot, useBrowser } from '../../test-support/browser-page';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';

const h = useBrowser();
const NATIVE = '0'.repeat(64);

describe.skipIf(!devnodeBinary())('swapping against a pool in chromium', () => {
  let node: Devnode;
  let services: LocalServices;
  let pool: Pool;
  let gold = '';
  let router: Server;
  let http: ReturnType<typeof httpForwarder>;

  const nodeJson = nodeCaller(() => node.url);

  beforeAll(async () => {
    node = await startDevnode();
    services = await startServices(servicesOnNode(nodeJson));
    pool = services.addPool({
      id: 'gold-crvn',
      base: { asset: NATIVE, ticker: 'GOLD', decimals: 2 },
      quote: { asset: NATIVE, ticker: 'CRVN', decimals: 8 },
      seed: '5a'.repeat(32),
    });
    // The pool's reserves are coins on the node: GOLD and its share coin GLP
    // issued to it, and 100 CRVN.
    gold = await issueOnRegtest(
      nodeJson,
      { ticker: 'GOLD', name: 'GOLD coin', decimals: 2, amount: 1_000_000n },
      pool.lock,
    );
    const share = await issueOnRegtest(
      nodeJson,
      { ticker: 'GLP', name: 'GLP coin', decimals: 8, amount: 1_000_000_000n },
      pool.lock,
    );
    await node.fund(pool.address, '100');
    pool.base = { asset: gold, ticker: 'GOLD', decimals: 2 };
    pool.share = { asset: share, ticker: 'GLP', decimals: 8, circulating: 1_000_000n };
    services.listCoin({ asset: gold, ticker: 'GOLD', decimals: 2, issuer: 'Gold Co' });
    const utxos = (await nodeJson(`/v1/addresses/${pool.address}/utxos`)).utxos as Array<Record<string, unknown>>;
    pool.coins = utxos.map((u) => ({
      txid: String(u.txid),
      vout: Number(u.vout),
      asset: String(u.asset),
      amount: BigInt(String(u.amount)),
    }));
    // The page reaches everything at one address: the services by their
    // paths, the node for the rest.
    router = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        const path = req.url ?? '/';
        const body = Buffer.concat(chunks);
        const init: RequestInit = {
          method: req.method ?? 'GET',
          headers: req.headers['content-type'] ? { 'content-type': String(req.headers['content-type']) } : {},
          ...(body.length ? { body: body.toString('utf8') } : {}),
        };
        const service = /^\/(issuer|market)\//.test(path);
        fetch((service ? services.url : node.url) + path, init)
          .then(async (answer) => {
            res.writeHead(answer.status, { 'content-type': answer.headers.get('content-type') ?? 'application/json' });
            res.end(await answer.text());
          })
          .catch((e: unknown) => (res.headersSent ? res.destroy() : res.writeHead(502).end(String(e))));
      });
    });
    await new Promise<void>((r) => router.listen(0, '127.0.0.1', r));
    http = httpForwarder(`http://127.0.0.1:${(router.address() as AddressInfo).port}`);
  });
  afterAll(async () => {
    http?.close();
    await new Promise((r) => (router ? router.close(r) : r(undefined)));
    await services?.close();
    await node?.stop();
  });

  it('prices, reviews and swaps CRVN for GOLD; the pool signs last and broadcasts', async () => {
    const kc = createKeychain(mnemonicToSeed(PHRASE_12), { network: 'regtest', account: 0 });
    await node.fund(kc.address(0), '5');
    const b = bridge(http.forward);
    const page = await openPage(h, b);
    await restoreWallet(page);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('navigation').getByRole('button', { name: /^Swap/ }).click();
    await page.getByRole('heading', { name: 'Instant swap' }).waitFor({ timeout: 30_000 });
    const pay = page.getByLabel('Coin').first();
    await expect
      .poll(() => pay.locator('option').allTextContents(), { timeout: 30_000 })
      .toEqual(['CRVN · 5 available']);
    expect(await page.getByLabel('Coin').nth(1).locator('option').allTextContents()).toEqual(['GOLD']);

    await page.getByLabel('Amount', { exact: true }).fill('1');
    await page.getByText('1 GOLD = ').waitFor({ timeout: 30_000 });
    const estimated = await page.getByLabel('Estimated', { exact: true }).textContent();
    expect(estimated).toMatch(/^[0-9,]+\.?[0-9]*$/);
    await page.getByText('0.30% (stays in the pool)').waitFor();
    await shot(page, 'swap-instant-price');

    await page.getByRole('button', { name: 'Review swap' }).click();
    await page.getByRole('heading', { name: 'Review the swap' }).waitFor({ timeout: 30_000 });
    await page.getByText(/This quote holds for \d+ s\./).waitFor();
    // What the person receives is exactly the price shown before the review.
    expect(await page.locator('.swap-legs > div').nth(1).textContent()).toBe(`You receive${estimated} GOLD`);
    await shot(page, 'swap-instant-review');
    // Nothing went to the pool before the person confirmed.
    expect(services.requests.filter((r) => r.path === '/market/v1/pools/swaps')).toEqual([]);
    const ack = page.getByLabel('I understand the warnings above and want to sign');
    if (await ack.count()) await ack.check();
    await page.getByRole('button', { name: 'Swap now' }).click();
    await page.getByRole('heading', { name: 'Swap complete' }).waitFor({ timeout: 30_000 });
    await page.getByText(`You pay 1 CRVN and receive ${estimated} GOLD.`).waitFor();
    expect(services.trades).toHaveLength(1);
    const txid = String(services.trades[0]!.txid);
    expect(await page.getByText(txid, { exact: true }).count()).toBe(1);
    await shot(page, 'swap-instant-complete');

    // Once a block takes it, the account holds the GOLD and the pool shows its new reserves.
    await node.mine(1);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('tab', { name: 'Liquidity' }).click();
    await page.getByRole('heading', { name: 'Liquidity' }).waitFor();
    await page.getByText('You hold no pool shares yet.').waitFor({ timeout: 30_000 });
    const reserve = services.reserve(pool, gold);
    expect(reserve).toBeLessThan(1_000_000n);
    await page.getByText(`${formatAmount(reserve, 2)} GOLD · 101 CRVN`).waitFor({ timeout: 30_000 });
    await shot(page, 'swap-liquidity');
    await page.getByRole('tab', { name: 'Instant' }).click();
    await expect
      .poll(() => page.getByLabel('Coin').first().locator('option').allTextContents(), { timeout: 30_000 })
      .toEqual([expect.stringMatching(/^CRVN · 3\.99\d* available$/), `GOLD · ${estimated} available`]);
    await finish(h, b, page);
  }, 120_000);
});
