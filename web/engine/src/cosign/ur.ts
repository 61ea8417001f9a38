// Uniform Resources for moving data through QR codes: a payload as one
// bytewords text, or as an endless stream of fountain-coded parts that a
// camera can read in any order and with gaps. Scanned texts come from
// anywhere, so the decoder bounds everything a part can make it hold.
import { decodeBytewords, encodeBytewords, crc32 } from './ur-bytewords.js';
import { decodeCbor, encodeCbor, UrError } from './ur-cbor.js';
import { fragmentIndexes, nominalFragmentLength, partitionMessage, xorInto } from './ur-fountain.js';

export { UrError } from './ur-cbor.js';

const TYPE_PATTERN = /^[a-z0-9-]+$/;
const SEQ_PATTERN = /^\d+-\d+$/;

// The most parts one message may be cut into, and the longest message a
// decoder takes (both far above any transaction the wallet moves).
export const UR_MAX_PARTS = 10_000;
export const UR_MAX_MESSAGE = 4_000_000;
const ELIMINATION_MAX_UNKNOWN = 512;

export interface UrEncoderOptions {
  minFragment?: number;
  maxFragment?: number;
}

function checkType(type: string): void {
  if (typeof type !== 'string' || !TYPE_PATTERN.test(type)) throw new UrError(`bad UR type ${type}`);
}

function wrap(payload: Uint8Array): Uint8Array {
  return encodeCbor(payload);
}

function unwrap(message: Uint8Array): Uint8Array {
  const v = decodeCbor(message);
  if (!(v instanceof Uint8Array)) throw new UrError('payload is not a byte string');
  return v.slice();
}

// One multi-part part as the standard encodes it: [seq, seqLen, messageLen, checksum, data].
export function encodePart(
  seqNum: number,
  seqLen: number,
  messageLength: number,
  checksum: number,
  data: Uint8Array,
): Uint8Array {
  return encodeCbor([seqNum, seqLen, messageLength, checksum, data]);
}

export class UrEncoder {
  readonly type: string;
  readonly total: number;
  readonly fragmentLength: number;
  private readonly message: Uint8Array;
  private readonly checksum: number;
  private readonly fragments: Uint8Array[];

  constructor(type: string, payload: Uint8Array, options: UrEncoderOptions = {}) {
    checkType(type);
    if (!(payload instanceof Uint8Array)) throw new RangeError('UR payload must be bytes');
    this.type = type;
    this.message = wrap(payload);
    this.checksum = crc32(this.message);
    this.fragmentLength = nominalFragmentLength(
      this.message.length,
      options.minFragment ?? 10,
      options.maxFragment ?? 250,
    );
    this.fragments = partitionMessage(this.message, this.fragmentLength);
    this.total = this.fragments.length;
  }

  get isSinglePart(): boolean {
    return this.total === 1;
  }

  // The CBOR part that text n carries (multi-part only).
  partBytes(n: number): Uint8Array {
    if (!Number.isInteger(n) || n < 1 || n > 0xffffffff) throw new RangeError('part number must be a positive integer');
    const idx = fragmentIndexes(n, this.total, this.checksum);
    const data = new Uint8Array(this.fragmentLength);
    for (const i of idx) xorInto(data, this.fragments[i]!);
    return encodePart(n, this.total, this.message.length, this.checksum, data);
  }

  part(n: number): string {
    if (this.isSinglePart) return `ur:${this.type}/${encodeBytewords(this.message)}`;
    return `ur:${this.type}/${n}-${this.total}/${encodeBytewords(this.partBytes(n))}`;
  }

  parts(count?: number): string[] {
    const c = count ?? (this.isSinglePart ? 1 : 2 * this.total);
    if (!Number.isInteger(c) || c < 0) throw new RangeError('part count must be a non-negative integer');
    const out: string[] = [];
    for (let n = 1; n <= c; n++) out.push(this.part(n));
    return out;
  }
}

interface Mixed {
  key: string;
  indexes: Set<number>;
  data: Uint8Array;
}

interface Fixed {
  total: number;
  messageLength: number;
  checksum: number;
  fragmentLength: number;
}

export class UrDecoder {
  private fixedType: string | undefined;
  private fixed: Fixed | undefined;
  private solved = new Map<number, Uint8Array>();
  private mixed = new Map<string, Mixed>();
  // fragment index -> keys of the mixed parts that still contain it
  private byFragment = new Map<number, Set<string>>();
  private seen = new Set<number>();
  private result: Uint8Array | undefined;
  // The number of mixtures at which elimination is next worth trying.
  private nextElimination = 0;

  get type(): string | undefined {
    return this.fixedType;
  }

  get isComplete(): boolean {
    return this.result !== undefined;
  }

  get expectedParts(): number {
    return this.fixed?.total ?? 0;
  }

