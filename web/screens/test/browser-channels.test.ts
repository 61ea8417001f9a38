// Instant payments between two wallets in chromium, each connected to its
// own local channel daemon; the daemons reach each other on one mesh.
import jsQR from 'jsqr';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ChannelMesh, startChannelDaemon, type ChannelDaemon } from '../../../testing/payments/channeld';
import { readInvoiceUr, UrDecoder } from '../../engine/src/index';
import {
  bridge,
  finish,
  openPage,
  openSection,
  restoreWallet,
  shot,
  useBrowser,
  type Bridge,
} from '../../test-support/browser-page';
import { httpForwarder } from '../../test-support/http-forwarder';

const h = useBrowser();
const SHOP_PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';

interface Side {
  page: Page;
  b: Bridge;
  // The page's questions, answered in turn from `answers` (yes when empty).
  asked: string[];
  answers: boolean[];
}

// A page whose HTTP plugin reaches its own daemon and nothing else.
async function side(daemon: ChannelDaemon, phrase?: string): Promise<Side> {
  const http = httpForwarder(daemon.url);
  const origin = new URL(daemon.url).origin;
  const asked: string[] = [];
  const answers: boolean[] = [];
  const b = bridge(
    (cmd, a) => {
      if (cmd === 'plugin:http|fetch') {
        const url = (a.clientConfig as { url: string }).url;
        if (new URL(url).origin !== origin) return Promise.reject(new Error(`refused: ${url}`));
      }
      return http.forward(cmd, a);
    },
    (cmd, a) => {
      if (cmd !== 'plugin:dialog|message') return undefined;
      asked.push(String(a.message));
      return (answers.shift() ?? true) ? 'Ok' : 'Cancel';
    },
  );
  const page = await openPage(h, b);
  await restoreWallet(page, ...(phrase ? [phrase] : []));
  await openSection(page, 'Instant payments');
  await page.getByRole('heading', { name: 'Connect your channel node' }).waitFor();
  await page.getByLabel('Node REST address').fill(daemon.url);
  await page.getByLabel('API token').fill(daemon.adminToken);
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('heading', { name: `Channel node “${daemon.alias}”` }).waitFor({ timeout: 30_000 });
  return { page, b, asked, answers };
}

const tab = (page: Page, name: string) => page.getByRole('tab', { name, exact: true }).click();

// The drawn code's dark runs painted into pixels here and decoded: the
// frames of an animated code change faster than a page screenshot travels.
async function readFrame(page: Page, selector: string): Promise<string | undefined> {
  const drawn = await page.evaluate((sel) => {
    const svg = document.querySelector(sel);
    return svg
      ? { box: svg.getAttribute('viewBox') ?? '', d: svg.querySelector('path')?.getAttribute('d') ?? '' }
      : undefined;
  }, selector);
  if (!drawn) return undefined;
  const n = Number(drawn.box.split(' ')[2]);
  const scale = 4;
  const w = n * scale;
  const px = new Uint8ClampedArray(w * w * 4).fill(255);
  for (const m of drawn.d.matchAll(/M(\d+) (\d+)h(\d+)/g)) {
    const [x, y, run] = [Number(m[1]), Number(m[2]), Number(m[3])];
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < run * scale; dx++) {
        const at = ((y * scale + dy) * w + x * scale + dx) * 4;
        px[at] = px[at + 1] = px[at + 2] = 0;
      }
    }
  }
  return jsQR(px, w, w)?.data;
}

// The invoice as a payer's camera reads it: the animated code's frames
// until the fountain decoder has the whole text.
async function scanInvoice(page: Page): Promise<string> {
  const dec = new UrDecoder();
  const end = Date.now() + 60_000;
  while (!dec.isComplete) {
    if (Date.now() > end) throw new Error(`animated code incomplete: ${dec.progress}`);
    const part = await readFrame(page, 'svg[aria-label="Animated QR code of the invoice"]');
    if (part) dec.receive(part);
  }
  return readInvoiceUr({ type: dec.type, payload: dec.payload });
}

