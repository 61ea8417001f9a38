// The costly part of SLH-DSA key generation, the root of the top tree, in
// the project's own wasm module (with SIMD where the view has it): a few
// times quicker than the script implementation, which stays the fallback
// until the module has loaded. Only public values leave the module: the
// root, computed from PK.seed and SK.seed, is part of the public key, and
// the module wipes SK.seed once the root is computed.
import { fromBase64 } from './bytes.js';

export interface SlhModules {
  SLH_WASM_SIMD_BASE64: string;
  SLH_WASM_BASE64: string;
}
export type SlhModuleSource = () => Promise<SlhModules>;

interface SlhExports {
  memory: WebAssembly.Memory;
  slh_io(): number;
  slh_root(): void;
}

declare const __SLH_WASM_URL__: string | undefined;

function defaultSource(): Promise<SlhModules> {
  const url = typeof __SLH_WASM_URL__ === 'string' ? __SLH_WASM_URL__ : undefined;
  if (url === undefined) return Promise.reject(new Error('the SLH-DSA module is not available'));
  return import(url) as Promise<SlhModules>;
}

let source: SlhModuleSource = defaultSource;
let engine: SlhExports | null = null;
let loading: Promise<SlhExports> | null = null;

// For hosts that keep the module elsewhere (tests in Node). A module already
// loaded stays.
export function setSlhModuleSource(next: SlhModuleSource): void {
  source = next;
}

function instantiate(bytes: Uint8Array<ArrayBuffer>): SlhExports {
  return new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports as unknown as SlhExports;
}

// Loads the module once; answers whether it is in use. A failed load leaves
// the script implementation in place and may be tried again.
export async function loadSlhEngine(): Promise<boolean> {
  if (engine) return true;
  loading ??= (async () => {
    const mod = await source();
    const simd = fromBase64(mod.SLH_WASM_SIMD_BASE64) as Uint8Array<ArrayBuffer>;
    return instantiate(WebAssembly.validate(simd) ? simd : (fromBase64(mod.SLH_WASM_BASE64) as Uint8Array<ArrayBuffer>));
  })();
  try {
    engine ??= await loading;
    return true;
  } catch {
    return false;
  } finally {
    loading = null;
  }
}

export function isSlhEngineLoaded(): boolean {
  return engine !== null;
}

// Drops the module, for tests of the script path.
export function unloadSlhEngine(): void {
  engine = null;
}

// PK.root of the key pair with these 16-byte seeds, or null while the module
// is not loaded.
export function slhRoot(pkSeed: Uint8Array, skSeed: Uint8Array): Uint8Array | null {
  if (!engine || pkSeed.length !== 16 || skSeed.length !== 16) return null;
  const io = new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 32);
  io.set(pkSeed, 0);
  io.set(skSeed, 16);
  engine.slh_root();
  const root = new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 16).slice();
  io.fill(0);
  return root;
}
