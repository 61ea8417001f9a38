// The driver of the confidential engine: loads the wasm module on first use,
// passes each request through the engine's memory, and the four operations
// the library needs (commit, prove, proof size, vote shares).
import { ConfEngine, instantiateConfEngine } from '../../../conf-engine/loader.js';
import { fromBase64, utf8Encode } from '../bytes.js';
import { Writer } from '../codec.js';
import { getNetwork } from '../networks.js';
import { CONF_COIN_BYTES, type ConfNetwork } from './section.js';

export const ConfMethod = {
  COMMIT: 1,
  PROVE: 2,
  VERIFY: 3,
  PROOF_SIZE: 4,
  VOTE_SHARES: 5,
  COMBINE_SHARES: 6,
  COMBINE_COINS: 7,
  CHECK_VOTE: 8,
} as const;

export const VOTE_SHARE_BYTES = 15_360;
// The most coins one balance proof takes on either side.
export const MAX_PROOF_COINS = 8;

// Where the script module carrying the wasm as base64 text comes from. The
// page build names it after its content and tells the bundle that name.
export type ConfModuleSource = () => Promise<{ CONF_WASM_BASE64: string }>;

declare const __CONF_WASM_URL__: string | undefined;

function defaultSource(): Promise<{ CONF_WASM_BASE64: string }> {
  const url = typeof __CONF_WASM_URL__ === 'string' ? __CONF_WASM_URL__ : undefined;
  if (url === undefined) return Promise.reject(new Error('the confidential engine module is not available'));
  return import(url) as Promise<{ CONF_WASM_BASE64: string }>;
}

let source: ConfModuleSource = defaultSource;
let engine: ConfEngine | null = null;
let loading: Promise<ConfEngine> | null = null;

// For hosts that keep the module elsewhere (tests in Node, other bundles).
// An engine already loaded stays.
export function setConfModuleSource(next: ConfModuleSource): void {
  source = next;
}

export async function loadConfEngine(): Promise<void> {
  if (engine) return;
  // One load at a time; a failed one leaves nothing behind, so the next call
  // tries again.
  loading ??= (async () => {
    const mod = await source();
    return instantiateConfEngine(fromBase64(mod.CONF_WASM_BASE64) as Uint8Array<ArrayBuffer>);
  })();
  try {
    const made = await loading;
    engine ??= made;
  } finally {
    loading = null;
  }
}

export function isConfEngineLoaded(): boolean {
  return engine !== null;
}

// Alloc, call, free and copy run without a pause, so two requests never mix
// their outputs.
export async function confCall(method: number, input: Uint8Array): Promise<Uint8Array> {
  if (!engine) await loadConfEngine();
  return engine!.call(method, input);
}

// ---- fields

export function networkNameField(network: ConfNetwork): Uint8Array {
  const name = utf8Encode(getNetwork(network).name);
  if (name.length > 255) throw new RangeError('network name too long');
  return new Writer(1 + name.length).u8(name.length).raw(name).finish();
}

const U64_LIMIT = 1n << 64n;

function checkDelta(delta: bigint): void {
  if (delta <= -U64_LIMIT || delta >= U64_LIMIT) throw new RangeError('delta must be below 2^64 in magnitude');
}

export function proofShapeField(inputs: number, outputs: number, delta: bigint = 0n): Uint8Array {
  checkDelta(delta);
  return new Writer(11)
    .u8(inputs)
    .u8(outputs)
    .u8(delta < 0n ? 1 : 0)
    .u64(delta < 0n ? -delta : delta)
    .finish();
}

function checkSeed(seed: Uint8Array, what: string): void {
  if (seed.length !== 32) throw new RangeError(`${what} must be 32 bytes`);
}

// ---- operations

export async function confCommit(network: ConfNetwork, amount: bigint, seed: Uint8Array): Promise<Uint8Array> {
  checkSeed(seed, 'a coin seed');
  const w = new Writer(48).raw(networkNameField(network)).u64(amount).raw(seed);
  const out = await confCall(ConfMethod.COMMIT, w.finish());
  if (out.length !== CONF_COIN_BYTES) throw new Error(`confidential engine error: commitment of ${out.length} bytes`);
  return out;
}

export interface Opening {
  amount: bigint;
  seed: Uint8Array;
}

export interface ProveOptions {
  // Told once the proof is made.
  onProgress?: (done: number, total: number) => void;
}

// Lets the page paint and take input before a proof holds the thread.
export function yieldToEventLoop(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export async function confProve(
  network: ConfNetwork,
  statement: Uint8Array,
  inputs: readonly Opening[],
  outputs: readonly Opening[],
  delta: bigint,
  rng: Uint8Array,
  options: ProveOptions = {},
): Promise<Uint8Array> {
  if (statement.length !== 32) throw new RangeError('a statement is 32 bytes');
  checkSeed(rng, 'rng');
  if (inputs.length > MAX_PROOF_COINS || outputs.length > MAX_PROOF_COINS) {
    throw new RangeError(`a balance proof takes at most ${MAX_PROOF_COINS} coins on each side`);
  }
  const w = new Writer(64 + 40 * (inputs.length + outputs.length));
  w.raw(networkNameField(network))
    .fixed(statement, 32)
    .raw(proofShapeField(inputs.length, outputs.length, delta));
  for (const c of [...inputs, ...outputs]) {
    checkSeed(c.seed, 'a coin seed');
    w.u64(c.amount).raw(c.seed);
  }
  w.raw(rng);
  await loadConfEngine();
  await yieldToEventLoop();
  const proof = await confCall(ConfMethod.PROVE, w.finish());
  options.onProgress?.(1, 1);
  return proof;
}

export async function confVerify(
  network: ConfNetwork,
  statement: Uint8Array,
  inputs: readonly Uint8Array[],
  outputs: readonly Uint8Array[],
  delta: bigint,
  proof: Uint8Array,
): Promise<boolean> {
  const w = new Writer(64 + CONF_COIN_BYTES * (inputs.length + outputs.length) + proof.length);
  w.raw(networkNameField(network))
    .fixed(statement, 32)
    .raw(proofShapeField(inputs.length, outputs.length, delta));
  for (const c of [...inputs, ...outputs]) w.fixed(c, CONF_COIN_BYTES);
  w.raw(proof);
  const out = await confCall(ConfMethod.VERIFY, w.finish());
  return out.length === 1 && out[0] === 1;
}

export async function confProofSize(inputs: number, outputs: number, delta: bigint = 0n): Promise<number> {
  const out = await confCall(ConfMethod.PROOF_SIZE, proofShapeField(inputs, outputs, delta));
  return new DataView(out.buffer, out.byteOffset, out.byteLength).getUint32(0, true);
}

export async function confVoteShares(seed: Uint8Array, rng: Uint8Array): Promise<[Uint8Array, Uint8Array]> {
  checkSeed(seed, 'a coin seed');
  checkSeed(rng, 'rng');
  const out = await confCall(ConfMethod.VOTE_SHARES, new Writer(64).raw(seed).raw(rng).finish());
  return [out.slice(0, VOTE_SHARE_BYTES), out.slice(VOTE_SHARE_BYTES, 2 * VOTE_SHARE_BYTES)];
}
