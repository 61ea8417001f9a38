// Generates vectors/wallet-addresses.json: the locks the wallet engine
// derives and caches for fixed recovery phrases, which the native side
// derives again from the seed. Run by hand from web/:
//   node ../vectors/gen/wallet-addresses.mjs > ../vectors/wallet-addresses.json
import { build } from '../../web/node_modules/esbuild/lib/main.js';

const out = await build({
  entryPoints: [new URL('./wallet-addresses-cases.ts', import.meta.url).pathname],
  bundle: true,
  format: 'esm',
  platform: 'node',
  write: false,
  nodePaths: [new URL('../../web/node_modules', import.meta.url).pathname],
  logLevel: 'error',
});
const mod = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
process.stdout.write(`${JSON.stringify(await mod.walletAddressVectors(), null, 1)}\n`);
