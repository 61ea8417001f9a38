import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { beforeAll, describe, expect, it } from 'vitest';

import { bytesEqual, concatBytes, utf8Encode } from '../src/bytes.js';
import {
  base64Url,
  confCommit,
  confCommitmentLock,
  confidentialKeyPair,
  confSectionHash,
  decodeConfSection,
  decodeReceiveKey,
  encodeConfSection,
  encodeConfSectionWithProofs,
  envelopeAad,
  findConfidentialSection,
  isPoolLock,
  isTicketLock,
  joinSectionChunks,
  openEnvelope,
  poolLock,
  privateReceiveLink,
  receiveKeyPair,
  sealEnvelope,
  splitSectionChunks,
  ticketLock,
  type ConfSection,
} from '../src/conf/index.js';
import { burnLock, makeLock, pubkeyHashLock } from '../src/lock.js';
import { makeTransaction, NATIVE_ASSET } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

beforeAll(() => useBuiltConfEngine());

const fill = (n: number, b: number) => new Uint8Array(n).fill(b);
const pkh = pubkeyHashLock(key(1));

function section(inputs: number, outputs: number, envelopes = 0): ConfSection {
  return {
    inputs: Array.from({ length: inputs }, (_, i) => ({ txid: fill(32, i), index: i })),
    outputs: Array.from({ length: outputs }, (_, i) => ({
      asset: NATIVE_ASSET,
      lock: pkh,
      coin: fill(7168, i),
      envelopes: Array.from({ length: envelopes }, () => fill(1146, 1)),
    })),
    groups: [],
  };
}

describe('sections', () => {
  it('reads the largest section and refuses one input more', () => {
    const big = section(64, 64);
    const enc = encodeConfSection(big);
    const back = decodeConfSection(enc);
    expect([back.inputs.length, back.outputs.length]).toEqual([64, 64]);
    expect(bytesEqual(encodeConfSection(back), enc)).toBe(true);
    expect(() => decodeConfSection(encodeConfSection(section(65, 0)))).toThrow('varint 65 exceeds limit 64');
    expect(() => decodeConfSection(encodeConfSection(section(0, 1, 5)))).toThrow('too many envelopes');
    const wide = {
      ...section(0, 0),
      groups: [{ asset: NATIVE_ASSET, inputs: [0, 1, 2, 3, 4, 5, 6, 7, 8], outputs: [] }],
    };
    expect(() => decodeConfSection(encodeConfSection(wide))).toThrow('group too large');
  });

  it('cuts and joins witness chunks', () => {
    const cases: [number, number[]][] = [
      [1, [1]],
      [65_536, [65_536]],
      [65_537, [65_536, 1]],
      [200_000, [65_536, 65_536, 65_536, 3_392]],
    ];
    for (const [n, lengths] of cases) {
      const bytes = new Uint8Array(n);
      for (let i = 0; i < n; i++) bytes[i] = i & 0xff;
      const chunks = splitSectionChunks(bytes);
      expect(chunks.map((c) => c.length)).toEqual(lengths);
      expect(bytesEqual(joinSectionChunks(chunks), bytes)).toBe(true);
    }
    const bad: Uint8Array[][] = [
      [],
      [fill(65_536, 0), new Uint8Array()],
      [fill(10, 0), fill(10, 0)],
      [fill(65_537, 0)],
    ];
    for (const list of bad) expect(() => joinSectionChunks(list)).toThrow('confidential section chunks');
  });

  it('finds a section only behind exactly one 36-byte commitment', () => {
    const s = section(1, 1);
    const body = encodeConfSectionWithProofs(s);
    const commit = { asset: NATIVE_ASSET, amount: 0n, lock: confCommitmentLock(confSectionHash(s)) };
    const ticket = [fill(1953, 1), fill(3309, 2), ...splitSectionChunks(body)];
    const pool = splitSectionChunks(body);
    const tx = (outputs: (typeof commit)[], witnesses: Uint8Array[][]) =>
      makeTransaction({
        inputs: witnesses.map((_, i) => ({ prevout: { txid: fill(32, i), vout: 0 }, sequence: 0 })),
        outputs,
        witnesses,
      });
    expect(findConfidentialSection(tx([commit], [ticket]))?.inputs).toEqual(s.inputs);
    expect(findConfidentialSection(tx([commit], [[new Uint8Array([0])], pool]))?.outputs).toEqual(s.outputs);
    expect(findConfidentialSection(tx([commit, commit], [ticket]))).toBeUndefined();
    const longer = { ...commit, lock: burnLock(concatBytes(commit.lock.payload, new Uint8Array([0]))) };
    expect(findConfidentialSection(tx([longer], [ticket]))).toBeUndefined();
    expect(findConfidentialSection(tx([longer, commit], [ticket]))).toBeDefined();
    const other = { ...commit, lock: confCommitmentLock(fill(32, 7)) };
    expect(findConfidentialSection(tx([other], [ticket]))).toBeUndefined();
  });

  it('names pool and ticket locks', () => {
    const t = ticketLock(key(2));
    expect([isPoolLock(poolLock()), isTicketLock(poolLock()), isPoolLock(t), isTicketLock(t)]).toEqual([
      true,
      false,
      false,
      true,
    ]);
    expect(t.payload.subarray(1)).toEqual(pubkeyHashLock(key(2)).payload);
    expect(isPoolLock(makeLock(17, new Uint8Array([2])))).toBe(false);
  });
});

