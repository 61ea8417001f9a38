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
