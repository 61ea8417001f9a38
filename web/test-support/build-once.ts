// Builds the page once for the whole test run, before any test file starts:
// browser tests in parallel workers then all read the same dist/ instead of
// rebuilding it under each other. The wasm modules are built too, every
// run: a module left in dist/ by an earlier build would test old engine code
// against today's scripts.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export default function setup() {
  execFileSync(join(import.meta.dirname, '..', '..', 'scripts', 'build-web'), { stdio: 'inherit' });
}
