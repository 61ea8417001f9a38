// What the page loads for its first screen, bundled as the page build does
// it. Before the first screen paints, the entry runs alone, one file: the
// first look at the wallet's files, with neither React nor the screens.
// After it, the screens that first screen needs: the wallet engine, the QR
// decoder and the recovery phrase's word list come later, on first use; one
// static import of any of them from anything either reaches would bring it
// back.
import { build, type Metafile } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { bundleOptions, PAGE_ENTRY, SCREENS_ENTRY, screensApart } from '../../build-options.mjs';

const web = fileURLToPath(new URL('../../', import.meta.url));
const SCREENS_FILE = './chunk-screens.js';

async function bundled(entry: string, apart = false): Promise<Metafile> {
  const out = await build({
    ...bundleOptions,
    plugins: [...bundleOptions.plugins, ...(apart ? [screensApart(SCREENS_FILE)] : [])],
    absWorkingDir: web,
    entryPoints: [entry],
    format: 'esm',
    splitting: !apart,
    outdir: 'dist/assets',
    metafile: true,
    logLevel: 'silent',
  });
  return out.metafile!;
}

// The modules `from` imports statically, whatever chunks they land in.
function staticGraph(inputs: Metafile['inputs'], from: string): string[] {
  const seen = new Set([from]);
  const todo = [from];
  while (todo.length) {
    for (const i of inputs[todo.pop()!]?.imports ?? []) {
      if (i.kind !== 'import-statement' || seen.has(i.path)) continue;
      seen.add(i.path);
      todo.push(i.path);
    }
  }
  return [...seen];
}

const late = (modules: string[]) =>
  modules.filter(
    (m) =>
      m === 'engine/src/wallet.ts' ||
      m === 'engine/src/index.ts' ||
      m.startsWith('engine/src/chain/') ||
      m.startsWith('sdk/src/conf/') ||
      m === 'sdk/src/mnemonic.ts' ||
      m.includes('node_modules/@scure/bip39/') ||
      m.includes('node_modules/jsqr/'),
  );

describe('the first screen', () => {
  it('is chosen by an entry without React, and shown by screens without the engine, QR decoder or word list', async () => {
    const first = await bundled(PAGE_ENTRY, true);
    const entry = Object.keys(first.inputs);
    expect(entry).toContain('screens/src/app/first-look.ts');
    expect(entry.filter((m) => m.includes('node_modules/react') || m.startsWith('screens/src/vault/'))).toEqual([]);
    // One file, whose one import is that of the screens.
    const [file, ...more] = Object.values(first.outputs);
    expect(more).toEqual([]);
    expect(file!.imports).toEqual([{ path: SCREENS_FILE, kind: 'dynamic-import', external: true }]);

    // The screens, which the entry imports once the first screen has painted.
    const { inputs } = await bundled(SCREENS_ENTRY);
    const screens = staticGraph(inputs, SCREENS_ENTRY);
    expect(screens).toEqual(
      expect.arrayContaining([
        'screens/src/vault/onboarding.tsx',
        'screens/src/root.tsx',
        'engine/src/vault/record.ts',
      ]),
    );
    expect(late([...entry, ...screens])).toEqual([]);
  });
});