describe('receive keys', () => {
  it('derives unrelated pairs per index and refuses short secrets', () => {
    const a = confidentialKeyPair(fill(32, 1), 0);
    const b = confidentialKeyPair(fill(32, 1), 1);
    expect([a.ek.length, a.dk.length]).toEqual([1184, 2400]);
    expect(a.ek).not.toEqual(b.ek);
    expect(receiveKeyPair(key(3)).ek).toEqual(confidentialKeyPair(key(3).seed, 0).ek);
    expect(() => confidentialKeyPair(fill(31, 1))).toThrow('secret must be at least 32 bytes');
  });

  it('writes and checks the text form', () => {
    const { ek } = confidentialKeyPair(fill(32, 1));
    const text = base64Url(ek);
    expect(text.length).toBe(1579);
    expect(decodeReceiveKey(text)).toEqual(ek);
    expect(privateReceiveLink('rcrvn1xyz', ek, 5n)).toBe(`corvane:rcrvn1xyz?amount=5&ck=${text}`);
    expect(privateReceiveLink('rcrvn1xyz', ek)).toBe(`corvane:rcrvn1xyz?ck=${text}`);
    const texts: [string, string][] = [
      [`${text}=`, 'receive key must be 1,579 base64url characters'],
      [text.slice(1), 'receive key must be 1,579 base64url characters'],
      [`+${text.slice(1)}`, 'receive key must be 1,579 base64url characters'],
    ];
    // A first coefficient of 0xFFF (4,095) is not below q.
    const bad = ek.slice();
    bad[0] = 0xff;
    bad[1] = bad[1]! | 0x0f;
    texts.push([base64Url(bad), 'not a valid ML-KEM-768 key']);
    for (const [t, message] of texts) expect(() => decodeReceiveKey(t)).toThrow(message);
    expect(() => privateReceiveLink('a', bad)).toThrow('not a valid ML-KEM-768 key');
  });
});

describe('envelopes', () => {
  const me = confidentialKeyPair(fill(32, 4));
  const other = confidentialKeyPair(fill(32, 5));
  const coinSeed = fill(32, 9);

  it('opens only for its reader, role, coin and network', async () => {
    const coin = await confCommit('regtest', 42n, coinSeed);
    const env = sealEnvelope(me.ek, 1, 'regtest', coin, 42n, coinSeed);
    expect(env.length).toBe(1146);
    expect(await openEnvelope(me.dk, 'regtest', coin, env)).toEqual({ status: 'opened', amount: 42n, coinSeed });
    // Two seals of the same note differ: the KEM message is fresh each time.
    expect(sealEnvelope(me.ek, 1, 'regtest', coin, 42n, coinSeed)).not.toEqual(env);
    const asAuditor = env.slice();
    asAuditor[0] = 2;
    const otherCoin = await confCommit('regtest', 42n, fill(32, 8));
    const rows: [string, Uint8Array, Uint8Array, string, Uint8Array][] = [
      ['another key', other.dk, coin, 'regtest', env],
      ['another role byte', me.dk, coin, 'regtest', asAuditor],
      ['another coin', me.dk, otherCoin, 'regtest', env],
      ['another network', me.dk, coin, 'testnet', env],
      ['1,145 bytes', me.dk, coin, 'regtest', env.subarray(0, 1145)],
      ['1,147 bytes', me.dk, coin, 'regtest', concatBytes(env, new Uint8Array(1))],
      ['role 0', me.dk, coin, 'regtest', concatBytes(new Uint8Array([0]), env.subarray(1))],
      ['role 3', me.dk, coin, 'regtest', concatBytes(new Uint8Array([3]), env.subarray(1))],
    ];
    for (const [what, dk, c, net, e] of rows) {
      expect((await openEnvelope(dk, net, c, e)).status, what).toBe('not-for-me');
    }
  });

  it('calls an envelope that lies "false"', async () => {
    const coin = await confCommit('regtest', 42n, coinSeed);
    // Sealed by hand with an opening whose first byte is 2.
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(me.ek);
    const k = shake256(concatBytes(utf8Encode('CRVN-CONF-1/envelope-key'), sharedSecret, cipherText), { dkLen: 32 });
    const plain = concatBytes(new Uint8Array([2]), new Uint8Array(8).fill(1), coinSeed);
    const sealed = chacha20poly1305(k, new Uint8Array(12), envelopeAad('regtest', 1, coin)).encrypt(plain);
    const env = concatBytes(new Uint8Array([1]), cipherText, sealed);
    expect(await openEnvelope(me.dk, 'regtest', coin, env)).toEqual({
      status: 'false',
      amount: 0n,
      coinSeed: new Uint8Array(),
    });
    const wrongAmount = sealEnvelope(me.ek, 1, 'regtest', coin, 43n, coinSeed);
    expect(await openEnvelope(me.dk, 'regtest', coin, wrongAmount)).toEqual({ status: 'false', amount: 43n, coinSeed });
  });
});
