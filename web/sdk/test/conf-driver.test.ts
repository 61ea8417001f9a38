import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import {
  confCall,
  confCommit,
  confProofSize,
  groupDeltas,
  isConfEngineLoaded,
  loadConfEngine,
  networkNameField,
  poolLock,
  proofShapeField,
  setConfModuleSource,
  ticketLock,
  type ConfidentialPlan,
} from '../src/conf/index.js';
import { pubkeyHashLock } from '../src/lock.js';
import { NATIVE_ASSET } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

// Runs in its own module instance: nothing is loaded when it starts.
describe('engine driver', () => {
  it('leaves nothing loaded after a failed load and tries again on the next call', async () => {
    let calls = 0;
    setConfModuleSource(async () => {
      calls++;
      throw new Error('offline');
    });
    await expect(confCall(4, proofShapeField(1, 1))).rejects.toThrow('offline');
    expect(isConfEngineLoaded()).toBe(false);
    setConfModuleSource(async () => ({ CONF_WASM_BASE64: 'not base64!' }));
    await expect(loadConfEngine()).rejects.toThrow('invalid base64');
    setConfModuleSource(async () => ({ CONF_WASM_BASE64: btoa('\0asm junk') }));
    await expect(loadConfEngine()).rejects.toThrow();
    expect(isConfEngineLoaded()).toBe(false);
    expect(calls).toBe(1);

    useBuiltConfEngine();
    // Two first calls at once share one load.
    const [a, b] = await Promise.all([confProofSize(1, 1), confProofSize(1, 2, -5n)]);
    expect(isConfEngineLoaded()).toBe(true);
    expect(a).toBeGreaterThan(15_393);
    expect(b).toBeGreaterThan(a);
    // Once loaded, another source does not replace the engine.
    setConfModuleSource(async () => {
      throw new Error('not asked');
    });
    expect(await confProofSize(1, 1)).toBe(a);
  });

  it('turns a failure status into an error', async () => {
    useBuiltConfEngine();
    await expect(confCall(9, new Uint8Array())).rejects.toThrow('confidential engine error -1');
    await expect(confProofSize(9, 1)).rejects.toThrow('confidential engine error -2');
    // The output of the failed call never shows: the next one is whole.
    expect((await confCommit('regtest', 5n, new Uint8Array(32))).length).toBe(7168);
  });

  it('lays out the network and shape fields', () => {
    expect(toHex(networkNameField('regtest'))).toBe('07' + toHex(new TextEncoder().encode('regtest')));
    expect(toHex(proofShapeField(2, 3, -10n))).toBe('020301' + '0a00000000000000');
    expect(toHex(proofShapeField(1, 0, 2n ** 64n - 1n))).toBe('010000' + 'ff'.repeat(8));
    expect(() => proofShapeField(1, 1, 2n ** 64n)).toThrow('delta');
    // The engine's own module is the one the build wrote.
    const script = readFileSync(fileURLToPath(new URL('../../dist/conf-engine.js', import.meta.url)), 'utf8');
    expect(script.startsWith('export const CONF_WASM_BASE64 = "')).toBe(true);
  });
});

describe('group deltas', () => {
  const other = new Uint8Array(32).fill(7);
  const plan = (groups: ConfidentialPlan['groups']): ConfidentialPlan => ({
    publicInputs: [
      { outpoint: { txid: new Uint8Array(32), vout: 0 }, out: { asset: NATIVE_ASSET, amount: 500n, lock: poolLock() } },
      {
        outpoint: { txid: new Uint8Array(32), vout: 1 },
        out: { asset: NATIVE_ASSET, amount: 900n, lock: ticketLock(key(1)) },
      },
      { outpoint: { txid: new Uint8Array(32), vout: 2 }, out: { asset: other, amount: 40n, lock: poolLock() } },
    ],
    publicOutputs: [
      { asset: NATIVE_ASSET, amount: 120n, lock: poolLock() },
      { asset: other, amount: 100n, lock: poolLock() },
      { asset: NATIVE_ASSET, amount: 900n, lock: pubkeyHashLock(key(1)) },
    ],
    hiddenInputs: [],
    hiddenOutputs: [],
    groups,
  });
  it('gives an asset its whole delta in its first group only', () => {
    const g = (asset: Uint8Array) => ({ asset, inputs: [], outputs: [] });
    expect(groupDeltas(plan([g(NATIVE_ASSET), g(other), g(NATIVE_ASSET)]))).toEqual([380n, -60n, 0n]);
    expect(groupDeltas(plan([g(new Uint8Array(32).fill(9))]))).toEqual([0n]);
  });
});
