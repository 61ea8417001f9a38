// Loads web TypeScript sources into a Node benchmark: bundles the entry with
// the web build's esbuild and imports the result. Run from web/.
import { pathToFileURL } from 'node:url';

export async function importTs(entry) {
  const { build } = await import(pathToFileURL(`${process.cwd()}/node_modules/esbuild/lib/main.js`).href);
  const out = await build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    platform: 'node',
    write: false,
    logLevel: 'error',
    // Entries under bench/ find the web build's packages and its JSX runtime.
    nodePaths: [`${process.cwd()}/node_modules`],
    jsx: 'automatic',
  });
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
}
