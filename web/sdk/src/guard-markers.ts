// Deadline and window markers: public 32-byte preimages whose reveal the
// network accepts only inside a time limit, which turns a hash condition into
// "usable until height h" or "usable while the coin is younger than n blocks".
import { bytesEqual, concatBytes, toHex, u32BE, utf8Encode } from './bytes.js';
import { sha256Hash } from './hash.js';
import { Guard } from './guard-nodes.js';

const DEADLINE_PREFIX = concatBytes(utf8Encode('CRVN-DEADLINE-v1'), new Uint8Array(12));
const WINDOW_PREFIX = concatBytes(utf8Encode('CRVN-WINDOW-v1'), new Uint8Array(14));

function marker(prefix: Uint8Array, n: number, what: string): Uint8Array {
  if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) throw new RangeError(`${what} does not fit in u32`);
  return concatBytes(prefix, u32BE(n));
}

function numberOf(prefix: Uint8Array, value: Uint8Array): number | undefined {
  if (value.length !== 32 || !bytesEqual(value.subarray(0, 28), prefix)) return undefined;
  return new DataView(value.buffer, value.byteOffset + 28, 4).getUint32(0, false);
}

export function deadlinePreimage(height: number): Uint8Array {
  return marker(DEADLINE_PREFIX, height, 'deadline height');
}

export function windowPreimage(blocks: number): Uint8Array {
  return marker(WINDOW_PREFIX, blocks, 'window blocks');
}

export function deadlineOfPreimage(value: Uint8Array): number | undefined {
  return numberOf(DEADLINE_PREFIX, value);
}

export function windowOfPreimage(value: Uint8Array): number | undefined {
  return numberOf(WINDOW_PREFIX, value);
}

export function deadlineCondition(height: number): Guard {
  return Guard.sha256(sha256Hash(deadlinePreimage(height)));
}

export function windowCondition(blocks: number): Guard {
  return Guard.sha256(sha256Hash(windowPreimage(blocks)));
}

// Preimage maps for the satisfier: hex of the SHA-256 digest to the marker.
export type PreimageMap = Record<string, Uint8Array>;

function preimageMap(markers: Uint8Array[]): PreimageMap {
  const out: PreimageMap = {};
  for (const m of markers) out[toHex(sha256Hash(m))] = m;
  return out;
}

export function deadlinePreimages(...heights: number[]): PreimageMap {
  return preimageMap(heights.map(deadlinePreimage));
}

export function windowPreimages(...counts: number[]): PreimageMap {
  return preimageMap(counts.map(windowPreimage));
}
