// The page's first render in Debian's chromium against an empty page, in the
// same run, served alike (loopback, the window's policy header, a fresh
// browser context each load so nothing comes from a cache): navigation start
// to the first screen (the onboarding's "Get started") laid out and painted.
// The empty page is that heading alone. The page is the release build's (the
// one the program embeds), else web/dist. Run from web/.
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join, normalize, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { median } from '../lib/window.mjs';

const filter = new RegExp(process.argv[2] ?? '.');
const names = ['screens.first_render.chromium', 'screens.first_render.empty.chromium', 'screens.first_render.ratio'];
if (!names.some((n) => filter.test(n))) process.exit(0);

const CHROMIUM = '/usr/bin/chromium';
const web = process.cwd();
const dist = [process.env.CORVANE_BENCH_PAGE, resolve(web, '../build/release/web/dist'), join(web, 'dist')].find(
  (d) => d && existsSync(join(d, 'index.html')),
);
if (!existsSync(CHROMIUM) || !dist) {
  console.error('first render benchmark skipped: chromium or a built page is missing');
  process.exit(0);
}
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');
const { POLICY, sendPageFile } = await import(pathToFileURL(join(web, 'test-support/page-server.mjs')).href);

const EMPTY =
  '<!DOCTYPE html>\n<html lang="en">\n<head><meta charset="UTF-8"></head>\n<body><h2>Get started</h2></body>\n</html>\n';

const server = createServer((req, res) => {
  const path = normalize(new URL(req.url ?? '/', 'http://x').pathname).replace(/^(\.\.[/\\])+/, '');
  if (path === '/empty.html') {
    res.writeHead(200, { 'content-type': 'text/html', 'content-security-policy': POLICY }).end(EMPTY);
    return;
  }
  if (!sendPageFile(res, dist, path)) res.writeHead(404).end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

// In the page, before its scripts: the native bridge as a fresh install
// answers it (empty store files), answered in the page so no round trip to
// the harness counts; and the watch for the first screen.
function inPage() {
  const rids = [];
  const files = new Map();
  const answer = (cmd, a) => {
    switch (cmd) {
      case 'plugin:store|load':
        if (!files.has(a.path)) files.set(a.path, new Map());
        rids.push(a.path);
        return rids.length - 1;
      case 'plugin:store|get': {
        const f = files.get(rids[a.rid]);
        return [f.get(a.key) ?? null, f.has(a.key)];
      }
      case 'plugin:store|set':
        files.get(rids[a.rid]).set(a.key, a.value);
        return null;
      case 'plugin:store|delete':
        files.get(rids[a.rid]).delete(a.key);
        return null;
      case 'plugin:app|version':
        return '0.1.32';
      case 'plugin:event|listen':
        return 1;
      default:
        return null;
    }
  };
  let next = 1;
  Object.defineProperty(window, '__CORVANE_IPC__', {
    value: Object.freeze({
      invoke: async (cmd, args) => answer(cmd, args ?? {}),
      transformCallback: () => next++,
      unregisterCallback: () => undefined,
    }),
  });
  window.__firstRender = new Promise((done) => {
    const look = () => {
      if (![...document.querySelectorAll('h2')].some((h) => h.textContent.trim() === 'Get started')) return false;
      // Two frames: the screen has been laid out and painted.
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
      return true;
    };
    const watch = new MutationObserver(() => {
      if (look()) watch.disconnect();
    });
    const start = () => {
      if (!look()) watch.observe(document.documentElement, { childList: true, subtree: true });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
  });
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
const load = async (path) => {
  const context = await browser.newContext({ colorScheme: 'dark' });
  const page = await context.newPage();
  await page.addInitScript(inPage);
  await page.goto(`${origin}${path}`);
  const ms = await page.evaluate(() => window.__firstRender);
  await context.close();
  return ms;
};
const empty = [];
const wallet = [];
try {
  // A first pass of each warms the browser and the file cache of the disk.
  await load('/empty.html');
  await load('/');
  for (let i = 0; i < 15; i++) {
    empty.push(await load('/empty.html'));
    wallet.push(await load('/'));
  }
} finally {
  await browser.close();
  server.close();
}

const line = (name, value, unit) => {
  if (filter.test(name)) console.log(`${name}: ${value} ${unit}`);
};
const base = median(empty);
line('screens.first_render.empty.chromium', base.toFixed(1), 'ms');
line('screens.first_render.chromium', median(wallet).toFixed(1), 'ms');
line('screens.first_render.ratio', (median(wallet) / base).toFixed(2), 'x empty');
