// Bundles the web app into dist/, the folder the native shell embeds:
//   dist/index.html, dist/assets/index-<hash>.js, dist/assets/index-<hash>.css,
//   dist/assets/chunk-<hash>.js (parts the page loads on first use)
//   dist/assets/confWasm-<hash>.js (the confidential engine as base64 text)
//   dist/assets/slhWasm-<hash>.js (SLH-DSA key generation as base64 text)
//   dist/assets/slhWorker-<hash>.js (the workers that run it side by side)
//   dist/assets/scryptWorker-<hash>.js (the vault's scrypt, one worker per unlock)
//   dist/isolation/index.html (the frame's script, then the hook, inlined)
//   dist/isolation/index.js   (the hook)
import { build } from 'esbuild';
import { bundleOptions } from './build-options.mjs';
import { createHash } from 'node:crypto';
import { mkdirSync, existsSync, readFileSync, writeFileSync, readdirSync, rmSync } from 'node:fs';

const here = new URL('.', import.meta.url).pathname;
const dist = `${here}dist`;
const assets = `${dist}/assets`;
mkdirSync(assets, { recursive: true });

// Content-derived names, so a changed file never hides behind a stale one.
const tag = (bytes) => createHash('sha256').update(bytes).digest('base64url').replace(/[-_]/g, 'x').slice(0, 8);

// The build's default network, node and service URLs (scripts/run builds for regtest).
function pageDefine() {
  return {
    ...bundleOptions.define,
    'process.env.CORVANE_NETWORK': JSON.stringify(process.env.CORVANE_NETWORK ?? ''),
    'process.env.CORVANE_NODE_URL': JSON.stringify(process.env.CORVANE_NODE_URL ?? ''),
    'process.env.CORVANE_SERVICES_URL': JSON.stringify(process.env.CORVANE_SERVICES_URL ?? ''),
    'process.env.CORVANE_PAY_URL': JSON.stringify(process.env.CORVANE_PAY_URL ?? ''),
    'process.env.CORVANE_EXPLORER_URL': JSON.stringify(process.env.CORVANE_EXPLORER_URL ?? ''),
    'process.env.CORVANE_DOWNLOADS_URL': JSON.stringify(process.env.CORVANE_DOWNLOADS_URL ?? ''),
  };
}

async function bundle(entry, format, define = {}) {
  const out = await build({
    ...bundleOptions,
    entryPoints: [entry],
    format,
    define: { ...pageDefine(), ...define },
  });
  return out.outputFiles[0].text;
}

// The confidential engine's script module, under a content-derived name.
// The page's bundle learns its name, and imports it only on first use.
const confModule = `${dist}/conf-engine.js`;
const confDefine = {};
if (existsSync(confModule)) {
  for (const f of readdirSync(assets)) if (f.startsWith('confWasm-')) rmSync(`${assets}/${f}`);
  const text = readFileSync(confModule);
  const name = `confWasm-${tag(text)}.js`;
  writeFileSync(`${assets}/${name}`, text);
  confDefine.__CONF_WASM_URL__ = JSON.stringify(`/assets/${name}`);
}
// Likewise the SLH-DSA key generation module, loaded when keys are first derived.
const slhModule = `${dist}/slh-keygen.js`;
if (existsSync(slhModule)) {
  for (const f of readdirSync(assets)) if (f.startsWith('slhWasm-')) rmSync(`${assets}/${f}`);
  const text = readFileSync(slhModule);
  const name = `slhWasm-${tag(text)}.js`;
  writeFileSync(`${assets}/${name}`, text);
  confDefine.__SLH_WASM_URL__ = JSON.stringify(`/assets/${name}`);
  // Its workers, which the page hands the compiled module.
  for (const f of readdirSync(assets)) if (f.startsWith('slhWorker-')) rmSync(`${assets}/${f}`);
  const worker = await bundle(`${here}sdk/src/slh-worker.ts`, 'iife');
  const workerName = `slhWorker-${tag(worker)}.js`;
  writeFileSync(`${assets}/${workerName}`, worker);
  confDefine.__SLH_WORKER_URL__ = JSON.stringify(`/assets/${workerName}`);
}

// The vault's scrypt worker, so each unlock's work buffer goes with its worker.
for (const f of readdirSync(assets)) if (f.startsWith('scryptWorker-')) rmSync(`${assets}/${f}`);
{
  const worker = await bundle(`${here}engine/src/vault/scrypt-worker.ts`, 'iife');
  const name = `scryptWorker-${tag(worker)}.js`;
  writeFileSync(`${assets}/${name}`, worker);
  confDefine.__SCRYPT_WORKER_URL__ = JSON.stringify(`/assets/${name}`);
}

const entry = `${here}screens/src/main.tsx`;
if (existsSync(entry)) {
  // The page's entry and the chunks it loads on first use (the QR decoder),
  // each under a content-derived name.
  for (const f of readdirSync(assets)) if (f.startsWith('index-') || f.startsWith('chunk-')) rmSync(`${assets}/${f}`);
  const out = await build({
    ...bundleOptions,
    entryPoints: [entry],
    format: 'esm',
    splitting: true,
    outdir: assets,
    entryNames: 'index-[hash]',
    chunkNames: 'chunk-[hash]',
    define: { ...pageDefine(), ...confDefine },
  });
  let jsName = '';
  for (const f of out.outputFiles) {
    const name = f.path.slice(f.path.lastIndexOf('/') + 1);
    writeFileSync(`${assets}/${name}`, f.contents);
    if (name.startsWith('index-')) jsName = name;
  }
  const css = readFileSync(`${here}screens/styles.css`, 'utf8');
  const cssName = `index-${tag(css)}.css`;
  writeFileSync(`${assets}/${cssName}`, css);
  const page = readFileSync(`${here}screens/index.html`, 'utf8')
    .replace('/assets/index.js', `/assets/${jsName}`)
    .replace('/assets/index.css', `/assets/${cssName}`);
  writeFileSync(`${dist}/index.html`, page);
}

// The isolation frame: a plain page with two inline scripts (module scripts
// do not load in the sandboxed frame) and no network access of its own.
const hookFile = `${here}../shell/isolation/index.js`;
if (existsSync(hookFile)) {
  const hook = readFileSync(hookFile, 'utf8');
  const frame = await bundle(`${here}platform/src/isolation-entry.ts`, 'iife');
  for (const s of [hook, frame]) if (/<\/script/i.test(s)) throw new Error('an inline script may not contain </script');
  mkdirSync(`${dist}/isolation`, { recursive: true });
  const page =
    '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="UTF-8">\n' +
    '<meta name="corvane-isolation-key" content="__CORVANE_ISOLATION_KEY__">\n' +
    '<style>html,body{display:none}</style>\n</head>\n<body>\n' +
    `<script>${frame}</script>\n<script>${hook}</script>\n</body>\n</html>\n`;
  writeFileSync(`${dist}/isolation/index.html`, page);
  writeFileSync(`${dist}/isolation/index.js`, hook);
}
