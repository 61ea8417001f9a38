// The production bundle in Debian's chromium, served with the window's
// policy header and a stand-in for the native bridge whose store files
// outlive page reloads. A policy violation or a console error fails a test.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import jsQR from 'jsqr';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Wallet } from '../../engine/src/index';
import { lockToAddress } from '../../sdk/src/address';
import { makeLock } from '../../sdk/src/lock';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';

const CHROMIUM = '/usr/bin/chromium';
const web = join(import.meta.dirname, '../..');
const dist = join(web, 'dist');

// As the window serves the page.
const POLICY = [
  "base-uri 'none'",
  'connect-src ipc: http://ipc.localhost',
  "default-src 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  'frame-src isolation-test:',
  "img-src 'self' data:",
  "object-src 'none'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self'",
].join('; ');

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

let server: Server;
let origin: string;
let browser: Browser;
const missing: string[] = [];

beforeAll(async () => {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps`);
  execFileSync(process.execPath, [join(web, 'build.mjs')], { stdio: 'inherit' });
  server = createServer((req, res) => {
    const path = normalize(new URL(req.url ?? '/', 'http://x').pathname).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    // Chromium asks for an icon on its own; the window never does.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!file.startsWith(dist) || !existsSync(file)) {
      missing.push(path);
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'content-security-policy': POLICY });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r));
});

// The native side: store files as maps, the version, no launch links, and
// no network unless a forwarder of the HTTP plugin is given.
function bridge(http?: (cmd: string, a: Record<string, unknown>) => Promise<unknown>) {
  const files = new Map<string, Map<string, unknown>>();
  const rids: string[] = [];
  const problems: string[] = [];
  const handle = (cmd: string, a: Record<string, unknown>): unknown => {
    if (http && cmd.startsWith('plugin:http|')) return http(cmd, a);
    switch (cmd) {
      case 'plugin:store|load': {
        const path = String(a.path);
        if (!files.has(path)) files.set(path, new Map());
        rids.push(path);
        return rids.length - 1;
      }
      case 'plugin:store|get': {
        const f = files.get(rids[Number(a.rid)]!)!;
        return [f.get(String(a.key)) ?? null, f.has(String(a.key))];
      }
      case 'plugin:store|set':
        files.get(rids[Number(a.rid)]!)!.set(String(a.key), a.value);
        return null;
      case 'plugin:store|delete':
        files.get(rids[Number(a.rid)]!)!.delete(String(a.key));
        return null;
      case 'plugin:store|save':
        return null;
      case 'plugin:app|version':
        return '0.1.32';
      case 'plugin:deep-link|get_current':
        return null;
      case 'plugin:event|listen':
        return 1;
      case 'plugin:event|unlisten':
        return null;
      default:
        throw new Error(`refused: ${cmd}`);
    }
  };
  return { files, problems, handle };
}

async function openPage(b: ReturnType<typeof bridge>): Promise<Page> {
  const context = await browser.newContext({ colorScheme: 'dark' });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') b.problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => b.problems.push(`page error: ${e.message}`));
  await page.exposeBinding('__bridgeCall', async (_src, cmd: string, args: Record<string, unknown>) => {
    try {
      return { ok: true, value: await b.handle(cmd, args ?? {}) };
    } catch (e) {
      return { ok: false, error: (e as Error).message };
    }
  });
  await page.exposeBinding('__policyViolation', (_src, what: string) => void b.problems.push(`policy: ${what}`));
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, (...a: unknown[]) => Promise<{ ok: boolean; value?: unknown; error?: string }>>;
    document.addEventListener('securitypolicyviolation', (e) => void w.__policyViolation!(`${e.violatedDirective} ${e.blockedURI}`));
    const callbacks = new Map<number, (d: unknown) => void>();
    let next = 1;
    Object.defineProperty(window, '__CORVANE_IPC__', {
      value: Object.freeze({
        async invoke(cmd: string, args: unknown) {
          const r = await w.__bridgeCall!(cmd, args);
          if (!r.ok) throw new Error(r.error);
          return r.value;
        },
        transformCallback(fn: (d: unknown) => void) {
          callbacks.set(next, fn);
          return next++;
        },
        unregisterCallback(id: number) {
          callbacks.delete(id);
        },
      }),
    });
  });
  await page.goto(`${origin}/`);
  return page;
}

const PHRASE_12 = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const PASSWORD = 'a long password';

async function setPassword(page: Page, pw: string) {
  await page.getByLabel('Password', { exact: true }).fill(pw);
  await page.getByLabel('Repeat password').fill(pw);
  await page.getByRole('button', { name: 'Create wallet' }).click();
  await page.getByRole('button', { name: 'Lock wallet' }).waitFor({ timeout: 30_000 });
}

async function unlock(page: Page, pw: string) {
  await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
  await page.getByLabel('Password').fill(pw);
  await page.getByRole('button', { name: 'Unlock' }).click();
}

describe('the wallet page in chromium', () => {
  it('creates a wallet, locks it, refuses a wrong password and unlocks', async () => {
    const b = bridge();
    const page = await openPage(b);
    await page.getByRole('heading', { name: 'Get started' }).waitFor();
    expect(await page.title()).toBe('Corvane Wallet');
    await page.getByRole('button', { name: /Create a new wallet/ }).click();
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
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });

  it('restores 12 words with odd spacing; settings survive a reload', async () => {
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
    await expect.poll(() => page.getByRole('radio', { name: '5 min', exact: true }).getAttribute('aria-checked')).toBe('true');

    await page.reload();
    await unlock(page, PASSWORD);
    await page.getByRole('button', { name: 'Lock wallet' }).waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Settings' }).click();
    expect(await page.getByRole('radio', { name: '5 min', exact: true }).getAttribute('aria-checked')).toBe('true');
    await page.getByRole('button', { name: 'Show amounts' }).waitFor();
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: 'Show phrase' }).click();
    expect((await page.locator('.words .word').allTextContents()).join(' ')).toBe(PHRASE_12);
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });
});

// Reads the QR code drawn in the page: the SVG painted on a canvas, its
// pixels decoded here.
async function readQr(page: Page, selector: string): Promise<string | undefined> {
  const img = await page.evaluate(async (sel) => {
    const svg = document.querySelector(sel)!;
    const w = 416;
    const src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(new XMLSerializer().serializeToString(svg))}`;
    const image = new Image(w, w);
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error('QR image did not load'));
      image.src = src;
    });
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = w;
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(image, 0, 0, w, w);
    return { w, data: Array.from(ctx.getImageData(0, 0, w, w).data) };
  }, selector);
  return jsQR(Uint8ClampedArray.from(img.data), img.w, img.w)?.data;
}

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
    await expect.poll(() => page.getByRole('radio', { name: 'regtest', exact: true }).getAttribute('aria-checked')).toBe('true');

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
    const row = page.getByRole('button', { name: `Sent, confirmed, transaction ${txid!.slice(0, 6)}…${txid!.slice(-6)}` });
    await row.waitFor({ timeout: 30_000 });
    await expect
      .poll(async () => {
        await page.getByRole('button', { name: 'Refresh' }).click();
        return row.textContent();
      }, { timeout: 30_000 })
      .toMatch(/1 confirmation$/);
    expect(b.problems).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  }, 120_000);
});
