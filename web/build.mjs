// Bundles the web app into a dist folder, the one the native shell embeds:
//   dist/index.html, dist/assets/index-<hash>.js (the entry, one file),
//   dist/assets/index-<hash>.css,
//   dist/assets/chunk-<hash>.js (the screens, and parts the page loads on first use)
//   dist/assets/confWasm-<hash>.js (the confidential engine as base64 text)
//   dist/assets/slhWasm-<hash>.js (SLH-DSA key generation as base64 text)
//   dist/assets/slhWorker-<hash>.js (the workers that run it side by side)
//   dist/assets/scryptWorker-<hash>.js (the vault's scrypt, one worker per unlock)
//   dist/isolation/index.html (the frame's script, then the hook, inlined)
//   dist/isolation/index.js   (the hook)
//
//   node build.mjs [--out DIR] [--conf-engine FILE] [--slh-keygen FILE] [--settings FILE] [--depfile FILE]
//
// Without options it writes web/dist with the wasm modules the build-wasm
// scripts put there and the settings of the environment (the web tests'
// build). The native build passes them all: its own output folder, its own
// wasm modules, the settings of its configure options as a JSON object, and
// a depfile listing every file the page was made from.
import { build } from 'esbuild';
import {
  bundleOptions,
  buildSettingNames,
  PAGE_ENTRY,
  reactDomBuild,
  SCREENS_ENTRY,
  screensApart,
  settingsDefine,
} from './build-options.mjs';
import { createHash } from 'node:crypto';
import { mkdirSync, existsSync, readFileSync, writeFileSync, rmSync, renameSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';

const here = new URL('.', import.meta.url).pathname;
const { values: opts } = parseArgs({
  options: {
    out: { type: 'string' },
    'conf-engine': { type: 'string' },
    'slh-keygen': { type: 'string' },
    settings: { type: 'string' },
    depfile: { type: 'string' },
  },
});
if (!existsSync(`${here}node_modules/esbuild`)) {
  console.error('build.mjs: web/node_modules is missing: run scripts/install-deps');
  process.exit(1);
}
const dist = resolve(opts.out ?? `${here}dist`);
const assets = `${dist}/assets`;
const confModule = resolve(opts['conf-engine'] ?? `${dist}/conf-engine.js`);
const slhModule = resolve(opts['slh-keygen'] ?? `${dist}/slh-keygen.js`);
const settings = opts.settings
  ? JSON.parse(readFileSync(opts.settings, 'utf8'))
  : Object.fromEntries(buildSettingNames.map((n) => [n, process.env[n] ?? '']));

// Every build starts from empty folders, so no file of an earlier build is
// left for the shell to embed beside the current ones.
rmSync(`${dist}/index.html`, { force: true });
rmSync(assets, { recursive: true, force: true });
rmSync(`${dist}/isolation`, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

// Content-derived names, so a changed file never hides behind a stale one.
const tag = (bytes) => createHash('sha256').update(bytes).digest('base64url').replace(/[-_]/g, 'x').slice(0, 8);

// What the page is made of, for the depfile.
const inputs = new Set([`${here}build.mjs`, `${here}build-options.mjs`]);
const read = (file, encoding) => {
  inputs.add(resolve(file));
  return readFileSync(file, encoding);
};

const pageDefine = () => ({ ...bundleOptions.define, ...settingsDefine(settings) });

async function bundle(entry, format, define = {}, plugins = []) {
  const out = await build({
    ...bundleOptions,
    plugins: [...bundleOptions.plugins, ...plugins],
    entryPoints: [entry],
    format,
    metafile: true,
    define: { ...pageDefine(), ...define },
  });
  for (const f of Object.keys(out.metafile.inputs)) inputs.add(resolve(f));
  return out.outputFiles[0].text;
}

// The confidential engine's script module, under a content-derived name.
// The page's bundle learns its name, and imports it only on first use.
const confDefine = {};
if (existsSync(confModule)) {
  const text = read(confModule);
  const name = `confWasm-${tag(text)}.js`;
  writeFileSync(`${assets}/${name}`, text);
  confDefine.__CONF_WASM_URL__ = JSON.stringify(`/assets/${name}`);
} else if (opts['conf-engine']) {
  console.error(`build.mjs: the confidential engine module ${confModule} is missing`);
  process.exit(1);
}
// Likewise the SLH-DSA key generation module, loaded when keys are first derived.
if (existsSync(slhModule)) {
  const text = read(slhModule);
  const name = `slhWasm-${tag(text)}.js`;
  writeFileSync(`${assets}/${name}`, text);
  confDefine.__SLH_WASM_URL__ = JSON.stringify(`/assets/${name}`);
  // Its workers, which the page hands the compiled module.
  const worker = await bundle(`${here}sdk/src/slh-worker.ts`, 'iife');
  const workerName = `slhWorker-${tag(worker)}.js`;
  writeFileSync(`${assets}/${workerName}`, worker);
  confDefine.__SLH_WORKER_URL__ = JSON.stringify(`/assets/${workerName}`);
} else if (opts['slh-keygen']) {
  console.error(`build.mjs: the SLH-DSA key generation module ${slhModule} is missing`);
  process.exit(1);
}

// The vault's scrypt worker, so each unlock's work buffer goes with its worker.
{
  const worker = await bundle(`${here}engine/src/vault/scrypt-worker.ts`, 'iife');
  const name = `scryptWorker-${tag(worker)}.js`;
  writeFileSync(`${assets}/${name}`, worker);
  confDefine.__SCRYPT_WORKER_URL__ = JSON.stringify(`/assets/${name}`);
}

// The screens and the chunks they load on first use (the wallet engine, the
// QR decoder, the sections), each under a content-derived name.
const screens = await build({
  ...bundleOptions,
  entryPoints: [`${here}${SCREENS_ENTRY}`],
  format: 'esm',
  splitting: true,
  outdir: assets,
  entryNames: 'chunk-[hash]',
  chunkNames: 'chunk-[hash]',
  metafile: true,
  define: { ...pageDefine(), ...confDefine },
});
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
for (const f of screens.outputFiles) writeFileSync(`${assets}/${baseName(f.path)}`, f.contents);
const outputs = Object.fromEntries(Object.entries(screens.metafile.outputs).map(([path, o]) => [baseName(path), o]));
// The screens' own file: the chunks they import on first use are entry points too.
const screensName = Object.keys(outputs).find((name) => outputs[name].entryPoint?.endsWith(SCREENS_ENTRY));
if (!screensName) throw new Error(`build.mjs: the screens' bundle has no file for ${SCREENS_ENTRY}`);
// The page's entry: one file, which imports the screens once the first
// screen has painted.
const entry = await build({
  ...bundleOptions,
  plugins: [...bundleOptions.plugins, screensApart(`./${screensName}`)],
  entryPoints: [`${here}${PAGE_ENTRY}`],
  format: 'esm',
  metafile: true,
  define: { ...pageDefine(), ...confDefine },
});
for (const out of [screens, entry]) for (const f of Object.keys(out.metafile.inputs)) inputs.add(resolve(f));
const jsText = entry.outputFiles[0].contents;
const jsName = `index-${tag(jsText)}.js`;
writeFileSync(`${assets}/${jsName}`, jsText);
// The screens and the chunks they import, named in a template the entry adds
// to the page once the first screen has painted: named in the head, they
// took the view's connections to the server (six at most) and its compile
// threads from the few files the first screen waits for. Added with the
// import, they download and compile side by side rather than one level of
// imports after another.
const chunksOf = (from, found = new Set()) => {
  for (const i of outputs[from]?.imports ?? []) {
    const dep = baseName(i.path);
    if (i.kind !== 'import-statement' || found.has(dep)) continue;
    found.add(dep);
    chunksOf(dep, found);
  }
  return found;
};
const screenChunks = [screensName, ...chunksOf(screensName)];
const preloadLinks = (names) =>
  [...names]
    .sort()
    .map((name) => `<link rel="modulepreload" crossorigin href="/assets/${name}">`)
    .join('\n    ');
// The first screens' markup, which the entry shows before the screens load,
// rendered here. The static renderer is React's legacy server build alone:
// the streaming one beside it would hold a message port open, and with it
// this process.
const staticRenderer = {
  name: 'static-renderer',
  setup(b) {
    const file = reactDomBuild('react-dom-server-legacy.browser.production.js');
    b.onResolve({ filter: /^react-dom\/server$/ }, () => ({ path: file }));
  },
};
const markup = await bundle(`${here}screens/src/first-markup.tsx`, 'esm', {}, [staticRenderer]);
const { firstScreenMarkup } = await import(`data:text/javascript;base64,${Buffer.from(markup).toString('base64')}`);
const templates = Object.entries(firstScreenMarkup())
  .map(([screen, html]) => `<template id="first-${screen}">${html}</template>`)
  .join('\n    ');
const css = read(`${here}screens/styles.css`, 'utf8');
const cssName = `index-${tag(css)}.css`;
writeFileSync(`${assets}/${cssName}`, css);
const page = read(`${here}screens/index.html`, 'utf8')
  .replace('/assets/index.js', `/assets/${jsName}`)
  .replace('/assets/index.css', `/assets/${cssName}`)
  .replace('<!-- screen modules -->', `<template id="screen-modules">${preloadLinks(screenChunks)}</template>`)
  .replace('<!-- first screens -->', templates);

// The isolation frame: a plain page with two inline scripts (module scripts
// do not load in the sandboxed frame) and no network access of its own.
const hook = read(`${here}../shell/isolation/index.js`, 'utf8');
const frame = await bundle(`${here}platform/src/isolation-entry.ts`, 'iife');
for (const s of [hook, frame]) if (/<\/script/i.test(s)) throw new Error('an inline script may not contain </script');
mkdirSync(`${dist}/isolation`, { recursive: true });
const framePage =
  '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="UTF-8">\n' +
  '<meta name="corvane-isolation-key" content="__CORVANE_ISOLATION_KEY__">\n' +
  '<style>html,body{display:none}</style>\n</head>\n<body>\n' +
  `<script>${frame}</script>\n<script>${hook}</script>\n</body>\n</html>\n`;
writeFileSync(`${dist}/isolation/index.html`, framePage);
writeFileSync(`${dist}/isolation/index.js`, hook);
// The page last: its presence marks a finished build.
writeFileSync(`${dist}/index.html`, page);

if (opts.depfile) {
  if (opts.settings) inputs.add(resolve(opts.settings));
  const esc = (p) => p.replace(/([ #\\])/g, '\\$1').replace(/\$/g, '$$$$');
  const text = `${esc(`${dist}/index.html`)}: ${[...inputs].sort().map(esc).join(' \\\n  ')}\n`;
  writeFileSync(`${opts.depfile}.tmp`, text);
  renameSync(`${opts.depfile}.tmp`, opts.depfile);
}
