// The wallet page in chromium: onboarding, settings that survive a reload,
// and the first road of money against a devnode.
import { describe, expect, it, beforeAll, afterAll } from 'vitest';
import { Wallet } from '../../engine/src/index';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';
import {
  bridge,
  openPage as open,
  PASSWORD,
  PHRASE_12,
  readQr,
  setPassword,
  unlock,
  useBrowser,
} from '../../test-support/browser-page';

const h = useBrowser();
const missing = h.missing;
const openPage = (b: ReturnType<typeof bridge>) => open(h, b);

describe('the wallet page in chromium', () => {
  it('creates a wallet, locks it, refuses a wrong password and unlocks', async () => {
    const b = bridge();
    const page = await openPage(b);
    await page.getByRole('heading', { name: 'Get started' }).waitFor();
    expect(await page.title()).toBe('Corvane Wallet');
    await page.getByRole('button', { name: /Create a new wallet/ }).click();
    await page.getByRole('heading', { name: 'Your recovery phrase' }).waitFor();
    const words = await page.locator('.words .word').allTextContents();
    expect(words).toHaveLength(24);
    await page.getByRole('button', { name: 'I have written them down' }).click();
    for (const label of await page.locator('label', { hasText: /^Word #/ }).allTextContents()) {
      await page.getByLabel(label, { exact: true }).fill(words[Number(label.slice(6)) - 1]!);
    }
    await page.getByRole('button', { name: 'Continue' }).click();
    await setPassword(page, PASSWORD);
    expect(b.files.get('vault.json')?.size).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Lock wallet' }).click();
    await unlock(page, 'wrong password');
    await page.getByText('Wrong password.').waitFor({ timeout: 30_000 });
    await unlock(page, PASSWORD);
    await page.getByRole('button', { name: 'Lock wallet' }).waitFor({ timeout: 30_000 });
    // The entry's first look and the screens, bundled apart, share one
    // adapter per file: none is opened twice.
    expect(b.opened.filter((f, i) => b.opened.indexOf(f) !== i)).toEqual([]);
    expect(b.opened).toEqual(expect.arrayContaining(['vault.json', 'watchonly.json', 'state.json']));
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });

  it('restores 12 words with odd spacing; after a reload only the unlock screen shows; settings survive it', async () => {
    const b = bridge();
    const page = await openPage(b);
    await page.getByRole('button', { name: /Restore with a recovery phrase/ }).click();
    await page.getByLabel(/^Recovery phrase/).fill(`  ${PHRASE_12.replace(/ /g, '   ').replace('about', 'ABOUT\n')}  `);
    await page.getByText('Recovery phrase (12 words)').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await setPassword(page, PASSWORD);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('radio', { name: '5 min', exact: true }).click();
    await page.getByRole('button', { name: 'Hide amounts (discreet mode)' }).click();
    await expect
      .poll(() => page.getByRole('radio', { name: '5 min', exact: true }).getAttribute('aria-checked'))
      .toBe('true');

    // Every heading the page shows from its first frame on: a stored vault's
    // first screen is the unlock screen, never onboarding on its way there.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { headings: string[] }).headings = seen;
      new MutationObserver(() => {
        for (const h of document.querySelectorAll('#root h2')) {
          const t = h.textContent ?? '';
          if (seen.at(-1) !== t) seen.push(t);
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    await unlock(page, PASSWORD);
    expect(await page.evaluate(() => (window as unknown as { headings: string[] }).headings[0])).toBe('Welcome back');
    expect(await page.evaluate(() => (window as unknown as { headings: string[] }).headings)).not.toContain(
      'Get started',
    );
    await page.getByRole('button', { name: 'Lock wallet' }).waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Settings' }).click();
    expect(await page.getByRole('radio', { name: '5 min', exact: true }).getAttribute('aria-checked')).toBe('true');
    await page.getByRole('button', { name: 'Show amounts' }).waitFor();
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: 'Show phrase' }).click();
    // The password is checked first (scrypt, in a worker of its own).
    await page.locator('.words .word').first().waitFor({ timeout: 30_000 });
    expect((await page.locator('.words .word').allTextContents()).join(' ')).toBe(PHRASE_12);
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });
});

const engineSends = typeof (Wallet.prototype as unknown as Record<string, unknown>).prepareSend === 'function';

describe.skipIf(!devnodeBinary() || !engineSends)('paying through a devnode in chromium', () => {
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

  const onNode = async (path: string) => (await (await fetch(`${node.url}${path}`)).json()) as Record<string, unknown>;

  it('receives, shows the balance, sends with preview and confirmation, and shows it settled', async () => {
    const b = bridge(http.forward);
    const page = await openPage(b);
    await page.getByRole('button', { name: /Restore with a recovery phrase/ }).click();
    await page.getByLabel(/^Recovery phrase/).fill(PHRASE_12);
    await page.getByRole('button', { name: 'Continue' }).click();
    await setPassword(page, PASSWORD);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('radio', { name: 'regtest', exact: true }).click();
    await expect
      .poll(() => page.getByRole('radio', { name: 'regtest', exact: true }).getAttribute('aria-checked'))
      .toBe('true');

    await page.getByRole('button', { name: 'Receive' }).click();
    const address = (await page.locator('[data-testid="receive-address"] .address').getAttribute('aria-label'))!;
    expect(address).toMatch(/^rcrvn1/);
    expect(await readQr(page, 'svg[aria-label="QR code of the address"]')).toBe(address);

    await node.fund(address, '10');
    await node.mine(1);
    await page.getByRole('button', { name: 'Overview' }).click();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => page.getByTestId('total-balance').textContent(), { timeout: 30_000 }).toBe('10 CRVN');

    const payee = lockToAddress(makeLock(1, new Uint8Array(33).fill(9).fill(1, 0, 1)), 'regtest');
    await page.getByRole('navigation').getByRole('button', { name: 'Send' }).click();
    await page.getByLabel('To', { exact: true }).fill(payee);
    await page.getByLabel(/^Amount/).fill('1.5');
    await page.getByRole('button', { name: 'Review', exact: true }).click();
    await page.getByRole('heading', { name: 'Review and confirm' }).waitFor({ timeout: 30_000 });
    await page.getByText('Your balance changes').waitFor();
    const ack = page.getByLabel('I understand the warnings above and want to sign');
    if (await ack.count()) await ack.check();
    // Nothing reached the node before the confirmation.
    expect(JSON.stringify(await onNode(`/v1/addresses/${payee}/mempool`))).not.toMatch(/[0-9a-f]{64}/);
    await page.getByRole('button', { name: 'Confirm and send' }).click();
    await page.getByRole('heading', { name: 'Payment sent' }).waitFor({ timeout: 30_000 });
    const pending = JSON.stringify(await onNode(`/v1/addresses/${payee}/mempool`));
    const txid = /[0-9a-f]{64}/.exec(pending)?.[0];
    expect(txid).toBeDefined();
    expect(await page.getByText(`${txid!.slice(0, 14)}…${txid!.slice(-14)}`).count()).toBe(1);

    await node.mine(1);
    await page.getByRole('button', { name: 'View in Activity' }).click();
    await page.getByRole('button', { name: 'Refresh' }).click();
    const row = page.getByRole('button', {
      name: `Sent, confirmed, transaction ${txid!.slice(0, 6)}…${txid!.slice(-6)}`,
    });
    await row.waitFor({ timeout: 30_000 });
    await expect
      .poll(
        async () => {
          await page.getByRole('button', { name: 'Refresh' }).click();
          return row.textContent();
        },
        { timeout: 30_000 },
      )
      .toMatch(/1 confirmation$/);
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  }, 120_000);
});
