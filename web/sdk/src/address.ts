// Addresses: a lock written as bech32m, its prefix naming the network and, for
// an issued coin, the coin's ticker.
import { bech32m } from '@scure/base';

import { AddressError, DecodeError } from './errors.js';
import { makeLock, type Lock } from './lock.js';
import { NATIVE_TICKERS, NETWORKS, type NetworkName, type NetworkParams } from './networks.js';

export const ADDRESS_LIMIT = 90;
const ADDRESS_PAYLOAD = 33;

// Lock kinds with an address form: the three hash kinds, guard and delegated.
export const ADDRESS_KINDS: ReadonlySet<number> = new Set([1, 2, 3, 16, 18]);

const TICKER_RE = /^[a-z][a-z0-9]{1,9}$/;
const NATIVE = new Set(Object.values(NATIVE_TICKERS));
const SUFFIXES: Readonly<Record<NetworkName, string>> = { mainnet: '', testnet: '-t', regtest: '-r' };

// A network name or record, or any other text taken as the native prefix itself.
export type AddressNetwork = NetworkName | NetworkParams | string;

interface Prefixes {
  hrp: string;
  suffix: string;
}

function prefixesOf(network: AddressNetwork): Prefixes {
  if (typeof network === 'string') {
    if (!Object.hasOwn(NETWORKS, network)) return { hrp: network, suffix: `-${network}` };
    network = NETWORKS[network as NetworkName];
  }
  const suffix = Object.hasOwn(SUFFIXES, network.name) ? SUFFIXES[network.name] : `-${network.hrp}`;
  return { hrp: network.hrp, suffix };
}

export function hasAddressForm(kind: number): boolean {
  return ADDRESS_KINDS.has(kind);
}

export function isNativeTicker(ticker: string): boolean {
  return NATIVE.has(ticker.toUpperCase());
}

// Lower-cased: 2 to 10 letters and digits, a letter first.
export function isValidTicker(ticker: string): boolean {
  return TICKER_RE.test(ticker.toLowerCase());
}

export function lockToAddress(lock: Lock, network: AddressNetwork): string {
  if (!hasAddressForm(lock.kind)) throw new AddressError(`lock kind ${lock.kind} has no address form`);
  const { hrp } = prefixesOf(network);
  try {
    return bech32m.encode(hrp, [lock.kind, ...bech32m.toWords(lock.payload)], ADDRESS_LIMIT);
  } catch (e) {
    throw new AddressError(e instanceof Error ? e.message : String(e));
  }
}

export function coinHrp(ticker: string, network: AddressNetwork): string {
  const { hrp, suffix } = prefixesOf(network);
  if (isNativeTicker(ticker)) return hrp;
  if (!isValidTicker(ticker)) throw new AddressError(`'${ticker}' is not a valid ticker`);
  return ticker.toLowerCase() + suffix;
}

export function coinAddress(lock: Lock, ticker: string, network: AddressNetwork): string {
  return lockToAddress(lock, coinHrp(ticker, network));
}

export interface ParsedAddress {
  lock: Lock;
  // Upper case for an issued coin; null for the native coin.
  ticker: string | null;
}

function coinOfPrefix(prefix: string, { hrp, suffix }: Prefixes): string | null {
  if (prefix === hrp) return null;
  let candidate: string | undefined;
  if (suffix === '') candidate = prefix;
  else if (prefix.endsWith(suffix)) candidate = prefix.slice(0, -suffix.length);
  if (candidate !== undefined && TICKER_RE.test(candidate) && !isNativeTicker(candidate)) {
    return candidate.toUpperCase();
  }
  throw new AddressError(`address is for network '${prefix}', expected '${hrp}'`);
}

export function parseAddress(address: string, network: AddressNetwork): ParsedAddress {
  for (let i = 0; i < address.length; i++) {
    const c = address.charCodeAt(i);
    if (c < 33 || c > 126) throw new AddressError('invalid character');
  }
  if (address !== address.toLowerCase() && address !== address.toUpperCase()) throw new AddressError('mixed case');
  const prefixes = prefixesOf(network);
  let decoded: { prefix: string; words: number[] };
  try {
    decoded = bech32m.decode(address, ADDRESS_LIMIT);
  } catch (e) {
    throw new AddressError(e instanceof Error ? e.message : String(e));
  }
  const ticker = coinOfPrefix(decoded.prefix.toLowerCase(), prefixes);
  const { words } = decoded;
  if (words.length === 0) throw new AddressError('empty address payload');
  const kind = words[0]!;
  const payload = bech32m.fromWordsUnsafe(words.slice(1));
  if (!payload) throw new AddressError('invalid padding');
  if (!hasAddressForm(kind)) throw new AddressError(`lock kind ${kind} has no address form`);
  if (payload.length !== ADDRESS_PAYLOAD) throw new AddressError('address payload must be 33 bytes');
  try {
    return { lock: makeLock(kind, payload), ticker };
  } catch (e) {
    if (e instanceof DecodeError) throw new AddressError(e.message);
    throw e;
  }
}

export function addressToLock(address: string, network: AddressNetwork): Lock {
  return parseAddress(address, network).lock;
}

export function isValidAddress(address: string, network: AddressNetwork): boolean {
  try {
    addressToLock(address, network);
    return true;
  } catch (e) {
    if (e instanceof AddressError) return false;
    throw e;
  }
}

export function addressOrUndefined(lock: Lock, network: AddressNetwork): string | undefined {
  return hasAddressForm(lock.kind) ? lockToAddress(lock, network) : undefined;
}
