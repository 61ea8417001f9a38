// Swap links between two people on the chain itself: the envelope that
// carries an open offer or its signed acceptance, the terms a PST implies,
// the market's identifier of an offer and the signed withdrawal of one.
import { base64urlnopad } from '@scure/base';

import { compareBytes, toHex, utf8Decode, utf8Encode } from '../bytes.js';
import { canonicalJsonOf } from '../canonical-json.js';
import { PstError, ValidationError } from '../errors.js';
import { taggedHash } from '../hash.js';
import { encodePublicKey } from '../keys.js';
import { lockEquals } from '../lock.js';
import { getNetwork, type NetworkName } from '../networks.js';
import { encodePst, pstFromBase64, pstToBase64, PST_MODIFIABLE, type Pst } from '../pst.js';
import { signMessageWithKey } from '../signed-message.js';
import type { SigningKey } from '../sign.js';

export const SWAP_LINK_PREFIX = 'zurododivav:';
export const MARKET_ORIGIN = 'corvane-market';
const U64_LIMIT = 1n << 64n;
const NETWORK_NAMES: readonly string[] = ['mainnet', 'testnet', 'regtest'];

export interface SwapTerm {
  asset: string;
  amount: bigint;
}

export interface SwapEnvelope {
  v: 1;
  kind: 'offer' | 'accept';
  network: NetworkName;
  expires: number;
  give: SwapTerm;
  want: SwapTerm;
  pst: Pst;
  memo?: string;
}

function refuse(code: string, detail: string): never {
  throw new ValidationError(code, detail);
}

function assetBalances(pst: Pst): Map<string, bigint> {
  const bal = new Map<string, bigint>();
  const add = (asset: Uint8Array, v: bigint) => {
    const k = toHex(asset);
    bal.set(k, (bal.get(k) ?? 0n) + v);
  };
  for (const i of pst.inputs) add(i.spent.asset, i.spent.amount);
  for (const o of pst.tx.outputs) add(o.asset, -o.amount);
  return bal;
}

// What the PST gives (the one asset its inputs spend more of than its
// outputs pay) and wants (the one it pays more of); undefined when either is
// not exactly one asset.
export function offerTerms(pst: Pst): { give: SwapTerm | undefined; want: SwapTerm | undefined } {
  const pos: SwapTerm[] = [];
  const neg: SwapTerm[] = [];
  for (const [asset, v] of assetBalances(pst)) {
    if (v > 0n) pos.push({ asset, amount: v });
    else if (v < 0n) neg.push({ asset, amount: -v });
  }
  return { give: pos.length === 1 ? pos[0] : undefined, want: neg.length === 1 ? neg[0] : undefined };
}

function hasSignature(pst: Pst): boolean {
  return pst.inputs.some((i) => i.sigs.length > 0);
}

export function checkSwapOffer(env: SwapEnvelope): void {
  if (!NETWORK_NAMES.includes(env.network)) refuse('swap-decode', `unknown network ${String(env.network)}`);
  if (!Number.isSafeInteger(env.expires) || env.expires <= 0) refuse('swap-decode', 'expires must be unix seconds');
  if (env.give.asset === env.want.asset) refuse('swap-terms', 'give and want must be different assets');
  if (env.memo !== undefined && (typeof env.memo !== 'string' || [...env.memo].length > 140)) {
    refuse('swap-decode', 'memo must be at most 140 characters');
  }
  const magic = getNetwork(env.network).magic;
  if (compareBytes(env.pst.networkMagic, magic) !== 0) refuse('swap-network', `the PST is not for ${env.network}`);
  if (env.kind === 'offer') {
    if (env.pst.flags !== PST_MODIFIABLE || hasSignature(env.pst)) {
      refuse('swap-terms', 'an offer is an unsigned PST open for inputs and outputs');
    }
    const terms = offerTerms(env.pst);
    if (!terms.give || !terms.want)
      refuse('swap-terms', 'an offer must give exactly one asset and want exactly one other asset');
    if (
      terms.give.asset !== env.give.asset ||
      terms.give.amount !== env.give.amount ||
      terms.want.asset !== env.want.asset ||
      terms.want.amount !== env.want.amount
    ) {
      refuse('swap-terms', 'the stated terms do not match the offer PST');
    }
    return;
  }
  if (env.kind === 'accept') {
    if (env.pst.flags !== 0 || !hasSignature(env.pst)) refuse('swap-terms', 'an acceptance is a signed PST');
    return;
  }
  refuse('swap-decode', 'kind must be offer or accept');
}

function termJson(t: SwapTerm): { asset: string; amount: string } {
  return { asset: t.asset, amount: t.amount.toString() };
}

export function encodeSwapOffer(env: SwapEnvelope): string {
  checkSwapOffer(env);
  const json: Record<string, unknown> = {
    v: 1,
    kind: env.kind,
    network: env.network,
    expires: env.expires,
    give: termJson(env.give),
    want: termJson(env.want),
    pst: pstToBase64(env.pst),
  };
  if (env.memo) json.memo = env.memo;
  return SWAP_LINK_PREFIX + base64urlnopad.encode(utf8Encode(canonicalJsonOf(json)));
}

const FIELDS = new Set(['v', 'kind', 'network', 'expires', 'give', 'want', 'pst', 'memo']);

