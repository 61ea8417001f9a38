// Bundles the web app into dist/, the folder the native shell embeds.
import { build } from 'esbuild';
import { mkdirSync, existsSync, copyFileSync } from 'node:fs';

const here = new URL('.', import.meta.url).pathname;
const dist = `${here}dist`;
mkdirSync(dist, { recursive: true });

const entry = `${here}screens/src/main.tsx`;
if (existsSync(entry)) {
  await build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    sourcemap: false,
    outfile: `${dist}/app.js`,
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'warning',
  });
  for (const f of ['index.html', 'styles.css']) {
    if (existsSync(`${here}screens/${f}`)) copyFileSync(`${here}screens/${f}`, `${dist}/${f}`);
  }
}
