// The fountain code of multi-part URs: which fragments each part mixes. The
// choice must match other UR readers bit for bit, so the generator, the
// degree sampler and the shuffle follow the published standard exactly.
import { sha256 } from '@noble/hashes/sha2.js';

const MASK64 = (1n << 64n) - 1n;
const TWO_64 = 2 ** 64;

function rotl(x: bigint, k: bigint): bigint {
  return ((x << k) | (x >> (64n - k))) & MASK64;
}

// xoshiro256** over a 32-byte seed read as four big-endian 64-bit words.
export class Xoshiro256 {
  private s0: bigint;
  private s1: bigint;
  private s2: bigint;
  private s3: bigint;

  constructor(seed: Uint8Array) {
    if (seed.length !== 32) throw new RangeError('xoshiro256 seed must be 32 bytes');
    const w = (i: number): bigint => {
      let v = 0n;
      for (let k = 0; k < 8; k++) v = (v << 8n) | BigInt(seed[8 * i + k]!);
      return v;
    };
    this.s0 = w(0);
    this.s1 = w(1);
    this.s2 = w(2);
    this.s3 = w(3);
  }

  // Seeded with SHA-256 of the bytes.
  static fromBytes(data: Uint8Array): Xoshiro256 {
    return new Xoshiro256(sha256(data));
  }

  next(): bigint {
    const result = (rotl((this.s1 * 5n) & MASK64, 7n) * 9n) & MASK64;
    const t = (this.s1 << 17n) & MASK64;
    this.s2 ^= this.s0;
    this.s3 ^= this.s1;
    this.s1 ^= this.s2;
    this.s0 ^= this.s3;
    this.s2 ^= t;
    this.s3 = rotl(this.s3, 45n);
    return result;
  }

  nextDouble(): number {
    return Number(this.next()) / TWO_64;
  }

  // Uniform in [low, high].
  nextInt(low: number, high: number): number {
    return Math.floor(this.nextDouble() * (high - low + 1)) + low;
  }

  nextBytes(n: number): Uint8Array {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = this.nextInt(0, 255);
    return out;
  }
}

// Walker's alias method, built exactly as the standard builds it so that the
// same two doubles give the same index everywhere.
export class AliasSampler {
  private readonly prob: Float64Array;
  private readonly alias: Uint32Array;

  constructor(weights: readonly number[]) {
    const n = weights.length;
    if (n === 0) throw new RangeError('alias sampler needs at least one weight');
    let sum = 0;
    for (const w of weights) {
      if (!(w >= 0) || !Number.isFinite(w)) throw new RangeError('alias sampler weights must be non-negative');
      sum += w;
    }
    if (!(sum > 0)) throw new RangeError('alias sampler weights must not all be zero');
    const scaled = weights.map((w) => (w * n) / sum);
    const small: number[] = [];
    const large: number[] = [];
    for (let i = n - 1; i >= 0; i--) (scaled[i]! < 1 ? small : large).push(i);
    this.prob = new Float64Array(n);
    this.alias = new Uint32Array(n);
    while (small.length > 0 && large.length > 0) {
      const s = small.pop()!;
      const l = large.pop()!;
      this.prob[s] = scaled[s]!;
      this.alias[s] = l;
      scaled[l] = scaled[l]! + scaled[s]! - 1;
      (scaled[l]! < 1 ? small : large).push(l);
    }
    for (const i of small) this.prob[i] = 1;
    for (const i of large) this.prob[i] = 1;
  }

  next(rng: Xoshiro256): number {
    const r1 = rng.nextDouble();
    const r2 = rng.nextDouble();
    const i = Math.floor(this.prob.length * r1);
    return r2 < this.prob[i]! ? i : this.alias[i]!;
  }
}

const samplers = new Map<number, AliasSampler>();

// Weights 1/1 .. 1/total; kept per total, since a stream asks for one total over and over.
function degreeSampler(total: number): AliasSampler {
  let s = samplers.get(total);
  if (!s) {
    const w: number[] = [];
    for (let i = 1; i <= total; i++) w.push(1 / i);
    s = new AliasSampler(w);
    if (samplers.size >= 16) samplers.delete(samplers.keys().next().value!);
    samplers.set(total, s);
  }
  return s;
}

export function chooseDegree(total: number, rng: Xoshiro256): number {
  return degreeSampler(total).next(rng) + 1;
}

// The first `take` items of the standard's shuffle of `items`; the rest of
// the shuffle draws nothing that anyone reads, so it is not made.
export function shuffled<T>(items: readonly T[], rng: Xoshiro256, take = items.length): T[] {
  const rest = [...items];
  const out: T[] = [];
  while (out.length < take && rest.length > 0) {
    const i = rng.nextInt(0, rest.length - 1);
    out.push(rest.splice(i, 1)[0]!);
  }
  return out;
}

// Fragment indexes of part `seqNum` (from 1) of a message of `total`
// fragments whose CRC-32 is `checksum`.
export function fragmentIndexes(seqNum: number, total: number, checksum: number): number[] {
  if (!Number.isInteger(seqNum) || seqNum < 1 || seqNum > 0xffffffff)
    throw new RangeError('sequence number out of range');
  if (!Number.isInteger(total) || total < 1) throw new RangeError('sequence length out of range');
  if (seqNum <= total) return [seqNum - 1];
  const seed = new Uint8Array(8);
  const view = new DataView(seed.buffer);
  view.setUint32(0, seqNum);
  view.setUint32(4, checksum >>> 0);
  const rng = Xoshiro256.fromBytes(seed);
  const degree = chooseDegree(total, rng);
  const all = Array.from({ length: total }, (_, i) => i);
  return shuffled(all, rng, degree);
}

// The first k = 1, 2, ... whose fragments ceil(L / k) fit the maximum.
export function nominalFragmentLength(messageLength: number, minFragment: number, maxFragment: number): number {
  if (!Number.isInteger(messageLength) || messageLength < 1) throw new RangeError('message must not be empty');
  if (
    !Number.isInteger(minFragment) ||
    minFragment < 1 ||
    !Number.isInteger(maxFragment) ||
    maxFragment < minFragment
  ) {
    throw new RangeError('fragment lengths must be positive integers with min <= max');
  }
  const maxCount = Math.ceil(messageLength / minFragment);
  for (let k = 1; k <= maxCount; k++) {
    const len = Math.ceil(messageLength / k);
    if (len <= maxFragment) return len;
  }
  // Unreachable with min <= max: k = maxCount always fits.
  return minFragment;
}

// The message cut into fragments of `length`, the last one zero-padded.
export function partitionMessage(message: Uint8Array, length: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let off = 0; off < message.length; off += length) {
    const f = new Uint8Array(length);
    f.set(message.subarray(off, Math.min(off + length, message.length)));
    out.push(f);
  }
  return out;
}

export function xorInto(target: Uint8Array, source: Uint8Array): void {
  for (let i = 0; i < target.length; i++) target[i] = target[i]! ^ source[i]!;
}
