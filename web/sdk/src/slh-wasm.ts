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
declare const __SLH_WORKER_URL__: string | undefined;

function defaultSource(): Promise<SlhModules> {
  const url = typeof __SLH_WASM_URL__ === 'string' ? __SLH_WASM_URL__ : undefined;
  if (url === undefined) return Promise.reject(new Error('the SLH-DSA module is not available'));
  return import(url) as Promise<SlhModules>;
}

let source: SlhModuleSource = defaultSource;
let engine: SlhExports | null = null;
let compiled: WebAssembly.Module | null = null;
let loading: Promise<WebAssembly.Module> | null = null;
// Roots computed ahead by precomputeSlhRoots, by PK.seed: public values only.
const roots = new Map<string, Uint8Array>();
const ROOTS_KEPT = 20_000;

// For hosts that keep the module elsewhere (tests in Node). A module already
// loaded stays.
export function setSlhModuleSource(next: SlhModuleSource): void {
  source = next;
}

function hex(b: Uint8Array): string {
  let out = '';
  for (const x of b) out += x.toString(16).padStart(2, '0');
  return out;
}

// Loads the module once; answers whether it is in use. A failed load leaves
// the script implementation in place and may be tried again.
export async function loadSlhEngine(): Promise<boolean> {
  if (engine) return true;
  loading ??= (async () => {
    const mod = await source();
    const simd = fromBase64(mod.SLH_WASM_SIMD_BASE64) as Uint8Array<ArrayBuffer>;
    return WebAssembly.compile(
      WebAssembly.validate(simd) ? simd : (fromBase64(mod.SLH_WASM_BASE64) as Uint8Array<ArrayBuffer>),
    );
  })();
  try {
    const module = await loading;
    engine ??= (await WebAssembly.instantiate(module, {})).exports as unknown as SlhExports;
    compiled ??= module;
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
  compiled = null;
  roots.clear();
}

// PK.root of the key pair with these 16-byte seeds, or null while the module
// is not loaded.
export function slhRoot(pkSeed: Uint8Array, skSeed: Uint8Array): Uint8Array | null {
  const ahead = roots.get(hex(pkSeed));
  if (ahead) return ahead.slice();
  if (!engine || pkSeed.length !== 16 || skSeed.length !== 16) return null;
  const io = new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 32);
  io.set(pkSeed, 0);
  io.set(skSeed, 16);
  engine.slh_root();
  const root = new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 16).slice();
  io.fill(0);
  return root;
}

// Computes the roots of many key pairs ahead, spread over workers where the
// page can start them (one per core but one, at most eight), so that the key
// generation that follows finds them done. Each pair is PK.seed || SK.seed
// (32 bytes); the caller wipes its copies, the workers wipe theirs. Without
// workers, or when one fails, nothing is computed ahead: key generation then
// computes each root itself.
export async function precomputeSlhRoots(pairs: Uint8Array[]): Promise<void> {
  const url = typeof __SLH_WORKER_URL__ === 'string' ? __SLH_WORKER_URL__ : undefined;
  const todo = pairs.filter((p) => p.length === 32 && !roots.has(hex(p.subarray(0, 16))));
  if (url === undefined || typeof Worker !== 'function' || todo.length < 2 || !(await loadSlhEngine())) return;
  const cores = (globalThis as { navigator?: { hardwareConcurrency?: number } }).navigator?.hardwareConcurrency ?? 2;
  const count = Math.max(1, Math.min(8, cores - 1, Math.ceil(todo.length / 4)));
  const workers: Worker[] = [];
  try {
    for (let w = 0; w < count; w++) {
      const worker = new Worker(url);
      worker.postMessage({ module: compiled });
      workers.push(worker);
    }
    const per = Math.ceil(todo.length / count);
    await Promise.all(
      workers.map(async (worker, w) => {
        const mine = todo.slice(w * per, (w + 1) * per);
        if (mine.length === 0) return;
        const packed = new Uint8Array(mine.length * 32);
        mine.forEach((p, i) => packed.set(p, i * 32));
        const answer = await new Promise<Uint8Array>((resolve, reject) => {
          worker.onmessage = (e: MessageEvent) => {
            const data = e.data as { roots?: Uint8Array; error?: string };
            if (data.roots) resolve(data.roots);
            else reject(new Error(data.error ?? 'SLH-DSA worker failed'));
          };
          worker.onerror = () => reject(new Error('SLH-DSA worker failed'));
          worker.postMessage({ id: w, pairs: packed }, [packed.buffer]);
        });
        if (roots.size + mine.length > ROOTS_KEPT) roots.clear();
        mine.forEach((p, i) => roots.set(hex(p.subarray(0, 16)), answer.slice(i * 16, i * 16 + 16)));
      }),
    );
  } catch {
    // What was computed stays; the rest is derived one by one.
  } finally {
    for (const worker of workers) worker.terminate();
  }
}
