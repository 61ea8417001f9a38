// Signed messages: a text or byte string signed for an origin under a context
// of its own, so that no message signature can pass for a transaction's.
import { asBytes, utf8Encode } from './bytes.js';
import { Writer } from './codec.js';
import { taggedHash } from './hash.js';
import { decodePublicKey, type PublicKey } from './keys.js';
import { verifySignature, type SigningKey } from './sign.js';

export const MESSAGE_CONTEXT = 'CRVN-MSG-v1';
export const MAX_MESSAGE_BYTES = 65_536;

export type Message = string | Uint8Array;

function messageBytes(message: Message): Uint8Array {
  const bytes = typeof message === 'string' ? utf8Encode(message) : message;
  if (bytes.length > MAX_MESSAGE_BYTES) throw new RangeError('message too long');
  return bytes;
}

export function messageDigest(origin: string, message: Message): Uint8Array {
  const body = messageBytes(message);
  return taggedHash('message', new Writer(body.length + 64).varStr(origin).varBytes(body).finish());
}

export function signMessageWithKey(key: SigningKey, origin: string, message: Message): Uint8Array {
  return key.sign(messageDigest(origin, message), MESSAGE_CONTEXT);
}

// Answers false for anything malformed (an undecodable key, text that is not
// hex, an over-long message, a signature of the wrong length): the inputs come
// from pasted text and peers.
export function verifyMessageSignature(
  publicKey: PublicKey | Uint8Array | string,
  origin: string,
  message: Message,
  signature: Uint8Array | string,
): boolean {
  try {
    const pk =
      typeof publicKey === 'string' || publicKey instanceof Uint8Array ? decodePublicKey(publicKey) : publicKey;
    return verifySignature(pk, asBytes(signature), messageDigest(origin, message), MESSAGE_CONTEXT);
  } catch {
    return false;
  }
}
