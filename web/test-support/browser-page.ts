// The production bundle in Debian's chromium, served with the window's
// policy header and a stand-in for the native bridge whose store files
// outlive page reloads. A policy violation or a console error is recorded in
// the bridge's `problems`, and a file the page asked for but the bundle lacks
// in the harness's `missing`; tests expect both to stay empty.
import { existsSync, mkdirSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, normalize } from 'node:path';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';
import jsQR from 'jsqr';
import { afterAll, beforeAll, expect } from 'vitest';
import { POLICY, sendPageFile } from './page-server.mjs';

export const CHROMIUM = '/usr/bin/chromium';
const web = join(import.meta.dirname, '..');
const dist = join(web, 'dist');
const artifacts = process.env.CORVANE_SCREENSHOT_DIR ?? join(web, '..', 'build', 'screenshots');

// As the window serves the page.
export { POLICY };

export interface Harness {
  origin: string;
  browser: Browser;
  // Paths the page asked for that the bundle does not have.
  missing: string[];
}

// Serves dist/ and starts chromium for the calling test file; both end with it.
// The bundle itself is built once per run (test-support/build-once.ts).
// `args` are more chromium switches (a fake camera, for one).
export function useBrowser(options: { args?: readonly string[] } = {}): Harness {
  const h = { origin: '', browser: undefined as unknown as Browser, missing: [] as string[] };
  let server: Server | undefined;
  beforeAll(async () => {
    if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps`);
    server = createServer((req, res) => {
      const path = normalize(new URL(req.url ?? '/', 'http://x').pathname).replace(/^(\.\.[/\\])+/, '');
      // Chromium asks for an icon on its own; the window never does.
      if (path === '/favicon.ico') {
        res.writeHead(204).end();
        return;
      }
      if (!sendPageFile(res, dist, path)) {
        h.missing.push(path);
        res.writeHead(404).end();
      }
    });
    await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r));
    h.origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    h.browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', ...(options.args ?? [])] });
  }, 120_000);
  afterAll(async () => {
    await h.browser?.close();
    await new Promise((r) => (server ? server.close(r) : r(undefined)));
  });
  return h;
}

export type CommandHandler = (cmd: string, args: Record<string, unknown>) => unknown;

// The native side: store files as maps, the version, no launch links, and
// no network unless a forwarder of the HTTP plugin is given. `extra` answers
// commands first; it returns `undefined` to leave one to the defaults.
export function bridge(http?: (cmd: string, a: Record<string, unknown>) => Promise<unknown>, extra?: CommandHandler) {
  const files = new Map<string, Map<string, unknown>>();
  const rids: string[] = [];
  const problems: string[] = [];
  const calls: string[] = [];
  const handle = (cmd: string, a: Record<string, unknown>): unknown => {
    calls.push(cmd);
    if (extra) {
      const r = extra(cmd, a);
      if (r !== undefined) return r;
    }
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
  // The store files in the order the page opened them, one entry per open.
  return { files, problems, calls, opened: rids as readonly string[], handle };
}

export type Bridge = ReturnType<typeof bridge>;

export async function openPage(h: Harness, b: Bridge, options: BrowserContextOptions = {}): Promise<Page> {
  const context = await h.browser.newContext({ colorScheme: 'dark', ...options });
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
    const w = window as unknown as Record<
      string,
      (...a: unknown[]) => Promise<{ ok: boolean; value?: unknown; error?: string }>
    >;
    document.addEventListener(
      'securitypolicyviolation',
      (e) => void w.__policyViolation!(`${e.violatedDirective} ${e.blockedURI}`),
    );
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
  await page.goto(`${h.origin}/`);
  return page;
}

// What every scenario checks at its end, then the page's context is closed.
export async function finish(h: Harness, b: Bridge, page: Page) {
  expect(b.problems).toEqual([]);
  expect(h.missing).toEqual([]);
  await page.context().close();
}

export const PHRASE_12 =
  'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
export const PASSWORD = 'a long password';

export async function setPassword(page: Page, pw: string) {
  await page.getByLabel('Password', { exact: true }).fill(pw);
  await page.getByLabel('Repeat password').fill(pw);
  await page.getByRole('button', { name: 'Create wallet' }).click();
  await page.getByRole('button', { name: 'Lock wallet' }).waitFor({ timeout: 30_000 });
}

export async function unlock(page: Page, pw: string) {
  await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
  await page.getByLabel('Password').fill(pw);
  await page.getByRole('button', { name: 'Unlock' }).click();
}

// Restores a wallet from a phrase and, unless told otherwise, moves it to
// regtest, where the devnode and the local services live.
export async function restoreWallet(page: Page, phrase = PHRASE_12, { regtest = true, password = PASSWORD } = {}) {
  await page.getByRole('button', { name: /Restore with a recovery phrase/ }).click();
  await page.getByLabel(/^Recovery phrase/).fill(phrase);
  await page.getByRole('button', { name: 'Continue' }).click();
  await setPassword(page, password);
  if (!regtest) return;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('radio', { name: 'regtest', exact: true }).click();
  await expect
    .poll(() => page.getByRole('radio', { name: 'regtest', exact: true }).getAttribute('aria-checked'))
    .toBe('true');
}

// Opens a section from the side navigation.
// The buttons' names end with their shortcut key where they have one.
export async function openSection(page: Page, label: string) {
  const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  await page
    .getByRole('navigation')
    .getByRole('button', { name: new RegExp(`^${escaped}( \\S+)?$`) })
    .click();
}

// Keeps a screenshot beside the window tests' (build/screenshots unless
// CORVANE_SCREENSHOT_DIR says otherwise), never committed.
export async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// Reads the QR code drawn in the page: the SVG painted on a canvas, its
// pixels decoded here.
export async function readQr(page: Page, selector: string): Promise<string | undefined> {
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
