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
  failAll();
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

// ---- the workers
//
// Roots are computed ahead by a pool of workers (one per core the page
// reports, at most eight), each handed the compiled module once and then one
// key pair at a time, so that every worker stays busy whatever the size of the
// batches. The pool lives while work is queued or a holder keeps it (a sync
// that derives window after window), and is gone as soon as neither is left:
// no worker stays alive once the work is done.

// When a job is wanted: now, ahead (later: behind every job wanted now), or
// last (behind every other job). Jobs wanted ahead or last are dropped when
// the pool is released before a worker starts them.
const NOW = 0;
const AHEAD = 1;
const LAST = 2;
type Rank = typeof NOW | typeof AHEAD | typeof LAST;

interface Job {
  key: string;
  pair: Uint8Array; // emptied once handed to a worker
  rank: Rank;
  done: Promise<void>;
  settle(): void;
}

interface Slot {
  worker: Worker;
  job: Job | null;
}

const jobs = new Map<string, Job>(); // queued or running, by PK.seed
const queue: Job[] = []; // not started, by rank, then in the order asked
let pool: Slot[] = [];
let holds = 0;
const EMPTY = new Uint8Array(0);

function workerUrl(): string | undefined {
  const url = typeof __SLH_WORKER_URL__ === 'string' ? __SLH_WORKER_URL__ : undefined;
  return url !== undefined && typeof Worker === 'function' ? url : undefined;
}

function poolSize(): number {
  const cores = (globalThis as { navigator?: { hardwareConcurrency?: number } }).navigator?.hardwareConcurrency;
  // The page thread mostly waits while the workers run, so it takes no core of its own.
  return Math.max(1, Math.min(8, cores ?? 2));
}

function finish(job: Job): void {
  job.pair.fill(0);
  job.pair = EMPTY;
  jobs.delete(job.key);
  job.settle();
}

// A worker that fails stops the pool: every job left is settled without a
// root, and key generation computes those itself.
function failAll(): void {
  const left = [...jobs.values()];
  queue.length = 0;
  stopPool();
  for (const job of left) finish(job);
}

function stopPool(): void {
  for (const slot of pool) slot.worker.terminate();
  pool = [];
}

function startWorker(url: string): Slot | null {
  if (!compiled) return null;
  const slot: Slot = { worker: new Worker(url), job: null };
  slot.worker.onmessage = (e: MessageEvent) => {
    const data = e.data as { roots?: Uint8Array; error?: string };
    const job = slot.job;
    slot.job = null;
    if (!job) return;
    if (!data.roots || data.roots.length !== 16) {
      finish(job);
      failAll();
      return;
    }
    if (roots.size >= ROOTS_KEPT) roots.clear();
    roots.set(job.key, data.roots);
    finish(job);
    pump();
  };
  slot.worker.onerror = () => failAll();
  slot.worker.postMessage({ module: compiled });
  pool.push(slot);
  return slot;
}

// Hands queued jobs to idle workers, starting workers up to the pool's size;
// stops the pool once nothing is queued, running or held.
function pump(): void {
  const url = workerUrl();
  while (queue.length > 0 && url !== undefined) {
    const slot = pool.find((s) => s.job === null) ?? (pool.length < poolSize() ? startWorker(url) : null);
    if (!slot) break;
    const job = queue.shift()!;
    slot.job = job;
    const pair = job.pair;
    job.pair = EMPTY;
    // Transferred: this thread keeps no copy of the seeds.
    slot.worker.postMessage({ id: 0, pairs: pair }, [pair.buffer]);
  }
  if (queue.length === 0 && holds === 0 && pool.every((s) => s.job === null)) stopPool();
}

function enqueue(job: Job): void {
  const after = queue.findIndex((j) => j.rank > job.rank);
  if (after < 0) queue.push(job);
  else queue.splice(after, 0, job);
}

// Drops a job no worker has started that is not wanted now; its waiters get no root.
function drop(job: Job): void {
  if (job.rank === NOW || job.pair.length === 0) return;
  const at = queue.indexOf(job);
  if (at >= 0) queue.splice(at, 1);
  finish(job);
}

// Keeps the pool alive between batches until the returned function is
// called; then the jobs queued ahead that no worker has started are dropped.
export function holdSlhWorkers(): () => void {
  holds++;
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    holds--;
    if (holds > 0) return;
    for (const job of queue.filter((j) => j.rank !== NOW)) drop(job);
    pump();
  };
}

// Whether precomputeSlhRoots can run here at all (the page can start workers).
export function canPrecomputeSlhRoots(): boolean {
  return workerUrl() !== undefined;
}

// The number of workers alive, for tests.
export function slhWorkerCount(): number {
  return pool.length;
}

// Computes the roots of many key pairs ahead on the pool, so that the key
// generation that follows finds them done. Each pair is PK.seed || SK.seed
// (32 bytes), copied before this returns; the caller wipes its own, the
// workers wipe theirs. With `ahead`, the pairs are wanted later: they wait
// behind every pair wanted now; with `last`, behind every other pair as well.
// Either is dropped if no worker has started it when the pool is released or
// `signal` aborts (once a scan knows it will not need them). Without workers,
// or when one fails, nothing is computed ahead: key generation then computes
// each root itself.
export async function precomputeSlhRoots(
  pairs: Uint8Array[],
  options: { ahead?: boolean; last?: boolean; signal?: AbortSignal } = {},
): Promise<void> {
  const rank: Rank = options.last === true ? LAST : options.ahead === true ? AHEAD : NOW;
  if (workerUrl() === undefined || options.signal?.aborted) return;
  const fresh: Uint8Array[] = [];
  const waits: Promise<void>[] = [];
  const mine: Job[] = [];
  for (const p of pairs) {
    if (p.length !== 32) continue;
    const key = hex(p.subarray(0, 16));
    if (roots.has(key)) continue;
    const job = jobs.get(key);
    if (!job) {
      fresh.push(p.slice());
      continue;
    }
    if (rank < job.rank && job.pair.length > 0) {
      // Queued for later but wanted sooner: it moves up.
      queue.splice(queue.indexOf(job), 1);
      job.rank = rank;
      enqueue(job);
    }
    if (job.rank !== NOW) mine.push(job);
    waits.push(job.done);
  }
  // One key alone is quicker where it is needed than a worker started for it.
  if (
    fresh.length + waits.length === 0 ||
    (fresh.length < 2 && pool.length === 0 && waits.length === 0 && rank === NOW)
  ) {
    for (const p of fresh) p.fill(0);
    return;
  }
  if (!(await loadSlhEngine())) {
    for (const p of fresh) p.fill(0);
    await Promise.all(waits);
    return;
  }
  for (const pair of fresh) {
    const key = hex(pair.subarray(0, 16));
    const known = jobs.get(key);
    if (roots.has(key) || known) {
      pair.fill(0);
      if (known) waits.push(known.done);
      continue;
    }
    let settle!: () => void;
    const done = new Promise<void>((resolve) => (settle = resolve));
    const job: Job = { key, pair, rank, done, settle };
    jobs.set(key, job);
    enqueue(job);
    if (rank !== NOW) mine.push(job);
    waits.push(done);
  }
  if (options.signal && mine.length > 0) {
    const signal = options.signal;
    const onAbort = () => {
      for (const job of mine) drop(job);
      pump();
    };
    if (signal.aborted) onAbort();
    else {
      signal.addEventListener('abort', onAbort, { once: true });
      void Promise.all(waits).then(() => signal.removeEventListener('abort', onAbort));
    }
  }
  pump();
  await Promise.all(waits);
}
