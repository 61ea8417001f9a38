// Writes the seed corpus of the conf_call fuzz target (testing/corpus/conf_call):
// one valid call of every method on "testnet" and "regtest", proofs
// included, each file the method byte followed by the input. Run from web/:
//   node conf-engine/test/write-corpus.mjs
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../../', import.meta.url));
const dir = root + 'testing/corpus/conf_call/';
const { instance } = await WebAssembly.instantiate(readFileSync(root + 'web/dist/conf-engine.wasm'), {});
const e = instance.exports;
const run = (method, bytes) => {
  const p = e.conf_alloc(bytes.length) >>> 0;
  new Uint8Array(e.memory.buffer, p, bytes.length).set(bytes);
  const st = e.conf_call(method, p, bytes.length);
  e.conf_free(p, bytes.length);
  if (st !== 0) throw new Error(`method ${method} failed ${st}`);
  return new Uint8Array(e.memory.buffer, e.conf_out_ptr() >>> 0, e.conf_out_len() >>> 0).slice();
};
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, x) => n + x.length, 0));
  let o = 0;
  for (const x of parts) {
    out.set(x, o);
    o += x.length;
  }
  return out;
};
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
  return b;
};
const seed = (k) => new Uint8Array(32).map((_, i) => (k * 37 + i) & 255);
mkdirSync(dir, { recursive: true });
const save = (name, method, input) => {
  run(method, input);
  writeFileSync(dir + name, cat(Uint8Array.of(method), input));
};

for (const name of ['testnet', 'regtest']) {
  const net = cat(Uint8Array.of(name.length), new TextEncoder().encode(name));
  const stmt = new Uint8Array(32).fill(0x33);
  save(`${name}-commit`, 1, cat(net, u64(5), seed(1)));
  // (inputs, outputs, negative, |delta|)
  for (const [ins, outs, neg, mag] of [
    [[5], [5], false, 0],
    [[], [4, 6], true, 10],
    [[9, 1], [7], false, 3],
  ]) {
    const shape = cat(Uint8Array.of(ins.length, outs.length, neg ? 1 : 0), u64(mag));
    const items = [...ins, ...outs].map((a, k) => cat(u64(a), seed(k)));
    const tag = `${ins.length}in-${outs.length}out`;
    const proveIn = cat(net, stmt, shape, ...items, new Uint8Array(32).fill(9));
    save(`${name}-prove-${tag}`, 2, proveIn);
    const proof = run(2, proveIn);
    const coins = items.map((it) => run(1, cat(net, it)));
    save(`${name}-verify-${tag}`, 3, cat(net, stmt, shape, ...coins, proof));
    save(`${name}-size-${tag}`, 4, shape);
  }
  const coin = run(1, cat(net, u64(3), seed(2)));
  const shares = run(5, cat(seed(2), seed(3)));
  save(`${name}-check-vote`, 8, cat(net, coin, run(6, shares), u64(1)));
}
save('vote-shares', 5, cat(seed(2), seed(3)));
save('combine-shares', 6, run(5, cat(seed(2), seed(3))));
const net = cat(Uint8Array.of(7), new TextEncoder().encode('testnet'));
save('combine-coins', 7, cat(run(1, cat(net, u64(3), seed(1))), run(1, cat(net, u64(1), seed(2)))));
