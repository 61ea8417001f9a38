// Per-network defaults the wallet state starts from, and the rules every
// service URL the person sets must meet.
import type { NetworkName } from '../../../sdk/src/networks.js';

export const NETWORK_NAMES: readonly NetworkName[] = Object.freeze(['mainnet', 'testnet', 'regtest']);

export function isNetworkName(name: unknown): name is NetworkName {
  return typeof name === 'string' && (NETWORK_NAMES as readonly string[]).includes(name);
}

export const STORE_KEYS = Object.freeze({
  state: 'corvane.state',
  vault: 'corvane.vault',
  // Followed by "{network}|{account}".
  syncPrefix: 'corvane.sync.v1:',
});

export function snapshotKey(network: string, account: number): string {
  return `${STORE_KEYS.syncPrefix}${network}|${account}`;
}

export type AddressKind = 'key' | 'fallback';

export const DEFAULT_NODE_URLS: Readonly<Record<NetworkName, string>> = Object.freeze({
  mainnet: 'http://127.0.0.1:8332',
  testnet: 'http://127.0.0.1:18332',
  regtest: 'http://127.0.0.1:28332',
});

export const DEFAULT_ISSUER_SERVICE_URLS: Readonly<Record<NetworkName, string>> = Object.freeze({
  mainnet: '',
  testnet: '',
  regtest: 'http://127.0.0.1:3000',
});

// Deployment settings: a build without them leaves them empty.
export const DEFAULT_STUDIO_URLS: Readonly<Record<NetworkName, string>> = Object.freeze({
  mainnet: '',
  testnet: '',
  regtest: '',
});

export const DEFAULT_ADDRESS_KINDS: Readonly<Record<NetworkName, AddressKind>> = Object.freeze({
  mainnet: 'fallback',
  testnet: 'key',
  regtest: 'key',
});

// An Esplora-compatible service; its host is a deployment setting.
export const DEFAULT_BITCOIN_API_HOST = '';
export const DEFAULT_BITCOIN_APIS: Readonly<Record<NetworkName, string>> = Object.freeze({
  mainnet: DEFAULT_BITCOIN_API_HOST ? `${DEFAULT_BITCOIN_API_HOST}/api` : '',
  testnet: DEFAULT_BITCOIN_API_HOST ? `${DEFAULT_BITCOIN_API_HOST}/testnet4/api` : '',
  regtest: '',
});

// SHA3-256 fingerprints (hex) of issuer-service keys the build trusts outright.
export const DEFAULT_TRUSTED_ISSUER_KEYS: Readonly<Record<NetworkName, readonly string[]>> = Object.freeze({
  mainnet: Object.freeze([]),
  testnet: Object.freeze([]),
  regtest: Object.freeze([]),
});

export const DEFAULT_RECALL_SETTINGS = Object.freeze({ firstTimeRecipients: true, minutes: 10 });

export const DEFAULT_AUTO_LOCK_MINUTES = 15;
export const MAX_AUTO_LOCK_MINUTES = 1440;

// The networks the network setting offers.
export function selectableNetworks(buildNetwork: string, showTestNetworks: boolean, current: string): NetworkName[] {
  if (buildNetwork !== 'mainnet' || showTestNetworks) return [...NETWORK_NAMES];
  return NETWORK_NAMES.filter((n) => n === 'mainnet' || n === current);
}

// Plain http only where nothing crosses the network: the HTTP plugin's grant
// allows exactly these hosts.
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1']);

// The origin and the path without trailing slashes.
export function checkNodeUrl(text: string): string {
  let u: URL;
  try {
    u = new URL(String(text).trim());
  } catch {
    throw new RangeError('node URL is not a valid URL');
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new RangeError('node URL must be http(s)');
  if (u.username !== '' || u.password !== '') throw new RangeError('node URL must not contain credentials');
  // An empty "?" or "#" leaves search and hash empty; the text still carries it.
  if (u.search !== '' || u.hash !== '' || /[?#]/.test(u.href)) {
    throw new RangeError('node URL must not contain a query or fragment');
  }
  if (u.protocol === 'http:' && !LOCAL_HOSTS.has(u.hostname)) {
    throw new RangeError('node URL must use https unless it is on this computer');
  }
  return u.origin + u.pathname.replace(/\/+$/, '');
}
