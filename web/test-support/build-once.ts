// Bundles the page once for the whole test run, before any test file starts:
// browser tests in parallel workers then all read the same dist/ instead of
// rebuilding it under each other.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export default function setup() {
  execFileSync(process.execPath, [join(import.meta.dirname, '..', 'build.mjs')], { stdio: 'inherit' });
}
