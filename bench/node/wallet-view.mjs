// The wallet engine in the real web view (WebKitGTK's JavaScriptCore), next
// to the Node figures of wallet.mjs: runs testing/window/wallet-bench.bash
// against the release build. Run from web/.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

const filter = process.argv[2];
const names = [
  'wallet.unlock.default_kdf.view',
  'wallet.first_addresses.40.regtest.view',
  'wallet.first_addresses.40.mainnet.view',
];
const wanted = names.filter((n) => new RegExp(filter ?? '.').test(n));
if (wanted.length === 0) process.exit(0);
const build = process.env.CORVANE_BUILD ?? 'build/release';
if (!existsSync(`../${build}/shell/corvane-wallet-test`)) {
  console.error(`wallet-view: ../${build}/shell/corvane-wallet-test is not built; skipped`);
  process.exit(0);
}
let out = '';
try {
  // Absolute: the script re-runs itself from the repository root.
  out = execFileSync('bash', [resolve('../testing/window/wallet-bench.bash')], {
    env: { ...process.env, CORVANE_BUILD: build },
    encoding: 'utf8',
    timeout: 600_000,
  });
} catch (e) {
  console.error(`wallet-view: ${e.stdout ?? ''}${e.message}`);
  process.exit(0);
}
for (const line of out.split('\n')) if (wanted.some((n) => line.startsWith(`${n}:`))) console.log(line);
