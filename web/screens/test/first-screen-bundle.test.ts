// What the page loads before its first screen, bundled as the page build does
// it: the modules its entry imports statically, whatever chunks they land in.
// The wallet engine and the QR decoder come later, on first use; one static
// import of either from anything the first screen reaches would bring it back.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { bundleOptions } from '../../build-options.mjs';

const web = fileURLToPath(new URL('../../', import.meta.url));

async function firstScreenModules(): Promise<string[]> {
  const out = await build({
    ...bundleOptions,
    absWorkingDir: web,
    entryPoints: ['screens/src/main.tsx'],
    format: 'esm',
    splitting: true,
    outdir: 'dist/assets',
    metafile: true,
    logLevel: 'silent',
  });
  const inputs = out.metafile!.inputs;
  const seen = new Set(['screens/src/main.tsx']);
  const todo = ['screens/src/main.tsx'];
  while (todo.length) {
    for (const i of inputs[todo.pop()!]?.imports ?? []) {
      if (i.kind !== 'import-statement' || seen.has(i.path)) continue;
      seen.add(i.path);
      todo.push(i.path);
    }
  }
  return [...seen];
}

describe('the first screen', () => {
  it('loads neither the wallet engine nor the QR decoder', async () => {
    const modules = await firstScreenModules();
    // The screens it shows are there, and what tells them apart.
    expect(modules).toEqual(
      expect.arrayContaining([
        'screens/src/vault/onboarding.tsx',
        'screens/src/root.tsx',
        'engine/src/vault/record.ts',
      ]),
    );
    const late = modules.filter(
      (m) =>
        m === 'engine/src/wallet.ts' ||
        m === 'engine/src/index.ts' ||
        m.startsWith('engine/src/chain/') ||
        m.startsWith('sdk/src/conf/') ||
        m.includes('node_modules/jsqr/'),
    );
    expect(late).toEqual([]);
  });
});
