// The SLH-DSA module's workers in Debian's chromium, under the window's
// policy: the roots they compute side by side for a batch of key pairs are
// the independent implementation's, and key generation then uses them; the
// workers live only while there is work or a holder keeps them.
import { randomBytes } from 'node:crypto';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { build } from 'esbuild';
import { describe, expect, it } from 'vitest';

import { POLICY, useBrowser } from '../../test-support/browser-page.js';
import { toHex } from '../src/bytes.js';

const h = useBrowser();
const web = join(import.meta.dirname, '..', '..');
const asset = (prefix: string) => readdirSync(join(web, 'dist', 'assets')).find((f) => f.startsWith(prefix))!;

describe('SLH-DSA workers in the page', () => {
  it('compute the roots of each batch as the independent implementation does, and outlive no batch or holder, and compute nothing given up', async () => {
    const probe = await build({
      stdin: {
        contents:
          'import { precomputeSlhRoots, slhRoot, isSlhEngineLoaded, holdSlhWorkers, slhWorkerCount }' +
          " from './sdk/src/slh-wasm';" +
          'Object.assign(window, { __slh: { precomputeSlhRoots, slhRoot, isSlhEngineLoaded, holdSlhWorkers, slhWorkerCount } });',
        resolveDir: web,
        loader: 'ts',
      },
      bundle: true,
      format: 'esm',
      write: false,
      define: {
        __SLH_WASM_URL__: JSON.stringify(`/assets/${asset('slhWasm-')}`),
        __SLH_WORKER_URL__: JSON.stringify(`/assets/${asset('slhWorker-')}`),
      },
    });
    const context = await h.browser.newContext();
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => void (m.type() === 'error' && errors.push(m.text())));
    const headers = { 'content-type': 'text/html', 'content-security-policy': POLICY };
    await page.route('**/slh-probe.html', (r) =>
      r.fulfill({ headers, body: '<!DOCTYPE html><script type="module" src="/slh-probe.js"></script>' }),
    );
    await page.route('**/slh-probe.js', (r) =>
      r.fulfill({ headers: { ...headers, 'content-type': 'text/javascript' }, body: probe.outputFiles[0]!.text }),
    );
    await page.goto(`${h.origin}/slh-probe.html`);
    await page.waitForFunction(() => (window as unknown as { __slh?: unknown }).__slh !== undefined);

    // Seeds as the keychain lays them out: SK.seed || SK.prf || PK.seed.
    const seeds = Array.from({ length: 18 }, () => new Uint8Array(randomBytes(48)));
    const pairs = seeds.map((s) => [...s.subarray(32, 48), ...s.subarray(0, 16)]);
    const got = await page.evaluate(async (pairs) => {
      type Slh = {
        precomputeSlhRoots(p: Uint8Array[], o?: { ahead?: boolean; signal?: AbortSignal }): Promise<void>;
        slhRoot(pk: Uint8Array, sk: Uint8Array): Uint8Array | null;
        isSlhEngineLoaded(): boolean;
        holdSlhWorkers(): () => void;
        slhWorkerCount(): number;
      };
      const slh = (window as unknown as { __slh: Slh }).__slh;
      const batch = (from: number, to: number) => pairs.slice(from, to).map((p) => Uint8Array.from(p));
      // A batch alone: no worker outlives it.
      await slh.precomputeSlhRoots(batch(0, 9));
      const afterBatch = slh.slhWorkerCount();
      // Held: the workers stay between batches; a pair asked for ahead and
      // then wanted now is computed once, and released, no worker is left.
      const release = slh.holdSlhWorkers();
      await slh.precomputeSlhRoots(batch(9, 11));
      const whileHeld = slh.slhWorkerCount();
      const ahead = slh.precomputeSlhRoots(batch(11, 15), { ahead: true });
      await slh.precomputeSlhRoots(batch(11, 13));
      await ahead;
      release();
      const afterRelease = slh.slhWorkerCount();
      // Asked for ahead and given up before any worker took them: none is computed.
      const stop = new AbortController();
      const dropped = slh.precomputeSlhRoots(batch(15, 18), { ahead: true, signal: stop.signal });
      stop.abort();
      await dropped;
      // A wrong SK.seed shows whether a root came from the workers (as asked) or was computed afresh.
      const zero = new Uint8Array(16);
      return {
        loaded: slh.isSlhEngineLoaded(),
        afterBatch,
        whileHeld,
        afterRelease,
        roots: pairs.map((p) => Array.from(slh.slhRoot(Uint8Array.from(p.slice(0, 16)), zero)!)),
      };
    }, pairs);
    expect(got.loaded).toBe(true);
    expect(got.afterBatch).toBe(0);
    expect(got.whileHeld).toBeGreaterThan(0);
    expect(got.afterRelease).toBe(0);
    const expected = seeds.map((s) => toHex(slh_dsa_sha2_128s.keygen(s.slice()).publicKey.subarray(16)));
    const roots = got.roots.map((r) => toHex(Uint8Array.from(r)));
    expect(roots.slice(0, 15)).toEqual(expected.slice(0, 15));
    roots.slice(15).forEach((r, i) => expect(r).not.toBe(expected[15 + i]));
    expect(errors).toEqual([]);
    await context.close();
  });
});
