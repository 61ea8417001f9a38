// The network the wallet works on and the node it asks. Every operation that
// reads the node starts from `checkedClient`, so a node on the wrong network
// is refused before anything is read from it.
import type { Client, FetchLike } from '../../../sdk/src/http.js';
import { NETWORKS, type NetworkName, type NetworkParams } from '../../../sdk/src/networks.js';
import { createNodeClient, getChain } from '../../../sdk/src/node-client.js';

import { deriveAll } from '../chain/addresses.js';
import { dropKeychains, loadSnapshot, state, type WalletContext } from './context.js';
import {
  DEFAULT_ISSUER_SERVICE_URLS,
  DEFAULT_NODE_URLS,
  NETWORK_NAMES,
  checkNodeUrl,
  isNetworkName,
} from './defaults.js';
import { WalletError } from './errors.js';
import { setIssuerServiceUrl } from './issuers.js';

export interface VerifyOption {
  verify?: boolean;
}

export function checkNetworkName(name: unknown): NetworkName {
  if (!isNetworkName(name)) throw new RangeError(`unknown network ${String(name)}`);
  return name;
}

export function network(ctx: WalletContext): { name: NetworkName; nodeUrl: string } {
  const s = state(ctx);
  return { name: s.network, nodeUrl: s.nodeUrls[s.network] ?? DEFAULT_NODE_URLS[s.network] };
}

export function networkInfo(ctx: WalletContext): NetworkParams {
  return NETWORKS[state(ctx).network];
}

export function chain(ctx: WalletContext): string {
  return `corvane:${state(ctx).network}`;
}

// A request the node never answered, however the platform words it (a type
// error in a browser, "error sending request" from the window's HTTP
// plugin, a time-out), is the one failure the person can mend in Settings:
// it carries the code `node-unreachable`. A caller's own abort stays as it is.
export function unreachableTransport(fetch: FetchLike, url: string): FetchLike {
  return async (target, init) => {
    try {
      return await fetch(target, init);
    } catch (e) {
      const reason: unknown = init.signal?.aborted ? init.signal.reason : undefined;
      if (init.signal?.aborted && (reason as { name?: unknown } | undefined)?.name !== 'TimeoutError') throw e;
      throw new WalletError('node-unreachable', `cannot reach ${url}`, e);
    }
  };
}

const platformFetch: FetchLike = (target, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(target, init);

export function makeClient(ctx: WalletContext, url: string, net: NetworkName): Client {
  if (ctx.clientFactory) return ctx.clientFactory(url, net);
  return createNodeClient({ url, network: net, fetch: unreachableTransport(ctx.fetch ?? platformFetch, url) });
}

export async function verifyNode(ctx: WalletContext, net: NetworkName, url: string): Promise<void> {
  let reported: unknown;
  try {
    reported = (await getChain(makeClient(ctx, url, net))).network;
  } catch (e) {
    if (e instanceof WalletError && e.code === 'node-unreachable') throw e;
    throw new WalletError('node-unreachable', `cannot reach ${url}`, e);
  }
  if (reported !== net) throw new WalletError('network-mismatch', `${url} is a ${String(reported)} node, not ${net}`);
}

export function client(ctx: WalletContext): Client {
  const { name, nodeUrl } = network(ctx);
  const key = `${name}|${nodeUrl}`;
  if (ctx.node?.key !== key) ctx.node = { key, client: makeClient(ctx, nodeUrl, name), verified: false };
  return ctx.node.client;
}

export async function checkedClient(ctx: WalletContext): Promise<Client> {
  const c = client(ctx);
  const entry = ctx.node;
  if (entry && !entry.verified) {
    const { name, nodeUrl } = network(ctx);
    await verifyNode(ctx, name, nodeUrl);
    entry.verified = true;
  }
  return c;
}

function forgetNode(ctx: WalletContext): void {
  ctx.node = undefined;
  ctx.prepared.clear();
}

export async function setNetwork(
  ctx: WalletContext,
  name: string,
  options: VerifyOption & { nodeUrl?: string } = {},
): Promise<void> {
  const net = checkNetworkName(name);
  const url =
    options.nodeUrl !== undefined
      ? checkNodeUrl(options.nodeUrl)
      : (state(ctx).nodeUrls[net] ?? DEFAULT_NODE_URLS[net]);
  if (options.verify) await verifyNode(ctx, net, url);
  const write = ctx.store.update((s) => {
    s.network = net;
    s.nodeUrls = { ...s.nodeUrls, [net]: url };
  });
  dropKeychains(ctx);
  forgetNode(ctx);
  try {
    await write;
  } finally {
    // The other network may use the other address kind: its addresses are
    // derived now while the vault is open, as they are at unlock.
    if (!ctx.vault.isLocked) await deriveAll(ctx);
    await loadSnapshot(ctx);
    ctx.events.emit('change', { reason: 'network' });
  }
}

export async function setNodeUrl(
  ctx: WalletContext,
  name: string,
  url: string,
  options: VerifyOption = {},
): Promise<void> {
  const net = checkNetworkName(name);
  const clean = checkNodeUrl(url);
  if (options.verify) await verifyNode(ctx, net, clean);
  const write = ctx.store.update((s) => {
    s.nodeUrls = { ...s.nodeUrls, [net]: clean };
  });
  if (net === state(ctx).network) forgetNode(ctx);
  try {
    await write;
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}

// The build's node URLs replace a built-in default, never a person's choice.
export async function adoptNodeDefaults(
  ctx: WalletContext,
  urls: Partial<Record<string, string>>,
): Promise<NetworkName[]> {
  const changed: NetworkName[] = [];
  for (const net of NETWORK_NAMES) {
    const given = urls[net];
    if (typeof given !== 'string' || given.trim() === '') continue;
    if ((state(ctx).nodeUrls[net] ?? DEFAULT_NODE_URLS[net]) !== DEFAULT_NODE_URLS[net]) continue;
    if (checkNodeUrl(given) === DEFAULT_NODE_URLS[net]) continue;
    await setNodeUrl(ctx, net, given);
    changed.push(net);
  }
  return changed;
}

export async function adoptServiceDefaults(
  ctx: WalletContext,
  urls: Partial<Record<string, string>>,
): Promise<NetworkName[]> {
  const changed: NetworkName[] = [];
  for (const net of NETWORK_NAMES) {
    const given = urls[net]?.trim();
    if (!given) continue;
    const builtIn = DEFAULT_ISSUER_SERVICE_URLS[net];
    if ((state(ctx).issuerServiceUrls[net] ?? builtIn) !== builtIn) continue;
    if (checkNodeUrl(given) === builtIn) continue;
    await setIssuerServiceUrl(ctx, net, given);
    changed.push(net);
  }
  return changed;
}
