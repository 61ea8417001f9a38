// The page's SLH-DSA workers: each is handed the compiled module once, then
// batches of (PK.seed || SK.seed) pairs, and answers their public roots. The
// seeds it was given are wiped as soon as their roots are computed.
interface SlhExports {
  memory: WebAssembly.Memory;
  slh_io(): number;
  slh_root(): void;
}

let engine: SlhExports | null = null;

const scope = globalThis as unknown as {
  onmessage: ((e: MessageEvent) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

scope.onmessage = (e: MessageEvent) => {
  const msg = e.data as { module?: WebAssembly.Module; pairs?: Uint8Array; id?: number };
  try {
    if (msg.module) {
      engine = new WebAssembly.Instance(msg.module, {}).exports as unknown as SlhExports;
      return;
    }
    const pairs = msg.pairs!;
    if (!engine) throw new Error('no module');
    const roots = new Uint8Array((pairs.length / 32) * 16);
    for (let i = 0; i * 32 < pairs.length; i++) {
      const io = new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 32);
      io.set(pairs.subarray(i * 32, i * 32 + 32));
      engine.slh_root();
      roots.set(new Uint8Array(engine.memory.buffer, engine.slh_io() >>> 0, 16), i * 16);
    }
    pairs.fill(0);
    scope.postMessage({ id: msg.id, roots }, [roots.buffer]);
  } catch (err) {
    msg.pairs?.fill(0);
    scope.postMessage({ id: msg.id, error: String(err) });
  }
};
