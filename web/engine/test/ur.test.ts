// The UR codec's own behaviour: part counts, loss, and scanned texts that
// are wrong by accident or on purpose.
import { describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import { crc32, encodeBytewords } from '../src/cosign/ur-bytewords.js';
import { encodeCbor } from '../src/cosign/ur-cbor.js';
import { fragmentIndexes, partitionMessage, Xoshiro256 } from '../src/cosign/ur-fountain.js';
import { encodePart, UR_MAX_PARTS, UrDecoder, UrEncoder, UrError } from '../src/cosign/ur.js';

function bytes(n: number, seed = 1): Uint8Array {
  return Xoshiro256.fromBytes(Uint8Array.of(seed, n & 0xff, n >> 8)).nextBytes(n);
}

function urError(fn: () => unknown): string {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(UrError);
    return (e as Error).message;
  }
  throw new Error('expected a UrError');
}

// A hand-made part text, for parts no honest encoder makes.
function rawPart(type: string, fields: Array<number | Uint8Array>): string {
  return `ur:${type}/1-1/${encodeBytewords(encodeCbor(fields))}`;
}

describe('UrEncoder', () => {
  it('keeps a payload of 200 bytes in one part', () => {
    const enc = new UrEncoder('corvane-pst', bytes(200));
    expect(enc.isSinglePart).toBe(true);
    const parts = enc.parts();
    expect(parts).toHaveLength(1);
    expect(parts[0]).toMatch(/^ur:corvane-pst\/[a-z]+$/);
    expect(enc.part(7)).toBe(parts[0]);
  });

  it('cuts 1,000 bytes into 5 fragments of 201 bytes, pure parts first', () => {
    const payload = bytes(1000);
    const enc = new UrEncoder('corvane-pst', payload);
    expect(enc.total).toBe(5);
    expect(enc.fragmentLength).toBe(201);
    expect(enc.parts()).toHaveLength(10);
    const message = encodeCbor(payload);
    expect(message.length).toBe(1003);
    for (let n = 1; n <= 5; n++) {
      const dec = new UrDecoder();
      dec.receive(enc.part(n));
      expect(dec.progress).toBeCloseTo(1 / 5);
      expect(enc.part(n)).toMatch(new RegExp(`^ur:corvane-pst/${n}-5/`));
    }
  });

  it.each([
    ['upper-case type', 'Corvane', 'bad UR type Corvane'],
    ['slash in type', 'a/b', 'bad UR type a/b'],
    ['empty type', '', 'bad UR type '],
  ])('refuses a %s', (_n, type, msg) => {
    expect(urError(() => new UrEncoder(type, bytes(10)))).toBe(msg);
  });
});

