// The vault's scrypt in Debian's chromium, under the window's policy: run in
// its own worker, it gives the key the independent implementation gives.
import { scrypt } from '@noble/hashes/scrypt.js';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'esbuild';
import { describe, expect, it } from 'vitest';

import { POLICY, useBrowser } from '../../test-support/browser-page.js';
import { toHex } from '../../sdk/src/bytes.js';

const h = useBrowser();
const web = join(import.meta.dirname, '..', '..');
const worker = readdirSync(join(web, 'dist', 'assets')).find((f) => f.startsWith('scryptWorker-'))!;

describe('the vault scrypt worker', () => {
  it('derives the key scrypt defines, off the page thread', async () => {
    const probe = await build({
      stdin: {
        contents:
          "import { WebVaultCrypto } from './engine/src/vault/vault-crypto';" +
          'Object.assign(window, { __crypto: new WebVaultCrypto() });',
        resolveDir: web,
        loader: 'ts',
      },
      bundle: true,
      format: 'esm',
      write: false,
      define: { __SCRYPT_WORKER_URL__: JSON.stringify(`/assets/${worker}`) },
    });
    const context = await h.browser.newContext();
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const headers = { 'content-type': 'text/html', 'content-security-policy': POLICY };
    await page.route('**/scrypt-probe.html', (r) =>
      r.fulfill({ headers, body: '<!DOCTYPE html><script type="module" src="/scrypt-probe.js"></script>' }),
    );
    await page.route('**/scrypt-probe.js', (r) =>
      r.fulfill({ headers: { ...headers, 'content-type': 'text/javascript' }, body: probe.outputFiles[0]!.text }),
    );
    // Counts the workers the page starts, to see the work go to one.
    await page.addInitScript(() => {
      const W = window.Worker;
      let started = 0;
      window.Worker = class extends W {
        constructor(...a: ConstructorParameters<typeof Worker>) {
          super(...a);
          started++;
        }
      };
      Object.defineProperty(window, '__workers', { get: () => started });
    });
    await page.goto(`${h.origin}/scrypt-probe.html`);
    await page.waitForFunction(() => (window as unknown as { __crypto?: unknown }).__crypto !== undefined);
    const params = { N: 2 ** 14, r: 8, p: 1, dkLen: 32 };
    const got = await page.evaluate(async (params) => {
      const w = window as unknown as {
        __crypto: { scrypt(p: Uint8Array, s: Uint8Array, o: typeof params): Promise<Uint8Array> };
        __workers: number;
      };
      const password = new TextEncoder().encode('a long password');
      const key = await w.__crypto.scrypt(password, new Uint8Array(32).fill(7), params);
      return { key: Array.from(key), workers: w.__workers, passwordKept: Array.from(password) };
    }, params);
    const want = scrypt(new TextEncoder().encode('a long password'), new Uint8Array(32).fill(7), params);
    expect(toHex(Uint8Array.from(got.key))).toBe(toHex(want));
    expect(got.workers).toBe(1);
    // The caller's own bytes are the caller's to wipe; the copy went to the worker.
    expect(got.passwordKept).toEqual(Array.from(new TextEncoder().encode('a long password')));
    expect(errors).toEqual([]);
    await context.close();
  });
});
