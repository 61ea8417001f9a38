// A private payment of two hidden inputs and two hidden outputs, from
// planning to broadcast, against the in-process confidential node (the
// proofs are checked there too, outside the timing). The bare balance proof
// of the same shape is measured in the same run. Run from web/.
import { existsSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { importTs } from '../lib/bundle.mjs';
import { measure, report } from '../lib/timing.mjs';
import { memoryStore } from '../lib/memory.mjs';

const filter = process.argv[2];
const names = ['wallet.private.send_2in_2out.plan_to_broadcast.web', 'conf.prove_2in_2out.web'];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);
const engine = fileURLToPath(new URL('../../web/dist/conf-engine.js', import.meta.url));
if (!existsSync(engine)) {
  console.error('private-pay: web/dist/conf-engine.js is not built (scripts/build-web); skipped');
  process.exit(0);
}
const m = await importTs('../bench/node/private-pay-entry.ts');
m.setConfModuleSource(() => import(pathToFileURL(engine).href));

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const OTHER =
  'legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth title';
const fast = { kdf: { N: 16 }, minN: 16, gapLimit: 5 };

const node = new m.ConfNode('regtest');
const open = async (phrase) => {
  const w = await m.Wallet.open({ storage: memoryStore(), secureStorage: memoryStore(), fetch: node.fetch, ...fast });
  await w.createVault({ password: 'benchmark password', mnemonic: phrase, network: 'regtest' });
  return w;
};
const alice = await open(PHRASE);
const bob = await open(OTHER);
for (let i = 0; i < 12; i++) node.fund(m.addressToLock(alice.receiveAddress(), 'regtest'), 50_000_000n);
const ticket = await alice.prepareConfidentialTicket();
await alice.confirmConfidential(ticket.id);
node.mine();
const to = bob.confidentialReceive().uri;

const times = [];
for (let round = 0; round < 5; round++) {
  // Two fresh hidden coins of 1,000,000 each; the payment needs both.
  for (let k = 0; k < 2; k++) {
    const s = await alice.prepareConfidential({ mode: 'shield', amount: 1_000_000n });
    await alice.confirmConfidential(s.id);
    node.mine();
  }
  await alice.sync({ force: true });
  const t0 = performance.now();
  const p = await alice.prepareConfidential({ mode: 'send', amount: 1_500_000n, to });
  await alice.confirmConfidential(p.id);
  times.push(performance.now() - t0);
  const shape = p.confidential;
  if (shape.hiddenInputs !== 2) throw new Error(`expected 2 hidden inputs, got ${shape.hiddenInputs}`);
  node.mine();
  // The change coin is spent in a later round's payment only by chance; fold it away.
  const rest = (await alice.hiddenBalance()).balance;
  if (rest > 0n) {
    const u = await alice.prepareConfidential({ mode: 'unshield', amount: rest, to: alice.receiveAddress() });
    await alice.confirmConfidential(u.id);
    node.mine();
  }
}
times.sort((a, b) => a - b);
report('wallet.private.send_2in_2out.plan_to_broadcast.web', times[times.length >> 1], filter);

const statement = new Uint8Array(32).fill(1);
const c = (amount, b) => ({ amount, seed: new Uint8Array(32).fill(b) });
report(
  'conf.prove_2in_2out.web',
  await measure(
    () => m.confProve('regtest', statement, [c(3n, 1), c(4n, 2)], [c(5n, 3), c(2n, 4)], 0n, new Uint8Array(32).fill(9)),
    { minRuns: 5 },
  ),
  filter,
);
alice.lock();
bob.lock();
