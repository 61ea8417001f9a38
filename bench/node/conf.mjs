// The confidential engine's wasm build in Node, the peers of bench/native/conf.cpp:
// one transform, one ring product, one commitment (a full conf_call from JS,
// parameters cached) and one parameter expansion. Run from web/.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
const path = '../build/wasm/conf-engine-bench.wasm';
if (!existsSync(path)) execFileSync('conf-engine/build-wasm', { stdio: ['ignore', 'ignore', 'inherit'] });
const { instance } = await WebAssembly.instantiate(readFileSync(path), {});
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