function readTerm(value: unknown, name: 'give' | 'want'): SwapTerm {
  if (typeof value !== 'object' || value === null || Array.isArray(value))
    refuse('swap-decode', `${name} must be {asset, amount}`);
  const keys = Object.keys(value).sort();
  if (keys.length !== 2 || keys[0] !== 'amount' || keys[1] !== 'asset')
    refuse('swap-decode', `${name} must be {asset, amount}`);
  const { asset, amount } = value as { asset: unknown; amount: unknown };
  if (typeof asset !== 'string' || !/^[0-9a-f]{64}$/.test(asset))
    refuse('swap-decode', `${name}.asset must be 64 lowercase hex`);
  if (typeof amount !== 'string' || !/^[1-9][0-9]{0,19}$/.test(amount) || BigInt(amount) >= U64_LIMIT) {
    refuse('swap-decode', `${name}.amount must be a positive base-unit integer string`);
  }
  return { asset, amount: BigInt(amount) };
}

export function decodeSwapOffer(text: string, options: { network?: NetworkName; now?: number } = {}): SwapEnvelope {
  const t = text.trim();
  if (t.slice(0, SWAP_LINK_PREFIX.length).toLowerCase() !== SWAP_LINK_PREFIX)
    refuse('swap-decode', 'not a corvaneswap: link');
  const body = t.slice(SWAP_LINK_PREFIX.length);
  if (!/^[A-Za-z0-9_-]*$/.test(body)) refuse('swap-decode', 'not base64url');
  let json: unknown;
  try {
    json = JSON.parse(utf8Decode(base64urlnopad.decode(body)));
  } catch {
    refuse('swap-decode', 'the envelope is not valid JSON');
  }
  if (typeof json !== 'object' || json === null || Array.isArray(json))
    refuse('swap-decode', 'the envelope must be a JSON object');
  const obj = json as Record<string, unknown>;
  const unknown = Object.keys(obj).filter((k) => !FIELDS.has(k));
  if (unknown.length > 0) refuse('swap-decode', `unknown fields: ${unknown.join(', ')}`);
  if (obj.v !== 1) refuse('swap-version', `unsupported envelope version ${JSON.stringify(obj.v) ?? 'undefined'}`);
  let pst: Pst;
  try {
    if (typeof obj.pst !== 'string') throw new PstError('pst-base64', 'invalid base64');
    pst = pstFromBase64(obj.pst);
  } catch (e) {
    refuse('swap-decode', `bad PST: ${(e as Error).message}`);
  }
  const env: SwapEnvelope = {
    v: 1,
    kind: obj.kind as SwapEnvelope['kind'],
    network: obj.network as NetworkName,
    expires: obj.expires as number,
    give: readTerm(obj.give, 'give'),
    want: readTerm(obj.want, 'want'),
    pst,
  };
  if (obj.memo !== undefined) env.memo = obj.memo as string;
  checkSwapOffer(env);
  if (options.network !== undefined && options.network !== env.network) {
    refuse('swap-network', `this swap is for ${env.network}, not ${options.network}`);
  }
  if (options.now !== undefined && options.now > env.expires) refuse('swap-expired', 'the offer has expired');
  return env;
}

// Whether the second record keeps every input and output of the first at
// the same place: an acceptance that extends our own offer.
export function pstExtends(first: Pst, second: Pst): boolean {
  const a = first.tx;
  const b = second.tx;
  if (compareBytes(first.networkMagic, second.networkMagic) !== 0) return false;
  if (b.inputs.length < a.inputs.length || b.outputs.length < a.outputs.length) return false;
  if (a.version !== b.version || a.lockTime !== b.lockTime || a.validUntil !== b.validUntil) return false;
  for (const t of [a, b]) {
    if (t.issuances.length || t.mints.length || t.freezes.length || t.clawbacks.length) return false;
  }
  for (let i = 0; i < a.inputs.length; i++) {
    const x = a.inputs[i]!;
    const y = b.inputs[i]!;
    const sx = first.inputs[i]!.spent;
    const sy = second.inputs[i]!.spent;
    if (compareBytes(x.prevout.txid, y.prevout.txid) !== 0 || x.prevout.vout !== y.prevout.vout) return false;
    if (compareBytes(sx.asset, sy.asset) !== 0 || sx.amount !== sy.amount || !lockEquals(sx.lock, sy.lock))
      return false;
  }
  for (let i = 0; i < a.outputs.length; i++) {
    const x = a.outputs[i]!;
    const y = b.outputs[i]!;
    if (compareBytes(x.asset, y.asset) !== 0 || x.amount !== y.amount || !lockEquals(x.lock, y.lock)) return false;
  }
  return true;
}

export function marketOfferId(pst: Pst): string {
  return toHex(taggedHash('market-offer', encodePst(pst)));
}

export function marketWithdrawalText(id: string, network: NetworkName): string {
  return `Withdraw offer ${id} from the ${network} market`;
}

export function signMarketMessage(
  key: SigningKey,
  id: string,
  network: NetworkName,
): { publicKey: string; signature: string } {
  return {
    publicKey: toHex(encodePublicKey(key.publicKey)),
    signature: toHex(signMessageWithKey(key, MARKET_ORIGIN, marketWithdrawalText(id, network))),
  };
}
