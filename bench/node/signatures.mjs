// ML-DSA-65/87 on @noble/post-quantum, the peers of the native figures. "sign"
// is key generation plus signing, the work a native signature costs (keys are
// regenerated from their seeds for every signature).
import { pathToFileURL } from 'node:url';

import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
const wanted = (name) => new RegExp(filter ?? '.').test(name);
const mod = (p) => import(new URL(`node_modules/${p}`, pathToFileURL(process.cwd() + '/')).href);
const { ml_dsa65, ml_dsa87 } = await mod('@noble/post-quantum/ml-dsa.js');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const digest = new Uint8Array(32);
digest[0] = 0xaa;
digest[1] = 0x55;
const context = new TextEncoder().encode('HGNU-QB-g9');

for (const [name, impl] of [
  ['mldsa65', ml_dsa65],
  ['mldsa87', ml_dsa87],
]) {
  if (wanted(`${name}.keygen.noble`)) report(`${name}.keygen.noble`, await measure(() => impl.keygen(seed)), filter);
  if (wanted(`${name}.sign.noble`))
    report(
      `${name}.sign.noble`,
      await measure(() => impl.sign(digest, impl.keygen(seed).secretKey, { context })),
      filter,
    );
  if (wanted(`${name}.verify.noble`)) {
    const { publicKey, secretKey } = impl.keygen(seed);
    const sig = impl.sign(digest, secretKey, { context });
    if (!impl.verify(sig, digest, publicKey, { context })) throw new Error('noble signature did not verify');
    report(`${name}.verify.noble`, await measure(() => impl.verify(sig, digest, publicKey, { context })), filter);
  }
}
