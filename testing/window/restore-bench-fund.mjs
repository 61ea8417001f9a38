// Funds the restore benchmark's addresses on a local regtest node (argv[2]):
// one coin on each of the first 200 receive addresses of the benchmark
// phrase, in both address kinds, confirmed in one block. Run from web/.
import { existsSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

import { importTs } from '../../bench/lib/bundle.mjs';

const node = process.argv[2];
const m = await importTs('../testing/window/restore-bench-keys.ts');
const script = new URL('dist/slh-keygen.js', pathToFileURL(process.cwd() + '/'));
// The addresses of fallback keys come quicker from the page's own module.
if (existsSync(script)) m.setSlhModuleSource(() => import(script.href));
await m.loadSlhEngine();
const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const kc = m.createKeychain(m.mnemonicToSeed(PHRASE, ''), { network: 'regtest' });
const post = async (op, body) => {
  const res = await fetch(`${node}/devnode/${op}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`devnode ${op}: ${await res.text()}`);
};
for (let i = 0; i < 200; i++) {
  await post('fund', { address: kc.address(i, 0), coins: '1', confirm: false });
  await post('fund', { address: kc.fallbackAddress(i, 0), coins: '1', confirm: false });
}
await post('mine', { blocks: 1 });
