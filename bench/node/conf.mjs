// The confidential engine's wasm build in Node, the peers of bench/native/conf.cpp:
// one transform, one ring product, one commitment (a full conf_call from JS,
// parameters cached) and one parameter expansion. Run from web/.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
// Built from the sources on every run: a module left over from an earlier
// build would time the engine as it was then.
const dir = mkdtempSync(join(tmpdir(), 'conf-bench-'));
let module;
try {
  execFileSync('conf-engine/build-wasm', [dir, dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  module = readFileSync(join(dir, 'conf-engine-bench.wasm'));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const { instance } = await WebAssembly.instantiate(module, {});
const e = instance.exports;
e.bench_scratch();

const loops = 200;
report('conf.ntt.wasm', (await measure(() => e.bench_ntt(loops))) / loops, filter);
report('conf.mul.wasm', (await measure(() => e.bench_mul(loops / 10))) / (loops / 10), filter);

const name = new TextEncoder().encode('testnet');
const input = new Uint8Array(1 + name.length + 40);
input[0] = name.length;
input.set(name, 1);
input[1 + name.length] = 5;
input.fill(0x42, 1 + name.length + 8);
let out;
const commit = () => {
  input[input.length - 1]++;
  const p = e.conf_alloc(input.length);
  new Uint8Array(e.memory.buffer, p, input.length).set(input);
  const st = e.conf_call(1, p, input.length);
  e.conf_free(p, input.length);
  if (st !== 0) throw new Error(`commit failed ${st}`);
  out = new Uint8Array(e.memory.buffer, e.conf_out_ptr(), e.conf_out_len()).slice();
};
commit();
report('conf.commit.wasm', await measure(commit), filter);
report('conf.expand.wasm', await measure(() => e.bench_expand(1)), filter);
if (out.length !== 7168) throw new Error('bad commitment');

// prove_balance and verify_balance for n inputs and n outputs of 1,000 on
// testnet, as in bench/native/conf.cpp.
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
  for (const x of parts) (out.set(x, o), (o += x.length));
  return out;
};
const proveRngs = 16;
for (const n of [2, 8]) {
  const net = cat(Uint8Array.of(name.length), name);
  const head = cat(net, new Uint8Array(32).fill(0x11), Uint8Array.of(n, n, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const items = [];
  const coins = [];
  for (let k = 0; k < 2 * n; k++) {
    const item = new Uint8Array(40).fill(k);
    item.set([0xe8, 0x03, 0, 0, 0, 0, 0, 0]);
    items.push(item);
    coins.push(run(1, cat(net, item)));
  }
  const proveIn = cat(head, ...items, new Uint8Array(32).fill(0x5a));
  const proof = run(2, proveIn);
  const verifyIn = cat(head, ...coins, proof);
  // The same prover seeds as the native figure: a proof's attempts vary with its seed.
  report(
    `conf.prove.${n}x${n}.wasm`,
    (await measure(() => {
      for (let k = 0; k < proveRngs; k++) {
        proveIn[proveIn.length - 1] = k;
        run(2, proveIn);
      }
    })) / proveRngs,
    filter,
  );
  if (n === 2 && new RegExp(filter ?? '.').test('conf.prove.2x2.median.wasm conf.prove.2x2.p90.wasm')) {
    // The spread of proving times, as bench/native/conf.cpp measures it.
    const times = [];
    for (let i = 0; i < 200; i++) {
      proveIn[proveIn.length - 2] = i;
      const t0 = performance.now();
      run(2, proveIn);
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    report('conf.prove.2x2.median.wasm', times[Math.floor((50 * (times.length - 1)) / 100)], filter);
    report('conf.prove.2x2.p90.wasm', times[Math.floor((90 * (times.length - 1)) / 100)], filter);
  }
  report(
    `conf.verify.${n}x${n}.wasm`,
    await measure(() => {
      if (run(3, verifyIn)[0] !== 1) throw new Error('proof does not verify');
    }),
    filter,
  );
}
