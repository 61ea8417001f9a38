import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

// A file of react-dom's CommonJS builds, by name.
export const reactDomBuild = (name) =>
  join(dirname(createRequire(import.meta.url).resolve('react-dom/package.json')), 'cjs', name);

// React's DOM client ships as one CommonJS file, which a bundle keeps inside
// a function that the view compiles only when the page first calls it: about
// 200 KB compiled on the main thread, in the way of the first screen. As an
// ES module it sits at the top level of its chunk, which the view compiles
// while the file downloads. Its exports are three `exports.name =`
// assignments; anything else left of CommonJS fails the build rather than
// shipping a module that half works.
const reactDomClient = {
  name: 'react-dom-client-module',
  setup(b) {
    const file = reactDomBuild('react-dom-client.production.js');
    b.onResolve({ filter: /^react-dom\/client$/ }, () => ({ path: file }));
    b.onLoad({ filter: /[\\/]react-dom-client\.production\.js$/ }, () => {
      const text = readFileSync(file, 'utf8');
      const contents = text.replace(/^exports\.(\w+) =/gm, 'export const $1 =');
      if (contents === text || /\b(exports|module)\s*[.[]/.test(contents))
        throw new Error(`${file}: not the CommonJS layout the page build turns into a module`);
      return { contents, loader: 'js' };
    });
  },
};

// The esbuild options of the shipped bundles, shared by build.mjs and by the
// tests that check what survives minification.
export const bundleOptions = Object.freeze({
  plugins: [reactDomClient],
  bundle: true,
  target: 'es2022',
  minify: true,
  sourcemap: false,
  write: false,
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'warning',
});

// The page's entry and the screens it imports once the first screen has
// painted, bundled apart: the entry is one file, holding all that it imports,
// which the view fetches alone and in one piece; its import of the screens
// is left as it is, to the file `screensFile` beside it.
export const PAGE_ENTRY = 'screens/src/main.tsx';
export const SCREENS_ENTRY = 'screens/src/start.tsx';
export const screensApart = (screensFile) => ({
  name: 'screens-apart',
  setup(b) {
    b.onResolve({ filter: /^\.\/start$/ }, (a) =>
      a.importer.endsWith(PAGE_ENTRY) ? { path: screensFile, external: true } : undefined,
    );
  },
});

// The build settings the page is built with (the configure options of the
// native build, of the same names): its default network, node URL and
// service URLs. An empty value counts as unset.
export const buildSettingNames = Object.freeze([
  'CORVANE_NETWORK',
  'CORVANE_NODE_URL',
  'CORVANE_SERVICES_URL',
  'CORVANE_PAY_URL',
  'CORVANE_EXPLORER_URL',
  'CORVANE_DOWNLOADS_URL',
]);

// The bundler's replacements for a set of settings; a name it lacks is empty.
export function settingsDefine(settings) {
  const unknown = Object.keys(settings).filter((k) => !buildSettingNames.includes(k));
  if (unknown.length) throw new Error(`unknown build settings: ${unknown.join(', ')}`);
  return Object.fromEntries(
    buildSettingNames.map((name) => [`process.env.${name}`, JSON.stringify(String(settings[name] ?? ''))]),
  );
}
