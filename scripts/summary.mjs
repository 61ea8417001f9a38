// Adds up the runners' own summaries into one closing line.
import { readFileSync, existsSync } from 'node:fs';

const dir = process.argv[2];
const read = (f) => (existsSync(`${dir}/${f}`) ? readFileSync(`${dir}/${f}`, 'utf8') : '');
let passed = 0,
  failed = 0,
  skipped = 0;
for (const f of ['ctest.txt', 'ctest-asan.txt']) {
  const m = read(f).match(/(\d+)% tests passed, (\d+) tests failed out of (\d+)/);
  if (m) {
    failed += +m[2];
    passed += +m[3] - +m[2];
  }
}
const fuzz = read('fuzz.txt');
passed += (fuzz.match(/: ok/g) ?? []).length;
failed += (fuzz.match(/: FAILED/g) ?? []).length;
// The terminal colour codes vitest writes are dropped before reading it.
// eslint-disable-next-line no-control-regex
const v = read('vitest.txt').replace(/\x1b\[[0-9;]*m/g, '');
const t = v.match(/^\s*Tests\s+(.*)$/m);
if (t) {
  passed += +(t[1].match(/(\d+) passed/)?.[1] ?? 0);
  failed += +(t[1].match(/(\d+) failed/)?.[1] ?? 0);
  skipped += +(t[1].match(/(\d+) skipped/)?.[1] ?? 0);
}
// Runners that print one "ok N - ..." or "not ok N - ..." line per check:
// the real-window tests, and the steps of the release build and package.
for (const f of ['window.txt', 'release.txt']) {
  const w = read(f);
  passed += (w.match(/^ok /gm) ?? []).length;
  failed += (w.match(/^not ok /gm) ?? []).length;
}
console.log(`total: ${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
