// Receive keys and envelopes: the sealed notes through which the reader of a
// hidden coin learns its amount and the seed that opens its commitment.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha3_256, shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

import { bytesEqual, concatBytes, fromBase64, randomBytes, toBase64, utf8Encode } from '../bytes.js';
import { Writer } from '../codec.js';
import { getNetwork } from '../networks.js';
import type { SigningKey } from '../sign.js';
import { confCommit } from './engine.js';
import { CONF_COIN_BYTES, CONF_ENVELOPE_BYTES, type ConfNetwork } from './section.js';

export const RECEIVE_KEY_BYTES = 1184;
export const RECEIVE_SECRET_BYTES = 2400;
export const KEM_CIPHERTEXT_BYTES = 1088;
export const RECEIVE_KEY_TEXT_LENGTH = 1579;
export const EnvelopeRole = { OWNER: 1, AUDITOR: 2 } as const;

const VIEW_KEY_LABEL = utf8Encode('CRVN-CONF-1/view-key');
const ENVELOPE_KEY_LABEL = utf8Encode('CRVN-CONF-1/envelope-key');
const ENVELOPE_LABEL = utf8Encode('CRVN-CONF-1/envelope');
const ZERO_NONCE = new Uint8Array(12);
const OPENING_BYTES = 41;

export interface ReceiveKeyPair {
  ek: Uint8Array;
  dk: Uint8Array;
}

export function confidentialKeyPair(secret: Uint8Array, index = 0): ReceiveKeyPair {
  if (secret.length < 32) throw new RangeError('secret must be at least 32 bytes');
  const seed = shake256(concatBytes(VIEW_KEY_LABEL, secret, new Writer(4).u32(index).finish()), { dkLen: 64 });
  try {
    const { publicKey, secretKey } = ml_kem768.keygen(seed);
    return { ek: publicKey, dk: secretKey };
  } finally {
    seed.fill(0);
  }
}

export function receiveKeyPair(key: SigningKey): ReceiveKeyPair {
  return confidentialKeyPair(key.seed, 0);
}

// ---- text forms

export function base64Url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const KEY_TEXT = /^[A-Za-z0-9_-]+$/;

export function decodeReceiveKey(text: string): Uint8Array {
  if (text.length !== RECEIVE_KEY_TEXT_LENGTH || !KEY_TEXT.test(text)) {
    throw new Error('receive key must be 1,579 base64url characters');
  }
  const ek = fromBase64(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  // The three polynomials of t: every 12-bit value below q = 3,329. The
  // matrix seed after them is any 32 bytes.
  for (let off = 0; off < 3 * 384; off += 3) {
    const b0 = ek[off]!;
    const b1 = ek[off + 1]!;
    const b2 = ek[off + 2]!;
    if (b0 + 256 * (b1 % 16) >= 3329 || (b1 >> 4) + 16 * b2 >= 3329) throw new Error('not a valid ML-KEM-768 key');
  }
  return ek;
}

export function privateReceiveLink(address: string, ek: Uint8Array, amount?: bigint | number | string): string {
  const text = base64Url(ek);
  decodeReceiveKey(text);
  const amountPart = amount === undefined ? '' : `amount=${amount}&`;
  return `corvane:${address}?${amountPart}ck=${text}`;
}

// ---- envelopes

export function envelopeAad(network: ConfNetwork, role: number, coin: Uint8Array): Uint8Array {
  const name = utf8Encode(getNetwork(network).name);
  return concatBytes(ENVELOPE_LABEL, new Uint8Array([name.length]), name, new Uint8Array([role]), sha3_256(coin));
}

function envelopeKey(shared: Uint8Array, ciphertext: Uint8Array): Uint8Array {
  return shake256(concatBytes(ENVELOPE_KEY_LABEL, shared, ciphertext), { dkLen: 32 });
}

// Encapsulation takes fresh randomness from the platform's source on every
// call: a KEM message used twice would give two envelopes one key.
export function sealEnvelope(
  ek: Uint8Array,
  role: number,
  network: ConfNetwork,
  coin: Uint8Array,
  amount: bigint,
  seed: Uint8Array,
): Uint8Array {
  if (role !== 1 && role !== 2) throw new RangeError('an envelope is for the owner (1) or an auditor (2)');
  if (ek.length !== RECEIVE_KEY_BYTES) throw new RangeError('a receive key is 1,184 bytes');
  if (coin.length !== CONF_COIN_BYTES) throw new RangeError('a coin commitment is 7,168 bytes');
  if (seed.length !== 32) throw new RangeError('a coin seed is 32 bytes');
  const aad = envelopeAad(network, role, coin);
  const message = randomBytes(32);
  const plain = new Writer(OPENING_BYTES).u8(1).u64(amount).raw(seed).finish();
  let key: Uint8Array | undefined;
  let shared: Uint8Array | undefined;
  try {
    const kem = ml_kem768.encapsulate(ek, message);
    shared = kem.sharedSecret;
    key = envelopeKey(shared, kem.cipherText);
    const sealed = chacha20poly1305(key, ZERO_NONCE, aad).encrypt(plain);
    return concatBytes(new Uint8Array([role]), kem.cipherText, sealed);
  } finally {
    message.fill(0);
    plain.fill(0);
    key?.fill(0);
    shared?.fill(0);
  }
}

export type EnvelopeStatus = 'opened' | 'false' | 'not-for-me';

export interface EnvelopeOpening {
  status: EnvelopeStatus;
  amount: bigint;
  coinSeed: Uint8Array;
}

const NOT_FOR_ME: EnvelopeOpening = Object.freeze({
  status: 'not-for-me',
  amount: 0n,
  coinSeed: new Uint8Array(),
}) as EnvelopeOpening;

// The sealed opening, or undefined when the envelope is not for this key.
export function unsealEnvelope(
  dk: Uint8Array,
  network: ConfNetwork,
  coin: Uint8Array,
  envelope: Uint8Array,
): Uint8Array | undefined {
  if (envelope.length !== CONF_ENVELOPE_BYTES) return undefined;
  const role = envelope[0]!;
  if (role !== 1 && role !== 2) return undefined;
  const aad = envelopeAad(network, role, coin);
  const ct = envelope.subarray(1, 1 + KEM_CIPHERTEXT_BYTES);
  let shared: Uint8Array | undefined;
  let key: Uint8Array | undefined;
  try {
    shared = ml_kem768.decapsulate(ct, dk);
    key = envelopeKey(shared, ct);
    return chacha20poly1305(key, ZERO_NONCE, aad).decrypt(envelope.subarray(1 + KEM_CIPHERTEXT_BYTES));
  } catch {
    return undefined;
  } finally {
    shared?.fill(0);
    key?.fill(0);
  }
}

export async function openEnvelope(
  dk: Uint8Array,
  network: ConfNetwork,
  coin: Uint8Array,
  envelope: Uint8Array,
): Promise<EnvelopeOpening> {
  const plain = unsealEnvelope(dk, network, coin, envelope);
  if (!plain || plain.length !== OPENING_BYTES) return { ...NOT_FOR_ME, coinSeed: new Uint8Array() };
  if (plain[0] !== 1) return { status: 'false', amount: 0n, coinSeed: new Uint8Array() };
  const amount = new DataView(plain.buffer, plain.byteOffset, plain.byteLength).getBigUint64(1, true);
  const coinSeed = plain.slice(9, 41);
  plain.fill(0);
  const again = await confCommit(network, amount, coinSeed);
  return { status: bytesEqual(again, coin) ? 'opened' : 'false', amount, coinSeed };
}
