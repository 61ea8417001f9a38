// The wallet engine in the real web view (WebKitGTK's JavaScriptCore), next
// to the Node figures of wallet.mjs: runs testing/window/wallet-bench.bash
// and the restore against a local regtest node (restore-bench.bash) against
// the release build. Run from web/.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

const filter = process.argv[2];
const names = [
  'wallet.unlock.default_kdf.view',
  'wallet.first_addresses.40.regtest.view',
  'wallet.first_addresses.40.mainnet.view',
  'wallet.restore.fallback.200_used.view',
  'wallet.restore.key.200_used.view',
  'wallet.sync.forced.fallback.200_used.view',
  'wallet.sync.forced.key.200_used.view',
  'wallet.sync.forced.key.200_used.node',
];
const wanted = names.filter((n) => new RegExp(filter ?? '.').test(n));
if (wanted.length === 0) process.exit(0);
const build = process.env.CORVANE_BUILD ?? 'build/release';
if (!existsSync(`../${build}/shell/corvane-wallet-test`)) {
  console.error(`wallet-view: ../${build}/shell/corvane-wallet-test is not built; skipped`);
  process.exit(0);
}
// Each script prints its own lines; a script whose figures are not wanted is not run.
const scripts = [
  ['wallet-bench.bash', names.slice(0, 3)],
  ['restore-bench.bash', names.slice(3)],
];
let out = '';
for (const [script, figures] of scripts) {
  if (!figures.some((n) => wanted.includes(n))) continue;
  try {
    // Absolute: the script re-runs itself from the repository root.
    out += execFileSync('bash', [resolve(`../testing/window/${script}`)], {
      env: { ...process.env, CORVANE_BUILD: build },
      encoding: 'utf8',
      timeout: 600_000,
    });
  } catch (e) {
    console.error(`wallet-view: ${script}: ${e.stdout ?? ''}${e.message}`);
  }
}
for (const line of out.split('\n')) if (wanted.some((n) => line.startsWith(`${n}:`))) console.log(line);