describe('instant payments in chromium', () => {
  const mesh = new ChannelMesh();
  let mine: ChannelDaemon;
  let shop: ChannelDaemon;
  beforeAll(async () => {
    mine = await startChannelDaemon({ mesh, alias: 'my-node' });
    shop = await startChannelDaemon({ mesh, alias: 'shop-node' });
  });
  afterAll(async () => {
    await mine?.close();
    await shop?.close();
  });

  it('opens a channel, pays the other wallet’s invoice after confirming, and closes only as asked', async () => {
    const me = await side(mine);
    const them = await side(shop, SHOP_PHRASE);
    await me.page.getByText('No open channels yet. Open one under “Channels”.').waitFor();
    await shot(me.page, 'channels-dashboard-empty');
    // The sealed token, never the token itself, is what the wallet keeps.
    expect(JSON.stringify([...(me.b.files.get('channels.json')?.values() ?? [])])).not.toContain(mine.adminToken);

    // Open a channel from my node to the shop's.
    await tab(me.page, 'Channels');
    await me.page.getByLabel('Peer address (host:port)').fill(new URL(shop.url).host);
    await me.page.getByLabel('Peer node id (optional, verified)').fill(shop.nodeId);
    await me.page.getByLabel('Capacity (CRVN)').fill('1');
    await me.page.getByRole('button', { name: 'Open channel' }).click();
    await me.page.locator('tbody tr', { hasText: 'active' }).waitFor({ timeout: 30_000 });
    expect(await me.page.locator('tbody tr').first().textContent()).toMatch(/· publicactive1 CRVN0 CRVNClose$/);
    await me.page.getByText('Can send1 CRVN').waitFor({ timeout: 30_000 });

    // The shop asks for 0.25 CRVN; my wallet reads the animated code.
    await tab(them.page, 'Receive');
    await them.page.getByLabel('Amount (CRVN, empty = payer chooses)').fill('0.25');
    await them.page.getByLabel('Description (shown to the payer)').fill('coffee');
    await them.page.getByRole('button', { name: 'Create invoice' }).click();
    await them.page.getByText('Waiting for payment…').waitFor({ timeout: 30_000 });
    await shot(them.page, 'channels-invoice');
    const invoice = await scanInvoice(them.page);
    const stored = [...shop.invoices.values()];
    expect(stored.map((i) => i.invoice)).toEqual([invoice]);

    await tab(me.page, 'Pay');
    await me.page.getByLabel('Invoice (duvuvevovo:…)').fill(invoice);
    await me.page.getByRole('button', { name: 'Check invoice' }).click();
    await me.page.getByRole('button', { name: 'Pay now' }).waitFor({ timeout: 30_000 });
    const terms = (await me.page.locator('.instant-terms').textContent()) ?? '';
    expect(terms).toContain('Pay0.25 CRVN');
    expect(terms).toContain('Forcoffee');
    expect(terms).toContain(`To node${shop.nodeId.slice(0, 12)}…${shop.nodeId.slice(-12)}`);
    expect(terms).toContain('Network fee0 CRVN');
    await shot(me.page, 'channels-pay-terms');

    // Declined: nothing is paid.
    me.answers.push(false);
    await me.page.getByRole('button', { name: 'Pay now' }).click();
    await expect.poll(() => me.asked.length).toBe(1);
    expect(me.asked[0]).toBe(
      `Pay 0.25 CRVN to node ${shop.nodeId.slice(0, 12)}…${shop.nodeId.slice(-12)}? The network fee is 0 CRVN.`,
    );
    expect(mine.payments).toEqual([]);

    await me.page.getByRole('button', { name: 'Pay now' }).click();
    await expect.poll(() => me.asked.length).toBe(2);
    expect(me.asked[1]).toBe(me.asked[0]);
    await me.page
      .getByText(`Paid 0.25 CRVN (fee 0 CRVN). Proof of payment: ${stored[0]!.preimage}`)
      .waitFor({ timeout: 30_000 });
    await me.page.getByText('Can send0.75 CRVN').waitFor({ timeout: 30_000 });
    await shot(me.page, 'channels-paid');
    await them.page.getByText('Received 0.25 CRVN.').waitFor({ timeout: 30_000 });
    await shot(them.page, 'channels-received');

    await tab(me.page, 'Activity');
    await me.page.getByText('\u22120.25 CRVN').waitFor({ timeout: 30_000 });
    await tab(them.page, 'Activity');
    await them.page.locator('.instant-history li', { hasText: '+0.25 CRVNcoffee' }).waitFor({ timeout: 30_000 });

    // A channel still being funded is force-closed only on yes.
    const funding = mine.openChannelTo(shop.nodeId, 50_000n);
    funding.status = 'funding';
    await tab(me.page, 'Channels');
    const fundingRow = me.page.locator('tbody tr', { hasText: 'funding' });
    await fundingRow.waitFor({ timeout: 30_000 });
    me.answers.push(false);
    await fundingRow.getByRole('button', { name: /^Close channel/ }).click();
    await expect.poll(() => me.asked.length).toBe(3);
    expect(me.asked[2]).toContain(
      'It is still being funded and cannot be closed cooperatively; your funds then wait 144 blocks.',
    );
    expect(funding.status).toBe('funding');

    // An active one: three answers, and keeping it open closes nothing.
    const activeRow = me.page.locator('tbody tr', { hasText: 'active' });
    await activeRow.getByRole('button', { name: /^Close channel/ }).click();
    await me.page.getByRole('alertdialog', { name: 'Close the channel' }).waitFor();
    await shot(me.page, 'channels-close-question');
    await me.page.getByRole('button', { name: 'Keep open' }).click();
    const open = [...mine.channels.values()].find((c) => c.id !== funding.id)!;
    expect(open.status).toBe('active');
    await activeRow.getByRole('button', { name: /^Close channel/ }).click();
    await me.page.getByRole('button', { name: 'Close cooperatively' }).click();
    await me.page.locator('tbody tr', { hasText: 'shutting down' }).waitFor({ timeout: 30_000 });
    expect(open.status).toBe('shutting_down');
    expect(me.asked).toHaveLength(3);

    await finish(h, them.b, them.page);
    await finish(h, me.b, me.page);
  }, 180_000);
});
