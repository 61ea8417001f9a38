// Generates vectors/pst.json: partially signed transactions of every input
// kind with their bytes, refusals written byte by byte (not through the
// encoder under test), combine results and finished transactions that the
// native side decodes and verifies. Signatures are hedged, so a rerun gives
// new bytes with the same meaning. Run by hand from web/:
//   node ../vectors/gen/pst.mjs > ../vectors/pst.json
import { build } from '../../web/node_modules/esbuild/lib/main.js';

const out = await build({
  entryPoints: [new URL('./pst-cases.ts', import.meta.url).pathname],
  bundle: true,
  format: 'esm',
  platform: 'node',
  write: false,
  nodePaths: [new URL('../../web/node_modules', import.meta.url).pathname],
  logLevel: 'error',
});
const mod = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
process.stdout.write(`${JSON.stringify(mod.pstVectors(), null, 1)}\n`);
