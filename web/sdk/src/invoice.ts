// Instant-payment invoices as the channel daemon writes them: a link of
// base64url bytes, signed by the payee node's key.
import { fromBase64, fromHex, toHex } from './bytes.js';
import { Reader } from './codec.js';
import { DecodeError } from './errors.js';
import { sha3Hash, taggedHash } from './hash.js';
import { decodePublicKey } from './keys.js';
import { verifySignature } from './sign.js';

export const INVOICE_PREFIX = 'duvuvevovo:';
export const INVOICE_CONTEXT = 'CRVN-INVOICE-v1';
export const INVOICE_TAG = 'corvane/invoice';

const INVOICE_VERSION = 1;
const MAX_DESCRIPTION = 256;
const MAX_ROUTE_HINTS = 4;
const MAX_PAYEE_KEY = 8192;
const MAX_ONION_KEY = 1184;
const MAX_SIGNATURE = 8192;

export interface RouteHint {
  node: string;
  channel: string;
  feeBase: bigint;
  feePpm: number;
  cltvDelta: number;
}

export interface Invoice {
  networkMagic: string;
  paymentHash: string;
  paymentSecret: string;
  asset: string;
  amount?: bigint;
  description: string;
  // Unix seconds, as the u64 of the invoice: never rounded.
  created: bigint;
  expirySecs: number;
  expiresAt: bigint;
  minFinalExpiry: number;
  routeHints: RouteHint[];
  // SHA3-256 of the payee key's wire form: the payee node's identifier.
  payee: string;
  payeeOnionKey: Uint8Array;
}

function base64UrlBytes(text: string): Uint8Array {
  const body = text.replace(/={1,2}$/, '');
  if (!/^[A-Za-z0-9_-]*$/.test(body) || body.length % 4 === 1) throw new DecodeError('invoice is not base64url');
  const std = body.replace(/-/g, '+').replace(/_/g, '/');
  try {
    return fromBase64(std.padEnd(Math.ceil(std.length / 4) * 4, '='));
  } catch (e) {
    throw new DecodeError('invoice is not base64url', e);
  }
}

const hex32 = (r: Reader) => toHex(r.read(32));

export function decodeInvoice(text: string): Invoice {
  const t = text.trim();
  if (!t.startsWith(INVOICE_PREFIX)) throw new DecodeError('not a corvanepay: invoice');
  const bytes = base64UrlBytes(t.slice(INVOICE_PREFIX.length));
  const r = new Reader(bytes);
  if (r.u8() !== INVOICE_VERSION) throw new DecodeError('unknown invoice version');
  const networkMagic = toHex(r.read(4));
  const paymentHash = hex32(r);
  const paymentSecret = hex32(r);
  const asset = hex32(r);
  const flag = r.u8();
  if (flag > 1) throw new DecodeError('bad amount flag');
  const amount = flag === 1 ? r.u64() : undefined;
  const description = r.varStr(MAX_DESCRIPTION);
  const created = r.u64();
  const expirySecs = r.u32();
  const minFinalExpiry = r.u32();
  const hintCount = r.count(MAX_ROUTE_HINTS);
  const routeHints: RouteHint[] = [];
  for (let i = 0; i < hintCount; i++) {
    routeHints.push({ node: hex32(r), channel: hex32(r), feeBase: r.u64(), feePpm: r.u32(), cltvDelta: r.u32() });
  }
  const payeeKeyBytes = r.varBytes(MAX_PAYEE_KEY);
  const payeeKey = decodePublicKey(payeeKeyBytes);
  const payeeOnionKey = r.varBytes(MAX_ONION_KEY);
  const signed = r.sliceSince(0);
  const signature = r.varBytes(MAX_SIGNATURE);
  r.finish();
  if (!verifySignature(payeeKey, signature, taggedHash(INVOICE_TAG, signed), INVOICE_CONTEXT)) {
    throw new DecodeError('invoice signature does not verify');
  }
  const invoice: Invoice = {
    networkMagic,
    paymentHash,
    paymentSecret,
    asset,
    description,
    created,
    expirySecs,
    expiresAt: created + BigInt(expirySecs),
    minFinalExpiry,
    routeHints,
    payee: toHex(sha3Hash(payeeKeyBytes)),
    payeeOnionKey,
  };
  if (amount !== undefined) invoice.amount = amount;
  return invoice;
}

// Whether the preimage hashes (SHA3-256) to the payment hash; false for
// anything that is not hex.
export function preimageMatches(paymentHash: string, preimage: string): boolean {
  try {
    return toHex(sha3Hash(fromHex(preimage))) === paymentHash.toLowerCase();
  } catch {
    return false;
  }
}
