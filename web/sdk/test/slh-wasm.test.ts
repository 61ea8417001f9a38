// The page's SLH-DSA module against an independent implementation: the same
// public key for the same seed, in both of its builds, and signatures that
// verify from the key the module completed.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { afterAll, describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { keyFromSeed, verifySignature } from '../src/sign.js';
import {
  isSlhEngineLoaded,
  loadSlhEngine,
  setSlhModuleSource,
  slhRoot,
  unloadSlhEngine,
  type SlhModules,
} from '../src/slh-wasm.js';

const script = fileURLToPath(new URL('../../dist/slh-keygen.js', import.meta.url));
async function modules(): Promise<SlhModules> {
  if (!existsSync(script)) {
    execFileSync(fileURLToPath(new URL('../../../core/wasm/build-wasm', import.meta.url)), { stdio: 'inherit' });
  }
  return (await import(pathToFileURL(script).href)) as SlhModules;
}

afterAll(() => unloadSlhEngine());

describe('the SLH-DSA wasm module', () => {
  // Seeds as the keychain hands them: SK.seed || SK.prf || PK.seed.
  const seeds = Array.from({ length: 4 }, () => new Uint8Array(randomBytes(48)));

  it.each([
    ['with SIMD', (m: SlhModules) => m],
    ['without SIMD', (m: SlhModules) => ({ ...m, SLH_WASM_SIMD_BASE64: m.SLH_WASM_BASE64 })],
  ])('%s: the root of every seed is the independent implementation’s', async (_, pick) => {
    unloadSlhEngine();
    const m = pick(await modules());
    setSlhModuleSource(async () => m);
    expect(await loadSlhEngine()).toBe(true);
    for (const s of seeds) {
      const root = slhRoot(s.subarray(32, 48), s.subarray(0, 16));
      expect(toHex(root!)).toBe(toHex(slh_dsa_sha2_128s.keygen(s.slice()).publicKey.subarray(16)));
    }
  });

  it('keyFromSeed gives the same key with or without the module, and its signatures verify', async () => {
    setSlhModuleSource(modules);
    expect(await loadSlhEngine()).toBe(true);
    const seed = new Uint8Array(randomBytes(32));
    const withModule = keyFromSeed(seed, { scheme: 16 });
    const msg = new Uint8Array([1, 2, 3]);
    const sig = withModule.sign(msg);
    unloadSlhEngine();
    const scriptOnly = keyFromSeed(seed, { scheme: 16 });
    expect(toHex(withModule.publicKeyBytes)).toBe(toHex(scriptOnly.publicKeyBytes));
    // Signing is hedged, so the two signatures differ; each verifies under the other key.
    expect(verifySignature(scriptOnly.publicKey, sig, msg)).toBe(true);
    expect(verifySignature(withModule.publicKey, scriptOnly.sign(msg), msg)).toBe(true);
  });

  it('a module that cannot load leaves the script implementation in place', async () => {
    unloadSlhEngine();
    setSlhModuleSource(async () => ({ SLH_WASM_SIMD_BASE64: btoa('\0asm junk'), SLH_WASM_BASE64: btoa('junk') }));
    expect(await loadSlhEngine()).toBe(false);
    expect(isSlhEngineLoaded()).toBe(false);
    expect(slhRoot(new Uint8Array(16), new Uint8Array(16))).toBeNull();
    expect(keyFromSeed(new Uint8Array(32), { scheme: 16 }).publicKey.raw.length).toBe(32);
  });
});
