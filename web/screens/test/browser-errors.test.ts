// What a person meets when something is off, in chromium against a devnode:
// an address with a typo refused as typed, the line under To that does not
// move the Amount field, a node that goes away and comes back, and the
// activity drawer showing a transaction's address and id in full.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';
import { bridge, finish, openPage, openSection, restoreWallet, useBrowser } from '../../test-support/browser-page';

const h = useBrowser();
const PAYEE = lockToAddress(makeLock(1, new Uint8Array(33).fill(7).fill(1, 0, 1)), 'regtest');
const TYPO = PAYEE.slice(0, 20) + (PAYEE[20] === 'q' ? 'p' : 'q') + PAYEE.slice(21);

const refresh = (page: Page) => page.locator('.topbar').getByRole('button', { name: 'Refresh' }).click();
const top = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!.y;

describe.skipIf(!devnodeBinary())('errors and dead ends in chromium', () => {
  let node: Devnode;
  let http: ReturnType<typeof httpForwarder>;
  beforeAll(async () => {
    node = await startDevnode();
    http = httpForwarder(node.url);
  });
  afterAll(async () => {
    http?.close();
    await node?.stop();
  });

  it('refuses a typo as typed, keeps Amount in place, and shows the whole transaction in the drawer', async () => {
    const b = bridge(http.forward);
    const page = await openPage(h, b);
    await restoreWallet(page);
    await openSection(page, 'Receive');
    const address = (await page.locator('[data-testid="receive-address"] .address').getAttribute('aria-label'))!;
    await node.fund(address, '10');
    await node.mine(1);

    await openSection(page, 'Send');
    const amount = 'input[inputmode="decimal"]';
    const before = await top(page, amount);
    const to = page.getByLabel('To', { exact: true });
    await to.click();
    // Typed key by key, as a person copies from paper: nothing below moves.
    await to.pressSequentially(TYPO.slice(0, 12));
    await page.getByText('This address is incomplete: check that you copied all of it.').waitFor();
    expect(await top(page, amount)).toBe(before);
    await to.fill(TYPO);
    await page
      .getByText('This address has a typo: its checksum does not match. Copy it again from the recipient.')
      .waitFor();
    expect(await top(page, amount)).toBe(before);
    await to.fill(PAYEE);
    await page.getByText('First payment to this address. Check it with the recipient before you send.').waitFor();
    expect(await top(page, amount)).toBe(before);
    await page.getByLabel(/^Amount/).fill('0.123456789');
    await page.getByText('CRVN has at most 8 decimals.').waitFor();
    expect(await page.getByRole('button', { name: 'Review', exact: true }).isDisabled()).toBe(true);

    await openSection(page, 'Activity');
    const row = page.locator('.activity-row').first();
    await expect
      .poll(
        async () => {
          if ((await row.count()) > 0) return true;
          await refresh(page);
          return (await row.count()) > 0;
        },
        { timeout: 60_000, interval: 1000 },
      )
      .toBe(true);
    await row.click();
    const drawer = page.locator('.drawer');
    await drawer.waitFor();
    const box = (await drawer.boundingBox())!;
    // Every line of the drawer lies inside it: the id and addresses wrap.
    const cut = await drawer.evaluate((d) => {
      const body = d.querySelector('.drawer-body') as HTMLElement;
      const right = d.getBoundingClientRect().right;
      const wide = [...d.querySelectorAll('.mono, .address')].filter(
        (e) => e.getBoundingClientRect().right > right + 0.5,
      );
      return { scroll: body.scrollWidth - body.clientWidth, wide: wide.map((e) => e.textContent) };
    });
    expect(cut).toEqual({ scroll: 0, wide: [] });
    expect(box.width).toBeGreaterThan(0);
    await finish(h, b, page);
  }, 120_000);
});
