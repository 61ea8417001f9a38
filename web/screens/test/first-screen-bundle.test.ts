// What the page loads for its first screen, bundled as the page build does
// it. Before the first screen paints, the entry runs alone: the first look
// at the wallet's files, with neither React nor the screens. After it, the
// screens that first screen needs: the wallet engine, the QR decoder and the
// recovery phrase's word list come later, on first use; one static import of
// any of them from anything either reaches would bring it back.
import { build, type Metafile } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { bundleOptions } from '../../build-options.mjs';

const web = fileURLToPath(new URL('../../', import.meta.url));
const ENTRY = 'screens/src/main.tsx';

async function bundled(): Promise<Metafile> {
  const out = await build({
    ...bundleOptions,
    absWorkingDir: web,
    entryPoints: [ENTRY],
    format: 'esm',
    splitting: true,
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
    const { inputs } = await bundled();
    const entry = staticGraph(inputs, ENTRY);
    expect(entry).toContain('screens/src/app/first-look.ts');
    expect(entry.filter((m) => m.includes('node_modules/react') || m.startsWith('screens/src/vault/'))).toEqual([]);

    // The screens, which the entry imports once the first screen has painted.
    const imported = inputs[ENTRY]!.imports.filter((i) => i.kind === 'dynamic-import').map((i) => i.path);
    expect(imported).toEqual(['screens/src/start.tsx']);
    const screens = staticGraph(inputs, 'screens/src/start.tsx');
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
