// Points the confidential driver at the engine module the web build writes
// into dist/, building it first when it is missing.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { setConfModuleSource } from '../src/conf/engine.js';

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));
const script = dist + 'conf-engine.js';

export function useBuiltConfEngine(): void {
  if (!existsSync(script)) {
    execFileSync(fileURLToPath(new URL('../../conf-engine/build-wasm', import.meta.url)), { stdio: 'inherit' });
  }
  setConfModuleSource(() => import(pathToFileURL(script).href) as Promise<{ CONF_WASM_BASE64: string }>);
}
