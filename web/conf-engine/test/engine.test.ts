import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { beforeAll, describe, expect, it } from 'vitest';
import { toHex, fromHex } from '../../sdk/src/bytes.js';
import { loadVectors } from '../../test-support/vectors.js';
import { CONF_WASM_SCRIPT, ConfEngine, type ConfExports, confEngineFromBase64 } from '../loader.js';

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));
const wasmPath = dist + 'conf-engine.wasm';

interface Part {
  hex?: string;
  name?: string;
  u64?: string;
  zeros?: number;
  out?: string;
  from?: number;
  to?: number;
}
interface Case {
  name: string;
  method: number;
  parts: Part[];
  status: number;
  out_len?: number;
  out?: string;
  out_sha3?: string;
}

let engine: ConfEngine;
let wasm: Uint8Array<ArrayBuffer>;

beforeAll(async () => {
  if (!existsSync(wasmPath) || !existsSync(dist + CONF_WASM_SCRIPT)) {
    execFileSync(fileURLToPath(new URL('../build-wasm', import.meta.url)), { stdio: 'inherit' });
  }
  wasm = new Uint8Array(readFileSync(wasmPath));
  const mod = (await import(pathToFileURL(dist + CONF_WASM_SCRIPT).href)) as { CONF_WASM_BASE64: string };
  engine = await confEngineFromBase64(mod.CONF_WASM_BASE64);
});

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

function partBytes(p: Part, outputs: Map<string, Uint8Array>): Uint8Array {
  if (p.hex !== undefined) return fromHex(p.hex);
  if (p.name !== undefined) {
    const n = new TextEncoder().encode(p.name);
    return concat([Uint8Array.of(n.length), n]);
  }
  if (p.u64 !== undefined) {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt(p.u64), true);
    return b;
  }
  if (p.zeros !== undefined) return new Uint8Array(p.zeros);
  const o = outputs.get(p.out!)!;
  return o.subarray(p.from ?? 0, p.to ?? o.length);
}

describe('confidential engine module', () => {
  it('is the module its script carries, imports nothing and exports the interface', () => {
    const mod = new WebAssembly.Module(wasm);
    expect(WebAssembly.Module.imports(mod)).toEqual([]);
    const names = WebAssembly.Module.exports(mod)
      .map((e) => e.name)
      .sort();
    expect(names).toEqual(
      [
        '__data_end',
        '__heap_base',
        'conf_alloc',
        'conf_call',
        'conf_free',
        'conf_out_len',
        'conf_out_ptr',
        'memory',
      ].sort(),
    );
    const fresh = new WebAssembly.Instance(mod, {});
    expect((fresh.exports.memory as WebAssembly.Memory).buffer.byteLength).toBe(17 * 65536);
  });

  it('gives the bytes of the shared vectors', () => {
    const outputs = new Map<string, Uint8Array>();
    const e = engine.exports;
    for (const c of loadVectors<Case>('conf.json').cases) {
      const input = concat(c.parts.map((p) => partBytes(p, outputs)));
      const before = [e.conf_out_ptr(), e.conf_out_len()];
      const r = engine.callRaw(c.method, input);
      expect(r.status, c.name).toBe(c.status);
      if (r.output === null) {
        expect([e.conf_out_ptr(), e.conf_out_len()], c.name).toEqual(before);
        continue;
      }
      expect(r.output.length, c.name).toBe(c.out_len);
      if (c.out !== undefined) expect(toHex(r.output), c.name).toBe(c.out);
      else expect(toHex(sha3_256(r.output)), c.name).toBe(c.out_sha3);
      outputs.set(c.name, r.output);
    }
  });

  it('answers a status, never a trap, for arbitrary input', () => {
    let x = 12345;
    const next = () => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0), x >>> 8);
    const sizes = [0, 1, 11, 40, 64, 1024, 7168, 7169, 15360, 22600];
    for (let i = 0; i < 60; i++) {
      const method = i % 10;
      const input = new Uint8Array(sizes[next() % sizes.length]!);
      for (let k = 0; k < input.length; k++) input[k] = next() & 255;
      if (input.length > 0 && next() % 2 === 0) input[0] = next() % 12;
      const { status } = engine.callRaw(method, input);
      expect([0, -1, -2, -5]).toContain(status);
    }
  });

  it('grows its memory for a large input and stays usable', () => {
    const share = new Uint8Array(15360);
    share[0] = 1;
    const many = new Uint8Array(15360 * 120);
    for (let k = 0; k < 120; k++) many.set(share, k * 15360);
    const before = engine.exports.memory.buffer.byteLength;
    const sum = engine.call(6, many);
    expect(engine.exports.memory.buffer.byteLength).toBeGreaterThan(before);
    expect(sum[0]).toBe(120);
    expect(sum.subarray(1).every((b) => b === 0)).toBe(true);
    expect(() => engine.call(0, new Uint8Array(0))).toThrow('confidential engine error -1');
  });
});