  get progress(): number {
    if (this.result) return 1;
    if (!this.fixed) return 0;
    return this.solved.size / this.fixed.total;
  }

  get payload(): Uint8Array {
    if (!this.result) throw new UrError('incomplete');
    return this.result.slice();
  }

  receive(text: string): boolean {
    if (this.result) return false;
    if (typeof text !== 'string') throw new UrError('not a UR');
    const t = text.trim().toLowerCase();
    if (!t.startsWith('ur:')) throw new UrError('not a UR');
    // A part of the largest message is a few hundred letters; a text far
    // beyond the largest message cannot be one of ours.
    if (t.length > 2 * UR_MAX_MESSAGE + 64) throw new UrError('UR text too long');
    const comps = t.slice(3).split('/');
    const type = comps[0]!;
    if (!TYPE_PATTERN.test(type)) throw new UrError(`bad UR type ${type}`);
    if (this.fixedType !== undefined && this.fixedType !== type) {
      throw new UrError(`expected ur:${this.fixedType}, got ur:${type}`);
    }
    this.fixedType = type;

    if (comps.length === 2) {
      const message = decodeBytewords(comps[1]!);
      this.result = unwrap(message);
      this.dropParts();
      return true;
    }
    if (comps.length !== 3 || !SEQ_PATTERN.test(comps[1]!)) throw new UrError('bad multi-part UR');
    const part = decodeCbor(decodeBytewords(comps[2]!));
    if (!Array.isArray(part) || part.length !== 5) throw new UrError('bad part');
    const [seqNum, seqLen, messageLength, checksum, data] = part;
    if (
      typeof seqNum !== 'number' ||
      typeof seqLen !== 'number' ||
      typeof messageLength !== 'number' ||
      typeof checksum !== 'number' ||
      !(data instanceof Uint8Array) ||
      seqLen < 1 ||
      seqNum < 1
    ) {
      throw new UrError('bad part');
    }

    if (!this.fixed) {
      if (seqLen > UR_MAX_PARTS) throw new UrError(`bad part: more than ${UR_MAX_PARTS} fragments`);
      if (messageLength > UR_MAX_MESSAGE) throw new UrError(`bad part: message longer than ${UR_MAX_MESSAGE} bytes`);
      // The fragment length must be the one that cuts this message into exactly seqLen fragments.
      if (data.length < 1 || messageLength < 1 || Math.ceil(messageLength / data.length) !== seqLen) {
        throw new UrError('bad part: fragment length does not fit the message');
      }
      this.fixed = { total: seqLen, messageLength, checksum, fragmentLength: data.length };
    } else if (
      seqLen !== this.fixed.total ||
      messageLength !== this.fixed.messageLength ||
      checksum !== this.fixed.checksum
    ) {
      throw new UrError('part belongs to another message');
    } else if (data.length !== this.fixed.fragmentLength) {
      throw new UrError('bad part: fragment length differs from the first part');
    }

    if (this.seen.has(seqNum)) return false;
    // Sequence numbers alone cost memory; past this many an honest stream
    // would long have completed, so forgetting them loses nothing.
    if (this.seen.size >= 20 * this.fixed.total + 1000) this.seen.clear();
    this.seen.add(seqNum);
    const indexes = fragmentIndexes(seqNum, this.fixed.total, this.fixed.checksum);
    this.addPart(new Set(indexes), data.slice());
    if (this.solved.size < this.fixed.total) this.eliminate();

    if (this.solved.size === this.fixed.total) this.finish();
    return true;
  }

