// Protect, subscriptions and private payments in chromium: a family hold set
// up, paid into and a payment stopped by the guardian's wallet, and a
// subscription made, pre-funded and collected, and a private payment between
// two wallets, each against a regtest node.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';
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

const h = useBrowser();
const OWNER = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const GUARDIAN = 'letter advice cage absurd amount doctor acoustic avoid letter advice cage above';
const MERCHANT = 'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong';
const CUSTOMER = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const PAYEE = lockToAddress(makeLock(1, new Uint8Array(33).fill(7).fill(1, 0, 1)), 'regtest');
const LONG = { timeout: 60_000 };

const navHas = async (page: Page, label: string) =>
  (await page
    .getByRole('navigation')
    .locator('.nav-label', { hasText: new RegExp(`^${label}$`) })
    .count()) > 0;

// A page whose copy buttons can be read back.
async function walletPage(b: Bridge, phrase: string): Promise<Page> {
  const page = await openPage(h, b, { permissions: ['clipboard-read', 'clipboard-write'] });
  await restoreWallet(page, phrase);
  return page;
}

async function copied(page: Page, label: string): Promise<string> {
  await page.getByRole('button', { name: label }).first().click();
  await page.getByRole('button', { name: 'Copied' }).first().waitFor();
  return page.evaluate(() => navigator.clipboard.readText());
}

async function receiveAddress(page: Page): Promise<string> {
  await openSection(page, 'Receive');
  return (await page.locator('[data-testid="receive-address"] .address').getAttribute('aria-label'))!;
}

const refresh = (page: Page) => page.locator('.topbar').getByRole('button', { name: 'Refresh' }).click();

// Clicks Refresh until the test holds: new blocks reach a page when it syncs.
async function untilRefreshed(page: Page, test: () => Promise<boolean>, ms = 60_000) {
  await expect
    .poll(
      async () => {
        if (await test()) return true;
        await refresh(page);
        await page.waitForTimeout(500);
        return test();
      },
      { timeout: ms, interval: 1000 },
    )
    .toBe(true);
}

// Waits for a text, failing at once with the page's error notice instead.
async function waitFor(page: Page, text: string | RegExp, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    if ((await page.getByText(text).count()) > 0) return;
    const danger = page.locator('.notice-danger');
    if ((await danger.count()) > 0) throw new Error(`the page shows: ${await danger.first().textContent()}`);
    if (Date.now() > end) {
      await shot(page, 'failed');
      throw new Error(`no ${String(text)} on the page`);
    }
    await page.waitForTimeout(250);
  }
}

const shows = (page: Page, text: string | RegExp) => async () => (await page.getByText(text).count()) > 0;