interface ProofDigest {
  input: string;
  len: number;
  sha3: string;
}

describe('balance proofs in the module', () => {
  it('are byte for byte the proofs of the native build', () => {
    const digests = JSON.parse(
      readFileSync(fileURLToPath(new URL('./proof-digests.json', import.meta.url)), 'utf8'),
    ) as ProofDigest[];
    for (const d of digests) {
      const proof = engine.call(2, fromHex(d.input));
      expect(proof.length).toBe(d.len);
      expect(toHex(sha3_256(proof))).toBe(d.sha3);
    }
  });

  it('verify against the coins they were made for and no others', () => {
    const input = fromHex(
      (
        JSON.parse(
          readFileSync(fileURLToPath(new URL('./proof-digests.json', import.meta.url)), 'utf8'),
        ) as ProofDigest[]
      )[0]!.input,
    );
    // testnet, statement, shape (1, 1, 0), then amount and seed of each coin.
    const headLen = 1 + 7 + 32 + 11;
    const head = input.subarray(0, headLen);
    const proof = engine.call(2, input);
    const coin = (at: number) => engine.call(1, concat([input.subarray(0, 8), input.subarray(at, at + 40)]));
    const coins = concat([coin(headLen), coin(headLen + 40)]);
    expect(Array.from(engine.call(3, concat([head, coins, proof])))).toEqual([1]);
    const other = concat([coin(headLen), coin(headLen)]);
    expect(Array.from(engine.call(3, concat([head, other, proof])))).toEqual([0]);
    expect(Array.from(engine.call(3, concat([head, coins, proof.subarray(1)])))).toEqual([0]);
  });
});

describe('loader', () => {
  it('drops an instance that trapped and answers the next call from a fresh one', () => {
    const mod = new WebAssembly.Module(wasm);
    const real = new WebAssembly.Instance(mod, {}).exports as unknown as ConfExports;
    let made = 0;
    const fresh = () => {
      made++;
      return new WebAssembly.Instance(mod, {}).exports as unknown as ConfExports;
    };
    // An instance whose conf_call traps (here by freeing a block the heap never handed out).
    const trapping: ConfExports = {
      memory: real.memory,
      conf_alloc: (n) => real.conf_alloc(n),
      conf_free: (p, n) => real.conf_free(p, n),
      conf_call: () => {
        real.conf_free(8, 1);
        return 0;
      },
      conf_out_ptr: () => real.conf_out_ptr(),
      conf_out_len: () => real.conf_out_len(),
    };
    const e = new ConfEngine(trapping, fresh);
    const shape = fromHex('0101000000000000000000');
    expect(() => e.call(4, shape)).toThrow(WebAssembly.RuntimeError);
    expect(made).toBe(0);
    const size = e.call(4, shape);
    expect(made).toBe(1);
    expect(size.length).toBe(4);
    e.call(4, shape);
    expect(made).toBe(1);
  });
});
