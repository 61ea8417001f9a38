// Desktop program: time from exec to the page's first command reaching
// native code, and the memory (PSS) of the program and its web processes
// once the page has loaded and gone idle. Runs the release build's test
// program under Xvfb with a private session bus.
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { launch, median, sleep, treePssKb } from '../lib/window.mjs';

const filter = new RegExp(process.argv[2] ?? '.');
const wanted = ['shell.first_command', 'shell.pss_idle'].filter((n) => filter.test(n));
const root = resolve(process.cwd(), '..');
const prog = join(root, 'build/release/shell/corvane-wallet-test');
if (wanted.length === 0) process.exit(0);
if (!existsSync(prog)) {
  console.error(`shell benchmark skipped: ${prog} is not built`);
  process.exit(0);
}

async function once(measurePss) {
  const app = await launch(prog);
  const f = await app.wait(/^first-command (\d+) /m);
  const result = f ? { ms: Number(BigInt(f[1]) - app.execNs) / 1e6, pssMb: null } : null;
  if (result && measurePss) {
    await app.wait(/^load-finished /m, 10000);
    await sleep(3000);
    result.pssMb = treePssKb(app.pid) / 1024;
  }
  await app.stop();
  return result;
}

const times = [];
let pss = null;
for (let i = 0; i < 5; i++) {
  const r = await once(i === 0);
  if (!r) continue;
  times.push(r.ms);
  if (r.pssMb !== null) pss = r.pssMb;
}
if (filter.test('shell.first_command') && times.length)
  console.log(`shell.first_command: ${median(times).toFixed(0)} ms`);
if (filter.test('shell.pss_idle') && pss !== null) console.log(`shell.pss_idle: ${pss.toFixed(0)} MB`);
