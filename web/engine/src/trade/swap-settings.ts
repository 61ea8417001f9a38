// Which Bitcoin and Ethereum endpoints the cross-chain swaps use, per
// network. A Bitcoin Core setting's password and an Ethereum RPC URL (which
// often carries an access token) are sealed in the state; what the screens
// read back shows neither.

import { requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { openSecret, sealSecret, type SealedSecret } from '../vault/secrets.js';
import {
  bitcoinBackend,
  DEFAULT_BITCOIN_APIS,
  ethereumBackend,
  parseCoreSetting,
  redactBitcoinApi,
  type BitcoinBackend,
  type EthereumBackend,
  type EthereumConfig,
  type Fetch,
} from './swap-backends.js';

interface StoredBitcoinApi {
  // The setting without its password.
  text: string;
  password?: SealedSecret;
}

interface StoredEthereum {
  rpc: SealedSecret;
  // Scheme and host only, for display.
  rpcShown: string;
  htlc: string;
  usdc: string;
}

const BITCOIN_PURPOSE = (network: string) => `bitcoin-api/${network}`;
const ETHEREUM_PURPOSE = (network: string) => `ethereum-rpc/${network}`;

function bitcoinApis(ctx: WalletContext): Record<string, StoredBitcoinApi> {
  const v = state(ctx).bitcoinApis;
  return typeof v === 'object' && v !== null ? (v as Record<string, StoredBitcoinApi>) : {};
}

function ethereumConfigs(ctx: WalletContext): Record<string, StoredEthereum> {
  const v = state(ctx).ethereum;
  return typeof v === 'object' && v !== null ? (v as Record<string, StoredEthereum>) : {};
}

// The current network's setting as it may be shown, or its default.
export function bitcoinApi(ctx: WalletContext): string | undefined {
  const network = state(ctx).network;
  const stored = bitcoinApis(ctx)[network];
  if (stored) return redactBitcoinApi(stored.password ? withPassword(stored.text, '***') : stored.text);
  return DEFAULT_BITCOIN_APIS[network];
}

function withPassword(text: string, password: string): string {
  const { url, user } = parseCoreSetting(text);
  const u = new URL(url);
  u.username = encodeURIComponent(user);
  u.password = encodeURIComponent(password);
  return `core:${u.toString()}`;
}

// Stored trimmed and unchecked, as the person typed it; a password in a
// Bitcoin Core setting is sealed, which needs the wallet unlocked.
export async function setBitcoinApi(ctx: WalletContext, text: string): Promise<void> {
  const network = state(ctx).network;
  const value = text.trim();
  let stored: StoredBitcoinApi | undefined;
  if (value === '') {
    stored = undefined;
  } else if (value.startsWith('core:')) {
    let parsed: ReturnType<typeof parseCoreSetting> | undefined;
    try {
      parsed = parseCoreSetting(value);
    } catch {
      // Not a URL: nothing can be told apart as a password; kept as typed,
      // it fails when first used.
      parsed = undefined;
    }
    const bare = parsed?.password ? withPassword(value, '').replace(/:@/, '@') : value;
    stored = { text: bare };
    if (parsed?.password) {
      requireUnlocked(ctx);
      stored.password = await sealSecret(ctx, BITCOIN_PURPOSE(network), parsed.password);
    }
  } else {
    stored = { text: value };
  }
  await ctx.store.update((s) => {
    const all = { ...bitcoinApis(ctx) };
    if (stored) all[network] = stored;
    else delete all[network];
    s.bitcoinApis = all;
  });
}

export async function bitcoinSource(ctx: WalletContext, fetchFn: Fetch): Promise<BitcoinBackend> {
  const network = state(ctx).network;
  const stored = bitcoinApis(ctx)[network];
  const text = stored?.text ?? DEFAULT_BITCOIN_APIS[network];
  if (!text) {
    throw new WalletError(
      'bitcoin-unavailable',
      'set a Bitcoin API (Esplora) or your Bitcoin Core node for this network first',
    );
  }
  if (stored?.password) {
    const password = await openSecret(ctx, BITCOIN_PURPOSE(network), stored.password);
    return bitcoinBackend(withPassword(text, password), fetchFn);
  }
  return bitcoinBackend(text, fetchFn);
}

function shownUrl(rpc: string): string {
  try {
    const u = new URL(rpc);
    return `${u.protocol}//${u.host}/…`;
  } catch {
    return '(unreadable URL)';
  }
}

export function ethereumConfig(ctx: WalletContext): { rpc: string; htlc: string; usdc: string } | undefined {
  const c = ethereumConfigs(ctx)[state(ctx).network];
  if (!c || !c.htlc) return undefined;
  return { rpc: c.rpcShown, htlc: c.htlc, usdc: c.usdc };
}

export async function setEthereumConfig(ctx: WalletContext, config: EthereumConfig | undefined): Promise<void> {
  const network = state(ctx).network;
  let stored: StoredEthereum | undefined;
  if (config) {
    const rpc = config.rpc.trim();
    const htlc = config.htlc.trim();
    if (rpc && htlc) {
      requireUnlocked(ctx);
      stored = {
        rpc: await sealSecret(ctx, ETHEREUM_PURPOSE(network), rpc),
        rpcShown: shownUrl(rpc),
        htlc,
        usdc: config.usdc.trim(),
      };
    }
  }
  await ctx.store.update((s) => {
    const all = { ...ethereumConfigs(ctx) };
    if (stored) all[network] = stored;
    else delete all[network];
    s.ethereum = all;
  });
}

export async function ethereumSource(
  ctx: WalletContext,
  fetchFn: Fetch,
  options?: Parameters<typeof ethereumBackend>[2],
): Promise<{ backend: EthereumBackend; config: EthereumConfig }> {
  const network = state(ctx).network;
  const c = ethereumConfigs(ctx)[network];
  if (!c || !c.htlc) {
    throw new WalletError(
      'ethereum-unavailable',
      'set the Ethereum connection (JSON-RPC, swap contract, USDC) for this network first',
    );
  }
  const rpc = await openSecret(ctx, ETHEREUM_PURPOSE(network), c.rpc);
  const config = { rpc, htlc: c.htlc, usdc: c.usdc };
  return { backend: ethereumBackend(config, fetchFn, options), config };
}
