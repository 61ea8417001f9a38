// Instantiates the confidential engine's wasm module with no imports and calls
// its methods through the exports. Kept small so that the protocol library's
// driver can build on it.

// The script module that carries the wasm module as base64 text, as the
// engine's build writes it into dist/; it exports CONF_WASM_BASE64. The page
// build embeds a copy under a content-derived name (assets/confWasm-*.js)
// that is fetched only when needed.
export const CONF_WASM_SCRIPT = 'conf-engine.js';

export interface ConfExports {
  memory: WebAssembly.Memory;
  conf_alloc(len: number): number;
  conf_free(ptr: number, len: number): void;
  conf_call(method: number, ptr: number, len: number): number;
  conf_out_ptr(): number;
  conf_out_len(): number;
}

export interface ConfResult {
  status: number;
  output: Uint8Array | null;
}

// Makes a fresh instance of the module, for the first call and after a trap.
export type ConfInstantiate = () => ConfExports;

export class ConfEngine {
  private current: ConfExports | null;

  // `instantiate` is used when the instance in use has trapped: a trap leaves
  // it marked busy mid-call, and it has no state worth keeping beyond its
  // caches, so the next call gets a fresh one.
  constructor(
    exports: ConfExports,
    private readonly instantiate?: ConfInstantiate,
  ) {
    this.current = exports;
  }

  get exports(): ConfExports {
    if (this.current === null) {
      if (this.instantiate === undefined) throw new Error('confidential engine instance trapped');
      this.current = this.instantiate();
    }
    return this.current;
  }

  // One call: copy the input in, run, free, and copy the output out before
  // anything else can touch the engine. Views of memory are taken after the
  // call, since the engine may have grown it. Pointers and lengths are read
  // unsigned: past 2 GiB of heap they have the top bit set.
  callRaw(method: number, input: Uint8Array): ConfResult {
    const e = this.exports;
    try {
      const ptr = e.conf_alloc(input.length) >>> 0;
      let status: number;
      try {
        new Uint8Array(e.memory.buffer, ptr, input.length).set(input);
        status = e.conf_call(method, ptr, input.length);
      } finally {
        e.conf_free(ptr, input.length);
      }
      if (status !== 0) return { status, output: null };
      const out = new Uint8Array(e.memory.buffer, e.conf_out_ptr() >>> 0, e.conf_out_len() >>> 0).slice();
      return { status, output: out };
    } catch (err) {
      if (err instanceof WebAssembly.RuntimeError) this.current = null;
      throw err;
    }
  }

  call(method: number, input: Uint8Array): Uint8Array {
    const r = this.callRaw(method, input);
    if (r.output === null) throw new Error(`confidential engine error ${r.status}`);
    return r.output;
  }
}

export function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function instantiateConfEngine(wasm: Uint8Array<ArrayBuffer>): Promise<ConfEngine> {
  const module = await WebAssembly.compile(wasm);
  const instance = await WebAssembly.instantiate(module, {});
  const fresh = () => new WebAssembly.Instance(module, {}).exports as unknown as ConfExports;
  return new ConfEngine(instance.exports as unknown as ConfExports, fresh);
}

export async function confEngineFromBase64(text: string): Promise<ConfEngine> {
  return instantiateConfEngine(base64Bytes(text));
}