describe.skipIf(!devnodeBinary())('protections and subscriptions through a devnode in chromium', () => {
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

  it('sets up a family hold, pays into it and out of it, and the guardian stops the payment', async () => {
    const gb = bridge(http.forward);
    const guardian = await walletPage(gb, GUARDIAN);
    const guardianAddress = await receiveAddress(guardian);

    const ob = bridge(http.forward);
    const owner = await walletPage(ob, OWNER);
    await openSection(owner, 'Protect');
    await owner.getByText('Nothing protected yet').waitFor();
    await shot(owner, 'protect-empty');
    await owner.getByRole('button', { name: 'Add protection' }).first().click();
    expect(await owner.getByRole('radio', { name: 'Family protection' }).getAttribute('aria-checked')).toBe('true');
    expect(await owner.getByLabel("Guardian's address").getAttribute('placeholder')).toBe('rcrvn1…');
    await owner.getByLabel("Guardian's address").fill(guardianAddress);
    await owner.getByRole('radio', { name: '1 day', exact: true }).click();
    await shot(owner, 'protect-add-hold');
    await owner.getByRole('button', { name: 'Create family protection' }).click();
    await owner.getByRole('heading', { name: 'Family protection is ready' }).waitFor(LONG);
    const vault = (await owner.getByTestId('protection-address').textContent())!.trim();
    expect(vault).toMatch(/^rcrvn1/);
    const code = await copied(owner, 'Copy code');
    expect(code.startsWith('crvn-guardian:v1:')).toBe(true);
    await shot(owner, 'protect-hold-ready');

    // Paid into: the network holds these coins to the vault's rules.
    await node.fund(vault, '5');
    await node.mine(1);
    await owner.getByRole('button', { name: 'Done' }).click();
    await untilRefreshed(owner, shows(owner, '1 · 5 CRVN protected'));
    await owner.getByText(/Every payment waits 1 day; rcrvn1/).waitFor();
    await shot(owner, 'protect-home');

    await owner.getByRole('button', { name: 'Pay', exact: true }).click();
    const drawer = owner.getByRole('dialog', { name: /^Pay from / });
    await drawer
      .getByText('The payment waits 1 day before the payee can collect it. Your guardian can stop it during that time.')
      .waitFor();
    await drawer.getByLabel('To', { exact: true }).fill(PAYEE);
    await drawer.getByLabel('Amount (CRVN)').fill('1');
    await drawer.getByRole('button', { name: 'Preview' }).click();
    await waitFor(owner, 'Your balance changes');
    await owner.getByText('Your balance changes').waitFor();
    await shot(owner, 'protect-pay-review');
    await owner.getByRole('button', { name: 'Confirm and send' }).click();
    await owner.getByText('Your protections').waitFor(LONG);
    await node.mine(1);

    // The guardian accepts the code, sees the payment wait, and stops it.
    await openSection(guardian, 'Protect');
    await guardian.getByLabel('Guardian or helper code').fill(code);
    await guardian.getByRole('button', { name: 'Accept' }).click();
    await guardian.getByText('Vault I guard', { exact: true }).waitFor(LONG);
    await guardian.getByText(/You can stop spends from rcrvn1.*'s vault during their 1 day wait/).waitFor();
    await untilRefreshed(guardian, shows(guardian, 'Payments waiting for you to check'), 90_000);
    await guardian
      .getByText(/^1 CRVN/)
      .first()
      .waitFor();
    await guardian
      .getByText(/block.? left/)
      .first()
      .waitFor();
    await shot(guardian, 'protect-guardian');
    await guardian.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitFor(guardian, 'Your balance changes');
    await guardian.getByRole('button', { name: 'Confirm and send' }).click();
    await guardian.getByText('Your protections').waitFor(LONG);
    await node.mine(1);

    await untilRefreshed(owner, shows(owner, /Stopped by your guardian: [0-9.]+ CRVN\./), 90_000);
    await owner.getByText(/or sooner together with your guardian\./).waitFor();
    await shot(owner, 'protect-stopped');
    await finish(h, gb, guardian);
    await finish(h, ob, owner);
  }, 300_000);

  it('makes a subscription link, pre-funds it from another wallet, and the merchant collects the first period', async () => {
    const mb = bridge(http.forward);
    const merchant = await walletPage(mb, MERCHANT);
    await openSection(merchant, 'Subscriptions');
    await merchant.getByLabel('Plan').fill('pro-monthly');
    await merchant.getByLabel('Price per period (CRVN)').fill('1');
    expect(await merchant.getByLabel('Every (days)').inputValue()).toBe('30');
    await merchant.getByRole('button', { name: 'Make a link' }).click();
    const link = (await merchant.locator('.made-link .mono').textContent({ timeout: 30_000 }))!.trim();
    expect(link).toMatch(/^corvane:.*[?&]subscribe=pro-monthly/);

    const cb = bridge(http.forward);
    const customer = await walletPage(cb, CUSTOMER);
    const customerAddress = await receiveAddress(customer);
    await node.fund(customerAddress, '10');
    await node.mine(1);
    await untilRefreshed(customer, shows(customer, /^Block [1-9]/));
    await openSection(customer, 'Subscriptions');
    await customer.getByLabel('Subscription link from the merchant').fill(link);
    await customer.getByText('1 CRVN every 30 days').waitFor(LONG);
    expect(await customer.getByRole('radio', { name: '3 periods' }).getAttribute('aria-checked')).toBe('true');
    await customer.getByRole('radio', { name: '1 period', exact: true }).click();
    await customer.getByText('1 CRVN leaves your balance now, one coin per period.').waitFor();
    await shot(customer, 'subscriptions-offer');
    await customer.getByRole('button', { name: 'Subscribe', exact: true }).click();
    await waitFor(customer, 'Subscribe to pro-monthly: 1 period(s) pre-funded.');
    await customer.getByRole('button', { name: 'Confirm' }).click();
    await customer.getByText('You pay').waitFor(LONG);
    const pending = await (await fetch(`${node.url}/v1/addresses/${customerAddress}/mempool`)).text();
    const txid = /[0-9a-f]{64}/.exec(pending)?.[0];
    expect(txid).toBeDefined();
    await node.mine(1);
    await untilRefreshed(customer, shows(customer, /pro-monthly/));

    // The subscription pays none of the merchant's addresses: the customer
    // hands over its txid, and a lookup puts it in the merchant wallet's view.
    await openSection(merchant, 'Protect');
    await merchant.getByText('Settle a dispute', { exact: true }).click();
    await merchant.getByLabel('Dispute code').fill(txid!);
    await merchant.getByRole('button', { name: 'Look up' }).click();
    await merchant.getByText('this wallet is not the arbiter of that payment').waitFor(LONG);
    await openSection(merchant, 'Subscriptions');

    // Started periods are collected while the merchant's wallet is open;
    // the button does it by hand when the wallet has not yet.
    const paid = merchant.locator('.period[title^="Period 1: Paid"]');
    await expect
      .poll(
        async () => {
          if ((await paid.count()) > 0) return true;
          const collect = merchant.getByRole('button', { name: 'Collect', exact: true });
          if ((await collect.count()) > 0 && (await collect.isEnabled())) {
            await collect.click();
            try {
              await waitFor(merchant, 'Collect every started period.');
              await merchant.getByRole('button', { name: 'Confirm' }).click();
              await merchant.getByText('You are paid').waitFor(LONG);
            } catch (e) {
              // The wallet's own collection took the period meanwhile.
              if (!/no period can be collected now/.test(String(e))) throw e;
            }
          }
          await node.mine(1);
          await refresh(merchant);
          await merchant.waitForTimeout(1000);
          return (await paid.count()) > 0;
        },
        { timeout: 120_000, interval: 1000 },
      )
      .toBe(true);
    await merchant.getByText(/from rcrvn1/).waitFor();
    await shot(merchant, 'subscriptions-merchant');
    await untilRefreshed(
      customer,
      async () => (await customer.locator('.period[title^="Period 1: Paid"]').count()) > 0,
    );
    await shot(customer, 'subscriptions-customer');
    await finish(h, mb, merchant);
    await finish(h, cb, customer);
  }, 300_000);
});

// On the regtest node, which checks every section, hidden-input signature and
// balance proof the pages make.
describe.skipIf(!devnodeBinary())('private payments between two wallets in chromium', () => {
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

  async function privateFor(phrase: string) {
    const b = bridge(http.forward);
    const page = await walletPage(b, phrase);
    const address = await receiveAddress(page);
    await untilRefreshed(page, () => navHas(page, 'Private'));
    await openSection(page, 'Private');
    return { b, page, address };
  }

  async function confirmReview(page: Page, heading: string) {
    await page.getByRole('heading', { name: heading }).waitFor(LONG);
    await page.getByText('The proof is made when you confirm; it takes about a second.').waitFor();
    await page.getByRole('button', { name: 'Confirm', exact: true }).click();
    await page.getByText('Private balance', { exact: true }).waitFor(LONG);
  }

  it('sets up, makes coins private and pays them privately to another wallet, which sees the amount', async () => {
    const alice = await privateFor(OWNER);
    await node.fund(alice.address, '1');
    await untilRefreshed(alice.page, shows(alice.page, 'Set up private payments'));
    await shot(alice.page, 'private-setup');
    await alice.page.getByRole('button', { name: 'Set up', exact: true }).click();
    await alice.page
      .getByText(
        'A small coin (0.004 CRVN) that pays the fee of your first private payment. Each private payment makes the next one, so you do this once.',
      )
      .waitFor(LONG);
    await confirmReview(alice.page, 'Set up private payments');
    await node.mine(1);

    await untilRefreshed(alice.page, shows(alice.page, 'Make private'));
    await alice.page.getByRole('button', { name: 'Make private' }).click();
    await alice.page.getByLabel('Amount (CRVN)').fill('0.5');
    await alice.page.getByRole('button', { name: 'Review', exact: true }).click();
    await alice.page.getByText('Leaves your public balance; arrives in your private balance.').waitFor(LONG);
    await shot(alice.page, 'private-review');
    await confirmReview(alice.page, 'Make private');
    await node.mine(1);
    await untilRefreshed(alice.page, async () =>
      ((await alice.page.getByTestId('private-balance').textContent()) ?? '').includes('0.5'),
    );

    const bob = await privateFor(GUARDIAN);
    const link = await copied(bob.page, 'Copy private link');
    expect(link).toMatch(/^corvane:.*[?&]ck=/);

    await alice.page.getByRole('button', { name: 'Pay privately' }).click();
    await alice.page.getByLabel('Their private receive link').fill(link);
    await alice.page.getByLabel('Amount (CRVN)').fill('0.2');
    await alice.page.getByRole('button', { name: 'Review', exact: true }).click();
    await alice.page.getByText('Others see a payment between these addresses, not the amount.').waitFor(LONG);
    await alice.page.getByText(/^Private change back to you: /).waitFor();
    await confirmReview(alice.page, 'Pay privately');
    await alice.page.getByText('Sent. It shows in your private balance and activity once it is in a block.').waitFor();
    await node.mine(1);

    await untilRefreshed(
      bob.page,
      async () => ((await bob.page.getByTestId('private-balance').textContent()) ?? '').includes('0.2'),
      90_000,
    );
    await bob.page.getByText('Only you can see this amount.').waitFor();
    await shot(bob.page, 'private-received');
    await untilRefreshed(alice.page, async () =>
      ((await alice.page.getByTestId('private-balance').textContent()) ?? '').includes('0.3'),
    );
    await alice.page.locator('.activity-row').first().waitFor();
    await shot(alice.page, 'private-home');
    await finish(h, bob.b, bob.page);
    await finish(h, alice.b, alice.page);
  }, 300_000);
});
