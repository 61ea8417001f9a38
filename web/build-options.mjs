// The esbuild options of the shipped bundles, shared by build.mjs and by the
// tests that check what survives minification.
export const bundleOptions = Object.freeze({
  bundle: true,
  target: 'es2022',
  minify: true,
  sourcemap: false,
  write: false,
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'warning',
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
