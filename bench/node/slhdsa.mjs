// SLH-DSA-SHA2-128s on @noble/post-quantum, the peers of the native figures:
// keygen through the wallet's seed expansion, signing as keyFromSeed + sign
// (noble is slow here, so only a few runs), and verification; and key
// generation in the page's own wasm module.
import { existsSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
const wanted = (name) => new RegExp(filter ?? '.').test(name);
const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { slh_dsa_sha2_128s: slh } = await mod('@noble/post-quantum/slh-dsa.js');
const { shake256 } = await mod('@noble/hashes/sha3.js');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const digest = new Uint8Array(32);
digest[0] = 0xaa;
digest[1] = 0x55;
const context = new TextEncoder().encode('HGNU-QB-g9');
const domain = new TextEncoder().encode('CRVN-SLH-DSA/keygen');
const keygen = () => slh.keygen(shake256(new Uint8Array([...domain, ...seed]), { dkLen: 48 }));

if (wanted('slhdsa128s.keygen.noble'))
  report('slhdsa128s.keygen.noble', await measure(keygen, { minMs: 500, minRuns: 3 }), filter);
// The page's own module (dist/slh-keygen.js, SIMD build), the same expansion first.
const slhScript = new URL('dist/slh-keygen.js', pathToFileURL(process.cwd() + '/'));
if (wanted('slhdsa128s.keygen.wasm') && existsSync(slhScript)) {
  const { SLH_WASM_SIMD_BASE64 } = await import(slhScript.href);
  const e = new WebAssembly.Instance(new WebAssembly.Module(Buffer.from(SLH_WASM_SIMD_BASE64, 'base64')), {}).exports;
  const wasmKeygen = () => {
    const s = shake256(new Uint8Array([...domain, ...seed]), { dkLen: 48 });
    const io = new Uint8Array(e.memory.buffer, e.slh_io(), 32);
    io.set(s.subarray(32, 48), 0);
    io.set(s.subarray(0, 16), 16);
    e.slh_root();
  };
  report('slhdsa128s.keygen.wasm', await measure(wasmKeygen, { minMs: 500, minRuns: 3 }), filter);
}
if (wanted('slhdsa128s.sign.noble'))
  report(
    'slhdsa128s.sign.noble',
    await measure(() => slh.sign(digest, keygen().secretKey, { context }), { minMs: 0, minRuns: 3 }),
    filter,
  );
if (wanted('slhdsa128s.verify.noble')) {
  const { publicKey, secretKey } = keygen();
  const sig = slh.sign(digest, secretKey, { context });
  report('slhdsa128s.verify.noble', await measure(() => slh.verify(sig, digest, publicKey, { context })), filter);
}
