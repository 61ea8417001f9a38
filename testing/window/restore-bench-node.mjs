// The Node peer of the restore benchmark's sync in the view, against the same
// local regtest node (argv[2]): the benchmark phrase restored with "key"
// addresses and synced, then synced again forced, timed. Prints one
// "name: value ms" line. Run from web/.
import { importTs } from '../../bench/lib/bundle.mjs';
import { memoryStore } from '../../bench/lib/memory.mjs';

const node = process.argv[2];
const m = await importTs('../testing/window/restore-bench-keys.ts');
const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const w = await m.Wallet.open({ storage: memoryStore(), secureStorage: memoryStore(), kdf: { N: 16 }, minN: 16 });
await w.createVault({ password: 'benchmark password', mnemonic: PHRASE, network: 'regtest' });
await w.setNodeUrl('regtest', node, { verify: false });
if (w.addressKind !== 'key') await w.setAddressKind('key');
await w.sync();
const t0 = performance.now();
const result = await w.sync({ force: true });
const ms = performance.now() - t0;
const native = result.balances.find((b) => /^0+$/.test(b.asset));
if (!native || native.total !== 20_000_000_000n)
  throw new Error(`synced ${native ? native.total : 0} base units, not 200 CRVN`);
console.log(`wallet.sync.forced.key.200_used.node: ${ms.toFixed(0)} ms`);
w.lock();