  // Peeling stalls whenever every waiting mixture still holds two unknown
  // fragments, though together they often determine them. Once there are at
  // least as many mixtures as unknown fragments, solve them as a linear
  // system over GF(2) and feed every fragment it gives back to the peeling.
  // The attempts are spaced so that the work per part stays small.
  private eliminate(): void {
    const f = this.fixed!;
    const unknown: number[] = [];
    for (let i = 0; i < f.total; i++) if (!this.solved.has(i)) unknown.push(i);
    const u = unknown.length;
    const m = this.mixed.size;
    // The work grows with the square of the unknowns: past this many the
    // stream is far from complete and peeling alone makes the progress.
    if (u > ELIMINATION_MAX_UNKNOWN || m < u || m < this.nextElimination) return;
    this.nextElimination = m + Math.max(1, u >> 3);
    const column = new Map<number, number>();
    unknown.forEach((idx, c) => column.set(idx, c));
    const words = (u + 31) >>> 5;
    const dataWords = (f.fragmentLength + 3) >>> 2;
    const rows: Array<{ bits: Uint32Array; data: Uint32Array }> = [];
    for (const mx of this.mixed.values()) {
      if (rows.length >= 2 * u) break;
      const bits = new Uint32Array(words);
      for (const idx of mx.indexes) {
        const c = column.get(idx)!;
        bits[c >>> 5]! |= 1 << (c & 31);
      }
      const data = new Uint32Array(dataWords);
      new Uint8Array(data.buffer).set(mx.data);
      rows.push({ bits, data });
    }
    let rank = 0;
    const pivots: number[] = [];
    for (let c = 0; c < u && rank < rows.length; c++) {
      const w = c >>> 5;
      const bit = 1 << (c & 31);
      let r = rank;
      while (r < rows.length && (rows[r]!.bits[w]! & bit) === 0) r++;
      if (r === rows.length) continue;
      [rows[rank], rows[r]] = [rows[r]!, rows[rank]!];
      const p = rows[rank]!;
      for (let k = 0; k < rows.length; k++) {
        if (k === rank) continue;
        const row = rows[k]!;
        if ((row.bits[w]! & bit) === 0) continue;
        for (let j = w; j < words; j++) row.bits[j]! ^= p.bits[j]!;
        for (let j = 0; j < dataWords; j++) row.data[j]! ^= p.data[j]!;
      }
      pivots.push(c);
      rank++;
    }
    // A reduced row holding only its pivot is a solved fragment.
    for (let r = 0; r < rank; r++) {
      const row = rows[r]!;
      const c = pivots[r]!;
      let single = true;
      for (let j = 0; j < words && single; j++) {
        const expect = j === c >>> 5 ? 1 << (c & 31) : 0;
        if (row.bits[j]! !== expect) single = false;
      }
      if (!single) continue;
      const idx = unknown[c]!;
      if (this.solved.has(idx)) continue;
      const bytes = new Uint8Array(row.data.buffer, 0, f.fragmentLength).slice();
      this.addPart(new Set([idx]), bytes);
    }
  }

  private finish(): void {
    const f = this.fixed!;
    const joined = new Uint8Array(f.total * f.fragmentLength);
    for (let i = 0; i < f.total; i++) joined.set(this.solved.get(i)!, i * f.fragmentLength);
    const message = joined.subarray(0, f.messageLength);
    if (crc32(message) !== f.checksum) {
      // Every fragment is solved, so nothing more could ever change; start
      // over rather than refuse every later part.
      this.reset();
      throw new UrError('message checksum mismatch');
    }
    let payload: Uint8Array;
    try {
      payload = unwrap(message);
    } catch (e) {
      this.reset();
      throw e;
    }
    this.result = payload;
    this.dropParts();
  }

  private reset(): void {
    this.fixedType = undefined;
    this.fixed = undefined;
    this.seen = new Set();
    this.dropParts();
  }

  private dropParts(): void {
    this.nextElimination = 0;
    this.solved = new Map();
    this.mixed = new Map();
    this.byFragment = new Map();
  }

  private removeMixed(m: Mixed): void {
    this.mixed.delete(m.key);
    for (const i of m.indexes) {
      const set = this.byFragment.get(i);
      if (set) {
        set.delete(m.key);
        if (set.size === 0) this.byFragment.delete(i);
      }
    }
  }

  private addPart(indexes: Set<number>, data: Uint8Array): void {
    const queue: Array<{ indexes: Set<number>; data: Uint8Array }> = [{ indexes, data }];
    while (queue.length > 0) {
      const p = queue.pop()!;
      if (p.indexes.size > 1) {
        for (const i of [...p.indexes]) {
          if (p.indexes.size <= 1) break;
          const s = this.solved.get(i);
          if (s) {
            xorInto(p.data, s);
            p.indexes.delete(i);
          }
        }
      }
      if (p.indexes.size === 1) {
        const i = p.indexes.values().next().value!;
        if (this.solved.has(i)) continue;
        this.solved.set(i, p.data);
        const holders = this.byFragment.get(i);
        if (!holders) continue;
        for (const key of [...holders]) {
          const m = this.mixed.get(key)!;
          this.removeMixed(m);
          xorInto(m.data, p.data);
          m.indexes.delete(i);
          queue.push({ indexes: m.indexes, data: m.data });
        }
        continue;
      }
      const key = [...p.indexes].sort((a, b) => a - b).join(',');
      if (this.mixed.has(key)) continue;
      // An honest stream completes long before this many mixtures wait;
      // a hostile one evicts its own oldest rather than growing memory.
      const cap = Math.max(64, 2 * this.fixed!.total);
      if (this.mixed.size >= cap) this.removeMixed(this.mixed.values().next().value!);
      const m: Mixed = { key, indexes: p.indexes, data: p.data };
      this.mixed.set(key, m);
      for (const i of p.indexes) {
        let set = this.byFragment.get(i);
        if (!set) this.byFragment.set(i, (set = new Set()));
        set.add(key);
      }
    }
  }
}
