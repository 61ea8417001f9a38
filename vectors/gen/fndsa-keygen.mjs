// Generates vectors/gen/fndsa-keygen.json: FN-DSA-512 key pairs of 5,000
// pseudo-random generation seeds, made by @noble/post-quantum's padded
// Falcon-512 key generation (an implementation independent of this project).
// Run from web/:  node ../vectors/gen/fndsa-keygen.mjs [workers]
//
// Generation seed i is the first 32 bytes of SHAKE256("fndsa keygen seed " || i),
// i in decimal. Each case keeps the seed, the SHA3-256 of noble's public key
// (897 bytes, header 09) and the SHA3-256 of noble's secret key (59, then f and
// g at 6 bits, F at 8 bits): a key pair differs in one of them as soon as a
// candidate (f, g) is kept or rejected differently, or (F, G) is another
// solution.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { availableParallelism } from 'node:os';
import { pathToFileURL } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const kSeeds = Number(process.env.FNDSA_KEYGEN_SEEDS ?? 5000);

// Resolve the packages from web/ (the working directory), not from this file.
const fromWeb = createRequire(`${process.cwd()}/`);
const load = (name) => import(pathToFileURL(fromWeb.resolve(name)).href);

if (isMainThread) {
  const workers = Number(process.argv[2] ?? Math.min(6, availableParallelism()));
  const cases = new Array(kSeeds);
  let done = 0;
  await Promise.all(
    Array.from({ length: workers }, (_, w) => new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { w, workers }, cwd: process.cwd() });
      worker.on('message', ({ i, c }) => {
        cases[i] = c;
        if (++done % 500 === 0) console.error(`${done}/${kSeeds}`);
      });
      worker.on('error', reject);
      worker.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`worker exit ${code}`))));
    })),
  );
  const out = {
    about: 'FN-DSA-512 key pairs from @noble/post-quantum 0.8.0 (falcon512padded keygen) for ' +
      `${kSeeds} generation seeds` + ': gen_seed i = first 32 bytes of SHAKE256("fndsa keygen seed " || decimal i); ' +
      'public_key_sha3 and secret_key_sha3 are SHA3-256 of noble\'s encodings',
    cases,
  };
  // One case a line.
  const text = `{\n "about": ${JSON.stringify(out.about)},\n "cases": [\n` +
    cases.map((c) => `  ${JSON.stringify(c)}`).join(',\n') + '\n ]\n}\n';
  writeFileSync(new URL('./fndsa-keygen.json', import.meta.url), text);
} else {
  const { falcon512padded } = await load('@noble/post-quantum/falcon.js');
  const { shake256, sha3_256 } = await load('@noble/hashes/sha3.js');
  const hex = (b) => Buffer.from(b).toString('hex');
  const keygenRaw = falcon512padded.__test.keygenRaw;
  const { w, workers } = workerData;
  for (let i = w; i < kSeeds; i += workers) {
    const gs = shake256(new TextEncoder().encode(`fndsa keygen seed ${i}`), { dkLen: 32 });
    const { publicKey, secretKey } = keygenRaw(gs);
    parentPort.postMessage({
      i,
      c: { gen_seed: hex(gs), public_key_sha3: hex(sha3_256(publicKey)), secret_key_sha3: hex(sha3_256(secretKey)) },
    });
  }
}