describe('UrDecoder', () => {
  it('completes from mixed parts 6 to 20 alone', () => {
    const payload = bytes(1000);
    const enc = new UrEncoder('corvane-pst', payload);
    const dec = new UrDecoder();
    for (let n = 6; n <= 20 && !dec.isComplete; n++) dec.receive(enc.part(n));
    expect(dec.isComplete).toBe(true);
    expect(toHex(dec.payload)).toBe(toHex(payload));
  });

  it('decodes random payloads with random loss, in random order', () => {
    const rng = Xoshiro256.fromBytes(Uint8Array.of(42));
    for (let round = 0; round < 25; round++) {
      const payload = rng.nextBytes(rng.nextInt(1, 3000));
      const enc = new UrEncoder('corvane-pst', payload, { maxFragment: rng.nextInt(20, 300) });
      const dec = new UrDecoder();
      let n = 0;
      while (!dec.isComplete) {
        n++;
        if (n > 50 * enc.total + 50) throw new Error(`no completion after ${n} parts`);
        if (rng.nextDouble() < 0.3) continue;
        dec.receive(enc.part(n).toUpperCase());
      }
      expect(toHex(dec.payload)).toBe(toHex(payload));
      expect(dec.progress).toBe(1);
      expect(dec.receive(enc.part(n + 1))).toBe(false);
    }
  });

  it('answers false to a repeated part and keeps its progress', () => {
    const enc = new UrEncoder('corvane-pst', bytes(1000));
    const dec = new UrDecoder();
    expect(dec.progress).toBe(0);
    expect(dec.receive(enc.part(2))).toBe(true);
    const p = dec.progress;
    expect(dec.receive(`  ${enc.part(2)}\n`)).toBe(false);
    expect(dec.progress).toBe(p);
    expect(dec.expectedParts).toBe(5);
    expect(urError(() => dec.payload)).toBe('incomplete');
  });

  it('refuses texts by the first rule they break', () => {
    const enc = new UrEncoder('corvane-pst', bytes(1000));
    const part = enc.part(3);
    const body = part.slice(part.lastIndexOf('/') + 1);
    const flipped = body.slice(0, 20) + (body[20] === 'a' ? 'e' : 'a') + body.slice(21);
    const other = new UrEncoder('corvane-pst', bytes(1000, 2));
    const cases: Array<[string, string, string]> = [
      ['no scheme', 'bytes/aeadao', 'not a UR'],
      ['bad type', 'ur:Pst!/x', 'bad UR type pst!'],
      ['four components', `ur:corvane-pst/1-5/x/${body}`, 'bad multi-part UR'],
      ['sequence not digits', `ur:corvane-pst/a-5/${body}`, 'bad multi-part UR'],
      ['one letter changed', `ur:corvane-pst/3-5/${flipped}`, 'bytewords: checksum mismatch'],
      ['odd length', `ur:corvane-pst/3-5/${body.slice(1)}`, 'bytewords: bad length'],
      ['unknown word', 'ur:corvane-pst/3-5/qqqqqqqqqq', 'bytewords: unknown word qq'],
      ['not an array', `ur:corvane-pst/1-1/${encodeBytewords(encodeCbor(5))}`, 'bad part'],
      ['four items', `ur:corvane-pst/1-1/${encodeBytewords(encodeCbor([1, 1, 1, bytes(3)]))}`, 'bad part'],
      ['sequence length 0', rawPart('corvane-pst', [1, 0, 10, 0, bytes(10)]), 'bad part'],
      ['sequence number 0', rawPart('corvane-pst', [0, 1, 10, 0, bytes(10)]), 'bad part'],
      [
        'text string inside',
        `ur:corvane-pst/1-1/${encodeBytewords(Uint8Array.of(0x85, 1, 1, 1, 1, 0x61, 0x41))}`,
        'cbor: unsupported major type 3',
      ],
      [
        '8-byte integer',
        `ur:corvane-pst/1-1/${encodeBytewords(Uint8Array.of(0x1b, 0, 0, 0, 0, 0, 0, 0, 1))}`,
        'cbor: unsupported length',
      ],
      ['truncated', `ur:corvane-pst/1-1/${encodeBytewords(Uint8Array.of(0x85, 1, 1))}`, 'cbor: truncated'],
      ['trailing bytes', `ur:corvane-pst/${encodeBytewords(Uint8Array.of(0x41, 7, 7))}`, 'cbor: trailing bytes'],
      [
        'single part not bytes',
        `ur:corvane-pst/${encodeBytewords(Uint8Array.of(0x05))}`,
        'payload is not a byte string',
      ],
    ];
    for (const [name, text, msg] of cases) {
      const dec = new UrDecoder();
      expect(
        urError(() => dec.receive(text)),
        name,
      ).toBe(msg);
    }
    // Then the rules that need a message already begun.
    const dec = new UrDecoder();
    dec.receive(part);
    expect(urError(() => dec.receive(other.part(1)))).toBe('part belongs to another message');
    expect(urError(() => dec.receive(new UrEncoder('corvane-account', bytes(1000)).part(1)))).toBe(
      'expected ur:corvane-pst, got ur:corvane-account',
    );
  });

  it('fixes the type from a text that fails later', () => {
    const dec = new UrDecoder();
    expect(urError(() => dec.receive('ur:corvane-account/1-2/zzzz'))).toBe('bytewords: bad length');
    expect(dec.type).toBe('corvane-account');
    expect(urError(() => dec.receive(new UrEncoder('corvane-pst', bytes(10)).part(1)))).toBe(
      'expected ur:corvane-account, got ur:corvane-pst',
    );
  });

  describe('hostile parts', () => {
    it('refuses a sequence length or message length beyond the caps before holding anything', () => {
      const huge = rawPart('corvane-pst', [1, 0xffffffff, 0xffffffff, 0, bytes(10)]);
      const many = rawPart('corvane-pst', [1, UR_MAX_PARTS + 1, (UR_MAX_PARTS + 1) * 10, 0, bytes(10)]);
      for (const text of [huge, many]) {
        const dec = new UrDecoder();
        expect(urError(() => dec.receive(text))).toMatch(/^bad part: /);
        // Refused before it could fix the message: an honest stream still decodes.
        const enc = new UrEncoder('corvane-pst', bytes(600));
        for (let n = 1; !dec.isComplete; n++) dec.receive(enc.part(n));
        expect(dec.payload.length).toBe(600);
      }
    });

    it('refuses a fragment length that does not cut the message into its parts, or differs from the first', () => {
      const payload = bytes(1000);
      const enc = new UrEncoder('corvane-pst', payload);
      const first = new UrDecoder();
      expect(urError(() => first.receive(rawPart('corvane-pst', [1, 5, 1003, 0, bytes(100)])))).toMatch(/^bad part: /);

      const dec = new UrDecoder();
      dec.receive(enc.part(1));
      // Same message header, shorter data: would otherwise XOR out of bounds.
      const short = encodePart(2, 5, 1003, crc32(encodeCbor(payload)), bytes(50));
      expect(urError(() => dec.receive(`ur:corvane-pst/2-5/${encodeBytewords(short)}`))).toMatch(/^bad part: /);
      expect(dec.progress).toBeCloseTo(1 / 5);
    });

    it('keeps memory bounded under a flood of forged mixtures', () => {
      const payload = bytes(20_000);
      const enc = new UrEncoder('corvane-pst', payload, { maxFragment: 100 });
      const sum = crc32(encodeCbor(payload));
      const dec = new UrDecoder();
      const held = () => (dec as unknown as { mixed: Map<string, unknown> }).mixed.size;
      const cap = Math.max(64, 2 * enc.total);
      const rng = Xoshiro256.fromBytes(Uint8Array.of(9));
      // Right header, random data, never a part of one fragment: whatever
      // the decoder makes of them, it holds at most `cap` mixtures and
      // starts over when they add up to a wrong message.
      let most = 0;
      let resets = 0;
      let fed = 0;
      for (let n = enc.total + 1; fed < 3 * cap; n++) {
        if (fragmentIndexes(n, enc.total, sum).length < 2) continue;
        const part = encodePart(n, enc.total, encodeCbor(payload).length, sum, rng.nextBytes(enc.fragmentLength));
        try {
          dec.receive(`ur:corvane-pst/${n}-${enc.total}/${encodeBytewords(part)}`);
        } catch (e) {
          expect((e as Error).message).toBe('message checksum mismatch');
          resets++;
        }
        most = Math.max(most, held());
        fed++;
      }
      expect(most).toBeLessThanOrEqual(cap);
      expect(resets).toBeGreaterThan(0);
      // Forged mixtures still held spoil the first solution at most once;
      // after that reset the honest stream decodes.
      let spoiled = 0;
      for (let n = 1; !dec.isComplete && n < 10 * enc.total; n++) {
        try {
          dec.receive(enc.part(n));
        } catch (e) {
          expect((e as Error).message).toBe('message checksum mismatch');
          spoiled++;
        }
      }
      expect(spoiled).toBeLessThanOrEqual(1);
      expect(toHex(dec.payload)).toBe(toHex(payload));
    });

    it('starts over after a message checksum mismatch instead of staying stuck', () => {
      // Parts whose fragments are consistent but whose stated checksum is wrong.
      const payload = bytes(300);
      const message = encodeCbor(payload);
      const wrongSum = 12345;
      const dec = new UrDecoder();
      const texts = partitionMessage(message, 152).map(
        (f, i) => `ur:corvane-pst/${i + 1}-2/${encodeBytewords(encodePart(i + 1, 2, message.length, wrongSum, f))}`,
      );
      dec.receive(texts[0]!);
      expect(urError(() => dec.receive(texts[1]!))).toBe('message checksum mismatch');
      expect(dec.progress).toBe(0);
      expect(dec.type).toBeUndefined();
      // The honest stream of another type now decodes in the same decoder.
      const enc = new UrEncoder('corvane-account', payload, { maxFragment: 160 });
      for (let n = 1; !dec.isComplete; n++) dec.receive(enc.part(n));
      expect(toHex(dec.payload)).toBe(toHex(payload));
    });
  });
});
